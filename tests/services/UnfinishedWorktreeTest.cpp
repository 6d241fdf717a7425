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
#include <utility>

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
            // A worktree of the user's whose folder is away for a while:
            // Git's entry for it is what joins it up again.
            const QString away = QDir(elsewhere.path()).filePath(QStringLiteral("away"));
            repo.git({QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("--detach"),
                      away, QStringLiteral("HEAD")});
            ASSERT_TRUE(QDir().rename(away, away + QStringLiteral("-moved")));

            c.tear(torn);
            const QStringList adminFiles = entriesOf(torn.admin);
            // A session restored with it says so and starts no agent there.
            if (c.removed && c.sweepSeesIt) {
                EXPECT_TRUE(GitService::isUnfinishedWorktree(torn.worktree));
            }
            act(repo, torn.worktree);

            EXPECT_EQ(entriesOf(theirAdmin), theirFiles);
            EXPECT_TRUE(QFileInfo::exists(theirs + QStringLiteral("/README.md")));
            EXPECT_TRUE(repo.git({QStringLiteral("worktree"), QStringLiteral("list")}).contains(away))
                << "the entry of the user's worktree that is away went";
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

namespace {

// A repository, the session's worktree in it as a finished "worktree add"
// leaves it (on the session's branch, at main's commit), and a folder of the
// user's elsewhere for worktrees of their own.
struct CleanUp {
    TempGitRepo repo;
    QString worktree;
    QTemporaryDir elsewhere;

    QString mine() const { return elsewhere.filePath(QStringLiteral("mine")); }
    // Whether Git lists a worktree whose folder is named `name`.
    bool listed(const QString &name) const
    {
        return repo.git({QStringLiteral("worktree"), QStringLiteral("list"), QStringLiteral("--porcelain")})
            .contains(QLatin1Char('/') + name + QLatin1Char('\n'));
    }
    // A worktree of the user's at `mine()`, detached at a commit of theirs
    // that nothing else holds.
    QString userWorktreeWithACommit() const
    {
        repo.git({QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("--detach"),
                  mine(), QStringLiteral("HEAD")});
        writeFile(mine() + QStringLiteral("/mine.txt"), "mine\n");
        quelvar::test::gitIn(mine(), {QStringLiteral("add"), QStringLiteral("mine.txt")});
        quelvar::test::gitIn(mine(), {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"),
                                      QStringLiteral("mine")});
        return quelvar::test::gitIn(mine(), {QStringLiteral("rev-parse"), QStringLiteral("HEAD")});
    }
    // The session's worktree detached at a commit of its own.
    void detachedCommitInTheWorktree() const
    {
        quelvar::test::gitIn(worktree, {QStringLiteral("switch"), QStringLiteral("-q"), QStringLiteral("--detach")});
        quelvar::test::gitIn(worktree, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("--allow-empty"),
                                        QStringLiteral("-m"), QStringLiteral("detached")});
    }
};

} // namespace

