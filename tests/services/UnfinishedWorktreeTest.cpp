#include "core/BlockingWork.h"
#include "core/Uuid.h"
#include "services/Diagnostics.h"
#include "services/git/Worktree.h"
#include "services/git/WorktreeSweep.h"
#include "support/ScopedEnv.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace quelvar;
using quelvar::test::ScopedEnv;
using quelvar::test::ScratchHome;
using quelvar::test::TempGitRepo;

namespace {

const QUuid sessionID = *parseUuid(QStringLiteral("1A2B3C4D-0000-4000-8000-000000000001"));
const QString branchName = QStringLiteral("brenvaldium/1a2b3c4d");

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

void removeFiles(const QString &folder, const QStringList &names)
{
    for (const QString &name : names) {
        const QString path = QDir(folder).filePath(name);
        ASSERT_TRUE(QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path))
            << path.toStdString();
    }
}

// Every entry of a folder, hidden ones included.
QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

bool branchExists(const TempGitRepo &repo, const QString &name)
{
    return repo.gitStatus({QStringLiteral("rev-parse"), QStringLiteral("-q"), QStringLiteral("--verify"),
                           QStringLiteral("refs/heads/") + name}) == 0;
}

// The commits no reference and no worktree's HEAD reaches, reflogs left
// out: what a clean-up would lose for good.
QStringList unreachableCommits(const TempGitRepo &repo)
{
    QString out;
    EXPECT_EQ(repo.gitStatus({QStringLiteral("fsck"), QStringLiteral("--unreachable"), QStringLiteral("--no-reflogs"),
                              QStringLiteral("--no-progress")},
                             &out),
              0);
    QStringList commits;
    for (const QString &line : out.split(u'\n')) {
        if (line.startsWith(QLatin1String("unreachable commit ")))
            commits << line;
    }
    commits.sort();
    return commits;
}

bool diagnosticsHas(const QString &line)
{
    const QStringList entries = Diagnostics::entries();
    return std::any_of(entries.begin(), entries.end(), [&](const QString &e) { return e.endsWith(line); });
}

// The worktree of a session as a crash of "worktree add" leaves it: Git
// writes, in this order, the branch, its folder in .git/worktrees with the
// lock "initializing", the worktree's folder, the "gitdir" file, the
// folder's ".git" file, "HEAD", "commondir", then checks the files out and
// takes the lock away. Each file may also be cut short (empty).
struct Torn {
    QString worktree; // the worktree's folder
    QString admin;    // Git's folder for it
};

struct Case {
    const char *name;
    std::function<void(const Torn &)> tear;
    bool removed = true;    // the folder and Git's folder for it go
    bool branchGoes = true; // the branch, which holds no commit of its own
    bool sweepSeesIt = true; // the worktree's folder exists for the sweep to find
};

void lockAsAdding(const Torn &t)
{
    writeFile(t.admin + QStringLiteral("/locked"), "initializing\n");
}

// Git's folder for the worktree with only the files it had written by then,
// and the worktree's folder empty (no ".git" file yet).
void keepOnly(const Torn &t, const QStringList &adminFiles)
{
    for (const QString &name : entriesOf(t.admin)) {
        if (!adminFiles.contains(name))
            removeFiles(t.admin, {name});
    }
    removeFiles(t.worktree, entriesOf(t.worktree));
}

} // namespace

