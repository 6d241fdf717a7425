// The agent's notifications and requests end to end: the fake agent sends
// them, the engine turns them into events, and the answers travel back.

#include "core/Clock.h"
#include "services/Diagnostics.h"
#include "services/agent/CodexAppServerEngine.h"
#include "support/FakeAgent.h"
#include "support/ScratchHome.h"
#include "support/Wait.h"

#include <QDir>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

using Phase = CodexEvent::ItemPhase;
using Trigger = CompactionTrigger;

// A malformed literal fails the test but still returns an object. EXPECT is used because ASSERT
// cannot appear in a function that returns a value.
QJsonObject object(const char *json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return doc.object();
}

// The expected item is built from JSON by CodexItem itself, so these tests compare which item an
// event carries and not how each of its fields is decoded.
CodexEvent itemEvent(Phase phase, const char *item)
{
    return CodexEvent::item(phase, CodexItem::fromDictionary(object(item)));
}

// Runs a real engine against the fake agent. A test first sets the agent's scenario, then calls
// start(), triggers work and waits for events or received messages before it compares them. Events
// pile up in m_events and are never removed, so the helpers look at the whole history of the test.
class AppServerNotices : public ::testing::Test {
protected:
    void start(std::optional<QString> resumeThreadId = std::nullopt)
    {
        CodexLaunchConfig c;
        c.codexPath = test::FakeAgent::executable();
        // The canonical path has symbolic links resolved, which matters where the temporary
        // directory is reached through one.
        c.repo = QDir(m_repo.path()).canonicalPath();
        c.model = QStringLiteral("vendor/model-1");
        c.apiKey = QStringLiteral("bv-test-key-0123456789");
        c.resumeThreadId = std::move(resumeThreadId);
        CodexAppServerEngine::Options options;
        // No test advances this clock, so a time-out scheduled on it stays pending however slowly
        // the agent process runs.
        options.clock = &m_clock;
        m_engine = CodexAppServerEngine::create(c, options);
        m_stream = m_engine->events();
    }
    void sendTurn() { m_engine->send(QStringLiteral("go"), QStringLiteral("m"), ApprovalPolicy::onRequest); }

    // Every event so far but the agent's error-stream lines.
    QList<CodexEvent> events()
    {
        // Takes whatever has arrived without blocking and adds it to the history, so polling again
        // loses nothing. Error-stream lines are left out because they would upset the exact list
        // comparisons.
        while (std::optional<CodexEvent> e = m_stream.tryNext()) {
            if (!e->is<CodexEvent::Stderr>())
                m_events.append(*e);
        }
        return m_events;
    }
    // The condition gets all events since the start, so one that arrived before this call counts
    // as well.
    bool waitFor(const std::function<bool(const QList<CodexEvent> &)> &done, int timeoutMs = 10000)
    {
        return test::waitUntil([&] { return done(events()); }, timeoutMs);
    }
    template <typename Case>
    bool waitForCase(qsizetype count = 1)
    {
        // The count is a total since the start and not a number of new events, so waiting for a
        // second completed turn takes a count of 2.
        return waitFor([count](const QList<CodexEvent> &all) {
            return std::count_if(all.begin(), all.end(), [](const CodexEvent &e) { return e.is<Case>(); }) >= count;
        });
    }
    bool waitForEnd()
    {
        return test::waitUntil([&] {
            // Draining comes before the check for the end, so the last events are kept in m_events
            // when the wait succeeds.
            events();
            return m_stream.atEnd();
        });
    }
    // The events after the thread became ready.
    QList<CodexEvent> afterReady()
    {
        const QList<CodexEvent> all = events();
        const qsizetype ready = all.indexOf(CodexEvent::ready());
        // Before the ready event has arrived, the result is empty rather than the events so far.
        return ready < 0 ? QList<CodexEvent>() : all.mid(ready + 1);
    }

