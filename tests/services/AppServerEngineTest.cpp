/*
 * Runs CodexAppServerEngine against a fake agent process whose replies are scripted as JSON
 * scenarios, and checks both sides: the messages the agent received and the events the engine put
 * on its stream. The fixture starts the engine on a manual clock, pulls events into a list as a
 * test polls, and reads the agent's side from its recorded runs. Time-outs therefore fire when a
 * test advances the clock, while process and pipe activity is awaited with waitUntil. Request ids
 * count up from 1 in sending order, and many scenarios write raw replies that rely on those
 * numbers.
 */
#include "core/Clock.h"
#include "services/Diagnostics.h"
#include "services/agent/CodexAppServerEngine.h"
#include "support/FakeAgent.h"
#include "support/ScratchHome.h"
#include "support/Wait.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace quelvar {

// Reaches into the engine's worker for what only the agent's own requests
// set up.
class AppServerEngineProbe {
public:
    // The pending tables belong to the engine's worker, so the insertion is posted there instead
    // of touching the map from the test thread. The id stays a raw JSON value because the answer
    // must echo its type as well as its content.
    static void addPendingApproval(CodexAppServerEngine &engine, const QString &key, const QJsonValue &rawId)
    {
        engine.onWorker([key, rawId](CodexAppServerEngine &e) { e.m_pendingApprovals.insert(key, rawId); });
    }
    static void addPendingQuestion(CodexAppServerEngine &engine, const QString &key, const QJsonValue &rawId,
                                   const QString &questionID)
    {
        // Captured by value, so the job holds its own copies and doesn't depend on the caller's
        // arguments.
        engine.onWorker([key, rawId, questionID](CodexAppServerEngine &e) {
            e.m_pendingQuestions.insert(key, CodexAppServerEngine::PendingQuestion{rawId, questionID});
        });
    }
};

} // namespace quelvar

using namespace quelvar;

namespace {

using namespace std::chrono_literals;

// Malformed JSON gives an empty object here, so a typing slip in an expected literal shows up as a
// failed comparison.
QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

QJsonObject params(const QJsonObject &message)
{
    return message.value("params").toObject();
}

// The text of a turn request's first input.
QString prompt(const QJsonObject &turnStart)
{
    return params(turnStart).value("input").toArray().at(0).toObject().value("text").toString();
}

// The events these tests are about: what the engine itself reports, leaving
// out what the agent's notifications turn into.
bool engineEvent(const CodexEvent &e)
{
    return e.is<CodexEvent::ThreadStarted>() || e.is<CodexEvent::Ready>() || e.is<CodexEvent::TurnFailed>() ||
           e.is<CodexEvent::Error>() || e.is<CodexEvent::CompactionStarted>() ||
           e.is<CodexEvent::CompactionCompleted>() || e.is<CodexEvent::CompactionFailed>();
}

// Compares the end of an entry, including the space before the text, so whatever precedes the
// message may vary. The entries are shared by the whole process, not kept per engine.
bool hasDiagnostic(const QString &line)
{
    for (const QString &entry : Diagnostics::entries()) {
        if (entry.endsWith(QLatin1Char(' ') + line))
            return true;
    }
    return false;
}

// Common ground for the engine tests. A test sets the scenario, calls start(), and then waits on
// events or received messages. The helpers that look at the agent's side read the first run of
// m_fake, so a test that makes its own FakeAgent has to query that one directly.
class AppServerEngine : public ::testing::Test {
protected:
    CodexLaunchConfig config() const
    {
        CodexLaunchConfig c;
        c.codexPath = test::FakeAgent::executable();
        // The canonical path has symbolic links resolved, so it can be compared with the working
        // directory the agent reports.
        c.repo = QDir(m_repo.path()).canonicalPath();
        c.model = QStringLiteral("vendor/model-1");
        c.sandbox = SandboxMode::workspaceWrite;
        c.approvalPolicy = ApprovalPolicy::onRequest;
        c.apiKey = QStringLiteral("bv-test-key-0123456789");
        return c;
    }

    // Puts the manual clock in unless the caller chose another one. The collected events are not
    // cleared, so a test that starts more than one engine has to empty m_all itself.
    void start(const CodexLaunchConfig &c, CodexAppServerEngine::Options options = {})
    {
        if (!options.clock)
            options.clock = &m_clock;
        m_engine = CodexAppServerEngine::create(c, options);
        m_stream = m_engine->events();
    }
    void start() { start(config()); }

