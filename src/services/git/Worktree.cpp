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
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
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

// Whether anything is at `path`: a folder, a file or a link.
bool isThere(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Removes the folder at `path` when it is empty: one Git never knew as a
// worktree, or one Git left after it removed the worktree.
void removeIfEmpty(const QString &path)
{
    if (QFileInfo(path).isDir() && !QFileInfo::exists(path + QStringLiteral("/.git")))
        QDir().rmdir(path);
}

// Removes the worktree at `path` and its entry through Git, and no other
// worktree's entry: one whose folder is gone for a while (moved by its user,
// or on a drive that is not mounted) stays Git's, so that "worktree repair"
// can join it up again. Git refuses a locked one (a lock the user took
// stays); unless `force`d, it also refuses one with uncommitted or untracked
// changes. A folder left empty, which Git never knew as a worktree, goes too.
void removeThroughGit(const QString &repo, const QString &path, bool force = true)
{
    QStringList remove{QStringLiteral("worktree"), QStringLiteral("remove")};
    if (force)
        remove << QStringLiteral("--force");
    GitTool::run(repo, remove << path);
    removeIfEmpty(path);
}

// A worktree of a repository, as "worktree list" tells it.
struct ListedWorktree {
    QString path;
    QString head;           // its HEAD's commit; empty or zeros before the first commit
    QString branch;         // "refs/heads/<name>" while it has a branch checked out
    bool prunable = false;  // its folder is gone: the next "worktree prune" takes its entry
};

// The worktrees of `repo`, its main one first; nothing when Git cannot tell.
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
    }
    return worktrees;
}

// Whether `head` names a commit: "worktree list" shows zeros for a worktree
// on a branch that has no commit yet.
bool isBorn(const QString &head)
{
    static const QRegularExpression nonZero(QStringLiteral("[1-9a-f]"));
    return head.contains(nonZero);
}

// Whether a worktree of `repo` (its main one included, and one whose folder
// is gone while Git still keeps its administrative folder) has the branch
// `name` checked out. True as well when Git cannot tell.
bool isCheckedOut(const QString &repo, const QString &name)
{
    const auto worktrees = listWorktrees(repo);
    if (!worktrees)
        return true;
    const QString ref = QStringLiteral("refs/heads/") + name;
    return std::any_of(worktrees->begin(), worktrees->end(),
                       [&](const ListedWorktree &worktree) { return worktree.branch == ref; });
}

// The commit the local branch `name` points at; empty when there is no such
// branch (or no repository).
QString branchTip(const QString &repo, const QString &name)
{
    const QString commit = QStringLiteral("refs/heads/") + name + QStringLiteral("^{commit}");
    return GitTool::trimmedOutput(
        GitTool::run(repo, {QStringLiteral("rev-parse"), QStringLiteral("-q"), QStringLiteral("--verify"), commit}));
}

// Whether every commit reachable from `commits` is also reachable from a
// local branch other than `name` (from any local branch when `name` is
// empty), or from the HEAD of a worktree of `repo` that does not have `name`
// checked out, is not the one at `except`, and whose folder is there (Git's
// own housekeeping drops the entry of one whose folder has been gone for
// long). Nothing else counts: a commit that only the stash, a tag, notes, a
// remote-tracking reference or a reflog holds is lost once that goes. False
// when Git cannot tell.
bool isHeldElsewhere(const QString &repo, const QStringList &commits, const QString &name,
                     const QString &except = QString())
{
    const auto worktrees = listWorktrees(repo);
    if (!worktrees)
        return false;
    QStringList args{QStringLiteral("rev-list"), QStringLiteral("-n"), QStringLiteral("1")};
    for (const QString &commit : commits) {
        if (!commit.isEmpty())
            args << commit;
    }
    // "--exclude" before "--branches" takes the name without "refs/heads/";
    // a valid branch name holds no glob character.
    args << QStringLiteral("--not");
    if (!name.isEmpty())
        args << QStringLiteral("--exclude=") + name;
    args << QStringLiteral("--branches");
    const QString ref = name.isEmpty() ? QString() : QStringLiteral("refs/heads/") + name;
    const QString skipped = except.isEmpty() ? QString() : QFileInfo(except).canonicalFilePath();
    for (const ListedWorktree &worktree : *worktrees) {
        if (!isBorn(worktree.head) || worktree.prunable || (!ref.isEmpty() && worktree.branch == ref))
            continue;
        if (!skipped.isEmpty() && QFileInfo(worktree.path).canonicalFilePath() == skipped)
            continue;
        args << worktree.head;
    }
    const Shell::Result own = GitTool::run(repo, args << QStringLiteral("--"));
    return own.status == 0 && GitTool::trimmedOutput(own).isEmpty();
}