    // What the agent received: every JSON line, in order.
    QList<QJsonObject> received() const
    {
        // Only the agent's first run is looked at, and before there is one the result is empty.
        const QList<test::FakeAgentRun> runs = m_fake.runs();
        return runs.isEmpty() ? QList<QJsonObject>() : runs.first().messages;
    }
    bool waitForReceived(const QString &method)
    {
        // The check for an empty list has to come first, because first() must not be called on
        // one. The runs are fetched again at each poll to see new messages.
        return test::waitUntil([&] { return !m_fake.runs().isEmpty() && !m_fake.runs().first().withMethod(method).isEmpty(); });
    }
    // Our answers to the agent's requests, in the order they were written.
    QList<QJsonObject> answers() const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &m : received()) {
            // Requests and notifications carry a method, so a message without one is an answer.
            if (!m.contains("method"))
                out.append(m);
        }
        return out;
    }

    ManualClock m_clock; // outlives the engine
    test::ScratchHome m_home;
    QTemporaryDir m_repo;
    test::FakeAgent m_fake;
    // Members are destroyed in reverse order, so this reference goes before the agent, the
    // directories and the clock declared above it. Moving it higher would change that.
    std::shared_ptr<CodexAppServerEngine> m_engine;
    AsyncStream<CodexEvent> m_stream;
    QList<CodexEvent> m_events;
};

TEST_F(AppServerNotices, ATurnsNotificationsBecomeEventsInTheAgentsOrder)
{
    // On turn/start the agent replies with an empty result and then works through the "after"
    // steps in order. The waitFor step holds turn/failed back until the interrupt arrives, so the
    // test decides when the turn's second outcome is sent.
    m_fake.setScenario(R"({"requests": {"turn/start": {"result": {}, "after": [
        {"out": {"method": "turn/started", "params": {"turn": {"id": "t-7"}}}},
        {"out": {"method": "item/started", "params": {"item": {"id": "r1", "type": "reasoning"}}}},
        {"out": {"method": "item/reasoning/summaryTextDelta", "params": {"itemId": "r1", "delta": "Plan"}}},
        {"out": {"method": "item/reasoning/textDelta", "params": {"itemId": "r1", "delta": "ning"}}},
        {"out": {"method": "turn/plan/updated", "params": {"plan": [{"note": "x"}, {"text": "read", "status": "completed"}, {"title": "fix"}]}}},
        {"out": {"method": "item/commandExecution/outputDelta", "params": {"itemId": "c1", "delta": "ok\n"}}},
        {"out": {"method": "codex/event/unknown", "params": {"msg": "ignored"}}},
        {"out": {"method": "item/agentMessage/delta", "params": {"itemId": "m1", "delta": "Done"}}},
        {"out": {"method": "thread/tokenUsage/updated", "params": {"tokenUsage": {"total": {"totalTokens": 900}, "last": {"input_tokens": 40}, "modelContextWindow": 200000}}}},
        {"out": {"method": "error", "params": {"message": "retrying"}}},
        {"out": {"method": "item/completed", "params": {"item": {"id": "m1", "type": "agentMessage", "text": "Done"}}}},
        {"out": {"method": "turn/completed", "params": {"usage": {"input_tokens": 10, "inputTokens": 99, "outputTokens": 5}}}},
        {"waitFor": {"method": "turn/interrupt"}},
        {"out": {"method": "turn/failed", "params": {"message": "only at the top"}}}
    ]}}})");
    start();
    sendTurn();
    ASSERT_TRUE(waitForCase<CodexEvent::TurnCompleted>());
    // The turn has already completed here, yet the interrupt is still expected to carry the id t-7
    // from turn/started.
    m_engine->interrupt(); // names the turn the agent reported
    ASSERT_TRUE(waitForCase<CodexEvent::TurnFailed>());

    TokenUsage total;
    total.totalTokens = 900;
    TokenUsage last;
    last.inputTokens = 40;
    // The completed turn reports both input_tokens (10) and inputTokens (99), and the first
    // spelling wins. The output count is read from outputTokens, so either style is accepted.
    TokenUsage final;
    final.inputTokens = 10;
    final.outputTokens = 5;
    // Thirteen notices go out and twelve events are expected, since the unknown method yields
    // none. Both reasoning deltas become the same kind of event. In the plan, the entry with only
    // a note is left out, a completed one is ticked and one without a status stays open. The error
    // notice does not end the turn. A failure message at the top level of the params is not picked
    // up, so the general text appears.
    const QList<CodexEvent> expected{
        CodexEvent::turnStarted(),
        itemEvent(Phase::started, R"({"id":"r1","type":"reasoning"})"),
        CodexEvent::reasoningDelta("r1", "Plan"),
        CodexEvent::reasoningDelta("r1", "ning"),
        CodexEvent::workPlanUpdated("- [x] read\n- [ ] fix"),
        CodexEvent::commandOutputDelta("c1", "ok\n"),
        CodexEvent::messageDelta("m1", "Done"),
        CodexEvent::usage(total, last, 200000),
        CodexEvent::error("retrying"),
        itemEvent(Phase::completed, R"({"id":"m1","type":"agentMessage","text":"Done"})"),
        CodexEvent::turnCompleted(final),
        CodexEvent::turnFailed("Turn failed."),
    };
    EXPECT_EQ(afterReady(), expected);

    const QList<QJsonObject> interrupts = m_fake.runs().first().withMethod("turn/interrupt");
    ASSERT_EQ(interrupts.size(), 1);
    EXPECT_EQ(interrupts[0].value("params").toObject(), object(R"({"threadId":"fake-thread-1","turnId":"t-7"})"));

    QStringList lines;
    for (const QString &entry : Diagnostics::entries()) {
        for (const char *line : {"app-server turn started", "app-server turn completed", "app-server turn failed"}) {
            // The leading space makes the text match as a separate tail after whatever precedes it
            // in the entry. Other entries are passed over, so the comparison below proves that
            // these three were logged once each and in this order.
            if (entry.endsWith(QLatin1Char(' ') + QLatin1String(line)))
                lines.append(QLatin1String(line));
        }
    }
    EXPECT_EQ(lines, QStringList({"app-server turn started", "app-server turn completed", "app-server turn failed"}));
}