    void pump()
    {
        // Takes what is buffered without waiting. An empty result means either nothing yet or the
        // end, which is why waitForEnd() asks atEnd() separately.
        while (std::optional<CodexEvent> e = m_stream.tryNext())
            m_all.append(*e);
    }
    // The engine's own events so far.
    QList<CodexEvent> events()
    {
        // Pumps first, so polling this function is what moves events off the stream. The filtered
        // copy leaves m_all whole for tests that also need other kinds, such as stderr lines.
        pump();
        QList<CodexEvent> out;
        for (const CodexEvent &e : m_all) {
            if (engineEvent(e))
                out.append(e);
        }
        return out;
    }
    bool waitForEvents(qsizetype count, int timeoutMs = test::waitCeilingMs)
    {
        return test::waitUntil([&] { return events().size() >= count; }, timeoutMs);
    }
    bool waitForEnd(int timeoutMs = test::waitCeilingMs)
    {
        return test::waitUntil(
            [&] {
                pump();
                return m_stream.atEnd();
            },
            timeoutMs);
    }

    // What the agent received: every JSON line, in order.
    QList<QJsonObject> received() const
    {
        // There is no run until the agent has started; returning an empty list lets tests poll
        // from the very beginning.
        const QList<test::FakeAgentRun> runs = m_fake.runs();
        return runs.isEmpty() ? QList<QJsonObject>() : runs.first().messages;
    }
    QList<QJsonObject> received(const QString &method) const
    {
        const QList<test::FakeAgentRun> runs = m_fake.runs();
        return runs.isEmpty() ? QList<QJsonObject>() : runs.first().withMethod(method);
    }
    bool waitForReceived(const QString &method, qsizetype count = 1)
    {
        return test::waitUntil([&] { return received(method).size() >= count; });
    }
    // The ids of the requests received, in order.
    QList<qint64> requestIds() const
    {
        QList<qint64> ids;
        // Notifications carry no id and answers carry no method, so requiring both leaves the
        // requests.
        for (const QJsonObject &m : received()) {
            if (m.contains("method") && m.contains("id"))
                ids.append(m.value("id").toInteger());
        }
        return ids;
    }
    // An answer from the engine has no method and would appear here as an empty string.
    QStringList methods() const
    {
        QStringList out;
        for (const QJsonObject &m : received())
            out.append(m.value("method").toString());
        return out;
    }

    // The engine schedules a time-out on the worker thread; wait until it is
    // on the clock before moving time.
    bool waitForTimer()
    {
        return test::waitUntil([&] { return m_clock.nextDue().has_value(); });
    }

    ManualClock m_clock; // outlives the engine
    test::ScratchHome m_home;
    QTemporaryDir m_repo;
    test::FakeAgent m_fake;
    // Members are destroyed from the bottom up: the stream is dropped before the engine, and the
    // engine before the fake agent and the clock it uses.
    std::shared_ptr<CodexAppServerEngine> m_engine;
    AsyncStream<CodexEvent> m_stream;
    QList<CodexEvent> m_all;
};

// ---------------------------------------------------------------------------
// Start, thread and turns

TEST_F(AppServerEngine, StartsTheAgentIntroducesItselfAndOpensAThread)
{
    // The approval policy and sandbox here differ from the ones sent with the turn further down,
    // so the expected messages show which setting went into which request.
    CodexLaunchConfig c = config();
    c.wireAPI = WireAPI::responses;
    c.reasoningEffort = QStringLiteral("high");
    c.contextWindow = 200000;
    c.approvalPolicy = ApprovalPolicy::never;
    c.sandbox = SandboxMode::readOnly;
    m_fake.setScenario(R"({"requests": {"turn/start": {"result": {}}}})");
    start(c);

    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events(), QList<CodexEvent>({CodexEvent::threadStarted("fake-thread-1"), CodexEvent::ready()}));
    EXPECT_TRUE(hasDiagnostic("app-server launch requested"));

    // The turn names its own sandbox, over the one the thread started with.
    m_engine->send(QStringLiteral("look at\nthese"), QStringLiteral("vendor/model-2"), ApprovalPolicy::untrusted,
                   {QStringLiteral("/tmp/a.png"), QStringLiteral("/tmp/b.png")}, SandboxMode::workspaceWrite);
    // Once the last expected message has arrived the recorded run is complete enough to compare as
    // a whole.
    ASSERT_TRUE(waitForReceived("turn/start"));

    const test::FakeAgentRun run = m_fake.runs().first();
    QStringList args{QStringLiteral("app-server")};
    args << CodexConfig::featureDisableArgs()
         << CodexConfig::providerArgs(c.wireAPI, c.reasoningEffort, c.contextWindow);
    EXPECT_EQ(run.args, args);
    EXPECT_EQ(run.cwd, c.repo);
    EXPECT_EQ(run.env.value("BRENVALDIUM_API_KEY"), c.apiKey);
    // The key travels in the environment; it must not show up among the arguments, which other
    // processes can often list.
    EXPECT_FALSE(run.args.join(' ').contains(c.apiKey));

