#include "core/Uuid.h"
#include "services/Diagnostics.h"
#include "services/git/FilesInTheWay.h"
#include "services/git/GitFiles.h"
#include "services/git/GitService.h"
#include "services/git/GitTool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <vector>

namespace quelvar::GitService {

namespace {

const QString kIndexPrefix = QStringLiteral("quelvar-snapshot-");
const QString snapshotAuthorName = QStringLiteral("Quelvar");
const QString snapshotAuthorEmail = QStringLiteral("snapshot@quelvar.invalid");

// The commit that `revision` names, in full; nothing when it names no commit.
std::optional<QString> resolveCommit(const QString &folder, const QString &revision)
{
    if (revision.isEmpty())
        return std::nullopt;
    const Shell::Result r =
        GitTool::run(folder, {QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("--quiet"),
                              QStringLiteral("--end-of-options"), revision + QStringLiteral("^{commit}")});
    const QString id = GitTool::trimmedOutput(r);
    if (r.status != 0 || id.isEmpty())
        return std::nullopt;
    return id;
}

QString headCommit(const QString &folder)
{
    return GitTool::trimmedOutput(GitTool::run(
        folder, {QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("--quiet"), QStringLiteral("HEAD")}));
}

} // namespace

std::optional<QString> snapshotWorkingTree(const QString &folder)
{
    // One call answers both whether this is a work tree and where its index is.
    const Shell::Result probe = GitTool::run(folder, {QStringLiteral("rev-parse"), QStringLiteral("--is-inside-work-tree"),
                                                      QStringLiteral("--git-path"), QStringLiteral("index")});
    const QStringList answer = GitTool::lines(probe.stdout);
    if (answer.isEmpty() || answer.first().trimmed() != QLatin1String("true"))
        return std::nullopt;

    // The temporary index lives in a folder of its own, private to the user
    // (mode 0700), removed with everything in it (a ".lock" too) on return.
    QTemporaryDir privateDir(QDir(QDir::tempPath()).filePath(kIndexPrefix + QStringLiteral("XXXXXX")));
    if (!privateDir.isValid())
        return std::nullopt;
    const QString indexPath = privateDir.filePath(kIndexPrefix + uuidText(newUuid()).left(8));

    // Start from a copy of the user's index: tracked files that match an
    // ignore rule then stay in the snapshot (an index built from nothing
    // would leave them out, and a restore would delete them), and unchanged
    // files need not be hashed again. "add -A" then records the disk's state.
    if (answer.size() >= 2) {
        const QString userIndex = QDir(folder).absoluteFilePath(answer.at(1).trimmed());
        if (QFileInfo::exists(userIndex) && QFile::copy(userIndex, indexPath)) {
            // The copy keeps the index's modification time: Git trusts a
            // file's cached stat data only when the file is older than the
            // index, and a newer copy would hide an edit made within the
            // timestamp granularity of the last index write.
            QFile copy(indexPath);
            if (copy.open(QIODevice::ReadWrite))
                copy.setFileTime(QFileInfo(userIndex).lastModified(), QFileDevice::FileModificationTime);
        }
    }

    GitTool::Options withIndex;
    withIndex.env = Shell::Environment{{QStringLiteral("GIT_INDEX_FILE"), indexPath}};
    if (GitTool::run(folder, {QStringLiteral("add"), QStringLiteral("-A"), QStringLiteral(".")}, withIndex).status != 0)
        return std::nullopt;
    const QString tree = GitTool::trimmedOutput(GitTool::run(folder, {QStringLiteral("write-tree")}, withIndex));
    if (tree.isEmpty())
        return std::nullopt;

    const QString parent = headCommit(folder);
    QStringList args{QStringLiteral("commit-tree"), tree, QStringLiteral("-m"), QString::fromLatin1(snapshotMessage)};
    if (!parent.isEmpty())
        args << QStringLiteral("-p") << parent;
    // A snapshot is the application's own record, never a commit the user
    // makes: it is not signed and carries a fixed identity, so it works on a
    // machine where no Git identity is configured.
    GitTool::Options internal;
    internal.config = {QStringLiteral("commit.gpgsign=false"), QStringLiteral("user.name=") + snapshotAuthorName,
                       QStringLiteral("user.email=") + snapshotAuthorEmail};
    const QString commit = GitTool::trimmedOutput(GitTool::run(folder, args, internal));
    if (commit.isEmpty())
        return std::nullopt;
    return commit;
}

std::optional<QString> workspaceBaseline(const QString &folder)
{
    if (!isRepo(folder))
        return std::nullopt;
    if (changedFileCount(folder) == 0) {
        const QString head = headCommit(folder);
        if (!head.isEmpty())
            return head;
    }
    return snapshotWorkingTree(folder);
}

std::optional<int> changedFileCount(const QString &folder, const QString &baseline)
{
    const std::optional<QString> now = snapshotWorkingTree(folder);
    if (!now)
        return std::nullopt;
    const Shell::Result r =
        GitTool::run(folder, {QStringLiteral("diff"), QStringLiteral("--no-ext-diff"), QStringLiteral("--no-textconv"),
                              QStringLiteral("--name-only"), QStringLiteral("-z"), QStringLiteral("--ignore-submodules=none"),
                              QStringLiteral("--end-of-options"),
                              baseline, *now, QStringLiteral("--")});
    if (r.status != 0)
        return std::nullopt;
    return static_cast<int>(GitTool::nulSeparated(r.stdout).size());
}

bool restoreWorkingTree(const QString &folder, const QString &snapshot, const std::optional<QString> &safetySnapshot,
                        QStringList *inTheWay)
{
    if (!isRepo(folder))
        return false;
    // Never without a way back to the present state.
    if (!safetySnapshot || !resolveCommit(folder, *safetySnapshot))
        return false;
    const std::optional<QString> target = resolveCommit(folder, snapshot);
    if (!target)
        return false;

    // Work out everything before touching anything. Paths stay Git's bytes:
    // a name that is not UTF-8 is still the file it names.
    const Shell::RawResult tree = GitTool::runRaw(folder, {"ls-tree", "-r", "-z", target->toUtf8()});
    if (tree.status != 0)
        return false;
    const QList<detail::TreeWrite> kept = detail::modeListing(tree.stdout);
    QSet<QByteArray> snapshotFiles;
    for (const detail::TreeWrite &entry : kept)
        snapshotFiles.insert(entry.path);

    const Shell::RawResult present =
        GitTool::runRaw(folder, {"ls-files", "-co", "--exclude-standard", "-z"});
    if (present.status != 0)
        return false;

    std::vector<QByteArray> deletions;
    QSet<QByteArray> seen;
    // What the safety snapshot holds, so may be replaced or deleted.
    QSet<QByteArray> recorded;
    for (const QByteArray &file : GitTool::nulSeparated(present.stdout)) {
        // A nested repository shows as its folder; folders are never removed.
        if (file.endsWith('/'))
            continue;
        recorded.insert(file);
        if (snapshotFiles.contains(file) || seen.contains(file))
            continue;
        seen.insert(file);
        const std::optional<QByteArray> path = detail::safeFilePath(folder, file);
        if (!path) {
            Diagnostics::record(QStringLiteral("blocked unsafe snapshot restore path"));
            return false;
        }
        struct stat st {};
        if (::lstat(path->constData(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        deletions.push_back(*path);
    }

    // Ignored files are in no snapshot: one that the snapshot's files would
    // replace, or delete with the folder they stand in, could not come back;
    // nor could a submodule's working tree that its files replace.
    const std::optional<QStringList> blocking = detail::inTheWayOfWrites(folder, kept, recorded);
    if (!blocking || !blocking->isEmpty()) {
        Diagnostics::record(QStringLiteral("refused a snapshot restore that would replace files Git does not track"));
        if (inTheWay && blocking)
            *inTheWay = *blocking;
        return false;
    }

    for (const QByteArray &path : deletions) {
        if (detail::removeSingleFile(path) == detail::Removal::failed) {
            Diagnostics::record(QStringLiteral("failed to remove file during snapshot restore"));
            return false;
        }
    }
    // An empty snapshot has nothing to write back.
    if (snapshotFiles.isEmpty())
        return true;
    const Shell::Result r = GitTool::run(folder, {QStringLiteral("restore"), QStringLiteral("--worktree"),
                                                  QStringLiteral("--source"), *target, QStringLiteral("--"),
                                                  QStringLiteral(".")});
    return r.status == 0;
}

} // namespace quelvar::GitService
