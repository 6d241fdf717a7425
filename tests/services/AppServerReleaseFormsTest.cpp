// The forms in which the agent's current release speaks the app-server
// protocol: the readers and answer builders on their own, then the engine
// against the fake agent speaking those forms ("protocol": "release").

#include "core/Clock.h"
#include "services/agent/AppServerReleaseForms.h"
#include "services/agent/CodexAppServerEngine.h"
#include "services/agent/CodexExecEngine.h"
#include "support/FakeAgent.h"
#include "support/ScratchHome.h"
#include "support/Wait.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <algorithm>

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

// Used for inputs and for expected answers alike. QJsonObject compares by members and not by their
// order, so the literals need not follow the order in which the engine writes them.
QJsonObject object(const char *json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return doc.object();
}

// The version is read after the slash that follows the client's name, whatever that name is. The
// change lies between 0.168.9 and 0.169.0, and 1.0.0 shows that the major number is weighed before
// the minor one. The 0.1.0 at the end of the first row does not count. An answer without a
// readable version means compaction does not run as a turn.
TEST(AppServerReleaseForms, TheVersionInTheInitializeAnswerDecidesHowCompactionRuns)
{
    const struct {
        const char *result;
        bool asTurn;
    } cases[] = {
        {R"j({"userAgent": "brenvaldium/0.169.0 (Debian 12.0.0; x86_64) xterm (brenvaldium; 0.1.0)"})j", true},
        {R"j({"userAgent": "client/0.170.2"})j", true},
        {R"j({"userAgent": "client/1.0.0 (x)"})j", true},
        {R"j({"userAgent": "client/0.168.9 (x)"})j", false},
        {R"j({"userAgent": "fake-codex"})j", false},
        {R"j({"userAgent": 169})j", false},
        {R"j({})j", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(AppServerReleaseForms::compactionRunsAsTurn(object(c.result)), c.asTurn) << c.result;
}

// Granting sends back the permissions exactly as they were asked for, and the two kinds of
// acceptance differ in "scope" alone. Decline and cancel look the same on the wire: an empty
// permissions object for the turn.
TEST(AppServerReleaseForms, PermissionAnswersGrantWhatWasAskedOrNothing)
{
    const QJsonObject asked = object(R"({"network": {"enabled": true}})");
    const struct {
        ApprovalDecision decision;
        const char *answer;
    } cases[] = {
        {ApprovalDecision::accept, R"({"permissions": {"network": {"enabled": true}}, "scope": "turn"})"},
        {ApprovalDecision::acceptForSession, R"({"permissions": {"network": {"enabled": true}}, "scope": "session"})"},
        {ApprovalDecision::decline, R"({"permissions": {}, "scope": "turn"})"},
        {ApprovalDecision::cancel, R"({"permissions": {}, "scope": "turn"})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(AppServerReleaseForms::permissionsAnswer(asked, c.decision), object(c.answer)) << c.answer;
    // The method is the right one, but without a "permissions" member there is nothing that could
    // be granted back, so the result is nullopt and not an empty object.
    EXPECT_EQ(AppServerReleaseForms::requestedPermissions("item/permissions/requestApproval", object(R"({"reason": "r"})")),
              std::nullopt);
}

// The error starts at an error line and takes in the lines after it up to a blank line, which
// keeps the hint on how to fix it and drops the backtrace.
TEST(AppServerReleaseForms, TheAgentsStartUpErrorIsItsErrorBlock)
{
    // The colour codes sit around "Error:", so they have to be removed before the prefix can be
    // recognised and cut off.
    const QStringList chat{
        "WARNING: proceeding, even though we could not create PATH aliases",
        "\x1B[31mError:\x1B[0m `wire_api = \"chat\"` is no longer supported.",
        "How to fix: set `wire_api = \"responses\"` in your provider config.",
        "",
        "Stack backtrace:",
        "   0: <unknown>",
    };
    EXPECT_EQ(AppServerReleaseForms::startupError(chat),
              QStringLiteral("`wire_api = \"chat\"` is no longer supported.\n"
                             "How to fix: set `wire_api = \"responses\"` in your provider config."));
    // With several error blocks the last one wins.
    EXPECT_EQ(AppServerReleaseForms::startupError({"Error: first", "Stack backtrace:", "Error: second"}),
              QStringLiteral("second"));
    // "Error loading" is an error line too, but has no "Error:" prefix to cut, so the sentence is
    // kept whole, together with the line that follows.
    EXPECT_EQ(AppServerReleaseForms::startupError({"Error loading config.toml: `x` is no longer supported.", "in `y`"}),
              QStringLiteral("Error loading config.toml: `x` is no longer supported.\nin `y`"));
    // Warnings, a panic in passing and a word that merely begins with "Error" do not open a block.
    EXPECT_EQ(AppServerReleaseForms::startupError({"WARNING: nothing wrong", "panic somewhere", "Errors happen"}),
              std::nullopt);
}

// --- the engine against the fake agent in the release's forms ---

class AppServerRelease : public ::testing::Test {
protected:
    // Launches the engine on the fake agent and takes its event stream before anything is sent.
    // Each test sets its scenario first.
    void start()
    {
        CodexLaunchConfig c;
        c.codexPath = test::FakeAgent::executable();
        // A temporary directory may be reached through a symbolic link; canonicalPath resolves it,
        // so the engine is given the real path.
        c.repo = QDir(m_repo.path()).canonicalPath();
        c.model = QStringLiteral("vendor/model-1");
        c.apiKey = QStringLiteral("bv-test-key-0123456789");
        CodexAppServerEngine::Options options;
        // The engine's time-outs run on this clock, which moves when a test advances it, so a
        // three-minute limit can be tested at once.
        options.clock = &m_clock;
        m_engine = CodexAppServerEngine::create(c, options);
        m_stream = m_engine->events();
    }
    void sendTurn() { m_engine->send(QStringLiteral("go"), QStringLiteral("m"), ApprovalPolicy::onRequest); }
    // A scenario in the release's forms, with these request rules added.
    void setScenario(const char *requests, const char *extra = "")
    {
        // The JSON is put together as text, with extra placed right before "requests". An extra
        // that is not empty must therefore be whole members with a comma at the end, such as
        // "exitCode": 1, or the scenario will not parse.
        m_fake.setScenario(QByteArray(R"({"protocol": "release", )") + extra + R"("requests": )" + requests + "}");
    }

    // Moves whatever has arrived into m_events and returns the full history, not just the new
    // part, so it can be called as often as needed without losing events. Stderr lines are left
    // out because the expected lists compare exactly and the agent's log output would upset them.
    QList<CodexEvent> events()
    {
        while (std::optional<CodexEvent> e = m_stream.tryNext()) {
            if (!e->is<CodexEvent::Stderr>())
                m_events.append(*e);
        }
        return m_events;
    }
    // Drains the stream on each call, which is what lets waitFor make progress while it polls.
    template <typename Case>
    qsizetype count()
    {
        const QList<CodexEvent> all = events();
        return std::count_if(all.begin(), all.end(), [](const CodexEvent &e) { return e.is<Case>(); });
    }
    // Waits for the n-th event of this kind, counted from 1 over the whole history and not from
    // the time of the call. After one completed turn, waitFor<CodexEvent::TurnCompleted>() returns
    // that first one at once; the next turn needs n = 2. A time-out gives nullopt.
    template <typename Case>
    std::optional<Case> waitFor(qsizetype n = 1)
    {
        if (!test::waitUntil([&] { return count<Case>() >= n; }))
            return std::nullopt;
        // The last poll has already filled m_events, so it is read directly. seen goes up for
        // matching events alone, because && skips the increment for the others.
        qsizetype seen = 0;
        for (const CodexEvent &e : m_events) {
            if (e.is<Case>() && ++seen == n)
                return *e.as<Case>();
        }
        return std::nullopt;
    }
    // The events after the thread became ready, without usage reports.
    QList<CodexEvent> afterReady()
    {
        const QList<CodexEvent> all = events();
        QList<CodexEvent> out;
        // indexOf gives -1 when the thread has not become ready; i then starts at 0, the test i >
        // 0 fails and the list stays empty. With ready at index 2 the copy starts at 3.
        for (qsizetype i = all.indexOf(CodexEvent::ready()) + 1; i > 0 && i < all.size(); ++i) {
            if (!all[i].is<CodexEvent::Usage>())
                out.append(all[i]);
        }
        return out;
    }
    // Reads what the first run of the fake agent has received from the engine; an empty method
    // selects all messages. Before any run exists the list is empty, so callers can poll it.
    QList<QJsonObject> received(const QString &method = {}) const
    {
        const QList<test::FakeAgentRun> runs = m_fake.runs();
        if (runs.isEmpty())
            return {};
        return method.isEmpty() ? runs.first().messages : runs.first().withMethod(method);
    }
    // Our answer to the agent's request with this id.
    std::optional<QJsonObject> answerTo(int id)
    {
        std::optional<QJsonObject> found;
        // The result of the wait is not needed: after a time-out found is still nullopt, and the
        // caller's comparison fails.
        test::waitUntil([&] {
            for (const QJsonObject &m : received()) {
                // The engine numbers its own requests as well, and such an id may equal one of the
                // agent's. A request has a "method" and an answer does not, so this check keeps,
                // say, the engine's request 1 from being taken for its answer to the agent's
                // request 1.
                if (!m.contains("method") && m.value("id") == id)
                    found = m.value("result").toObject();
            }
            return found.has_value();
        });
        return found;
    }

    ManualClock m_clock; // outlives the engine
    // Members are destroyed in reverse order, so the fixture lets go of its stream and engine
    // before the fake agent and the directories they use disappear.
    test::ScratchHome m_home;
    QTemporaryDir m_repo;
    test::FakeAgent m_fake;
    std::shared_ptr<CodexAppServerEngine> m_engine;
    AsyncStream<CodexEvent> m_stream;
    // The history that events() fills; waitFor counts from its beginning, so it is not cleared
    // during a test.
    QList<CodexEvent> m_events;
};

// In the release's forms "turn/completed" reports every kind of end, and the status inside the
// turn tells which one it was.
TEST_F(AppServerRelease, AFailedTurnFailsAndNeverLooksCompleted)
{
    // The same turn ends three times here to put three forms in one run: failed with a message,
    // failed with a null error, which falls back to "Turn failed.", and interrupted.
    setScenario(R"({"turn/start": {"result": {"turn": {"id": "t1"}}, "after": [
        {"out": {"method": "turn/started", "params": {"turn": {"id": "t1", "status": "inProgress"}}}},
        {"out": {"method": "error", "params": {"error": {"message": "bad request"}, "willRetry": false, "turnId": "t1"}}},
        {"out": {"method": "turn/completed", "params": {"turn": {"id": "t1", "status": "failed", "error": {"message": "bad request"}}}}},
        {"out": {"method": "turn/completed", "params": {"turn": {"id": "t1", "status": "failed", "error": null}}}},
        {"out": {"method": "turn/completed", "params": {"turn": {"id": "t1", "status": "interrupted", "error": null}}}}
    ]}})");
    start();
    sendTurn();
    // Of the three ends only the interrupted one, sent last, becomes TurnCompleted, so once it
    // arrives the earlier events are in the history too.
    ASSERT_TRUE(waitFor<CodexEvent::TurnCompleted>());
    const QList<CodexEvent> expected{
        CodexEvent::turnStarted(),
        CodexEvent::error("bad request"),
        CodexEvent::turnFailed("bad request"),
        CodexEvent::turnFailed("Turn failed."),
        // An interrupted turn ended on request: nothing to retry.
        CodexEvent::turnCompleted(std::nullopt),
    };
    EXPECT_EQ(afterReady(), expected);
}

TEST_F(AppServerRelease, AnInterruptNamesTheTurnFromTheStartAnswer)
{
    // The answer names the turn; no "turn/started" has come yet when the
    // interrupt goes out. A message delta follows the answer: once the
    // engine has reported it, it has read the answer too.
    setScenario(R"({"turn/start": {"result": {"turn": {"id": "t-early", "status": "inProgress"}},
        "after": [{"out": {"method": "item/agentMessage/delta", "params": {"itemId": "m0", "delta": "working"}}},
                  {"waitFor": {"method": "turn/interrupt"}},
                  {"out": {"method": "turn/completed", "params": {"turn": {"id": "t-early", "status": "interrupted"}}}}]}})");
    start();
    sendTurn();
    ASSERT_TRUE(waitFor<CodexEvent::MessageDelta>());
    m_engine->interrupt();
    // The script holds back the end of the turn until the interrupt has come in, so from here on
    // the agent's record contains it and needs no polling.
    ASSERT_TRUE(waitFor<CodexEvent::TurnCompleted>());
    const QList<QJsonObject> interrupts = received("turn/interrupt");
    // ASSERT, because the next line indexes the list. One interrupt also shows that it was not
    // sent again.
    ASSERT_EQ(interrupts.size(), 1);
    EXPECT_EQ(interrupts[0].value("params").toObject().value("turnId").toString(), QStringLiteral("t-early"));
    EXPECT_EQ(count<CodexEvent::TurnFailed>(), 0);
}