    // The notification takes no id, so the requests are numbered 1, 2 and 3. The sandbox is
    // spelled differently in the two places: "read-only" as a plain string for the thread,
    // "workspaceWrite" as the type of a policy object for the turn.
    const QList<QJsonObject> expected{
        object(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"brenvaldium","title":"Brenvaldium",)"
               R"("version":"0.1.0"},"capabilities":{"experimentalApi":true}}})"),
        object(R"({"method":"initialized","params":{}})"),
        QJsonObject{{"id", 2},
                    {"method", "thread/start"},
                    {"params", QJsonObject{{"cwd", c.repo},
                                           {"approvalPolicy", "never"},
                                           {"sandbox", "read-only"},
                                           {"model", "vendor/model-1"},
                                           {"modelProvider", "brenvaldium"}}}},
        object(R"({"id":3,"method":"turn/start","params":{"threadId":"fake-thread-1","model":"vendor/model-2",)"
               R"("approvalPolicy":"untrusted","sandboxPolicy":{"type":"workspaceWrite"},)"
               R"("input":[{"type":"text","text":"look at\nthese"},)"
               R"({"type":"localImage","path":"/tmp/a.png"},{"type":"localImage","path":"/tmp/b.png"}]}})"),
    };
    EXPECT_EQ(run.messages, expected);
}

TEST_F(AppServerEngine, QueuedCompactionThenTurnsGoOutWhenTheThreadIsReady)
{
    m_fake.setScenario(R"({"requests": {
        "thread/start": {"before": [{"gate": "thread"}], "result": {"thread": {"id": "th-9"}}},
        "thread/compact/start": {"before": [{"gate": "compact"}], "result": {}},
        "turn/start": {"result": {}}
    }})");
    start();
    // These calls are made while the reply to thread/start is held at its gate, so there is no
    // thread id yet and they have to wait in the engine.
    m_engine->send(QStringLiteral("one"), QStringLiteral("m"), ApprovalPolicy::onRequest);
    m_engine->send(QStringLiteral("two"), QStringLiteral("m"), ApprovalPolicy::onRequest, {}, SandboxMode::readOnly);
    m_engine->compact(CompactionTrigger::automatic);
    m_engine->compact(CompactionTrigger::manual); // replaces the queued one
    ASSERT_TRUE(waitForReceived("thread/start"));
    // There is no event to wait for when nothing should happen, so a short pause gives a premature
    // message time to show up.
    QThread::msleep(50);
    EXPECT_EQ(methods(), QStringList({"initialize", "initialized", "thread/start"}));
    EXPECT_TRUE(events().isEmpty());

    m_fake.openGate("thread");
    ASSERT_TRUE(waitForReceived("turn/start", 2));
    // The compaction goes out before the turns although it was asked for last. The turns don't
    // wait for its reply either, since the "compact" gate is still closed here.
    EXPECT_EQ(methods(),
              QStringList({"initialize", "initialized", "thread/start", "thread/compact/start", "turn/start", "turn/start"}));
    EXPECT_EQ(requestIds(), QList<qint64>({1, 2, 3, 4, 5}));
    EXPECT_EQ(prompt(received("turn/start")[0]), "one");
    EXPECT_EQ(prompt(received("turn/start")[1]), "two");
    // Each waiting turn keeps its own sandbox: the first the launch's.
    const auto sandboxType = [](const QJsonObject &turn) {
        return turn["params"]["sandboxPolicy"]["type"].toString();
    };
    EXPECT_EQ(sandboxType(received("turn/start")[0]), "workspaceWrite");
    EXPECT_EQ(sandboxType(received("turn/start")[1]), "readOnly");
    EXPECT_EQ(received("thread/compact/start")[0]["params"].toObject(), object(R"({"threadId":"th-9"})"));
    // Thread started, ready and compaction started; the third confirms that a compaction is
    // running before another is requested.
    ASSERT_TRUE(waitForEvents(3));

    // A compaction asked for while one runs is dropped: nothing is sent.
    m_engine->compact(CompactionTrigger::automatic);
    m_fake.openGate("compact");
    ASSERT_TRUE(waitForEvents(4));
    // Serves as a marker: it was asked for after the dropped compaction, so once it arrives, a
    // second compaction request would have arrived as well.
    m_engine->send(QStringLiteral("three"), QStringLiteral("m"), ApprovalPolicy::onRequest);
    ASSERT_TRUE(waitForReceived("turn/start", 3));
    EXPECT_EQ(received("thread/compact/start").size(), 1);
    EXPECT_EQ(events(), QList<CodexEvent>({CodexEvent::threadStarted("th-9"), CodexEvent::ready(),
                                           CodexEvent::compactionStarted(CompactionTrigger::manual),
                                           CodexEvent::compactionCompleted(CompactionTrigger::manual)}));
}

