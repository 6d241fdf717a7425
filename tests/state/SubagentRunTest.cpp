/*
 * Exercises a subagent run from its queued state to its end, and the merge of its work into the
 * parent repository. One group of tests hands events straight to the run, without a process, to
 * pin down how they become result, steps, status and error. The fixture group starts a scripted
 * fake agent, mostly in a worktree of a temporary Git repository, and waits for results because
 * launching, reading and Git work finish later. Its teardown stops the runs and waits for them
 * while the directories still exist.
 */
#include "ChatSessionTestSupport.h"

#include "core/Uuid.h"
#include "services/git/Worktree.h"
#include "state/SubagentRun.h"
#include "support/FakeAgent.h"
#include "support/RunTask.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace quelvar {

// Hands events to a run as its task would.
class SubagentRunProbe {
public:
    static void apply(SubagentRun &run, const CodexEvent &event) { run.apply(event); }
};

namespace {

using test::FakeAgent;
using test::waitUntil;

TEST(SubagentStatus, RawWordsAndTerminalStates)
{
    struct Case {
        SubagentStatus status;
        const char *raw;
        bool terminal;
    };
    const Case cases[] = {
        {SubagentStatus::queued, "queued", false},       {SubagentStatus::running, "running", false},
        {SubagentStatus::completed, "completed", true}, {SubagentStatus::failed, "failed", true},
        {SubagentStatus::stopped, "stopped", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rawValue(c.status), QLatin1String(c.raw));
        EXPECT_EQ(fromRawValue<SubagentStatus>(QString::fromLatin1(c.raw)), c.status);
        EXPECT_EQ(isTerminal(c.status), c.terminal) << c.raw;
    }
    // The words are matched with their case, so a capital letter makes the word unknown.
    EXPECT_FALSE(fromRawValue<SubagentStatus>(u"Running"));
}

TEST(SubagentRun, StartsQueuedAndNotifiesOnlyRealChanges)
{
    auto run = std::make_shared<SubagentRun>(QStringLiteral("reviewer"), QStringLiteral("\n  check the diff\t\n"));
    // Only the white space around the task is cut; the spaces between its words stay.
    EXPECT_EQ(run->task(), QStringLiteral("check the diff"));
    EXPECT_EQ(run->status(), SubagentStatus::queued);
    EXPECT_TRUE(run->result().isEmpty());
    EXPECT_EQ(run->changedFileCount(), 0);

    QSignalSpy status(run.get(), &SubagentRun::statusChanged);
    QSignalSpy steps(run.get(), &SubagentRun::stepsChanged);
    run->setStatus(SubagentStatus::running);
    run->setStatus(SubagentStatus::running);
    run->setSteps({});
    run->setSteps({});
    // Setting the same status twice signals once, but setSteps() signals on each call, even when
    // the list is equal to the old one.
    EXPECT_EQ(status.count(), 1);
    EXPECT_EQ(steps.count(), 2);

    const std::shared_ptr<SubagentEntry> entry = makeSubagentEntry(run);
    EXPECT_EQ(entry->id(), uuidText(run->id()));
    // Entry ids use the upper-case form of the UUID, so code that compares them as text has to use
    // uuidText() as well.
    EXPECT_EQ(entry->id(), entry->id().toUpper());
    EXPECT_EQ(entry->run(), run);
}


CodexItem itemOf(QString id, QString type)
{
    CodexItem item;
    item.id = std::move(id);
    item.type = std::move(type);
    return item;
}

std::shared_ptr<SubagentRun> newRun()
{
    return std::make_shared<SubagentRun>(QStringLiteral("worker"), QStringLiteral("do it"));
}

// Gives null both for an index past the end and for a step of another kind. The pointer belongs to
// the step in the run, so callers must not delete it.
CommandEntry *commandStep(const SubagentRun &run, int index)
{
    return index < run.steps().size() ? run.steps().at(index).as<CommandEntry>() : nullptr;
}

// What mergeIntoParent() answered; fails the test when it never ends.
std::optional<QString> mergeResult(SubagentRun &run)
{
    // The outer optional tells whether the task ended in time, the inner one whether there was a
    // merge to answer for. Both empty cases come back as nullopt, so the expectation below is what
    // tells a timeout from a refusal.
    std::optional<std::optional<QString>> answer = test::runTask(run.mergeIntoParent());
    EXPECT_TRUE(answer.has_value()) << "the merge did not end";
    return answer.value_or(std::nullopt);
}

TEST(SubagentRunEvents, MessagesBuildTheResultAndOtherItemsLeaveNoTrace)
{
    auto run = newRun();
    QSignalSpy steps(run.get(), &SubagentRun::stepsChanged);
    SubagentRunProbe::apply(*run, CodexEvent::messageDelta(QStringLiteral("m1"), QStringLiteral("Hel")));
    // Deltas are joined in order of arrival whatever their item id, so "Hel" and "lo" from two
    // items make "Hello".
    SubagentRunProbe::apply(*run, CodexEvent::messageDelta(QStringLiteral("other"), QStringLiteral("lo")));
    EXPECT_EQ(run->result(), QStringLiteral("Hello"));

    CodexItem empty = itemOf(QStringLiteral("m1"), QStringLiteral("agent_message"));
    // A finished message without text must not wipe out what the deltas have already built up.
    empty.text = QString();
    SubagentRunProbe::apply(*run, CodexEvent::item(CodexEvent::ItemPhase::completed, empty));
    EXPECT_EQ(run->result(), QStringLiteral("Hello"));

    // The last word differs from a known type only in its capital letter and must be ignored like
    // the rest, even though it carries text.
    for (const char16_t *type : {u"reasoning", u"user_message", u"web_search", u"Agent_message"}) {
        CodexItem other = itemOf(QStringLiteral("x"), QString::fromUtf16(type));
        other.text = QStringLiteral("ignored");
        SubagentRunProbe::apply(*run, CodexEvent::item(CodexEvent::ItemPhase::completed, other));
    }
    SubagentRunProbe::apply(*run, CodexEvent::reasoningDelta(QStringLiteral("r"), QStringLiteral("hmm")));
    SubagentRunProbe::apply(*run, CodexEvent::usage(TokenUsage{}, std::nullopt, std::nullopt));
    EXPECT_EQ(run->result(), QStringLiteral("Hello"));
    EXPECT_EQ(steps.count(), 0);

    // Three spellings of the type mean the same kind of message. Its text replaces the result
    // instead of being added to it, so each pass must leave exactly its own text.
    for (const char16_t *type : {u"agent_message", u"assistant_message", u"agentMessage"}) {
        CodexItem message = itemOf(QStringLiteral("m2"), QString::fromUtf16(type));
        message.text = QStringLiteral("Final ") + QString::fromUtf16(type);
        SubagentRunProbe::apply(*run, CodexEvent::item(CodexEvent::ItemPhase::completed, message));
        EXPECT_EQ(run->result(), message.text);
    }
    // Messages alone do not move the status; that takes a turn event or setStatus().
    EXPECT_EQ(run->status(), SubagentStatus::queued);
}

TEST(SubagentRunEvents, CommandStepsTakeTheirStatusFromTheExitCode)
{
    struct Case {
        const char *what;
        CodexEvent::ItemPhase phase;
        std::optional<QString> status;
        std::optional<std::int64_t> exitCode;
        const char *expected;
    };
    // An exit code decides first: 0 gives "completed" and any other "failed", whatever the status
    // text says. Without one, the completed phase turns a step that is still running into
    // "completed" but leaves a different word such as "declined" alone.
    const Case cases[] = {
        {"exit 0 beats the status text", CodexEvent::ItemPhase::updated, QStringLiteral("in_progress"), 0,
         "completed"},
        {"any other exit fails", CodexEvent::ItemPhase::completed, QStringLiteral("completed"), 2, "failed"},
        {"completed phase ends a running step", CodexEvent::ItemPhase::completed, std::nullopt, std::nullopt,
         "completed"},
        {"completed phase keeps another word", CodexEvent::ItemPhase::completed, QStringLiteral("declined"),
         std::nullopt, "declined"},
        {"an update keeps running", CodexEvent::ItemPhase::updated, std::nullopt, std::nullopt, "running"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a new run, because the items share the id "c1" and would otherwise
        // update the same step.
        auto run = newRun();
        CodexItem item = itemOf(QStringLiteral("c1"), QStringLiteral("command_execution"));
        item.command = QStringLiteral("ls -la");
        item.status = c.status;
        item.exitCode = c.exitCode;
        SubagentRunProbe::apply(*run, CodexEvent::item(c.phase, item));
        ASSERT_EQ(run->steps().size(), 1);
        CommandEntry *step = commandStep(*run, 0);
        ASSERT_NE(step, nullptr);
        EXPECT_EQ(step->command(), QStringLiteral("ls -la"));
        EXPECT_EQ(step->status(), QLatin1String(c.expected));
        EXPECT_EQ(step->exitCode(), c.exitCode);
    }
}

TEST(SubagentRunEvents, OutputDeltasAndItemsShareOneStepPerItem)
{
    auto run = newRun();
    QSignalSpy steps(run.get(), &SubagentRun::stepsChanged);
    // Output for an item not seen yet opens a running step without command.
    SubagentRunProbe::apply(*run, CodexEvent::commandOutputDelta(QStringLiteral("c1"), QStringLiteral("a\n")));
    SubagentRunProbe::apply(*run, CodexEvent::commandOutputDelta(QStringLiteral("c1"), QStringLiteral("b\n")));
    ASSERT_EQ(run->steps().size(), 1);
    CommandEntry *step = commandStep(*run, 0);
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->command(), QString());
    EXPECT_EQ(step->status(), QStringLiteral("running"));
    EXPECT_EQ(step->output(), QStringLiteral("a\nb\n"));

    // Both spellings used for "c1" below count as commands, so the two items must find the step
    // that the output deltas opened.
    CodexItem started = itemOf(QStringLiteral("c1"), QStringLiteral("exec_command"));
    started.command = QStringLiteral("make");
    SubagentRunProbe::apply(*run, CodexEvent::item(CodexEvent::ItemPhase::started, started));
    CodexItem done = itemOf(QStringLiteral("c1"), QStringLiteral("commandExecution"));
    // Output carried by an item is the full text and replaces the collected deltas; adding it
    // would give "a\nb\n" twice over in a real run.
    done.output = QStringLiteral("all output");
    done.exitCode = 0;
    SubagentRunProbe::apply(*run, CodexEvent::item(CodexEvent::ItemPhase::completed, done));
    // `step` was fetched before these events and is read again below, so they must have changed
    // that entry in place and not put a new one in the list.
    ASSERT_EQ(run->steps().size(), 1);
    EXPECT_EQ(step->command(), QStringLiteral("make")); // a later item without command keeps it
    EXPECT_EQ(step->output(), QStringLiteral("all output"));
    EXPECT_EQ(step->status(), QStringLiteral("completed"));

    // File changes: an item without changes or diff keeps the earlier ones.
    CodexItem patch = itemOf(QStringLiteral("f1"), QStringLiteral("file_change"));
    patch.changes = {FileChange{QStringLiteral("a.txt"), QStringLiteral("add")}};
    patch.diff = QStringLiteral("+a");
    SubagentRunProbe::apply(*run, CodexEvent::item(CodexEvent::ItemPhase::started, patch));
    SubagentRunProbe::apply(*run, CodexEvent::item(CodexEvent::ItemPhase::completed,
                                                   itemOf(QStringLiteral("f1"), QStringLiteral("fileChange"))));
    ASSERT_EQ(run->steps().size(), 2);
    FileChangeEntry *change = run->steps().at(1).as<FileChangeEntry>();
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->changes(), QList<FileChange>({FileChange{QStringLiteral("a.txt"), QStringLiteral("add")}}));
    EXPECT_EQ(change->diff(), QStringLiteral("+a"));

