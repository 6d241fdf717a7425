/*
 * Tests the life of sessions in the application model: when changes are saved, how stored sessions
 * are loaded and tied to repositories, and how sessions are created, isolated in Git worktrees,
 * forked and deleted. Most of this runs against a storage that records its calls and a manual
 * clock, so save times are exact. Saves run on a turn of the event loop or when the clock is
 * advanced, so a test has to settle or advance before it looks at them. The worktree tests use
 * real Git on background queues and wait for the work to come back to this thread.
 */
#include "AppModelTest.h"

#include "core/BlockingWork.h"
#include "core/TimelineEntries.h"
#include "core/Utf8File.h"
#include "services/OutputSpill.h"
#include "services/git/Worktree.h"
#include "support/FakeAgent.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace quelvar;
using namespace quelvar::test;

namespace {

using Kind = StorageCall::Kind;

class AppModelSessionsTest : public AppModelTest {
protected:
    // Lets every background Git job and its follow-up on this thread run.
    void drainBackgroundWork()
    {
        // A finished Git job hands its result to this thread, which may start another job, such as
        // removing a worktree that was just made. One pass would miss that, so both queues and the
        // loop are run several times.
        for (int i = 0; i < 4; ++i) {
            BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs);
            AppModel::worktreeRemovalQueue()->waitForDone(quelvar::test::waitCeilingMs);
            settle();
        }
    }
    // Milliseconds of the manual clock now.
    qint64 now() const { return clock.monotonic().count(); }
    // The IDs in list order, to compare with the order handed to storage.
    static QList<QUuid> ids(const AppModel &app)
    {
        QList<QUuid> out;
        for (const auto &s : app.sessions())
            out.push_back(s->id());
        return out;
    }
};

// ---- save scheduling

TEST_F(AppModelSessionsTest, FirstChangeIsSavedAtOnceThenChangesAreCoalesced)
{
    // No such folder is needed: these tests are about storage and do not use Git.
    const Repository repo = Repository::fromPath(QStringLiteral("/nonexistent/saves"));
    storage->stored = {storedSession(repo, QStringLiteral("loaded"))};
    auto app = makeModel();
    settle();
    EXPECT_TRUE(storage->calls.empty()); // loading saves nothing when nothing was re-pointed
    auto session = app->sessions().front();

    // The first change after launch: written on the next turn of the loop,
    // with the state of that moment.
    session->rename(QStringLiteral("one"));
    session->setTitle(QStringLiteral("one, then more"));
    settle();
    // The clock has not moved yet, so the save is stamped 0; both changes went into that one
    // write.
    EXPECT_EQ(storage->saveTimes(session->id()), std::vector<qint64>{0});
    EXPECT_EQ(storage->snapshots.back().title, QStringLiteral("one, then more"));

    // Five seconds later: 0.8 s after the last change of a burst.
    advance(5);
    session->rename(QStringLiteral("two"));
    advance(0.5);
    session->rename(QStringLiteral("three"));
    // The second change came at 5.5 s and restarted the 0.8 s wait, so the save is due at 6.3 s.
    // At 6.29 s there is still just the first one; the last 0.01 s brings the second.
    advance(0.79);
    EXPECT_EQ(storage->saveTimes(session->id()).size(), 1u);
    advance(0.01);
    EXPECT_EQ(storage->saveTimes(session->id()), std::vector<qint64>({0, 6300}));
    EXPECT_EQ(storage->snapshots.back().title, QStringLiteral("three"));
}

TEST_F(AppModelSessionsTest, AContinuouslyChangingSessionIsStillSavedEveryTenSeconds)
{
    const Repository repo = Repository::fromPath(QStringLiteral("/nonexistent/busy"));
    storage->stored = {storedSession(repo, QStringLiteral("busy"))};
    auto app = makeModel();
    auto session = app->sessions().front();
    // Changes come every 0.5 s from 0 to 30 s, so the 0.8 s pause never comes before the end. The
    // change at 10.0 s is not yet more than 10 s after the first save, so the one at 10.5 s is
    // written; the next follows at 21.0 s in the same way.
    for (int k = 0; k <= 60; ++k) {
        session->rename(QStringLiteral("step %1").arg(k));
        settle();
        // No step after the last change, so the clock stands at 30.0 s when the loop ends.
        if (k < 60)
            advance(0.5);
    }
    // Passes 30.8 s, when the wait after the last change runs out. The 10 s limit from the save at
    // 21.0 s would have needed a further change.
    advance(2);
    // At the first change, at the first change more than 10 s after each
    // save began, and 0.8 s after the last change.
    EXPECT_EQ(storage->saveTimes(session->id()), std::vector<qint64>({0, 10500, 21000, 30800}));
    EXPECT_EQ(storage->snapshots.back().title, QStringLiteral("step 60"));
}

