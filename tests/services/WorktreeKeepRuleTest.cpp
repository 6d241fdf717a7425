#include "core/Uuid.h"
#include "services/Diagnostics.h"
#include "services/git/Worktree.h"
#include "services/git/WorktreeKeepRule.h"
#include "support/NamespaceCopy.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

// The clean-ups that take a session's worktree away.
enum class CleanUp { deleteSession, sweep, retry };
constexpr CleanUp everyCleanUp[] = {CleanUp::deleteSession, CleanUp::sweep, CleanUp::retry};

std::string nameOf(CleanUp cleanUp)
{
    switch (cleanUp) {
    case CleanUp::deleteSession:
        return "Delete Session";
    case CleanUp::sweep:
        return "the start-up sweep";
    case CleanUp::retry:
        break;
    }
    return "Retry Safe Setup's clearing";
}

// Runs `cleanUp` on the worktree of the session `id` of `repo`, and answers
// what it kept (the sweep answers nothing). Delete Session's user accepts
// to lose what its question counted; the question is `asked`.
GitService::KeptLeftover runCleanUp(CleanUp cleanUp, const TempGitRepo &repo, const QString &worktree, const QUuid &id,
                                    GitService::WorktreeDeletionPreview *asked = nullptr)
{
    switch (cleanUp) {
    case CleanUp::deleteSession: {
        GitService::WorktreeDeletionPreview question = GitService::previewRemoveWorktree(repo.path(), worktree, id);
        if (asked)
            *asked = question;
        return GitService::removeWorktree(repo.path(), worktree, id, question.changes);
    }
    case CleanUp::sweep:
        GitService::removeLeftoverWorktree(worktree, {repo.path()});
        return {};
    case CleanUp::retry:
        break;
    }
    return GitService::clearFailedWorktreeAdd(repo.path(), worktree, id);
}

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
        EXPECT_TRUE(repo.holds(commit)) << "the commit was left on no reference\n" << log;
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
    for (const CleanUp actor : everyCleanUp) {
        for (const Part &part : parts) {
            SCOPED_TRACE(nameOf(actor) + ": " + part.name);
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
                // Only root gives a file away: said, so a run without root
                // shows what it did not check.
                std::cout << "Skipped the row \"" << nameOf(actor) << ": " << part.name
                          << "\": only root can give a file to another user" << std::endl;
                continue;
            }

            GitService::WorktreeDeletionPreview asked;
            const GitService::KeptLeftover left = runCleanUp(actor, repo, worktree, id, &asked);
            if (actor == CleanUp::deleteSession)
                EXPECT_EQ(asked.kept.kept, GitService::KeptBecause::unreadable) << "the question said it goes";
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
            if (actor != CleanUp::sweep) {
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

        EXPECT_TRUE(repo.holds(commit)) << "the commit was left on no reference\n" << log;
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

namespace {

// Runs `round` over and over on a thread of its own until stopped, as a
// build beside the clean-up changes its files.
class Churn {
public:
    explicit Churn(std::function<void()> round)
        : m_thread([this, round = std::move(round)] {
              while (!m_stop.load()) {
                  round();
                  m_rounds.fetch_add(1);
              }
          })
    {
    }
    ~Churn()
    {
        m_stop.store(true);
        m_thread.join();
    }
    int rounds() const { return m_rounds.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_rounds{0};
    std::thread m_thread;
};

// One round of a build's temporary files: files and folders in `folder`
// made, then removed.
void comeAndGo(const QString &folder)
{
    QDir().mkpath(folder);
    for (int i = 0; i < 200; ++i) {
        const QString name = folder + QStringLiteral("/t%1").arg(i);
        if (i % 4 == 0) {
            QDir().mkpath(name);
            QFile inner(name + QStringLiteral("/o"));
            if (inner.open(QIODevice::WriteOnly))
                inner.write("x");
        } else {
            QFile file(name);
            if (file.open(QIODevice::WriteOnly))
                file.write("x");
        }
    }
    for (int i = 0; i < 200; ++i) {
        const QString name = folder + QStringLiteral("/t%1").arg(i);
        if (i % 4 == 0)
            QDir(name).removeRecursively();
        else
            QFile::remove(name);
    }
}

// One round of a build that puts a file (readable, with no x bit) where a
// folder of the same name was, and back.
void folderBecomesFile(const QString &path)
{
    // Each for a while, so that a walk finds either.
    const auto aWhile = std::chrono::microseconds(500);
    QDir().mkpath(path);
    std::this_thread::sleep_for(aWhile);
    QDir().rmdir(path);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("x");
    file.close();
    std::this_thread::sleep_for(aWhile);
    QFile::remove(path);
}

} // namespace

// A file or folder that goes while the clean-up looks (a build's temporary
// files beside it), or a folder that becomes a file, is not a part it
// cannot read.
TEST(WorktreeKeepRuleTest, WhatChangesWhileTheCleanUpLooksIsNoPartItCannotRead)
{
    struct Row {
        const char *name;
        QString where; // in the worktree
        void (*round)(const QString &path);
    };
    const Row rows[] = {
        {"files and folders that come and go", QStringLiteral("node_modules/.cache"), comeAndGo},
        {"a folder that becomes a file", QStringLiteral("src/m0/flip"), folderBecomesFile},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScratchHome home;
        TempGitRepo repo;
        const auto made =
            GitService::createManagedWorktree(repo.path(), sessionNumbered(0xf6), QStringLiteral("HEAD"));
        ASSERT_TRUE(made);
        const QString worktree = QFileInfo(made->path).canonicalFilePath();
        // Something to walk besides the churn, with many files beside the
        // name that flips, so that the walk lists it a while before it
        // looks in.
        for (int i = 0; i < 20; ++i) {
            QDir().mkpath(worktree + QStringLiteral("/src/m%1").arg(i));
            for (int j = 0; j < (i == 0 ? 5000 : 50); ++j) {
                QFile file(worktree + QStringLiteral("/src/m%1/f%2").arg(i).arg(j));
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            }
        }
        QStringList said;
        {
            Churn build([path = worktree + QLatin1Char('/') + row.where, round = row.round] { round(path); });
            QElapsedTimer looking;
            looking.start();
            for (int walk = 0; (walk < 60 || build.rounds() < 3) && looking.elapsed() < 20000; ++walk) {
                if (const QString part = GitService::worktreeDetail::firstUnreadablePart(worktree, repo.path());
                    !part.isEmpty())
                    said << part;
            }
            EXPECT_GT(build.rounds(), 0) << "the churn never ran";
        }
        EXPECT_TRUE(said.isEmpty()) << said.size()
                                    << " walks called what changed while they looked unreadable, first "
                                    << said.value(0).toStdString();
    }
}

// A folder that is a file when the walk asks about it, and a folder again
// right after (a build flipping a name), is asked about again: what is
// there then decides.
TEST(WorktreeKeepRuleTest, AFolderThatFlipsAsItIsAskedAboutIsAskedAgain)
{
    ScratchHome home;
    TempGitRepo repo;
    const auto made = GitService::createManagedWorktree(repo.path(), sessionNumbered(0xf7), QStringLiteral("HEAD"));
    ASSERT_TRUE(made);
    const QString worktree = QFileInfo(made->path).canonicalFilePath();
    const QString flip = worktree + QStringLiteral("/src/flip");
    ASSERT_TRUE(QDir().mkpath(flip + QStringLiteral("/inner")));
    int asked = 0;
    int refused = 0;
    GitService::worktreeDetail::setFolderAskedForTesting([&](const QString &folder, bool wasRefused) {
        if (folder != flip)
            return;
        if (wasRefused) {
            // A folder again, before the walk looks once more.
            ++refused;
            QFile::remove(flip);
            QDir().mkpath(flip + QStringLiteral("/inner"));
        } else if (asked++ == 0) {
            // A file, readable, with no x bit, as the walk asks.
            QDir(flip).removeRecursively();
            QFile file(flip);
            if (file.open(QIODevice::WriteOnly))
                file.write("x");
        }
    });
    const QString part = GitService::worktreeDetail::firstUnreadablePart(worktree, repo.path());
    GitService::worktreeDetail::setFolderAskedForTesting({});
    EXPECT_EQ(refused, 1) << "the name never flipped as the walk asked";
    EXPECT_EQ(part, QString()) << "called unreadable: " << part.toStdString();
}

// Acting without the repository's lock is the caller's fault: it asserts,
// and where assertions are compiled out nothing is removed and the reason
// says why.
TEST(WorktreeKeepRuleTest, ActingWithoutTheRepositorysLockIsRefused)
{
    ScratchHome home;
    TempGitRepo repo;
    const QUuid id = sessionNumbered(0xf8);
    const auto made = GitService::createManagedWorktree(repo.path(), id, QStringLiteral("HEAD"));
    ASSERT_TRUE(made);
    // A branch of the application's that holds nothing of its own, not
    // checked out: the rule lets it go.
    const QString spare = branchOf(sessionNumbered(0xf9));
    ASSERT_EQ(repo.gitStatus({QStringLiteral("branch"), spare}), 0);
    using GitService::worktreeDetail::RepositoryLock;
    const RepositoryLock notTaken(repo.path(), RepositoryLock::notTaken);
#if defined(QT_NO_DEBUG) && !defined(QT_FORCE_ASSERTS)
    EXPECT_EQ(GitService::worktreeDetail::removeWorktreeUnlessKept(notTaken, repo.path(), made->path, {}).why,
              GitService::KeptBecause::lockNotHeld);
    EXPECT_EQ(GitService::worktreeDetail::deleteBranchUnlessKept(notTaken, repo.path(), spare).why,
              GitService::KeptBecause::lockNotHeld);
    EXPECT_TRUE(QFileInfo::exists(made->path));
    EXPECT_TRUE(branchExists(repo, spare));
    EXPECT_EQ(GitService::worktreeDetail::keptLine(GitService::KeptBecause::lockNotHeld, QStringLiteral("worktree"),
                                                   made->path),
              QStringLiteral("kept worktree that was to be removed without its repository's lock: ") + made->path);
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GitService::worktreeDetail::removeWorktreeUnlessKept(notTaken, repo.path(), made->path, {}),
                 "the repository's lock is not held");
    EXPECT_DEATH(GitService::worktreeDetail::deleteBranchUnlessKept(notTaken, repo.path(), spare),
                 "the repository's lock is not held");
#endif
}

// The clean-up looks only in the worktree's folder and in the
// administrative folder in the repository's own ".git/worktrees": a ".git"
// file naming any other folder is not followed, nothing there is called a
// part that cannot be read, and no advice names it.
TEST(WorktreeKeepRuleTest, TheCleanUpLooksOnlyInTheWorktreeAndItsOwnAdministrativeFolder)
{
    // Root reads past any mode: the test runs in a copy without that right.
    if (!test::NamespaceCopy::fileModesHold())
        return;
    const QUuid id = sessionNumbered(0xa7);
    QTemporaryDir outside;
    ASSERT_TRUE(QDir().mkpath(outside.filePath(QStringLiteral("worktrees/x/closed"))));
    const QString closed = outside.filePath(QStringLiteral("worktrees/x/closed"));
    struct Row {
        const char *name;
        QString named; // what the worktree's ".git" file names
    };
    const Row rows[] = {
        {"a folder outside any repository", outside.filePath(QStringLiteral("worktrees/x"))},
        {"a folder above the closed one", outside.path()},
    };
    for (const Row &row : rows) {
        for (const CleanUp actor : everyCleanUp) {
            SCOPED_TRACE(std::string(row.name) + ", " + nameOf(actor));
            ScratchHome home;
            Diagnostics::clearEntries();
            TempGitRepo repo;
            const auto made = GitService::createManagedWorktree(repo.path(), id, QStringLiteral("HEAD"));
            ASSERT_TRUE(made);
            const QString worktree = QFileInfo(made->path).canonicalFilePath();
            {
                QFile dotGit(worktree + QStringLiteral("/.git"));
                ASSERT_TRUE(dotGit.open(QIODevice::WriteOnly | QIODevice::Truncate));
                dotGit.write("gitdir: " + QFile::encodeName(row.named) + "\n");
            }
            ASSERT_EQ(::chmod(QFile::encodeName(closed).constData(), 0), 0);
            GitService::WorktreeDeletionPreview asked;
            const GitService::KeptLeftover left = runCleanUp(actor, repo, worktree, id, &asked);
            if (actor == CleanUp::deleteSession) {
                // The question, too, looked nowhere else.
                EXPECT_NE(asked.kept.kept, GitService::KeptBecause::unreadable) << asked.kept.where.toStdString();
                EXPECT_FALSE(asked.kept.where.startsWith(outside.path())) << asked.kept.where.toStdString();
            }
            ::chmod(QFile::encodeName(closed).constData(), 0755);
            const QString log = Diagnostics::entries().join(u'\n');
            EXPECT_FALSE(log.contains(QStringLiteral("cannot be read"))) << log.toStdString();
            EXPECT_NE(left.kept, GitService::KeptBecause::unreadable) << left.where.toStdString();
            EXPECT_FALSE(left.where.startsWith(outside.path())) << left.where.toStdString();
            // Git cannot tell what a worktree whose ".git" names another
            // folder holds: it stays, with its files.
            EXPECT_TRUE(QFileInfo::exists(worktree + QStringLiteral("/README.md"))) << "the worktree went";
            if (actor != CleanUp::sweep)
                EXPECT_TRUE(left.keepsFolder());
            EXPECT_TRUE(QFileInfo::exists(closed));
        }
    }
}

// A submodule's Git folder lies in the worktree's administrative folder, and
// its commits and files are one entry of the worktree's status: Delete
// Session never forces such a worktree away, whatever the user accepted to
// lose, and its question says why. So too once the submodule was taken out
// of the worktree and only its Git folder is left (Git refuses that
// unforced removal too), and once the worktree's folder is gone, when
// Git's own removal would take the administrative folder with the
// submodule's Git folder in it.
TEST(WorktreeKeepRuleTest, AWorktreeHoldingASubmodulesGitFolderIsNeverForced)
{
    const QUuid id = sessionNumbered(0xb8);
    const QString fileProtocol = QStringLiteral("protocol.file.allow=always");
    enum class Left { initialized, deinitialized, folderGone };
    const std::pair<const char *, Left> rows[] = {{"initialized", Left::initialized},
                                                  {"only its Git folder is left", Left::deinitialized},
                                                  {"the worktree's folder is gone", Left::folderGone}};
    for (const auto &[name, left] : rows) {
        SCOPED_TRACE(name);
        const bool deinitialized = left == Left::deinitialized;
        ScratchHome home;
        TempGitRepo library;
        TempGitRepo repo;
        repo.git({QStringLiteral("-c"), fileProtocol, QStringLiteral("submodule"), QStringLiteral("add"), quiet,
                  library.path(), QStringLiteral("lib")});
        repo.git({QStringLiteral("commit"), quiet, QStringLiteral("-m"), QStringLiteral("lib")});
        const auto made = GitService::createManagedWorktree(repo.path(), id, QStringLiteral("HEAD"));
        ASSERT_TRUE(made);
        const QString worktree = QFileInfo(made->path).canonicalFilePath();
        gitIn(worktree, {QStringLiteral("-c"), fileProtocol, QStringLiteral("submodule"), quiet, QStringLiteral("update"),
                         QStringLiteral("--init")});
        const QString lib = worktree + QStringLiteral("/lib");
        gitIn(lib, {QStringLiteral("commit"), quiet, QStringLiteral("--allow-empty"), QStringLiteral("-m"),
                    QStringLiteral("only in the submodule")});
        const QString commit = gitIn(lib, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")});
        const QString modules = gitIn(lib, {QStringLiteral("rev-parse"), QStringLiteral("--absolute-git-dir")});
        if (deinitialized) {
            gitIn(worktree, {QStringLiteral("submodule"), quiet, QStringLiteral("deinit"), QStringLiteral("-f"),
                             QStringLiteral("lib")});
        } else if (left == Left::initialized) {
            QFile mine(lib + QStringLiteral("/mine.txt"));
            ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
            mine.write("mine\n");
        } else {
            ASSERT_TRUE(QDir(worktree).removeRecursively());
        }

        const GitService::WorktreeDeletionPreview asked = GitService::previewRemoveWorktree(repo.path(), worktree, id);
        EXPECT_EQ(asked.kept.kept, GitService::KeptBecause::refused);
        EXPECT_TRUE(asked.kept.where.endsWith(QStringLiteral("/modules"))) << asked.kept.where.toStdString();
        if (left != Left::folderGone)
            EXPECT_TRUE(asked.kept.keepsFolder()) << "the question said the folder goes";
        const GitService::KeptLeftover kept = GitService::removeWorktree(repo.path(), worktree, id, asked.changes);
        EXPECT_EQ(kept.kept, GitService::KeptBecause::refused);
        // Named outright: the submodule's own settings name a work tree
        // that may be gone.
        EXPECT_EQ(gitStatusIn(QDir::tempPath(), {QStringLiteral("--git-dir=") + modules,
                                                 QStringLiteral("--work-tree=") + QDir::tempPath(),
                                                 QStringLiteral("cat-file"), QStringLiteral("-e"), commit}),
                  0)
            << "the submodule's own commit went";
        EXPECT_TRUE(repo.git({QStringLiteral("worktree"), QStringLiteral("list")}).contains(worktree));
        if (left == Left::initialized)
            EXPECT_TRUE(QFileInfo::exists(lib + QStringLiteral("/mine.txt")));
    }
}
