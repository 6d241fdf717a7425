// Turns through a real session against the fake agent speaking the forms of
// the agent's current release: item ids numbered per process, its status
// words for a running command, provider error bodies passed on verbatim and
// retry notices sent as errors.

#include "ChatSessionRecoveryProbe.h"
#include "ChatSessionTestSupport.h"

#include "support/FakeAgent.h"
#include "support/Wait.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace quelvar {
namespace {

using test::engineName;
using test::entriesOf;
using test::errorMessages;
using test::replyTexts;
using test::waitUntil;

// Keeps the order of the entries, so that a whole conversation can be compared with one list.
QStringList texts(const QList<UserEntry *> &prompts)
{
    QStringList out;
    for (const UserEntry *prompt : prompts)
        out.append(prompt->text());
    return out;
}

// The body a provider answers a refused request with, as the agent passes
// it on.
const QString kRefusalBody = QStringLiteral(
    R"({"error": {"message": "fake provider says no", "type": "invalid_request_error", "code": null}})");

// Adds builders for scripted agent output to the live session fixture. The tests collect steps
// from out(), gate() and plain objects in an array, and appServerTurn() wraps that array into the
// scenario given to the fake agent.
class AgentForms : public test::LiveSession {
protected:
    // An app-server scenario in the release's forms whose turn/start runs
    // `steps` after its answer.
    static QJsonObject appServerTurn(const QJsonArray &steps)
    {
        // The answer names the turn t1. Steps that carry a turn id must use t1 too, so that their
        // notifications belong to the turn that was started.
        return QJsonObject{
            {QStringLiteral("protocol"), QStringLiteral("release")},
            {QStringLiteral("requests"),
             QJsonObject{{QStringLiteral("turn/start"),
                          QJsonObject{{QStringLiteral("async"), true},
                                      {QStringLiteral("result"),
                                       QJsonObject{{QStringLiteral("turn"),
                                                    QJsonObject{{QStringLiteral("id"), QStringLiteral("t1")}}}}},
                                      {QStringLiteral("after"), steps}}}}},
        };
    }
    // One message that the fake agent is to send, given as JSON text.
    static QJsonObject out(const char *json) { return QJsonObject{{QStringLiteral("out"), object(json)}}; }
    // Malformed text gives a null document, whose object() is empty. A typing mistake in a literal
    // therefore shows up as an empty message and a failing test, not as a parse error.
    static QJsonObject object(const char *json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }
    // The agent stops at this step until the test calls openGate() with the same name.
    static QJsonObject gate(const char *name) { return QJsonObject{{QStringLiteral("gate"), QLatin1String(name)}}; }
};

// The ids of the session's entries that occur more than once.
QStringList repeatedIds(const ChatSession &s)
{
    // An id is added to repeated at each occurrence after its first: a, b, a, a gives a, a. An
    // empty result means that all ids differ.
    QStringList seen;
    QStringList repeated;
    for (const TimelineEntry &e : s.entries()) {
        if (seen.contains(e.id()))
            repeated.append(e.id());
        seen.append(e.id());
    }
    return repeated;
}

// Two turns are two exec processes, and both call their reply item_0. If the session used that id
// as it stands, the second reply could overwrite the first row or share its id. The test therefore
// compares the reply texts and also looks for repeated ids.
TEST_F(AgentForms, EachExecTurnKeepsItsOwnRowsAndIdsAlsoAfterARestore)
{
    // Every exec process numbers its items from item_0, as the release does
    // (the fake's default run answers with the item item_0).
    fake.setScenario(QByteArray("{}"));
    ChatSession &s = make(EngineKind::exec, SandboxMode::readOnly);
    for (const QString &prompt : {QStringLiteral("first"), QStringLiteral("second")}) {
        send(prompt);
        ASSERT_TRUE(waitStatus(SessionStatus::idle));
    }
    const QStringList replies{QStringLiteral("echo: first"), QStringLiteral("echo: second")};
    EXPECT_EQ(replyTexts(s), replies);
    EXPECT_EQ(repeatedIds(s), QStringList());
    const QList<AssistantEntry *> before = entriesOf<AssistantEntry>(s);
    // Copied as strings, because the pointers in before belong to entries of the session that the
    // reload replaces.
    const QStringList ids{before[0]->id(), before[1]->id()};

    // Saved, shut down and loaded again: the same ids, and the next turn's
    // item_0 is a new row with an id of its own as well.
    test::reloadFromStore(session);
    // From here on the test goes through *session, since the reference s was bound to the object
    // from before the reload.
    ASSERT_TRUE(session);
    EXPECT_EQ(texts(entriesOf<UserEntry>(*session)), (QStringList{"first", "second"}));
    EXPECT_EQ(replyTexts(*session), replies);
    const QList<AssistantEntry *> restored = entriesOf<AssistantEntry>(*session);
    EXPECT_EQ((QStringList{restored[0]->id(), restored[1]->id()}), ids);
    send(QStringLiteral("third"));
    ASSERT_TRUE(waitStatus(SessionStatus::idle));
    EXPECT_EQ(replyTexts(*session), replies + QStringList{"echo: third"});
    EXPECT_EQ(repeatedIds(*session), QStringList());
}

// Both engines are stopped in the middle of a command whose end the agent never reports. The row
// must then be closed by the session itself.
TEST_F(AgentForms, AStopDuringARunningCommandLeavesItsRowStopped)
{
    for (EngineKind kind : {EngineKind::exec, EngineKind::appServer}) {
        SCOPED_TRACE(engineName(kind).toStdString());
        if (kind == EngineKind::exec) {
            // The hang step keeps the process from going on, so neither a completed item nor the
            // end of the turn can settle the row before the stop does.
            fake.setScenario(QByteArray(R"({"exec": [
                {"out": {"type": "turn.started"}},
                {"out": {"type": "item.started", "item": {"id": "item_0", "type": "command_execution",
                  "command": "/bin/bash -lc 'sleep 30'", "aggregated_output": "", "exit_code": null,
                  "status": "in_progress"}}},
                {"hang": true}]})"));
        } else {
            fake.setScenario(appServerTurn(QJsonArray{
                out(R"({"method": "turn/started", "params": {"turn": {"id": "t1", "status": "inProgress"}}})"),
                out(R"({"method": "item/started", "params": {"turnId": "t1", "item": {"id": "call_1",
                      "type": "commandExecution", "command": "/bin/bash -lc 'sleep 30'", "status": "inProgress"}}})"),
                QJsonObject{{QStringLiteral("hang"), true}}}));
        }
        ChatSession &s = make(kind, SandboxMode::readOnly);
        send(QStringLiteral("wait a while"));
        // The stop has to wait for the row; an earlier one would find no command to mark.
        ASSERT_TRUE(waitUntil([&] { return !entriesOf<CommandEntry>(s).isEmpty(); }));
        // The exec form says in_progress and the app server form inProgress. Both must be read as
        // running.
        EXPECT_TRUE(entriesOf<CommandEntry>(s)[0]->isRunning()) << entriesOf<CommandEntry>(s)[0]->status().toStdString();

        s.stop();
        // Checked right after stop() without waiting, so the row must be settled before stop()
        // returns. The size shows that the existing row was changed and no second one added.
        ASSERT_EQ(entriesOf<CommandEntry>(s).size(), 1);
        EXPECT_EQ(entriesOf<CommandEntry>(s)[0]->status(), QStringLiteral("stopped"));
    }
}