TEST_F(AppServerEngine, RefusedTurnFailsAtOnceAndInterruptNamesTheStartedTurn)
{
    // Each turn is announced, then refused; the interrupt after it names the
    // turn the agent announced last, if any.
    m_fake.setScenario(R"({"requests": {"turn/start": [
        {"before": [{"out": {"method": "turn/started", "params": {"turn": {"id": "t1"}}}}],
         "error": {"code": -1, "message": "model is overloaded"}},
        {"before": [{"out": {"method": "turn/started", "params": {"turnId": "t2"}}}], "error": {"code": -1}},
        {"before": [{"out": {"method": "turn/started", "params": {}}}], "error": {"message": 5}}
    ]}})");
    start();
    ASSERT_TRUE(waitForEvents(2));
    // The agent has announced no turn, so the request carries the thread id without a turnId.
    m_engine->interrupt(); // before any turn: the thread alone

    // The second refusal has no message and the third has a number in its place; both fall back to
    // "Turn failed." The third announcement names no turn, and the interrupt after it must not
    // reuse t2.
    const struct {
        const char *failure;
        QJsonObject interrupt;
    } cases[] = {
        {"model is overloaded", object(R"({"threadId":"fake-thread-1","turnId":"t1"})")},
        {"Turn failed.", object(R"({"threadId":"fake-thread-1","turnId":"t2"})")},
        {"Turn failed.", object(R"({"threadId":"fake-thread-1"})")},
    };
    // Two events, thread started and ready, are already in, and one interrupt has been sent; the
    // loop adds one of each per case.
    qsizetype expectedEvents = 2;
    qsizetype interrupts = 1;
    for (const auto &c : cases) {
        m_engine->send(QStringLiteral("go"), QStringLiteral("m"), ApprovalPolicy::onRequest);
        ASSERT_TRUE(waitForEvents(++expectedEvents)) << c.failure;
        EXPECT_EQ(events().last(), CodexEvent::turnFailed(c.failure));
        m_engine->interrupt();
        ASSERT_TRUE(waitForReceived("turn/interrupt", ++interrupts)) << c.failure;
        EXPECT_EQ(received("turn/interrupt").last()["params"].toObject(), c.interrupt) << c.failure;
    }
    EXPECT_EQ(received("turn/interrupt").first()["params"].toObject(), object(R"({"threadId":"fake-thread-1"})"));
}