// A worktree whose "worktree add" was cut short, however far Git got, reads
// as unfinished, and goes with Delete Session and with the start-up sweep:
// its folder, Git's folder for it and its branch, and Git works in the
// repository again afterwards.
// A lock the user took, and Git's folder for someone else's unfinished
// worktree, stay.
TEST(UnfinishedWorktreeTest, AWorktreeAddCutShortGoesHoweverTornItsFilesAre)
{
    const Case cases[] = {
        {"stopped while checking the files out",
         [](const Torn &t) {
             lockAsAdding(t);
             removeFiles(t.admin, {QStringLiteral("index")});
             removeFiles(t.worktree, {QStringLiteral("README.md")});
         }},
        {"commondir missing",
         [](const Torn &t) {
             lockAsAdding(t);
             removeFiles(t.admin, {QStringLiteral("commondir"), QStringLiteral("index")});
             writeFile(t.admin + QStringLiteral("/HEAD"), "0000000000000000000000000000000000000000\n");
             removeFiles(t.worktree, {QStringLiteral("README.md")});
         }},
        {"commondir empty",
         [](const Torn &t) {
             lockAsAdding(t);
             writeFile(t.admin + QStringLiteral("/commondir"), "");
             removeFiles(t.admin, {QStringLiteral("index")});
         }},
        {"HEAD and commondir missing",
         [](const Torn &t) {
             lockAsAdding(t);
             keepOnly(t, {QStringLiteral("locked"), QStringLiteral("gitdir")});
             writeFile(t.worktree + QStringLiteral("/.git"), "gitdir: " + QFile::encodeName(t.admin) + "\n");
         }},
        {"HEAD empty",
         [](const Torn &t) {
             lockAsAdding(t);
             writeFile(t.admin + QStringLiteral("/HEAD"), "");
             removeFiles(t.admin, {QStringLiteral("index"), QStringLiteral("commondir")});
         }},
        {"gitdir missing",
         [](const Torn &t) {
             lockAsAdding(t);
             removeFiles(t.admin, {QStringLiteral("gitdir"), QStringLiteral("index")});
         }},
        {"the worktree's .git file empty",
         [](const Torn &t) {
             lockAsAdding(t);
             keepOnly(t, {QStringLiteral("locked"), QStringLiteral("gitdir")});
             writeFile(t.worktree + QStringLiteral("/.git"), "");
         }},
        {"no .git file yet: an empty folder and gitdir",
         [](const Torn &t) {
             lockAsAdding(t);
             keepOnly(t, {QStringLiteral("locked"), QStringLiteral("gitdir")});
         }},
        {"gitdir empty and no .git file",
         [](const Torn &t) {
             lockAsAdding(t);
             keepOnly(t, {QStringLiteral("locked"), QStringLiteral("gitdir")});
             writeFile(t.admin + QStringLiteral("/gitdir"), "");
         }},
        {"only the lock and an empty folder",
         [](const Torn &t) {
             lockAsAdding(t);
             keepOnly(t, {QStringLiteral("locked")});
         }},
        {"only the lock: no folder yet",
         [](const Torn &t) {
             lockAsAdding(t);
             keepOnly(t, {QStringLiteral("locked")});
             ASSERT_TRUE(QDir().rmdir(t.worktree));
         },
         true, true, false},
        {"Git's folder for it emptied by Git's clean-up, which stopped there",
         [](const Torn &t) { removeFiles(t.admin, entriesOf(t.admin)); }},
        {"Git's folder for it emptied, the worktree's files partly gone",
         [](const Torn &t) {
             removeFiles(t.admin, entriesOf(t.admin));
             removeFiles(t.worktree, {QStringLiteral("README.md")});
         }},
        {"the branch holds a commit of its own",
         [](const Torn &t) {
             quelvar::test::gitIn(t.worktree, {QStringLiteral("commit"), QStringLiteral("-q"),
                                               QStringLiteral("--allow-empty"), QStringLiteral("-m"),
                                               QStringLiteral("own")});
             lockAsAdding(t);
             writeFile(t.admin + QStringLiteral("/commondir"), "");
         },
         true, false},
        {"a lock the user took",
         [](const Torn &t) { writeFile(t.admin + QStringLiteral("/locked"), "on a removable disk\n"); }, false,
         false},
        {"a lock the user took, without a reason",
         [](const Torn &t) {
             writeFile(t.admin + QStringLiteral("/locked"), "");
             removeFiles(t.admin, {QStringLiteral("index")});
         },
         false, false},
    };
    const std::pair<const char *, std::function<void(const TempGitRepo &, const QString &)>> actors[] = {
        {"Delete Session",
         [](const TempGitRepo &repo, const QString &path) { GitService::removeWorktree(repo.path(), path, sessionID); }},
        {"the start-up sweep",
         [](const TempGitRepo &repo, const QString &path) {
             GitService::removeLeftoverWorktree(path, {repo.path()});
         }},
    };
    for (const auto &[actorName, act] : actors) {
        for (const Case &c : cases) {
            const bool sweep = QByteArray(actorName) == "the start-up sweep";
            if (sweep && !c.sweepSeesIt)
                continue;
            SCOPED_TRACE(std::string(actorName) + ": " + c.name);
            ScratchHome home;
            Diagnostics::clearEntries();
            TempGitRepo repo;
            const auto made = GitService::createManagedWorktree(repo.path(), sessionID, QStringLiteral("HEAD"));
            ASSERT_TRUE(made);
            const Torn torn{made->path, repo.filePath(QStringLiteral(".git/worktrees/") + QFileInfo(made->path).fileName())};
            ASSERT_TRUE(QFileInfo(torn.admin).isDir());
            const QString canonical = QFileInfo(torn.worktree).canonicalFilePath();

            // Someone else's "worktree add" outside the application, cut
            // short too.
            QTemporaryDir elsewhere;
            const QString theirs = QDir(elsewhere.path()).filePath(QStringLiteral("theirs"));
            repo.git({QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("--detach"),
                      theirs, QStringLiteral("HEAD")});
            const QString theirAdmin = repo.filePath(QStringLiteral(".git/worktrees/theirs"));
            writeFile(theirAdmin + QStringLiteral("/locked"), "initializing\n");
            const QStringList theirFiles = entriesOf(theirAdmin);

            c.tear(torn);
            const QStringList adminFiles = entriesOf(torn.admin);
            // A session restored with it says so and starts no agent there.
            if (c.removed && c.sweepSeesIt) {
                EXPECT_TRUE(GitService::isUnfinishedWorktree(torn.worktree));
            }
            act(repo, torn.worktree);

            EXPECT_EQ(entriesOf(theirAdmin), theirFiles);
            EXPECT_TRUE(QFileInfo::exists(theirs + QStringLiteral("/README.md")));
            EXPECT_EQ(branchExists(repo, branchName), !c.branchGoes);
            if (!c.removed) {
                EXPECT_TRUE(QFileInfo::exists(torn.worktree + QStringLiteral("/README.md")));
                EXPECT_EQ(entriesOf(torn.admin), adminFiles);
                continue;
            }
            EXPECT_FALSE(QFileInfo::exists(torn.worktree));
            EXPECT_FALSE(QFileInfo::exists(torn.admin)) << entriesOf(torn.admin).join(u' ').toStdString();
            // Nothing is left behind in the worktrees folder.
            EXPECT_EQ(entriesOf(GitService::worktreesBase()), QStringList());
            QString listed;
            EXPECT_EQ(repo.gitStatus({QStringLiteral("worktree"), QStringLiteral("list"), QStringLiteral("--porcelain")},
                                     &listed),
                      0);
            EXPECT_FALSE(listed.contains(QFileInfo(torn.worktree).fileName())) << listed.toStdString();
            // Git makes worktrees in the repository again, this one included.
            const auto again = GitService::createManagedWorktree(repo.path(), newUuid(), QStringLiteral("HEAD"));
            EXPECT_TRUE(again);
            if (sweep) {
                EXPECT_TRUE(diagnosticsHas(QStringLiteral("removed unfinished leftover worktree: ") + canonical))
                    << Diagnostics::entries().join(u'\n').toStdString();
            }
        }
    }
}

