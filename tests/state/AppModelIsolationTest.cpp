#include "AppModelTest.h"
#include "ChatSessionTestSupport.h"

#include "core/BlockingWork.h"
#include "core/TimelineEntries.h"
#include "platform/ProcessTable.h"
#include "services/Diagnostics.h"
#include "services/SessionStore.h"
#include "services/SessionStoreFiles.h"
#include "services/git/ConfirmedRemovals.h"
#include "services/git/Worktree.h"
#include "support/FakeAgent.h"
#include "support/NamespaceCopy.h"
#include "support/RepositoryLockHolder.h"
#include "support/ScopedEnv.h"
#include "support/TempGitRepo.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <csignal>
#include <functional>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// The child below reads its support folder and repository from these; the
// test process's own environment points the support folder elsewhere.
constexpr const char *childHomeVariable = "QUELVAR_TEST_ISOLATION_CHILD_HOME";
constexpr const char *childRepoVariable = "QUELVAR_TEST_ISOLATION_CHILD_REPO";
// "ready": the child kills itself once both sessions may run an agent;
// "folders": the parent kills it as soon as Git has made both worktrees.
constexpr const char *childModeVariable = "QUELVAR_TEST_ISOLATION_CHILD_MODE";

const char *childTestName = "IsolatedSessionsChild.MakeTwoIsolatedSessions";

// Starts this test program again as a child of the test, running only
// `test`, its support folder `home`, its repository `repo`, and `variables`
// (such as childModeVariable) set.
void startChild(QProcess &child, const QString &test, const QString &home, const QString &repo,
                const QList<std::pair<const char *, QString>> &variables)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(childHomeVariable), home);
    env.insert(QString::fromLatin1(childRepoVariable), repo);
    for (const auto &[name, value] : variables)
        env.insert(QString::fromLatin1(name), value);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + test});
}

// A child's ports: the real store and clock, and nothing started beside.
AppModelPorts childPorts()
{
    AppModelPorts ports;
    ports.runMigration = [] {};
    ports.startReliabilityMonitor = [] {};
    ports.markCleanExit = [] {};
    ports.onTermination = [](std::function<void()>) {};
    return ports;
}

// How many notes of the session's timeline read `text`.
qsizetype notesReading(const ChatSession &session, const QString &text)
{
    return std::count_if(session.entries().begin(), session.entries().end(), [&](const TimelineEntry &e) {
        const NoteEntry *note = e.as<NoteEntry>();
        return note && note->text() == text;
    });
}