    // The same id as another kind makes a new step; the old one stays.
    SubagentRunProbe::apply(*run, CodexEvent::commandOutputDelta(QStringLiteral("f1"), QStringLiteral("x")));
    EXPECT_EQ(run->steps().size(), 3);
    EXPECT_NE(commandStep(*run, 2), nullptr);
    // One signal for each step added: the command "c1", the file change "f1" and the command "f1".
    // The four other events only altered an existing step, and a view that needs those changes
    // cannot rely on this signal.
    EXPECT_EQ(steps.count(), 3);
}

TEST(SubagentRunEvents, StatusFollowsTheLastVerdictAndErrorsOnlyRecord)
{
    struct Case {
        const char *what;
        QList<CodexEvent> events;
        SubagentStatus status;
        std::optional<QString> error;
    };
    CodexItem errorItem = itemOf(QStringLiteral("e"), QStringLiteral("error"));
    CodexItem errorItemWithText = errorItem;
    errorItemWithText.text = QStringLiteral("disk full");
    // The last turn event sets the status, yet a later success does not clear an error recorded
    // before it: "boom" stays on a completed run. Error events and error items fill in the error
    // only, and an item without text records the plain word "error".
    const Case cases[] = {
        {"failed then completed", {CodexEvent::turnFailed(QStringLiteral("boom")), CodexEvent::turnCompleted({})},
         SubagentStatus::completed, QStringLiteral("boom")},
        {"completed then failed", {CodexEvent::turnCompleted({}), CodexEvent::turnFailed(QStringLiteral("late"))},
         SubagentStatus::failed, QStringLiteral("late")},
        {"an error event", {CodexEvent::error(QStringLiteral("warn"))}, SubagentStatus::running,
         QStringLiteral("warn")},
        {"an error item without text", {CodexEvent::item(CodexEvent::ItemPhase::completed, errorItem)},
         SubagentStatus::running, QStringLiteral("error")},
        {"an error item", {CodexEvent::item(CodexEvent::ItemPhase::completed, errorItemWithText)},
         SubagentStatus::running, QStringLiteral("disk full")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto run = newRun();
        // Starting from running makes an untouched status visible as such, apart from the queued
        // state of a new run.
        run->setStatus(SubagentStatus::running);
        for (const CodexEvent &event : c.events)
            SubagentRunProbe::apply(*run, event);
        EXPECT_EQ(run->status(), c.status);
        EXPECT_EQ(run->error(), c.error);
    }
}

TEST(SubagentRun, StopKeepsAFinishedRunAsItIs)
{
    // stop() has to leave each terminal state alone, or a late stop would turn a finished answer
    // into a stopped run.
    for (SubagentStatus status : {SubagentStatus::completed, SubagentStatus::failed, SubagentStatus::stopped}) {
        auto run = newRun();
        run->setStatus(status);
        run->setResult(QStringLiteral("answer"));
        run->setError(QStringLiteral("trouble"));
        run->stop();
        EXPECT_EQ(run->status(), status);
        EXPECT_EQ(run->result(), QStringLiteral("answer"));
        EXPECT_EQ(run->error(), QStringLiteral("trouble"));
    }
    // With no agent to wait for, a queued run is stopped at once.
    auto queued = newRun();
    queued->stop();
    EXPECT_EQ(queued->status(), SubagentStatus::stopped);
}

// Runs against the fake agent in a managed worktree of a real repository.
class SubagentRunAgent : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the worktrees and the fake agent are still there
    // while the agents wind down. All runs are stopped first and then awaited together; only after
    // the last reader has ended are they released and the remaining background work drained.
    ~SubagentRunAgent() override
    {
        for (const std::shared_ptr<SubagentRun> &run : std::as_const(runs))
            run->stop();
        waitUntil(
            [&] {
                for (const std::shared_ptr<SubagentRun> &run : std::as_const(runs)) {
                    if (run->isReading())
                        return false;
                }
                return true;
            },
            quelvar::test::waitCeilingMs);
        runs.clear();
        test::drainBackgroundWork();
    }

    // A run with its own worktree of `repo`, configured as delegation does.
    std::shared_ptr<SubagentRun> makeRun()
    {
        auto run = newRun();
        runs.append(run);
        // The run's own id goes into the worktree, so several runs can share one repository. If
        // creation fails, the test is marked as failed but still gets a run, one without a
        // workspace.
        const std::optional<GitService::ManagedWorktree> worktree =
            GitService::createManagedWorktree(repo.path(), run->id(), QStringLiteral("HEAD"));
        EXPECT_TRUE(worktree.has_value());
        if (worktree)
            run->configureWorkspace(repo.path(), worktree->path);
        return run;
    }

    CodexLaunchConfig config(const SubagentRun &run, const QString &codexPath = FakeAgent::executable()) const
    {
        CodexLaunchConfig c;
        c.codexPath = codexPath;
        // A run without a worktree gets an empty path here, so a test that starts one has to fill
        // in the repository itself.
        c.repo = run.worktreePath().value_or(QString());
        c.model = QStringLiteral("vendor/model-1");
        c.sandbox = SandboxMode::readOnly;
        c.apiKey = QStringLiteral("bv-test-key");
        return c;
    }

    bool waitEnd(const SubagentRun &run)
    {
        // Both conditions are needed: stop() sets the terminal status at once, while the reader
        // may still be busy with the agent's last output.
        return waitUntil([&] { return isTerminal(run.status()) && !run.isReading(); }, quelvar::test::waitCeilingMs);
    }

    // Members are destroyed in reverse order, so the runs go first and the scratch home last.
    test::ScratchHome home;
    FakeAgent fake;
    test::TempGitRepo repo;
    QList<std::shared_ptr<SubagentRun>> runs;
};