// Git makes a worktree's branch before anything else, and its clean-up after
// a signal takes the worktree away and leaves the branch: a session's file
// may then name a worktree of which only the branch is left (with an empty
// folder, at most). Delete Session, and the start-up sweep for a session it
// loaded, delete that branch when every commit on it is on another local
// branch or at the HEAD of another worktree of the repository, and no
// worktree has it checked out. Anything else holding its commit keeps it:
// the stash, a tag, a remote-tracking reference, a reflog, a worktree whose
// folder is gone, a rebase of it under way. Where it was made from does not
// count: a branch still at its first commit, which nothing else holds any
// more, stays. No clean-up leaves a commit on no reference. A worktree that
// was made keeps its branch on Delete Session, also once its folder was
// deleted by hand.
TEST(UnfinishedWorktreeTest, ABranchLeftWithoutItsWorktreeGoesWhenItHoldsNothingOfItsOwn)
{
    struct Row {
        const char *name;
        std::function<void(const TempGitRepo &, const QString &worktree)> leave;
        bool branchGoes;
        QString alsoKept = {}; // a reference that stays in any case
    };
    const QString branch = QStringLiteral("branch");
    const QString main = QStringLiteral("main");
    const QString switchTo = QStringLiteral("switch");
    // The session's branch with a commit of its own, checked out in the checkout.
    const auto commitOnTheBranch = [&](const TempGitRepo &repo) {
        repo.git({branch, branchName});
        repo.git({switchTo, QStringLiteral("-q"), branchName});
        repo.write(QStringLiteral("own.txt"), "own\n");
        repo.commitAll(QStringLiteral("own"));
    };
    // A commit of the user's on a detached HEAD, which stays there.
    const auto detachedCommit = [&](const TempGitRepo &repo) {
        repo.git({switchTo, QStringLiteral("-q"), QStringLiteral("--detach")});
        repo.write(QStringLiteral("mine.txt"), "mine\n");
        return repo.commitAll(QStringLiteral("mine"));
    };
    // The branch at a commit of the user's that only the detached HEAD of
    // the user's worktree at `folder` holds besides.
    const auto heldByAWorktreeAt = [&](const TempGitRepo &repo, const QString &folder) {
        const QString commit = detachedCommit(repo);
        repo.git({switchTo, QStringLiteral("-q"), main});
        repo.git({branch, branchName, commit});
        repo.git({QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("--detach"),
                  folder, commit});
    };
    const QUuid otherID = *parseUuid(QStringLiteral("5E6F7A8B-0000-4000-8000-000000000002"));
    const QString otherBranch = QStringLiteral("brenvaldium/5e6f7a8b");
    const Row rows[] = {
        {"only the branch", [&](const TempGitRepo &repo, const QString &) { repo.git({branch, branchName}); }, true},
        {"the branch and an empty folder",
         [&](const TempGitRepo &repo, const QString &worktree) {
             repo.git({branch, branchName});
             ASSERT_TRUE(QDir().mkpath(worktree));
         },
         true},
        {"only the branch, which holds a commit of its own",
         [&](const TempGitRepo &repo, const QString &) {
             repo.git({branch, branchName});
             repo.git({QStringLiteral("switch"), QStringLiteral("-q"), branchName});
             repo.write(QStringLiteral("own.txt"), "own\n");
             repo.commitAll(QStringLiteral("own"));
             repo.git({QStringLiteral("switch"), QStringLiteral("-q"), QStringLiteral("main")});
         },
         false},
        {"only the branch, checked out in the user's checkout",
         [&](const TempGitRepo &repo, const QString &) {
             repo.git({branch, branchName});
             repo.git({QStringLiteral("switch"), QStringLiteral("-q"), branchName});
         },
         false},
        {"a commit of its own held by the stash too",
         [&](const TempGitRepo &repo, const QString &) {
             commitOnTheBranch(repo);
             repo.write(QStringLiteral("own.txt"), "stashed\n");
             repo.git({QStringLiteral("stash"), QStringLiteral("-q")});
             repo.git({switchTo, QStringLiteral("-q"), main});
         },
         false},
        {"a commit of its own held by a tag too",
         [&](const TempGitRepo &repo, const QString &) {
             commitOnTheBranch(repo);
             repo.git({QStringLiteral("tag"), QStringLiteral("kept")});
             repo.git({switchTo, QStringLiteral("-q"), main});
         },
         false},
        {"a commit of its own pushed, held by its remote-tracking branch too",
         [&](const TempGitRepo &repo, const QString &) {
             const TempGitRepo remote = TempGitRepo::bare();
             repo.git({QStringLiteral("remote"), QStringLiteral("add"), QStringLiteral("origin"), remote.path()});
             commitOnTheBranch(repo);
             repo.git({QStringLiteral("push"), QStringLiteral("-q"), QStringLiteral("-u"), QStringLiteral("origin"),
                       branchName});
             repo.git({switchTo, QStringLiteral("-q"), main});
         },
         false},
        {"on main, being rebased in the user's checkout",
         [&](const TempGitRepo &repo, const QString &) {
             repo.write(QStringLiteral("next.txt"), "next\n");
             repo.commitAll(QStringLiteral("next"));
             repo.git({branch, branchName});
             // The rebase stops at its first step, with the branch's commit
             // picked again.
             EXPECT_NE(repo.gitStatus({QStringLiteral("rebase"), QStringLiteral("-q"), QStringLiteral("--exec"),
                                       QStringLiteral("false"), QStringLiteral("HEAD~1"), branchName}),
                       0);
         },
         false},
        {"renamed by the user",
         [&](const TempGitRepo &repo, const QString &) {
             repo.git({branch, branchName});
             repo.git({branch, QStringLiteral("-m"), branchName, QStringLiteral("feature")});
         },
         true, QStringLiteral("refs/heads/feature")},
        {"made from main, which the user then rewound by one commit",
         [&](const TempGitRepo &repo, const QString &) {
             repo.write(QStringLiteral("dropped.txt"), "dropped\n");
             repo.commitAll(QStringLiteral("dropped later"));
             repo.git({branch, branchName});
             repo.git({QStringLiteral("reset"), QStringLiteral("-q"), QStringLiteral("--hard"), QStringLiteral("HEAD~1")});
         },
         false},
        {"made while the checkout was on a detached commit of the user's, who then switched to main",
         [&](const TempGitRepo &repo, const QString &) {
             detachedCommit(repo);
             repo.git({branch, branchName});
             repo.git({switchTo, QStringLiteral("-q"), main});
         },
         false},
        {"made by the user with \"branch -f\" at a commit only it holds",
         [&](const TempGitRepo &repo, const QString &) {
             const QString commit = detachedCommit(repo);
             repo.git({switchTo, QStringLiteral("-q"), main});
             repo.git({branch, QStringLiteral("-f"), branchName, commit});
         },
         false},
        {"made at another session branch's tip, that branch cleaned up first",
         [&](const TempGitRepo &repo, const QString &) {
             detachedCommit(repo);
             repo.git({branch, otherBranch});
             repo.git({branch, branchName, otherBranch});
             repo.git({switchTo, QStringLiteral("-q"), main});
             // The other session's clean-up: this branch holds its commit.
             GitService::removeWorktree(repo.path(), GitService::managedWorktreePath(repo.path(), otherID), otherID);
             ASSERT_FALSE(branchExists(repo, otherBranch));
         },
         false},
        {"its commit held by a worktree whose folder was deleted",
         [&](const TempGitRepo &repo, const QString &) {
             QTemporaryDir elsewhere;
             heldByAWorktreeAt(repo, elsewhere.filePath(QStringLiteral("gone")));
         },
         false},
        {"its commit held by another session's branch",
         [&](const TempGitRepo &repo, const QString &) {
             detachedCommit(repo);
             repo.git({branch, otherBranch});
             repo.git({branch, branchName});
             repo.git({switchTo, QStringLiteral("-q"), main});
         },
         true, QStringLiteral("refs/heads/") + otherBranch},
        {"its commit held by the checkout's detached HEAD",
         [&](const TempGitRepo &repo, const QString &) {
             detachedCommit(repo);
             repo.git({branch, branchName});
         },
         true},
        {"its commit held by the detached HEAD of another worktree",
         [&](const TempGitRepo &repo, const QString &) {
             heldByAWorktreeAt(repo, repo.path() + QStringLiteral("-theirs"));
         },
         true},
        {"a commit of its own, then reset back to main's commit",
         [&](const TempGitRepo &repo, const QString &) {
             commitOnTheBranch(repo);
             repo.git({switchTo, QStringLiteral("-q"), main});
             repo.git({branch, QStringLiteral("-f"), branchName, main});
         },
         true},
        {"a worktree that was made, its folder deleted by hand",
         [&](const TempGitRepo &repo, const QString &worktree) {
             ASSERT_TRUE(GitService::createManagedWorktree(repo.path(), sessionID, QStringLiteral("HEAD")));
             ASSERT_TRUE(QDir(worktree).removeRecursively());
         },
         false},
    };
    const std::pair<const char *, std::function<void(const TempGitRepo &, const QString &)>> actors[] = {
        {"Delete Session",
         [](const TempGitRepo &repo, const QString &path) { GitService::removeWorktree(repo.path(), path, sessionID); }},
        {"the start-up sweep",
         [](const TempGitRepo &repo, const QString &path) {
             GitService::sweepLeftoverWorktrees({{path, repo.path()}}, {repo.path()});
             ASSERT_TRUE(BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs));
         }},
    };
    for (const auto &[actorName, act] : actors) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(actorName) + ": " + row.name);
            ScratchHome home;
            Diagnostics::clearEntries();
            TempGitRepo repo;
            const QString worktree = GitService::managedWorktreePath(repo.path(), sessionID);
            row.leave(repo, worktree);
            const QString head = repo.head();
            const bool hadFolder = QFileInfo::exists(worktree);
            const QStringList lost = unreachableCommits(repo);

            act(repo, worktree);
            EXPECT_EQ(unreachableCommits(repo), lost) << "a commit was left on no reference";
            EXPECT_EQ(branchExists(repo, branchName), !row.branchGoes) << Diagnostics::entries().join(u'\n').toStdString();
            if (!row.alsoKept.isEmpty()) {
                EXPECT_EQ(repo.gitStatus({QStringLiteral("rev-parse"), QStringLiteral("-q"), QStringLiteral("--verify"),
                                          row.alsoKept}),
                          0);
            }
            EXPECT_EQ(repo.head(), head);
            if (row.branchGoes) {
                // Delete Session takes an empty folder with it; the sweep
                // leaves the one a loaded session names.
                EXPECT_EQ(QFileInfo::exists(worktree), hadFolder && QByteArray(actorName) != "Delete Session");
                // The session's worktree can be made again.
                EXPECT_TRUE(GitService::createManagedWorktree(repo.path(), sessionID, QStringLiteral("HEAD")));
            }
        }
    }
}