QStringList worktreeFolders()
{
    return QDir(GitService::worktreesBase()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

// Git has finished making each of the repository's worktrees: while it makes
// one, its administrative folder holds a "locked" file, and a make that is
// cut short before that file goes takes the new folder away again.
bool worktreesFinished(const QString &repo, int count)
{
    const QDir admin(repo + QStringLiteral("/.git/worktrees"));
    const QStringList names = admin.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return names.size() == count && std::none_of(names.begin(), names.end(), [&](const QString &name) {
               return QFileInfo::exists(admin.filePath(name + QStringLiteral("/locked")));
           });
}

// Run by the test below in a process of its own, on the real store and the
// real clock: two isolated sessions, then death by SIGKILL.
TEST(IsolatedSessionsChild, MakeTwoIsolatedSessions)
{
    const QByteArray home = qgetenv(childHomeVariable);
    if (home.isEmpty())
        GTEST_SKIP() << "started by AppModelIsolationTest only";
    ScopedEnv supportFolder("QUELVAR_HOME", home);
    const bool killSelf = qgetenv(childModeVariable) == "ready";

    AppModel app(childPorts());
    const Repository repo = app.addRepository(qEnvironmentVariable(childRepoVariable));
    std::vector<std::shared_ptr<ChatSession>> sessions{app.createSession(repo, true, true),
                                                        app.createSession(repo, true, true)};
    const auto ready = [&] {
        return std::all_of(sessions.begin(), sessions.end(), [](const auto &s) {
            return !s->workspacePreparationInProgress() && s->worktreePath();
        });
    };
    // The moment an agent could start in the second worktree.
    for (const auto &session : sessions) {
        QObject::connect(session.get(), &ChatSession::workspacePreparationInProgressChanged, [&] {
            if (killSelf && ready())
                ::kill(::getpid(), SIGKILL);
        });
    }
    waitUntil([] { return false; }, waitCeilingMs / 10);
    FAIL() << "the child was not killed";
}

class AppModelIsolationTest : public AppModelTest {
protected:
    void TearDown() override
    {
        SessionStore::releaseLock();
        AppModelTest::TearDown();
    }
};

// A run killed right after its isolated sessions got their worktrees comes
// back with both sessions in their worktrees, and the start-up sweep keeps
// the folders.
TEST_F(AppModelIsolationTest, SessionsKilledRightAfterTheirWorktreesExistComeBackIsolated)
{
    for (const char *mode : {"ready", "folders"}) {
        SCOPED_TRACE(mode);
        ScratchHome runHome;
        TempGitRepo git;
        SessionStore::releaseLock();

        QProcess child;
        startChild(child, QString::fromLatin1(childTestName), runHome.path(), git.path(),
                   {{childModeVariable, QString::fromLatin1(mode)}});
        ASSERT_TRUE(child.waitForStarted(waitCeilingMs));
        if (QByteArray(mode) == "folders") {
            // runHome is this process's support folder too.
            ASSERT_TRUE(waitUntil([&] { return worktreeFolders().size() == 2 && worktreesFinished(git.path(), 2); }))
                << "worktrees made: " << worktreeFolders().join(QLatin1Char(' ')).toStdString();
            ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
        }
        ASSERT_TRUE(child.waitForFinished(waitCeilingMs)) << child.readAll().toStdString();
        ASSERT_EQ(child.exitStatus(), QProcess::CrashExit) << child.readAll().toStdString();
        const QStringList made = worktreeFolders();
        ASSERT_EQ(made.size(), 2);

        AppModelPorts p = ports();
        p.storage = SessionStorage::standard();
        p.removeLeftoverWorktrees = nullptr; // the real sweep
        auto app = makeModel(p);
        ASSERT_EQ(app->sessions().size(), 2);
        QStringList restored;
        for (const auto &session : app->sessions()) {
            ASSERT_TRUE(session->worktreePath());
            EXPECT_EQ(*session->worktreePath(), GitService::managedWorktreePath(git.path(), session->id()));
            EXPECT_FALSE(session->workspaceMissing());
            EXPECT_EQ(session->workingURL().toLocalFile(), *session->worktreePath());
            restored << QFileInfo(*session->worktreePath()).fileName();
        }
        restored.sort();
        EXPECT_EQ(restored, made);
        BlockingWork::utilityQueue()->waitForDone(waitCeilingMs);
        EXPECT_EQ(worktreeFolders(), made);
        app.reset();
        SessionStore::waitUntilIdle();
        SessionStore::releaseLock();
    }
}

// A restored session whose worktree folder has gone says so, once, and runs
// no agent: not in the missing folder and not in the repository's checkout.
TEST_F(AppModelIsolationTest, ARestoredSessionWhoseWorktreeIsGoneOrUnfinishedSaysSoAndRunsNoAgent)
{
    struct Case {
        const char *name;
        // Leaves the session's worktree at `path` as the case has it; the
        // note the session then shows.
        std::function<QString(const TempGitRepo &git, const QUuid &id, const QString &path)> leave;
    };
    const Case cases[] = {
        {"the folder is gone",
         [](const TempGitRepo &, const QUuid &, const QString &path) { return ChatSession::missingWorkspaceText(path); }},
        {"Git was stopped while making it",
         [](const TempGitRepo &git, const QUuid &id, const QString &path) {
             // What a killed "worktree add" leaves: its lock, no index, files
             // missing.
             git.write(QStringLiteral("more.txt"), "more\n");
             git.commitAll(QStringLiteral("more"));
             const auto made = GitService::createManagedWorktree(git.path(), id, QStringLiteral("HEAD"));
             EXPECT_TRUE(made);
             const QDir admin(git.filePath(QStringLiteral(".git/worktrees/") + QFileInfo(path).fileName()));
             QFile locked(admin.filePath(QStringLiteral("locked")));
             EXPECT_TRUE(locked.open(QIODevice::WriteOnly));
             locked.write("initializing");
             QFile::remove(admin.filePath(QStringLiteral("index")));
             QFile::remove(QDir(path).filePath(QStringLiteral("more.txt")));
             return ChatSession::unfinishedWorkspaceText(path);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempGitRepo git;
        FakeAgent fake;
        SessionSnapshot stored = storedSession(Repository::fromPath(git.path()), QStringLiteral("isolated"));
        stored.threadId = QStringLiteral("thread-1");
        const QString path = GitService::managedWorktreePath(git.path(), stored.id);
        stored.worktreePath = path;
        const QString notice = c.leave(git, stored.id, path);
        const QStringList before = QDir(QFileInfo(path).path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        storage->stored = {stored};

        AppModelPorts withSweep = ports();
        withSweep.removeLeftoverWorktrees = nullptr; // the real sweep
        auto app = makeModel(withSweep);
        ASSERT_EQ(app->sessions().size(), 1);
        ChatSession &session = *app->sessions().front();
        EXPECT_EQ(notesReading(session, notice), 1);
        EXPECT_NE(notice.indexOf(path), -1);

        const QString key = QStringLiteral("bv-test-key");
        for (EngineKind kind : {EngineKind::appServer, EngineKind::exec}) {
            session.setEngineKind(kind);
            session.prewarm(key, FakeAgent::executable());
            session.send(QStringLiteral("Please run a command to list the files"), {}, key, FakeAgent::executable());
            session.compact(key, FakeAgent::executable());
            EXPECT_NE(session.status(), SessionStatus::running);
        }
        drainBackgroundWork();
        EXPECT_TRUE(fake.runs().isEmpty());
        EXPECT_TRUE(std::none_of(session.entries().begin(), session.entries().end(),
                                 [](const TimelineEntry &e) { return e.kind() == TimelineEntry::Kind::user; }));
        EXPECT_EQ(notesReading(session, notice), 1);
        EXPECT_EQ(git.git({QStringLiteral("status"), QStringLiteral("--porcelain")}), QString());
        // A half-made folder stays for the user to look at.
        EXPECT_EQ(QDir(QFileInfo(path).path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);

        // The same session restored again keeps a single notice.
        advance(1);
        storage->stored = {storage->snapshots.back()};
        auto again = makeModel();
        EXPECT_EQ(notesReading(*again->sessions().front(), notice), 1);
        app.reset();
        again.reset();
        drainBackgroundWork();
        storage->snapshots.clear();
    }
}

} // namespace

namespace {

// Writes `bytes` to `path`, replacing what it held.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A worktree that `git worktree add` was stopped while making, torn at one
// of its steps. Git makes the folder and an administrative folder holding a
// lock that reads "initializing", writes the folder's .git file, the
// administrative "commondir" and a HEAD naming no commit, points HEAD at the
// new branch, checks the files out, writes the index (through index.lock),
// and last takes the lock away. `tear` turns a finished worktree, locked
// again, into what a stop at its step leaves.
struct TornWorktree {
    const char *step;
    std::function<void(const QDir &admin, const QDir &folder)> tear;
};

const TornWorktree tornWorktrees[] = {
    // Stops before commondir or HEAD is written leave a folder Git does not
    // take for a worktree; their rows belong here, first in Git's order.
    {"HEAD not yet on the branch",
     [](const QDir &admin, const QDir &folder) {
         writeFile(admin.filePath(QStringLiteral("HEAD")), QByteArray(40, '0') + '\n');
         QFile::remove(admin.filePath(QStringLiteral("index")));
         QDir(folder.filePath(QStringLiteral("f"))).removeRecursively();
         QFile::remove(folder.filePath(QStringLiteral("top.txt")));
     }},
    {"checking the files out",
     [](const QDir &admin, const QDir &folder) {
         QFile::remove(admin.filePath(QStringLiteral("index")));
         for (int i = 0; i < 3; ++i)
             QFile::remove(folder.filePath(QStringLiteral("f/%1.txt").arg(i)));
     }},
    {"writing the index",
     [](const QDir &admin, const QDir &) {
         QFile::remove(admin.filePath(QStringLiteral("index")));
         writeFile(admin.filePath(QStringLiteral("index.lock")), "DIRC\0\0");
     }},
    {"checked out, lock not yet taken away", [](const QDir &, const QDir &) {}},
};

} // namespace

// A worktree whose making was cut short goes when its session is deleted, or
// at the next start when no session holds it: folder, Git's entry for it and
// the branch made for it, which holds no commit of its own. Each torn state
// is made with files, from a finished worktree.
TEST_F(AppModelIsolationTest, AHalfMadeWorktreeGoesWithItsSessionOrAtTheNextStart)
{
    for (const TornWorktree &torn : tornWorktrees) {
        for (const bool sessionHoldsIt : {true, false}) {
            SCOPED_TRACE(std::string(torn.step) + (sessionHoldsIt ? ", Delete Session" : ", the start-up sweep"));
            Diagnostics::clearEntries();
            TempGitRepo git;
            git.write(QStringLiteral("top.txt"), "top\n");
            for (int i = 0; i < 6; ++i)
                git.write(QStringLiteral("f/%1.txt").arg(i), QByteArray::number(i) + '\n');
            git.commitAll(QStringLiteral("files"));
            SessionSnapshot stored = storedSession(Repository::fromPath(git.path()), QStringLiteral("isolated"));
            const auto made = GitService::createManagedWorktree(git.path(), stored.id, QStringLiteral("HEAD"));
            ASSERT_TRUE(made);
            const QString path = made->path;
            const QDir admin(git.filePath(QStringLiteral(".git/worktrees/") + QFileInfo(path).fileName()));
            ASSERT_TRUE(QFileInfo(admin.filePath(QStringLiteral("index"))).isFile());
            writeFile(admin.filePath(QStringLiteral("locked")), "initializing\n");
            torn.tear(admin, QDir(path));
            if (HasFatalFailure())
                return;
            const QString canonical = QFileInfo(path).canonicalFilePath();
            const QString branch = made->branch;
            ASSERT_EQ(git.gitStatus({QStringLiteral("rev-parse"), QStringLiteral("-q"), QStringLiteral("--verify"),
                                     QStringLiteral("refs/heads/") + branch}),
                      0);
            storage->stored = {};
            if (sessionHoldsIt) {
                stored.worktreePath = path;
                storage->stored = {stored};
            }

            AppModelPorts withSweep = ports();
            withSweep.removeLeftoverWorktrees = nullptr; // the real sweep
            auto app = makeModel(withSweep);
            if (sessionHoldsIt) {
                ASSERT_EQ(app->sessions().size(), 1);
                app->deleteSession(app->sessions().front());
            }
            drainBackgroundWork();
            BlockingWork::utilityQueue()->waitForDone(waitCeilingMs);

            EXPECT_FALSE(QFileInfo::exists(path));
            EXPECT_FALSE(admin.exists());
            EXPECT_FALSE(git.git({QStringLiteral("worktree"), QStringLiteral("list"), QStringLiteral("--porcelain")})
                             .contains(QFileInfo(path).fileName()));
            EXPECT_NE(git.gitStatus({QStringLiteral("rev-parse"), QStringLiteral("-q"), QStringLiteral("--verify"),
                                     QStringLiteral("refs/heads/") + branch}),
                      0);
            const QStringList entries = Diagnostics::entries();
            if (!sessionHoldsIt) {
                EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const QString &e) {
                    return e.endsWith(QStringLiteral("removed unfinished leftover worktree: ") + canonical);
                })) << entries.join(QLatin1Char('\n')).toStdString();
            }
            EXPECT_TRUE(std::none_of(entries.begin(), entries.end(), [](const QString &e) {
                return e.contains(QStringLiteral("uncommitted changes")) || e.contains(QStringLiteral("not a Git worktree"));
            })) << entries.join(QLatin1Char('\n')).toStdString();
            app.reset();
            drainBackgroundWork();
        }
    }
}

namespace {

// Whether the session's worktree preparation ends, within half a minute.
bool preparationSettles(const ChatSession &session)
{
    return waitUntil(
        [&] {
            BlockingWork::utilityQueue()->waitForDone(100);
            return !session.workspacePreparationInProgress();
        },
        30000);
}

// The text of the session's last entry when that is a note.
QString lastNoteOf(const ChatSession &session)
{
    const NoteEntry *note = session.entries().isEmpty() ? nullptr : session.entries().back().as<NoteEntry>();
    return note ? note->text() : QString();
}

bool branchExists(const TempGitRepo &git, const QString &branch)
{
    return git.gitStatus({QStringLiteral("rev-parse"), QStringLiteral("-q"), QStringLiteral("--verify"),
                          QStringLiteral("refs/heads/") + branch}) == 0;
}

} // namespace

// Retry Safe Setup after an add that failed once Git had made the folder and
// the branch (a failing post-checkout hook): a clean leftover goes (folder,
// Git's entry, and the branch, which holds nothing of its own) and the add
// runs again. A leftover that holds what the user made there stays whole,
// folder, files and branch, and the retry ends as a failed add does: an
// uncommitted or untracked change, or a commit only its branch holds. A
// folder that is not ours stays too. Git's words go to the diagnostics log.
// Whenever something stays in the way, the guided chat's last note names
// it, says why and what to do; pressing Retry again says when it ran, and
// the note once more, without repeating the first one.
TEST_F(AppModelIsolationTest, RetrySafeSetupClearsOnlyALeftoverThatHoldsNothingOfTheUsers)
{
    struct Leftover {
        QString planned;
        QString branch;
        QTemporaryDir elsewhere;
    };
    const auto unhook = [](const TempGitRepo &git) { git.remove(QStringLiteral(".git/hooks/post-checkout")); };
    const struct Case {
        const char *name;
        // Changes the world between the failed add and the retry.
        std::function<void(const TempGitRepo &, Leftover &)> before;
        bool made;
        // A diagnostics line the retry writes.
        QString logged;
        std::function<void(const TempGitRepo &, const Leftover &)> after;
        // What the note about the kept folder says besides its path and
        // "Retry Safe Setup"; none when nothing was kept.
        QString noteSays = {};
    } cases[] = {
        {"a clean leftover, the hook fixed", [&](const TempGitRepo &git, Leftover &) { unhook(git); }, true,
         QString(), {}},
        {"a clean leftover, the hook still failing", {}, false, QStringLiteral("the hook says no"), {}},
        {"an untracked file and an edited file, the hook fixed",
         [&](const TempGitRepo &git, Leftover &left) {
             writeFile(left.planned + QStringLiteral("/notes.txt"), "my notes\n");
             writeFile(left.planned + QStringLiteral("/README.md"), "# Edited by hand\n");
             unhook(git);
         },
         false, QStringLiteral("kept half-made worktree with uncommitted changes"),
         [](const TempGitRepo &git, const Leftover &left) {
             QFile notes(left.planned + QStringLiteral("/notes.txt"));
             EXPECT_TRUE(notes.open(QIODevice::ReadOnly)) << "the untracked file is gone";
             EXPECT_EQ(notes.readAll(), "my notes\n");
             QFile readme(left.planned + QStringLiteral("/README.md"));
             EXPECT_TRUE(readme.open(QIODevice::ReadOnly));
             EXPECT_EQ(readme.readAll(), "# Edited by hand\n") << "the edit is gone";
             EXPECT_EQ(gitIn(left.planned, {QStringLiteral("branch"), QStringLiteral("--show-current")}), left.branch);
             EXPECT_TRUE(branchExists(git, left.branch));
         },
         QStringLiteral("changes of yours that are not committed")},
        {"the branch holds a commit of its own",
         [&](const TempGitRepo &git, Leftover &left) {
             gitIn(left.planned, {QStringLiteral("commit"), QStringLiteral("--allow-empty"), QStringLiteral("-m"),
                                  QStringLiteral("mine")});
             unhook(git);
         },
         false, QStringLiteral("kept half-made worktree that holds commits no other branch or worktree holds"),
         [](const TempGitRepo &, const Leftover &left) {
             EXPECT_EQ(gitIn(left.planned, {QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%s"),
                                            left.branch}),
                       QStringLiteral("mine"));
             EXPECT_EQ(gitIn(left.planned, {QStringLiteral("branch"), QStringLiteral("--show-current")}), left.branch);
         },
         QStringLiteral("commits of yours that no other branch has")},
        {"a link to a folder elsewhere in our folder's place",
         [&](const TempGitRepo &git, Leftover &left) {
             git.git({QStringLiteral("worktree"), QStringLiteral("remove"), QStringLiteral("--force"), left.planned});
             writeFile(left.elsewhere.filePath(QStringLiteral("keep.txt")), "not ours\n");
             ASSERT_TRUE(QFile::link(left.elsewhere.path(), left.planned));
             unhook(git);
         },
         false, QString(),
         [](const TempGitRepo &git, const Leftover &left) {
             EXPECT_TRUE(QFileInfo::exists(left.elsewhere.filePath(QStringLiteral("keep.txt"))));
             EXPECT_TRUE(QFileInfo(left.planned).isSymLink());
             EXPECT_TRUE(branchExists(git, left.branch));
         },
         QStringLiteral("it is not a worktree Quelvar made")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Diagnostics::clearEntries();
        TempGitRepo git;
        // A failing post-checkout hook: "git worktree add" then makes the
        // folder, Git's entry and the branch, and still fails.
        git.writeHook(QStringLiteral("post-checkout"), "#!/bin/sh\necho 'the hook says no' >&2\nexit 1\n");
        auto app = makeModel();
        const Repository registered = app->addRepository(git.path());
        auto session = app->newFirstRunSession(registered);
        Leftover left;
        left.planned = GitService::managedWorktreePath(git.path(), session->id());
        left.branch = QLatin1String(GitService::managedBranchPrefix) + GitService::shortID(session->id());
        auto settled = [&] { return preparationSettles(*session); };
        ASSERT_TRUE(settled()) << "the first add never ended";
        ASSERT_FALSE(session->worktreePath().has_value());
        ASSERT_EQ(session->workspaceState(), ChatSession::WorkspaceState::failed);
        ASSERT_TRUE(QFileInfo::exists(left.planned + QStringLiteral("/.git"))) << "the failed add left no folder";
        ASSERT_TRUE(branchExists(git, left.branch)) << "the failed add left no branch";
        if (c.before)
            c.before(git, left);
        if (HasFatalFailure())
            return;

        QSignalSpy preparing(session.get(), &ChatSession::workspacePreparationInProgressChanged);
        app->retryFirstRunIsolation();
        ASSERT_TRUE(settled()) << "the retry never ended";
        const QString log = Diagnostics::entries().join(u'\n');
        EXPECT_EQ(preparing.count(), 2) << "the retry prepared the worktree once";
        if (c.made) {
            ASSERT_EQ(session->worktreePath(), std::optional<QString>(left.planned)) << log.toStdString();
            EXPECT_EQ(session->workspaceState(), ChatSession::WorkspaceState::ready);
            EXPECT_EQ(gitIn(left.planned, {QStringLiteral("branch"), QStringLiteral("--show-current")}), left.branch);
        } else {
            EXPECT_FALSE(session->worktreePath().has_value());
            EXPECT_EQ(session->workspaceState(), ChatSession::WorkspaceState::failed);
            EXPECT_EQ(session->sandbox(), SandboxMode::readOnly);
            EXPECT_EQ(notesReading(*session, QStringLiteral("The guided task could not create its isolated "
                                                            "workspace. Your repository was not changed. You can "
                                                            "retry setup or dismiss the guide.")),
                      1);
        }
        if (!c.logged.isEmpty()) {
            EXPECT_TRUE(log.contains(c.logged)) << log.toStdString();
        }
        const auto lastNote = [&] { return lastNoteOf(*session); };
        if (!c.noteSays.isEmpty()) {
            const QString note = lastNote();
            // The folder as the user finds it: a link in its place is named
            // as it is, our own folder by its resolved path.
            const QString named = QFileInfo(left.planned).isSymLink() ? left.planned
                                                                      : QFileInfo(left.planned).canonicalFilePath();
            EXPECT_TRUE(note.contains(QStringLiteral("“") + named + QStringLiteral("”"))) << note.toStdString();
            EXPECT_TRUE(note.contains(c.noteSays)) << note.toStdString();
            EXPECT_TRUE(note.endsWith(QStringLiteral("Retry Safe Setup."))) << note.toStdString();
            // A further press fails the same way and shows that it ran.
            app->retryFirstRunIsolation();
            ASSERT_TRUE(settled()) << "the second retry never ended";
            EXPECT_EQ(notesReading(*session, note), 1);
            static const QRegularExpression ranAgain(
                QStringLiteral("^Retry Safe Setup ran again at \\d\\d:\\d\\d:\\d\\d\\. "));
            EXPECT_TRUE(ranAgain.match(lastNote()).hasMatch()) << lastNote().toStdString();
            EXPECT_TRUE(lastNote().endsWith(note)) << lastNote().toStdString();
        } else if (!c.made) {
            EXPECT_FALSE(lastNote().contains(QStringLiteral("kept"))) << lastNote().toStdString();
        }
        if (c.after)
            c.after(git, left);
        app->deleteSession(session);
        drainBackgroundWork();
    }
}

namespace {

// The commands a note about a kept leftover tells the user to type: the
// lines between "In a terminal, run:" and "Then Retry Safe Setup.".
QString commandsOf(const QString &note)
{
    const QStringList lines = note.split(u'\n');
    if (!lines.first().endsWith(QLatin1String("In a terminal, run:")))
        return {};
    QStringList commands;
    for (qsizetype i = 1; i < lines.size() && !lines[i].startsWith(QLatin1String("Then ")); ++i)
        commands << lines[i];
    return commands.join(u'\n');
}

// Types the note's commands into a shell as they stand, each one checked;
// whether they all ran.
bool followAdvice(const QString &note)
{
    const QString commands = commandsOf(note);
    if (commands.isEmpty()) {
        ADD_FAILURE() << "the note names no command: " << note.toStdString();
        return false;
    }
    QProcess shell;
    shell.setProcessChannelMode(QProcess::MergedChannels);
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-e"), QStringLiteral("-c"), commands});
    if (!shell.waitForFinished(waitCeilingMs)) {
        ADD_FAILURE() << "the commands never ended: " << commands.toStdString();
        return false;
    }
    EXPECT_EQ(shell.exitCode(), 0) << commands.toStdString() << "\n" << shell.readAll().toStdString();
    return shell.exitCode() == 0;
}

} // namespace

// For each kind of leftover that Retry Safe Setup keeps with a command to
// run, the note's commands typed as they stand into a shell, in a
// repository whose folder name holds a space and a quote, let a later retry
// make the worktree; a retry after the first may keep something else, and
// says what now. What the user made is still theirs afterwards, on the
// branch or in the folder the note named.
TEST_F(AppModelIsolationTest, EachKeptLeftoversCommandsTypedAsTheyStandLetTheRetryMakeTheWorktree)
{
    // The unreadable folder: root reads past any mode.
    if (!NamespaceCopy::fileModesHold())
        return;
    QTemporaryDir homeFolder;
    ScopedEnv home("HOME", QFile::encodeName(homeFolder.path()));
    QTemporaryDir elsewhere;
    struct Leftover {
        QString planned;  // the worktree's folder
        QString own;      // the application's branch
        QString kept;     // the branch the note names for the user's work
    };
    struct Row {
        const char *name;
        std::function<void(const TempGitRepo &, const Leftover &)> leave;
        QString noteSays;
        std::function<void(const TempGitRepo &, const Leftover &)> check = {};
        // Before the first add.
        std::function<void(const TempGitRepo &)> prepare = {};
    };
    const auto commitIn = [](const QString &folder) {
        gitIn(folder, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("--allow-empty"),
                       QStringLiteral("-m"), QStringLiteral("my commit")});
    };
    const auto removeWorktree = [](const TempGitRepo &git, const Leftover &left) {
        git.git({QStringLiteral("worktree"), QStringLiteral("remove"), QStringLiteral("--force"), left.planned});
    };
    const auto subjectOn = [](const TempGitRepo &git, const QString &branch) {
        return gitIn(git.path(), {QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%s"), branch});
    };
    const auto shown = [](const TempGitRepo &git, const QString &what) {
        return gitIn(git.path(), {QStringLiteral("show"), what});
    };
    const QString uncommitted = QStringLiteral("changes of yours that are not committed");
    const Row rows[] = {
        {"an untracked file",
         [](const TempGitRepo &, const Leftover &left) {
             writeFile(left.planned + QStringLiteral("/my notes.txt"), "my notes\n");
         },
         uncommitted,
         [&](const TempGitRepo &git, const Leftover &left) {
             EXPECT_EQ(shown(git, left.kept + QStringLiteral(":my notes.txt")), QStringLiteral("my notes"));
         }},
        {"an edited tracked file",
         [](const TempGitRepo &, const Leftover &left) {
             writeFile(left.planned + QStringLiteral("/README.md"), "# Edited by hand\n");
         },
         uncommitted,
         [&](const TempGitRepo &git, const Leftover &left) {
             EXPECT_EQ(shown(git, left.kept + QStringLiteral(":README.md")), QStringLiteral("# Edited by hand"));
         }},
        {"a commit on its branch",
         [&](const TempGitRepo &, const Leftover &left) { commitIn(left.planned); },
         QStringLiteral("commits of yours that no other branch has"),
         [&](const TempGitRepo &git, const Leftover &left) {
             EXPECT_EQ(subjectOn(git, left.kept), QStringLiteral("my commit"));
         }},
        {"a branch with a commit, left without its folder",
         [&](const TempGitRepo &git, const Leftover &left) {
             commitIn(left.planned);
             removeWorktree(git, left);
         },
         QStringLiteral("commits of yours that no other branch has"),
         [&](const TempGitRepo &git, const Leftover &left) {
             EXPECT_EQ(subjectOn(git, left.kept), QStringLiteral("my commit"));
         }},
        {"a lock",
         [](const TempGitRepo &git, const Leftover &left) {
             git.git({QStringLiteral("worktree"), QStringLiteral("lock"), left.planned});
         },
         QStringLiteral("it is locked")},
        {"a lock, its folder moved away",
         [&](const TempGitRepo &git, const Leftover &left) {
             git.git({QStringLiteral("worktree"), QStringLiteral("lock"), left.planned});
             writeFile(left.planned + QStringLiteral("/my notes.txt"), "my notes\n");
             ASSERT_TRUE(QDir().rename(left.planned, elsewhere.filePath(QStringLiteral("moved"))));
         },
         QStringLiteral("it is locked"),
         [&](const TempGitRepo &, const Leftover &) {
             EXPECT_TRUE(QFileInfo::exists(elsewhere.filePath(QStringLiteral("moved/my notes.txt"))));
         }},
        {"a folder in it that cannot be read",
         [](const TempGitRepo &, const Leftover &left) {
             ASSERT_TRUE(QDir().mkpath(left.planned + QStringLiteral("/sub")));
             writeFile(left.planned + QStringLiteral("/sub/mine.txt"), "mine\n");
             ASSERT_EQ(::chmod(QFile::encodeName(left.planned + QStringLiteral("/sub")).constData(), 0), 0);
         },
         QStringLiteral("Quelvar cannot read or change"),
         [&](const TempGitRepo &git, const Leftover &left) {
             EXPECT_EQ(shown(git, left.kept + QStringLiteral(":sub/mine.txt")), QStringLiteral("mine"));
         }},
        {"a HEAD Git cannot read",
         [](const TempGitRepo &, const Leftover &left) {
             writeFile(gitIn(left.planned, {QStringLiteral("rev-parse"), QStringLiteral("--absolute-git-dir")}) +
                           QStringLiteral("/HEAD"),
                       "not a commit\n");
         },
         QStringLiteral("Git cannot tell which commit or branch it is on")},
        {"a folder that is no worktree",
         [&](const TempGitRepo &git, const Leftover &left) {
             removeWorktree(git, left);
             ASSERT_TRUE(QDir().mkpath(left.planned));
             writeFile(left.planned + QStringLiteral("/mine.txt"), "mine\n");
         },
         QStringLiteral("it is not a worktree Quelvar made"),
         [&](const TempGitRepo &, const Leftover &left) {
             QFile moved(QDir(homeFolder.path()).filePath(QFileInfo(left.planned).fileName() +
                                                         QStringLiteral("-kept/mine.txt")));
             ASSERT_TRUE(moved.open(QIODevice::ReadOnly)) << moved.fileName().toStdString();
             EXPECT_EQ(moved.readAll(), "mine\n");
         }},
        {"its branch a symbolic reference to the user's",
         [&](const TempGitRepo &git, const Leftover &left) {
             removeWorktree(git, left);
             git.git({QStringLiteral("branch"), QStringLiteral("-D"), left.own});
             git.git({QStringLiteral("branch"), QStringLiteral("feature")});
             git.git({QStringLiteral("symbolic-ref"), QStringLiteral("refs/heads/") + left.own,
                      QStringLiteral("refs/heads/feature")});
         },
         QStringLiteral("it is a reference to another branch, not a branch Quelvar made"),
         [&](const TempGitRepo &git, const Leftover &) {
             EXPECT_EQ(git.gitStatus({QStringLiteral("rev-parse"), QStringLiteral("-q"), QStringLiteral("--verify"),
                                      QStringLiteral("refs/heads/feature")}),
                       0);
         }},
        {"its branch checked out in a worktree of the user's",
         [&](const TempGitRepo &git, const Leftover &left) {
             removeWorktree(git, left);
             git.git({QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q"),
                      elsewhere.filePath(QStringLiteral("my tree")), left.own});
         },
         QStringLiteral("it is in use in the worktree"),
         [&](const TempGitRepo &git, const Leftover &) {
             EXPECT_EQ(gitIn(elsewhere.filePath(QStringLiteral("my tree")),
                             {QStringLiteral("rev-parse"), QStringLiteral("HEAD")}),
                       git.git({QStringLiteral("rev-parse"), QStringLiteral("HEAD")}).trimmed());
         }},
        {"a submodule, whose Git folder a forced removal would take",
         [](const TempGitRepo &, const Leftover &left) {
             gitIn(left.planned, {QStringLiteral("-c"), QStringLiteral("protocol.file.allow=always"),
                                  QStringLiteral("submodule"), QStringLiteral("-q"), QStringLiteral("update"),
                                  QStringLiteral("--init")});
         },
         QStringLiteral("it holds the Git folder of a submodule"),
         {},
         [&](const TempGitRepo &git) {
             const QString library = elsewhere.filePath(QStringLiteral("library"));
             gitIn(elsewhere.path(), {QStringLiteral("init"), QStringLiteral("-q"), library});
             commitIn(library);
             git.git({QStringLiteral("-c"), QStringLiteral("protocol.file.allow=always"), QStringLiteral("submodule"),
                      QStringLiteral("add"), QStringLiteral("-q"), library, QStringLiteral("lib")});
             git.git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("lib")});
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Diagnostics::clearEntries();
        TempGitRepo git(true, QStringLiteral("My Project's"));
        if (row.prepare)
            row.prepare(git);
        // The first add fails in its post-checkout hook, after Git made the
        // folder and the branch.
        git.writeHook(QStringLiteral("post-checkout"), "#!/bin/sh\nexit 1\n");
        auto app = makeModel();
        auto session = app->newFirstRunSession(app->addRepository(git.path()));
        const QString planned = GitService::managedWorktreePath(git.path(), session->id());
        const QString id = GitService::shortID(session->id());
        auto settled = [&] { return preparationSettles(*session); };
        ASSERT_TRUE(settled()) << "the first add never ended";
        ASSERT_TRUE(QFileInfo::exists(planned + QStringLiteral("/.git"))) << "the failed add left no folder";
        const Leftover left{QFileInfo(planned).canonicalFilePath(),
                            QLatin1String(GitService::managedBranchPrefix) + id, QStringLiteral("quelvar-kept-") + id};
        git.remove(QStringLiteral(".git/hooks/post-checkout"));
        row.leave(git, left);
        if (HasFatalFailure())
            return;

        QStringList notes;
        for (int round = 0; round < 4 && !session->worktreePath(); ++round) {
            app->retryFirstRunIsolation();
            ASSERT_TRUE(settled()) << "the retry never ended";
            if (session->worktreePath())
                break;
            notes << lastNoteOf(*session);
            if (!followAdvice(notes.last()))
                break;
        }
        const std::string said = notes.join(QStringLiteral("\n\n")).toStdString();
        const std::string log = Diagnostics::entries().join(u'\n').toStdString();
        ASSERT_FALSE(notes.isEmpty()) << "the first retry kept nothing";
        EXPECT_TRUE(notes.first().contains(row.noteSays)) << said;
        EXPECT_EQ(session->worktreePath(), std::optional<QString>(planned)) << said << "\n" << log;
        EXPECT_EQ(session->workspaceState(), ChatSession::WorkspaceState::ready);
        EXPECT_EQ(lastNoteOf(*session), QStringLiteral("Retry Safe Setup made the isolated workspace. The guided task "
                                                      "works in it from now on."));
        if (row.check)
            row.check(git, left);
        app->deleteSession(session);
        drainBackgroundWork();
    }
}

// The note for a worktree Git cannot tell about (its ".git" file gone)
// gives commands that run where Git answers, in a repository whose folder
// name holds a space and a quote.
TEST_F(AppModelIsolationTest, TheNoteOnWhatGitCannotTellGivesCommandsThatRun)
{
    TempGitRepo git(true, QStringLiteral("My Project's x"));
    git.writeHook(QStringLiteral("post-checkout"), "#!/bin/sh\nexit 1\n");
    auto app = makeModel();
    auto session = app->newFirstRunSession(app->addRepository(git.path()));
    const QString planned = GitService::managedWorktreePath(git.path(), session->id());
    ASSERT_TRUE(preparationSettles(*session)) << "the first add never ended";
    git.remove(QStringLiteral(".git/hooks/post-checkout"));
    ASSERT_TRUE(QFile::remove(planned + QStringLiteral("/.git")));

    app->retryFirstRunIsolation();
    ASSERT_TRUE(preparationSettles(*session)) << "the retry never ended";
    const QString note = lastNoteOf(*session);
    ASSERT_TRUE(note.contains(QStringLiteral("Git could not tell what it holds"))) << note.toStdString();
    EXPECT_TRUE(followAdvice(note));
    app->deleteSession(session);
    drainBackgroundWork();
}

namespace {

// A session of `repo` in its own worktree, with an edited tracked file and
// an untracked one: what Delete's question counts, and the user accepts to
// lose.
struct EditedWorktree {
    std::shared_ptr<ChatSession> session;
    QString folder;
    QStringList changes;
};

// Waits until an answer given now comes after the last change of the file
// at `path`, on the file system's own clock, which moves in ticks of a few
// milliseconds.
void waitForAnAnswerAfter(const QString &path)
{
    struct stat last {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &last), 0) << path.toStdString();
    const double written = std::max(double(last.st_mtim.tv_sec) + double(last.st_mtim.tv_nsec) / 1e9,
                                    double(last.st_ctim.tv_sec) + double(last.st_ctim.tv_nsec) / 1e9);
    EXPECT_TRUE(waitUntil([&] { return GitService::answerTime().unixSeconds() > written + 1e-3; }, 5000))
        << "the file system's clock did not move";
}

EditedWorktree editedWorktree(AppModel &app, const QString &repo)
{
    EditedWorktree made;
    made.session = app.createSession(app.addRepository(repo), true, true);
    EXPECT_TRUE(preparationSettles(*made.session)) << "the worktree was never made";
    made.folder = made.session->worktreePath().value_or(QString());
    EXPECT_FALSE(made.folder.isEmpty());
    writeFile(made.folder + QStringLiteral("/README.md"), "# edited in the chat\n");
    writeFile(made.folder + QStringLiteral("/notes.txt"), "notes\n");
    made.changes = GitService::previewRemoveWorktree(repo, made.folder, made.session->id()).changes;
    EXPECT_EQ(made.changes.size(), 2) << made.changes.join(QLatin1Char(' ')).toStdString();
    waitForAnAnswerAfter(made.folder + QStringLiteral("/notes.txt"));
    return made;
}

} // namespace

// Run by the test below in a process of its own, on the real store: a
// confirmed Delete while another chat's worktree add holds the repository,
// then the quit, whose deadline ends first, then the process's end.
TEST(ConfirmedDeleteChild, DeletesThenQuitsBeforeTheRemovalCanRun)
{
    const QByteArray home = qgetenv(childHomeVariable);
    if (home.isEmpty() || qgetenv(childModeVariable) != "delete")
        GTEST_SKIP() << "started by AppModelIsolationTest only";
    ScopedEnv supportFolder("QUELVAR_HOME", home);
    AppModelPorts ports = childPorts();
    std::function<void()> quit;
    ports.onTermination = [&quit](std::function<void()> handler) { quit = std::move(handler); };
    ports.quitGitWaitMs = 300;
    AppModel app(ports);
    const QString repo = qEnvironmentVariable(childRepoVariable);
    const EditedWorktree made = editedWorktree(app, repo);
    ASSERT_FALSE(HasFailure());

    RepositoryLockHolder busy(repo);
    app.deleteSession(made.session, WorktreeOnDelete{false, made.changes});
    quit();
    // The process ends as the application's does after its quit: the
    // removal still waits for the repository.
    std::_Exit(QFileInfo::exists(made.folder) ? 0 : 3);
}

// The real store, which tells what was on record when it came to delete a
// session's files.
class ProbingStorage final : public ForwardingSessionStorage {
public:
    ProbingStorage() : ForwardingSessionStorage(SessionStorage::standard()) {}
    void deleteSession(const QUuid &id) override
    {
        inner().runInOrder([this] { onRecord = GitService::confirmedRemovals(); });
        inner().deleteSession(id);
    }
    std::optional<QList<GitService::ConfirmedRemoval>> onRecord;
};

// The quit right after Delete's question waits for the worktree's removal,
// also while another chat's Git work holds the repository when it begins;
// the removal is on record before the session's files are deleted, and
// off it once it ran. The branch stays, as Delete leaves it.
TEST_F(AppModelIsolationTest, TheQuitRightAfterAConfirmedDeleteWaitsForItsRemoval)
{
    TempGitRepo git;
    std::optional<RepositoryLockHolder> busy;
    auto probing = std::make_shared<ProbingStorage>();
    AppModelPorts p = ports();
    p.storage = probing;
    p.markCleanExit = [&busy] {
        if (busy)
            busy->release();
    };
    auto app = makeModel(p);
    const EditedWorktree made = editedWorktree(*app, git.path());
    ASSERT_FALSE(HasFailure());
    const QUuid id = made.session->id();
    const QString branch = QLatin1String(GitService::managedBranchPrefix) + GitService::shortID(id);
    busy.emplace(git.path());

    app->deleteSession(made.session, WorktreeOnDelete{false, made.changes});
    EXPECT_TRUE(QFileInfo::exists(made.folder)) << "removed without the repository's lock";

    terminationHandlers->back()();
    ASSERT_TRUE(probing->onRecord) << "the session's files were never deleted";
    ASSERT_EQ(probing->onRecord->size(), 1) << "the session's files went before its removal was on record";
    GitService::ConfirmedRemoval onRecord = probing->onRecord->front();
    EXPECT_TRUE(onRecord.acceptedAt) << "the answer's time is not on record";
    onRecord.acceptedAt.reset();
    EXPECT_EQ(onRecord, (GitService::ConfirmedRemoval{id, git.path(), made.folder, made.changes, std::nullopt}));
    EXPECT_FALSE(QFileInfo::exists(made.folder)) << "the quit ended before the confirmed removal";
    EXPECT_TRUE(GitService::confirmedRemovals().isEmpty());
    EXPECT_EQ(git.gitStatus({QStringLiteral("rev-parse"), QStringLiteral("-q"), QStringLiteral("--verify"),
                             QStringLiteral("refs/heads/") + branch}),
              0)
        << "the session's branch went";
}

// A confirmed Delete whose removal the quit's deadline cut short, in a
// process that then ended, is finished at the next start: forced for the
// changes the user accepted, kept for any change made after the answer, also
// to a file whose change was accepted.
TEST_F(AppModelIsolationTest, AConfirmedDeleteTheQuitCutShortIsFinishedAtTheNextStart)
{
    struct Row {
        const char *name;
        const char *file; // written to after the answer; none for nothing
        bool append;
    };
    const Row rows[] = {
        {"only what the user accepted", nullptr, false},
        {"a new file", "later.txt", false},
        {"a line added to the accepted untracked file", "notes.txt", true},
        {"a line added to the accepted tracked file", "README.md", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScratchHome runHome;
        TempGitRepo git;
        SessionStore::releaseLock();
        Diagnostics::clearEntries();

        QProcess child;
        startChild(child, QStringLiteral("ConfirmedDeleteChild.DeletesThenQuitsBeforeTheRemovalCanRun"), runHome.path(),
                   git.path(), {{childModeVariable, QStringLiteral("delete")}});
        ASSERT_TRUE(child.waitForFinished(waitCeilingMs)) << child.readAll().toStdString();
        ASSERT_EQ(child.exitCode(), 0) << "the removal was not left waiting\n" << child.readAll().toStdString();

        const QList<GitService::ConfirmedRemoval> onRecord = GitService::confirmedRemovals();
        ASSERT_EQ(onRecord.size(), 1) << "nothing kept the user's answer";
        const QString folder = onRecord.front().worktree;
        ASSERT_TRUE(QFileInfo::exists(folder + QStringLiteral("/notes.txt")));
        const QString branch = QLatin1String(GitService::managedBranchPrefix) + GitService::shortID(onRecord.front().session);
        if (row.file) {
            QFile file(folder + QLatin1Char('/') + QLatin1String(row.file));
            ASSERT_TRUE(file.open(row.append ? QIODevice::Append : QIODevice::WriteOnly));
            file.write("written after the answer\n");
        }

        AppModelPorts p = ports();
        p.storage = SessionStorage::standard();
        p.removeLeftoverWorktrees = nullptr; // the real sweep
        auto app = makeModel(p);
        EXPECT_TRUE(app->sessions().isEmpty());
        ASSERT_TRUE(AppModel::worktreeRemovalQueue()->waitForDone(waitCeilingMs));
        ASSERT_TRUE(BlockingWork::utilityQueue()->waitForDone(waitCeilingMs));
        const QString log = Diagnostics::entries().join(u'\n');
        EXPECT_TRUE(GitService::confirmedRemovals().isEmpty());
        if (row.file) {
            EXPECT_TRUE(QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(row.file)));
            EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/notes.txt")));
            EXPECT_TRUE(log.contains(QStringLiteral("kept worktree with uncommitted changes"))) << log.toStdString();
        } else {
            EXPECT_FALSE(QFileInfo::exists(folder)) << log.toStdString();
        }
        EXPECT_TRUE(branchExists(git, branch)) << "the session's branch went";
        app.reset();
        SessionStore::waitUntilIdle();
        SessionStore::releaseLock();
    }
}

namespace {

// The child below: how it dies while its confirmed Delete's removal goes.
// "cut-deleting": at the first file deleted from the ignored "deps" folder;
// "cut-first-sign": at the first change of the worktree's folder (moved
// away, or an entry in it deleted) or of "deps".
constexpr const char *cutModeVariable = "QUELVAR_TEST_ISOLATION_CHILD_CUT";
constexpr int ignoredFiles = 20000;

// Ends this process, and the Git commands it runs, as the application's end
// does however it comes (a crash, a logout): its child-process watcher stops
// what it started, part-way.
[[noreturn]] void dieWithWhatItRuns()
{
    const pid_t self = ::getpid();
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = name.toInt(&number);
        childprocess::ProcStat stat;
        if (number && childprocess::readStat(pid, stat) && stat.parent == self)
            ::kill(pid, SIGKILL);
    }
    ::kill(self, SIGKILL);
    std::_Exit(4);
}

// Watches `folder` from a thread of its own and dies at the first sign of
// its removal that `mode` names.
void dieAsTheRemovalGoes(const QString &folder, const QByteArray &mode)
{
    const int events = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(events, 0);
    ASSERT_GE(::inotify_add_watch(events, QFile::encodeName(folder + QStringLiteral("/deps")).constData(), IN_DELETE), 0);
    if (mode == "cut-first-sign") {
        ASSERT_GE(::inotify_add_watch(events, QFile::encodeName(folder).constData(), IN_MOVE_SELF | IN_DELETE), 0);
    }
    std::thread([events] {
        char buffer[4096];
        if (::read(events, buffer, sizeof buffer) > 0)
            dieWithWhatItRuns();
    }).detach();
}

// The files of every folder under `folder`, hidden ones too.
int filesUnder(const QString &folder)
{
    int count = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

} // namespace

// Run by the test below in a process of its own, on the real store: a chat
// whose worktree holds the ignored "deps" folder an agent installed, beside
// another chat's; a confirmed Delete; death as the removal goes.
TEST(ConfirmedDeleteChild, DiesWhileTheRemovalGoes)
{
    const QByteArray home = qgetenv(childHomeVariable);
    const QByteArray mode = qgetenv(cutModeVariable);
    if (home.isEmpty() || mode.isEmpty())
        GTEST_SKIP() << "started by AppModelIsolationTest only";
    ScopedEnv supportFolder("QUELVAR_HOME", home);
    AppModel app(childPorts());
    const QString repo = qEnvironmentVariable(childRepoVariable);
    const auto other = app.createSession(app.addRepository(repo), true, true);
    ASSERT_TRUE(preparationSettles(*other));
    writeFile(other->worktreePath().value_or(QString()) + QStringLiteral("/keep.txt"), "another chat's\n");
    // With "cut-deleting" only what Git ignores: nothing for the question
    // to count.
    EditedWorktree made;
    if (mode == "cut-deleting") {
        made.session = app.createSession(app.addRepository(repo), true, true);
        ASSERT_TRUE(preparationSettles(*made.session));
        made.folder = made.session->worktreePath().value_or(QString());
    } else {
        made = editedWorktree(app, repo);
    }
    ASSERT_FALSE(HasFailure());
    const QStringList accepted = made.changes;
    QDir().mkpath(made.folder + QStringLiteral("/deps"));
    for (int i = 0; i < ignoredFiles; ++i)
        writeFile(made.folder + QStringLiteral("/deps/m%1.js").arg(i), "module.exports = 1;\n");
    ASSERT_EQ(GitService::previewRemoveWorktree(repo, made.folder, made.session->id()).changes, accepted);
    app.flushSaves();

    dieAsTheRemovalGoes(made.folder, mode);
    ASSERT_FALSE(HasFailure());
    app.deleteSession(made.session, WorktreeOnDelete{false, accepted});
    waitUntil([] { return false; }, waitCeilingMs);
    FAIL() << "the removal never began";
}

// A confirmed Delete cut while its worktree's folder goes (the quit's
// deadline, a crash, a logout) is finished at the next start: nothing of
// that worktree is left, neither files nor Git's entry, its branch stays,
// and another chat's worktree and the user's checkout are untouched.
TEST_F(AppModelIsolationTest, AConfirmedDeleteCutWhileItsFolderGoesIsFinishedAtTheNextStart)
{
    struct Row {
        const char *name;
        const char *mode;
    };
    const Row rows[] = {
        {"only ignored files, cut as they are deleted", "cut-deleting"},
        {"the accepted changes, cut at the first sign of the removal", "cut-first-sign"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A removal that ran to its end before the cut shows nothing: that
        // run is tried again.
        bool cut = false;
        for (int attempt = 0; attempt < 3 && !cut && !HasFailure(); ++attempt) {
            ScratchHome runHome;
            TempGitRepo git;
            git.write(QStringLiteral(".gitignore"), "deps/\n");
            git.commitAll(QStringLiteral("ignore what an install brings"));
            SessionStore::releaseLock();
            Diagnostics::clearEntries();

            QProcess child;
            startChild(child, QStringLiteral("ConfirmedDeleteChild.DiesWhileTheRemovalGoes"), runHome.path(), git.path(),
                       {{cutModeVariable, QString::fromLatin1(row.mode)}});
            ASSERT_TRUE(child.waitForFinished(waitCeilingMs)) << child.readAll().toStdString();
            ASSERT_EQ(child.exitStatus(), QProcess::CrashExit) << child.readAll().toStdString();

            const QList<GitService::ConfirmedRemoval> onRecord = GitService::confirmedRemovals();
            ASSERT_EQ(onRecord.size(), 1) << "nothing kept the user's answer";
            const QString folder = onRecord.front().worktree;
            const QString base = GitService::worktreesBase();
            const QStringList others = QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name).filter(
                QRegularExpression(QStringLiteral("^(?!") + QRegularExpression::escape(QFileInfo(folder).fileName()) +
                                   QStringLiteral("$)[^.]")));
            ASSERT_EQ(others.size(), 1) << others.join(u' ').toStdString();
            const QString other = QDir(base).filePath(others.front());
            cut = filesUnder(base) - filesUnder(other) > 0;
            if (!cut)
                continue;

            AppModelPorts p = ports();
            p.storage = SessionStorage::standard();
            auto app = makeModel(p);
            ASSERT_TRUE(AppModel::worktreeRemovalQueue()->waitForDone(waitCeilingMs));
            ASSERT_TRUE(BlockingWork::utilityQueue()->waitForDone(waitCeilingMs));
            ASSERT_TRUE(AppModel::worktreeRemovalQueue()->waitForDone(waitCeilingMs));
            const QString log = Diagnostics::entries().join(u'\n');

            EXPECT_FALSE(QFileInfo::exists(folder)) << log.toStdString();
            EXPECT_EQ(QDir(base).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{others})
                << "something of the removal is left in the worktrees folder\n"
                << log.toStdString();
            const QString listed = git.git({QStringLiteral("worktree"), QStringLiteral("list"), QStringLiteral("--porcelain")});
            EXPECT_FALSE(listed.contains(QFileInfo(folder).fileName())) << listed.toStdString();
            EXPECT_TRUE(GitService::confirmedRemovals().isEmpty());
            EXPECT_TRUE(branchExists(git, QLatin1String(GitService::managedBranchPrefix) +
                                              GitService::shortID(onRecord.front().session)))
                << "the session's branch went";
            EXPECT_TRUE(QFileInfo::exists(other + QStringLiteral("/keep.txt"))) << "another chat's worktree was touched";
            EXPECT_EQ(git.git({QStringLiteral("status"), QStringLiteral("--porcelain")}), QString())
                << "the user's checkout was touched";
            app.reset();
            SessionStore::waitUntilIdle();
            SessionStore::releaseLock();
        }
        EXPECT_TRUE(cut) << "every removal ran to its end before the process died: nothing was cut";
    }
}

// The quit right after a start waits for the removals on record, also when
// another chat's Git work holds their repository as it begins.
TEST_F(AppModelIsolationTest, TheQuitRightAfterAStartFinishesTheRemovalsOnRecord)
{
    TempGitRepo git;
    const QUuid id = QUuid::createUuid();
    const auto made = GitService::createManagedWorktree(git.path(), id, QStringLiteral("HEAD"));
    ASSERT_TRUE(made);
    writeFile(made->path + QStringLiteral("/notes.txt"), "notes\n");
    const QStringList changes = GitService::previewRemoveWorktree(git.path(), made->path, id).changes;
    ASSERT_EQ(changes.size(), 1);
    waitForAnAnswerAfter(made->path + QStringLiteral("/notes.txt"));
    ASSERT_TRUE(GitService::recordConfirmedRemoval({id, git.path(), made->path, changes, GitService::answerTime()}));

    std::optional<RepositoryLockHolder> busy(std::in_place, git.path());
    AppModelPorts p = ports();
    p.markCleanExit = [&busy] { busy->release(); };
    auto app = makeModel(p);
    terminationHandlers->back()();
    EXPECT_FALSE(QFileInfo::exists(made->path)) << "the quit ended before the removal on record";
    EXPECT_TRUE(GitService::confirmedRemovals().isEmpty());
    busy.reset();
}

// A removal still waiting for its repository when the quit's deadline has
// passed gives up: it does nothing as the process ends, stays on record and
// is finished at the next start.
TEST_F(AppModelIsolationTest, ARemovalStillWaitingAtTheQuitsDeadlineGivesUp)
{
    TempGitRepo git;
    std::optional<RepositoryLockHolder> busy;
    AppModelPorts p = ports();
    p.quitGitWaitMs = 300;
    auto app = makeModel(p);
    const EditedWorktree made = editedWorktree(*app, git.path());
    ASSERT_FALSE(HasFailure());
    busy.emplace(git.path());
    app->deleteSession(made.session, WorktreeOnDelete{false, made.changes});
    terminationHandlers->back()();
    busy.reset();
    ASSERT_TRUE(AppModel::worktreeRemovalQueue()->waitForDone(waitCeilingMs));
    EXPECT_TRUE(QFileInfo::exists(made.folder + QStringLiteral("/notes.txt"))) << "it acted after the deadline";
    EXPECT_EQ(GitService::confirmedRemovals().size(), 1);

    app.reset();
    SessionStore::waitUntilIdle();
    auto next = makeModel();
    ASSERT_TRUE(AppModel::worktreeRemovalQueue()->waitForDone(waitCeilingMs));
    ASSERT_TRUE(BlockingWork::utilityQueue()->waitForDone(waitCeilingMs));
    EXPECT_FALSE(QFileInfo::exists(made.folder)) << Diagnostics::entries().join(u'\n').toStdString();
    EXPECT_TRUE(GitService::confirmedRemovals().isEmpty());
}

// A removal that cannot be put on record still runs: the user's answer is
// carried out now, and only a cut would find nothing on record (the sweep
// then keeps the worktree while it holds changes).
TEST_F(AppModelIsolationTest, AConfirmedDeleteWhoseRecordCannotBeWrittenStillRuns)
{
    TempGitRepo git;
    auto app = makeModel();
    const EditedWorktree made = editedWorktree(*app, git.path());
    ASSERT_FALSE(HasFailure());
    Diagnostics::clearEntries();
    DurableFile::setWriteFailureForTesting(
        [](const QString &path) { return path.startsWith(GitService::confirmedRemovalsFolder()); });
    app->deleteSession(made.session, WorktreeOnDelete{false, made.changes});
    SessionStore::waitUntilIdle();
    DurableFile::setWriteFailureForTesting({});
    ASSERT_TRUE(AppModel::worktreeRemovalQueue()->waitForDone(waitCeilingMs));
    EXPECT_FALSE(QFileInfo::exists(made.folder));
    EXPECT_TRUE(GitService::confirmedRemovals().isEmpty());
    const QString log = Diagnostics::entries().join(u'\n');
    EXPECT_TRUE(log.contains(QStringLiteral("could not put the removal of worktree ") + made.folder)) << log.toStdString();
}
