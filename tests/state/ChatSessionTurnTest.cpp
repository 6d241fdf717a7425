/*
 * Runs whole turns of a real session against the fake agent, on the exec engine (one process for
 * each prompt) and on the app server (one process kept across prompts). The scenario scripts what
 * the agent reports, send() starts the turn, and the tests follow it through phases, transcript
 * entries, the baseline and the finished reports up to stop, failure, retry or shutdown. The fake
 * records arguments, environment and input of its runs, which shows what was really sent. Its run
 * list grows over a test, so tests that loop over cases count from where they began. Timers are
 * driven by a manual clock where a test installs one.
 */
#include "ChatSessionRecoveryProbe.h"
#include "ChatSessionTestSupport.h"
#include "ChatSessionTurnProbe.h"

#include "platform/LanguageModel.h"
#include "services/agent/CodexAppServerEngine.h"
#include "state/SubagentRun.h"
#include "support/FakeAgent.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

namespace quelvar {
namespace {

using test::entriesOf;
using test::FakeAgent;
using test::waitUntil;

const QString kKey = test::kRecoveryKey;
// Compared character for character with what the agent receives, so a change to the session's
// wording has to be made here too.
const QString kGoalPreamble = QStringLiteral(
    "[Session goal \u2014 ongoing objective for this session; keep working toward it and don't restate it "
    "unless asked]\n");

QString engineName(EngineKind kind)
{
    return kind == EngineKind::exec ? QStringLiteral("exec") : QStringLiteral("appServer");
}

// Holds the serial prompt queue until `release` is set: a Git baseline
// asked for meanwhile waits behind it.
void holdPromptQueue(std::atomic<bool> &release)
{
    // The task refers to the caller's flag, which therefore has to outlive it. Set the flag, then
    // wait for the queue before the flag goes out of scope.
    BlockingWork::promptQueue()->start([&release] {
        while (!release.load())
            QThread::msleep(2);
    });
}

// A real session against the fake agent (the shared live-session fixture),
// waiting on turn phases too.
class Turn : public test::LiveSession {
protected:
    // Polls the current phase, so a phase that passes between two looks is missed. Scenarios used
    // with it keep the agent at a hang or a gate.
    bool waitPhase(ChatSession::TurnPhase phase)
    {
        return waitUntil([&] { return session->turnPhase() == phase; }, quelvar::test::waitCeilingMs);
    }
};

TEST_F(Turn, ATurnRunsToCompletionOnEitherEngine)
{
    for (EngineKind kind : {EngineKind::exec, EngineKind::appServer}) {
        SCOPED_TRACE(engineName(kind).toStdString());
        // With an empty scenario the fake completes the turn by itself: it echoes the prompt and
        // names its thread fake-thread-1, as the checks below rely on.
        fake.setScenario(QByteArray("{}"));
        const int runsBefore = fake.runs().size();
        // The list collects reports across sessions, so the second engine would otherwise start
        // with the report of the first.
        finished.clear();
        ChatSession &s = make(kind, SandboxMode::readOnly);
        s.setGoal(QStringLiteral("Ship v2"));

        // The surrounding blanks are there to be trimmed, both in what the agent gets and in the
        // transcript.
        send(QStringLiteral("  fix the bug\n"));
        // The status changes inside send(), before any agent output can have been handled.
        ASSERT_EQ(s.status(), SessionStatus::running);
        ASSERT_TRUE(waitStatus(SessionStatus::idle));

        ASSERT_EQ(fake.runs().size(), runsBefore + 1);
        const test::FakeAgentRun run = fake.runs().back();
        // The goal goes to the agent ahead of the prompt, set off by a line of dashes. The user
        // entry checked below holds the bare prompt.
        const QString sent = kGoalPreamble + QStringLiteral("Ship v2\n---\n\nfix the bug");
        if (kind == EngineKind::exec) {
            // An exec run gets the prompt as its whole standard input, while the app server gets
            // it inside a turn/start request.
            EXPECT_EQ(run.stdinText, sent);
        } else {
            const QList<QJsonObject> turns = run.withMethod(QStringLiteral("turn/start"));
            ASSERT_EQ(turns.size(), 1);
            EXPECT_EQ(turns[0]["params"].toObject()["input"].toArray()[0].toObject()["text"].toString(), sent);
        }
        // The key travels in the environment only.
        EXPECT_FALSE(run.args.join(QLatin1Char(' ')).contains(kKey));
        EXPECT_EQ(run.env.value(QStringLiteral("BRENVALDIUM_API_KEY")), kKey);

        const auto users = entriesOf<UserEntry>(s);
        ASSERT_EQ(users.size(), 1);
        EXPECT_EQ(users[0]->text(), "fix the bug");
        EXPECT_EQ(s.lastSentPrompt(), QStringLiteral("fix the bug"));
        const auto replies = entriesOf<AssistantEntry>(s);
        ASSERT_EQ(replies.size(), 1);
        // The echo repeats the complete text that was sent, so the reply contains the goal
        // preamble although the user entry does not.
        EXPECT_EQ(replies[0]->text(), QStringLiteral("echo: ") + sent);
        EXPECT_FALSE(replies[0]->isStreaming());
        EXPECT_EQ(s.threadId(), QStringLiteral("fake-thread-1"));
        EXPECT_EQ(s.title(), "fix the bug");
        EXPECT_EQ(s.turnPhase(), ChatSession::TurnPhase::idle);
        EXPECT_EQ(finished, QList<bool>{false});
        EXPECT_TRUE(entriesOf<ErrorEntry>(s).isEmpty());

        // An app server stays alive after its turn, so the session is closed here before the next
        // engine is tried.
        session->shutdown();
        session.reset();
    }
}

TEST_F(Turn, StreamedRepliesReachTheTranscriptAtTheFlushAndTheFinalTextWins)
{
    // The flush timer runs on this clock, so streamed text stays in the buffer until the test
    // advances it.
    ManualClock clock;
    ScopedClock scoped(&clock);
    // The "more" gate holds back the last delta and the final text, the "end" gate the completion
    // of the turn. This leaves time to look at the entry before the flush, after it and after the
    // final text.
    fake.setScenario(QByteArray(R"({"requests": {"turn/start": {"async": true, "result": {"turn": {"id": "t1"}},
      "after": [
        {"out": {"method": "turn/started", "params": {"turn": {"id": "t1"}}}},
        {"out": {"method": "item/agentMessage/delta", "params": {"itemId": "m1", "delta": "Hel"}}},
        {"out": {"method": "item/agentMessage/delta", "params": {"itemId": "m1", "delta": "lo"}}},
        {"gate": "more"},
        {"out": {"method": "item/agentMessage/delta", "params": {"itemId": "m1", "delta": " wor"}}},
        {"out": {"method": "item/completed", "params": {"item": {"id": "m1", "type": "agentMessage", "text": "Hello world"}}}},
        {"gate": "end"},
        {"out": {"method": "turn/completed", "params": {"turn": {"id": "t1"}}}}]}}})"));
    ChatSession &s = make(EngineKind::appServer, SandboxMode::readOnly);
    send(QStringLiteral("greet"));
    // The buffer is kept under the entry's id, the item id with its turn's tag.
    ASSERT_TRUE(waitUntil([&] {
        // The entry is created with the first delta, but its text waits in the buffer. "Hel" and
        // "lo" have both been applied once the buffer reads "Hello".
        const auto replies = entriesOf<AssistantEntry>(s);
        return replies.size() == 1 && ChatSessionTurnProbe::buffer(s, replies[0]->id()) == "Hello";
    }));
    const auto replies = entriesOf<AssistantEntry>(s);
    ASSERT_EQ(replies.size(), 1);
    EXPECT_TRUE(replies[0]->id().startsWith(QStringLiteral("m1@")));
    EXPECT_TRUE(replies[0]->text().isEmpty());
    // One interval is enough for the flush to move the buffer into the entry, and it happens
    // within this call, so no wait follows.
    clock.advance(ChatSession::streamFlushInterval);
    EXPECT_EQ(replies[0]->text(), "Hello");