// Git writes its lock in the user's language unless told otherwise: a
// worktree the application makes is locked as "initializing" whatever the
// language, so a stopped one is always told from a lock the user took.
TEST(UnfinishedWorktreeTest, GitsLockWhileMakingAWorktreeSaysInitializingInEveryLanguage)
{
    ScratchHome home;
    TempGitRepo repo;
    // A content filter runs while the files are checked out, with the lock in
    // place: it copies the lock's text out.
    QTemporaryDir scratch;
    const QString seen = scratch.filePath(QStringLiteral("locks"));
    repo.write(QStringLiteral(".gitattributes"), "*.txt filter=peek\n");
    repo.write(QStringLiteral("a.txt"), "a\n");
    repo.commitAll(QStringLiteral("filtered"));
    repo.git({QStringLiteral("config"), QStringLiteral("filter.peek.smudge"),
              QStringLiteral("sh -c 'cat \"$GIT_DIR/locked\" >> \"%1\"; cat'").arg(seen)});

    ScopedEnv noLocale("LC_ALL", std::nullopt);
    ScopedEnv lang("LANG", QByteArray("C.UTF-8"));
    ScopedEnv french("LANGUAGE", QByteArray("fr"));
    // Git's own words in this environment, as a plain "worktree add" writes
    // them.
    QTemporaryDir elsewhere;
    repo.git({QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("--detach"),
              elsewhere.filePath(QStringLiteral("plain")), QStringLiteral("HEAD")});
    QFile plain(seen);
    ASSERT_TRUE(plain.open(QIODevice::ReadOnly));
    const QByteArray plainLock = plain.readAll().trimmed();
    plain.close();
    if (plainLock == "initializing")
        GTEST_SKIP() << "Git has no French messages on this machine";
    QFile::remove(seen);

    ASSERT_TRUE(GitService::createManagedWorktree(repo.path(), sessionID, QStringLiteral("HEAD")));
    QFile ours(seen);
    ASSERT_TRUE(ours.open(QIODevice::ReadOnly));
    EXPECT_EQ(ours.readAll().trimmed(), "initializing");
}

// The start-up sweep deletes a loaded session's branch left without its
// worktree in the session's own repository only: another known clone whose
// folder has the same name keeps its branch of that name.
TEST(UnfinishedWorktreeTest, TheSweepDeletesABranchLeftWithoutItsWorktreeOnlyInTheSessionsRepository)
{
    ScratchHome home;
    Diagnostics::clearEntries();
    TempGitRepo own;
    TempGitRepo clone; // also a folder named "repo"
    ASSERT_EQ(QFileInfo(own.path()).fileName(), QFileInfo(clone.path()).fileName());
    own.git({QStringLiteral("branch"), branchName});
    clone.git({QStringLiteral("branch"), branchName});
    const QString worktree = GitService::managedWorktreePath(own.path(), sessionID);

    GitService::sweepLeftoverWorktrees({{worktree, own.path()}}, {clone.path(), own.path()});
    ASSERT_TRUE(BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs));
    EXPECT_FALSE(branchExists(own, branchName)) << Diagnostics::entries().join(u'\n').toStdString();
    EXPECT_TRUE(branchExists(clone, branchName)) << Diagnostics::entries().join(u'\n').toStdString();
}
