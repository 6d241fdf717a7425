/*
 * Checks what BackgroundActivity reports about an AppModel: its count, running sessions, subagent
 * rows, summary text and changed signal. Each test gets a new model, lists sessions in it through
 * session(), gives them statuses or runs, and then reads the activity. The tests of the signal let
 * the event loop settle before they count, because changes are told later than the setter that
 * caused them. The last test replaces hand-set statuses with turns of a fake agent process, held
 * at a gate so that the running state can be seen.
 */
#include "AppModelTest.h"
#include "ChatSessionTestSupport.h"

#include "state/ArenaController.h"
#include "state/BackgroundActivity.h"
#include "state/SubagentRun.h"
#include "support/FakeAgent.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quelvar {
namespace {

using test::AppModelTest;
using test::waitUntil;

class BackgroundActivityTest : public AppModelTest {
protected:
    void SetUp() override { app = makeModel(); }
    // The order counts: the sessions are shut down while the model still lists them, then the
    // model goes, and background work is drained before the base fixture takes down its own part.
    void TearDown() override
    {
        for (const auto &session : app->sessions())
            session->shutdown();
        app.reset();
        test::drainBackgroundWork();
        AppModelTest::TearDown();
    }

public: // the cases' arrangements use these
    // A listed session titled `title`; the newest is listed first.
    std::shared_ptr<ChatSession> session(const QString &title, SessionStatus status = SessionStatus::idle)
    {
        auto s = app->createSession(test::repositoryAt(folder.path()), false, false);
        s->setTitle(title);
        s->setStatus(status);
        return s;
    }
    static std::shared_ptr<SubagentRun> run(const QString &profile, SubagentStatus status)
    {
        auto r = std::make_shared<SubagentRun>(profile, QStringLiteral("task of ") + profile);
        r->setStatus(status);
        return r;
    }
    QStringList runningTitles(const BackgroundActivity &activity) const
    {
        QStringList out;
        for (const auto &s : activity.runningSessions())
            out << s->title();
        return out;
    }
    // "<session title>/<profile>" per subagent row.
    static QStringList rowNames(const BackgroundActivity &activity)
    {
        QStringList out;
        for (const BackgroundActivity::SubagentRow &row : activity.subagentRows())
            out << row.session->title() + QLatin1Char('/') + row.run->profileName();
        return out;
    }

