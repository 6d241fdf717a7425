/*
 * Checks when a session agrees to compact its conversation and how a compaction runs and ends. A
 * manual one goes through compact() and the fake agent and takes the session from idle to running
 * and back. An automatic one arrives as events within a turn, which keeps running. When done, both
 * leave a note and clear the compaction trigger and the context usage.
 */
#include "ChatSessionRecoveryProbe.h"

#include "services/agent/CodexAppServerEngine.h"

#include <gtest/gtest.h>

namespace quelvar {
namespace {

using test::FakeAgent;
using test::noteTexts;
using test::waitUntil;

using Probe = ChatSessionRecoveryProbe;

// Begins with a space because it is appended to the first sentence of a note.
const QString kRefresh = QStringLiteral(" Current context usage will refresh on the next model request.");

class Compaction : public test::LiveSession {
protected:
    // Works on the fixture's current session, so make() has to come first.
    void compact() { session->compact(test::kRecoveryKey, FakeAgent::executable()); }
};

TEST_F(Compaction, ARequestIsRefusedWhileATurnRunsOrBeforeThereIsAThread)
{
    // Each case sets up one obstacle. The case with a running turn also has a thread, for example,
    // so its note can only come from the turn.
    const struct {
        const char *name;
        bool running;
        bool thread;
        bool autoCompacting; // the agent compacts on its own
        QString note;
    } cases[] = {
        {"turn running", true, true, false,
         QStringLiteral("Wait for the current turn to finish before compacting.")},
        {"no thread yet", false, false, false, QStringLiteral("There is no conversation to compact yet.")},
        {"automatic compaction running", false, true, true,
         QStringLiteral("The conversation is being compacted already.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ChatSession &s = make(EngineKind::appServer, SandboxMode::readOnly);
        if (c.thread)
            Probe::setThreadId(s, QStringLiteral("t-1"));
        if (c.running)
            ChatSessionTurnProbe::beginTurn(s);
        if (c.autoCompacting)
            ChatSessionTurnProbe::apply(s, CodexEvent::compactionStarted(CompactionTrigger::automatic));
        // A refusal may add its note but must leave the status and the trigger as they were, and
        // it must not start an app server.
        const SessionStatus before = s.status();
        compact();
        EXPECT_EQ(noteTexts(s), QStringList{c.note});
        EXPECT_EQ(s.status(), before);
        EXPECT_EQ(s.compactionTrigger(),
                  c.autoCompacting ? std::optional(CompactionTrigger::automatic) : std::nullopt);
        EXPECT_FALSE(s.appServer());
    }
}

TEST_F(Compaction, AManualCompactionRunsUntilTheAgentIsDoneAndEndsIdle)
{
    for (EngineKind kind : {EngineKind::exec, EngineKind::appServer}) {
        SCOPED_TRACE(kind == EngineKind::exec ? "exec" : "appServer");
        // The compaction waits for a gate, so the running state can be seen.
        const QString gate = kind == EngineKind::exec ? QStringLiteral("compacted-exec") : QStringLiteral("compacted-app");
        // %1 becomes the gate's name, which differs between the engines, so the gate opened in the
        // first pass does not release the second.
        fake.setScenario(QStringLiteral(R"({"requests": {"thread/compact/start": {"async": true, "result": {},
            "after": [{"gate": "%1"}, {"out": {"method": "thread/compacted", "params": {}}}]}}})")
                             .arg(gate)
                             .toUtf8());
        ChatSession &s = make(kind, SandboxMode::readOnly);
        // An ordinary turn comes first because a compaction needs a thread; without one the
        // request would be refused.
        send(QStringLiteral("hello"));
        ASSERT_TRUE(waitStatus(SessionStatus::idle));
        ASSERT_EQ(s.threadId(), QStringLiteral("fake-thread-1"));
        const auto engineBefore = s.appServer();
        const int persistsBefore = persists;

        compact();
        EXPECT_EQ(s.status(), SessionStatus::running);
        EXPECT_EQ(s.compactionTrigger(), CompactionTrigger::manual);
        // The session counts as running although no turn is: a compaction sets the status but not
        // the turn phase.
        EXPECT_EQ(s.turnPhase(), ChatSession::TurnPhase::idle);
        ASSERT_TRUE(s.appServer());
        // Held to compare later: an app server session must keep this same engine after the
        // compaction.
        const std::shared_ptr<CodexAppServerEngine> engine = s.appServer();
        // Waits until the request is in the agent's record, which shows that it was really sent
        // and not just noted in the session.
        ASSERT_TRUE(waitUntil([&] {
            const QList<test::FakeAgentRun> runs = fake.runs();
            return !runs.isEmpty() && !runs.back().withMethod(QStringLiteral("thread/compact/start")).isEmpty();
        }));
        fake.openGate(gate);
        ASSERT_TRUE(waitStatus(SessionStatus::idle));

        EXPECT_EQ(noteTexts(s).last(), QStringLiteral("Conversation compacted.") + kRefresh);
        EXPECT_FALSE(s.compactionTrigger());
        EXPECT_FALSE(s.contextUsage());
        EXPECT_GT(persists, persistsBefore);
        if (kind == EngineKind::exec) {
            // The app server was there only for the compaction.
            EXPECT_FALSE(s.appServer());
            EXPECT_FALSE(s.runtimeWarm());
            EXPECT_FALSE(engineBefore);
        } else {
            EXPECT_EQ(s.appServer(), engine);
        }
    }
}

TEST_F(Compaction, AnAutomaticCompactionKeepsTheTurnRunning)
{
    ChatSession &s = make(EngineKind::appServer, SandboxMode::readOnly);
    // A completion with no compaction recorded is ignored.
    ChatSessionTurnProbe::apply(s, CodexEvent::compactionCompleted(CompactionTrigger::automatic));
    EXPECT_TRUE(noteTexts(s).isEmpty());

    ChatSessionTurnProbe::beginTurn(s);
    // Gives the session a usage value, so that the check below that it is gone proves it was
    // cleared.
    s.setContextUsage(TokenUsage{});
    ChatSessionTurnProbe::apply(s, CodexEvent::compactionStarted(CompactionTrigger::automatic));
    EXPECT_EQ(s.compactionTrigger(), CompactionTrigger::automatic);
    ChatSessionTurnProbe::apply(s, CodexEvent::compactionCompleted(CompactionTrigger::automatic));

    // The end of a manual compaction leads to idle, but here the turn goes on and the status must
    // stay.
    EXPECT_EQ(s.status(), SessionStatus::running);
    EXPECT_FALSE(s.compactionTrigger());
    EXPECT_FALSE(s.contextUsage());
    EXPECT_EQ(noteTexts(s), QStringList{QStringLiteral("Auto-compaction complete.") + kRefresh});
}

} // namespace
} // namespace quelvar