// Each engine reports the refusal twice, as an error notice and again in the failed turn, with the
// same body. The session must show one row with the inner message and classify the failure from
// the body, where the type is invalid_request_error.
TEST_F(AgentForms, AProviderRefusalShowsItsMessageOnceAndIsClassifiedByItsBody)
{
    for (EngineKind kind : {EngineKind::exec, EngineKind::appServer}) {
        SCOPED_TRACE(engineName(kind).toStdString());
        // The body goes in as a string and not as an object: it is JSON text inside a JSON
        // message, so the session has to parse the message text once more to reach the provider's
        // words.
        const QJsonObject error{{QStringLiteral("message"), kRefusalBody}};
        if (kind == EngineKind::exec) {
            // The process also ends with exit code 1. That must neither add a second error row nor
            // replace the provider's message.
            fake.setScenario(QJsonObject{
                {QStringLiteral("exec"),
                 QJsonArray{out(R"({"type": "turn.started"})"),
                            QJsonObject{{QStringLiteral("out"),
                                         QJsonObject{{QStringLiteral("type"), QStringLiteral("error")},
                                                     {QStringLiteral("message"), kRefusalBody}}}},
                            QJsonObject{{QStringLiteral("out"),
                                         QJsonObject{{QStringLiteral("type"), QStringLiteral("turn.failed")},
                                                     {QStringLiteral("error"), error}}}}}},
                {QStringLiteral("exitCode"), 1}});
        } else {
            // willRetry is false here, which makes this notice a final error, unlike the retry
            // notice in the next test.
            fake.setScenario(appServerTurn(QJsonArray{
                out(R"({"method": "turn/started", "params": {"turn": {"id": "t1", "status": "inProgress"}}})"),
                QJsonObject{{QStringLiteral("out"),
                             QJsonObject{{QStringLiteral("method"), QStringLiteral("error")},
                                         {QStringLiteral("params"),
                                          QJsonObject{{QStringLiteral("error"), error},
                                                      {QStringLiteral("willRetry"), false}}}}}},
                QJsonObject{{QStringLiteral("out"),
                             QJsonObject{{QStringLiteral("method"), QStringLiteral("turn/completed")},
                                         {QStringLiteral("params"),
                                          QJsonObject{{QStringLiteral("turn"),
                                                       QJsonObject{{QStringLiteral("id"), QStringLiteral("t1")},
                                                                   {QStringLiteral("status"), QStringLiteral("failed")},
                                                                   {QStringLiteral("error"), error}}}}}}}}}));
        }
        ChatSession &s = make(kind, SandboxMode::readOnly);
        send(QStringLiteral("anything"));
        ASSERT_TRUE(waitStatus(SessionStatus::failed));
        // The late error notice of the app server may still be on its way.
        waitUntil([] { return false; }, 200);
        EXPECT_EQ(errorMessages(s), QStringList{"fake provider says no"});
        // The row and lastError() hold the same short text, without the braces and the other
        // fields of the body.
        EXPECT_EQ(s.lastError(), QStringLiteral("fake provider says no"));
        EXPECT_EQ(s.retryState().failure, FailureKind::invalidRequest);
    }
}