TEST_F(AppServerEngine, FailedThreadStartFailsWaitingAndLaterTurns)
{
    // The gate in each rule holds the reply back until the first turn is surely queued. The
    // failure text is what the turns report: the agent's own message when it gave one, otherwise
    // the general text.
    const struct {
        const char *name;
        bool resume;
        const char *rule;
        const char *failure;
    } cases[] = {
        {"numeric thread id", false,
         R"({"thread/start": {"before": [{"gate": "go"}], "result": {"thread": {"id": 42}}}})",
         "codex app-server failed to start a thread."},
        {"error reply", false,
         R"({"thread/start": {"before": [{"gate": "go"}], "error": {"code": -1, "message": "model not allowed"}}})",
         "model not allowed"},
        // A resume answered without a thread id is a failure, not a reason
        // to try a fresh thread.
        {"resume without id", true, R"({"thread/resume": {"before": [{"gate": "go"}], "result": {"thread": {}}}})",
         "codex app-server failed to start a thread."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own agent, so the checks below read fake.runs() and not the fixture's
        // received() helpers.
        test::FakeAgent fake;
        fake.setScenario(QByteArray(R"({"requests": )") + c.rule + "}");
        CodexLaunchConfig cfg = config();
        if (c.resume)
            cfg.resumeThreadId = QStringLiteral("old-thread");
        // Events of the previous case would otherwise count towards waitForEvents().
        m_all.clear();
        start(cfg);
        m_engine->send(QStringLiteral("waiting"), QStringLiteral("m"), ApprovalPolicy::onRequest);
        // Three messages are initialize, initialized and the thread request, so the agent has
        // reached the gate. The size test comes first because runs()[0] must not be read before a
        // run exists.
        ASSERT_TRUE(test::waitUntil([&] { return fake.runs().size() == 1 && fake.runs()[0].messages.size() == 3; }));
        fake.openGate("go");

        ASSERT_TRUE(waitForEvents(2));
        // The error event has a fixed text, while the waiting turn gets the particular reason; in
        // the second case that is "model not allowed".
        EXPECT_EQ(events(), QList<CodexEvent>({CodexEvent::error("codex app-server failed to start a thread."),
                                               CodexEvent::turnFailed(c.failure)}));
        // The failure is remembered: a turn sent afterwards gets the same reason, and no
        // turn/start reaches the agent.
        m_engine->send(QStringLiteral("later"), QStringLiteral("m"), ApprovalPolicy::onRequest);
        ASSERT_TRUE(waitForEvents(3));
        EXPECT_EQ(events().last(), CodexEvent::turnFailed(c.failure));
        EXPECT_TRUE(fake.runs()[0].withMethod("turn/start").isEmpty());
        // In the resume case not even one thread/start may appear, which shows that no fallback
        // was tried.
        EXPECT_TRUE(fake.runs()[0].withMethod("thread/start").size() == (c.resume ? 0 : 1));

        // The engine and its stream are released before the local agent goes out of scope and the
        // next case starts.
        m_engine->stop();
        m_engine.reset();
        m_stream = {};
    }
}

// ---------------------------------------------------------------------------
// Resume

TEST_F(AppServerEngine, UnansweredResumeFallsBackToAFreshThreadAndItsLateAnswerIsIgnored)
{
    // Entries are kept for the whole process, so one left by an earlier test could satisfy the
    // time-out check below.
    Diagnostics::clearEntries();
    // The resume's answer comes only after the fallback thread and a turn;
    // the turn's refusal is written right behind it, so once the refusal has
    // arrived the late answer has been read too.
    m_fake.setScenario(R"({"requests": {
        "thread/resume": {"noReply": true, "async": true, "after": [
            {"waitFor": {"method": "turn/start", "count": 1}},
            {"raw": "{\"id\":2,\"result\":{\"thread\":{\"id\":\"old-thread\"}}}\n{\"id\":4,\"error\":{\"message\":\"end\"}}\n"}
        ]},
        "turn/start": {"noReply": true}
    }})");
    CodexLaunchConfig c = config();
    c.resumeThreadId = QStringLiteral("old-thread");
    start(c);
    ASSERT_TRUE(waitForReceived("thread/resume"));
    // Initialize took id 1 and the resume takes 2, so the fresh thread gets 3 and the turn 4; the
    // raw lines in the scenario are written for these numbers.
    EXPECT_EQ(received("thread/resume")[0]["id"], 2);
    EXPECT_EQ(params(received("thread/resume")[0])["threadId"], "old-thread");

    // If the clock moved before the time-out was scheduled, its 1500 ms would count from the later
    // time and the steps below would miss it.
    ASSERT_TRUE(waitForTimer());
    // One millisecond short of the limit nothing may happen; the single millisecond after the
    // pause completes 1500 and triggers the fallback.
    m_clock.advance(1499ms);
    QThread::msleep(50);
    EXPECT_TRUE(received("thread/start").isEmpty());
    m_clock.advance(1ms);
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_TRUE(hasDiagnostic("app-server resume timed out; starting fresh thread"));
    // value(0) gives an empty object if the list is empty, so a missing request fails the checks
    // below instead of reading out of range.
    const QJsonObject fresh = received("thread/start").value(0);
    EXPECT_EQ(fresh["id"], 3);
    EXPECT_FALSE(fresh["params"].toObject().contains("threadId"));

    m_engine->send(QStringLiteral("go"), QStringLiteral("m"), ApprovalPolicy::onRequest);
    ASSERT_TRUE(waitForEvents(3));
    // Had the late answer been taken up, a thread started event for old-thread would stand before
    // the failure.
    EXPECT_EQ(events(), QList<CodexEvent>({CodexEvent::threadStarted("fake-thread-1"), CodexEvent::ready(),
                                           CodexEvent::turnFailed("end")}));
}

TEST_F(AppServerEngine, StatusNotificationConfirmsAResumeBeforeItsAnswer)
{
    // The status notification arrives while the resume is still unanswered and names no thread, so
    // the engine has to go on with the id it asked for. Without a fallback thread the turn gets id
    // 3, the number used in the raw refusal.
    m_fake.setScenario(R"({"requests": {
        "thread/resume": {"before": [{"out": {"method": "thread/status/changed", "params": {"status": "idle"}}}],
                          "noReply": true, "async": true,
                          "after": [{"waitFor": {"method": "turn/start", "count": 1}},
                                    {"raw": "{\"id\":2,\"result\":{\"thread\":{\"id\":\"other\"}}}\n{\"id\":3,\"error\":{\"message\":\"end\"}}\n"}]},
        "turn/start": {"noReply": true}
    }})");
    CodexLaunchConfig c = config();
    c.resumeThreadId = QStringLiteral("old-thread");
    start(c);

    // Ready at once, without moving the clock.
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events(), QList<CodexEvent>({CodexEvent::threadStarted("old-thread"), CodexEvent::ready()}));

    // Neither the resume's time-out nor its late answer change anything.
    m_clock.advance(5s);
    // The turn also releases the late answer: the agent writes that one first and the refusal
    // directly behind it, so seeing the refusal proves that the answer was read.
    m_engine->send(QStringLiteral("go"), QStringLiteral("m"), ApprovalPolicy::onRequest);
    ASSERT_TRUE(waitForEvents(3));
    EXPECT_EQ(events(), QList<CodexEvent>({CodexEvent::threadStarted("old-thread"), CodexEvent::ready(),
                                           CodexEvent::turnFailed("end")}));
    // Five seconds are well past the 1500 ms limit, so a time-out still in force would have sent
    // this request.
    EXPECT_TRUE(received("thread/start").isEmpty());
    EXPECT_EQ(params(received("turn/start")[0])["threadId"], "old-thread");
}

