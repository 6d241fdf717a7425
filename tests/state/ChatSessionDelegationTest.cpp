/*
 * Runs chat sessions that hand tasks to subagents, with a fake agent executable standing in for
 * the real one and Git repositories on disk. A delegated task becomes a queued run with a timeline
 * row, then gets a worktree, and then an agent process whose arguments, prompt and folder the fake
 * records for the checks. The fixture's save counter and the fake's list of runs keep growing
 * through a test, so tables of cases compare differences. Most of this work finishes later, so the
 * tests wait on conditions and use fixed pauses where they must show that nothing happens.
 */
#include "ChatSessionTestSupport.h"

#include "core/AgentProfile.h"
#include "core/RawEnum.h"
#include "core/Uuid.h"
#include "services/git/Worktree.h"
#include "state/SubagentRun.h"
#include "support/FakeAgent.h"
#include "support/RunTask.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace quelvar {
namespace {

using test::FakeAgent;
using test::waitUntil;

const QString kKey = QStringLiteral("bv-test-key-0123456789");
// Compared for equality with the note's text, so a change of wording in the session, even of the
// dash, has to be made here too.
const QString kTooMany = QStringLiteral("Too many subagents running at once — let one finish first.");
const QString kNoWorktree =
    QStringLiteral("Couldn't create an isolated git worktree. Subagents never run in the parent workspace.");

// An empty model or sandbox leaves the choice to the session: profileOf(QString()) in the case
// table below expects the session's own vendor/model-1 and read-only sandbox.
AgentProfile profileOf(QString instructions, std::optional<QString> model = std::nullopt,
                       std::optional<SandboxMode> sandbox = std::nullopt,
                       AgentProfile::Source source = AgentProfile::Source::builtin)
{
    AgentProfile profile;
    profile.name = QStringLiteral("worker");
    profile.description = QStringLiteral("Does the work");
    profile.developerInstructions = std::move(instructions);
    profile.model = std::move(model);
    profile.sandbox = sandbox;
    profile.source = source;
    return profile;
}

// The value following `flag` in an argument list, if any.
std::optional<QString> argAfter(const QStringList &args, const QString &flag)
{
    // Only the first match counts. A flag that stands last has no value, so {"-m"} gives nullopt
    // (0 + 1 >= 1) while {"-m", "x"} gives "x".
    const qsizetype at = args.indexOf(flag);
    if (at < 0 || at + 1 >= args.size())
        return std::nullopt;
    return args.at(at + 1);
}

// Sessions delegating to the fake agent, with their saves counted.
class Delegation : public ::testing::Test {
protected:
    // The order matters: all sessions are told to stop first, then their runs get time to finish
    // reading output, and only then are the sessions destroyed. A wait that reaches its ceiling is
    // not an error here; teardown simply goes on.
    ~Delegation() override
    {
        for (const auto &session : sessions)
            session->shutdown();
        for (const auto &session : sessions) {
            for (const std::shared_ptr<SubagentRun> &run : session->activeSubagents())
                waitUntil([&] { return !run->isReading(); }, quelvar::test::waitCeilingMs);
        }
        test::drainBackgroundWork();
        sessions.clear();
        // Catches work set off by destroying the sessions. The fake, the repository and the
        // scratch home still exist at this point, because members are destroyed after this body
        // ends.
        test::drainBackgroundWork();
    }

    // The returned reference stays valid when more sessions are made: the vector holds pointers,
    // so its growth moves those and not the sessions.
    ChatSession &make(const QString &folder, SandboxMode sandbox = SandboxMode::workspaceWrite,
                      std::optional<ReasoningEffort> effort = std::nullopt)
    {
        auto session = std::make_unique<ChatSession>(test::repositoryAt(folder), QStringLiteral("vendor/model-1"),
                                                     sandbox, WireAPI::providerDefault, ApprovalPolicy::onRequest,
                                                     EngineKind::exec, std::nullopt);
        session->setReasoningEffort(effort);
        // Attached after the effort is set, so a save caused by that setter would not be counted.
        session->onPersist = [this] { ++persists; };
        sessions.push_back(std::move(session));
        return *sessions.back();
    }