    // The final text replaces the stream, also with a delta still unflushed.
    fake.openGate(QStringLiteral("more"));
    // The entry stops streaming when the completed item arrives, while the turn itself is still
    // held at the "end" gate.
    ASSERT_TRUE(waitUntil([&] { return !replies[0]->isStreaming(); }));
    EXPECT_EQ(replies[0]->text(), "Hello world");
    // A flush left over from the delta " wor" would put "Hello wor" over the final text. Letting
    // another interval pass shows that none does.
    clock.advance(ChatSession::streamFlushInterval);
    EXPECT_EQ(replies[0]->text(), "Hello world");
    fake.openGate(QStringLiteral("end"));
    ASSERT_TRUE(waitStatus(SessionStatus::idle));
    EXPECT_EQ(replies[0]->text(), "Hello world");
}

TEST_F(Turn, SendIgnoresBlankTextAndARunningSession)
{
    fake.setScenario(QByteArray(R"({"exec": [{"out": {"type": "turn.started"}}, {"gate": "go"}]})"));
    ChatSession &s = make(EngineKind::exec, SandboxMode::readOnly);
    // A blank prompt must leave no trace: no entry, no provisional title and nothing to persist.
    send(QStringLiteral(" \n\t "));
    EXPECT_TRUE(s.entries().isEmpty());
    EXPECT_EQ(s.title(), "New session");
    EXPECT_EQ(persists, 0);

    send(QStringLiteral("first"));
    // The first send has already made the session running, so this prompt is dropped. It is not
    // put into the queue either.
    send(QStringLiteral("second"));
    EXPECT_EQ(entriesOf<UserEntry>(s).size(), 1);
    EXPECT_TRUE(s.queue().isEmpty());
    fake.openGate(QStringLiteral("go"));
}

