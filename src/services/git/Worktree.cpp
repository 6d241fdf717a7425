#include "services/git/Worktree.h"

#include "core/Uuid.h"
#include "services/SupportFolder.h"
#include "services/git/FilesInTheWay.h"
#include "services/git/GitService.h"
#include "services/git/GitTool.h"
#include "services/git/WorktreeDetail.h"
#include "services/git/RepositoryLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <mutex>

namespace quelvar::GitService {

namespace {

std::mutex &overrideMutex()
{
    static std::mutex m;
    return m;
}

std::optional<QString> &baseOverride()
{
    static std::optional<QString> folder;
    return folder;
}

// The administrative folder of the linked worktree at `path`, as its ".git"
// file names it.
std::optional<QDir> adminFolder(const QString &path)
{
    const std::optional<QString> admin = worktreeDetail::adminFolderNamedBy(path);
    return admin ? std::optional<QDir>(QDir(*admin)) : std::nullopt;
}

// The reason in the worktree's lock file; nothing when it is not locked.
std::optional<QByteArray> lockReason(const QDir &admin)
{
    QFile locked(admin.filePath(QStringLiteral("locked")));
    if (!locked.open(QIODevice::ReadOnly))
        return std::nullopt;
    return locked.read(256).trimmed();
}

} // namespace

namespace worktreeDetail {

std::optional<QString> pathInWorktreesBase(const QString &path, const QString &suffix)
{
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return std::nullopt;
    const QString base = worktreesBase();
    const QString canonicalBase = base.isEmpty() ? QString() : QFileInfo(base).canonicalFilePath();
    if (canonicalBase.isEmpty())
        return std::nullopt;

    const QFileInfo given(QDir::cleanPath(path));
    QString candidate;
    if (given.exists() || given.isSymLink()) {
        candidate = given.canonicalFilePath(); // empty for a dangling link
    } else {
        // Already gone: resolve the folder it was in.
        const QString parent = QFileInfo(given.path()).canonicalFilePath();
        if (!parent.isEmpty())
            candidate = parent + QLatin1Char('/') + given.fileName();
    }
    if (candidate.isEmpty())
        return std::nullopt;

    const QFileInfo resolved(candidate);
    const QString name = resolved.fileName();
    if (resolved.path() != canonicalBase || name.isEmpty() || name == QLatin1String(".") ||
        name == QLatin1String("..") || !name.endsWith(suffix))
        return std::nullopt;
    return candidate;
}

QString branchMadeFor(const QString &path)
{
    return QLatin1String(managedBranchPrefix) + QFileInfo(path).fileName().section(QLatin1Char('-'), -1);
}

QString verifiedHead(const QString &folder)
{
    return GitTool::trimmedOutput(
        GitTool::run(folder, {QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("HEAD")}));
}

bool isValidBranchName(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('-')))
        return false;
    return GitTool::run(QString(), {QStringLiteral("check-ref-format"), QStringLiteral("--branch"), name}).status ==
           0;
}

bool abortMerge(const QString &repo)
{
    GitTool::run(repo, {QStringLiteral("merge"), QStringLiteral("--abort")});
    const Shell::Result pending = GitTool::run(
        repo, {QStringLiteral("rev-parse"), QStringLiteral("-q"), QStringLiteral("--verify"), QStringLiteral("MERGE_HEAD")});
    return pending.status != 0;
}

} // namespace worktreeDetail

QString shortID(const QUuid &sessionID)
{
    return uuidText(sessionID).left(8).toLower();
}

void setWorktreesBaseOverrideForTesting(const std::optional<QString> &folder)
{
    std::lock_guard lock(overrideMutex());
    baseOverride() = folder;
}

QString worktreesBase()
{
    std::optional<QString> override;
    {
        std::lock_guard lock(overrideMutex());
        override = baseOverride();
    }
    if (!override)
        return SupportFolder::subfolder(QStringLiteral("worktrees"));
    QDir().mkpath(*override);
    return QDir::cleanPath(*override);
}

QString managedWorktreePath(const QString &repo, const QUuid &sessionID)
{
    const QString base = worktreesBase();
    if (base.isEmpty())
        return {};
    const QString folderName = QFileInfo(QDir::cleanPath(repo)).fileName();
    return QDir(base).filePath(folderName + QLatin1Char('-') + shortID(sessionID));
}