std::mutex &hookMutex()
{
    static std::mutex m;
    return m;
}

std::function<void(const QString &)> &betweenHeadReadings()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

// The worktree of `repo` at `path` as "worktree list" tells it, also while
// its folder is gone: a worktree, or none when Git lists none there; nothing
// when Git cannot tell.
std::optional<std::optional<ListedWorktree>> listedAt(const QString &repo, const QString &path)
{
    const auto worktrees = listWorktrees(repo);
    if (!worktrees)
        return std::nullopt;
    for (const ListedWorktree &worktree : *worktrees) {
        if (worktreeDetail::sameLocation(worktree.path, path))
            return std::optional<ListedWorktree>(worktree);
    }
    return std::optional<ListedWorktree>();
}

// What became of a worktree removeWorktreeFolder() was asked to remove.
enum class Removal {
    done,        // removed, or refused by Git itself (a lock, unless forced a change)
    headAlone,   // kept: no local branch and no other worktree holds its HEAD
    headMoved,   // kept: its HEAD moved while it was checked
    headUnknown, // kept: Git could not list the repository's worktrees
};

// Removes the worktree of `repo` at `path` as removeThroughGit() does, only
// when that leaves no commit on no reference: its HEAD is unborn, or a local
// branch (its own included) or the HEAD of another worktree holds it. HEAD
// is read again just before the removal, and a commit made since the check
// keeps the worktree too. A folder Git lists no worktree at goes only when
// it is empty.
Removal removeWorktreeFolder(const QString &repo, const QString &path, bool force = true)
{
    const auto listed = listedAt(repo, path);
    if (!listed) {
        removeIfEmpty(path);
        return isThere(path) ? Removal::headUnknown : Removal::done;
    }
    if (const std::optional<ListedWorktree> &worktree = *listed) {
        if (isBorn(worktree->head) && !isHeldElsewhere(repo, {worktree->head}, QString(), path))
            return Removal::headAlone;
        std::function<void(const QString &)> hook;
        {
            std::lock_guard lock(hookMutex());
            hook = betweenHeadReadings();
        }
        if (hook)
            hook(path);
        const auto again = listedAt(repo, path);
        if (!again || !*again || (*again)->head != worktree->head)
            return Removal::headMoved;
    }
    removeThroughGit(repo, path, force);
    return Removal::done;
}

// The diagnostics line for a worktree removeWorktreeFolder() kept; empty when
// it kept none.
QString keptForItsHead(Removal removal, const QString &what, const QString &path)
{
    switch (removal) {
    case Removal::done:
        return {};
    case Removal::headAlone:
        return QStringLiteral("kept %1 whose HEAD no branch or other worktree holds: ").arg(what) + path;
    case Removal::headMoved:
        return QStringLiteral("kept %1 whose HEAD moved while it was checked: ").arg(what) + path;
    case Removal::headUnknown:
        return QStringLiteral("kept %1 whose HEAD Git could not read: ").arg(what) + path;
    }
    return {};
}

// Whether the worktree at `folder` holds anything uncommitted: a staged or
// unstaged change, an untracked file, or a submodule's change. True as well
// when Git cannot tell.
bool holdsUncommittedWork(const QString &folder)
{
    const Shell::Result status =
        GitTool::run(folder, {QStringLiteral("status"), QStringLiteral("--porcelain"), QStringLiteral("-z"),
                              QStringLiteral("--ignore-submodules=none")});
    return status.status != 0 || !status.stdout.isEmpty();
}

