#include "services/git/Arena.h"

#include "services/git/GitService.h"
#include "services/git/GitTool.h"
#include "services/git/WorktreeDetail.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace quelvar::GitService {

namespace {

// Signing is switched off for the arena's own commit and merge only.
GitTool::Options unsigned_()
{
    GitTool::Options o;
    o.config = {QStringLiteral("commit.gpgsign=false")};
    return o;
}

bool isCleanWorkTree(const QString &repo)
{
    return isRepo(repo) && changedFileCount(repo) == 0;
}

// Whether `commit` is HEAD or one of its ancestors in `repo`.
bool containsCommit(const QString &repo, const QString &commit)
{
    if (commit.isEmpty() || commit.startsWith(QLatin1Char('-')))
        return false;
    return GitTool::run(repo, {QStringLiteral("merge-base"), QStringLiteral("--is-ancestor"), commit,
                               QStringLiteral("HEAD")})
               .status == 0;
}

// Whether something exists at `path`, a symbolic link (dangling or not)
// counted as it is and never followed.
bool existsAsIs(const QFileInfo &info)
{
    return info.isSymLink() || info.exists();
}

// The paths that merging `commit` into the checkout of `repo` would write
// and that the checkout holds as files Git does not track, untracked or
// ignored. Git itself refuses to overwrite an untracked file but replaces an
// ignored one (a ".env", say) without a word. A path is in the way when it
// exists there as a file, a link or a folder that holds something but no
// tracked file, or when one of its parent folders exists as something other
// than a folder. Nothing when Git cannot say what the merge brings.
std::optional<QStringList> untrackedPathsInTheWay(const QString &repo, const QString &commit)
{
    const QString top = GitTool::trimmedOutput(
        GitTool::run(repo, {QStringLiteral("rev-parse"), QStringLiteral("--show-toplevel")}));
    if (top.isEmpty())
        return std::nullopt;
    // What the merge brings: the commit's changes since its merge base with
    // HEAD; a rename counts as the path it writes.
    const Shell::Result changed =
        GitTool::run(top, {QStringLiteral("diff"), QStringLiteral("--name-only"), QStringLiteral("-z"),
                           QStringLiteral("--no-renames"), QStringLiteral("--diff-filter=d"),
                           QStringLiteral("HEAD...") + commit, QStringLiteral("--")});
    const Shell::Result tracked = GitTool::run(top, {QStringLiteral("ls-files"), QStringLiteral("-z")});
    if (changed.status != 0 || tracked.status != 0)
        return std::nullopt;

    QSet<QString> trackedFiles;
    QSet<QString> trackedFolders;
    for (const QString &file : GitTool::nulSeparated(tracked.stdout)) {
        trackedFiles.insert(file);
        for (qsizetype slash = file.indexOf(QLatin1Char('/')); slash > 0;
             slash = file.indexOf(QLatin1Char('/'), slash + 1))
            trackedFolders.insert(file.left(slash));
    }

    const QDir root(top);
    QStringList inTheWay;
    const auto note = [&inTheWay](const QString &path) {
        if (!inTheWay.contains(path))
            inTheWay.push_back(path);
    };
    for (const QString &path : GitTool::nulSeparated(changed.stdout)) {
        for (qsizetype slash = path.indexOf(QLatin1Char('/')); slash > 0;
             slash = path.indexOf(QLatin1Char('/'), slash + 1)) {
            const QString folder = path.left(slash);
            const QFileInfo info(root.filePath(folder));
            if (!trackedFiles.contains(folder) && existsAsIs(info) && (info.isSymLink() || !info.isDir()))
                note(folder);
        }
        if (trackedFiles.contains(path))
            continue;
        const QFileInfo info(root.filePath(path));
        if (!existsAsIs(info))
            continue;
        // Git's own merge weighs a folder of tracked files, and an empty
        // folder loses nothing.
        const bool folderGitHandles =
            !info.isSymLink() && info.isDir() &&
            (trackedFolders.contains(path) ||
             QDir(info.filePath()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
        if (!folderGitHandles)
            note(path);
    }
    inTheWay.sort();
    return inTheWay;
}

// The sentence that names the untracked files a merge would replace.
QString untrackedFilesText(const QStringList &paths)
{
    constexpr qsizetype named = 10;
    QString list = QStringList(paths.mid(0, named)).join(QStringLiteral(", "));
    if (paths.size() > named)
        list += QStringLiteral(" and %1 more").arg(paths.size() - named);
    return QString::fromUtf8(arenaText::untrackedFilesInTheWay).arg(list);
}

} // namespace

std::optional<ManagedWorktree> createArenaWorktree(const QString &repo, const QUuid &sessionID,
                                                   const QString &baseCommit)
{
    if (!isCleanWorkTree(repo))
        return std::nullopt;
    if (worktreeDetail::verifiedHead(repo) != baseCommit)
        return std::nullopt;
    return createManagedWorktree(repo, sessionID, baseCommit);
}

std::optional<ArenaWorktrees> createArenaWorktrees(const QString &repo, const QUuid &leftID, const QUuid &rightID)
{
    if (!isCleanWorkTree(repo))
        return std::nullopt;
    const QString base = worktreeDetail::verifiedHead(repo);
    if (base.isEmpty())
        return std::nullopt;
    const std::optional<ManagedWorktree> left = createManagedWorktree(repo, leftID, base);
    if (!left)
        return std::nullopt;
    const std::optional<ManagedWorktree> right = createManagedWorktree(repo, rightID, base);
    if (!right) {
        discardWorktree(repo, *left);
        return std::nullopt;
    }
    return ArenaWorktrees{base, *left, *right};
}

ArenaPreparation prepareArenaWorktrees(const QString &repo, const QUuid &leftID, const QUuid &rightID)
{
    if (!isRepo(repo))
        return {std::nullopt, QString::fromUtf8(arenaText::needsRepository)};
    if (changedFileCount(repo) != 0)
        return {std::nullopt, QString::fromUtf8(arenaText::uncommittedChanges)};
    std::optional<ArenaWorktrees> pair = createArenaWorktrees(repo, leftID, rightID);
    if (!pair)
        return {std::nullopt, QString::fromUtf8(arenaText::couldNotCreate)};
    return {std::move(pair), std::nullopt};
}

GitOutcome integrateArenaResult(const QString &repo, const ManagedWorktree &worktree, const QString &commitMessage)
{
    const QString &folder = worktree.path;
    if (!isRepo(repo) || folder.isEmpty() || !isRepo(folder) || branch(folder) != worktree.branch)
        return {false, QStringLiteral("The selected arena worktree is no longer available.")};
    if (changedFileCount(repo) != 0)
        return {false, QStringLiteral("Commit or stash the changes in your current checkout, then choose this "
                                      "result again.")};
    // The merge commit must land on a branch, and on one that grew from the
    // arena's base: a checkout switched elsewhere would take in the base's
    // history along with the result.
    if (!branch(repo))
        return {false, QString::fromUtf8(arenaText::detachedCheckout)};
    if (!containsCommit(repo, worktree.baseCommit))
        return {false, QString::fromUtf8(arenaText::baseNotInCheckout)};

    if (changedFileCount(folder) > 0) {
        const Shell::Result add = GitTool::run(folder, {QStringLiteral("add"), QStringLiteral("-A")});
        if (add.status != 0)
            return {false, Shell::detail({add.stderr}, QString())};
        const Shell::Result commit =
            GitTool::run(folder, {QStringLiteral("commit"), QStringLiteral("-m"), commitMessage}, unsigned_());
        if (commit.status != 0)
            return {false, Shell::detail({commit.stderr, commit.stdout},
                                         QStringLiteral("Could not commit the selected arena result."))};
    }

    const QString head =
        GitTool::trimmedOutput(GitTool::run(folder, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")}));
    if (head.isEmpty() || head == worktree.baseCommit)
        return {false, QStringLiteral("This model did not produce any file changes to merge.")};

    // Files the user keeps beside the tracked ones are never replaced.
    const std::optional<QStringList> inTheWay = untrackedPathsInTheWay(repo, head);
    if (!inTheWay)
        return {false, QStringLiteral("The selected arena worktree is no longer available.")};
    if (!inTheWay->isEmpty())
        return {false, untrackedFilesText(*inTheWay)};

    // The branch is the one checked out in the worktree (checked above); it
    // still comes after "--", so no name is ever read as an option.
    const Shell::Result merge =
        GitTool::run(repo,
                     {QStringLiteral("merge"), QStringLiteral("--no-ff"), QStringLiteral("-m"), commitMessage,
                      QStringLiteral("--"), worktree.branch},
                     unsigned_());
    if (merge.status != 0) {
        const bool restored = worktreeDetail::abortMerge(repo);
        return {false, Shell::detail({merge.stderr, merge.stdout},
                                     QStringLiteral("The selected result conflicts with the current branch.")) +
                           QString::fromUtf8(restored ? arenaText::mergeAbortedSuffix : worktreeDetail::mergeNotAbortedSuffix)};
    }
    return {true, Shell::detail({merge.stdout}, QStringLiteral("Merged the selected arena result."))};
}

} // namespace quelvar::GitService