TEST_F(Turn, WritableSandboxRecordsTheBaselineBeforeDispatching)
{
    test::TempGitRepo repo;
    // The folder without Git shows that a missing baseline does not keep the prompt from being
    // dispatched.
    const struct {
        const char *name;
        QString folder;
        bool git;
    } cases[] = {{"git repository", repo.path(), true}, {"plain folder", plain.path(), false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake.setScenario(QByteArray("{}"));
        ChatSession &s = make(EngineKind::exec, SandboxMode::workspaceWrite, c.folder);
        send(QStringLiteral("edit things"));
        // Checked directly after send(), while the baseline is still being taken and no agent has
        // started.
        EXPECT_EQ(s.turnPhase(), ChatSession::TurnPhase::preparingWorkspace);
        EXPECT_EQ(s.workState().reviewState, SessionWorkState::ReviewState::inProgress);
        ASSERT_TRUE(waitStatus(SessionStatus::idle));
        const auto users = entriesOf<UserEntry>(s);
        ASSERT_EQ(users.size(), 1);
        if (c.git) {
            // The working tree has no changes of its own here, so the baseline is the HEAD commit
            // itself. The trim removes the line break that Git prints.
            const QString head = repo.git({QStringLiteral("rev-parse"), QStringLiteral("HEAD")}).trimmed();
            EXPECT_EQ(users[0]->snapshotSHA(), head);
            EXPECT_EQ(s.workState().baselineSHA, head);
        } else {
            // The missing baseline is an absent value and not an empty string, in the entry as
            // well as in the work state.
            EXPECT_EQ(users[0]->snapshotSHA(), std::nullopt);
            EXPECT_EQ(s.workState().baselineSHA, std::nullopt);
        }
        EXPECT_EQ(s.workState().verification, "Turn completed. Review the working-tree diff before committing.");
        session->shutdown();
        session.reset();
    }
}

TEST_F(Turn, ABaselineThatArrivesAfterAStopAndANewSendDispatchesOnlyTheNewPrompt)
{
    test::TempGitRepo repo;
    fake.setScenario(QByteArray("{}"));
    ChatSession &s = make(EngineKind::exec, SandboxMode::workspaceWrite, repo.path());

    // Both baselines wait behind the held queue.
    std::atomic<bool> release{false};
    // Held before the first send, so the baseline of the stopped turn is still outstanding when
    // the second prompt is sent.
    holdPromptQueue(release);
    send(QStringLiteral("first prompt"));
    s.stop();
    // A stop takes effect at once and does not wait for the outstanding baseline.
    EXPECT_EQ(s.status(), SessionStatus::idle);
    send(QStringLiteral("second prompt"));
    // The first baseline now returns to a session that is running again. Looking at the status
    // alone would take it for the current one and dispatch the wrong prompt.
    release.store(true);

    ASSERT_TRUE(waitStatus(SessionStatus::idle));
    // Lets both baselines finish and their results be delivered before the runs are counted, so a
    // late dispatch of the first prompt is not overlooked.
    BlockingWork::promptQueue()->waitForDone(quelvar::test::waitCeilingMs);
    QCoreApplication::processEvents();
    const auto runs = fake.runs();
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs[0].stdinText, QStringLiteral("second prompt"));
    const auto users = entriesOf<UserEntry>(s);
    ASSERT_EQ(users.size(), 2);
    // The stopped prompt stays in the transcript, but its late baseline must not be written into
    // it.
    EXPECT_EQ(users[0]->snapshotSHA(), std::nullopt);
    EXPECT_TRUE(users[1]->snapshotSHA());
}

// However a writable turn ends, its review is settled by what changed since
// its baseline, so the session no longer reads as working.
TEST_F(Turn, AStoppedOrFailedTurnSettlesItsReviewAsACompletedOneDoes)
{
    // The three scenarios write the same file and differ in how they end: two hang until they are
    // stopped, the third exits with code 3 without reporting completion, which makes it a failure.
    const QByteArray appServerWritesThenHangs = R"({"requests": {"turn/start": {"async": true,
        "result": {"turn": {"id": "t1"}}, "after": [
        {"out": {"method": "turn/started", "params": {"turn": {"id": "t1"}}}},
        {"writeFile": {"path": "made.txt", "text": "new\n"}},
        {"hang": true}]}}})";
    const QByteArray execWritesThenHangs = R"({"exec": [{"out": {"type": "turn.started"}},
        {"writeFile": {"path": "made.txt", "text": "new\n"}}, {"hang": true}]})";
    const QByteArray execWritesThenExits = R"({"exec": [{"out": {"type": "turn.started"}},
        {"writeFile": {"path": "made.txt", "text": "new\n"}}, {"exit": 3}]})";
    enum class End { stop, failure };
    const struct {
        const char *name;
        EngineKind engine;
        QByteArray scenario;
        End end;
        SessionInboxState inbox;
    } cases[] = {
        {"stop, app server", EngineKind::appServer, appServerWritesThenHangs, End::stop,
         SessionInboxState::readyToReview},
        {"stop, exec", EngineKind::exec, execWritesThenHangs, End::stop, SessionInboxState::readyToReview},
        {"failure", EngineKind::exec, execWritesThenExits, End::failure, SessionInboxState::needsYou},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new repository for each case, so made.txt from the case before does not end up in the
        // next baseline.
        test::TempGitRepo repo;
        fake.setScenario(c.scenario);
        ChatSession &s = make(c.engine, SandboxMode::workspaceWrite, repo.path());
        send(QStringLiteral("make a file"));
        // The turn must have changed something before it ends, or there would be nothing to
        // review.
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(repo.filePath(QStringLiteral("made.txt"))); }));
        if (c.end == End::stop) {
            // The file can appear on disk before the session has handled the agent's start
            // message. Waiting for the phase makes sure that the stop meets a turn that is under
            // way.
            ASSERT_TRUE(waitPhase(ChatSession::TurnPhase::waitingForModel));
            s.stop();
        } else {
            ASSERT_TRUE(waitStatus(SessionStatus::failed));
        }
        // The changes are counted after the turn has ended, so the review settles later than the
        // status.
        ASSERT_TRUE(waitUntil(
            [&] { return s.workState().reviewState != SessionWorkState::ReviewState::inProgress; }));
        EXPECT_EQ(s.workState().reviewState, SessionWorkState::ReviewState::needsAttention);
        EXPECT_EQ(s.workState().sessionChangeCount, 1);
        // The review state is the same in the three cases. The inbox still puts a failure first,
        // as needsYou rather than readyToReview.
        EXPECT_EQ(s.inboxState(), c.inbox);
        if (c.end == End::failure) {
            // A retry opens the review again until its own end.
            s.retry(kKey, FakeAgent::executable(), ChatSession::ManualRetryMode::keepOutput);
            EXPECT_EQ(s.workState().reviewState, SessionWorkState::ReviewState::inProgress);
            // The retry runs the same scenario and fails again. Both conditions are awaited
            // together, because the failed status comes before the review is settled.
            ASSERT_TRUE(waitUntil([&] { return s.status() == SessionStatus::failed
                                               && s.workState().reviewState
                                                      == SessionWorkState::ReviewState::needsAttention; }));
        }
        session->shutdown();
        session.reset();
    }

    // Stopped before its baseline was taken: nothing ran, nothing to count
    // against, and the session is not working either.
    test::TempGitRepo repo;
    fake.setScenario(QByteArray("{}"));
    ChatSession &s = make(EngineKind::exec, SandboxMode::workspaceWrite, repo.path());
    const qsizetype runsBefore = fake.runs().size();
    std::atomic<bool> release{false};
    // Keeps the baseline from being taken until the stop is done, so this turn ends with nothing
    // dispatched.
    holdPromptQueue(release);
    send(QStringLiteral("never dispatched"));
    s.stop();
    release.store(true);
    BlockingWork::promptQueue()->waitForDone(quelvar::test::waitCeilingMs);
    // Without changes the review settles as ready, not as needsAttention like the cases above.
    ASSERT_TRUE(waitUntil([&] { return s.workState().reviewState == SessionWorkState::ReviewState::ready; }));
    EXPECT_EQ(s.workState().sessionChangeCount, 0);
    EXPECT_NE(s.inboxState(), SessionInboxState::working);
    // Compared with the earlier count, since the fake still lists the runs of the cases above.
    EXPECT_EQ(fake.runs().size(), runsBefore);
}

