/*
 * Drives a live session against a scripted fake agent through the awkward moments of a turn: a run
 * that exits, a server that is killed or a retry that fires while the next prompt still waits for
 * its Git baseline, child processes that ignore SIGTERM, and a key that turns up in output. The
 * tests send prompts through the fixture, then compare what the agent received with the session's
 * entries, status and review state. Gates in the scenario hold the agent and a held prompt queue
 * delays the baseline, so the test sets the order of events. Where a manual clock is installed,
 * retries and grace periods pass when the test advances it.
 */
#include "ChatSessionRecoveryProbe.h"
#include "ChatSessionTestSupport.h"

#include "core/Json.h"
#include "core/SessionInbox.h"
#include "services/ProcessLifecycle.h"
#include "support/FakeAgent.h"
#include "support/TempGitRepo.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

namespace quelvar {
namespace {

using test::entriesOf;
using test::FakeAgent;
using test::waitUntil;

// Holds the serial prompt queue while it lives, so a writable prompt's
// baseline waits behind it and the test decides when it returns.
class HeldPromptQueue {
public:
    // Must be built before the prompt is sent. It blocks what is queued after it, not a baseline
    // that has already run.
    HeldPromptQueue()
    {
        // The task reads m_release through this from a pool thread, so the object has to outlive
        // it. release() ensures that by waiting for the queue.
        BlockingWork::promptQueue()->start([this] {
            while (!m_release.load())
                QThread::msleep(2);
        });
    }
    // Also runs when a failed ASSERT leaves the test early, so the blocking task does not stay in
    // the queue for the next test.
    ~HeldPromptQueue() { release(); }
    void release()
    {
        // The flag has to be set before the wait, or the wait would sit on the polling task until
        // its ceiling. Work queued behind the task, such as a baseline, gets its turn during the
        // same wait.
        m_release.store(true);
        BlockingWork::promptQueue()->waitForDone(quelvar::test::waitCeilingMs);
    }

private:
    std::atomic<bool> m_release{false};
};

// The prompts each run of the agent received, in the order of the runs: the
// standard input of an exec run, the turn inputs of an app server.
QList<QStringList> promptsPerRun(const FakeAgent &fake)
{
    // A run that received nothing still adds an empty list, so a surplus run changes the result.
    // With {{"one"}, {"two"}} expected, both a repeated "two" in one run and a third run fail the
    // comparison.
    QList<QStringList> out;
    for (const test::FakeAgentRun &run : fake.runs()) {
        QStringList prompts;
        if (run.args.contains(QStringLiteral("exec"))) {
            if (run.stdinText)
                prompts.append(*run.stdinText);
        } else {
            for (const QJsonObject &turn : run.withMethod(QStringLiteral("turn/start")))
                prompts.append(turn["params"].toObject()["input"].toArray()[0].toObject()["text"].toString());
        }
        out.append(prompts);
    }
    return out;
}

class TurnSafety : public test::LiveSession {
protected:
    // Gives a late event (a stream's end, a failure) time to arrive: true
    // when the session reported an error meanwhile.
    bool errorWithin(int ms)
    {
        // The good case is false and costs the full time, since the wait ends early only when an
        // error entry appears.
        return waitUntil([&] { return !entriesOf<ErrorEntry>(*session).isEmpty(); }, ms);
    }
    // Waits until the session is idle again with every agent run ended.
    bool settle(int runs)
    {
        // The run count is a lower limit, so a surplus run passes here. Callers that care compare
        // promptsPerRun() afterwards.
        return waitUntil(
            [&] {
                // One copy serves both the count and the liveness check, so a run that starts in
                // between cannot slip past one of them.
                const auto all = fake.runs();
                if (all.size() < runs || session->status() != SessionStatus::idle)
                    return false;
                // An idle status is not enough, because an exec agent can outlive the turn it has
                // completed.
                return std::all_of(
                    all.begin(), all.end(), [](const test::FakeAgentRun &r) { return !r.process().alive(); });
            },
            quelvar::test::waitCeilingMs);
    }
};

TEST_F(TurnSafety, AFollowUpSentWhileTheFinishedExecRunExitsIsSentOnce)
{
    // The thread id reported by the first run lets the second prompt resume it, which is why the
    // second run follows the "execResume" steps. The first run completes its turn and then stays
    // alive at the "linger" gate.
    test::TempGitRepo repo;
    fake.setScenario(QByteArray(R"({
      "exec": [{"out": {"type": "thread.started", "thread_id": "t-1"}}, {"out": {"type": "turn.started"}},
               {"out": {"type": "turn.completed"}}, {"gate": "linger"}],
      "execResume": [{"out": {"type": "turn.started"}}, {"out": {"type": "turn.completed"}}]
    })"));
    ChatSession &s = make(EngineKind::exec, SandboxMode::workspaceWrite, repo.path());
    send(QStringLiteral("one"));
    ASSERT_TRUE(waitStatus(SessionStatus::idle));
    {
        // Held before "two" is sent, so the baseline cannot return before the first run has
        // exited.
        HeldPromptQueue held;
        send(QStringLiteral("two"));
        // The finished run exits while "two" waits for its baseline.
        fake.openGate(QStringLiteral("linger"));
        ASSERT_TRUE(waitUntil([&] { return fake.runs().at(0).exitCode.has_value(); }));
        // The recorded exit code says that the process is gone, not that the session has seen its
        // stream end. The second of waiting gives a wrongly assigned failure time to show.
        EXPECT_FALSE(errorWithin(1000));
        EXPECT_EQ(s.status(), SessionStatus::running);
    }
    ASSERT_TRUE(settle(2));
    EXPECT_EQ(promptsPerRun(fake), (QList<QStringList>{{"one"}, {"two"}}));
    EXPECT_TRUE(entriesOf<ErrorEntry>(s).isEmpty());
    EXPECT_EQ(finished, (QList<bool>{false, false}));
}

TEST_F(TurnSafety, AnAppServerThatDiesWhileTheNextPromptWaitsForItsBaselineIsReplaced)
{
    test::TempGitRepo repo;
    fake.setScenario(QByteArray("{}"));
    ChatSession &s = make(EngineKind::appServer, SandboxMode::workspaceWrite, repo.path());
    send(QStringLiteral("one"));
    ASSERT_TRUE(waitStatus(SessionStatus::idle));
    ASSERT_EQ(fake.runs().size(), 1);
    // Taken while the server is alive, so the process can still be followed after the session has
    // let go of its engine.
    const test::SeenProcess server = fake.runs().at(0).process();
    {
        HeldPromptQueue held;
        send(QStringLiteral("two"));
        // SIGKILL cannot be caught, so the server gets no chance to report anything before it
        // ends.
        ASSERT_TRUE(server.signal(SIGKILL));
        ASSERT_TRUE(waitUntil([&] { return !server.alive(); }));
        EXPECT_FALSE(errorWithin(1000));
        EXPECT_EQ(s.status(), SessionStatus::running);
    }
    // settle() does not fit here: it wants each run ended, while the replacement server stays up
    // between turns.
    ASSERT_TRUE(waitUntil([&] { return fake.runs().size() == 2 && s.status() == SessionStatus::idle; }));
    EXPECT_EQ(promptsPerRun(fake), (QList<QStringList>{{"one"}, {"two"}}));
    EXPECT_TRUE(entriesOf<ErrorEntry>(s).isEmpty());
    EXPECT_EQ(finished, (QList<bool>{false, false}));
}

TEST_F(TurnSafety, ARetryThatRacesTheBaselineSendsTheLatestPromptOnce)
{
    ManualClock clock;
    ScopedClock scoped(&clock);
    test::TempGitRepo repo;
    fake.setScenario(QByteArray(R"({
      "exec": [{"out": {"type": "thread.started", "thread_id": "t-1"}}, {"out": {"type": "turn.started"}},
               {"out": {"type": "turn.completed"}}]
    })"));
    ChatSession &s = make(EngineKind::exec, SandboxMode::workspaceWrite, repo.path());
    send(QStringLiteral("one"));
    // Waits for the process to end as well, so the failure injected below is not mixed with the
    // real exit of the first run.
    ASSERT_TRUE(settle(1));
    {
        HeldPromptQueue held;
        send(QStringLiteral("two"));
        // A failure that arrives before "two" was dispatched, and its retry.
        ChatSessionRecoveryProbe::fail(s, QStringLiteral("The agent process exited without reporting completion."),
                                       FailureKind::processExited);
        // The retry has to be waiting before the clock moves. Time advanced earlier would not
        // count towards its delay.
        ASSERT_TRUE(waitUntil([&] { return s.retryState().phase == RetryState::Phase::waiting; }));
        advanceBy(clock, Clock::Duration(10000), Clock::Duration(500));
        // The queue is still held, so this second run can only come from the retry and not from
        // the baseline.
        ASSERT_TRUE(fake.waitForRuns(2));
        ASSERT_TRUE(settle(2));
    }
    // The baseline came back after the retry: nothing more is dispatched.
    QCoreApplication::processEvents();
    // A condition that is never true makes this a fixed pause of 300 ms. A second dispatch of
    // "two" would show up as a third run below.
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(promptsPerRun(fake), (QList<QStringList>{{"one"}, {"two"}}));
    EXPECT_EQ(s.status(), SessionStatus::idle);
}

TEST_F(TurnSafety, AWritingTurnWithoutAGitIdentitySettlesItsReview)
{
    test::TempGitRepo repo;
    // A change made before the turn. It counts towards the changed files of the working tree, but
    // not towards those of the session.
    repo.write(QStringLiteral("README.md"), "uncommitted\n");
    test::NoGitIdentity fresh;
    fake.setScenario(QByteArray(R"({"exec": [{"out": {"type": "turn.started"}}, {"gate": "edited"},
                                             {"out": {"type": "turn.completed"}}]})"));
    ChatSession &s = make(EngineKind::exec, SandboxMode::workspaceWrite, repo.path());
    send(QStringLiteral("add a file"));
    ASSERT_TRUE(fake.waitForRuns(1));
    // The baseline must exist before added.txt is written. Otherwise the file would be part of it
    // and the session's count would be 0 instead of 1.
    ASSERT_TRUE(s.workState().baselineSHA);
    repo.write(QStringLiteral("added.txt"), "by the agent\n");
    fake.openGate(QStringLiteral("edited"));