// The agent sends a retry notice and then waits at a gate, which gives the test time to look at
// the session while the turn is still running. After the gate the turn completes normally, and no
// trace of the notice may remain.
TEST_F(AgentForms, RetryNoticesShowAsTheTurnsStatusAndLeaveNoErrorRow)
{
    for (EngineKind kind : {EngineKind::exec, EngineKind::appServer}) {
        SCOPED_TRACE(engineName(kind).toStdString());
        if (kind == EngineKind::exec) {
            // This form of the error has no willRetry field, so only its text tells it from a real
            // failure. The raw string needs the delimiter json because the text contains a closing
            // parenthesis followed by a quote, which would end a plain raw literal.
            fake.setScenario(QByteArray(R"json({"exec": [
                {"out": {"type": "turn.started"}},
                {"out": {"type": "error", "message": "Reconnecting... 1/5 (temporary errors)"}},
                {"gate": "retried-exec"},
                {"out": {"type": "item.completed", "item": {"id": "item_0", "type": "agent_message", "text": "Done."}}},
                {"out": {"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}}}]})json"));
        } else {
            // Here the notice says willRetry itself, so the session need not judge by the text.
            fake.setScenario(appServerTurn(QJsonArray{
                out(R"({"method": "turn/started", "params": {"turn": {"id": "t1", "status": "inProgress"}}})"),
                out(R"({"method": "error", "params": {"error": {"message": "Reconnecting... 1/5"}, "willRetry": true}})"),
                gate("retried-appServer"),
                out(R"({"method": "item/completed", "params": {"item": {"id": "m1", "type": "agentMessage", "text": "Done."}}})"),
                out(R"({"method": "turn/completed", "params": {"turn": {"id": "t1", "status": "completed"}}})")}));
        }
        ChatSession &s = make(kind, SandboxMode::readOnly);
        send(QStringLiteral("anything"));
        ASSERT_TRUE(waitUntil([&] { return s.retryNotice().has_value(); }));
        // Only the start is compared, because the exec notice goes on with "(temporary errors)"
        // and the app server's does not.
        EXPECT_TRUE(s.retryNotice()->startsWith(QLatin1String("Reconnecting... 1/5")));
        EXPECT_EQ(s.status(), SessionStatus::running);
        EXPECT_TRUE(errorMessages(s).isEmpty());

        // The name must match a gate in the scenario, so it relies on engineName() giving "exec"
        // and "appServer". A gate of its own for each engine keeps the first pass from opening the
        // way for the second.
        fake.openGate(QStringLiteral("retried-") + engineName(kind));
        ASSERT_TRUE(waitStatus(SessionStatus::idle));
        EXPECT_FALSE(s.retryNotice());
        EXPECT_TRUE(errorMessages(s).isEmpty());
        EXPECT_EQ(replyTexts(s), QStringList{"Done."});
    }
}

} // namespace
} // namespace quelvar