    void delegate(ChatSession &session, const QString &task, const AgentProfile &profile = profileOf({}))
    {
        session.delegate(profile, task, kKey, FakeAgent::executable());
    }

    // Counts timeline rows and not runs, so a test can check separately that each accepted task
    // also got its row.
    static int subagentRows(const ChatSession &session)
    {
        int rows = 0;
        for (const TimelineEntry &entry : session.entries())
            rows += entry.kind() == TimelineEntry::Kind::subagent ? 1 : 0;
        return rows;
    }

    // A terminal status alone is not the end, since a run may still be reading its agent's output.
    // The result is false when the ceiling is reached, so callers assert it.
    static bool waitEnd(const SubagentRun &run)
    {
        return waitUntil([&] { return isTerminal(run.status()) && !run.isReading(); }, quelvar::test::waitCeilingMs);
    }

    // Being declared first, the scratch home is set up before the fake and the repository and
    // outlives them.
    test::ScratchHome home;
    FakeAgent fake;
    test::TempGitRepo repo;
    QTemporaryDir plain; // not a Git repository
    std::vector<std::unique_ptr<ChatSession>> sessions;
    // One total for all sessions of a test, because make() gives each of them a hook that raises
    // it.
    int persists = 0;
};

TEST_F(Delegation, SixLiveRunsPerSessionAtMostAndOnlyInAGitWorkTree)
{
    // There is no wait before the loop at the end, so the runs are checked while still queued; the
    // failure for want of a Git repository shows only later.
    ChatSession &s = make(plain.path());
    // Nothing for a blank task, not even a row.
    delegate(s, QStringLiteral("  \n\t "));
    EXPECT_TRUE(s.entries().isEmpty());
    EXPECT_EQ(persists, 0);

    for (int i = 0; i < 5; ++i)
        delegate(s, QStringLiteral("task %1").arg(i));
    ASSERT_EQ(s.activeSubagents().size(), 5);
    // Five runs and then a sixth test the limit from below: this one must be accepted, the next
    // one refused.
    delegate(s, QStringLiteral("the sixth"));
    ASSERT_EQ(s.activeSubagents().size(), 6);
    for (const std::shared_ptr<SubagentRun> &run : s.activeSubagents())
        EXPECT_EQ(run->status(), SubagentStatus::queued);
    EXPECT_EQ(subagentRows(s), 6);
    const SubagentEntry *row = s.entries().last().as<SubagentEntry>();
    ASSERT_NE(row, nullptr);
    // The row and the session share one run object, so a status change on the run is visible
    // through both. The row's id is the run's id as text.
    EXPECT_EQ(row->run(), s.activeSubagents().last());
    EXPECT_EQ(row->id(), uuidText(row->run()->id()));

    delegate(s, QStringLiteral("one too many"));
    // A refused task leaves the list of runs as it was and adds a note in place of a subagent row.
    EXPECT_EQ(s.activeSubagents().size(), 6);
    const NoteEntry *note = s.entries().last().as<NoteEntry>();
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), kTooMany);
    EXPECT_EQ(note->systemImage(), QStringLiteral("hourglass"));

    // Another session's runs do not count.
    ChatSession &other = make(plain.path());
    delegate(other, QStringLiteral("elsewhere"));
    EXPECT_EQ(other.activeSubagents().size(), 1);

    // A finished run frees its place.
    s.activeSubagents().at(0)->setStatus(SubagentStatus::completed);
    delegate(s, QStringLiteral("now there is room"));
    // The completed run stays in the list, which therefore grows from 6 to 7. Only 6 of these are
    // unfinished, so the limit must count live runs and not the length of the list.
    EXPECT_EQ(s.activeSubagents().size(), 7);

    // Outside a Git work tree every run fails, and no agent ever starts.
    for (const std::shared_ptr<SubagentRun> &run : s.activeSubagents().mid(1)) {
        // mid(1) skips the run that was set to completed by hand, which would not match the
        // failure expected here.
        ASSERT_TRUE(waitEnd(*run));
        EXPECT_EQ(run->status(), SubagentStatus::failed);
        EXPECT_EQ(run->error(), kNoWorktree);
        EXPECT_EQ(run->worktreePath(), std::nullopt);
    }
    // An agent started by mistake would need a moment to show up in the fake's records, so the
    // check for none comes after a pause.
    QTest::qWait(100);
    EXPECT_TRUE(fake.runs().isEmpty());
}