TEST_F(AppModelSessionsTest, DeletingASessionDropsItsPendingSaveAndRemovesItsFiles)
{
    const Repository repo = Repository::fromPath(QStringLiteral("/nonexistent/del"));
    const SessionSnapshot a = storedSession(repo, QStringLiteral("A"));
    const SessionSnapshot b = storedSession(repo, QStringLiteral("B"));
    const SessionSnapshot c = storedSession(repo, QStringLiteral("C"));
    storage->stored = {a, b, c};
    auto app = makeModel();
    app->setSelectedSessionID(b.id);
    // The test keeps its own reference, so the session can still be looked at once the model has
    // dropped it.
    auto doomed = app->sessions()[1];
    doomed->rename(QStringLiteral("saved once"));
    settle();
    // The first rename was saved at once. After it a further change has to wait, which gives the
    // deletion a pending save to drop.
    advance(1);
    doomed->rename(QStringLiteral("waits for its debounce"));
    storage->calls.clear();

    app->deleteSession(doomed);
    EXPECT_TRUE(doomed->isShutDown());
    advance(5);
    // Five seconds would have been enough for the debounced save. Just three calls mean that it
    // was dropped and did not bring the deleted session's files back.
    ASSERT_EQ(storage->calls.size(), 3u);
    EXPECT_EQ(storage->calls[0].kind, Kind::remove);
    EXPECT_EQ(storage->calls[0].ids, QList<QUuid>{b.id});
    EXPECT_EQ(storage->calls[1].kind, Kind::order);
    // The remaining order is written as well, so the stored list no longer names the deleted
    // session.
    EXPECT_EQ(storage->calls[1].ids, QList<QUuid>({a.id, c.id}));
    EXPECT_EQ(storage->calls[2].kind, Kind::outputs);
    EXPECT_EQ(ids(*app), QList<QUuid>({a.id, c.id}));
    // The deleted session was selected: the top of the list is now.
    EXPECT_EQ(app->selectedSessionID(), a.id);

    // Another selection is left alone; the last one leaves nothing selected.
    app->setSelectedSessionID(c.id);
    app->deleteSession(app->sessions().front());
    EXPECT_EQ(app->selectedSessionID(), c.id);
    app->deleteSession(app->sessions().front());
    EXPECT_EQ(app->selectedSessionID(), std::nullopt);
    EXPECT_TRUE(app->sessions().isEmpty());
}

// Writing an empty list would erase the order of sessions that are still in storage, so a flush
// then saves nothing and just waits for the storage to finish.
TEST_F(AppModelSessionsTest, FlushWithAnEmptyListKeepsTheStoredOrder)
{
    const Repository repo = Repository::fromPath(QStringLiteral("/nonexistent/flush"));
    storage->stored = {storedSession(repo, QStringLiteral("A"))};
    auto app = makeModel();
    app->setSessions({}); // signing out empties the list in memory only
    app->flushSaves();
    EXPECT_EQ(storage->count(Kind::saveAll), 0);
    EXPECT_EQ(storage->count(Kind::order), 0);
    EXPECT_EQ(storage->count(Kind::waitIdle), 1);
}

TEST_F(AppModelSessionsTest, QuittingWithTheRealStoreWritesTheLatestStateAndKeepsTheOrder)
{
    // A copy of the fixture's ports with the real store in place of the recording one. The models
    // below share it, so each reads what the one before wrote.
    AppModelPorts p = ports();
    p.storage = SessionStorage::standard();
    auto app = makeModel(p);
    const Repository repo = app->addRepository(QStringLiteral("/nonexistent/real"));
    auto first = app->createSession(repo, false, true);
    auto second = app->createSession(repo, false, true);
    settle();
    // Lets the saves of the creation pass, so the rename that follows is waiting for its debounce
    // when the application quits.
    advance(1);
    first->rename(QStringLiteral("latest"));
    // Quitting, as the model sees it: the handler it registered has to write the pending rename
    // before it returns.
    terminationHandlers->front()();
    // Gone before the next model starts, so the reopened state can come from the store alone.
    app.reset();

    auto reopened = makeModel(p);
    ASSERT_EQ(reopened->sessions().size(), 2);
    // New sessions go to the top of the list, so the second one comes first and the renamed one
    // after it.
    EXPECT_EQ(reopened->sessions()[0]->id(), second->id());
    EXPECT_EQ(reopened->sessions()[1]->title(), QStringLiteral("latest"));
    EXPECT_EQ(reopened->selectedSessionID(), std::nullopt);

    // Signing out and quitting leaves the stored sessions and their order.
    reopened->setSessions({});
    reopened->flushSaves();
    // A third model reads the store afresh and finds both sessions in their order, so the flush of
    // the empty list did no harm.
    auto again = makeModel(p);
    EXPECT_EQ(ids(*again), QList<QUuid>({second->id(), first->id()}));
}

// ---- loading and re-pointing