// The compaction runs as a turn of the agent's own. That turn must stay hidden, while the user's
// turns before and after it are reported as usual.
TEST_F(AppServerRelease, AManualCompactionEndsWithItsItemAndItsTurnIsNotTheUsers)
{
    // No request rules are given, so the fake agent's own replies for this protocol drive both
    // turns and the compaction.
    m_fake.setScenario(R"({"protocol": "release"})");
    start();
    sendTurn();
    ASSERT_TRUE(waitFor<CodexEvent::TurnCompleted>());
    m_engine->compact(CompactionTrigger::manual);
    ASSERT_TRUE(waitFor<CodexEvent::CompactionCompleted>());
    sendTurn();
    // The first turn's completion is still in the history, hence the 2.
    ASSERT_TRUE(waitFor<CodexEvent::TurnCompleted>(2));

    // Keeps turn and compaction events plus the compaction's own item, so the expected list checks
    // their order without depending on message text or other items.
    QList<CodexEvent> kinds;
    for (const CodexEvent &e : afterReady()) {
        if (e.is<CodexEvent::TurnStarted>() || e.is<CodexEvent::TurnCompleted>() ||
            e.is<CodexEvent::CompactionStarted>() || e.is<CodexEvent::CompactionCompleted>() ||
            e.is<CodexEvent::CompactionFailed>())
            kinds.append(e);
        if (const auto *item = e.as<CodexEvent::Item>(); item && item->item.type == QLatin1String("contextCompaction"))
            kinds.append(e);
    }
    const CodexItem compactionItem = CodexItem::fromDictionary(object(R"({"id": "compact-1", "type": "contextCompaction"})"));
    // Between the start and the end of the compaction no turn event may appear. Each compaction
    // event also comes ahead of the item that belongs to it: compactionCompleted is reported
    // first, then the completed item.
    const QList<CodexEvent> expected{
        CodexEvent::turnStarted(),
        CodexEvent::turnCompleted(std::nullopt),
        CodexEvent::compactionStarted(CompactionTrigger::manual),
        CodexEvent::item(CodexEvent::ItemPhase::started, compactionItem),
        CodexEvent::compactionCompleted(CompactionTrigger::manual),
        CodexEvent::item(CodexEvent::ItemPhase::completed, compactionItem),
        CodexEvent::turnStarted(),
        CodexEvent::turnCompleted(std::nullopt),
    };
    EXPECT_EQ(kinds, expected);
}