TEST_F(AppServerNotices, RequestsAreAnsweredOnceEchoingTheAgentsIdExactly)
{
    // One request of every kind, with ids of every JSON type; the agent goes
    // on only when all seven are answered.
    m_fake.setScenario(R"({"requests": {"turn/start": {"result": {}, "after": [
        {"out": {"id": 50, "method": "item/commandExecution/requestApproval", "params": {"command": ["git", "commit", "-m", "it's done"], "reason": "commit"}}},
        {"out": {"id": "fc-1", "method": "item/fileChange/requestApproval", "params": {"changes": [{"path": "a.txt"}, {"file": "b.txt"}]}}},
        {"out": {"id": null, "method": "item/permissions/requestApproval", "params": {}}},
        {"out": {"id": 51, "method": "requestUserInput", "params": {"questions": [{"question": "Proceed?", "options": [{"label": "Yes", "value": "y"}, {"title": "No"}]}]}}},
        {"out": {"id": "q-2", "method": "item/userInput/request", "params": {"message": "Which one?", "options": [{"id": "a", "label": "A"}]}}},
        {"out": {"id": 0, "method": "item/userInput/requestApproval", "params": {"prompt": "Go on?"}}},
        {"out": {"id": -3, "method": "item/tool/call", "params": {}}},
        {"waitFor": {"id": 50}}, {"waitFor": {"id": "fc-1"}}, {"waitFor": {"id": null}},
        {"waitFor": {"id": 51}}, {"waitFor": {"id": "q-2"}}, {"waitFor": {"id": 0}}, {"waitFor": {"id": -3}},
        {"out": {"method": "turn/completed", "params": {}}}
    ]}}})");
    start();
    sendTurn();
    // The agent sends all seven requests before it waits for an answer, so they are open at the
    // same time. Approvals and questions are counted together.
    ASSERT_TRUE(waitFor([](const QList<CodexEvent> &all) {
        return std::count_if(all.begin(), all.end(), [](const CodexEvent &e) {
                   return e.is<CodexEvent::ApprovalRequested>() || e.is<CodexEvent::UserInputRequested>();
               }) == 7;
    }));

    // Splitting by kind keeps the order of arrival, so approvals[0] belongs to id 50 and
    // questions[0] to id 51.
    QList<ApprovalRequest> approvals;
    QList<AgentQuestion> questions;
    for (const CodexEvent &e : events()) {
        if (const auto *a = e.as<CodexEvent::ApprovalRequested>())
            approvals.append(a->request);
        if (const auto *q = e.as<CodexEvent::UserInputRequested>())
            questions.append(q->question);
    }
    ASSERT_EQ(approvals.size(), 3);
    // The method item/userInput/requestApproval counts as a question in spite of its ending, and
    // so does item/tool/call.
    ASSERT_EQ(questions.size(), 4);
    const auto approval = [&](qsizetype i, ApprovalRequest::Kind kind, const char *title, const char *detail,
                              std::optional<QString> reason) {
        // The key is copied from the received request because the engine chooses it; that the keys
        // differ is checked separately below.
        return ApprovalRequest{approvals[i].key, kind, title, detail, std::move(reason)};
    };
    // The command array is joined into one shell-style line in which only the argument that needs
    // it is quoted. The apostrophe in "it's done" closes the quotes, appears escaped and opens
    // them again.
    EXPECT_EQ(approvals[0], approval(0, ApprovalRequest::Kind::command, "Run command", R"(git commit -m 'it'\''s done')",
                                     QStringLiteral("commit")));
    // A changed file may be named by "path" or by "file"; both end up in the detail, one to a
    // line.
    EXPECT_EQ(approvals[1], approval(1, ApprovalRequest::Kind::fileChange, "Apply file changes", "a.txt\nb.txt", std::nullopt));
    // With empty params there is nothing to show, so a fixed sentence stands in for the detail.
    EXPECT_EQ(approvals[2], approval(2, ApprovalRequest::Kind::permission, "Grant permission",
                                     "Codex is requesting elevated permission.", std::nullopt));
    // The prompt can come from three places: the first entry of "questions", "message" or
    // "prompt".
    EXPECT_EQ(questions[0].prompt, "Proceed?");
    EXPECT_EQ(questions[1].prompt, "Which one?");
    EXPECT_EQ(questions[2].prompt, "Go on?");
    // A request of a kind with no form of its own still becomes a question that names the method
    // and offers to continue or decline, so the agent is not left waiting.
    EXPECT_EQ(questions[3], (AgentQuestion{questions[3].id,
                                           "The agent requested: item/tool/call",
                                           {{"continue", "Continue", QStringLiteral("Allow the agent to continue.")},
                                            {"decline", "Cancel", QStringLiteral("Decline this request.")}},
                                           false}));
    QStringList keys;
    for (const ApprovalRequest &a : approvals)
        keys.append(a.key);
    for (const AgentQuestion &q : questions)
        keys.append(q.id);
    // The keys have to differ even though the agent's ids mix numbers, strings and null, because
    // an answer finds its request by key alone.
    EXPECT_EQ(QSet<QString>(keys.begin(), keys.end()).size(), 7);

    // Each answered twice (and once with an unknown key): one answer each.
    for (int round = 0; round < 2; ++round) {
        m_engine->respond(approvals[0].key, ApprovalDecision::accept);
        m_engine->respond(approvals[1].key, ApprovalDecision::acceptForSession);
        m_engine->respond(approvals[2].key, ApprovalDecision::decline);
        // A question is answered with the option's own value or id, not its label: "y" stands for
        // "Yes" and "a" for "A".
        m_engine->respond(questions[0].id, QStringLiteral("y"));
        m_engine->respond(questions[1].id, QStringLiteral("a"));
        m_engine->respond(questions[2].id, QStringLiteral("continue"));
        m_engine->respond(questions[3].id, QStringLiteral("continue"));
    }
    m_engine->respond(QStringLiteral("not-a-key"), ApprovalDecision::cancel);
    // The agent completes the turn only after it has seen an answer to each of the seven ids.
    ASSERT_TRUE(waitForCase<CodexEvent::TurnCompleted>());
    m_engine->interrupt(); // written after every answer: marks the end
    ASSERT_TRUE(waitForReceived("turn/interrupt"));

    // The chosen option is written twice: directly as "answer", and under "answers" with the
    // engine's question key, while the outer id stays the agent's own.
    const auto answer = [](const QJsonValue &id, const QString &key, const char *option) {
        return QJsonObject{{"id", id},
                           {"result", QJsonObject{{"answer", option}, {"answers", QJsonObject{{key, option}}}}}};
    };
    // The order is that of the respond calls in the first round. Had the second round or the
    // unknown key written anything, the list would be longer and the comparison would fail.
    const QList<QJsonObject> expected{
        object(R"({"id":50,"result":{"decision":"accept"}})"),
        object(R"({"id":"fc-1","result":{"decision":"acceptForSession"}})"),
        object(R"({"id":null,"result":{"decision":"decline"}})"),
        answer(51, questions[0].id, "y"),
        answer("q-2", questions[1].id, "a"),
        answer(0, questions[2].id, "continue"),
        answer(-3, questions[3].id, "continue"),
    };
    EXPECT_EQ(answers(), expected);
}