TEST_F(AppModelSessionsTest, LoadedSessionsArePointedAtTheRegisteredRepository)
{
    QTemporaryDir dir;
    const QString registeredPath = dir.filePath(QStringLiteral("registered"));
    const QString unregisteredPath = dir.filePath(QStringLiteral("unregistered"));
    QDir().mkpath(registeredPath);
    QDir().mkpath(unregisteredPath);
    // A symbolic link gives the registered folder a second path, as when a repository was once
    // opened through an alias.
    ASSERT_TRUE(QFile::link(registeredPath, dir.filePath(QStringLiteral("alias"))));

    const Repository registered = Repository::fromPath(registeredPath);
    // Written straight into the settings before the model is made, so that the model loads it as a
    // repository registered earlier.
    settings()->setValue(QLatin1String(AppModel::repositoriesKey), *encodeJsonBytes(QList<Repository>{registered}));
    // Kept to show later that loading does not rewrite the setting.
    const QByteArray storedRepositories = settings()->value(QLatin1String(AppModel::repositoriesKey)).toByteArray();

    // Another path to the registered folder, with a trailing slash as well; the session is
    // expected to end up with the registered repository.
    const Repository viaAlias = Repository::fromPath(dir.filePath(QStringLiteral("alias/")));
    // Has the registered ID but another name. Matching by ID comes first, so the session keeps
    // this older copy.
    const Repository sameID = [&] {
        Repository r = registered;
        r.name = QStringLiteral("an older copy");
        return r;
    }();
    const Repository firstOfUnregistered = Repository::fromPath(unregisteredPath);
    // The same folder spelled with "/." at the end. It is not registered either, so this session
    // has to join the repository that the one before it brings in.
    const Repository secondOfUnregistered = Repository::fromPath(unregisteredPath + QStringLiteral("/."));
    // A folder that does not exist. Its session keeps the repository as stored, and nothing is
    // added to the list for it.
    const Repository gone = Repository::fromPath(dir.filePath(QStringLiteral("gone")));
    storage->stored = {
        storedSession(viaAlias, QStringLiteral("alias")),
        storedSession(sameID, QStringLiteral("same id")),
        storedSession(firstOfUnregistered, QStringLiteral("first unregistered")),
        storedSession(secondOfUnregistered, QStringLiteral("second unregistered")),
        storedSession(gone, QStringLiteral("gone")),
    };

    auto app = makeModel();
    settle();
    const auto &s = app->sessions();
    ASSERT_EQ(s.size(), 5);
    EXPECT_EQ(s[0]->repo(), registered);
    EXPECT_EQ(s[1]->repo(), sameID); // same id: left as it is
    EXPECT_EQ(s[2]->repo(), firstOfUnregistered);
    EXPECT_EQ(s[3]->repo(), firstOfUnregistered);
    EXPECT_EQ(s[4]->repo(), gone);
    // Two entries for five sessions: the registered one and one for both spellings of the
    // unregistered folder.
    EXPECT_EQ(app->repositories(), QList<Repository>({registered, firstOfUnregistered}));
    // The appended repository is only in memory until the next list write.
    EXPECT_EQ(settings()->value(QLatin1String(AppModel::repositoriesKey)).toByteArray(), storedRepositories);

    // Something was re-pointed: the order and every session are written.
    EXPECT_EQ(storage->calls.front().kind, Kind::order);
    EXPECT_EQ(storage->calls.front().ids, ids(*app));
    // All five are saved, also the three whose repository stayed as it was.
    EXPECT_EQ(storage->count(Kind::save), 5);
    EXPECT_EQ(app->selectedSessionID(), std::nullopt);
}

TEST_F(AppModelSessionsTest, RestoredSessionsReadTheirRepositoryOnceTheFirstWindowIsDrawn)
{
    TempGitRepo repo;
    // A new file that is not committed, so that a read of the repository has one changed file to
    // count.
    repo.write(QStringLiteral("new.txt"), "x\n");
    storage->stored = {storedSession(Repository::fromPath(repo.path()), QStringLiteral("stored"))};
    for (const bool window : {false, true}) {
        SCOPED_TRACE(window ? "a window holds the read until its first paint" : "no window");
        auto app = makeModel();
        // Has to come before the loop first turns, since the reads would otherwise start in the
        // drain below.
        if (window)
            app->holdDeferredStartup();
        drainBackgroundWork();
        const auto session = app->sessions().at(0);
        if (window) {
            // The queues have been drained and there is still no branch, so the read was really
            // held back and was not just slow.
            EXPECT_EQ(session->branch(), std::nullopt);
            app->releaseDeferredStartup();
            drainBackgroundWork();
        }
        EXPECT_EQ(session->branch(), QStringLiteral("main"));
        EXPECT_EQ(session->changedFileCount(), 1);
    }
}

// ---- creation

TEST_F(AppModelSessionsTest, ANewSessionTakesTheDefaultsGoesFirstAndIsStoredAtOnce)
{
    auto app = makeModel();
    // The catalog holds one model with a token limit and one without, to show where a session's
    // context window comes from.
    BrenvaldiumModel known;
    known.id = QStringLiteral("brenvaldium/known");
    known.maxInputTokens = 400000;
    BrenvaldiumModel noLimit;
    noLimit.id = QStringLiteral("brenvaldium/unlimited");
    app->setModels({known, noLimit});
    app->setEngineKind(EngineKind::exec);
    app->setWireAPI(WireAPI::responses);
    const Repository repo = app->addRepository(QStringLiteral("/nonexistent/new"));

    // Columns are the selected model, the model the session gets and its context window. An empty
    // selection takes the fallback; an ID missing from the catalog is used as it stands, without a
    // window.
    struct Case {
        QString selected;
        QString model;
        std::optional<qint64> window;
    } cases[] = {
        {QString(), QLatin1String(AppModel::fallbackModelID), std::nullopt},
        {known.id, known.id, 400000},
        {noLimit.id, noLimit.id, std::nullopt},
        {QStringLiteral("not/in-catalog"), QStringLiteral("not/in-catalog"), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model.toStdString());
        // Cleared for each case, so that the first call seen belongs to this creation.
        storage->calls.clear();
        app->setSelectedModelID(c.selected);
        // The second argument asks for an isolated workspace and the third allows the repository
        // checkout as a fallback. Without isolation there is nothing to prepare.
        auto session = app->createSession(repo, false, true);
        EXPECT_EQ(session->modelID(), c.model);
        EXPECT_EQ(session->advertisedContextWindow(), c.window);
        EXPECT_EQ(session->engineKind(), EngineKind::exec);
        EXPECT_EQ(session->wireAPI(), WireAPI::responses);
        EXPECT_EQ(session->title(), QStringLiteral("New session"));
        EXPECT_EQ(app->sessions().front(), session);
        EXPECT_EQ(app->selectedSession(), session);
        ASSERT_FALSE(storage->calls.empty());
        // The order is written within the call, with the new session first; the session itself
        // follows on the next turn of the loop.
        EXPECT_EQ(storage->calls.front().kind, Kind::order);
        EXPECT_EQ(storage->calls.front().ids.front(), session->id());
        settle();
        // One save with the current time: a new session does not wait for the debounce, even right
        // after another one was saved.
        EXPECT_EQ(storage->saveTimes(session->id()), std::vector<qint64>{now()});
    }
}