    ASSERT_TRUE(waitStatus(SessionStatus::idle));
    // Two files differ from the last commit, README.md and added.txt. Only added.txt changed after
    // the baseline, hence the 1 below.
    EXPECT_TRUE(waitUntil([&] { return s.changedFileCount() == 2; }));
    EXPECT_TRUE(waitUntil([&] { return s.inboxState() == SessionInboxState::readyToReview; }));
    EXPECT_EQ(s.workState().sessionChangeCount, 1);
    EXPECT_TRUE(entriesOf<ErrorEntry>(s).isEmpty());
}

TEST_F(TurnSafety, AChildThatIgnoresSigtermIsGoneAfterTheGraceOfAStopOrShutdown)
{
    ManualClock clock;
    ScopedClock scoped(&clock);
    // The agent ends on SIGTERM; the child it started ignores it.
    fake.setScenario(QByteArray(R"({
      "exec": [{"spawn": {"ignoreSigterm": true}}, {"out": {"type": "turn.started"}}, {"hang": true}],
      "requests": {"turn/start": {"async": true, "result": {"turn": {"id": "t1"}}, "after": [
        {"spawn": {"ignoreSigterm": true}}, {"out": {"method": "turn/started", "params": {"turn": {"id": "t1"}}}},
        {"hang": true}]}}
    })"));
    const struct {
        const char *name;
        EngineKind engine;
        bool shutdown; // else the user's stop
    } cases[] = {
        {"exec, stop", EngineKind::exec, false},
        {"exec, shutdown and destruction", EngineKind::exec, true},
        {"app server, stop", EngineKind::appServer, false},
        {"app server, shutdown and destruction", EngineKind::appServer, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The fake keeps the runs of earlier cases, so a new run is recognised by the count rising
        // above this value.
        const int runsBefore = static_cast<int>(fake.runs().size());
        ChatSession &s = make(c.engine, SandboxMode::readOnly);
        send(QStringLiteral("start a server"));
        // Stopping before the child is on record could end the agent without a child to observe.
        ASSERT_TRUE(waitUntil([&] {
            const auto runs = fake.runs();
            return runs.size() > runsBefore && !runs.back().children.isEmpty();
        }));
        const test::FakeAgentRun run = fake.runs().back();
        const test::SeenProcess child = run.children.first();
        // Compared as a rise rather than with a fixed number, since stops from earlier cases may
        // still be counted.
        const int pendingBefore = ProcessLifecycle::pendingStops();
        if (c.shutdown) {
            s.shutdown();
            // The grace period has to run out without the session that started it. From here on
            // the reference s must not be used.
            session.reset();
        } else {
            s.stop();
        }
        ASSERT_TRUE(waitUntil([&] { return !run.process().alive(); }));
        // The app server is stopped from its own thread: its grace starts
        // once that stop is on record.
        ASSERT_TRUE(waitUntil([&] { return ProcessLifecycle::pendingStops() > pendingBefore; }));
        // The clock has not moved since the stop, so the grace is still open and the child has to
        // be there.
        EXPECT_TRUE(child.alive());
        clock.advance(Clock::Duration(1500));
        EXPECT_TRUE(waitUntil([&] { return !child.alive(); }));
    }
}

TEST_F(TurnSafety, TheKeyACommandPrintsIsMaskedInTheEntryTheSessionFileAndTheSpill)
{
    const QString key = test::kRecoveryKey;
    // The mask is four bullets and the last four characters: a key ending in 1234 is shown as four
    // bullets and 1234.
    const QString masked = QStringLiteral("\u2022\u2022\u2022\u2022") + key.right(4);
    // Output over the spill threshold, with the key at its start (spilled)
    // and at its end (kept in the entry's tail).
    const QString printed = QStringLiteral("BRENVALDIUM_API_KEY=") + key + QLatin1Char('\n') +
                            QString(300000, QLatin1Char('x')) + QStringLiteral("\nagain ") + key + QLatin1Char('\n');
    const QJsonObject command{{"id", "c1"}, {"type", "command_execution"}, {"command", "env"},
                              {"aggregated_output", printed}, {"exit_code", 0}, {"status", "completed"}};
    // A third place for the key, this time in the agent's own words rather than in command output.
    const QJsonObject message{{"id", "m1"}, {"type", "agent_message"}, {"text", "Your key is " + key}};
    fake.setScenario(QJsonObject{{"exec", QJsonArray{
        QJsonObject{{"out", QJsonObject{{"type", "turn.started"}}}},
        QJsonObject{{"out", QJsonObject{{"type", "item.completed"}, {"item", command}}}},
        QJsonObject{{"out", QJsonObject{{"type", "item.completed"}, {"item", message}}}},
        QJsonObject{{"out", QJsonObject{{"type", "turn.completed"}}}}}}});
    ChatSession &s = make(EngineKind::exec, SandboxMode::readOnly);
    send(QStringLiteral("print the environment"));
    ASSERT_TRUE(waitStatus(SessionStatus::idle));

    const auto commands = entriesOf<CommandEntry>(s);
    ASSERT_EQ(commands.size(), 1);
    // The spill file may be written after the turn has completed, so an idle session is no proof
    // that the path is set.
    ASSERT_TRUE(waitUntil([&] { return commands[0]->spilledOutputPath().has_value(); }));
    EXPECT_TRUE(commands[0]->output().contains(QStringLiteral("again ") + masked));
    QFile spilled(*commands[0]->spilledOutputPath());
    ASSERT_TRUE(spilled.open(QIODevice::ReadOnly));
    const QString spilledText = QString::fromUtf8(spilled.readAll());
    EXPECT_TRUE(spilledText.startsWith(QStringLiteral("BRENVALDIUM_API_KEY=") + masked));
    // The check on the start covers the first copy of the key. This one also catches a bare copy
    // further on.
    EXPECT_FALSE(spilledText.contains(key));
    EXPECT_TRUE(entriesOf<AssistantEntry>(s).last()->text().endsWith(masked));

    const std::optional<QByteArray> stored = encodeJsonBytes(s.snapshot());
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->contains(key.toUtf8()));
    EXPECT_TRUE(QString::fromUtf8(*stored).contains(masked));
}

} // namespace
} // namespace quelvar