TEST_F(Turn, AnExecAgentThatExitsMidTurnFailsItOnce)
{
    // The agent announces a turn and exits without completing it. The missing completion is what
    // the session reports, whatever the exit code.
    fake.setScenario(QByteArray(R"({"exec": [{"out": {"type": "turn.started"}}, {"exit": 1}]})"));
    ChatSession &s = make(EngineKind::exec, SandboxMode::readOnly);
    send(QStringLiteral("go"));
    ASSERT_TRUE(waitStatus(SessionStatus::failed));
    const auto errors = entriesOf<ErrorEntry>(s);
    // The end of the output and the exit of the process belong to one failure and must not add an
    // entry each.
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0]->message(), "The agent process exited without reporting completion.");
    EXPECT_EQ(s.lastError(), QStringLiteral("The agent process exited without reporting completion."));
    EXPECT_EQ(s.retryState().failure, FailureKind::processExited);
    EXPECT_EQ(s.retryState().history.size(), 1u);
    // A process that died is retried on its own, so the turn is not
    // reported as finished yet.
    EXPECT_EQ(s.retryState().phase, RetryState::Phase::waiting);
    EXPECT_TRUE(finished.isEmpty());
}

TEST_F(Turn, StopEndsAnExecTurnWithTermThenKillAndNoFailure)
{
    ManualClock clock;
    ScopedClock scoped(&clock);
    // An agent that ignores SIGTERM is still there after the first signal, so the test can tell
    // the two stages of the stop apart.
    fake.setScenario(QByteArray(
        R"({"ignoreSigterm": true, "exec": [{"out": {"type": "turn.started"}}, {"hang": true}]})"));
    ChatSession &s = make(EngineKind::exec, SandboxMode::readOnly);
    send(QStringLiteral("long job"));
    ASSERT_TRUE(waitPhase(ChatSession::TurnPhase::waitingForModel));
    // Remembered before the stop, since the session no longer refers to the process afterwards.
    const test::SeenProcess pid = fake.runs().at(0).process();

    s.stop();
    // For the user the turn is over at once, while the process is still being ended in the
    // background.
    EXPECT_EQ(s.status(), SessionStatus::idle);
    EXPECT_EQ(s.turnPhase(), ChatSession::TurnPhase::idle);
    // The signal has to have arrived before the clock moves. The process is then still alive, as
    // its grace has not run out.
    ASSERT_TRUE(fake.waitForSigterm(1));
    EXPECT_TRUE(pid.alive());
    // Takes the clock past the grace period, after which SIGKILL follows, which the agent cannot
    // ignore.
    clock.advance(seconds(1.5));
    EXPECT_TRUE(waitUntil([&] { return !pid.alive(); }));

    // The stream's end, whenever it is seen, reports nothing.
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(s.status(), SessionStatus::idle);
    EXPECT_TRUE(entriesOf<ErrorEntry>(s).isEmpty());
    // A turn that the user stopped is not reported as finished.
    EXPECT_TRUE(finished.isEmpty());
}