// Whether `path` is a folder (not a link to one) with nothing in it.
bool isEmptyFolder(const QString &path)
{
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink() &&
           QDir(path).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// The application's branch made for the worktree folder `path`:
// "brenvaldium/" and the short id its name ends in.
QString branchMadeFor(const QString &path)
{
    return QLatin1String(managedBranchPrefix) + QFileInfo(path).fileName().section(QLatin1Char('-'), -1);
}

// Deletes the application's branch `name` when it holds nothing of its own:
// every commit on it is on another local branch too, or at the HEAD of
// another worktree of the repository (isHeldElsewhere()). Where the branch
// was made from does not count: the commit it still points at may be one
// that nothing else holds any more. Git keeps a branch checked out or being
// rebased in any worktree. True when it was deleted.
bool deleteBranchWithNothingOfItsOwn(const QString &repo, const QString &name)
{
    if (!name.startsWith(QLatin1String(managedBranchPrefix)) || !worktreeDetail::isValidBranchName(name))
        return false;
    const QString tip = branchTip(repo, name);
    if (tip.isEmpty() || !isHeldElsewhere(repo, {tip}, name))
        return false;
    return GitTool::run(repo, {QStringLiteral("branch"), QStringLiteral("-D"), name}).status == 0;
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

void setBetweenHeadReadingsForTesting(std::function<void(const QString &path)> hook)
{
    std::lock_guard lock(hookMutex());
    betweenHeadReadings() = std::move(hook);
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

namespace {

// The lock that keeps worktree adds of the repository that `folder` belongs
// to one at a time. It is the repository's, whichever of its folders names
// it: its checkout, a linked worktree of it or a symbolic link to either all
// share one common Git folder, and the lock is keyed by that folder's
// resolved path.
std::shared_ptr<std::mutex> addLockFor(const QString &folder)
{
    const QString common = GitTool::trimmedOutput(
        GitTool::run(folder, {QStringLiteral("rev-parse"), QStringLiteral("--path-format=absolute"),
                              QStringLiteral("--git-common-dir")}));
    QString key = common.isEmpty() ? QString() : QFileInfo(common).canonicalFilePath();
    if (key.isEmpty())
        key = QDir::cleanPath(folder);
    static std::mutex guard;
    static std::map<QString, std::shared_ptr<std::mutex>> locks;
    std::lock_guard lock(guard);
    std::shared_ptr<std::mutex> &found = locks[key];
    if (!found)
        found = std::make_shared<std::mutex>();
    return found;
}

} // namespace

std::optional<ManagedWorktree> createManagedWorktree(const QString &repo, const QUuid &sessionID,
                                                     const QString &baseCommit, QString *failure)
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
    const std::shared_ptr<std::mutex> repoLock = addLockFor(repo);
    std::lock_guard adding(*repoLock);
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
    return pathInWorktreesBase(path, QLatin1Char('-') + shortID(sessionID)).has_value();
}

void removeWorktree(const QString &repo, const QString &path, const QUuid &sessionID)
{
    const std::optional<QString> safe = pathInWorktreesBase(path, QLatin1Char('-') + shortID(sessionID));
    if (!safe) {
        Diagnostics::record(QStringLiteral("blocked unsafe worktree removal path"));
        return;
    }
    const QString own = QLatin1String(managedBranchPrefix) + shortID(sessionID);
    // A worktree Git was stopped while making never held the session's work:
    // its branch goes too, unless it holds commits nothing else has.
    if (const auto unfinished = worktreeDetail::findUnfinishedWorktree(*safe, {repo})) {
        if (worktreeDetail::removeUnfinishedWorktree(*unfinished, *safe))
            deleteBranchWithNothingOfItsOwn(unfinished->repo, own);
        return;
    }
    // Nothing of Git's in the folder and no worktree on the branch: Git was
    // stopped after it made the branch and before the worktree, or its own
    // clean-up took the worktree away. Only the branch is left, and it goes
    // like an unfinished worktree's. A worktree that was made keeps its
    // branch.
    const bool onlyTheBranch = !isThere(*safe + QStringLiteral("/.git")) && !isCheckedOut(repo, own);
    // A worktree whose HEAD nothing else holds stays, with its folder: the
    // session goes, its last commit does not.
    if (const QString kept = keptForItsHead(removeWorktreeFolder(repo, *safe), QStringLiteral("worktree"), *safe);
        !kept.isEmpty()) {
        Diagnostics::record(kept);
        return;
    }
    if (onlyTheBranch)
        deleteBranchWithNothingOfItsOwn(repo, own);
}

FailedAddLeftover clearFailedWorktreeAdd(const QString &repo, const QString &path, const QUuid &sessionID)
{
    const std::optional<QString> safe = pathInWorktreesBase(path, QLatin1Char('-') + shortID(sessionID));
    if (!safe) {
        Diagnostics::record(QStringLiteral("kept what an earlier worktree add left: ") + path);
        return {FailedAddLeftover::Kept::other, path, {}};
    }
    const QString own = QLatin1String(managedBranchPrefix) + shortID(sessionID);
    const auto finished = [&] {
        return isThere(*safe + QStringLiteral("/.git")) && !worktreeDetail::findUnfinishedWorktree(*safe, {repo});
    };
    // Why a worktree Git finished, which the user may have worked in since,
    // has to stay; nothing when it may go.
    const auto holdsTheUsersWork = [&]() -> std::optional<FailedAddLeftover::Kept> {
        if (holdsUncommittedWork(*safe))
            return FailedAddLeftover::Kept::uncommittedWork;
        // The branch would stay, and the add fail on it: the folder stays
        // with it.
        if (!isHeldElsewhere(repo, {worktreeDetail::verifiedHead(*safe), branchTip(repo, own)}, own, *safe))
            return FailedAddLeftover::Kept::commitsOfItsOwn;
        return std::nullopt;
    };
    if (finished()) {
        if (const auto kept = holdsTheUsersWork()) {
            Diagnostics::record((*kept == FailedAddLeftover::Kept::uncommittedWork
                                     ? QStringLiteral("kept half-made worktree with uncommitted changes: ")
                                     : QStringLiteral("kept half-made worktree whose commits no other branch holds: ")) +
                                *safe);
            return {*kept, *safe, own};
        }
        // Without force: Git checks the files again, so a change made since
        // the check above keeps the worktree, as does a lock.
        if (const QString kept =
                keptForItsHead(removeWorktreeFolder(repo, *safe, false), QStringLiteral("half-made worktree"), *safe);
            !kept.isEmpty())
            Diagnostics::record(kept);
    } else {
        // Half made, or only its branch left: nothing was ever worked in it.
        removeWorktree(repo, *safe, sessionID);
    }
    // A worktree that was made keeps its branch on removeWorktree(); here it
    // goes too when it holds nothing of its own, or the add would fail on it.
    if (!isThere(*safe))
        deleteBranchWithNothingOfItsOwn(repo, own);
    const bool folderStays = isThere(*safe);
    const bool branchStays = !branchTip(repo, own).isEmpty();
    if (!folderStays && !branchStays)
        return {};
    Diagnostics::record(QStringLiteral("kept what an earlier worktree add left: ") + *safe);
    // Said as it is now: a commit or a file may have come in meanwhile.
    FailedAddLeftover::Kept kept = FailedAddLeftover::Kept::other;
    if (folderStays && finished())
        kept = holdsTheUsersWork().value_or(FailedAddLeftover::Kept::other);
    else if (!folderStays && !isHeldElsewhere(repo, {branchTip(repo, own)}, own))
        kept = FailedAddLeftover::Kept::commitsOfItsOwn;
    return {kept, folderStays ? *safe : QString(), branchStays ? own : QString()};
}

void removeBranchOfMissingWorktree(const QString &path, const QStringList &repositories)
{
    const std::optional<QString> safe = pathInWorktreesBase(path, QString());
    if (!safe || (isThere(*safe) && !isEmptyFolder(*safe)))
        return;
    const QString name = QFileInfo(*safe).fileName();
    const QString own = branchMadeFor(*safe);
    if (!name.contains(QLatin1Char('-')) || !worktreeDetail::isValidBranchName(own))
        return;
    for (const QString &repo : repositories) {
        // The folder is named after its repository's folder.
        if (QFileInfo(QDir::cleanPath(repo)).fileName() + QLatin1Char('-') + name.section(QLatin1Char('-'), -1) != name)
            continue;
        if (!isRepo(repo) || isCheckedOut(repo, own))
            continue;
        if (deleteBranchWithNothingOfItsOwn(repo, own))
            Diagnostics::record(QStringLiteral("removed branch left without its worktree: ") + own);
    }
}

void discardWorktree(const QString &repo, const ManagedWorktree &worktree)
{
    if (const std::optional<QString> safe = pathInWorktreesBase(worktree.path, QString())) {
        if (const auto unfinished = worktreeDetail::findUnfinishedWorktree(*safe, {repo}))
            worktreeDetail::removeUnfinishedWorktree(*unfinished, *safe);
        else
            removeThroughGit(repo, *safe);
    } else {
        Diagnostics::record(QStringLiteral("blocked unsafe worktree removal path"));
    }

    // Only branches the application made are ever deleted.
    if (!worktree.branch.startsWith(QLatin1String(managedBranchPrefix)))
        return;
    if (!worktreeDetail::isValidBranchName(worktree.branch))
        return;
    GitTool::run(repo, {QStringLiteral("branch"), QStringLiteral("-D"), worktree.branch});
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
    if (admin && isEmptyFolder(admin->path()))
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
        if (entry.isSymLink())
            continue;
        const QString canonical = entry.canonicalFilePath();
        if (!held.contains(canonical))
            left << canonical;
    }
    return left;
}

void removeLeftoverWorktree(const QString &path, const QStringList &repositories)
{
    const std::optional<QString> safe = pathInWorktreesBase(path, QString());
    if (!safe) {
        Diagnostics::record(QStringLiteral("blocked unsafe worktree removal path"));
        return;
    }
    const QString worktree = *safe;
    // The branch made for this very folder.
    const QString own = branchMadeFor(worktree);

    // Half made, however far Git got: nothing ever worked in it.
    if (const auto unfinished = worktreeDetail::findUnfinishedWorktree(worktree, repositories)) {
        if (!worktreeDetail::removeUnfinishedWorktree(*unfinished, worktree)) {
            Diagnostics::record(QStringLiteral("could not remove unfinished leftover worktree: ") + worktree);
            return;
        }
        Diagnostics::record(QStringLiteral("removed unfinished leftover worktree: ") + worktree);
        if (deleteBranchWithNothingOfItsOwn(unfinished->repo, own))
            Diagnostics::record(QStringLiteral("removed branch of unfinished leftover worktree: ") + own);
        return;
    }

    // The repository that owns the worktree: the folder holding its common
    // Git folder. A folder that is no linked worktree (its own .git folder,
    // or a repository that has gone) is not Git's to remove; an empty one
    // holds nothing.
    const QFileInfo dotGit(worktree + QStringLiteral("/.git"));
    // Its branch stays: no session names the repository it was made in, and
    // another repository's folder may have the same name.
    if (!dotGit.exists() && !dotGit.isSymLink() && QDir().rmdir(worktree)) {
        Diagnostics::record(QStringLiteral("removed empty leftover folder: ") + worktree);
        return;
    }
    const Shell::Result common = GitTool::run(
        worktree, {QStringLiteral("rev-parse"), QStringLiteral("--path-format=absolute"), QStringLiteral("--git-common-dir")});
    const QString commonDir = GitTool::trimmedOutput(common);
    if (!dotGit.isFile() || common.status != 0 || QFileInfo(commonDir).fileName() != QLatin1String(".git")) {
        Diagnostics::record(QStringLiteral("kept leftover worktree folder that is not a Git worktree: ") + worktree);
        return;
    }
    const QString repo = QFileInfo(commonDir).path();

    if (holdsUncommittedWork(worktree)) {
        Diagnostics::record(QStringLiteral("kept leftover worktree with uncommitted changes: ") + worktree);
        return;
    }

    const std::optional<QString> checkedOut = branch(worktree);
    // Without force: Git checks the files again, so a file written since the
    // check above keeps the worktree, as does a lock.
    if (const QString kept =
            keptForItsHead(removeWorktreeFolder(repo, worktree, false), QStringLiteral("leftover worktree"), worktree);
        !kept.isEmpty()) {
        Diagnostics::record(kept);
        return;
    }
    if (QFileInfo::exists(worktree)) {
        Diagnostics::record(QStringLiteral("could not remove leftover worktree: ") + worktree);
        return;
    }
    Diagnostics::record(QStringLiteral("removed leftover worktree: ") + worktree);

    // Only the branch made for this very folder, and only when it holds
    // nothing of its own.
    if (checkedOut != own)
        return;
    if (deleteBranchWithNothingOfItsOwn(repo, own))
        Diagnostics::record(QStringLiteral("removed branch of leftover worktree: ") + own);
    else
        Diagnostics::record(QStringLiteral("kept branch of leftover worktree that holds commits of its own: ") + own);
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