TEST_F(Delegation, TheRunGetsTheProfilesPromptModelAndANeverWiderSandbox)
{
    // The session fields are what the session is made with; the last three fields are what the
    // agent's command line must show. An empty effort means that no effort argument may appear at
    // all.
    struct Case {
        const char *what;
        AgentProfile profile;
        SandboxMode sessionSandbox;
        std::optional<ReasoningEffort> sessionEffort;
        QString model;
        std::optional<QString> effort;
        SandboxMode sandbox;
    };
    // In the first row the session's high effort is dropped because the profile brings its own
    // model, and read-only wins over the session's workspace write. In the last row the profile
    // asks for full access but the session's read-only stands.
    const Case cases[] = {
        {"a profile's model takes no effort",
         profileOf(QStringLiteral("Be brief."), QStringLiteral("vendor/small"), SandboxMode::readOnly),
         SandboxMode::workspaceWrite, ReasoningEffort::high, QStringLiteral("vendor/small"), std::nullopt,
         SandboxMode::readOnly},
        {"the session's model and effort", profileOf(QString()), SandboxMode::readOnly, ReasoningEffort::xhigh,
         QStringLiteral("vendor/model-1"), QStringLiteral("xhigh"), SandboxMode::readOnly},
        {"a repository profile cannot widen the sandbox",
         profileOf(QStringLiteral("Go wild."), std::nullopt, SandboxMode::dangerFullAccess,
                   AgentProfile::Source::projectAgents),
         SandboxMode::readOnly, std::nullopt, QStringLiteral("vendor/model-1"), std::nullopt, SandboxMode::readOnly},
    };
    // With an empty scenario the fake echoes its prompt and ends normally, which the completed
    // status and the result below rely on.
    fake.setScenario(QByteArray("{}"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ChatSession &s = make(repo.path(), c.sessionSandbox, c.sessionEffort);
        // Both counts carry over from the earlier cases, so each case measures from its own
        // starting point.
        const int runsBefore = fake.runs().size();
        const int persistsBefore = persists;
        delegate(s, QStringLiteral("\n  fix the bug  \n"), c.profile);
        ASSERT_EQ(s.activeSubagents().size(), 1);
        const std::shared_ptr<SubagentRun> run = s.activeSubagents().at(0);
        // The task is trimmed before it is stored, and the prompt checked further down contains
        // the trimmed text as well.
        EXPECT_EQ(run->task(), QStringLiteral("fix the bug"));
        EXPECT_EQ(run->profileName(), QStringLiteral("worker"));
        ASSERT_TRUE(waitEnd(*run));
        EXPECT_EQ(run->status(), SubagentStatus::completed) << run->error().value_or(QString()).toStdString();
        // Saved when the row appeared, when its worktree was made (before
        // the agent starts in it) and when the agent started.
        EXPECT_EQ(persists - persistsBefore, 3);

        ASSERT_EQ(fake.runs().size(), runsBefore + 1);
        const test::FakeAgentRun agent = fake.runs().last();
        // The heading is joined on even when there are no instructions: the second case sends a
        // prompt that starts with two line breaks, followed by "# Task".
        const QString prompt = c.profile.developerInstructions + QStringLiteral("\n\n# Task\nfix the bug");
        EXPECT_EQ(agent.stdinText, prompt);
        EXPECT_EQ(run->result(), QStringLiteral("echo: ") + prompt); // the fake echoes the prompt
        // argAfter gives an empty optional for a missing flag, which never equals a string, so a
        // lost argument fails here too.
        EXPECT_EQ(argAfter(agent.args, QStringLiteral("-m")), c.model);
        EXPECT_EQ(argAfter(agent.args, QStringLiteral("-s")), rawValue(c.sandbox));
        // The effort sits inside a longer argument and not after a flag of its own, so it is
        // searched for by part of its text.
        const QStringList effortArgs = agent.args.filter(QStringLiteral("model_reasoning_effort"));
        if (c.effort) {
            ASSERT_EQ(effortArgs.size(), 1);
            EXPECT_TRUE(effortArgs.at(0).contains(*c.effort)) << effortArgs.at(0).toStdString();
        } else {
            EXPECT_TRUE(effortArgs.isEmpty());
        }
        // A subagent begins a conversation of its own and does not continue an earlier one.
        EXPECT_FALSE(agent.args.contains(QStringLiteral("resume")));

        // It ran in a worktree of its own, on a branch named after its id.
        ASSERT_TRUE(run->worktreePath().has_value());
        EXPECT_EQ(agent.cwd, *run->worktreePath());
        // Canonical paths resolve symbolic links, so one folder reached by two spellings would not
        // pass as two folders.
        EXPECT_NE(QDir(*run->worktreePath()).canonicalPath(), QDir(repo.path()).canonicalPath());
        EXPECT_EQ(run->parentRepoPath(), repo.path());
        // An id whose text begins with 1A2B3C4D gives the branch ending 1a2b3c4d.
        const QString shortID = uuidText(run->id()).left(8).toLower();
        // The branch name is read separately from the agent's run and may arrive after the run has
        // ended, hence the wait.
        EXPECT_TRUE(waitUntil([&] { return run->branch() == QStringLiteral("brenvaldium/") + shortID; }));
    }
}

TEST_F(Delegation, AStopWhileTheWorktreeIsMadeStartsNoAgent)
{
    fake.setScenario(QByteArray("{}"));
    ChatSession &s = make(repo.path());
    delegate(s, QStringLiteral("task"));
    const std::shared_ptr<SubagentRun> run = s.activeSubagents().at(0);
    // Called straight after delegate(), with no wait between, so the worktree is still being made
    // and there is no agent process to end.
    run->stop();
    EXPECT_EQ(run->status(), SubagentStatus::stopped);

    // The worktree is still made and recorded, and its branch read.
    ASSERT_TRUE(waitUntil([&] { return run->branch().has_value(); }));
    // The path is read without a check, relying on the branch becoming known only after the
    // worktree is on record.
    EXPECT_TRUE(QFileInfo::exists(*run->worktreePath()));
    QTest::qWait(200);
    // The worktree's completion must not overwrite the stopped status, nor leave an error behind.
    EXPECT_EQ(run->status(), SubagentStatus::stopped);
    EXPECT_EQ(run->error(), std::nullopt);
    EXPECT_TRUE(fake.runs().isEmpty());
}

TEST_F(Delegation, ASessionInItsOwnWorktreeDelegatesFromItAndMergesBackIntoIt)
{
    // This id is not that of the session made below, which learns of the worktree only through
    // setWorktreePath().
    const QUuid sessionID = QUuid::createUuid();
    const std::optional<GitService::ManagedWorktree> own =
        GitService::createManagedWorktree(repo.path(), sessionID, QStringLiteral("HEAD"));
    ASSERT_TRUE(own.has_value());
    // The session's worktree moved on from the main checkout, and holds
    // work that is not committed yet.
    QFile committed(own->path + QStringLiteral("/session.txt"));
    ASSERT_TRUE(committed.open(QIODevice::WriteOnly));
    committed.write("session\n");
    committed.close();
    // With -C, Git works in the session's worktree although the helper belongs to the main
    // repository.
    repo.git({QStringLiteral("-C"), own->path, QStringLiteral("add"), QStringLiteral("session.txt")});
    // This commit sets the worktree's HEAD apart from the main checkout's; without it the HEAD
    // comparison below could not tell which of the two the run branched from.
    repo.git({QStringLiteral("-C"), own->path, QStringLiteral("commit"), QStringLiteral("-m"), QStringLiteral("own")});
    QFile draft(own->path + QStringLiteral("/draft.txt"));
    ASSERT_TRUE(draft.open(QIODevice::WriteOnly));
    draft.write("draft\n");
    draft.close();

    fake.setScenario(QByteArray("{}"));
    // The session is opened on the main repository and then pointed at its own worktree. The run's
    // parent must be that worktree, or its work would merge into the wrong place.
    ChatSession &s = make(repo.path());
    s.setWorktreePath(own->path);
    delegate(s, QStringLiteral("task"));
    const std::shared_ptr<SubagentRun> run = s.activeSubagents().at(0);
    ASSERT_TRUE(waitEnd(*run));
    ASSERT_EQ(run->status(), SubagentStatus::completed);
    ASSERT_TRUE(waitUntil([&] { return run->branch().has_value(); }));

    const QString runFolder = *run->worktreePath();
    EXPECT_EQ(run->parentRepoPath(), own->path);
    // The run's folder is named after the session's worktree folder, then a dash and a further
    // part.
    EXPECT_TRUE(QFileInfo(runFolder).fileName().startsWith(QFileInfo(own->path).fileName() + QLatin1Char('-')));
    const QString ownHead = repo.git({QStringLiteral("-C"), own->path, QStringLiteral("rev-parse"),
                                      QStringLiteral("HEAD")});
    EXPECT_EQ(repo.git({QStringLiteral("-C"), runFolder, QStringLiteral("rev-parse"), QStringLiteral("HEAD")}),
              ownHead);
    EXPECT_TRUE(QFileInfo::exists(runFolder + QStringLiteral("/session.txt")));
    EXPECT_FALSE(QFileInfo::exists(runFolder + QStringLiteral("/draft.txt")));

    // The subagent's commit merges into the session's worktree only.
    QFile work(runFolder + QStringLiteral("/agent.txt"));
    ASSERT_TRUE(work.open(QIODevice::WriteOnly));
    work.write("agent\n");
    work.close();
    repo.git({QStringLiteral("-C"), runFolder, QStringLiteral("add"), QStringLiteral("agent.txt")});
    repo.git({QStringLiteral("-C"), runFolder, QStringLiteral("commit"), QStringLiteral("-m"), QStringLiteral("agent")});
    // The draft is removed so that the session's worktree holds no uncommitted file when the merge
    // starts.
    QFile::remove(own->path + QStringLiteral("/draft.txt"));
    // runTask() wraps the merge's own optional text in a second optional, so both layers are
    // checked before the text is used in the message below.
    const std::optional<std::optional<QString>> merged = test::runTask(run->mergeIntoParent());
    ASSERT_TRUE(merged.has_value() && merged->has_value());
    EXPECT_TRUE(QFileInfo::exists(own->path + QStringLiteral("/agent.txt"))) << (*merged)->toStdString();
    EXPECT_FALSE(QFileInfo::exists(repo.filePath(QStringLiteral("agent.txt"))));
}

// A save that the test holds open until `released` is set.
QCoro::Task<> heldSave(std::shared_ptr<bool> released)
{
    // The coroutine holds its own share of the flag, so the flag outlives the test's local
    // variable. It looks again after each pause of 10 ms.
    while (!*released) {
        QCoro::Task<bool> pause = Clock::current()->sleep(std::chrono::milliseconds(10));
        co_await pause;
    }
}

// A run asked for while the session's own worktree is being made branches
// from that worktree once it is there, and its own worktree is on record
// (the save finished) before its agent starts.
TEST_F(Delegation, ARunWaitsForTheSessionsWorktreeAndIsOnRecordBeforeItsAgentStarts)
{
    fake.setScenario(QByteArray("{}"));
    ChatSession &s = make(repo.path());
    s.setWorkspacePreparationInProgress(true);
    std::optional<SessionSnapshot> recorded;
    // Stays -1 until the save hook runs, so the later check for 0 shows both that a save took
    // place and that no agent had started by then.
    int agentsAtSave = -1;
    auto released = std::make_shared<bool>(false);
    // This hook hands back a task that the run has to await, unlike onPersist, which only reports.
    // Holding the task open makes the step between saving and starting the agent observable.
    s.onPersistNow = [&] {
        recorded = s.snapshot();
        agentsAtSave = fake.runs().size();
        return heldSave(released);
    };
    delegate(s, QStringLiteral("task"));
    const std::shared_ptr<SubagentRun> run = s.activeSubagents().at(0);
    // Gives the run every chance to go ahead too early; it must still have no worktree afterwards.
    test::drainBackgroundWork();
    EXPECT_FALSE(run->worktreePath());

    const auto own = GitService::createManagedWorktree(repo.path(), s.id(), QStringLiteral("HEAD"));
    ASSERT_TRUE(own);
    // The path is set before the flag is cleared, because clearing it lets the waiting run go on,
    // and the run then has to find the session's worktree to branch from.
    s.setWorktreePath(own->path);
    s.setWorkspacePreparationInProgress(false);
    ASSERT_TRUE(waitUntil([&] { return recorded.has_value(); }));
    ASSERT_TRUE(run->worktreePath());
    EXPECT_EQ(run->parentRepoPath(), own->path);
    // The search goes through the snapshot taken inside the hook, so it shows what was on record
    // at the moment of the save and not what the session holds now.
    const auto stored = std::find_if(recorded->entries.begin(), recorded->entries.end(),
                                     [](const EntrySnapshot &e) { return e.kind == rawValue(EntrySnapshot::Kind::subagent); });
    ASSERT_NE(stored, recorded->entries.end());
    EXPECT_EQ(stored->agentWorktreePath, run->worktreePath());
    EXPECT_TRUE(QFileInfo(*run->worktreePath()).isDir());
    EXPECT_EQ(agentsAtSave, 0);

    // Nothing starts while the save is under way.
    QTest::qWait(200);
    EXPECT_TRUE(fake.runs().isEmpty());
    // Having a worktree is not enough to count as running: the run stays queued until its agent
    // starts.
    EXPECT_EQ(run->status(), SubagentStatus::queued);
    *released = true;
    ASSERT_TRUE(waitEnd(*run));
    EXPECT_EQ(run->status(), SubagentStatus::completed);
    ASSERT_EQ(fake.runs().size(), 1);
    EXPECT_EQ(QFileInfo(fake.runs().front().cwd).canonicalFilePath(),
              QFileInfo(*run->worktreePath()).canonicalFilePath());
}

TEST_F(Delegation, ShuttingTheSessionDownStopsItsRunsAndSavesNothingMore)
{
    // The agent reports a started turn and then hangs, so the run stays alive until something ends
    // its process.
    fake.setScenario(QByteArray(R"({"exec": [{"out": {"type": "turn.started"}}, {"hang": true}]})"));
    ChatSession &s = make(repo.path());
    delegate(s, QStringLiteral("long task"));
    const std::shared_ptr<SubagentRun> running = s.activeSubagents().at(0);
    ASSERT_TRUE(fake.waitForRuns(1));
    ASSERT_EQ(running->status(), SubagentStatus::running);
    ASSERT_TRUE(waitUntil([&] { return running->exec().processId() != 0; }));
    // Noted before the shutdown, while the run still has its process, so that its end can be
    // checked afterwards.
    const auto pid = test::SeenProcess::now(running->exec().processId());
    // A second run still waits for its worktree when the session goes.
    delegate(s, QStringLiteral("another task"));
    const std::shared_ptr<SubagentRun> preparing = s.activeSubagents().at(1);

    // Both runs must be stopped by the time this call returns, the one with a process and the one
    // without; the process itself may take longer to go.
    s.shutdown();
    // Saves made during the shutdown itself are allowed. Anything later, such as the second run
    // recording its worktree, would raise the count.
    const int savesAtShutdown = persists;
    EXPECT_EQ(running->status(), SubagentStatus::stopped);
    EXPECT_EQ(preparing->status(), SubagentStatus::stopped);
    EXPECT_TRUE(fake.waitForSigterm(1));
    EXPECT_TRUE(waitUntil([&] { return !pid.alive(); }));
    ASSERT_TRUE(waitEnd(*running));
    test::drainBackgroundWork();
    QTest::qWait(200);

    EXPECT_EQ(persists, savesAtShutdown);
    // The one agent is the first run's. The second run was stopped before its worktree was ready
    // and must not start one when it is.
    EXPECT_EQ(fake.runs().size(), 1);
    EXPECT_EQ(running->status(), SubagentStatus::stopped);
    EXPECT_EQ(preparing->status(), SubagentStatus::stopped);

    // A shut-down session delegates nothing.
    delegate(s, QStringLiteral("too late"));
    // The two stopped runs stay listed, so an unchanged size of 2 means that the late task added
    // nothing.
    EXPECT_EQ(s.activeSubagents().size(), 2);
}

} // namespace
} // namespace quelvar