// An app-server turn that starts and then waits, still reading its input.
const QByteArray kHangingTurn = R"({
  "requests": {"turn/start": {"async": true, "result": {"turn": {"id": "t1"}}, "after": [
    {"out": {"method": "turn/started", "params": {"turn": {"id": "t1"}}}},
    {"hang": true}]}}
})";

TEST_F(Turn, StopInterruptsTheAppServerBeforeTerminatingItAndTheNextSendResumes)
{
    // Extends the shared scenario, so that SIGTERM alone does not end the agent.
    QJsonObject scenario = QJsonDocument::fromJson(kHangingTurn).object();
    scenario.insert(QStringLiteral("ignoreSigterm"), true);
    fake.setScenario(scenario);
    ChatSession &s = make(EngineKind::appServer, SandboxMode::readOnly);
    send(QStringLiteral("long job"));
    ASSERT_TRUE(waitPhase(ChatSession::TurnPhase::waitingForModel));
    // Planted by hand, as the scenario asks nothing. A question of a stopped turn could no longer
    // be answered, so the stop has to clear it.
    s.setPendingQuestions({AgentQuestion{QStringLiteral("q"), QStringLiteral("?"), {}, false}});

    s.stop();
    EXPECT_EQ(s.status(), SessionStatus::idle);
    // The session gives up its engine within stop(), although the process may take longer to end.
    EXPECT_EQ(s.appServer(), nullptr);
    EXPECT_TRUE(s.pendingQuestions().isEmpty());

    // The interrupt reached the agent before its input closed: the engine
    // writes it, closes the input, then signals. (The agent may end on its
    // closed input before the signal arrives, so the signal itself is not
    // awaited.)
    ASSERT_TRUE(waitUntil([&] { return fake.runs().at(0).stdinText.has_value(); }));
    const test::FakeAgentRun first = fake.runs().at(0);
    ASSERT_EQ(first.withMethod("turn/interrupt").size(), 1);
    // The interrupt has to name the thread that the agent reported when the turn began.
    EXPECT_EQ(first.withMethod("turn/interrupt")[0]["params"].toObject()["threadId"].toString(), "fake-thread-1");

    send(QStringLiteral("again"));
    ASSERT_TRUE(fake.waitForRuns(2));
    // The process is new but the conversation is not: the second server is asked to resume the
    // thread of the first.
    ASSERT_TRUE(waitUntil([&] { return !fake.runs().at(1).withMethod("thread/resume").isEmpty(); }));
    EXPECT_EQ(fake.runs().at(1).withMethod("thread/resume")[0]["params"].toObject()["threadId"].toString(),
              "fake-thread-1");
    EXPECT_TRUE(entriesOf<ErrorEntry>(s).isEmpty());
}

TEST_F(Turn, AnAppServerKilledMidTurnFailsTheTurnOnce)
{
    fake.setScenario(kHangingTurn);
    ChatSession &s = make(EngineKind::appServer, SandboxMode::readOnly);
    send(QStringLiteral("long job"));
    // The server has to die during the turn. Dying while idle is handled differently and leaves no
    // error.
    ASSERT_TRUE(waitPhase(ChatSession::TurnPhase::waitingForModel));
    ASSERT_TRUE(s.appServer());
    ::kill(static_cast<pid_t>(s.appServer()->processId()), SIGKILL);

    ASSERT_TRUE(waitStatus(SessionStatus::failed));
    const auto errors = entriesOf<ErrorEntry>(s);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0]->message(), "The agent process ended unexpectedly.");
    EXPECT_EQ(s.retryState().failure, FailureKind::processExited);
    // The dead engine is gone by the time the failure shows, so a retry cannot send to it.
    EXPECT_EQ(s.appServer(), nullptr);
    // A process that died is retried on its own, so the turn is not
    // reported as finished yet.
    EXPECT_EQ(s.retryState().phase, RetryState::Phase::waiting);
    EXPECT_TRUE(finished.isEmpty());
}

TEST_F(Turn, AnIdleAppServerThatDiesIsDroppedAndTheNextSendStartsAFreshOne)
{
    fake.setScenario(QByteArray("{}"));
    ChatSession &s = make(EngineKind::appServer, SandboxMode::readOnly);
    send(QStringLiteral("one"));
    ASSERT_TRUE(waitStatus(SessionStatus::idle));
    ASSERT_TRUE(s.runtimeWarm());
    // Kept to show that the death of an idle server adds nothing to the transcript.
    const int entriesBefore = s.entries().size();
    ::kill(static_cast<pid_t>(s.appServer()->processId()), SIGKILL);

    // The session notices the death by itself, without a send that would have to fail first.
    ASSERT_TRUE(waitUntil([&] { return s.appServer() == nullptr; }));
    EXPECT_FALSE(s.runtimeWarm());
    EXPECT_EQ(s.status(), SessionStatus::idle);
    EXPECT_EQ(s.entries().size(), entriesBefore);

    send(QStringLiteral("two"));
    ASSERT_TRUE(waitStatus(SessionStatus::idle));
    ASSERT_EQ(fake.runs().size(), 2);
    // The fresh server resumes the earlier thread, so the conversation goes on as if the first one
    // were still running.
    EXPECT_EQ(fake.runs().at(1).withMethod("thread/resume").size(), 1);
    EXPECT_EQ(entriesOf<AssistantEntry>(s).back()->text(), "echo: two");
    EXPECT_TRUE(entriesOf<ErrorEntry>(s).isEmpty());
}

