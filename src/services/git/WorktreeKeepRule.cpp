#include "services/git/WorktreeKeepRule.h"

#include "services/git/GitTool.h"
#include "services/git/WorktreeDetail.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// A small file's first line, trimmed, as far as it can be read.
struct FileLine {
    bool there = false;
    bool readable = false;
    QString text;
};

FileLine firstLineOf(const QString &path)
{
    switch (folderState(path)) {
    case FolderState::absent:
        return {};
    case FolderState::unreadable:
        return {true, false, {}};
    default:
        break;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {true, false, {}};
    return {true, true, QString::fromUtf8(file.read(4096).split('\n').first().trimmed())};
}

// Git's administrative folder of the linked worktree at `path` of `repo`:
// the one its ".git" file names when it is the repository's own, else the
// one in "worktrees" whose gitdir names `path` (its folder may be gone).
// Empty when neither is found.
QString adminFolderOf(const QString &repo, const QString &path)
{
    if (const std::optional<QString> named = ownAdminFolderOf(path, repo))
        return *named;
    const QString linked = commonFolderOf(repo) + QStringLiteral("/worktrees");
    for (const QString &id : QDir(linked).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        const QString admin = linked + QLatin1Char('/') + id;
        const FileLine gitdir = firstLineOf(admin + QStringLiteral("/gitdir"));
        if (gitdir.readable && !gitdir.text.isEmpty() && sameLocation(QFileInfo(gitdir.text).path(), path))
            return admin;
    }
    return {};
}

// Whether a file of the status entry `change` ("XY path", and for a rename
// or a copy NUL and the path it came from) of the worktree at `folder` was
// written, or had its status changed, at or after `at`. A file that is not
// there was not.
bool changedSince(const QString &folder, const QString &change, Timestamp at)
{
    for (const QString &relative : change.mid(3).split(QChar(0))) {
        struct stat info {};
        if (::lstat(QFile::encodeName(folder + QLatin1Char('/') + relative).constData(), &info) != 0)
            continue;
        if (stampedAtOrAfter(info.st_mtim, at) || stampedAtOrAfter(info.st_ctim, at))
            return true;
    }
    return false;
}

bool isSymbolicRef(const QString &repo, const QString &ref)
{
    return GitTool::run(repo, {QStringLiteral("symbolic-ref"), QStringLiteral("-q"), ref}).status == 0;
}

// One decision of removeWorktreeUnlessKept(), and what it saw.
struct RemovalDecision {
    Keep keep;
    std::optional<ListedWorktree> listed; // Git's entry at the path, when it has one
    bool force = false;                   // the changes it holds may go
    QString tip;                          // the tip of the branch in the checks
};

RemovalDecision decideRemoval(const QString &repo, const QString &path, const RemovalChecks &checks)
{
    RemovalDecision decision;
    const auto keep = [&decision](KeptBecause why, const QString &where = {}) {
        decision.keep = {why, where};
        return decision;
    };
    if (const QString part = firstUnreadablePart(path, repo); !part.isEmpty())
        return keep(KeptBecause::unreadable, part);
    const auto worktrees = listWorktrees(repo);
    if (!worktrees)
        return keep(KeptBecause::gitFailed);
    const FolderState folder = folderState(path);
    const ListedWorktree *listed = listedAt(*worktrees, path);
    if (!listed) {
        // Nothing of Git's: an empty folder may go, anything else is not
        // ours to take.
        if (folder != FolderState::absent && folder != FolderState::empty)
            return keep(KeptBecause::notAWorktree);
        return decision;
    }
    decision.listed = *listed;
    if (listed->locked)
        return keep(KeptBecause::locked);
    // Zeros with no branch: Git could not read its HEAD as either.
    if (!isBorn(listed->head) && listed->branch.isEmpty()) {
        const QString admin = adminFolderOf(repo, path);
        return keep(KeptBecause::brokenHead, admin.isEmpty() ? QString() : admin + QStringLiteral("/HEAD"));
    }
    // A submodule's Git folder lies in the worktree's administrative folder:
    // its commits and changes are one entry of the worktree's status, and
    // a forced removal would take them with it. Git refuses the unforced
    // one while the submodule is there; it stays whichever way.
    if (const QString admin = adminFolderOf(repo, path);
        !admin.isEmpty() && folderState(admin + QStringLiteral("/modules")) != FolderState::absent)
        return keep(KeptBecause::refused, admin + QStringLiteral("/modules"));
    if (folder != FolderState::absent) {
        QString closed;
        const std::optional<QStringList> changes = uncommittedChanges(path, &closed);
        if (!changes)
            return keep(KeptBecause::gitFailed);
        if (!closed.isEmpty())
            return keep(KeptBecause::unreadable, closed);
        if (!changes->isEmpty()) {
            const bool accepted =
                checks.mayLoseAny || std::all_of(changes->begin(), changes->end(), [&](const QString &change) {
                    return checks.mayLose.contains(change) &&
                           !(checks.acceptedAt && changedSince(path, change, *checks.acceptedAt));
                });
            if (!accepted)
                return keep(KeptBecause::uncommittedWork);
            decision.force = true;
        }
    }
    QStringList commits;
    if (isBorn(listed->head))
        commits << listed->head;
    decision.tip = checks.alsoTheBranch.isEmpty() ? QString() : branchTip(repo, checks.alsoTheBranch);
    if (!decision.tip.isEmpty())
        commits << decision.tip;
    if (!commits.isEmpty()) {
        switch (heldElsewhere(repo, *worktrees, commits, checks.alsoTheBranch, listed->path)) {
        case Answer::no:
            return keep(KeptBecause::commitsOfItsOwn);
        case Answer::unknown:
            return keep(KeptBecause::gitFailed);
        case Answer::yes:
            break;
        }
    }
    return decision;
}

// One decision of deleteBranchUnlessKept() for the branch at `tip`.
Keep decideBranchDeletion(const QString &repo, const QString &name, const QString &tip)
{
    if (isSymbolicRef(repo, QStringLiteral("refs/heads/") + name))
        return {KeptBecause::notAWorktree, {}};
    const auto worktrees = listWorktrees(repo);
    if (!worktrees)
        return {KeptBecause::gitFailed, {}};
    if (Keep use = branchInUse(repo, *worktrees, name); use.why != KeptBecause::nothing)
        return use;
    switch (heldElsewhere(repo, *worktrees, {tip}, name, QString())) {
    case Answer::no:
        return {KeptBecause::commitsOfItsOwn, {}};
    case Answer::unknown:
        return {KeptBecause::gitFailed, {}};
    case Answer::yes:
        break;
    }
    return {};
}

} // namespace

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