// ---- isolated workspaces (real Git)

class AppModelWorkspaceTest : public AppModelSessionsTest {
protected:
    // True once preparation has ended, whether it worked or not, so tests check the worktree
    // afterwards.
    static bool prepared(const ChatSession &s) { return !s.workspacePreparationInProgress(); }
    // Empty when there are no entries or when the last one is not a note, so a comparison fails
    // cleanly instead of reading a null pointer.
    static QString lastNote(const ChatSession &s)
    {
        const NoteEntry *note = s.entries().isEmpty() ? nullptr : s.entries().back().as<NoteEntry>();
        return note ? note->text() : QString();
    }
    // Git prints nothing when no branch matches the name, so an empty answer means that the branch
    // is not there. Callers may use this after the session is gone, as it needs just the ID.
    static bool hasBranch(const TempGitRepo &repo, const QUuid &id)
    {
        return !repo.git({"branch", "--list", QStringLiteral("brenvaldium/") + GitService::shortID(id)})
                    .trimmed()
                    .isEmpty();
    }
};

TEST_F(AppModelWorkspaceTest, FailedPreparationFallsBackOrTurnsTheGuidedSessionReadOnly)
{
    QTemporaryDir plain; // not a Git repository
    auto app = makeModel();
    const Repository repo = app->addRepository(plain.path());
    struct Case {
        bool allowFallback;
        SandboxMode sandbox;
        const char *note;
    } cases[] = {
        {true, SandboxMode::dangerFullAccess,
         "The isolated workspace could not be created. This session will use the repository checkout."},
        {false, SandboxMode::readOnly,
         "The guided task could not create its isolated workspace. Your repository was not changed. You can retry "
         "setup or dismiss the guide."},
    };
    // The most open sandbox, so that the two outcomes differ: the fallback keeps it, the guided
    // session is put on read-only.
    app->setSandbox(SandboxMode::dangerFullAccess);
    for (const Case &c : cases) {
        // Preparation always starts here and then fails, because the folder is no Git repository.
        // The third argument decides what the failure leads to.
        auto session = app->createSession(repo, true, c.allowFallback);
        EXPECT_TRUE(session->workspacePreparationInProgress());
        ASSERT_TRUE(waitUntil([&] { return prepared(*session); }));
        EXPECT_EQ(session->worktreePath(), std::nullopt);
        EXPECT_EQ(session->sandbox(), c.sandbox);
        EXPECT_EQ(lastNote(*session), QString::fromUtf8(c.note));
        // Both cases still point at the repository folder, which is why the guided session must
        // not be able to write.
        EXPECT_EQ(session->workingURL().toLocalFile(), plain.path());
    }
}