TEST_F(Turn, AChangedEffortReplacesTheAppServerAndTheOldOnesEventsAreDropped)
{
    // When its input closes, the old agent still reports a reply.
    fake.setScenario(QByteArray(R"({"ignoreSigterm": true, "stdinEof": [
        {"out": {"method": "item/completed", "params": {"item": {"id": "ghost", "type": "agentMessage", "text": "ghost"}}}},
        {"out": {"method": "turn/completed", "params": {"turn": {"id": "x"}}}}]})"));
    ChatSession &s = make(EngineKind::appServer, SandboxMode::readOnly);
    send(QStringLiteral("one"));
    ASSERT_TRUE(waitStatus(SessionStatus::idle));
    const auto first = s.appServer();

    // The effort is a launch argument, as the check on the second run's arguments shows, so a
    // running server cannot take it on and has to be replaced.
    s.setReasoningEffort(ReasoningEffort::high);
    send(QStringLiteral("two"));
    // The replacement happens inside send(), so the old engine can still speak while the new turn
    // runs.
    EXPECT_NE(s.appServer(), first);
    ASSERT_TRUE(waitStatus(SessionStatus::idle));
    // The old agent writes its ghost messages when its input closes. Once its exit is recorded
    // they have been sent, and the short pause gives them time to arrive.
    ASSERT_TRUE(waitUntil([&] { return fake.runs().at(0).exitCode.has_value(); }));
    waitUntil([] { return false; }, 100);

    const auto runs = fake.runs();
    ASSERT_EQ(runs.size(), 2);
    EXPECT_TRUE(runs[1].args.join(' ').contains("model_reasoning_effort=\"high\""));
    EXPECT_EQ(runs[1].withMethod("thread/resume").size(), 1);
    for (const AssistantEntry *reply : entriesOf<AssistantEntry>(s))
        EXPECT_NE(reply->text(), "ghost");
    // Two reports for two prompts. The turn/completed message of the old agent must not add a
    // third or end the new turn early.
    EXPECT_EQ(finished, (QList<bool>{false, false}));
}

TEST_F(Turn, NothingReachesTheOwnerAfterShutdown)
{
    fake.setScenario(QByteArray(R"({"exec": [{"out": {"type": "turn.started"}}, {"hang": true}]})"));
    ChatSession &s = make(EngineKind::exec, SandboxMode::readOnly);
    send(QStringLiteral("work"));
    ASSERT_TRUE(waitPhase(ChatSession::TurnPhase::waitingForModel));
    const test::SeenProcess pid = fake.runs().at(0).process();
    // Both counters are taken while the turn is running, so whatever the shutdown or the dying
    // agent adds later is noticed.
    const int entriesBefore = s.entries().size();
    const int persistsBefore = persists;

    s.shutdown();
    ASSERT_TRUE(waitUntil([&] { return !pid.alive(); }));
    // The process is gone, but the end of its stream may be noticed a little later. The pause
    // gives it the chance to do harm.
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(s.entries().size(), entriesBefore);
    EXPECT_EQ(persists, persistsBefore);
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_EQ(s.status(), SessionStatus::running); // observable state is left alone

    // A session that was shut down takes no more prompts, so not even a user entry is added.
    send(QStringLiteral("ignored"));
    EXPECT_EQ(s.entries().size(), entriesBefore);
}

TEST_F(Turn, TheEndOfAnEarlierExecRunNeverFailsTheCurrentTurn)
{
    // The first run lingers after its completed turn; the resumed second
    // run waits until the first has gone.
    fake.setScenario(QByteArray(R"({
      "exec": [{"out": {"type": "thread.started", "thread_id": "t-9"}}, {"out": {"type": "turn.started"}},
               {"out": {"type": "turn.completed"}}, {"gate": "linger"}],
      "execResume": [{"out": {"type": "turn.started"}}, {"gate": "finish"}, {"out": {"type": "turn.completed"}}]
    })"));
    ChatSession &s = make(EngineKind::exec, SandboxMode::readOnly);
    send(QStringLiteral("one"));
    ASSERT_TRUE(waitStatus(SessionStatus::idle));
    // Sent while the first process still waits at its gate, so two agents of this session are
    // alive at once.
    send(QStringLiteral("two"));
    ASSERT_TRUE(fake.waitForRuns(2));
    // The second turn has to be under way before the first process exits, otherwise its end could
    // not hit the wrong turn.
    ASSERT_TRUE(waitPhase(ChatSession::TurnPhase::waitingForModel));

    fake.openGate(QStringLiteral("linger"));
    ASSERT_TRUE(waitUntil([&] { return fake.runs().at(0).exitCode.has_value(); }));
    // Gives the end of the first run's stream time to reach the session, which has to ignore it
    // while the second turn goes on.
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(s.status(), SessionStatus::running);
    EXPECT_TRUE(entriesOf<ErrorEntry>(s).isEmpty());

    // The second run is still able to finish normally, so the end of the first has not disturbed
    // its stream.
    fake.openGate(QStringLiteral("finish"));
    ASSERT_TRUE(waitStatus(SessionStatus::idle));
    EXPECT_TRUE(entriesOf<ErrorEntry>(s).isEmpty());
    EXPECT_EQ(finished, (QList<bool>{false, false}));
}

