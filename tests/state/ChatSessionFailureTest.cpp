/*
 * Checks what a session does when a turn fails: arm an automatic retry, report the failure to its
 * owner, or leave the next step to the user. Some tests let the fake agent really exit, while
 * others begin a turn through the probes and feed in the failure directly. The outcome is read
 * from the status, the retry state, the timeline rows and the fixture's finished list, which gains
 * an entry when a failure is reported. Where delays matter, a manual clock is installed before the
 * session is made, so countdowns and the watchdog move only when the test advances it; real
 * processes are still waited for.
 */
#include "ChatSessionRecoveryProbe.h"

#include "support/TempGitRepo.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quelvar {
namespace {

using namespace std::chrono_literals;
using test::entriesOf;
using test::FakeAgent;
using test::noteTexts;
using test::waitUntil;

using Probe = ChatSessionRecoveryProbe;
using Phase = RetryState::Phase;

const QString kStallMessage = QStringLiteral("No response from the agent for a while \u2014 the turn timed out.");

class Failure : public test::LiveSession {
protected:
    // The status is failed both while a retry is counting down and after the session has given up.
    // Only the phase tells these apart, so both are checked together.
    bool waitFailedWith(Phase phase)
    {
        return waitUntil(
            [&] { return session->status() == SessionStatus::failed && session->retryState().phase == phase; },
            quelvar::test::waitCeilingMs);
    }
};

TEST_F(Failure, TransientFailuresAreRetriedAfterTwoAndSixSecondsThenReported)
{
    for (EngineKind kind : {EngineKind::exec, EngineKind::appServer}) {
        SCOPED_TRACE(kind == EngineKind::exec ? "exec" : "appServer");
        // Each engine gets a fresh clock, in place before the session exists, so its timers are
        // set on this clock and no delay passes in real time.
        ManualClock clock;
        ScopedClock scoped(&clock);
        // The agent dies at once, every time: a transient failure.
        fake.setScenario(QByteArray(kind == EngineKind::exec ? R"({"exec": [{"exit": 1}]})"
                                                             : R"({"onStart": [{"exit": 1}]})"));
        finished.clear();
        ChatSession &s = make(kind, SandboxMode::readOnly);
        // The fake's list of runs includes those of the earlier engine, so the count at the end is
        // taken from here.
        const qsizetype runsBefore = fake.runs().size();
        send(QStringLiteral("build it"));

        ASSERT_TRUE(waitFailedWith(Phase::waiting));
        EXPECT_EQ(s.retryState().failure, FailureKind::processExited);
        EXPECT_EQ(s.retryState().automaticAttempts, 1);
        // Exact equality works because the manual clock stands still between the failure and this
        // line.
        EXPECT_EQ(s.retryState().nextRetryAt, Timestamp::now().addingSeconds(2.0));
        // The owner hears nothing while an automatic retry is still to come.
        EXPECT_TRUE(finished.isEmpty());
        // One millisecond short of the two seconds nothing may move; the next millisecond must
        // start the turn within the call to advance() itself.
        clock.advance(1999ms);
        EXPECT_EQ(s.status(), SessionStatus::failed);
        clock.advance(1ms);
        EXPECT_EQ(s.status(), SessionStatus::running);
        EXPECT_EQ(noteTexts(s).last(), QStringLiteral("Retrying automatically (attempt 1 of 2)\u2026"));

        ASSERT_TRUE(waitFailedWith(Phase::waiting));
        // The attempt is counted when it is armed, not when it starts, so the count is already 2
        // while the second countdown runs.
        EXPECT_EQ(s.retryState().automaticAttempts, 2);
        // 5999 ms plus 1 ms makes the six seconds of the second delay.
        clock.advance(5999ms);
        EXPECT_EQ(s.status(), SessionStatus::failed);
        clock.advance(1ms);
        EXPECT_EQ(s.status(), SessionStatus::running);
        EXPECT_EQ(noteTexts(s).last(), QStringLiteral("Retrying automatically (attempt 2 of 2)\u2026"));

        // The third failure is reported; nothing more is armed.
        ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }));
        // Three failures lead to a single report, made after the last one.
        EXPECT_EQ(finished, QList<bool>{true});
        EXPECT_EQ(s.retryState().phase, Phase::failed);
        EXPECT_FALSE(s.retryState().nextRetryAt);
        // The history holds one record per attempt: the user's own send first, then the two
        // automatic ones.
        ASSERT_EQ(s.retryState().history.size(), 3u);
        EXPECT_FALSE(s.retryState().history[0].automatic);
        EXPECT_TRUE(s.retryState().history[1].automatic);
        EXPECT_TRUE(s.retryState().history[2].automatic);
        // A retry sends the prompt again without a new user row, while each of the three failures
        // leaves its own error row.
        EXPECT_EQ(entriesOf<UserEntry>(s).size(), 1);
        EXPECT_EQ(entriesOf<ErrorEntry>(s).size(), 3);
        // Ten seconds is longer than either delay, so a countdown left armed would show here.
        clock.advance(10s);
        EXPECT_EQ(s.status(), SessionStatus::failed);

        // A manual retry re-sends, but does not renew the automatic budget.
        s.retry(test::kRecoveryKey, FakeAgent::executable(), ChatSession::ManualRetryMode::keepOutput);
        EXPECT_EQ(s.status(), SessionStatus::running);
        // The manual retry clears the phase but not the count of automatic attempts. With that
        // still at 2, its failure is final at once and is reported a second time.
        EXPECT_EQ(s.retryState().phase, Phase::idle);
        ASSERT_TRUE(waitUntil([&] { return finished.size() == 2; }));
        EXPECT_EQ(finished, (QList<bool>{true, true}));
        EXPECT_EQ(s.retryState().phase, Phase::failed);
        EXPECT_EQ(s.retryState().automaticAttempts, 2);
        ASSERT_EQ(s.retryState().history.size(), 4u);
        EXPECT_FALSE(s.retryState().history[3].automatic);
        EXPECT_EQ(entriesOf<UserEntry>(s).size(), 1);
        if (kind == EngineKind::exec) {
            // One send, two automatic retries and one manual retry make four processes. This is
            // checked for the exec engine only.
            EXPECT_EQ(fake.runs().size(), runsBefore + 4);
        }
    }
}