TEST_F(AppServerRelease, ACompactionTurnThatFailsOrNeverComesFailsTheCompaction)
{
    // The list answers successive requests: the first compaction gets a turn that fails, the
    // second gets an empty result and nothing more.
    setScenario(R"({"thread/compact/start": [
        {"result": {}, "after": [
            {"out": {"method": "turn/started", "params": {"turn": {"id": "c1"}}}},
            {"out": {"method": "error", "params": {"error": {"message": "summary refused"}, "willRetry": false}}},
            {"out": {"method": "turn/completed", "params": {"turn": {"id": "c1", "status": "failed", "error": {"message": "summary refused"}}}}}]},
        {"result": {}}
    ]})");
    start();
    m_engine->compact(CompactionTrigger::manual);
    const auto failed = waitFor<CodexEvent::CompactionFailed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message, QStringLiteral("summary refused"));
    // The failure belongs to the compaction alone; reporting its turn as well would look like a
    // failed turn of the user's, who has not sent one.
    EXPECT_EQ(count<CodexEvent::TurnStarted>() + count<CodexEvent::TurnFailed>(), 0);

    // Accepted, but no compaction turn ever comes: the time-out ends it.
    m_engine->compact(CompactionTrigger::manual);
    // The clock must not move before the agent has the second request, or the time would pass
    // before the engine has begun to wait.
    ASSERT_TRUE(test::waitUntil([&] { return received("thread/compact/start").size() == 2; }));
    // A condition that is never true makes this a plain pause of 200 ms in real time. It lets the
    // engine take in the empty answer, and the check below shows that without clock time the
    // compaction is still pending.
    test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(count<CodexEvent::CompactionFailed>(), 1);
    m_clock.advance(std::chrono::seconds(180));
    // The refused compaction was the first failure in the history, so the time-out is the second.
    const auto timedOut = waitFor<CodexEvent::CompactionFailed>(2);
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->message, QString::fromLatin1(CodexAppServerEngine::compactionFailure));
}

