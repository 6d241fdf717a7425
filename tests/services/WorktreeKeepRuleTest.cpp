#include "core/Uuid.h"
#include "services/Diagnostics.h"
#include "services/git/Worktree.h"
#include "support/NamespaceCopy.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace quelvar;
using quelvar::test::gitIn;
using quelvar::test::gitStatusIn;
using quelvar::test::ScratchHome;
using quelvar::test::TempGitRepo;

namespace {

const QString switchTo = QStringLiteral("switch");
const QString quiet = QStringLiteral("-q");

QUuid sessionNumbered(int n)
{
    return *parseUuid(QStringLiteral("%1-0000-4000-8000-000000000001").arg(n, 8, 16, QLatin1Char('0')).toUpper());
}

QString branchOf(const QUuid &id)
{
    return QLatin1String(GitService::managedBranchPrefix) + GitService::shortID(id);
}

bool branchExists(const TempGitRepo &repo, const QString &name)
{
    return repo.gitStatus({QStringLiteral("rev-parse"), quiet, QStringLiteral("--verify"),
                           QStringLiteral("refs/heads/") + name}) == 0;
}

// Whether the commit is still on a reference or at a worktree's HEAD:
// reflogs left out, as a clean-up's loss would be for good.
bool reachable(const TempGitRepo &repo, const QString &commit)
{
    QString out;
    EXPECT_EQ(repo.gitStatus({QStringLiteral("fsck"), QStringLiteral("--unreachable"), QStringLiteral("--no-reflogs"),
                              QStringLiteral("--no-progress")},
                             &out),
              0);
    return !out.contains(commit);
}

// Lets the first two removals that reach the point between their check and
// their act wait for each other there, for a while: two removals that check
// at once both get past their checks before either acts. One that waits in
// vain goes on alone.
class MeetBetweenCheckAndAct {
public:
    MeetBetweenCheckAndAct()
    {
        GitService::setBetweenCheckAndActForTesting([this](const QString &) {
            std::unique_lock lock(m_mutex);
            ++m_arrived;
            m_cv.notify_all();
            m_cv.wait_for(lock, std::chrono::milliseconds(600), [this] { return m_arrived >= 2; });
        });
    }
    ~MeetBetweenCheckAndAct() { GitService::setBetweenCheckAndActForTesting({}); }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_arrived = 0;
};

// A session's worktree of `repo`, detached at `commit`.
QString detachedWorktree(const TempGitRepo &repo, const QUuid &id, const QString &commit)
{
    const auto made = GitService::createManagedWorktree(repo.path(), id, QStringLiteral("HEAD"));
    EXPECT_TRUE(made);
    if (!made)
        return {};
    gitIn(made->path, {switchTo, quiet, QStringLiteral("--detach"), commit});
    return made->path;
}

} // namespace