// The counterpart of the test before: the same notification during a plain thread start confirms
// nothing, because the id of the new thread is known only from the reply.
TEST_F(AppServerEngine, StatusNotificationDoesNotStartAFreshThread)
{
    m_fake.setScenario(R"({"requests": {"thread/start": {
        "before": [{"out": {"method": "thread/status/changed", "params": {}}}, {"gate": "go"}],
        "result": {"thread": {"id": "fresh"}}
    }}})");
    start();
    ASSERT_TRUE(waitForReceived("thread/start"));
    // Leaves time for a wrong ready event; the gate keeps the real reply back meanwhile.
    QThread::msleep(100);
    EXPECT_TRUE(events().isEmpty());
    m_fake.openGate("go");
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events(), QList<CodexEvent>({CodexEvent::threadStarted("fresh"), CodexEvent::ready()}));
}

// ---------------------------------------------------------------------------
// Compaction time-out

TEST_F(AppServerEngine, CompactionTimesOutAndItsLateAnswerIsIgnored)
{
    // Initialize and thread/start use ids 1 and 2, the compaction 3 and the turn 4. The late
    // answer to 3 is written just ahead of the refusal of 4, so the refusal arriving proves the
    // answer was read and ignored.
    m_fake.setScenario(R"({"requests": {
        "thread/compact/start": {"noReply": true, "async": true, "after": [
            {"gate": "late"},
            {"raw": "{\"id\":3,\"result\":{}}\n{\"id\":4,\"error\":{\"message\":\"end\"}}\n"}
        ]},
        "turn/start": {"noReply": true}
    }})");
    start();
    ASSERT_TRUE(waitForEvents(2));
    m_engine->compact(CompactionTrigger::manual);
    ASSERT_TRUE(waitForEvents(3));
    // As with the resume, the time-out has to be on the clock before time is moved.
    ASSERT_TRUE(waitForTimer());

    // The limit is 180000 ms, three minutes: one millisecond less leaves the compaction running,
    // and the next one fails it.
    m_clock.advance(179999ms);
    QThread::msleep(50);
    EXPECT_EQ(events().size(), 3);
    m_clock.advance(1ms);
    ASSERT_TRUE(waitForEvents(4));

    m_engine->send(QStringLiteral("go"), QStringLiteral("m"), ApprovalPolicy::onRequest);
    // The refusal of request 4 must not be written before the agent has that request, so the gate
    // opens only after this wait.
    ASSERT_TRUE(waitForReceived("turn/start"));
    m_fake.openGate("late");
    ASSERT_TRUE(waitForEvents(5));
    EXPECT_EQ(events(), QList<CodexEvent>({CodexEvent::threadStarted("fake-thread-1"), CodexEvent::ready(),
                                           CodexEvent::compactionStarted(CompactionTrigger::manual),
                                           CodexEvent::compactionFailed("Codex could not compact this conversation."),
                                           CodexEvent::turnFailed("end")}));
}

// ---------------------------------------------------------------------------
// Transport

TEST_F(AppServerEngine, ReadsMessagesHoweverTheyAreSplitOrMerged)
{
    // The first reply comes in three pieces with pauses. The thread reply is preceded by blank
    // lines, text that is not JSON, an array, and an object whose id is the string "2", none of
    // which may be taken as the answer to request 2. The real answer then shares one write with a
    // notification and ends in CRLF.
    m_fake.setScenario(R"({
        "onStart": [
            {"err": "  spaced warning  "},
            {"raw": "\n", "stream": "err"},
            {"hex": "6261642dff0a", "stream": "err"}
        ],
        "requests": {
            "initialize": {"noReply": true, "after": [
                {"split": ["{\"id\":1,", "\"result\"", ":{}}\n"], "pauseMs": 30}
            ]},
            "thread/start": {"noReply": true, "after": [
                {"raw": "   \n\r\nnot json\n[2]\n{\"id\":\"2\",\"result\":{\"thread\":{\"id\":\"text-id\"}}}\n"},
                {"raw": "{\"method\":\"thread/status/changed\"}\n{\"id\":2,\"result\":{\"thread\":{\"id\":\"merged\"}}}\r\n"}
            ]},
            "turn/start": {"noReply": true, "after": [
                {"raw": "{\"id\":3,\"error\":{\"message\":\"no line feed\"}}", "stream": "err"},
                {"raw": "{\"id\":3,\"error\":{\"message\":\"last line\"}}"},
                {"exit": 0}
            ]}
        }
    })");
    start();
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events(), QList<CodexEvent>({CodexEvent::threadStarted("merged"), CodexEvent::ready()}));

    // The agent's last line, cut off by its exit, still counts.
    m_engine->send(QStringLiteral("go"), QStringLiteral("m"), ApprovalPolicy::onRequest);
    ASSERT_TRUE(waitForEnd());
    // The JSON on stderr has the same id as the turn but must not count as a reply, so the failure
    // reads "last line" and not "no line feed".
    EXPECT_EQ(events(), QList<CodexEvent>({CodexEvent::threadStarted("merged"), CodexEvent::ready(),
                                           CodexEvent::turnFailed("last line")}));
    QStringList stderrLines;
    for (const CodexEvent &e : m_all) {
        if (const auto *s = e.as<CodexEvent::Stderr>())
            stderrLines.append(s->line);
    }
    // Spaces around a line are kept, the blank line is left out, a byte that is not valid UTF-8
    // becomes U+FFFD, and a last line without a line feed is still reported.
    EXPECT_EQ(stderrLines, QStringList({"  spaced warning  ", QStringLiteral("bad-\uFFFD"),
                                        R"({"id":3,"error":{"message":"no line feed"}})"}));
}