// The user's choice travels as the engine's option id, but the agent expects the label, filed
// under its own question id. Choosing the second option must come out as "Blue" under q_color.
TEST_F(AppServerRelease, QuestionsAreAnsweredWithTheChosenLabel)
{
    setScenario(R"({"turn/start": {"result": {"turn": {"id": "t1"}}, "after": [
        {"out": {"id": 7, "method": "item/tool/requestUserInput", "params": {"itemId": "i1", "threadId": "x", "turnId": "t1",
            "isBlocking": true, "questions": [{"id": "q_color", "header": "Colour", "question": "Which colour?",
            "options": [{"label": "Red", "description": "warm"}, {"label": "Blue", "description": "cool"}]}]}}}
    ]}})");
    start();
    sendTurn();
    const auto asked = waitFor<CodexEvent::UserInputRequested>();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->question.prompt, QStringLiteral("Which colour?"));
    ASSERT_EQ(asked->question.options.size(), 2u);
    EXPECT_EQ(asked->question.options[1].label, QStringLiteral("Blue"));
    EXPECT_EQ(asked->question.options[1].description, QStringLiteral("cool"));

    m_engine->respond(asked->question.id, asked->question.options[1].id);
    EXPECT_EQ(answerTo(7), object(R"({"answers": {"q_color": {"answers": ["Blue"]}}})"));
}