TEST_F(Failure, SideEffectOrUncommittedChangeBlocksTheAutomaticRetry)
{
    // The leftover file is there before the turn begins, so the retry is blocked even though the
    // agent itself changes nothing.
    test::TempGitRepo dirty;
    dirty.write(QStringLiteral("notes.txt"), "left over from before\n");
    test::TempGitRepo clean;
    // The field armed says whether a countdown must follow. In the first case the partial message
    // is enough to block it, even in a read-only sandbox; the two writable cases differ only in
    // the state of the folder.
    const struct {
        const char *name;
        SandboxMode sandbox;
        QString folder;
        const char *scenario;
        bool armed;
    } cases[] = {
        {"read-only, agent spoke first", SandboxMode::readOnly, QString(),
         R"({"exec": [{"out": {"type": "item.completed", "item": {"id": "m1", "type": "agent_message",
             "text": "half"}}}, {"exit": 1}]})",
         false},
        {"writable, uncommitted change", SandboxMode::workspaceWrite, dirty.path(), R"({"exec": [{"exit": 1}]})",
         false},
        {"writable, clean tree", SandboxMode::workspaceWrite, clean.path(), R"({"exec": [{"exit": 1}]})", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        ScopedClock scoped(&clock);
        fake.setScenario(QByteArray(c.scenario));
        finished.clear();
        ChatSession &s = make(EngineKind::exec, c.sandbox, c.folder);
        send(QStringLiteral("change things"));
        // Waits for either outcome, so a wrong one is caught by the checks below and not by a
        // timeout.
        ASSERT_TRUE(waitUntil([&] {
            return !finished.isEmpty() || s.retryState().phase == Phase::waiting;
        }));
        if (c.armed) {
            EXPECT_TRUE(finished.isEmpty());
            EXPECT_EQ(s.retryState().phase, Phase::waiting);
            EXPECT_FALSE(s.retryState().sideEffectObserved);
        } else {
            EXPECT_EQ(finished, QList<bool>{true});
            EXPECT_EQ(s.retryState().phase, Phase::failed);
            // A blocked retry uses up none of the automatic attempts, and the failure is reported
            // straight away.
            EXPECT_EQ(s.retryState().automaticAttempts, 0);
            EXPECT_TRUE(s.retryState().sideEffectObserved);
        }
    }
}