std::optional<ManagedWorktree> createManagedWorktree(const QString &repo, const QUuid &sessionID,
                                                     const QString &baseCommit, QString *failure,
                                                     const std::atomic<bool> *giveUp)
{
    auto fail = [failure](const QString &why) {
        if (failure)
            *failure = why;
        return std::nullopt;
    };
    if (!isRepo(repo))
        return fail(repo + QStringLiteral(" is not a Git work tree."));
    const QString folder = managedWorktreePath(repo, sessionID);
    if (folder.isEmpty())
        return fail(QStringLiteral("The folder for worktrees could not be made."));
    // The base is a revision, never an option.
    if (baseCommit.isEmpty() || baseCommit.startsWith(QLatin1Char('-')))
        return fail(QStringLiteral("No revision to make the worktree from."));
    const QString branchName = QLatin1String(managedBranchPrefix) + shortID(sessionID);
    // Git's lock on the worktree while it makes it then says "initializing"
    // in every locale, which is how a stopped one is told from a lock the
    // user took.
    GitTool::Options options;
    options.env = Shell::Environment{{QStringLiteral("LC_ALL"), QStringLiteral("C")}};
    // Git reads the other worktrees' administrative folders while it adds
    // one, and fails on a folder another add is still writing ("failed to
    // read .git/worktrees/<name>/commondir"): one add per repository at a
    // time.
    const worktreeDetail::RepositoryLock adding(repo, giveUp);
    if (!adding.held())
        return fail(QStringLiteral("Gave up waiting for another change of the repository's worktrees."));
    const Shell::Result r = GitTool::run(
        repo, {QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-b"), branchName, folder, baseCommit},
        options);
    if (r.status != 0) {
        QStringList said = GitTool::lines(r.stderr);
        said.removeIf([](const QString &line) { return line.startsWith(QLatin1String("Preparing worktree")); });
        return fail(Shell::detail({said.join(QLatin1Char('\n'))},
                                  QStringLiteral("git worktree add ended with exit code %1.").arg(r.status)));
    }
    return ManagedWorktree{folder, branchName, baseCommit};
}

bool isManagedWorktreePath(const QString &path, const QUuid &sessionID)
{
    return worktreeDetail::pathInWorktreesBase(path, QLatin1Char('-') + shortID(sessionID)).has_value();
}

bool isUnfinishedWorktree(const QString &path)
{
    // Git was stopped before it wrote the folder's ".git" file, or while it
    // wrote it.
    const QFileInfo dotGit(path + QStringLiteral("/.git"));
    if (QFileInfo(path).isDir() && !dotGit.isSymLink() && (!dotGit.exists() || (dotGit.isFile() && dotGit.size() == 0)))
        return true;
    const std::optional<QDir> admin = adminFolder(path);
    // Git's clean-up after a signal empties the administrative folder first.
    if (admin && worktreeDetail::folderState(admin->path()) == worktreeDetail::FolderState::empty)
        return true;
    const std::optional<QByteArray> reason = admin ? lockReason(*admin) : std::nullopt;
    if (!reason)
        return false;
    // "worktree add" writes its reason; a lock the user took has their own
    // reason, or none, and a finished checkout has its index.
    return *reason == "initializing" || !QFileInfo::exists(admin->filePath(QStringLiteral("index"))) ||
           QFileInfo::exists(admin->filePath(QStringLiteral("index.lock")));
}

QStringList unreferencedWorktrees(const QStringList &referenced)
{
    const QString base = worktreesBase();
    if (base.isEmpty())
        return {};
    QSet<QString> held;
    for (const QString &path : referenced) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        held.insert(canonical.isEmpty() ? QDir::cleanPath(path) : canonical);
    }
    QStringList left;
    const QDir folder(base);
    for (const QFileInfo &entry : folder.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
        if (entry.isSymLink() || entry.fileName().startsWith(QLatin1String(setAsidePrefix)))
            continue;
        const QString canonical = entry.canonicalFilePath();
        if (!held.contains(canonical))
            left << canonical;
    }
    return left;
}

GitOutcome mergeWorktreeBranch(const QString &repo, const QString &branch)
{
    if (!isRepo(repo))
        return {false, QStringLiteral("This folder is no longer a Git repository. Nothing was merged.")};
    // The name may come back from a stored session: only the application's
    // own branches are merged.
    if (!branch.startsWith(QLatin1String(managedBranchPrefix)) || !worktreeDetail::isValidBranchName(branch))
        return {false, QStringLiteral("This is not a valid branch name. Nothing was merged.")};
    // A merge into a checkout with uncommitted work could mix the two, and an
    // abort afterwards could take the user's edits with it.
    if (changedFileCount(repo) != 0)
        return {false, QStringLiteral("Commit or stash the changes in your checkout before merging this branch. "
                                      "Nothing was merged.")};

    // Files the user keeps beside the tracked ones are never replaced.
    const std::optional<QStringList> inTheWay = detail::untrackedPathsInTheWay(repo, branch);
    if (!inTheWay)
        return {false, QStringLiteral("Git could not tell what this branch changes. Nothing was merged.")};
    if (!inTheWay->isEmpty())
        return {false, QStringLiteral("This branch would replace files in your checkout that Git does not track: "
                                      "%1. Move them out of the way, then merge again. Nothing was merged.")
                           .arg(pathList(*inTheWay))};

    const Shell::Result r =
        GitTool::run(repo, {QStringLiteral("merge"), QStringLiteral("--no-ff"), QStringLiteral("--"), branch});
    if (r.status == 0)
        return {true, Shell::detail({r.stderr, r.stdout}, QStringLiteral("Merge finished"))};

    const bool restored = worktreeDetail::abortMerge(repo);
    const QString words = Shell::detail({r.stderr, r.stdout}, QStringLiteral("The branch could not be merged."));
    const QString outcome = restored
                                ? QStringLiteral(" The merge was not completed and your checkout was left as it was.")
                                : QString::fromUtf8(worktreeDetail::mergeNotAbortedSuffix);
    return {false, words + outcome};
}

} // namespace quelvar::GitService