TEST_F(AppModelWorkspaceTest, AGuidedSessionThatFallsBackStartsItsAgentReadOnly)
{
    // A repository without a commit has nothing to make a worktree from.
    TempGitRepo empty(false);
    test::FakeAgent fake;
    fake.setScenario(QByteArray("{}"));
    const QString key = QStringLiteral("bv-test-key-0123456789");
    // Two ways to ask for an agent while the folder is still being prepared. A warm-up runs no
    // turn, so it expects an empty list; a prompt runs one, in the read-only sandbox.
    struct Case {
        const char *what;
        std::function<void(ChatSession &)> whilePreparing;
        QStringList turns; // the sandbox of each turn the agent runs
    } cases[] = {
        {"the chat screen's warm-up", [&](ChatSession &s) { s.prewarm(key, test::FakeAgent::executable()); }, {}},
        {"a prompt", [&](ChatSession &s) { s.send(QStringLiteral("look around"), {}, key, test::FakeAgent::executable()); },
         {QStringLiteral("read-only")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto app = makeModel();
        app->setEngineKind(EngineKind::appServer);
        const Repository repo = app->addRepository(empty.path());
        // The fake agent's runs add up over the cases, so this case's run is the one at this
        // index.
        const int runsBefore = fake.runs().size();
        auto session = app->newFirstRunSession(repo);
        ASSERT_TRUE(session->workspacePreparationInProgress());
        // Asked for while preparation is in progress; the request has to be kept and carried out
        // once the folder is settled.
        c.whilePreparing(*session);
        EXPECT_EQ(fake.runs().size(), runsBefore) << "no agent before the folder is settled";

        // Read anew at each call because the record grows while the agent runs. value() gives an
        // empty run as long as there is none at that index.
        const auto agent = [&] { return fake.runs().value(runsBefore); };
        ASSERT_TRUE(waitUntil([&] { return !agent().withMethod(QStringLiteral("thread/start")).isEmpty(); }));
        EXPECT_EQ(agent().cwd, empty.path());
        const QJsonObject start = agent().withMethod(QStringLiteral("thread/start")).at(0);
        // The sandbox sent to the agent is checked, not just the session's own setting: one read
        // before preparation failed would be too open.
        EXPECT_EQ(start[QStringLiteral("params")][QStringLiteral("sandbox")].toString(), QStringLiteral("read-only"));
        EXPECT_EQ(session->sandbox(), SandboxMode::readOnly);
        // The turn has to end before its sandbox list is compared, or the list could still be
        // incomplete.
        ASSERT_TRUE(waitUntil([&] { return session->status() != SessionStatus::running; }));
        EXPECT_EQ(agent().turnSandboxes, c.turns);

        // Noted before the shutdown, so the test can watch that very process end.
        const test::SeenProcess pid = agent().process();
        session->shutdown();
        EXPECT_TRUE(waitUntil([&] { return !pid.alive(); }, test::fakeEndedWithinMs));
    }
}

TEST_F(AppModelWorkspaceTest, AGuidedSessionGetsItsWorktreeAndAWritableSandbox)
{
    TempGitRepo git;
    // Left uncommitted. The worktree is made from the last commit, so it has README.md but not
    // this file.
    git.write(QStringLiteral("dirty.txt"), "not committed");
    auto app = makeModel();
    // The guided session must get workspaceWrite in spite of this default, because it has a folder
    // of its own to write in.
    app->setSandbox(SandboxMode::readOnly);
    const Repository repo = app->addRepository(git.path());
    auto session = app->createSession(repo, true, false);
    // Given the long ceiling, since real Git commands run in between.
    ASSERT_TRUE(waitUntil([&] { return prepared(*session); }, quelvar::test::waitCeilingMs));
    ASSERT_TRUE(session->worktreePath());
    EXPECT_EQ(*session->worktreePath(), GitService::managedWorktreePath(git.path(), session->id()));
    EXPECT_TRUE(QFileInfo(*session->worktreePath() + QStringLiteral("/README.md")).exists());
    EXPECT_FALSE(QFileInfo(*session->worktreePath() + QStringLiteral("/dirty.txt")).exists());
    EXPECT_EQ(session->sandbox(), SandboxMode::workspaceWrite);
    EXPECT_TRUE(hasBranch(git, session->id()));
    advance(1); // the session was saved at its creation: this save waits
    EXPECT_EQ(storage->snapshots.back().worktreePath, session->worktreePath());

    // Preparing again leaves the worktree it has.
    const auto entries = session->entries().size();
    // The session already has a worktree, so this returns without starting a job or adding a note;
    // the path and the number of entries stay the same.
    app->prepareIsolatedWorkspace(session, git.path(), true);
    EXPECT_FALSE(session->workspacePreparationInProgress());
    EXPECT_EQ(*session->worktreePath(), GitService::managedWorktreePath(git.path(), session->id()));
    EXPECT_EQ(session->entries().size(), entries);

    // Deleting it removes the worktree folder and keeps the branch.
    const QString folder = *session->worktreePath();
    // Removal runs in the background on a queue of its own, so the folder is checked after the
    // drain. The branch stays, and with it whatever was committed there.
    app->deleteSession(session);
    drainBackgroundWork();
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(hasBranch(git, session->id()));
}

TEST_F(AppModelWorkspaceTest, DeletingASessionWhileItsWorktreeIsMadeRemovesTheWorktree)
{
    TempGitRepo git;
    auto app = makeModel();
    const Repository repo = app->addRepository(git.path());
    auto session = app->createSession(repo, true, true);
    // The ID and the folder are worked out now, because the session is let go before its worktree
    // exists.
    const QUuid id = session->id();
    const QString folder = GitService::managedWorktreePath(git.path(), id);
    app->deleteSession(session);
    // Gives up the test's own reference, so it does not keep the deleted session alive while Git
    // is still at work.
    session.reset();
    // Cleared after the deletion's own calls. A call recorded from here on would mean that the end
    // of the preparation had written the session back.
    storage->calls.clear();

    // Git makes the worktree (its branch stays), then it is removed again.
    drainBackgroundWork();
    EXPECT_TRUE(hasBranch(git, id));
    EXPECT_FALSE(QFileInfo::exists(folder));
    // Git's list of worktrees is checked as well as the folder: an entry left there would outlast
    // the folder.
    EXPECT_FALSE(git.git({"worktree", "list"}).contains(folder));
    advance(5);
    EXPECT_TRUE(storage->calls.empty()); // the session is not written again
}

// The guided session never works in the checkout: one stored without its
// worktree comes back as a session whose worktree could not be made, not as
// a session of the checkout; the other sessions are unaffected.
TEST_F(AppModelWorkspaceTest, AGuidedSessionStoredWithoutItsWorktreeComesBackFailed)
{
    TempGitRepo git;
    Repository repo;
    {
        // A short-lived model registers the repository; the models made later load it from the
        // settings, so the sessions below refer to a known repository.
        auto first = makeModel();
        repo = first->addRepository(git.path());
    }
    const SessionSnapshot guided = storedSession(repo, QStringLiteral("Guided"));
    const SessionSnapshot plain = storedSession(repo, QStringLiteral("Plain"));
    SessionSnapshot isolated = storedSession(repo, QStringLiteral("Isolated"));
    isolated.worktreePath = git.path(); // any folder that is there
    // Just the pinned session is held to its worktree. Once the guide is dismissed, the same
    // stored session is ready like the others and works in the checkout.
    const struct {
        const char *name;
        std::optional<QUuid> pinned;
        ChatSession::WorkspaceState guidedState;
    } cases[] = {
        {"the guide's session", guided.id, ChatSession::WorkspaceState::failed},
        {"the guide dismissed", std::nullopt, ChatSession::WorkspaceState::ready},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A temporary model that stores the guide's session ID and is gone at the end of the
        // statement. The model under test then reads the ID as it starts.
        makeModel()->setFirstRunGuideSessionID(c.pinned);
        storage->stored = {guided, plain, isolated};
        auto app = makeModel();
        ASSERT_EQ(app->sessions().size(), 3);
        EXPECT_EQ(app->sessions().at(0)->workspaceState(), c.guidedState);
        // A plain session has no worktree either, yet it is ready: the missing worktree matters
        // for the guide's session and not in general.
        EXPECT_EQ(app->sessions().at(1)->workspaceState(), ChatSession::WorkspaceState::ready);
        EXPECT_EQ(app->sessions().at(2)->workspaceState(), ChatSession::WorkspaceState::ready);
        // Lets the background reads of the loaded sessions finish before this round's model is
        // destroyed.
        drainBackgroundWork();
    }
}

// ---- forks and branches

class AppModelForkTest : public AppModelSessionsTest {
protected:
    // A session of three turns: prompt and reply each.
    std::shared_ptr<ChatSession> threeTurns(AppModel &app)
    {
        // The entries end up as prompts at 0, 2 and 4 with their replies at 1, 3 and 5. Tests pick
        // rows by these indices.
        auto source = app.createSession(app.addRepository(QStringLiteral("/nonexistent/fork")), false, true);
        for (int turn = 1; turn <= 3; ++turn) {
            source->appendEntry(TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("prompt %1").arg(turn))));
            source->appendEntry(TimelineEntry(std::make_shared<AssistantEntry>(QStringLiteral("reply-%1").arg(turn),
                                                                               QStringLiteral("answer %1").arg(turn),
                                                                               false)));
        }
        return source;
    }
    // One text per prompt, reply or note, in order. Entries of other kinds are left out, so the
    // result can be shorter than the list of entries.
    static QStringList texts(const ChatSession &s)
    {
        QStringList out;
        for (const TimelineEntry &e : s.entries()) {
            if (const auto *u = e.as<UserEntry>())
                out << u->text();
            else if (const auto *a = e.as<AssistantEntry>())
                out << a->text();
            else if (const auto *n = e.as<NoteEntry>())
                out << n->text();
        }
        return out;
    }
};