TEST_F(Turn, PrewarmAndTheIdleCooldown)
{
    ManualClock clock;
    ScopedClock scoped(&clock);
    fake.setScenario(kHangingTurn);

    ChatSession &exec = make(EngineKind::exec, SandboxMode::readOnly);
    // The exec engine starts a process for each prompt, so there is nothing to keep warm and no
    // server appears.
    exec.prewarm(kKey, FakeAgent::executable());
    EXPECT_EQ(exec.appServer(), nullptr);

    ChatSession &s = make(EngineKind::appServer, SandboxMode::readOnly);
    s.prewarm(kKey, FakeAgent::executable());
    const auto engine = s.appServer();
    ASSERT_TRUE(engine);
    // The engine object exists as soon as prewarm() returns, but the runtime counts as warm only
    // later.
    ASSERT_TRUE(waitUntil([&] { return s.runtimeWarm(); }));
    const auto agentPid = test::SeenProcess::now(engine->processId());
    ASSERT_GT(agentPid.started, 0u);

    // A second call replaces the first timer.
    s.scheduleEngineCooldown(ChatSession::engineIdleCooldown);
    // The first timer is set at 0 seconds and the second at 100. At 130 the engine is still there,
    // so the first timer no longer counts. At 220, which is 120 seconds after the second call, it
    // is gone.
    clock.advance(seconds(100));
    s.scheduleEngineCooldown(ChatSession::engineIdleCooldown);
    clock.advance(seconds(30));
    EXPECT_EQ(s.appServer(), engine);
    clock.advance(seconds(90));
    EXPECT_EQ(s.appServer(), nullptr);
    EXPECT_FALSE(s.runtimeWarm());
    // The engine closes the agent's input before signalling it, so the agent
    // may end on that before the signal arrives: what matters is that it is
    // gone.
    ASSERT_TRUE(waitUntil([&] { return !agentPid.alive(); }));

    // Shown again before the cooldown fires: the engine stays.
    s.prewarm(kKey, FakeAgent::executable());
    const auto second = s.appServer();
    ASSERT_TRUE(second);
    s.scheduleEngineCooldown(ChatSession::engineIdleCooldown);
    s.prewarm(kKey, FakeAgent::executable());
    // One second more than was enough to end the engine above, so the second prewarm() must have
    // called the cooldown off.
    clock.advance(seconds(121));
    EXPECT_EQ(s.appServer(), second);

    // A turn that runs when the cooldown fires keeps its engine.
    s.scheduleEngineCooldown(ChatSession::engineIdleCooldown);
    send(QStringLiteral("long job"));
    ASSERT_TRUE(waitPhase(ChatSession::TurnPhase::waitingForModel));
    // The same jump with a turn under way. Firing now would cut off a turn that is merely slow.
    clock.advance(seconds(121));
    EXPECT_EQ(s.appServer(), second);
    EXPECT_EQ(s.status(), SessionStatus::running);
}

TEST_F(Turn, AWarmUpsThreadBecomesTheSessionsOnlyWithItsFirstPrompt)
{
    fake.setScenario(QByteArray("{}"));
    ChatSession &s = make(EngineKind::appServer, SandboxMode::readOnly);
    s.prewarm(kKey, FakeAgent::executable());
    ASSERT_TRUE(waitUntil([&] { return s.runtimeWarm(); }));
    // The agent's thread exists, but no prompt went to it: the model is open.
    EXPECT_EQ(fake.runs().at(0).withMethod(QStringLiteral("thread/start")).size(), 1);
    // The id is held back from the snapshot too, so an empty thread is not saved as the session's
    // own.
    EXPECT_EQ(s.threadId(), std::nullopt);
    EXPECT_EQ(s.snapshot().threadId, std::nullopt);

    // Changed after the thread was started. This works because the model is sent along with the
    // turn, as the check on turn/start shows.
    s.setModelID(QStringLiteral("vendor/model-2"));
    send(QStringLiteral("first"));
    // The session takes over the warm thread within send(), without waiting for the agent to
    // answer.
    EXPECT_EQ(s.threadId(), QStringLiteral("fake-thread-1"));
    ASSERT_TRUE(waitStatus(SessionStatus::idle));
    // The warm thread carried the turn, asked with the model chosen after the warm-up.
    ASSERT_EQ(fake.runs().size(), 1);
    const QList<QJsonObject> turns = fake.runs().at(0).withMethod(QStringLiteral("turn/start"));
    ASSERT_EQ(turns.size(), 1);
    EXPECT_EQ(turns[0]["params"].toObject()["model"].toString(), QStringLiteral("vendor/model-2"));
    EXPECT_EQ(s.snapshot().threadId, QStringLiteral("fake-thread-1"));

    // A warm engine let go before any prompt takes its empty thread along:
    // the next engine starts a thread of its own rather than resuming it.
    ChatSession &other = make(EngineKind::appServer, SandboxMode::readOnly);
    other.prewarm(kKey, FakeAgent::executable());
    ASSERT_TRUE(waitUntil([&] { return other.runtimeWarm(); }));
    // Lets the engine go before any prompt, so its thread holds nothing worth resuming.
    other.releaseIdleAppServer();
    send(QStringLiteral("second"));
    ASSERT_TRUE(waitStatus(SessionStatus::idle));
    // The three runs are the server of the first session, the one that was warmed and released,
    // and the one that carried "second".
    ASSERT_EQ(fake.runs().size(), 3);
    EXPECT_TRUE(fake.runs().at(2).withMethod(QStringLiteral("thread/resume")).isEmpty());
    EXPECT_EQ(fake.runs().at(2).withMethod(QStringLiteral("thread/start")).size(), 1);
    // The fake gives its threads the same name here, so the id would not tell a new thread from a
    // resumed one. The two checks on the requests do.
    EXPECT_EQ(other.threadId(), QStringLiteral("fake-thread-1"));
}

