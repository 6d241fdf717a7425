#include "services/git/WorktreeKeepRule.h"

#include "services/git/GitTool.h"
#include "services/git/WorktreeDetail.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <functional>
#include <map>

namespace quelvar::GitService {

namespace {

std::mutex &hookMutex()
{
    static std::mutex m;
    return m;
}

std::function<void(const QString &)> &betweenCheckAndActHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

} // namespace

void setBetweenCheckAndActForTesting(std::function<void(const QString &what)> hook)
{
    std::lock_guard lock(hookMutex());
    betweenCheckAndActHook() = std::move(hook);
}

namespace worktreeDetail {

namespace {

// The key of the repository that `folder` belongs to: its common Git
// folder, resolved; the folder itself when Git cannot tell.
QString repositoryKey(const QString &folder)
{
    const QString common = GitTool::trimmedOutput(
        GitTool::run(folder, {QStringLiteral("rev-parse"), QStringLiteral("--path-format=absolute"),
                              QStringLiteral("--git-common-dir")}));
    const QString key = common.isEmpty() ? QString() : QFileInfo(common).canonicalFilePath();
    return key.isEmpty() ? QDir::cleanPath(folder) : key;
}

// Whether `head` names a commit: "worktree list" shows zeros for a worktree
// on a branch that has no commit yet, and for one whose HEAD it cannot read.
bool isBorn(const QString &head)
{
    static const QRegularExpression nonZero(QStringLiteral("[1-9a-f]"));
    return head.contains(nonZero);
}

const ListedWorktree *listedAt(const QList<ListedWorktree> &worktrees, const QString &path)
{
    const auto found = std::find_if(worktrees.begin(), worktrees.end(), [&](const ListedWorktree &worktree) {
        return sameLocation(worktree.path, path);
    });
    return found == worktrees.end() ? nullptr : &*found;
}

enum class Answer { yes, no, unknown };

// Whether every commit reachable from `commits` is also reachable from a
// local branch other than `branch` (from any local branch when `branch` is
// empty), or from the HEAD of one of `worktrees` (the repository's) that
// does not have `branch` checked out, is not the one at `except`, and
// whose folder is there (Git's own housekeeping drops the entry of one
// whose folder has been gone for long). Nothing else counts: a commit that
// only the stash, a tag, notes, a remote-tracking reference or a reflog
// holds is lost once that goes. Unknown when Git cannot tell.
Answer heldElsewhere(const QString &repo, const QList<ListedWorktree> &worktrees, const QStringList &commits,
                     const QString &branch, const QString &except)
{
    QStringList args{QStringLiteral("rev-list"), QStringLiteral("-n"), QStringLiteral("1")};
    args << commits << QStringLiteral("--not");
    // "--exclude" before "--branches" takes the name without "refs/heads/";
    // a valid branch name holds no glob character.
    if (!branch.isEmpty())
        args << QStringLiteral("--exclude=") + branch;
    args << QStringLiteral("--branches");
    const QString ref = branch.isEmpty() ? QString() : QStringLiteral("refs/heads/") + branch;
    for (const ListedWorktree &worktree : worktrees) {
        if (!isBorn(worktree.head) || worktree.prunable || (!ref.isEmpty() && worktree.branch == ref))
            continue;
        if (!except.isEmpty() && sameLocation(worktree.path, except))
            continue;
        args << worktree.head;
    }
    const Shell::Result own = GitTool::run(repo, args << QStringLiteral("--"));
    if (own.status != 0)
        return Answer::unknown;
    return GitTool::trimmedOutput(own).isEmpty() ? Answer::yes : Answer::no;
}

// Whether the worktree at `folder` holds anything uncommitted: a staged or
// unstaged change, an untracked file, or a submodule's change.
Answer holdsUncommittedWork(const QString &folder)
{
    const Shell::Result status =
        GitTool::run(folder, {QStringLiteral("status"), QStringLiteral("--porcelain"), QStringLiteral("-z"),
                              QStringLiteral("--ignore-submodules=none")});
    if (status.status != 0)
        return Answer::unknown;
    return status.stdout.isEmpty() ? Answer::no : Answer::yes;
}

// Whether the file at `path` cannot be read: it is there, but cannot be
// looked at or opened.
bool isUnreadableFile(const QString &path)
{
    const FolderState state = folderState(path);
    if (state == FolderState::unreadable)
        return true;
    const QFileInfo info(path);
    if (state != FolderState::notAFolder || info.isSymLink() || !info.isFile())
        return false;
    QFile file(path);
    return !file.open(QIODevice::ReadOnly);
}

} // namespace

RepositoryLock::RepositoryLock(const QString &folder) : m_key(repositoryKey(folder))
{
    static std::mutex guard;
    static std::map<QString, std::shared_ptr<std::mutex>> locks;
    {
        std::lock_guard lock(guard);
        std::shared_ptr<std::mutex> &found = locks[m_key];
        if (!found)
            found = std::make_shared<std::mutex>();
        m_mutex = found;
    }
    m_held = std::unique_lock<std::mutex>(*m_mutex);
}

bool RepositoryLock::covers(const QString &folder) const
{
    return repositoryKey(folder) == m_key;
}

std::optional<QList<ListedWorktree>> listWorktrees(const QString &repo)
{
    const Shell::Result listed = GitTool::run(repo, {QStringLiteral("worktree"), QStringLiteral("list"),
                                                     QStringLiteral("--porcelain"), QStringLiteral("-z")});
    if (listed.status != 0)
        return std::nullopt;
    QList<ListedWorktree> worktrees;
    for (const QString &field : GitTool::nulSeparated(listed.stdout)) {
        const QString key = field.section(QLatin1Char(' '), 0, 0);
        const QString value = field.section(QLatin1Char(' '), 1);
        if (key == QLatin1String("worktree"))
            worktrees.append(ListedWorktree());
        if (worktrees.isEmpty())
            continue;
        ListedWorktree &worktree = worktrees.last();
        if (key == QLatin1String("worktree"))
            worktree.path = value;
        else if (key == QLatin1String("HEAD"))
            worktree.head = value;
        else if (key == QLatin1String("branch"))
            worktree.branch = value;
        else if (key == QLatin1String("prunable"))
            worktree.prunable = true;
        else if (key == QLatin1String("locked"))
            worktree.locked = true;
    }
    return worktrees;
}

QString branchTip(const QString &repo, const QString &name)
{
    const QString commit = QStringLiteral("refs/heads/") + name + QStringLiteral("^{commit}");
    return GitTool::trimmedOutput(
        GitTool::run(repo, {QStringLiteral("rev-parse"), QStringLiteral("-q"), QStringLiteral("--verify"), commit}));
}

QString firstUnreadablePart(const QString &path)
{
    if (folderState(path) == FolderState::unreadable)
        return path;
    const QString dotGit = path + QStringLiteral("/.git");
    if (isUnreadableFile(dotGit))
        return dotGit;
    const std::optional<QString> admin = adminFolderNamedBy(path);
    if (!admin)
        return {};
    if (folderState(*admin) == FolderState::unreadable)
        return *admin;
    const QString head = *admin + QStringLiteral("/HEAD");
    return isUnreadableFile(head) ? head : QString();
}

std::optional<QString> worktreeUsingBranch(const QString &repo, const QList<ListedWorktree> &worktrees,
                                           const QString &name)
{
    const QString ref = QStringLiteral("refs/heads/") + name;
    for (const ListedWorktree &worktree : worktrees) {
        if (worktree.branch == ref)
            return worktree.path;
    }
    // A rebase or a bisection under way keeps the branch's name in the Git
    // folder of the worktree it runs in: the main one's is the common
    // folder, a linked one's is in its "worktrees" folder.
    const QString common = QFileInfo(GitTool::trimmedOutput(GitTool::run(
                                         repo, {QStringLiteral("rev-parse"), QStringLiteral("--path-format=absolute"),
                                                QStringLiteral("--git-common-dir")})))
                               .canonicalFilePath();
    if (common.isEmpty() || worktrees.isEmpty())
        return repo;
    QList<std::pair<QString, QString>> gitFolders{{common, worktrees.first().path}};
    const QString linked = common + QStringLiteral("/worktrees");
    switch (folderState(linked)) {
    case FolderState::unreadable:
        return linked;
    case FolderState::notEmpty:
        for (const QString &id : QDir(linked).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
            const QString admin = linked + QLatin1Char('/') + id;
            QFile gitdir(admin + QStringLiteral("/gitdir"));
            const QString dotGit =
                gitdir.open(QIODevice::ReadOnly) ? QFile::decodeName(gitdir.read(4096).trimmed()) : QString();
            gitFolders.append({admin, dotGit.isEmpty() ? admin : QFileInfo(dotGit).path()});
        }
        break;
    default:
        break;
    }
    const auto says = [](const QString &file, const QString &text) {
        QFile named(file);
        return named.open(QIODevice::ReadOnly) && QString::fromUtf8(named.read(4096).trimmed()) == text;
    };
    for (const auto &[folder, worktree] : gitFolders) {
        if (says(folder + QStringLiteral("/rebase-merge/head-name"), ref) ||
            says(folder + QStringLiteral("/rebase-apply/head-name"), ref) ||
            says(folder + QStringLiteral("/BISECT_START"), name))
            return worktree;
    }
    return std::nullopt;
}

void betweenCheckAndAct(const QString &what)
{
    std::function<void(const QString &)> hook;
    {
        std::lock_guard lock(hookMutex());
        hook = betweenCheckAndActHook();
    }
    if (hook)
        hook(what);
}

KeptBecause removeWorktreeUnlessKept(const RepositoryLock &lock, const QString &repo, const QString &path,
                                     const RemovalChecks &checks)
{
    if (!firstUnreadablePart(path).isEmpty())
        return KeptBecause::unreadable;
    const auto worktrees = listWorktrees(repo);
    if (!worktrees)
        return KeptBecause::gitFailed;
    const FolderState folder = folderState(path);
    const ListedWorktree *listed = listedAt(*worktrees, path);
    if (!listed) {
        // Nothing of Git's: an empty folder goes, anything else is not ours
        // to take.
        if (folder == FolderState::absent)
            return KeptBecause::nothing;
        if (folder != FolderState::empty)
            return KeptBecause::notAWorktree;
        if (!checks.dryRun)
            QDir().rmdir(path);
        return checks.dryRun || folderState(path) == FolderState::absent ? KeptBecause::nothing
                                                                          : KeptBecause::refused;
    }
    const ListedWorktree checked = *listed;
    if (checked.locked)
        return KeptBecause::locked;
    // Zeros with no branch: Git could not read its HEAD.
    if (!isBorn(checked.head) && checked.branch.isEmpty())
        return KeptBecause::unreadable;
    const bool there = folder != FolderState::absent;
    if (!checks.force && there) {
        switch (holdsUncommittedWork(path)) {
        case Answer::yes:
            return KeptBecause::uncommittedWork;
        case Answer::unknown:
            return KeptBecause::gitFailed;
        case Answer::no:
            break;
        }
    }
    QStringList commits;
    if (isBorn(checked.head))
        commits << checked.head;
    const QString tip = checks.alsoTheBranch.isEmpty() ? QString() : branchTip(repo, checks.alsoTheBranch);
    if (!tip.isEmpty())
        commits << tip;
    if (!commits.isEmpty()) {
        switch (heldElsewhere(repo, *worktrees, commits, checks.alsoTheBranch, checked.path)) {
        case Answer::no:
            return KeptBecause::commitsOfItsOwn;
        case Answer::unknown:
            return KeptBecause::gitFailed;
        case Answer::yes:
            break;
        }
    }
    if (checks.dryRun)
        return KeptBecause::nothing;

    // What changed meanwhile, or made Git refuse, is said as it is now: a
    // commit or a file that came in keeps it for that.
    const auto keptNow = [&](KeptBecause kept) {
        RemovalChecks tell = checks;
        tell.dryRun = true;
        const KeptBecause now = removeWorktreeUnlessKept(lock, repo, path, tell);
        return now == KeptBecause::nothing ? kept : now;
    };
    betweenCheckAndAct(path);
    // Read again: a commit made since the check keeps it.
    const auto again = listWorktrees(repo);
    if (!again)
        return KeptBecause::gitFailed;
    const ListedWorktree *now = listedAt(*again, path);
    if (!now)
        return folderState(path) == FolderState::absent ? KeptBecause::nothing
                                                         : keptNow(KeptBecause::changedMeanwhile);
    if (now->head != checked.head || now->branch != checked.branch || now->locked ||
        (!tip.isEmpty() && branchTip(repo, checks.alsoTheBranch) != tip))
        return keptNow(KeptBecause::changedMeanwhile);

    // Only this worktree's entry goes: one whose folder is gone for a while
    // (moved by its user, or on a drive that is not mounted) stays Git's, so
    // that "worktree repair" can join it up again.
    QStringList remove{QStringLiteral("worktree"), QStringLiteral("remove")};
    if (checks.force)
        remove << QStringLiteral("--force");
    GitTool::run(repo, remove << path);
    // A folder left empty, which Git no longer knows as a worktree, goes too.
    if (folderState(path) == FolderState::empty)
        QDir().rmdir(path);
    const auto after = listWorktrees(repo);
    if (!after)
        return KeptBecause::gitFailed;
    if (listedAt(*after, path) || folderState(path) != FolderState::absent)
        return keptNow(KeptBecause::refused);
    return KeptBecause::nothing;
}

KeptBecause deleteBranchUnlessKept(const RepositoryLock &lock, const QString &repo, const QString &name, bool dryRun)
{
    if (!name.startsWith(QLatin1String(managedBranchPrefix)) || !isValidBranchName(name))
        return KeptBecause::notAWorktree;
    const QString tip = branchTip(repo, name);
    if (tip.isEmpty())
        return KeptBecause::nothing;
    const auto worktrees = listWorktrees(repo);
    if (!worktrees)
        return KeptBecause::gitFailed;
    if (worktreeUsingBranch(repo, *worktrees, name))
        return KeptBecause::checkedOut;
    switch (heldElsewhere(repo, *worktrees, {tip}, name, QString())) {
    case Answer::no:
        return KeptBecause::commitsOfItsOwn;
    case Answer::unknown:
        return KeptBecause::gitFailed;
    case Answer::yes:
        break;
    }
    if (dryRun)
        return KeptBecause::nothing;

    betweenCheckAndAct(name);
    // With the tip it checked: a branch moved since stays.
    const QString ref = QStringLiteral("refs/heads/") + name;
    if (GitTool::run(repo, {QStringLiteral("update-ref"), QStringLiteral("-d"), ref, tip}).status == 0)
        return KeptBecause::nothing;
    const QString now = branchTip(repo, name);
    if (now.isEmpty())
        return KeptBecause::nothing;
    // Said as it is now: a commit that came in keeps it for that.
    const KeptBecause keptNow = deleteBranchUnlessKept(lock, repo, name, true);
    if (keptNow != KeptBecause::nothing)
        return keptNow;
    return now == tip ? KeptBecause::refused : KeptBecause::changedMeanwhile;
}

QString keptLine(KeptBecause kept, const QString &what, const QString &path)
{
    QString why;
    switch (kept) {
    case KeptBecause::nothing:
        return {};
    case KeptBecause::uncommittedWork:
        why = QStringLiteral("kept %1 with uncommitted changes: ");
        break;
    case KeptBecause::commitsOfItsOwn:
        why = QStringLiteral("kept %1 that holds commits no other branch or worktree holds: ");
        break;
    case KeptBecause::locked:
        why = QStringLiteral("kept locked %1: ");
        break;
    case KeptBecause::unreadable:
        why = QStringLiteral("kept %1 that cannot be read: ");
        break;
    case KeptBecause::notAWorktree:
        why = QStringLiteral("kept %1 that is not the application's: ");
        break;
    case KeptBecause::changedMeanwhile:
        why = QStringLiteral("kept %1 that changed while it was checked: ");
        break;
    case KeptBecause::checkedOut:
        why = QStringLiteral("kept %1 that a worktree has checked out: ");
        break;
    case KeptBecause::gitFailed:
        why = QStringLiteral("kept %1 that Git could not check: ");
        break;
    case KeptBecause::refused:
        why = QStringLiteral("kept %1 that Git would not remove: ");
        break;
    }
    return why.arg(what) + path;
}

} // namespace worktreeDetail

} // namespace quelvar::GitService