TEST_F(AppModelForkTest, ForkTitles)
{
    // Titles are cut at 80 characters: 78 and the two of " (" fill them, and the label is lost.
    // The default title New session is shortened to Session first; the match is case-sensitive, so
    // new session stays whole.
    const QString long78(78, u'x');
    const struct {
        QString source;
        QString label;
        QString fork;
    } cases[] = {
        {"New session", "fork", "Session (fork)"},
        {"Fix login", "fork", "Fix login (fork)"},
        {"Fix login (fork)", "fork", "Fix login (fork) (fork)"},
        {"Fix login", "branch", "Fix login (branch)"},
        {long78, "fork", long78 + " ("},
        {"new session", "fallback", "new session (fallback)"},
    };
    // The source title is printed with a failure, since the rows have no names of their own.
    for (const auto &c : cases)
        EXPECT_EQ(AppModel::forkTitle(c.source, c.label), c.fork) << c.source.toStdString();
}

TEST_F(AppModelForkTest, BranchCopiesThroughTheEndOfTheChosenTurn)
{
    auto app = makeModel();
    auto source = threeTurns(*app);
    const QString note = QStringLiteral("— forked from a previous conversation —");
    // Taken once from the source, which the branches leave unchanged, so the same rows serve all
    // the cases.
    const QList<TimelineEntry> rows = source->entries();
    // The whole turn is copied, whichever of its rows is chosen. Row 0 is a prompt and brings its
    // reply, row 1. Row 3 is the second reply, so rows 0 to 3 are copied. Each branch then ends
    // with the note.
    const struct {
        int from;
        QStringList expected;
    } cases[] = {
        {0, {"prompt 1", "answer 1", note}},
        {4, {"prompt 1", "answer 1", "prompt 2", "answer 2", "prompt 3", "answer 3", note}},
        {3, {"prompt 1", "answer 1", "prompt 2", "answer 2", note}}, // a reply: up to the next prompt
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from);
        auto fork = app->branchSession(*source, rows[c.from].id());
        ASSERT_NE(fork, nullptr);
        EXPECT_EQ(texts(*fork), c.expected);
        EXPECT_EQ(fork->title(), QStringLiteral("Session (branch)"));
        EXPECT_EQ(fork->entries().back().as<NoteEntry>()->systemImage(), QStringLiteral("arrow.triangle.branch"));
    }

    const auto count = app->sessions().size();
    // An unknown entry ID gives no branch at all, and no half-made session is left in the list.
    EXPECT_EQ(app->branchSession(*source, QStringLiteral("no-such-entry")), nullptr);
    EXPECT_EQ(app->sessions().size(), count);
}