Keep branchInUse(const QString &repo, const QList<ListedWorktree> &worktrees, const QString &name)
{
    const QString ref = QStringLiteral("refs/heads/") + name;
    for (const ListedWorktree &worktree : worktrees) {
        if (worktree.branch == ref)
            return {KeptBecause::checkedOut, worktree.path};
    }
    // Git's own list leaves out a linked worktree whose HEAD or gitdir it
    // cannot read, and a rebase or a bisection under way keeps the branch's
    // name in the Git folder of the worktree it runs in: the main one's is
    // the common folder, a linked one's is in its "worktrees" folder.
    const QString common = commonFolderOf(repo);
    if (common.isEmpty() || worktrees.isEmpty())
        return {KeptBecause::gitFailed, {}};
    struct GitFolder {
        QString folder;
        QString worktree;
        bool linked = false;
    };
    QList<GitFolder> gitFolders{{common, worktrees.first().path, false}};
    const QString linked = common + QStringLiteral("/worktrees");
    switch (folderState(linked)) {
    case FolderState::unreadable:
        return {KeptBecause::unreadable, linked};
    case FolderState::notEmpty:
        for (const QString &id : QDir(linked).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
            const QString admin = linked + QLatin1Char('/') + id;
            if (folderState(admin) == FolderState::unreadable)
                return {KeptBecause::unreadable, admin};
            const FileLine gitdir = firstLineOf(admin + QStringLiteral("/gitdir"));
            const QString worktree = gitdir.readable && !gitdir.text.isEmpty() ? QFileInfo(gitdir.text).path() : admin;
            gitFolders.append({admin, worktree, true});
        }
        break;
    default:
        break;
    }
    for (const GitFolder &git : std::as_const(gitFolders)) {
        const QList<std::pair<QString, QString>> says{
            {QStringLiteral("/HEAD"), QStringLiteral("ref: ") + ref},
            {QStringLiteral("/rebase-merge/head-name"), ref},
            {QStringLiteral("/rebase-apply/head-name"), ref},
            {QStringLiteral("/BISECT_START"), name},
        };
        for (const auto &[file, text] : says) {
            // The main worktree's HEAD is Git's to read: it is listed.
            if (!git.linked && file == QLatin1String("/HEAD"))
                continue;
            const FileLine line = firstLineOf(git.folder + file);
            if (line.there && !line.readable)
                return {KeptBecause::unreadable, git.folder + file};
            if (line.readable && line.text == text)
                return {KeptBecause::checkedOut, git.worktree};
        }
    }
    return {};
}