TEST_F(Failure, TheOwnerHearsOfACapacityFailureBeforeTheSaveAndBeforeAnyRetry)
{
    ManualClock clock;
    ScopedClock scoped(&clock);
    fake.setScenario(QByteArray("{}"));
    // The first message arrives wrapped in JSON and must be shown as its inner text; the other two
    // pass through unchanged. The flag capacity says whether the owner's hook must be called,
    // which holds for a rate limit too.
    const struct {
        const char *message;
        const char *cleaned;
        FailureKind kind;
        bool capacity;
        Phase after;
    } cases[] = {
        {R"({"message": "The model is at capacity"})", "The model is at capacity", FailureKind::capacity, true,
         Phase::waiting},
        {"429 Too Many Requests", "429 Too Many Requests", FailureKind::rateLimited, true, Phase::waiting},
        {"401 Unauthorized", "401 Unauthorized", FailureKind::authentication, false, Phase::failed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        ChatSession &s = make(EngineKind::exec, SandboxMode::readOnly);
        finished.clear();
        // Both hooks write to one list, which makes their order visible.
        QStringList log;
        s.onPersist = [&] { log.append(QStringLiteral("persist")); };
        s.onCapacityFailure = [&](const QString &model) {
            log.append(QStringLiteral("capacity ") + model);
            // Nothing is armed yet when the owner hears of it.
            EXPECT_EQ(s.retryState().phase, Phase::failed);
        };
        // Gives the session something to send again. Without a last dispatch the failure would be
        // final and the waiting phase could not be reached.
        Probe::setLastDispatch(s, QStringLiteral("go"), test::kRecoveryKey, FakeAgent::executable());
        ChatSessionTurnProbe::beginTurn(s);
        // Drops whatever beginning the turn logged, so what follows belongs to the failure.
        log.clear();
        Probe::fail(s, QString::fromUtf8(c.message));

        EXPECT_EQ(s.retryState().failure, c.kind);
        EXPECT_EQ(s.retryState().phase, c.after);
        EXPECT_EQ(s.lastError(), QString::fromUtf8(c.cleaned));
        const qsizetype capacityAt = log.indexOf(QStringLiteral("capacity vendor/model-1"));
        if (c.capacity) {
            ASSERT_GE(capacityAt, 0);
            EXPECT_EQ(log.count(QStringLiteral("capacity vendor/model-1")), 1);
            // Looks only at what was logged after the capacity entry: from {"capacity
            // vendor/model-1", "persist"} it keeps {"persist"}. A save made only before the owner
            // was told would not pass.
            EXPECT_TRUE(log.mid(capacityAt + 1).contains(QStringLiteral("persist")));
            EXPECT_TRUE(finished.isEmpty());
        } else {
            EXPECT_EQ(capacityAt, -1);
            EXPECT_EQ(finished, QList<bool>{true});
        }
    }
}

TEST_F(Failure, TheWatchdogFailsASilentTurnButNeverOneWaitingForTheUser)
{
    // The last value is an approval that an earlier prompt left open. It must not hold off the
    // watchdog, so that case is expected to fail just like the silent turn.
    enum class Waiting { nothing, approval, question, approvalBeforeLastPrompt };
    const struct {
        const char *name;
        Waiting waiting;
    } cases[] = {
        {"silent turn", Waiting::nothing},
        {"pending approval", Waiting::approval},
        {"pending question", Waiting::question},
        {"approval pending before the last prompt", Waiting::approvalBeforeLastPrompt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        ScopedClock scoped(&clock);
        finished.clear();
        ChatSession &s = make(EngineKind::exec, SandboxMode::readOnly);
        ApprovalRequest request;
        request.key = QStringLiteral("approval-1");
        request.title = QStringLiteral("Run ls");
        // The position in the timeline is what differs: here the request comes before the user's
        // row, in the next branch after it.
        if (c.waiting == Waiting::approvalBeforeLastPrompt)
            ChatSessionTurnProbe::apply(s, CodexEvent::approvalRequest(request));
        s.appendEntry(std::make_shared<UserEntry>(QStringLiteral("go")));
        if (c.waiting == Waiting::approval)
            ChatSessionTurnProbe::apply(s, CodexEvent::approvalRequest(request));
        AgentQuestion question;
        question.id = QStringLiteral("q-1");
        question.prompt = QStringLiteral("Which?");
        if (c.waiting == Waiting::question)
            ChatSessionTurnProbe::apply(s, CodexEvent::userInputRequest(question));
        ChatSessionTurnProbe::beginTurn(s);
        // No agent process is started, so nothing arrives to break the silence.
        Probe::startWatchdog(s);

        const bool holds = c.waiting == Waiting::approval || c.waiting == Waiting::question;
        if (holds) {
            // The clock moves one watchdog period at a time, so the checks run in turn as they
            // would in real use. Ten minutes is more than three times the 180 s threshold.
            advanceBy(clock, 600s, ChatSession::watchdogPeriod);
            EXPECT_EQ(s.status(), SessionStatus::running);
            // Answering lets the stall clock run from the last check.
            if (c.waiting == Waiting::approval)
                s.respond(request.key, ApprovalDecision::accept);
            else
                s.respond(question.id, QStringLiteral("a"));
        }
        // Exactly 180 s of silence is not yet a stall; the next check is.
        advanceBy(clock, ChatSession::stallThreshold, ChatSession::watchdogPeriod);
        EXPECT_EQ(s.status(), SessionStatus::running);
        // After an answer at 600 s the silence counts from there: at 780 s the turn still runs,
        // and the check one period later fails it.
        clock.advance(ChatSession::watchdogPeriod);
        EXPECT_EQ(s.status(), SessionStatus::failed);
        EXPECT_EQ(s.lastError(), kStallMessage);
        EXPECT_EQ(s.retryState().failure, FailureKind::timeout);
        ASSERT_FALSE(entriesOf<ErrorEntry>(s).isEmpty());
        EXPECT_EQ(entriesOf<ErrorEntry>(s).last()->message(), kStallMessage);
        // Nothing to re-send: the failure is reported for good.
        EXPECT_EQ(finished, QList<bool>{true});
    }
}

TEST_F(Failure, TheWatchdogEndsWithTheTurn)
{
    ManualClock clock;
    ScopedClock scoped(&clock);
    ChatSession &s = make(EngineKind::exec, SandboxMode::readOnly);
    ChatSessionTurnProbe::beginTurn(s);
    Probe::startWatchdog(s);
    advanceBy(clock, 100s, ChatSession::watchdogPeriod);
    // Ends the turn's streaming but leaves the status at running, so a watchdog that was still
    // active would turn it to failed. The 400 s that follow are well past the threshold.
    ChatSessionTurnProbe::finishStreaming(s);
    advanceBy(clock, 400s, ChatSession::watchdogPeriod);
    EXPECT_EQ(s.status(), SessionStatus::running);
    EXPECT_TRUE(entriesOf<ErrorEntry>(s).isEmpty());
}

TEST_F(Failure, AnyChangeOrAnswerDuringTheCountdownLeavesThePhaseFailed)
{
    const struct {
        const char *name;
        // What is done to the session while its countdown runs; each action must cancel the retry
        // on its own.
        std::function<void(ChatSession &)> act;
    } cases[] = {
        {"model changed", [](ChatSession &s) { s.setModelID(QStringLiteral("vendor/model-2")); }},
        {"effort changed", [](ChatSession &s) { s.setReasoningEffort(ReasoningEffort::high); }},
        {"approval answered", [](ChatSession &s) { s.respond(QStringLiteral("k"), ApprovalDecision::decline); }},
        {"question answered",
         [](ChatSession &s) {
             // The question is set up within the action so that the answer has something to match.
             // The approval case above answers a key that was never asked for, and that must end
             // the countdown too.
             AgentQuestion question;
             question.id = QStringLiteral("q");
             s.setPendingQuestions({question});
             s.respond(QStringLiteral("q"), QStringLiteral("o"));
         }},
        {"stopped", [](ChatSession &s) { s.stop(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        ScopedClock scoped(&clock);
        fake.setScenario(QByteArray("{}"));
        ChatSession &s = make(EngineKind::exec, SandboxMode::readOnly);
        Probe::setLastDispatch(s, QStringLiteral("go"), test::kRecoveryKey, FakeAgent::executable());
        ChatSessionTurnProbe::beginTurn(s);
        Probe::fail(s, QStringLiteral("upstream connection reset"), FailureKind::connection);
        // Without a countdown under way the checks after the action would hold trivially, so the
        // case stops here.
        ASSERT_EQ(s.retryState().phase, Phase::waiting);

        c.act(s);
        // The phase goes back to failed and not to idle: the countdown is dropped, but the failure
        // still stands.
        EXPECT_EQ(s.retryState().phase, Phase::failed);
        EXPECT_FALSE(s.retryState().nextRetryAt);
        // Well past the two seconds of the first delay, so a timer that was still armed would
        // start the turn.
        clock.advance(10s);
        EXPECT_EQ(s.status(), SessionStatus::failed);
        EXPECT_FALSE(noteTexts(s).join('\n').contains(QStringLiteral("Retrying automatically")));
    }
}

TEST_F(Failure, AManualRetryResendsTheLastPromptAndMayDropThePartialOutput)
{
    fake.setScenario(QByteArray("{}"));
    const struct {
        const char *name;
        ChatSession::ManualRetryMode mode;
        bool withPrompt;
        int entriesLeft; // before the retried turn adds its own
    } cases[] = {
        {"keep output", ChatSession::ManualRetryMode::keepOutput, true, 4},
        {"discard partial output", ChatSession::ManualRetryMode::discardPartialOutput, true, 2},
        {"discard without a user entry", ChatSession::ManualRetryMode::discardPartialOutput, false, 3},
    };
    // Before the retry the timeline holds the note, the prompt, the partial answer and the error,
    // which makes 4. Discarding cuts back to the prompt and leaves 2. Without a user row there is
    // no point to cut back to, so the note, the answer and the error stay, which makes 3.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ChatSession &s = make(EngineKind::exec, SandboxMode::readOnly);
        s.appendNote(QStringLiteral("earlier"), QStringLiteral("info.circle"));
        if (c.withPrompt)
            s.appendEntry(std::make_shared<UserEntry>(QStringLiteral("go")));
        // Creates the partial answer's row and files it under item id m1, which the retry must
        // forget.
        ChatSessionTurnProbe::apply(s, CodexEvent::messageDelta(QStringLiteral("m1"), QStringLiteral("half")));
        ChatSessionTurnProbe::beginTurn(s);
        Probe::setLastDispatch(s, QStringLiteral("go"), test::kRecoveryKey, FakeAgent::executable());
        // An authentication failure is not retried automatically, so the session stays failed
        // until the manual retry.
        Probe::fail(s, QStringLiteral("401 Unauthorized"));
        ASSERT_EQ(s.status(), SessionStatus::failed);

        s.retry(test::kRecoveryKey, FakeAgent::executable(), c.mode);
        EXPECT_EQ(s.status(), SessionStatus::running);
        EXPECT_EQ(s.entries().size(), c.entriesLeft);
        // Kept or not, the failed attempt's rows are not the retried turn's:
        // its items are numbered afresh.
        EXPECT_FALSE(s.entriesByItemID().contains(QStringLiteral("m1")));
        EXPECT_EQ(s.retryState().phase, Phase::idle);
        EXPECT_FALSE(s.retryState().failure);

        // Ignored while the retried turn runs.
        s.retry(test::kRecoveryKey, FakeAgent::executable(), ChatSession::ManualRetryMode::discardPartialOutput);
        // The ignored call asked to discard output, so had it been carried out, the kept rows
        // would be missing.
        EXPECT_EQ(s.entries().size(), c.entriesLeft);
        ASSERT_TRUE(waitStatus(SessionStatus::idle));
        // The text sent comes from the last dispatch and not from the timeline: the case without a
        // user row echoes "go" as well.
        EXPECT_EQ(entriesOf<AssistantEntry>(s).last()->text(), QStringLiteral("echo: go"));
    }

    // Nothing sent yet: nothing to retry.
    ChatSession &s = make(EngineKind::exec, SandboxMode::readOnly);
    // This session is new, with no dispatch recorded, so the call must leave it idle.
    s.retry(test::kRecoveryKey, FakeAgent::executable(), ChatSession::ManualRetryMode::keepOutput);
    EXPECT_EQ(s.status(), SessionStatus::idle);
}

} // namespace
} // namespace quelvar