TEST_F(AppServerRelease, ApprovalsInTheReleasesShapes)
{
    // The file approval names no paths, just itemId call_1; they come from the "item/started" with
    // that id, so this one has to be sent first. Request id 0 is a valid id and must not be
    // treated as missing.
    setScenario(R"({"turn/start": {"result": {"turn": {"id": "t1"}}, "after": [
        {"out": {"method": "item/started", "params": {"turnId": "t1", "item": {"type": "fileChange", "id": "call_1", "status": "inProgress",
            "changes": [{"path": "/r/a.txt", "kind": {"type": "update", "move_path": null}, "diff": "@@ -1 +1 @@\n-a\n+b\n"},
                        {"path": "/r/new.txt", "kind": {"type": "add"}, "diff": "hi\n"}]}}}},
        {"out": {"id": 0, "method": "item/fileChange/requestApproval", "params": {"itemId": "call_1", "turnId": "t1", "reason": null}}},
        {"out": {"id": 1, "method": "item/permissions/requestApproval", "params": {"itemId": "p1", "turnId": "t1", "cwd": "/r",
            "reason": "Needs the network.", "permissions": {"network": {"enabled": true}, "fileSystem": null}}}},
        {"out": {"id": 2, "method": "item/commandExecution/requestApproval", "params": {"itemId": "c1", "turnId": "t1",
            "command": "/bin/bash -lc 'make test'", "reason": "Run the tests?", "availableDecisions": ["accept", "cancel"]}}},
        {"out": {"method": "turn/plan/updated", "params": {"turnId": "t1", "explanation": null,
            "plan": [{"step": "Read the code", "status": "completed"}, {"step": "Fix it", "status": "inProgress"}]}}}
    ]}})");
    start();
    sendTurn();
    // Waiting for the third request means the first two are in the history as well, so the three
    // dereferences below have a value.
    ASSERT_TRUE(waitFor<CodexEvent::ApprovalRequested>(3));
    const auto files = *waitFor<CodexEvent::ApprovalRequested>(1);
    const auto permission = *waitFor<CodexEvent::ApprovalRequested>(2);
    const auto command = *waitFor<CodexEvent::ApprovalRequested>(3);
    EXPECT_EQ(files.request.kind, ApprovalRequest::Kind::fileChange);
    EXPECT_EQ(files.request.detail, QStringLiteral("/r/a.txt\n/r/new.txt"));
    EXPECT_EQ(permission.request.kind, ApprovalRequest::Kind::permission);
    EXPECT_EQ(permission.request.detail, QStringLiteral("Needs the network."));
    EXPECT_EQ(command.request.detail, QStringLiteral("/bin/bash -lc 'make test'"));
    const auto plan = waitFor<CodexEvent::WorkPlanUpdated>();
    ASSERT_TRUE(plan);
    // The step's text is under "step" in this form, and inProgress counts as not done, so it gets
    // [ ].
    EXPECT_EQ(plan->text, QStringLiteral("- [x] Read the code\n- [ ] Fix it"));

    // Each answer takes a different shape: a plain decision for the file and the command, and for
    // the permission the requested object, null fileSystem included, with a scope taken from the
    // decision.
    m_engine->respond(files.request.key, ApprovalDecision::accept);
    m_engine->respond(permission.request.key, ApprovalDecision::acceptForSession);
    m_engine->respond(command.request.key, ApprovalDecision::cancel);
    EXPECT_EQ(answerTo(0), object(R"({"decision": "accept"})"));
    EXPECT_EQ(answerTo(1), object(R"({"permissions": {"network": {"enabled": true}, "fileSystem": null}, "scope": "session"})"));
    EXPECT_EQ(answerTo(2), object(R"({"decision": "cancel"})"));
}