TEST_F(AppServerEngine, OversizedLineIsReportedOnceAndSkipped)
{
    // Two lines of 200000 bytes each break the cap of 1024 set below, yet one error is expected.
    // The valid reply behind them has to be read as usual, or the start could not go on.
    m_fake.setScenario(R"({"requests": {"initialize": {"noReply": true, "after": [
        {"fill": {"text": "x", "count": 200000}},
        {"raw": "\n"},
        {"fill": {"text": "y", "count": 200000}},
        {"raw": "\n{\"id\":1,\"result\":{}}\n"}
    ]}}})");
    CodexAppServerEngine::Options options;
    options.maxLineBytes = 1024;
    start(config(), options);
    ASSERT_TRUE(waitForEvents(3));
    EXPECT_EQ(events(), QList<CodexEvent>({CodexEvent::error("codex produced an oversized output line; truncating it."),
                                           CodexEvent::threadStarted("fake-thread-1"), CodexEvent::ready()}));
}

TEST_F(AppServerEngine, AnswersEchoTheAgentsRequestIdOnce)
{
    m_fake.setScenario(R"({"requests": {"turn/start": {"noReply": true}}})");
    start();
    ASSERT_TRUE(waitForEvents(2));
    // The three ids are a string, a number and null, the kinds of JSON value whose type must
    // survive into the answer.
    AppServerEngineProbe::addPendingApproval(*m_engine, "K1", QJsonValue(QStringLiteral("req-7")));
    AppServerEngineProbe::addPendingApproval(*m_engine, "K2", QJsonValue(12));
    AppServerEngineProbe::addPendingQuestion(*m_engine, "Q1", QJsonValue(QJsonValue::Null), "Q1");

    m_engine->respond(QStringLiteral("K1"), ApprovalDecision::acceptForSession);
    m_engine->respond(QStringLiteral("K1"), ApprovalDecision::decline); // answered already
    m_engine->respond(QStringLiteral("unknown"), ApprovalDecision::accept);
    m_engine->respond(QStringLiteral("K2"), ApprovalDecision::cancel);
    // The choice is passed on as given, without a check against a list of options; the second
    // answer to the same question finds nothing pending and is dropped.
    m_engine->respond(QStringLiteral("Q1"), QStringLiteral("not-offered"));
    m_engine->respond(QStringLiteral("Q1"), QStringLiteral("again"));
    // The turn follows the answers in sending order, so when it has arrived, the answers before it
    // have arrived too.
    m_engine->send(QStringLiteral("marker"), QStringLiteral("m"), ApprovalPolicy::onRequest);
    ASSERT_TRUE(waitForReceived("turn/start"));

    QList<QJsonObject> answers;
    for (const QJsonObject &m : received()) {
        if (!m.contains("method"))
            answers.append(m);
    }
    // Five calls with a known key or a repeat of one, and one with an unknown key, leave three
    // answers. The question's reply holds the choice twice: directly as "answer", and in "answers"
    // under the question's id.
    EXPECT_EQ(answers, QList<QJsonObject>({
                           object(R"({"id":"req-7","result":{"decision":"acceptForSession"}})"),
                           object(R"({"id":12,"result":{"decision":"cancel"}})"),
                           object(R"({"id":null,"result":{"answer":"not-offered","answers":{"Q1":"not-offered"}}})"),
                       }));
}

// ---------------------------------------------------------------------------
// Launch failure and teardown