TEST_F(SubagentRunAgent, ACompletedRunKnowsItsAnswerBranchAndChangedFiles)
{
    // The gate holds the agent between its command and its answer, which gives the test time to
    // change the worktree while the run is surely not finished. `${prompt}` makes the agent answer
    // with the prompt it received, so the result also proves that the prompt arrived.
    fake.setScenario(QByteArray(R"({"exec": [
        {"out": {"type": "turn.started"}},
        {"out": {"type": "item.completed", "item": {"id": "c1", "type": "command_execution", "command": "ls",
                 "aggregated_output": "README.md", "exit_code": 0, "status": "completed"}}},
        {"gate": "go"},
        {"out": {"type": "item.completed", "item": {"id": "m1", "type": "agent_message", "text": "${prompt}"}}},
        {"out": {"type": "turn.completed"}}]})"));
    auto run = makeRun();
    // The branch is not known as soon as the workspace is configured; it is filled in later, so it
    // has to be awaited.
    ASSERT_TRUE(waitUntil([&] { return run->branch().has_value(); }));
    EXPECT_EQ(*run->branch(), QStringLiteral("brenvaldium/") + GitService::shortID(run->id()));
    EXPECT_EQ(run->parentRepoPath(), repo.path());

    run->start(QStringLiteral("the prompt"), config(*run));
    // start() changes the status before it returns, ahead of any word from the agent.
    EXPECT_EQ(run->status(), SubagentStatus::running);
    ASSERT_TRUE(fake.waitForRuns(1));
    // The agent leaves a file behind in its worktree before it answers.
    QFile file(*run->worktreePath() + QStringLiteral("/new.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();
    fake.openGate(QStringLiteral("go"));

    ASSERT_TRUE(waitEnd(*run));
    EXPECT_EQ(run->status(), SubagentStatus::completed);
    EXPECT_EQ(run->result(), QStringLiteral("the prompt"));
    EXPECT_EQ(run->error(), std::nullopt);
    ASSERT_EQ(run->steps().size(), 1);
    EXPECT_EQ(commandStep(*run, 0)->status(), QStringLiteral("completed"));
    // The files are counted apart from the end of the run, so the number may arrive after
    // waitEnd() has returned.
    EXPECT_TRUE(waitUntil([&] { return run->changedFileCount() == 1; }));
    EXPECT_EQ(fake.runs().at(0).cwd, *run->worktreePath());
}

TEST_F(SubagentRunAgent, AnAgentThatEndsWithoutFinishingItsTurnFailsTheRun)
{
    struct Case {
        const char *what;
        QByteArray scenario;
        bool launchable;
        // Only the beginning is compared, since the launch error goes on with a reason that
        // depends on the system.
        QString errorStart;
    };
    // Without a verdict on its turn the run fails even when the agent exits with 0. The general
    // exit text is used only if nothing better is known: "quota gone", reported before the exit,
    // must survive it.
    const Case cases[] = {
        {"cannot launch", "{}", false, QStringLiteral("Failed to launch codex: ")},
        {"exits mid-turn", R"({"exec": [{"out": {"type": "turn.started"}}, {"exit": 1}]})", true,
         SubagentRun::agentExitedText},
        {"exits cleanly without a verdict", R"({"exec": [{"out": {"type": "turn.started"}}]})", true,
         SubagentRun::agentExitedText},
        {"reports an error, then exits",
         R"({"exec": [{"out": {"type": "error", "message": "quota gone"}}], "exitCode": 1})", true,
         QStringLiteral("quota gone")},
        {"fails its turn", R"({"exec": [{"out": {"type": "turn.failed", "error": {"message": "boom"}}}]})", true,
         QStringLiteral("boom")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake.setScenario(c.scenario);
        auto run = makeRun();
        run->start(QStringLiteral("task"),
                   config(*run, c.launchable ? FakeAgent::executable() : QStringLiteral("/nonexistent/codex")));
        ASSERT_TRUE(waitEnd(*run));
        EXPECT_EQ(run->status(), SubagentStatus::failed);
        ASSERT_TRUE(run->error().has_value());
        EXPECT_TRUE(run->error()->startsWith(c.errorStart)) << run->error()->toStdString();
        // Nothing to merge from a failed run.
        EXPECT_EQ(mergeResult(*run), std::nullopt);
    }
}

TEST_F(SubagentRunAgent, StopEndsTheAgentAndStartRunsOnlyAQueuedRun)
{
    // The agent hangs after its first event, so it can end only because the run stops it.
    fake.setScenario(QByteArray(R"({"exec": [{"out": {"type": "turn.started"}}, {"hang": true}]})"));
    auto run = makeRun();
    run->start(QStringLiteral("task"), config(*run));
    // The second start comes while the run is already running and must do nothing; the count of
    // one agent run at the end covers this as well.
    run->start(QStringLiteral("again"), config(*run));
    ASSERT_TRUE(fake.waitForRuns(1));
    // The id is 0 until the process has been launched, and the status alone does not tell, as it
    // is running from start() on.
    ASSERT_TRUE(waitUntil([&] { return run->exec().processId() != 0; }));
    const auto pid = test::SeenProcess::now(run->exec().processId());

    run->stop();
    EXPECT_EQ(run->status(), SubagentStatus::stopped);
    EXPECT_TRUE(fake.waitForSigterm(1));
    ASSERT_TRUE(waitEnd(*run));
    EXPECT_TRUE(waitUntil([&] { return !pid.alive(); }));
    // The agent's exit without a verdict would normally fail the run, so status and error are read
    // again once it is gone: a stop must stay a stop and record no error.
    EXPECT_EQ(run->status(), SubagentStatus::stopped);
    EXPECT_EQ(run->error(), std::nullopt);

    // Stopped or failed before the launch: never starts.
    auto stopped = makeRun();
    stopped->stop();
    stopped->start(QStringLiteral("task"), config(*stopped));
    auto failed = makeRun();
    failed->setStatus(SubagentStatus::failed);
    failed->start(QStringLiteral("task"), config(*failed));
    // A launch that must not happen gives nothing to wait for, so the test allows a fixed time in
    // which a wrong one could show up.
    QTest::qWait(200);
    EXPECT_EQ(stopped->status(), SubagentStatus::stopped);
    EXPECT_EQ(failed->status(), SubagentStatus::failed);
    EXPECT_EQ(fake.runs().size(), 1);
}

TEST_F(SubagentRunAgent, ARunNotSharedStopsItsAgentWhenItGoes)
{
    fake.setScenario(QByteArray(R"({"exec": [{"out": {"type": "turn.started"}}, {"hang": true}]})"));
    // Declared outside the block so that the process can still be looked up after the run is
    // destroyed.
    test::SeenProcess pid;
    {
        // Lives on the stack with no shared pointer to it, so neither its start nor its destructor
        // may depend on shared ownership. Leaving the block is the only thing that ends the
        // hanging agent.
        SubagentRun run(QStringLiteral("worker"), QStringLiteral("task"));
        CodexLaunchConfig c = config(run);
        c.repo = repo.path();
        run.start(QStringLiteral("task"), c);
        ASSERT_TRUE(fake.waitForRuns(1));
        ASSERT_TRUE(waitUntil([&] { return run.exec().processId() != 0; }));
        pid = test::SeenProcess::now(run.exec().processId());
    }
    EXPECT_TRUE(fake.waitForSigterm(1));
    EXPECT_TRUE(waitUntil([&] { return !pid.alive(); }));
}

TEST_F(SubagentRunAgent, OnlyACompletedRunWithABranchMerges)
{
    auto run = makeRun();
    ASSERT_TRUE(waitUntil([&] { return run->branch().has_value(); }));
    // The subagent's work, committed on its branch.
    QFile file(*run->worktreePath() + QStringLiteral("/from-agent.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("agent\n");
    file.close();
    // Committed because a merge brings over the branch's commits; a file merely lying in the
    // worktree would not reach the parent.
    repo.git({QStringLiteral("-C"), *run->worktreePath(), QStringLiteral("add"), QStringLiteral("-A")});
    repo.git({QStringLiteral("-C"), *run->worktreePath(), QStringLiteral("commit"), QStringLiteral("-m"),
              QStringLiteral("agent work")});

    // The branch holds work ready to merge in all four cases, so the status alone must be the
    // reason for the refusal.
    for (SubagentStatus status : {SubagentStatus::queued, SubagentStatus::running, SubagentStatus::failed,
                                  SubagentStatus::stopped}) {
        run->setStatus(status);
        EXPECT_EQ(mergeResult(*run), std::nullopt)
            << rawValue(status).toStdString();
    }
    // The opposite case: the status and the parent are right, but there is no branch to merge.
    auto branchless = newRun();
    branchless->setStatus(SubagentStatus::completed);
    branchless->setParentRepoPath(repo.path());
    EXPECT_EQ(mergeResult(*branchless), std::nullopt);
    // Checked before the real merge, to show that the refused attempts left the parent untouched
    // and did not merely answer with nothing.
    EXPECT_FALSE(QFile::exists(repo.filePath(QStringLiteral("from-agent.txt"))));

    run->setStatus(SubagentStatus::completed);
    const std::optional<QString> merged = mergeResult(*run);
    ASSERT_TRUE(merged.has_value());
    EXPECT_FALSE(merged->isEmpty());
    EXPECT_TRUE(QFile::exists(repo.filePath(QStringLiteral("from-agent.txt"))));
    EXPECT_EQ(run->status(), SubagentStatus::completed);

    // A merge that cannot go through still answers with Git's account.
    repo.write(QStringLiteral("README.md"), "dirty\n");
    // An answer means that a merge was tried, not that it succeeded: with uncommitted changes in
    // the parent, the text carries the refusal. Callers must read it, since the run stays
    // completed either way.
    const std::optional<QString> refused = mergeResult(*run);
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->contains(QStringLiteral("Commit or stash"))) << refused->toStdString();
    EXPECT_EQ(run->status(), SubagentStatus::completed);
}

} // namespace
} // namespace quelvar