// The agent exits before the thread is ready while a turn is already waiting. The turn must fail
// with the error block from stderr and not with a general message.
TEST_F(AppServerRelease, AnAgentThatRefusesItsSettingsFailsTheWaitingTurnWithItsOwnWords)
{
    m_fake.setScenario(R"({"protocol": "release", "onStart": [
        {"err": "WARNING: proceeding, even though we could not create PATH aliases"},
        {"err": "Error: `wire_api = \"chat\"` is no longer supported."},
        {"err": "How to fix: set `wire_api = \"responses\"` in your provider config."},
        {"err": ""},
        {"err": "Stack backtrace:"},
        {"exit": 1}
    ]})");
    start();
    sendTurn();
    // The condition drains the stream itself, so that the events before the end are collected and
    // the end can be reached.
    ASSERT_TRUE(test::waitUntil([&] {
        events();
        return m_stream.atEnd();
    }));
    // The full history is compared, not afterReady(), which is empty when the thread has not
    // become ready. One event is all there may be: no start, and no second failure for the exit.
    EXPECT_EQ(events(), QList<CodexEvent>{CodexEvent::turnFailed(
                            "`wire_api = \"chat\"` is no longer supported.\n"
                            "How to fix: set `wire_api = \"responses\"` in your provider config.")});
}

// Stderr explains a failure just when the run exits with an error and has reported no outcome of
// its own. In the second row the turn fails with "boom" and stderr repeats it, yet one event is
// expected and not two.
TEST(ExecRelease, AnExecRunThatEndsWithoutAnOutcomeFailsWithTheAgentsError)
{
    test::ScratchHome home;
    QTemporaryDir repo;
    test::FakeAgent fake;
    CodexLaunchConfig c;
    c.codexPath = test::FakeAgent::executable();
    c.repo = QDir(repo.path()).canonicalPath();
    c.model = QStringLiteral("vendor/model-1");
    const struct {
        int exitCode;
        const char *steps;
        QList<CodexEvent> outcome;
    } cases[] = {
        // Refused at start: the agent's own words fail the turn.
        {1, R"([{"err": "Error: `wire_api = \"chat\"` is no longer supported."}, {"err": ""}, {"err": "Stack backtrace:"}])",
         {CodexEvent::turnFailed("`wire_api = \"chat\"` is no longer supported.")}},
        // A turn that reported its outcome keeps it, whatever follows.
        {1, R"([{"out": {"type": "turn.failed", "error": {"message": "boom"}}}, {"err": "Error: boom"}])",
         {CodexEvent::turnFailed("boom")}},
        // Nothing the agent said explains the end: the stream simply ends.
        {1, R"([{"err": "WARNING: something"}])", {}},
        // An agent that exits cleanly has not given up.
        {0, R"([{"err": "Error: not fatal"}])", {}},
    };
    // The loop variable does not hide the namespace of the same name: before :: the compiler looks
    // for namespaces, types and templates alone, so test::waitUntil below still resolves.
    for (const auto &test : cases) {
        SCOPED_TRACE(test.steps);
        fake.setScenario(QByteArray(R"({"exitCode": )") + QByteArray::number(test.exitCode) + R"(, "exec": )" +
                         test.steps + "}");
        // A new engine for each row keeps one run's state out of the next, while the fake agent is
        // reused with a new scenario.
        CodexExecEngine engine;
        CodexEventStream stream = engine.stream(QStringLiteral("go"), c);
        QList<CodexEvent> outcome;
        // The wait ends with the stream and not with an event, because the last two rows expect
        // none; stopping at the first event would also miss a duplicate failure.
        ASSERT_TRUE(test::waitUntil([&] {
            while (std::optional<CodexEvent> e = stream.tryNext()) {
                if (!e->is<CodexEvent::Stderr>())
                    outcome.append(*e);
            }
            return stream.atEnd();
        }));
        EXPECT_EQ(outcome, test.outcome);
    }
}

} // namespace