TEST_F(AppServerEngine, LaunchFailureGivesOneErrorAndTheEnd)
{
    CodexLaunchConfig c = config();
    c.codexPath = QDir(m_repo.path()).filePath("no-such-codex");
    start(c);
    ASSERT_TRUE(waitForEnd());
    // Counts the unfiltered list, so no event of another kind may slip in beside the error either.
    ASSERT_EQ(m_all.size(), 1);
    const auto *error = m_all[0].as<CodexEvent::Error>();
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->message.startsWith("Failed to launch codex app-server: ")) << error->message.toStdString();
    EXPECT_TRUE(hasDiagnostic("app-server launch failed"));
    m_engine->send(QStringLiteral("go"), QStringLiteral("m"), ApprovalPolicy::onRequest); // goes nowhere
    m_engine->stop();
}

TEST_F(AppServerEngine, StopTwiceEndsTheStreamAndTheAgentOnce)
{
    // The agent outlives the termination request long enough to read all of
    // its input.
    m_fake.setScenario(R"({"ignoreSigterm": true, "stdinEof": [{"sleep": 300}]})");
    start();
    ASSERT_TRUE(waitForEvents(2));
    // Taken while the agent is running, because processId() goes back to 0 once it is gone.
    const auto pid = test::SeenProcess::now(m_engine->processId());
    ASSERT_GT(pid.started, 0u);

    // The interrupt asked for right before the stop still reaches the agent.
    m_engine->interrupt();
    m_engine->stop();
    // The repeat must have no effect of its own, which the count of one SIGTERM below confirms.
    m_engine->stop();
    ASSERT_TRUE(waitForEnd());
    // The end of the stream and the end of the process are awaited separately, as one doesn't
    // prove the other.
    ASSERT_TRUE(test::waitUntil([&] { return !pid.alive(); }));
    EXPECT_EQ(m_engine->processId(), 0);
    EXPECT_EQ(m_fake.runs().first().sigterms, 1);
    EXPECT_EQ(received("turn/interrupt").size(), 1);

    // A stopped engine sends nothing more.
    m_engine->send(QStringLiteral("late"), QStringLiteral("m"), ApprovalPolicy::onRequest);
    m_engine->stop();
    // Gives a wrongly sent turn or a second SIGTERM time to be recorded before the checks.
    QThread::msleep(50);
    EXPECT_TRUE(received("turn/start").isEmpty());
    EXPECT_EQ(m_fake.runs().first().sigterms, 1);
}

TEST_F(AppServerEngine, AgentExitEndsTheStreamAndALaterStopDoesNothing)
{
    // The agent answers thread/start and then exits with code 3 by itself, with no turn under way.
    m_fake.setScenario(R"({"requests": {"thread/start": {"result": {"thread": {"id": "t"}}, "after": [{"exit": 3}]}}})");
    start();
    ASSERT_TRUE(waitForEnd());
    // Even a nonzero exit code adds no error event here; the stream just ends after the events
    // already reported.
    EXPECT_EQ(events(), QList<CodexEvent>({CodexEvent::threadStarted("t"), CodexEvent::ready()}));
    m_engine->stop();
    m_engine->stop();
    QThread::msleep(50);
    // The process had gone before stop() was called, so no signal may be recorded.
    EXPECT_EQ(m_fake.runs().first().sigterms, 0);
    EXPECT_EQ(m_fake.runs().first().exitCode, 3);
}

TEST_F(AppServerEngine, DroppingTheReaderOrTheEngineStopsTheAgent)
{
    // Runs the same teardown twice, since letting go of either the stream or the engine must be
    // enough to stop the agent while the other is still held.
    for (const bool dropEngine : {false, true}) {
        SCOPED_TRACE(dropEngine ? "engine dropped" : "reader dropped");
        test::FakeAgent fake;
        // Deaf to the termination request, and staying on after its input
        // ends.
        fake.setScenario(R"({"ignoreSigterm": true, "stdinEof": [{"hang": true}]})");
        start();
        ASSERT_TRUE(waitForEvents(2));
        // Empties the list so that the next round waits for two events of its own instead of
        // counting these.
        m_all.clear();
        const auto pid = test::SeenProcess::now(m_engine->processId());
        ASSERT_GT(pid.started, 0u);

        {
            ScopedClock scoped(&m_clock);
            if (dropEngine)
                m_engine.reset();
            else
                m_stream = {};
            ASSERT_TRUE(fake.waitForSigterm(1));
            // The agent ignores the request; the forced kill follows the
            // grace on the clock.
            ASSERT_TRUE(test::waitUntil([&] { return m_clock.nextDue().has_value(); }));
            // Shows that SIGTERM alone did not end the process, so its death after the clock moves
            // must come from the forced kill.
            EXPECT_TRUE(pid.alive());
            // The whole grace period of 1500 ms passes at once, without real waiting.
            m_clock.advance(1500ms);
        }
        ASSERT_TRUE(test::waitUntil([&] { return !pid.alive(); }));
        // One of these two is already empty, depending on the round; clearing both leaves nothing
        // of this engine behind when the local agent is destroyed.
        m_engine.reset();
        m_stream = {};
    }
}

} // namespace