std::optional<QStringList> uncommittedChanges(const QString &folder, QString *unreadable)
{
    // In English, so that Git's warning about a folder it cannot open is
    // understood.
    GitTool::Options options;
    options.env = Shell::Environment{{QStringLiteral("LC_ALL"), QStringLiteral("C")}};
    const Shell::Result status =
        GitTool::run(folder,
                     {QStringLiteral("status"), QStringLiteral("--porcelain"), QStringLiteral("-z"),
                      QStringLiteral("--untracked-files=all"), QStringLiteral("--ignore-submodules=none")},
                     options);
    if (status.status != 0)
        return std::nullopt;
    if (unreadable) {
        static const QRegularExpression couldNotOpen(QStringLiteral("could not open directory '(.*)': "));
        for (const QString &line : GitTool::lines(status.stderr)) {
            if (const QRegularExpressionMatch match = couldNotOpen.match(line); match.hasMatch()) {
                QString part = match.captured(1);
                while (part.endsWith(QLatin1Char('/')))
                    part.chop(1);
                *unreadable = part.isEmpty() ? folder : folder + QLatin1Char('/') + part;
                break;
            }
        }
    }
    return GitTool::statusEntries(status.stdout);
}

std::optional<bool> branchHoldsCommitsOfItsOwn(const QString &repo, const QString &name, const QString &except)
{
    const QString tip = branchTip(repo, name);
    if (tip.isEmpty())
        return false;
    const auto worktrees = listWorktrees(repo);
    if (!worktrees)
        return std::nullopt;
    switch (heldElsewhere(repo, *worktrees, {tip}, name, except)) {
    case Answer::no:
        return true;
    case Answer::yes:
        return false;
    case Answer::unknown:
        break;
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

Keep removeWorktreeUnlessKept(const RepositoryLock &lock, const QString &repo, const QString &path,
                              const RemovalChecks &checks)
{
    const RemovalDecision first = decideRemoval(repo, path, checks);
    if (first.keep.why != KeptBecause::nothing || checks.dryRun)
        return first.keep;
    // Acting needs the lock: without it another removal may take away the
    // holder this one counted.
    Q_ASSERT_X(lock.held(), "removeWorktreeUnlessKept", "the repository's lock is not held");
    if (!lock.held())
        return {KeptBecause::lockNotHeld, {}};
    const auto gone = [&path] { return folderState(path) == FolderState::absent; };
    if (!first.listed) {
        // A folder left empty, which Git does not know as a worktree.
        if (folderState(path) == FolderState::empty)
            QDir().rmdir(path);
        return gone() ? Keep() : Keep{KeptBecause::refused, {}};
    }

    // Everything once more, just before the act: a holder that went, a
    // file or a commit that came in, keeps it now.
    betweenCheckAndAct(path);
    const RemovalDecision again = decideRemoval(repo, path, checks);
    if (again.keep.why != KeptBecause::nothing)
        return again.keep;
    if (!again.listed)
        return gone() ? Keep() : Keep{KeptBecause::changedMeanwhile, {}};
    if (again.listed->head != first.listed->head || again.listed->branch != first.listed->branch ||
        again.tip != first.tip)
        return {KeptBecause::changedMeanwhile, {}};

    // Only this worktree's entry goes: one whose folder is gone for a while
    // (moved by its user, or on a drive that is not mounted) stays Git's, so
    // that "worktree repair" can join it up again.
    QStringList remove{QStringLiteral("worktree"), QStringLiteral("remove")};
    if (!checks.setAside.isEmpty() && !gone()) {
        // One step, within the worktrees' own folder: Git then finds the
        // folder gone and takes only its entry.
        if (std::rename(QFile::encodeName(path).constData(), QFile::encodeName(checks.setAside).constData()) != 0)
            return {KeptBecause::notSetAside, QString::fromLocal8Bit(std::strerror(errno))};
    } else if (again.force) {
        remove << QStringLiteral("--force");
    }
    GitTool::run(repo, remove << QStringLiteral("--") << path);
    // A folder left empty, which Git no longer knows as a worktree, goes too.
    if (folderState(path) == FolderState::empty)
        QDir().rmdir(path);
    const auto after = listWorktrees(repo);
    if (!after)
        return {KeptBecause::gitFailed, {}};
    if (listedAt(*after, path) || !gone()) {
        // Said as it is now: a file or a commit that came in keeps it for
        // that.
        RemovalChecks tell = checks;
        tell.dryRun = true;
        const Keep now = decideRemoval(repo, path, tell).keep;
        return now.why == KeptBecause::nothing ? Keep{KeptBecause::refused, {}} : now;
    }
    return {};
}

Keep deleteBranchUnlessKept(const RepositoryLock &lock, const QString &repo, const QString &name, bool dryRun)
{
    if (!name.startsWith(QLatin1String(managedBranchPrefix)) || !isValidBranchName(name))
        return {KeptBecause::notAWorktree, {}};
    const QString ref = QStringLiteral("refs/heads/") + name;
    // A symbolic reference's target is some other branch.
    if (isSymbolicRef(repo, ref))
        return {KeptBecause::notAWorktree, {}};
    const QString tip = branchTip(repo, name);
    if (tip.isEmpty())
        return {};
    if (const Keep first = decideBranchDeletion(repo, name, tip); first.why != KeptBecause::nothing || dryRun)
        return first;
    Q_ASSERT_X(lock.held(), "deleteBranchUnlessKept", "the repository's lock is not held");
    if (!lock.held())
        return {KeptBecause::lockNotHeld, {}};

    // Everything once more, just before the act: a checkout of the branch,
    // or a holder that went, keeps it now.
    betweenCheckAndAct(name);
    if (const Keep again = decideBranchDeletion(repo, name, tip); again.why != KeptBecause::nothing)
        return again;
    // With the tip it checked, and never through a symbolic reference: a
    // branch moved since stays.
    if (GitTool::run(repo, {QStringLiteral("update-ref"), QStringLiteral("--no-deref"), QStringLiteral("-d"), ref, tip})
            .status == 0)
        return {};
    const QString now = branchTip(repo, name);
    if (now.isEmpty() && !isSymbolicRef(repo, ref))
        return {};
    // Said as it is now: a commit that came in keeps it for that.
    if (const Keep keptNow = decideBranchDeletion(repo, name, now.isEmpty() ? tip : now);
        keptNow.why != KeptBecause::nothing)
        return keptNow;
    return {now == tip ? KeptBecause::refused : KeptBecause::changedMeanwhile, {}};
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
    case KeptBecause::brokenHead:
        why = QStringLiteral("kept %1 whose HEAD Git cannot read: ");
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
    case KeptBecause::lockNotHeld:
        why = QStringLiteral("kept %1 that was to be removed without its repository's lock: ");
        break;
    case KeptBecause::notSetAside:
        why = QStringLiteral("kept %1 that could not be set aside to be removed: ");
        break;
    }
    return why.arg(what) + path;
}

} // namespace worktreeDetail

} // namespace quelvar::GitService
