#include "core/Uuid.h"
#include "services/Diagnostics.h"
#include "services/git/Worktree.h"
#include "support/NamespaceCopy.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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

// A part of the worktree the clean-up cannot read may hold anything: Delete
// Session, the start-up sweep and Retry Safe Setup's clearing keep the
// worktree, its files, Git's entry for it and its branch, and say why.
// Git itself still works with the administrative folder at 0111.
TEST(WorktreeKeepRuleTest, APartTheCleanUpCannotReadKeepsTheWorktreeWithItsFiles)
{
    // Root reads past any mode: the test runs in a copy without that right.
    if (::geteuid() == 0 && !test::NamespaceCopy::inside()) {
        QString why;
        if (!test::NamespaceCopy::run(test::NamespaceCopy::withoutOverridingFileModes(), &why))
            GTEST_SKIP() << "no copy without the right to pass over file modes: " << why.toStdString();
        return;
    }
    const QUuid id = sessionNumbered(0xd4);
    struct Part {
        const char *name;
        std::function<QString(const QString &worktree, const QString &admin)> path;
        mode_t mode;
    };
    const Part parts[] = {
        {"its administrative folder at 000", [](const QString &, const QString &admin) { return admin; }, 0000},
        {"its administrative folder at 0111", [](const QString &, const QString &admin) { return admin; }, 0111},
        {"its HEAD at 000",
         [](const QString &, const QString &admin) { return admin + QStringLiteral("/HEAD"); }, 0000},
        {"its own folder at 000", [](const QString &worktree, const QString &) { return worktree; }, 0000},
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
            {
                QFile mine(worktree + QStringLiteral("/mine.txt"));
                ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
                mine.write("mine\n");
            }
            const QString closed = part.path(worktree, admin);
            struct stat before {};
            ASSERT_EQ(::stat(QFile::encodeName(closed).constData(), &before), 0);
            ASSERT_EQ(::chmod(QFile::encodeName(closed).constData(), part.mode), 0);

            GitService::KeptLeftover left;
            switch (actor) {
            case deleteSession:
                left = GitService::removeWorktree(repo.path(), worktree, id);
                break;
            case sweep:
                GitService::removeLeftoverWorktree(worktree, {repo.path()});
                break;
            case retry:
                left = GitService::clearFailedWorktreeAdd(repo.path(), worktree, id);
                break;
            }
            ASSERT_EQ(::chmod(QFile::encodeName(closed).constData(), before.st_mode & 07777), 0);
            const std::string log = Diagnostics::entries().join(u'\n').toStdString();

            EXPECT_TRUE(QFileInfo::exists(worktree + QStringLiteral("/mine.txt"))) << log;
            EXPECT_TRUE(repo.git({QStringLiteral("worktree"), QStringLiteral("list")}).contains(worktree)) << log;
            EXPECT_TRUE(branchExists(repo, branchOf(id))) << log;
            EXPECT_EQ(gitIn(worktree, {QStringLiteral("status"), QStringLiteral("--porcelain")}),
                      QStringLiteral("?? mine.txt"));
            EXPECT_TRUE(Diagnostics::entries().join(u'\n').contains(QStringLiteral("that cannot be read: ") + worktree))
                << log;
            if (actor != sweep) {
                EXPECT_EQ(left.kept, GitService::KeptBecause::unreadable) << log;
                EXPECT_EQ(left.path, worktree);
                EXPECT_EQ(left.where, closed);
            }
        }
    }
}