TEST_F(AppModelForkTest, AForkIsAnIndependentCopyListedFirstAndSelected)
{
    auto app = makeModel();
    auto source = threeTurns(*app);
    // No longer the default title, so the fork's title keeps the whole name and adds the label.
    source->rename(QStringLiteral("Fix login"));
    source->setGoal(QStringLiteral("ship it"));
    source->setGoalPaused(true);
    source->setReasoningEffort(ReasoningEffort::high);
    source->setApprovalPolicy(ApprovalPolicy::onFailure);
    // Comes after setApprovalPolicy() and replaces its onFailure with never, which is what the
    // fork is expected to have.
    source->setTrustProfile(TrustProfile::trustedProject); // policy never
    source->setAdvertisedContextWindow(123456);
    // The pin and the worktree belong to the source alone; the checks below expect the fork to
    // have neither.
    source->setIsPinned(true);
    source->setWorktreePath(QStringLiteral("/nonexistent/worktree"));
    // Lets the source's own saves go out first, so that the calls recorded afterwards come from
    // the fork.
    settle();
    storage->calls.clear();

    auto fork = app->branch(*source, source->entries(), QStringLiteral("fork"));
    EXPECT_EQ(fork->title(), QStringLiteral("Fix login (fork)"));
    EXPECT_EQ(app->sessions().front(), fork);
    EXPECT_EQ(app->selectedSessionID(), fork->id());
    EXPECT_NE(fork->id(), source->id());
    EXPECT_EQ(fork->repo(), source->repo());
    EXPECT_EQ(fork->modelID(), source->modelID());
    EXPECT_EQ(fork->approvalPolicy(), ApprovalPolicy::never);
    EXPECT_EQ(fork->trustProfile(), TrustProfile::trustedProject);
    EXPECT_EQ(fork->advertisedContextWindow(), 123456);
    EXPECT_EQ(fork->goal(), source->goal());
    EXPECT_EQ(fork->reasoningEffort(), ReasoningEffort::high);
    EXPECT_FALSE(fork->isPinned());
    EXPECT_EQ(fork->worktreePath(), std::nullopt); // isolation off: the checkout
    EXPECT_FALSE(fork->workspacePreparationInProgress());

    // Other objects with the content a stored session holds: replies keep
    // their ids, prompts get new ones as any restored prompt does. A change
    // to one session does not reach the other.
    ASSERT_EQ(fork->entries().size(), source->entries().size() + 1);
    // Runs over the source's entries; the fork has one more, the note at its end.
    for (qsizetype i = 0; i < source->entries().size(); ++i) {
        // Different objects behind equal content. A shared one would let an edit in either session
        // show up in the other.
        EXPECT_NE(fork->entries()[i].object(), source->entries()[i].object());
        EXPECT_EQ(fork->entries()[i].kind(), source->entries()[i].kind());
        if (source->entries()[i].kind() == TimelineEntry::Kind::assistant) {
            EXPECT_EQ(fork->entries()[i].id(), source->entries()[i].id());
        }
    }
    // Entry 1 is the first reply. It is changed in the fork and read in the source, to show that
    // the text itself is not shared.
    fork->entries()[1].as<AssistantEntry>()->setText(QStringLiteral("changed in the fork"));
    EXPECT_EQ(source->entries()[1].as<AssistantEntry>()->text(), QStringLiteral("answer 1"));
    EXPECT_EQ(source->title(), QStringLiteral("Fix login"));

    // Stored at once, listed first; the repository is not stamped.
    EXPECT_EQ(storage->calls.front().kind, Kind::order);
    EXPECT_EQ(storage->calls.front().ids.front(), fork->id());
    settle();
    // One save on the next turn of the loop, although the fork was filled with several entries.
    EXPECT_EQ(storage->saveTimes(fork->id()).size(), 1u);

    // A fork of the fork ends with two notes.
    auto again = app->branch(*fork, fork->entries(), QStringLiteral("fork"));
    EXPECT_EQ(again->title(), QStringLiteral("Fix login (fork) (fork)"));
    // The first fork's note is copied like any other entry, and the second fork adds its own after
    // it.
    const QStringList copied = texts(*again);
    EXPECT_EQ(copied.mid(copied.size() - 2),
              QStringList({"— forked from a previous conversation —", "— forked from a previous conversation —"}));
}

TEST_F(AppModelForkTest, WithIsolationOnAForkGetsItsOwnWorktreeFromHead)
{
    TempGitRepo git;
    auto app = makeModel();
    // Created before isolation is switched on and without asking for it, so just the fork gets a
    // worktree.
    auto source = app->createSession(app->addRepository(git.path()), false, true);
    // Written to the checkout and not committed. The fork starts from the last commit, so the file
    // must be missing in its worktree.
    git.write(QStringLiteral("uncommitted.txt"), "x");
    app->setIsolateSessions(true);
    auto fork = app->branch(*source, source->entries(), QStringLiteral("fork"));
    ASSERT_TRUE(waitUntil([&] { return !fork->workspacePreparationInProgress(); }, quelvar::test::waitCeilingMs));
    ASSERT_TRUE(fork->worktreePath());
    EXPECT_TRUE(QFileInfo::exists(*fork->worktreePath() + QStringLiteral("/README.md")));
    EXPECT_FALSE(QFileInfo::exists(*fork->worktreePath() + QStringLiteral("/uncommitted.txt")));
    // Finishes the remaining Git jobs before the repository and the model go out of scope.
    drainBackgroundWork();
}

