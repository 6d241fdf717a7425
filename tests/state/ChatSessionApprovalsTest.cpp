/*
 * Checks how a session treats the approvals and questions an agent asks for: which answer stands,
 * what is sent back and what becomes of requests left open. Two tests run a turn against the fake
 * agent, which waits for the response, and then search the messages it received. The others place
 * events or questions directly in the session, so that no agent process is needed. In both ways
 * respond() settles a request once by its key, and later answers have no effect.
 */
#include "ChatSessionRecoveryProbe.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

namespace quelvar {
namespace {

using test::entriesOf;
using test::FakeAgent;
using test::noteTexts;
using test::waitUntil;

using Resolution = ApprovalEntry::Resolution;

// The tests compare whole note lists with this text, so a second note or a changed wording fails
// them.
const QString kAnswered = QStringLiteral("Answered agent question.");

// The responses the agent received to its own request `id`.
QList<QJsonObject> responsesTo(const test::FakeAgentRun &run, int id)
{
    // A message without a method is a response; the session's own requests have one and may use
    // the same number. With toInt(-1) a missing or non-numeric id does not pass for 0.
    QList<QJsonObject> out;
    for (const QJsonObject &m : run.messages) {
        if (!m.contains(QStringLiteral("method")) && m.value(QStringLiteral("id")).toInt(-1) == id)
            out.append(m);
    }
    return out;
}

class Approvals : public test::LiveSession {};

TEST_F(Approvals, TheFirstAnswerStandsForTheAgentAndTheEntry)
{
    // waitFor holds the agent until request 50 is answered, and the gate then keeps the turn open.
    // The repeated and late answers are thus given while the turn is still running, and the end of
    // the turn cannot be what stops them.
    fake.setScenario(QByteArray(R"({"requests": {"turn/start": {"async": true,
        "result": {"turn": {"id": "fake-turn-${n}"}},
        "after": [
          {"out": {"method": "turn/started", "params": {"turn": {"id": "fake-turn-${n}"}}}},
          {"out": {"id": 50, "method": "item/commandExecution/requestApproval",
                   "params": {"itemId": "c1", "command": "rm -rf build", "reason": "clean"}}},
          {"waitFor": {"id": 50}},
          {"gate": "end"},
          {"out": {"method": "turn/completed", "params": {"turn": {"id": "fake-turn-${n}"}}}}]}}})"));
    ChatSession &s = make(EngineKind::appServer, SandboxMode::readOnly);
    send(QStringLiteral("clean up"));
    ASSERT_TRUE(waitUntil([&] { return !entriesOf<ApprovalEntry>(s).isEmpty(); }));
    ApprovalEntry *approval = entriesOf<ApprovalEntry>(s).first();
    EXPECT_EQ(approval->resolution(), Resolution::pending);

    s.respond(approval->id(), ApprovalDecision::accept);
    EXPECT_EQ(approval->resolution(), Resolution::approved);
    s.respond(approval->id(), ApprovalDecision::accept);
    // A late decline (from a companion, say) changes nothing: the agent has
    // had its answer and the entry keeps it.
    s.respond(approval->id(), ApprovalDecision::decline);
    EXPECT_EQ(approval->resolution(), Resolution::approved);
    EXPECT_EQ(s.status(), SessionStatus::running);

    fake.openGate(QStringLiteral("end"));
    ASSERT_TRUE(waitStatus(SessionStatus::idle));
    const QList<QJsonObject> answers = responsesTo(fake.runs().back(), 50);
    // Three calls of respond() must leave one response, and it carries the first decision. A
    // second response to the same id would answer a request that is no longer open.
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].value(QStringLiteral("result")).toObject().value(QStringLiteral("decision")).toString(),
              QStringLiteral("accept"));
    // Unlike an answered question, an approval leaves no note; its entry already shows the result.
    EXPECT_TRUE(noteTexts(s).isEmpty());
}

TEST_F(Approvals, EachDecisionSetsItsResolutionAndAnUnknownKeyChangesNothing)
{
    // Decline and cancel are different answers for the agent but end in the same resolution,
    // denied.
    const struct {
        ApprovalDecision decision;
        Resolution resolution;
    } cases[] = {
        {ApprovalDecision::accept, Resolution::approved},
        {ApprovalDecision::acceptForSession, Resolution::approvedForSession},
        {ApprovalDecision::decline, Resolution::denied},
        {ApprovalDecision::cancel, Resolution::denied},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(rawValue(c.decision).toStdString());
        // An exec session records the answer; nothing can carry it back.
        ChatSession &s = make(EngineKind::exec, SandboxMode::readOnly);
        ApprovalRequest request;
        request.key = QStringLiteral("approval-1");
        ChatSessionTurnProbe::apply(s, CodexEvent::approvalRequest(request));
        ApprovalEntry *approval = entriesOf<ApprovalEntry>(s).first();
        const int persistsBefore = persists;

        // A key that matches no entry must leave the pending one alone, even though it is the only
        // approval in the session.
        s.respond(QStringLiteral("someone-else"), c.decision);
        EXPECT_EQ(approval->resolution(), Resolution::pending);
        s.respond(request.key, c.decision);
        EXPECT_EQ(approval->resolution(), c.resolution);
        // Recording the decision must not start an app server just to deliver it.
        EXPECT_FALSE(s.appServer());
        EXPECT_EQ(s.entries().size(), 1);
        // Only the retry record's own save: the resolution waits for the next one.
        EXPECT_EQ(persists - persistsBefore, 2);
    }
}