TEST_F(AppServerNotices, CompactionItemsStartAndEndACompactionOnce)
{
    // The agent compacts by itself; the later notice finds nothing active.
    // Then the user's compaction ends with the agent's item, before the
    // request's answer, which adds nothing.
    m_fake.setScenario(R"({"requests": {
        "turn/start": {"result": {}, "after": [
            {"out": {"method": "item/started", "params": {"item": {"id": "k1", "type": "contextCompaction"}}}},
            {"out": {"method": "item/completed", "params": {"item": {"id": "k1", "type": "contextCompaction"}}}},
            {"out": {"method": "thread/compacted", "params": {}}},
            {"out": {"method": "item/completed", "params": {"item": {"id": "k2", "type": "compaction"}}}},
            {"out": {"method": "turn/completed", "params": {}}}
        ]},
        "thread/compact/start": {"before": [
            {"out": {"method": "item/completed", "params": {"item": {"id": "k3", "type": "context_compaction"}}}}
        ], "result": {}, "after": [{"out": {"method": "thread/compacted", "params": {}}}]}
    }})");
    start();
    sendTurn();
    ASSERT_TRUE(waitForCase<CodexEvent::TurnCompleted>());
    // This compaction is marked as started by the call itself; the agent's k3 item then only
    // completes it, which is why the manual trigger is expected in both events.
    m_engine->compact(Trigger::manual);
    ASSERT_TRUE(waitForReceived("thread/compact/start"));
    m_engine->interrupt(); // answered after the compaction's answer and its notice
    ASSERT_TRUE(waitForReceived("turn/interrupt"));
    // The scenario runs its turn/start steps again for this message. Once that second turn has
    // completed, anything caused by the earlier compaction must already be in the list.
    m_engine->send(QStringLiteral("marker"), QStringLiteral("m"), ApprovalPolicy::onRequest);
    ASSERT_TRUE(waitForCase<CodexEvent::TurnCompleted>(2));

    const QList<CodexEvent> got = afterReady();
    // A compaction event comes just before the item event that caused it. The k2 item completes
    // without having started, so both the start and the end are reported at that moment. Three
    // spellings of the item type are recognised. The first eight entries are one whole turn, and
    // the last three belong to the user's compaction.
    const QList<CodexEvent> expected{
        CodexEvent::compactionStarted(Trigger::automatic),
        itemEvent(Phase::started, R"({"id":"k1","type":"contextCompaction"})"),
        CodexEvent::compactionCompleted(Trigger::automatic),
        itemEvent(Phase::completed, R"({"id":"k1","type":"contextCompaction"})"),
        CodexEvent::compactionStarted(Trigger::automatic),
        CodexEvent::compactionCompleted(Trigger::automatic),
        itemEvent(Phase::completed, R"({"id":"k2","type":"compaction"})"),
        CodexEvent::turnCompleted(std::nullopt),
        CodexEvent::compactionStarted(Trigger::manual),
        CodexEvent::compactionCompleted(Trigger::manual),
        itemEvent(Phase::completed, R"({"id":"k3","type":"context_compaction"})"),
    };
    ASSERT_GE(got.size(), expected.size());
    EXPECT_EQ(got.mid(0, expected.size()), expected);
    // The marker turn repeats the first one; no compaction event comes from
    // the compaction request's answer or its notice.
    EXPECT_EQ(got.mid(expected.size()), expected.mid(0, 8));
}