// Two clean-ups of one repository at once: each counts a commit's other
// holder, and that holder is what the other one takes away. A commit that
// only the two hold stays, in one of them, whichever acts first.
TEST(WorktreeKeepRuleTest, TwoCleanUpsAtOnceNeverTakeAwayTheHolderTheOtherCounted)
{
    const QUuid a = sessionNumbered(0xa1), b = sessionNumbered(0xb2);
    struct Row {
        const char *name;
        // The second holder of the commit, made after the first (the
        // detached worktree of session a); answers whether it is still there.
        std::function<std::function<bool()>(const TempGitRepo &, const QString &commit)> hold;
        std::function<void(const TempGitRepo &)> other;
    };
    // Session b's worktree, detached at the commit.
    const auto worktreeOfB = [&](const TempGitRepo &repo, const QString &commit) -> std::function<bool()> {
        const QString path = detachedWorktree(repo, b, commit);
        return [path] { return QFileInfo::exists(path); };
    };
    const Row rows[] = {
        {"two Deletes, each worktree detached at the commit",
         worktreeOfB,
         [&](const TempGitRepo &repo) {
             GitService::removeWorktree(repo.path(), GitService::managedWorktreePath(repo.path(), b), b);
         }},
        {"a Delete and the start-up sweep's step for a branch left without its worktree",
         [&](const TempGitRepo &repo, const QString &commit) -> std::function<bool()> {
             repo.git({QStringLiteral("branch"), branchOf(b), commit});
             return [&repo, name = branchOf(b)] { return branchExists(repo, name); };
         },
         [&](const TempGitRepo &repo) {
             GitService::removeBranchOfMissingWorktree(GitService::managedWorktreePath(repo.path(), b), {repo.path()});
         }},
        {"a Delete and the start-up sweep of a leftover detached at the commit",
         worktreeOfB,
         [&](const TempGitRepo &repo) {
             GitService::removeLeftoverWorktree(GitService::managedWorktreePath(repo.path(), b), {repo.path()});
         }},
        {"a Delete and Retry Safe Setup's clearing of a half-made worktree detached at the commit",
         worktreeOfB,
         [&](const TempGitRepo &repo) {
             GitService::clearFailedWorktreeAdd(repo.path(), GitService::managedWorktreePath(repo.path(), b), b);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScratchHome home;
        Diagnostics::clearEntries();
        TempGitRepo repo;
        // A commit made in session a's worktree, which nothing but the two
        // holders keeps.
        const QString first = detachedWorktree(repo, a, QStringLiteral("HEAD"));
        gitIn(first, {QStringLiteral("commit"), quiet, QStringLiteral("--allow-empty"), QStringLiteral("-m"),
                      QStringLiteral("only these two hold it")});
        const QString commit = gitIn(first, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")});
        const std::function<bool()> secondHolds = row.hold(repo, commit);
        ASSERT_TRUE(secondHolds());
        {
            MeetBetweenCheckAndAct meet;
            std::thread deleting([&] { GitService::removeWorktree(repo.path(), first, a); });
            std::thread other([&] { row.other(repo); });
            deleting.join();
            other.join();
        }
        const std::string log = Diagnostics::entries().join(u'\n').toStdString();
        EXPECT_TRUE(reachable(repo, commit)) << "the commit was left on no reference\n" << log;
        EXPECT_NE(QFileInfo::exists(first), secondHolds()) << "exactly one holder stays\n" << log;
    }
}

// A branch that moved after the clean-up checked it stays where it is now:
// the deletion names the tip it checked.
TEST(WorktreeKeepRuleTest, ABranchMovedBetweenTheCheckAndTheDeletionStays)
{
    ScratchHome home;
    TempGitRepo repo;
    const QUuid id = sessionNumbered(0xc3);
    const QString name = branchOf(id);
    repo.git({QStringLiteral("branch"), name});
    // A commit of the user's on nothing yet: the branch moves there.
    const QString moved = repo.git({QStringLiteral("commit-tree"), QStringLiteral("HEAD^{tree}"), QStringLiteral("-p"),
                                    QStringLiteral("HEAD"), QStringLiteral("-m"), QStringLiteral("moved")})
                              .trimmed();
    GitService::setBetweenCheckAndActForTesting([&](const QString &what) {
        if (what == name)
            repo.git({QStringLiteral("branch"), QStringLiteral("-f"), name, moved});
    });
    GitService::removeBranchOfMissingWorktree(GitService::managedWorktreePath(repo.path(), id), {repo.path()});
    GitService::setBetweenCheckAndActForTesting({});
    QString tip;
    EXPECT_EQ(repo.gitStatus({QStringLiteral("rev-parse"), quiet, QStringLiteral("--verify"),
                              QStringLiteral("refs/heads/") + name},
                             &tip),
              0)
        << "the branch that moved was deleted";
    EXPECT_EQ(tip.trimmed(), moved);
}

// A part of the worktree the clean-up cannot read may hold anything, and a
// folder in it that cannot be emptied would stop Git's removal halfway,
// after the worktree's entry went: Delete Session (for the changes its
// question counted), the start-up sweep and Retry Safe Setup's clearing
// keep the worktree whole, its files, Git's entry for it and its branch,
// and say why. Git itself still works with the administrative folder at
// 0111.
TEST(WorktreeKeepRuleTest, APartTheCleanUpCannotReadKeepsTheWorktreeWithItsFiles)
{
    // Root reads past any mode: the test runs in a copy without that right.
    if (!test::NamespaceCopy::fileModesHold())
        return;
    const QUuid id = sessionNumbered(0xd4);
    struct Part {
        const char *name;
        // Makes what is needed and names the part to close.
        std::function<QString(const QString &worktree, const QString &admin)> path;
        mode_t mode;
        bool anotherUsers = false; // it belongs to another user (nobody)
    };
    const auto inside = [](const QString &relative) {
        return [relative](const QString &worktree, const QString &) {
            QDir().mkpath(worktree + QStringLiteral("/sub"));
            QFile file(worktree + QStringLiteral("/sub/kept.txt"));
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("kept\n");
            return worktree + relative;
        };
    };
    const Part parts[] = {
        {"its administrative folder at 000", [](const QString &, const QString &admin) { return admin; }, 0000},
        {"its administrative folder at 0111", [](const QString &, const QString &admin) { return admin; }, 0111},
        {"its HEAD at 000",
         [](const QString &, const QString &admin) { return admin + QStringLiteral("/HEAD"); }, 0000},
        {"its own folder at 000", [](const QString &worktree, const QString &) { return worktree; }, 0000},
        {"its .git file at 000",
         [](const QString &worktree, const QString &) { return worktree + QStringLiteral("/.git"); }, 0000},
        {"a folder in it at 000", inside(QStringLiteral("/sub")), 0000},
        {"a file in it at 000", inside(QStringLiteral("/sub/kept.txt")), 0000},
        {"a folder in it that cannot be changed", inside(QStringLiteral("/sub")), 0555},
        {"a folder in it of another user's", inside(QStringLiteral("/sub")), 0700, true},
    };
    enum Actor { deleteSession, sweep, retry };
    const char *actorNames[] = {"Delete Session", "the start-up sweep", "Retry Safe Setup's clearing"};
    for (const Actor actor : {deleteSession, sweep, retry}) {
        for (const Part &part : parts) {
            SCOPED_TRACE(std::string(actorNames[actor]) + ": " + part.name);
            ScratchHome home;
            Diagnostics::clearEntries();
            TempGitRepo repo;
            const auto made = GitService::createManagedWorktree(repo.path(), id, QStringLiteral("HEAD"));
            ASSERT_TRUE(made);
            const QString worktree = QFileInfo(made->path).canonicalFilePath();
            const QString admin = repo.filePath(QStringLiteral(".git/worktrees/") + QFileInfo(worktree).fileName());
            // A file Git ignores: no change keeps the worktree but the part
            // that cannot be read, and the file goes with it unless that
            // keeps it.
            repo.write(QStringLiteral(".git/info/exclude"), "mine.txt\n");
            {
                QFile mine(worktree + QStringLiteral("/mine.txt"));
                ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
                mine.write("mine\n");
            }
            const QString closed = part.path(worktree, admin);
            const QStringList filesBefore = gitIn(worktree, {QStringLiteral("status"), QStringLiteral("--porcelain"),
                                                             QStringLiteral("--untracked-files=all")})
                                                .split(u'\n');
            struct stat before {};
            ASSERT_EQ(::stat(QFile::encodeName(closed).constData(), &before), 0);
            ASSERT_EQ(::chmod(QFile::encodeName(closed).constData(), part.mode), 0);
            const uid_t nobody = 65534;
            if (part.anotherUsers && ::chown(QFile::encodeName(closed).constData(), nobody, nobody) != 0) {
                ::chmod(QFile::encodeName(closed).constData(), before.st_mode & 07777);
                continue; // only root gives a file away
            }

            GitService::KeptLeftover left;
            switch (actor) {
            case deleteSession: {
                // The user accepts to lose what the question counted.
                const GitService::WorktreeDeletionPreview asked =
                    GitService::previewRemoveWorktree(repo.path(), worktree, id);
                EXPECT_EQ(asked.kept.kept, GitService::KeptBecause::unreadable) << "the question said it goes";
                left = GitService::removeWorktree(repo.path(), worktree, id, asked.changes);
                break;
            }
            case sweep:
                GitService::removeLeftoverWorktree(worktree, {repo.path()});
                break;
            case retry:
                left = GitService::clearFailedWorktreeAdd(repo.path(), worktree, id);
                break;
            }
            // Gone, if the clean-up took it: the checks below say so.
            ::chmod(QFile::encodeName(closed).constData(), before.st_mode & 07777);
            if (part.anotherUsers)
                (void)::chown(QFile::encodeName(closed).constData(), before.st_uid, before.st_gid);
            const std::string log = Diagnostics::entries().join(u'\n').toStdString();

            EXPECT_EQ(gitIn(worktree, {QStringLiteral("rev-parse"), QStringLiteral("--is-inside-work-tree")}),
                      QStringLiteral("true"))
                << "it is no worktree any more\n" << log;
            EXPECT_TRUE(repo.git({QStringLiteral("worktree"), QStringLiteral("list")}).contains(worktree)) << log;
            EXPECT_TRUE(branchExists(repo, branchOf(id))) << log;
            EXPECT_TRUE(QFileInfo::exists(worktree + QStringLiteral("/mine.txt"))) << log;
            EXPECT_EQ(gitIn(worktree, {QStringLiteral("status"), QStringLiteral("--porcelain"),
                                       QStringLiteral("--untracked-files=all")})
                          .split(u'\n'),
                      filesBefore)
                << log;
            EXPECT_TRUE(Diagnostics::entries().join(u'\n').contains(QStringLiteral("that cannot be read: ") + worktree))
                << log;
            if (actor != sweep) {
                EXPECT_EQ(left.kept, GitService::KeptBecause::unreadable) << log;
                EXPECT_EQ(left.path, worktree);
                EXPECT_EQ(left.where, closed);
                EXPECT_EQ(left.whereIsAnotherUsers, part.anotherUsers);
            }
        }
    }
}

// The branch stays wherever Git's own "branch -d" would refuse to delete
// it, and where it cannot tell: a worktree of the user's that checks it out
// just before the deletion, one that Git's own list leaves out because its
// administrative folder or HEAD cannot be read, and a name that is a
// symbolic reference to the user's branch, which Git would follow.
TEST(WorktreeKeepRuleTest, TheBranchStaysWhereverAWorktreeMayHaveItOrItNamesAnother)
{
    if (!test::NamespaceCopy::fileModesHold())
        return;
    const QUuid id = sessionNumbered(0xe5);
    const QString name = branchOf(id);
    struct Row {
        const char *name;
        // Sets the branch up; the part to close while the clean-up runs, if
        // any.
        std::function<QString(const TempGitRepo &, const QString &mine)> arrange;
        GitService::KeptBecause kept;
        std::function<void(const TempGitRepo &, const QString &mine)> meanwhile = {};
    };
    const auto checkedOutInMine = [&](const TempGitRepo &repo, const QString &mine) {
        repo.git({QStringLiteral("worktree"), QStringLiteral("add"), quiet, mine, name});
    };
    const auto mineAdmin = [](const TempGitRepo &repo, const QString &mine) {
        return repo.filePath(QStringLiteral(".git/worktrees/") + QFileInfo(mine).fileName());
    };
    const Row rows[] = {
        {"checked out in a worktree of the user's just before the deletion",
         [&](const TempGitRepo &repo, const QString &) {
             repo.git({QStringLiteral("branch"), name});
             return QString();
         },
         GitService::KeptBecause::checkedOut, checkedOutInMine},
        {"checked out in a worktree whose administrative folder cannot be read",
         [&](const TempGitRepo &repo, const QString &mine) {
             repo.git({QStringLiteral("branch"), name});
             checkedOutInMine(repo, mine);
             return mineAdmin(repo, mine);
         },
         GitService::KeptBecause::unreadable},
        {"checked out in a worktree whose HEAD cannot be read",
         [&](const TempGitRepo &repo, const QString &mine) {
             repo.git({QStringLiteral("branch"), name});
             checkedOutInMine(repo, mine);
             return mineAdmin(repo, mine) + QStringLiteral("/HEAD");
         },
         GitService::KeptBecause::unreadable},
        {"a symbolic reference to the user's branch",
         [&](const TempGitRepo &repo, const QString &) {
             repo.git({QStringLiteral("branch"), QStringLiteral("feature")});
             repo.git({QStringLiteral("symbolic-ref"), QStringLiteral("refs/heads/") + name,
                       QStringLiteral("refs/heads/feature")});
             return QString();
         },
         GitService::KeptBecause::notAWorktree},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScratchHome home;
        Diagnostics::clearEntries();
        TempGitRepo repo;
        QTemporaryDir elsewhere;
        const QString mine = elsewhere.filePath(QStringLiteral("mine"));
        const QString closed = row.arrange(repo, mine);
        struct stat before {};
        if (!closed.isEmpty()) {
            ASSERT_EQ(::stat(QFile::encodeName(closed).constData(), &before), 0);
            ASSERT_EQ(::chmod(QFile::encodeName(closed).constData(), 0), 0);
        }
        bool once = false;
        GitService::setBetweenCheckAndActForTesting([&](const QString &what) {
            if (what == name && row.meanwhile && !std::exchange(once, true))
                row.meanwhile(repo, mine);
        });
        // Retry Safe Setup's clearing finds no folder, only the branch.
        const GitService::KeptLeftover left =
            GitService::clearFailedWorktreeAdd(repo.path(), GitService::managedWorktreePath(repo.path(), id), id);
        GitService::setBetweenCheckAndActForTesting({});
        if (!closed.isEmpty())
            ASSERT_EQ(::chmod(QFile::encodeName(closed).constData(), before.st_mode & 07777), 0);
        const std::string log = Diagnostics::entries().join(u'\n').toStdString();

        EXPECT_EQ(left.kept, row.kept) << log;
        EXPECT_TRUE(branchExists(repo, name)) << "the branch was deleted\n" << log;
        if (QFileInfo::exists(mine)) {
            EXPECT_EQ(gitIn(mine, {QStringLiteral("symbolic-ref"), QStringLiteral("HEAD")}),
                      QStringLiteral("refs/heads/") + name);
            EXPECT_EQ(gitIn(mine, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")}),
                      repo.git({QStringLiteral("rev-parse"), QStringLiteral("HEAD")}).trimmed())
                << "the user's worktree lost its commit";
        }
        if (row.kept == GitService::KeptBecause::notAWorktree) {
            EXPECT_TRUE(branchExists(repo, QStringLiteral("feature"))) << "the branch it names was deleted";
        }
    }
}

// The other holder of a worktree's commit is looked at again just before
// the removal: one that went meanwhile keeps the worktree, and the commit.
TEST(WorktreeKeepRuleTest, AHolderThatGoesJustBeforeTheRemovalKeepsTheWorktree)
{
    const QUuid id = sessionNumbered(0xf6);
    struct Row {
        const char *name;
        // Makes the second holder of `commit`; answers how it goes.
        std::function<std::function<void()>(const TempGitRepo &, const QString &commit, const QString &base)> hold;
    };
    QTemporaryDir elsewhere;
    const Row rows[] = {
        {"a branch of the user's that held it moves on",
         [](const TempGitRepo &repo, const QString &commit, const QString &base) -> std::function<void()> {
             repo.git({QStringLiteral("branch"), QStringLiteral("keep"), commit});
             return [&repo, base] { repo.git({QStringLiteral("branch"), QStringLiteral("-f"), QStringLiteral("keep"), base}); };
         }},
        {"a worktree of the user's that held it switches away",
         [&](const TempGitRepo &repo, const QString &commit, const QString &base) -> std::function<void()> {
             const QString mine = elsewhere.filePath(QStringLiteral("mine"));
             QDir(mine).removeRecursively();
             repo.git({QStringLiteral("worktree"), QStringLiteral("add"), quiet, QStringLiteral("--detach"), mine, commit});
             return [mine, base] { gitIn(mine, {switchTo, quiet, QStringLiteral("--detach"), base}); };
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScratchHome home;
        Diagnostics::clearEntries();
        TempGitRepo repo;
        const QString base = repo.git({QStringLiteral("rev-parse"), QStringLiteral("HEAD")}).trimmed();
        const QString worktree = detachedWorktree(repo, id, QStringLiteral("HEAD"));
        gitIn(worktree, {QStringLiteral("commit"), quiet, QStringLiteral("--allow-empty"), QStringLiteral("-m"),
                         QStringLiteral("held twice")});
        const QString commit = gitIn(worktree, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")});
        const std::function<void()> goAway = row.hold(repo, commit, base);
        bool once = false;
        GitService::setBetweenCheckAndActForTesting([&](const QString &) {
            if (!std::exchange(once, true))
                goAway();
        });
        const GitService::KeptLeftover left = GitService::removeWorktree(repo.path(), worktree, id);
        GitService::setBetweenCheckAndActForTesting({});
        const std::string log = Diagnostics::entries().join(u'\n').toStdString();

        EXPECT_TRUE(reachable(repo, commit)) << "the commit was left on no reference\n" << log;
        EXPECT_TRUE(QFileInfo::exists(worktree)) << log;
        EXPECT_EQ(left.kept, GitService::KeptBecause::commitsOfItsOwn) << log;
    }
}

// One repository reached through two mounts of its folder (a bind mount, a
// container's view of the home folder) is one repository to the lock: two
// Deletes at once, one through each spelling, never both take the holder
// the other counted.
TEST(WorktreeKeepRuleTest, OneRepositoryThroughTwoMountsIsLockedAsOne)
{
    if (!test::NamespaceCopy::inside()) {
        QString why;
        if (!test::NamespaceCopy::run(test::NamespaceCopy::mountNamespace(), &why))
            GTEST_SKIP() << "no mount namespace: " << why.toStdString();
        return;
    }
    QTemporaryDir places;
    const QString first = places.filePath(QStringLiteral("first"));
    const QString second = places.filePath(QStringLiteral("second"));
    ASSERT_TRUE(QDir().mkpath(first) && QDir().mkpath(second));
    QProcess mount;
    mount.start(QStringLiteral("mount"), {QStringLiteral("--bind"), first, second});
    ASSERT_TRUE(mount.waitForFinished(test::waitCeilingMs));
    if (mount.exitCode() != 0)
        GTEST_SKIP() << "no bind mount here: " << mount.readAllStandardError().toStdString();
    const QUuid a = sessionNumbered(0xa7), b = sessionNumbered(0xb8);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ScratchHome home;
        Diagnostics::clearEntries();
        const QString throughFirst = first + QStringLiteral("/repo%1").arg(round);
        const QString throughSecond = second + QStringLiteral("/repo%1").arg(round);
        gitIn(first, {QStringLiteral("init"), quiet, throughFirst});
        gitIn(throughFirst, {QStringLiteral("commit"), quiet, QStringLiteral("--allow-empty"), QStringLiteral("-m"),
                             QStringLiteral("first")});
        ASSERT_NE(QFileInfo(throughFirst).canonicalFilePath(), QFileInfo(throughSecond).canonicalFilePath());
        // A commit that only the two sessions' worktrees hold, one made
        // through each spelling.
        const auto madeA = GitService::createManagedWorktree(throughFirst, a, QStringLiteral("HEAD"));
        ASSERT_TRUE(madeA);
        gitIn(madeA->path, {switchTo, quiet, QStringLiteral("--detach")});
        gitIn(madeA->path, {QStringLiteral("commit"), quiet, QStringLiteral("--allow-empty"), QStringLiteral("-m"),
                            QStringLiteral("only these two hold it")});
        const QString commit = gitIn(madeA->path, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")});
        const auto madeB = GitService::createManagedWorktree(throughSecond, b, QStringLiteral("HEAD"));
        ASSERT_TRUE(madeB);
        gitIn(madeB->path, {switchTo, quiet, QStringLiteral("--detach"), commit});
        {
            MeetBetweenCheckAndAct meet;
            std::thread one([&] { GitService::removeWorktree(throughFirst, madeA->path, a); });
            std::thread other([&] { GitService::removeWorktree(throughSecond, madeB->path, b); });
            one.join();
            other.join();
        }
        const std::string log = Diagnostics::entries().join(u'\n').toStdString();
        QString out;
        EXPECT_EQ(gitStatusIn(throughFirst, {QStringLiteral("fsck"), QStringLiteral("--unreachable"),
                                             QStringLiteral("--no-reflogs"), QStringLiteral("--no-progress")},
                              &out),
                  0);
        EXPECT_FALSE(out.contains(commit)) << "the commit was left on no reference\n" << log;
        EXPECT_NE(QFileInfo::exists(madeA->path), QFileInfo::exists(madeB->path)) << "exactly one holder stays\n"
                                                                                   << log;
    }
    QProcess::execute(QStringLiteral("umount"), {second});
}