// Answers every request with a fixed title after one second on the clock.
class ScriptedTitleModel final : public LanguageModel {
public:
    bool isAvailable() const override { return true; }
    QCoro::Task<std::optional<QString>> respond(QString, QString, std::shared_ptr<std::atomic<bool>>) override
    {
        // Sleeps on the clock that is current at the call, so the answer stays away until the test
        // advances its manual clock. That leaves room for a rename in between.
        co_await Clock::current()->sleep(seconds(1));
        co_return QStringLiteral("Fix the login bug");
    }
};

TEST_F(Turn, TheGeneratedTitleReplacesOnlyTheProvisionalOne)
{
    ManualClock clock;
    ScopedClock scoped(&clock);
    ScriptedTitleModel model;
    fake.setScenario(QByteArray("{}"));
    for (const bool userRenames : {false, true}) {
        SCOPED_TRACE(userRenames ? "renamed meanwhile" : "untouched");
        ChatSession &s = make(EngineKind::exec, SandboxMode::readOnly);
        s.titleModel = &model;
        send(QStringLiteral("please fix the login bug on the settings page now"));
        // The provisional title comes from the prompt and is set within send(), before the model
        // has answered.
        const QString provisional = s.title();
        EXPECT_NE(provisional, "New session");
        if (userRenames)
            s.rename(QStringLiteral("Mine"));
        clock.advance(seconds(1));
        waitUntil([&] { return s.title() != provisional; });
        // The answer may replace the title that was current when it was asked for, but not a name
        // the user has chosen since.
        EXPECT_EQ(s.title(), userRenames ? QStringLiteral("Mine") : QStringLiteral("Fix the login bug"));
        ASSERT_TRUE(waitStatus(SessionStatus::idle));
    }

    // A prompt that shows nothing as a line (a pasted object alone) leaves
    // the default title until the generated one replaces it.
    {
        ChatSession &o = make(EngineKind::exec, SandboxMode::readOnly);
        o.titleModel = &model;
        // The object replacement character is not blank, so the prompt is sent, but it gives no
        // line that could serve as a title.
        send(QStringLiteral("\uFFFC"));
        EXPECT_EQ(o.title(), "New session");
        clock.advance(seconds(1));
        EXPECT_TRUE(waitUntil([&] { return o.title() == "Fix the login bug"; })) << o.title().toStdString();
        ASSERT_TRUE(waitStatus(SessionStatus::idle));
    }

    // A session with a title of its own starts no title work at all.
    ChatSession &s = make(EngineKind::exec, SandboxMode::readOnly);
    // Differs from the default "New session" only in its first letter. It counts as a title of the
    // session's own, so the comparison with the default has to respect case.
    s.setTitle(QStringLiteral("new session"));
    send(QStringLiteral("something else"));
    EXPECT_EQ(s.title(), "new session");
    ASSERT_TRUE(waitStatus(SessionStatus::idle));
}

TEST_F(Turn, ASessionDroppedMidTurnLeavesNoAgentBehind)
{
    for (EngineKind kind : {EngineKind::exec, EngineKind::appServer}) {
        SCOPED_TRACE(engineName(kind).toStdString());
        const int runsBefore = fake.runs().size();
        fake.setScenario(kind == EngineKind::exec
                             ? QByteArray(R"({"exec": [{"out": {"type": "turn.started"}}, {"hang": true}]})")
                             : kHangingTurn);
        // The fixture keeps the session that is made here, and send() and waitPhase() work on it,
        // so the returned reference is not needed.
        make(kind, SandboxMode::readOnly);
        send(QStringLiteral("work"));
        ASSERT_TRUE(waitPhase(ChatSession::TurnPhase::waitingForModel));
        // Earlier runs come first in the list, so the old count is the index of the new run. The
        // process is remembered before the session that owns it goes away.
        const test::SeenProcess pid = fake.runs().at(runsBefore).process();
        session.reset(); // without shutdown()
        EXPECT_TRUE(waitUntil([&] { return !pid.alive(); }));
    }
}

TEST_F(Turn, ShutdownStopsSubagentsThatHaveNotFinished)
{
    // No prompt is sent: the subagents are planted directly, so the test needs no agent process.
    ChatSession &s = make(EngineKind::exec, SandboxMode::readOnly);
    auto queued = std::make_shared<SubagentRun>(QStringLiteral("reviewer"), QStringLiteral("look"));
    auto done = std::make_shared<SubagentRun>(QStringLiteral("reviewer"), QStringLiteral("look"));
    // This one has already finished, and its result must survive the shutdown instead of being
    // overwritten with stopped.
    done->setStatus(SubagentStatus::completed);
    // The session works on the same objects that the test holds, so the new status can be read
    // from them after the shutdown.
    s.setActiveSubagents({queued, done});
    s.shutdown();
    EXPECT_EQ(queued->status(), SubagentStatus::stopped);
    EXPECT_EQ(done->status(), SubagentStatus::completed);
}

} // namespace
} // namespace quelvar