    // Declared before app, so that on destruction the directory outlives the model whose sessions
    // work in it.
    QTemporaryDir folder;
    std::unique_ptr<AppModel> app;
};

TEST_F(BackgroundActivityTest, CountsRunningTurnsAndLiveSubagentsInListOrder)
{
    // count is the sum of both lists: a session with a running turn and one live run gives 1 + 1 =
    // 2. The lists are compared in order, not as sets.
    struct Case {
        const char *name;
        std::function<void(BackgroundActivityTest &)> arrange;
        int count;
        QStringList running;
        QStringList rows;
    };
    const Case cases[] = {
        {"nothing", [](BackgroundActivityTest &) {}, 0, {}, {}},
        {"one running turn", [](BackgroundActivityTest &t) { t.session("A", SessionStatus::running); }, 1, {"A"}, {}},
        {"two running turns",
         [](BackgroundActivityTest &t) {
             // C was made last and is listed first, so the result is C, A. B is idle and drops out
             // without disturbing the order.
             t.session("A", SessionStatus::running);
             t.session("B", SessionStatus::idle);
             t.session("C", SessionStatus::running);
         },
         2, {"C", "A"}, {}},
        {"runs of an idle and a failed session",
         [](BackgroundActivityTest &t) {
             // The session's own status does not matter for its runs, and a queued run counts as
             // live like a running one. "Failed" was made later, so its row comes first; within a
             // session the runs keep their order.
             t.session("Idle")->setActiveSubagents(
                 {run("first", SubagentStatus::running), run("second", SubagentStatus::queued)});
             t.session("Failed", SessionStatus::failed)->setActiveSubagents({run("third", SubagentStatus::queued)});
         },
         3, {}, {"Failed/third", "Idle/first", "Idle/second"}},
        {"ended runs",
         [](BackgroundActivityTest &t) {
             t.session("A")->setActiveSubagents({run("done", SubagentStatus::completed),
                                                  run("broke", SubagentStatus::failed),
                                                  run("halted", SubagentStatus::stopped)});
         },
         0, {}, {}},
        {"a running session with a live run",
         [](BackgroundActivityTest &t) {
             t.session("A", SessionStatus::running)
                 ->setActiveSubagents({run("helper", SubagentStatus::running), run("old", SubagentStatus::completed)});
         },
         2, {"A"}, {"A/helper"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one model. Without this, the sessions of earlier cases would add to the
        // next count.
        for (const auto &s : app->sessions())
            s->shutdown();
        app->setSessions({});
        c.arrange(*this);
        // Built after the arrangement, so the values come from reading the model as it stands and
        // need no signal.
        const BackgroundActivity activity(*app);
        EXPECT_EQ(activity.count(), c.count);
        EXPECT_EQ(runningTitles(activity), c.running);
        EXPECT_EQ(rowNames(activity), c.rows);
    }
}

TEST_F(BackgroundActivityTest, SummaryNamesTheCount)
{
    // Zero gives a plain title without a number, one takes the singular, and larger counts the
    // plural.
    EXPECT_EQ(BackgroundActivity::summary(0), QStringLiteral("Background activity"));
    EXPECT_EQ(BackgroundActivity::summary(1), QStringLiteral("1 background task running"));
    EXPECT_EQ(BackgroundActivity::summary(2), QStringLiteral("2 background tasks running"));
    EXPECT_EQ(BackgroundActivity::summary(17), QStringLiteral("17 background tasks running"));
}

TEST_F(BackgroundActivityTest, ChangesArriveOncePerTurnFromWhatIsListedNow)
{
    auto first = session("First");
    BackgroundActivity activity(*app);
    QSignalSpy changed(&activity, &BackgroundActivity::changed);
    // Lets pending events run, then returns the number of signals since the last call and resets
    // the spy. Each expectation thus covers just the step before it.
    const auto settled = [&] {
        settle();
        const int n = changed.count();
        changed.clear();
        return n;
    };

    // A burst in one turn is one change.
    first->setStatus(SessionStatus::running);
    first->setTitle(QStringLiteral("Renamed"));
    first->setBranch(QStringLiteral("feature"));
    // Nothing is sent from inside the setters; the three changes wait for the event loop and
    // arrive as one signal.
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(settled(), 1);
    EXPECT_EQ(activity.count(), 1);

    // A run added later is heard, and so is a session made later.
    auto helper = run("helper", SubagentStatus::queued);
    first->setActiveSubagents({helper});
    EXPECT_EQ(settled(), 1);
    helper->setStatus(SubagentStatus::running);
    EXPECT_EQ(settled(), 1);
    auto second = session("Second");
    // Making a session changes the list, the title and the status, so the test asks for at least
    // one signal and leaves the number open.
    EXPECT_GE(settled(), 1);
    second->setStatus(SessionStatus::running);
    EXPECT_EQ(settled(), 1);
    // First, its helper run and Second are running: 3.
    EXPECT_EQ(activity.count(), 3);

    // A run dropped from its session, and a deleted session, are not.
    first->setActiveSubagents({});
    EXPECT_EQ(settled(), 1);
    // The test still holds the run, so its status really changes; no signal shows that the
    // activity no longer listens to it.
    helper->setStatus(SubagentStatus::stopped);
    EXPECT_EQ(settled(), 0);
    app->deleteSession(second);
    EXPECT_GE(settled(), 1);
    second->setTitle(QStringLiteral("gone"));
    EXPECT_EQ(settled(), 0);
    EXPECT_EQ(activity.count(), 1);

    // Values that do not change tell nothing.
    first->setStatus(SessionStatus::running);
    EXPECT_EQ(settled(), 0);
}

TEST_F(BackgroundActivityTest, ARealTurnCountsWhileItRunsButAnArenaCompetitorNever)
{
    test::FakeAgent fake;
    fake.setScenario(QByteArray(R"({"exec": [
        {"out": {"type": "thread.started", "thread_id": "t1"}},
        {"gate": "go"},
        {"out": {"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}}}]})"));
    // Only this session is in the model's list. The competitor set up by the arena below runs the
    // same kind of turn outside it.
    auto listed = session("Listed");
    listed->setEngineKind(EngineKind::exec);
    listed->setSandbox(SandboxMode::readOnly);
    BackgroundActivity activity(*app);
    QSignalSpy changed(&activity, &BackgroundActivity::changed);

    ArenaController arena(*app, listed, ArenaMode::readOnly);
    arena.setUpSessions();
    arena.left()->send(QStringLiteral("compete"), {}, QStringLiteral("bv-key"), test::FakeAgent::executable());
    ASSERT_TRUE(fake.waitForRuns(1));
    // The competitor's process has started by now, so the zero values below are not just a matter
    // of looking too early.
    settle();
    EXPECT_EQ(activity.count(), 0);
    EXPECT_EQ(changed.count(), 0);

    listed->send(QStringLiteral("work"), {}, QStringLiteral("bv-key"), test::FakeAgent::executable());
    ASSERT_TRUE(waitUntil([&] { return changed.count() > 0; }));
    EXPECT_EQ(activity.count(), 1);
    EXPECT_EQ(activity.runningSessions().value(0), listed);
    fake.openGate(QStringLiteral("go"));
    ASSERT_TRUE(waitUntil([&] { return listed->status() == SessionStatus::idle; }, quelvar::test::waitCeilingMs));
    EXPECT_TRUE(waitUntil([&] { return activity.count() == 0 && activity.runningSessions().isEmpty(); }));
    arena.tearDown();
    // The fake's environment goes only once no job may start a process.
    test::drainBackgroundWork();
}

} // namespace
} // namespace quelvar
