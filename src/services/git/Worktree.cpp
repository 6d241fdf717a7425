#include "services/git/Worktree.h"

#include "core/Uuid.h"
#include "services/Diagnostics.h"
#include "services/SupportFolder.h"
#include "services/git/FilesInTheWay.h"
#include "services/git/GitService.h"
#include "services/git/GitTool.h"
#include "services/git/WorktreeDetail.h"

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

// The path to hand to Git when `path` names an entry directly inside the
// worktrees folder whose name ends in `suffix`: symbolic links are resolved,
// so a link planted there never leads Git to a folder elsewhere.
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

void removeWorktreeFolder(const QString &repo, const QString &path)
{
    GitTool::run(repo, {QStringLiteral("worktree"), QStringLiteral("remove"), QStringLiteral("--force"), path});
    GitTool::run(repo, {QStringLiteral("worktree"), QStringLiteral("prune")});
}

} // namespace

namespace worktreeDetail {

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
                                                     const QString &baseCommit)
{
    if (!isRepo(repo))
        return std::nullopt;
    const QString folder = managedWorktreePath(repo, sessionID);
    // The base is a revision, never an option.
    if (folder.isEmpty() || baseCommit.isEmpty() || baseCommit.startsWith(QLatin1Char('-')))
        return std::nullopt;
    const QString branchName = QLatin1String(managedBranchPrefix) + shortID(sessionID);
    const Shell::Result r = GitTool::run(
        repo, {QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-b"), branchName, folder, baseCommit});
    if (r.status != 0)
        return std::nullopt;
    return ManagedWorktree{folder, branchName, baseCommit};
}

bool isManagedWorktreePath(const QString &path, const QUuid &sessionID)
{
    return pathInWorktreesBase(path, QLatin1Char('-') + shortID(sessionID)).has_value();
}

void removeWorktree(const QString &repo, const QString &path, const QUuid &sessionID)
{
    const std::optional<QString> safe = pathInWorktreesBase(path, QLatin1Char('-') + shortID(sessionID));
    if (!safe) {
        Diagnostics::record(QStringLiteral("blocked unsafe worktree removal path"));
        return;
    }
    removeWorktreeFolder(repo, *safe);
}

void discardWorktree(const QString &repo, const ManagedWorktree &worktree)
{
    if (const std::optional<QString> safe = pathInWorktreesBase(worktree.path, QString()))
        removeWorktreeFolder(repo, *safe);
    else
        Diagnostics::record(QStringLiteral("blocked unsafe worktree removal path"));

    // Only branches the application made are ever deleted.
    if (!worktree.branch.startsWith(QLatin1String(managedBranchPrefix)))
        return;
    if (!worktreeDetail::isValidBranchName(worktree.branch))
        return;
    GitTool::run(repo, {QStringLiteral("branch"), QStringLiteral("-D"), worktree.branch});
}

bool isUnfinishedWorktree(const QString &path)
{
    // A linked worktree's ".git" is a file naming its administrative folder.
    QFile dotGit(QDir(path).filePath(QStringLiteral(".git")));
    if (!QFileInfo(dotGit.fileName()).isFile() || !dotGit.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = dotGit.readLine(64 * 1024).trimmed();
    if (!line.startsWith("gitdir: "))
        return false;
    const QDir admin(QDir(path).absoluteFilePath(QFile::decodeName(line.mid(8))));
    QFile locked(admin.filePath(QStringLiteral("locked")));
    if (!locked.open(QIODevice::ReadOnly))
        return false;
    // "worktree add" writes its reason; a lock the user took has their own
    // reason, or none, and a finished checkout has its index.
    const bool adding = locked.read(256).trimmed() == "initializing";
    return adding || !QFileInfo::exists(admin.filePath(QStringLiteral("index"))) ||
           QFileInfo::exists(admin.filePath(QStringLiteral("index.lock")));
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
        if (entry.isSymLink())
            continue;
        const QString canonical = entry.canonicalFilePath();
        if (!held.contains(canonical))
            left << canonical;
    }
    return left;
}

void removeLeftoverWorktree(const QString &path)
{
    const std::optional<QString> safe = pathInWorktreesBase(path, QString());
    if (!safe) {
        Diagnostics::record(QStringLiteral("blocked unsafe worktree removal path"));
        return;
    }
    const QString worktree = *safe;
    // The repository that owns the worktree: the folder holding its common
    // Git folder. A folder that is no linked worktree (its own .git folder,
    // or a repository that has gone) is not Git's to remove.
    const QFileInfo dotGit(worktree + QStringLiteral("/.git"));
    const Shell::Result common = GitTool::run(
        worktree, {QStringLiteral("rev-parse"), QStringLiteral("--path-format=absolute"), QStringLiteral("--git-common-dir")});
    const QString commonDir = GitTool::trimmedOutput(common);
    if (!dotGit.isFile() || common.status != 0 || QFileInfo(commonDir).fileName() != QLatin1String(".git")) {
        Diagnostics::record(QStringLiteral("kept leftover worktree folder that is not a Git worktree: ") + worktree);
        return;
    }
    const QString repo = QFileInfo(commonDir).path();

    const Shell::Result status =
        GitTool::run(worktree, {QStringLiteral("status"), QStringLiteral("--porcelain"), QStringLiteral("-z")});
    if (status.status != 0 || !status.stdout.isEmpty()) {
        Diagnostics::record(QStringLiteral("kept leftover worktree with uncommitted changes: ") + worktree);
        return;
    }

    const std::optional<QString> checkedOut = branch(worktree);
    removeWorktreeFolder(repo, worktree);
    if (QFileInfo::exists(worktree)) {
        Diagnostics::record(QStringLiteral("could not remove leftover worktree: ") + worktree);
        return;
    }
    Diagnostics::record(QStringLiteral("removed leftover worktree: ") + worktree);

    // Only the branch made for this very folder, and only when merged.
    const QString name = QFileInfo(worktree).fileName();
    const QString own = QLatin1String(managedBranchPrefix) + name.section(QLatin1Char('-'), -1);
    if (checkedOut != own || !worktreeDetail::isValidBranchName(own))
        return;
    if (GitTool::run(repo, {QStringLiteral("branch"), QStringLiteral("-d"), own}).status == 0)
        Diagnostics::record(QStringLiteral("removed branch of leftover worktree: ") + own);
    else
        Diagnostics::record(QStringLiteral("kept unmerged branch of leftover worktree: ") + own);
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