TEST_F(AppServerNotices, UsageNoticeConfirmsAResumeBeforeItsUsage)
{
    // The resume request is never answered, so the usage notice is the only sign that the thread
    // is live.
    m_fake.setScenario(R"({"requests": {"thread/resume": {"noReply": true, "before": [
        {"out": {"method": "thread/tokenUsage/updated", "params": {"tokenUsage": {"inputTokens": 7}}}}
    ]}}})");
    start(QStringLiteral("th-old"));
    ASSERT_TRUE(waitForCase<CodexEvent::Usage>());
    // Token counts placed directly in tokenUsage, without "total" or "last", are taken as the
    // total.
    TokenUsage total;
    total.inputTokens = 7;
    // The notice carries no thread id, so th-old can only come from the id given to start(). The
    // thread and ready events must precede the usage, or a reader would get usage for a thread not
    // yet announced.
    EXPECT_EQ(events(), QList<CodexEvent>({CodexEvent::threadStarted("th-old"), CodexEvent::ready(),
                                           CodexEvent::usage(total, std::nullopt, std::nullopt)}));
}

TEST_F(AppServerNotices, AgentCrashMidTurnEndsTheStreamWithoutAnAnswer)
{
    // The agent dies while its approval waits: the stream ends once, with
    // no turn result of the engine's own, and the late answer goes nowhere.
    m_fake.setScenario(R"({"requests": {"turn/start": {"result": {}, "after": [
        {"out": {"method": "turn/started", "params": {"turn": {"id": "t1"}}}},
        {"out": {"id": 9, "method": "item/commandExecution/requestApproval", "params": {"command": "make"}}},
        {"out": {"method": "item/agentMessage/delta", "params": {"itemId": "m1", "delta": "Work"}}},
        {"exit": 139}
    ]}}})");
    start();
    sendTurn();
    // No turn result will come, so the end of the stream is the only thing to wait for.
    ASSERT_TRUE(waitForEnd());
    const QList<CodexEvent> got = afterReady();
    ASSERT_EQ(got.size(), 3);
    EXPECT_EQ(got[0], CodexEvent::turnStarted());
    // The key is read from this event further down, so going on with another kind of event would
    // dereference null.
    ASSERT_TRUE(got[1].is<CodexEvent::ApprovalRequested>());
    EXPECT_EQ(got[2], CodexEvent::messageDelta("m1", "Work"));

    m_engine->respond(got[1].as<CodexEvent::ApprovalRequested>()->request.key, ApprovalDecision::accept);
    // The agent has already exited by itself, so stopping now must not add another event; the
    // final count checks this.
    m_engine->stop();
    EXPECT_TRUE(answers().isEmpty());
    // The exit code is the one the scenario asked for, which shows that the agent ended by its own
    // step and not through stop().
    EXPECT_EQ(m_fake.runs().first().exitCode, 139);
    // Here got holds three events and the full history five. A sixth would mean that the late
    // answer or the stop had produced one.
    EXPECT_EQ(events().size(), got.size() + 2); // thread started and ready
}

} // namespace