TEST_F(Approvals, AnsweringAQuestionDropsItAndPostsOneNote)
{
    ChatSession &s = make(EngineKind::appServer, SandboxMode::readOnly);
    AgentQuestion first;
    first.id = QStringLiteral("q-1");
    first.prompt = QStringLiteral("Which branch?");
    // A copy with the same prompt, so only the id can tell which of the two questions was
    // answered.
    AgentQuestion second = first;
    second.id = QStringLiteral("q-2");
    s.setPendingQuestions({first, second});

    // Connected after the questions were set, so told counts only the changes that the answers
    // cause.
    int told = 0;
    QObject::connect(&s, &ChatSession::pendingQuestionsChanged, [&] { ++told; });
    s.respond(first.id, QStringLiteral("main"));
    ASSERT_EQ(s.pendingQuestions().size(), 1);
    EXPECT_EQ(s.pendingQuestions()[0].id, second.id);
    EXPECT_EQ(noteTexts(s), QStringList{kAnswered});
    EXPECT_EQ(s.entries().last().as<NoteEntry>()->systemImage(), QStringLiteral("checkmark.circle"));

    // Again, and a question that was never asked: nothing at all, also
    // after other entries.
    s.appendEntry(std::make_shared<UserEntry>(QStringLiteral("more")));
    s.respond(first.id, QStringLiteral("main"));
    s.respond(QStringLiteral("q-unknown"), QStringLiteral("x"));
    EXPECT_EQ(told, 1);
    EXPECT_EQ(s.pendingQuestions().size(), 1);
    EXPECT_EQ(noteTexts(s), QStringList{kAnswered});
}

TEST_F(Approvals, WhatATurnLeftUnansweredIsDeclinedWhenTheTurnEnds)
{
    // The three ways a turn can end here. Each must close the open requests, since no agent is
    // left waiting for an answer.
    const struct {
        const char *name;
        std::function<void(ChatSession &)> end;
    } endings[] = {
        {"stop", [](ChatSession &s) { s.stop(); }},
        {"failure", [](ChatSession &s) { ChatSessionRecoveryProbe::fail(s, QStringLiteral("boom")); }},
        {"completion",
         [](ChatSession &s) { ChatSessionTurnProbe::apply(s, CodexEvent::turnCompleted(std::nullopt)); }},
    };
    for (const auto &ending : endings) {
        SCOPED_TRACE(ending.name);
        ChatSession &s = make(EngineKind::appServer, SandboxMode::readOnly);
        ChatSessionTurnProbe::beginTurn(s);
        ApprovalRequest request;
        request.key = QStringLiteral("approval-1");
        ChatSessionTurnProbe::apply(s, CodexEvent::approvalRequest(request));
        AgentQuestion question;
        question.id = QStringLiteral("q-1");
        question.prompt = QStringLiteral("Which branch?");
        ChatSessionTurnProbe::apply(s, CodexEvent::userInputRequest(question));
        ApprovalEntry *approval = entriesOf<ApprovalEntry>(s).first();
        // Makes sure the open requests put the session into needsYou. Without this, the later
        // check that it has left that state would prove nothing.
        ASSERT_EQ(s.inboxState(), SessionInboxState::needsYou);

        ending.end(s);
        EXPECT_EQ(approval->resolution(), Resolution::denied);
        EXPECT_TRUE(s.pendingQuestions().isEmpty());
        // A failed turn needs the user for its failure; the others do not.
        if (s.status() != SessionStatus::failed)
            EXPECT_NE(s.inboxState(), SessionInboxState::needsYou);
        // An answer that comes too late changes nothing.
        s.respond(request.key, ApprovalDecision::accept);
        EXPECT_EQ(approval->resolution(), Resolution::denied);
    }
}

TEST_F(Approvals, AnsweringAQuestionFromTheAgentReachesIt)
{
    // The turn completes only after a response to request 60, so reaching idle already shows that
    // the answer arrived.
    fake.setScenario(QByteArray(R"({"requests": {"turn/start": {"async": true,
        "result": {"turn": {"id": "fake-turn-${n}"}},
        "after": [
          {"out": {"id": 60, "method": "item/tool/requestUserInput",
                   "params": {"questions": [{"id": "pick", "question": "Which one?",
                                             "options": [{"label": "Left"}, {"label": "Right"}]}]}}},
          {"waitFor": {"id": 60}},
          {"out": {"method": "turn/completed", "params": {"turn": {"id": "fake-turn-${n}"}}}}]}}})"));
    ChatSession &s = make(EngineKind::appServer, SandboxMode::readOnly);
    send(QStringLiteral("choose"));
    ASSERT_TRUE(waitUntil([&] { return !s.pendingQuestions().isEmpty(); }));
    const AgentQuestion question = s.pendingQuestions().first();
    ASSERT_FALSE(question.options.empty());
    // The scenario gives labels only, so the option's id is taken from the parsed question. The
    // last option is "Right".
    s.respond(question.id, question.options.back().id);
    s.respond(question.id, question.options.back().id);
    EXPECT_TRUE(s.pendingQuestions().isEmpty());
    ASSERT_TRUE(waitStatus(SessionStatus::idle));
    // respond() was called twice with the same answer, but the question was gone after the first
    // call and nothing more was sent.
    EXPECT_EQ(responsesTo(fake.runs().back(), 60).size(), 1);
    EXPECT_EQ(noteTexts(s), QStringList{kAnswered});
}

} // namespace
} // namespace quelvar