// Every kind of fork gives its commands' spilled logs a second name in the
// fork's own folder: the whole output is there after the source and its
// folder are deleted, and at the path a restart reads it from.
TEST_F(AppModelForkTest, AForkKeepsTheWholeOutputOfItsSpilledCommands)
{
    QString whole;
    // Each line has 19 characters, so the loop stops after 15,790 lines with 300,010, enough for
    // the output to be spilled to a file. The numbers differ from line to line, so a lost or
    // doubled part would show in the comparison.
    for (int line = 0; whole.size() < 300'000; ++line)
        whole += QStringLiteral("output line %1\n").arg(line, 6, 10, QLatin1Char('0'));
    whole += QStringLiteral("last line");
    // Has a slash, which a file name cannot hold, so the path of the log has to come from
    // logFilePath() and not from the bare ID.
    const QString entryID = QStringLiteral("call/7");
    const struct {
        const char *name; // the menus, the palette, "/fork" and a device all call branch()
        std::function<std::shared_ptr<ChatSession>(AppModel &, ChatSession &)> fork;
    } cases[] = {
        {"Fork Session", [](AppModel &a, ChatSession &s) { return a.branch(s, s.entries(), QStringLiteral("fork")); }},
        {"Branch from here", [](AppModel &a, ChatSession &s) { return a.branchSession(s, s.entries().first().id()); }},
        {"recovery fork", [](AppModel &a, ChatSession &s) { return a.forkForModelRecovery(s); }},
    };
    auto app = makeModel();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto source = app->createSession(app->addRepository(QStringLiteral("/nonexistent/spill")), false, true);
        source->appendEntry(TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("build it"))));
        auto command = std::make_shared<CommandEntry>(entryID, QStringLiteral("make"), whole, QStringLiteral("completed"));
        command->setExitCode(0);
        source->appendEntry(TimelineEntry(command));
        // Spilling is finished in the background; spilledBytes() turns positive once the log is
        // there, and a fork made earlier would have no file to share.
        OutputSpill::spillIfNeeded(command.get(), source->id());
        ASSERT_TRUE(waitUntil([&] { return command->spilledBytes() > 0; }));
        // Checks the source first, so that a later mismatch points at the fork and not at the
        // spilling.
        ASSERT_EQ(command->spilledOutput(OutputSpill::outputsDir()), whole);

        auto fork = c.fork(*app, *source);
        ASSERT_NE(fork, nullptr);
        std::shared_ptr<CommandEntry> copied;
        // Found by its ID, which the copy of a command shares with the original; its place in the
        // list is not the same for each kind of fork.
        for (const TimelineEntry &entry : fork->entries())
            if (entry.id() == entryID)
                copied = entry.shared<CommandEntry>();
        ASSERT_NE(copied, nullptr);
        const QString own = OutputSpill::logFilePath(fork->id(), entryID);
        // The second name is made in the background as well. The wait covers that work and
        // settle() lets its result reach the entry before the path is read.
        OutputSpill::waitUntilIdle();
        settle();
        EXPECT_EQ(copied->spilledOutputPath(), own);

        // Kept because the session is released before its folder is deleted.
        const QUuid sourceID = source->id();
        app->deleteSession(source);
        source.reset();
        // The output folder is deleted directly, since the fixture's storage just records the
        // request that deleteSession() makes.
        OutputSpill::deleteOutputs(sourceID);
        OutputSpill::waitUntilIdle();
        // The checks below mean something only when the source's folder is really gone, hence an
        // ASSERT.
        ASSERT_FALSE(QFileInfo::exists(OutputSpill::sessionFolder(sourceID)));

        // The log's content is still there under its second name: removing one name of a linked
        // file leaves the data to the other.
        EXPECT_EQ(copied->spilledOutput(OutputSpill::outputsDir()), whole);
        EXPECT_EQ(copied->fullOutput(OutputSpill::outputsDir()).size(), whole.size());
        // Reads the file by its path, without the entry's help, as a later start would have to.
        EXPECT_EQ(readUtf8File(own), whole) << "a restart reads the fork's own folder";
        EXPECT_EQ(copied->output(), command->output()) << "the tail stays as it was";
    }
}

TEST_F(AppModelSessionsTest, SessionCallbacksReachTheNotifierAndTheHealthRecord)
{
    auto app = makeModel();
    auto session = app->createSession(app->addRepository(QStringLiteral("/nonexistent/cb")), false, true);
    // createSession() connects the callbacks. Checked first because calling an empty std::function
    // throws.
    ASSERT_TRUE(session->onTurnFinished);
    // Called directly, so no agent has to run; the notifier must get the session's ID and the
    // result unchanged.
    session->onTurnFinished(*session, true);
    ASSERT_EQ(notifier->finished.size(), 1u);
    EXPECT_EQ(notifier->finished.front(), std::make_pair(session->id(), true));

    // Two failures reported for the same model are enough to mark it as degraded.
    session->onCapacityFailure(QStringLiteral("m"));
    session->onCapacityFailure(QStringLiteral("m"));
    EXPECT_TRUE(app->isModelDegraded(QStringLiteral("m")));
}

} // namespace