// Delete Session, the start-up sweep and Retry Safe Setup's clearing each
// remove the application's own worktree and Git's entry for it, and no
// other entry: a worktree of the user's whose folder is away for a while
// stays Git's, with the commit its HEAD holds. A worktree goes only when a
// local branch or another worktree's HEAD holds its HEAD, read again just
// before the removal; the sweep's branch goes only when it holds nothing of
// its own, and the sweep and the retry let Git check the files once more as
// they remove. No actor leaves a commit on no reference.
TEST(UnfinishedWorktreeTest, TheCleanUpRemovesOnlyItsOwnWorktreeAndLeavesNoCommitOnNoReference)
{
    using Kept = GitService::KeptBecause;
    enum Actor { deleteSession, sweep, retry };
    struct Outcome {
        bool applies = true;
        bool worktreeGoes = false; // its folder and Git's entry for it
        bool branchGoes = false;
    };
    struct Row {
        const char *name;
        std::function<void(CleanUp &)> arrange;
        Outcome outcomes[3]; // by Actor
        Kept retryKept = Kept::nothing;
        // Runs between the removal's check of the worktree's HEAD and its
        // second reading.
        std::function<void(const CleanUp &)> meanwhile = {};
        std::function<void(const CleanUp &)> check = {};
    };
    const Outcome gone{true, true, true};
    const Outcome goesBranchStays{true, true, false};
    const Outcome stays{true, false, false};
    QString usersCommit;
    const Row rows[] = {
        {"a clean leftover", {}, {goesBranchStays, gone, gone}},
        {"the user's worktree moved with mv",
         [&](CleanUp &f) {
             usersCommit = f.userWorktreeWithACommit();
             ASSERT_TRUE(QDir().rename(f.mine(), f.elsewhere.filePath(QStringLiteral("moved"))));
         },
         {goesBranchStays, gone, gone},
         Kept::nothing,
         {},
         [&](const CleanUp &f) {
             EXPECT_TRUE(f.listed(QStringLiteral("mine"))) << "the user's worktree lost its entry";
             const QString moved = f.elsewhere.filePath(QStringLiteral("moved"));
             EXPECT_EQ(quelvar::test::gitStatusIn(moved, {QStringLiteral("worktree"), QStringLiteral("repair")}), 0);
             EXPECT_EQ(quelvar::test::gitIn(moved, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")}), usersCommit);
         }},
        {"the user's worktree away, then back",
         [&](CleanUp &f) {
             usersCommit = f.userWorktreeWithACommit();
             ASSERT_TRUE(QDir().rename(f.mine(), f.elsewhere.filePath(QStringLiteral("away"))));
         },
         {goesBranchStays, gone, gone},
         Kept::nothing,
         {},
         [&](const CleanUp &f) {
             ASSERT_TRUE(QDir().rename(f.elsewhere.filePath(QStringLiteral("away")), f.mine()));
             QString err;
             EXPECT_EQ(quelvar::test::gitStatusIn(f.mine(), {QStringLiteral("status"), QStringLiteral("--porcelain")},
                                                  nullptr, &err),
                       0)
                 << err.toStdString();
             EXPECT_EQ(quelvar::test::gitIn(f.mine(), {QStringLiteral("rev-parse"), QStringLiteral("HEAD")}),
                       usersCommit);
         }},
        {"a leftover detached at a commit of its own",
         [](CleanUp &f) { f.detachedCommitInTheWorktree(); },
         {stays, stays, stays},
         Kept::commitsOfItsOwn},
        {"a leftover whose branch's commit only its upstream holds besides",
         [](CleanUp &f) {
             const TempGitRepo remote = TempGitRepo::bare();
             f.repo.git({QStringLiteral("remote"), QStringLiteral("add"), QStringLiteral("origin"), remote.path()});
             quelvar::test::gitIn(f.worktree, {QStringLiteral("commit"), QStringLiteral("-q"),
                                               QStringLiteral("--allow-empty"), QStringLiteral("-m"),
                                               QStringLiteral("pushed")});
             quelvar::test::gitIn(f.worktree, {QStringLiteral("push"), QStringLiteral("-q"), QStringLiteral("-u"),
                                               QStringLiteral("origin"), branchName});
         },
         {goesBranchStays, goesBranchStays, stays},
         Kept::commitsOfItsOwn},
        {"the application's own worktree, its folder deleted",
         [](CleanUp &f) { ASSERT_TRUE(QDir(f.worktree).removeRecursively()); },
         {goesBranchStays, {false}, gone}},
        {"a commit made after the check",
         {},
         {stays, stays, stays},
         Kept::commitsOfItsOwn,
         [](const CleanUp &f) { f.detachedCommitInTheWorktree(); }},
        // Delete Session lets go only of the changes its question showed:
        // none here.
        {"a file written after the check",
         {},
         {stays, stays, stays},
         Kept::uncommittedWork,
         [](const CleanUp &f) { writeFile(f.worktree + QStringLiteral("/late.txt"), "late\n"); },
         [](const CleanUp &f) {
             if (QFileInfo::exists(f.worktree)) {
                 EXPECT_TRUE(QFileInfo::exists(f.worktree + QStringLiteral("/late.txt")));
             }
         }},
    };
    const char *actorNames[] = {"Delete Session", "the start-up sweep", "Retry Safe Setup's clearing"};
    for (const Actor actor : {deleteSession, sweep, retry}) {
        for (const Row &row : rows) {
            const Outcome &expected = row.outcomes[actor];
            if (!expected.applies)
                continue;
            SCOPED_TRACE(std::string(actorNames[actor]) + ": " + row.name);
            ScratchHome home;
            Diagnostics::clearEntries();
            CleanUp f;
            const auto made = GitService::createManagedWorktree(f.repo.path(), sessionID, QStringLiteral("HEAD"));
            ASSERT_TRUE(made);
            f.worktree = made->path;
            const QString name = QFileInfo(f.worktree).fileName();
            if (row.arrange)
                row.arrange(f);
            if (HasFatalFailure())
                return;
            const bool hadFolder = QFileInfo::exists(f.worktree);
            const QStringList lost = unreachableCommits(f.repo);
            // Once, between the worktree's check and its removal.
            bool changed = false;
            GitService::setBetweenCheckAndActForTesting([&](const QString &) {
                if (row.meanwhile && !std::exchange(changed, true))
                    row.meanwhile(f);
            });

            switch (actor) {
            case deleteSession:
                GitService::removeWorktree(f.repo.path(), f.worktree, sessionID);
                break;
            case sweep:
                GitService::sweepLeftoverWorktrees({}, {f.repo.path()});
                ASSERT_TRUE(BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs));
                break;
            case retry: {
                const GitService::KeptLeftover left =
                    GitService::clearFailedWorktreeAdd(f.repo.path(), f.worktree, sessionID);
                EXPECT_EQ(left.kept, row.retryKept);
                if (row.retryKept != Kept::nothing) {
                    EXPECT_EQ(left.path, QFileInfo(f.worktree).canonicalFilePath());
                    EXPECT_EQ(left.branch, branchName);
                }
                break;
            }
            }
            GitService::setBetweenCheckAndActForTesting({});
            const std::string log = Diagnostics::entries().join(u'\n').toStdString();

            EXPECT_EQ(unreachableCommits(f.repo), lost) << "a commit was left on no reference\n" << log;
            EXPECT_EQ(f.listed(name), !expected.worktreeGoes) << log;
            EXPECT_EQ(QFileInfo::exists(f.worktree), hadFolder && !expected.worktreeGoes) << log;
            EXPECT_EQ(branchExists(f.repo, branchName), !expected.branchGoes) << log;
            if (row.check)
                row.check(f);
        }
    }
}
