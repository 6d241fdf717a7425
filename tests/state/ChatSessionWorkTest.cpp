/*
 * Exercises the work tracking of a chat session: its plan, acceptance criteria, goal and system
 * notes, and how a refresh of repository facts updates the branch, the changed-file count and the
 * review state. The plain tests call a session built by the harness and compare both the resulting
 * state and the harness's running count of saves, so an extra or lost save fails them too. The
 * fixture tests point the session at a temporary Git repository. Git's answer arrives there after
 * the refresh call has returned, so they wait for the branch to appear or drain the background
 * work before relying on it.
 */
#include "ChatSessionTestSupport.h"

#include "support/TempGitRepo.h"
#include "support/Wait.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quelvar {
namespace {

using test::SessionHarness;
using test::TempGitRepo;
using test::waitUntil;
using ReviewState = SessionWorkState::ReviewState;

TEST(ChatSessionWork, ReplacePlanTrimsThePlanAndKeepsTasksWithoutChecklist)
{
    SessionHarness h;
    ChatSession &s = *h.session;
    s.replacePlan(QStringLiteral("\n  Steps:\n- [x] read the code\n* [ ] fix it  \n"));
    EXPECT_EQ(s.workState().plan, QStringLiteral("Steps:\n- [x] read the code\n* [ ] fix it"));
    ASSERT_EQ(s.workState().tasks.size(), 2u);
    EXPECT_EQ(s.workState().tasks[0].status, SessionWorkState::Task::Status::completed);
    EXPECT_EQ(s.workState().tasks[1].title, QStringLiteral("fix it"));
    // The count is exact: one call that yields both a plan and tasks is expected to save twice.
    EXPECT_EQ(h.persists, 2);

    // A plan that is blank after trimming becomes empty, but it holds no checklist to replace the
    // tasks with, so the two earlier ones stay.
    s.replacePlan(QStringLiteral(" \n\n "));
    EXPECT_TRUE(s.workState().plan.isEmpty());
    EXPECT_EQ(s.workState().tasks.size(), 2u);
}

TEST(ChatSessionWork, AcceptanceCriteriaKeptExactlyAndStamped)
{
    ManualClock clock;
    ScopedClock scoped(&clock);
    SessionHarness h;
    ChatSession &s = *h.session;
    // Time moves on after the session is built, so a stamp left over from construction could not
    // equal the current time below. The manual clock stands still otherwise, which makes the exact
    // comparison possible.
    clock.advance(seconds(30));
    s.setAcceptanceCriteria(QStringLiteral("  tests pass \n"));
    EXPECT_EQ(s.workState().acceptanceCriteria, QStringLiteral("  tests pass \n"));
    EXPECT_EQ(s.workState().updatedAt, Timestamp::now());
    EXPECT_EQ(h.persists, 2);
}

TEST(ChatSessionWork, GoalLifecycle)
{
    SessionHarness h;
    ChatSession &s = *h.session;
    QSignalSpy goal(&s, &ChatSession::goalChanged);

    // Without a goal: pausing does nothing, clearing still saves.
    s.setGoalPaused(true);
    EXPECT_EQ(h.persists, 0);
    s.clearGoal();
    EXPECT_EQ(h.persists, 1);
    EXPECT_EQ(goal.count(), 0);

    // Whitespace alone is no goal: the call sets nothing, and the save count stays at 1.
    s.setGoal(QStringLiteral(" \n\t "));
    EXPECT_FALSE(s.goal());
    EXPECT_EQ(h.persists, 1);

    // 4500 characters, each two UTF-16 units: the first 4000 stay.
    const QString accent = QStringLiteral("e\u0301");
    // Trimming has to come before the cut: if the leading newline counted, only 3999 accents would
    // fit. Cutting by UTF-16 units instead would keep just 2000 of them.
    s.setGoal(QStringLiteral("\n") + accent.repeated(4500) + QStringLiteral("  "));
    ASSERT_TRUE(s.goal());
    EXPECT_EQ(s.goal()->text, accent.repeated(4000));
    EXPECT_EQ(h.persists, 2);

    s.setGoalPaused(true);
    EXPECT_TRUE(s.goal()->isPaused);
    s.setGoal(QStringLiteral("New aim"));
    // A new goal starts unpaused even though the one it replaces was paused.
    EXPECT_EQ(s.goal(), std::optional<SessionGoal>(SessionGoal{QStringLiteral("New aim"), false}));
    s.clearGoal();
    EXPECT_FALSE(s.goal());
    // Since the blank goal, four calls took effect: set, pause, set, clear. Each saved and
    // signalled once, giving 1 + 4 saves but only 4 signals, as the first clear had no goal to
    // remove.
    EXPECT_EQ(h.persists, 5);
    EXPECT_EQ(goal.count(), 4);
}

TEST(ChatSessionWork, SystemNotesSkipARepeatOfTheLastNote)
{
    SessionHarness h;
    ChatSession &s = *h.session;
    s.postSystemNote(QStringLiteral("Compacted"), QStringLiteral("archivebox"));
    s.postSystemNote(QStringLiteral("Compacted"), QStringLiteral("star"));
    ASSERT_EQ(s.entries().size(), 1);
    // The repeat is recognised by its text alone: a different image does not make it a new note,
    // and the first image stays.
    EXPECT_EQ(s.entries()[0].as<NoteEntry>()->systemImage(), QStringLiteral("archivebox"));
    EXPECT_EQ(h.persists, 1);

    // Another entry in between ends the repeat, so the same text is posted again under its own id.
    // Appending the error entry adds no save; the second one comes from the note.
    s.appendEntry(std::make_shared<ErrorEntry>(QStringLiteral("e"), QStringLiteral("x")));
    s.postSystemNote(QStringLiteral("Compacted"), QStringLiteral("archivebox"));
    EXPECT_EQ(s.entries().size(), 3);
    EXPECT_NE(s.entries()[0].id(), s.entries()[2].id());
    EXPECT_EQ(h.persists, 2);
}

// ---- repository facts

class ChatSessionRepoMeta : public ::testing::Test {
protected:
    // A session on `repo` whose last turn started at the repository's HEAD
    // and whose review is still in progress.
    std::unique_ptr<SessionHarness> reviewing(SandboxMode sandbox, bool withBaseline = true)
    {
        auto h = std::make_unique<SessionHarness>(ApprovalPolicy::onRequest, sandbox, repo.path());
        const std::optional<QString> baseline =
            withBaseline ? std::optional<QString>(repo.head()) : std::optional<QString>();
        h->session->mutateWorkState([&](SessionWorkState &w) {
            w.baselineSHA = baseline;
            w.reviewState = ReviewState::inProgress;
        });
        return h;
    }

    // Refreshes and waits for the answer (the branch shows it).
    static void refresh(ChatSession &s)
    {
        // Clearing the branch first makes its return proof of a new answer; otherwise a value from
        // an earlier refresh would end the wait at once. A failed ASSERT leaves only this helper,
        // not the calling test.
        s.setBranch(std::nullopt);
        s.refreshRepoMeta();
        ASSERT_TRUE(waitUntil([&] { return s.branch().has_value(); }));
    }

    // Runs before the fixture's members are destroyed, so background Git work finishes while the
    // repository folder still exists.
    void TearDown() override { test::drainBackgroundWork(); }

    TempGitRepo repo;
};

TEST_F(ChatSessionRepoMeta, SettlesTheReviewByTheChangesSinceTheBaseline)
{
    auto h = reviewing(SandboxMode::workspaceWrite);
    ChatSession &s = *h->session;
    refresh(s);
    EXPECT_EQ(s.branch(), std::optional<QString>(QStringLiteral("main")));
    EXPECT_EQ(s.changedFileCount(), 0);
    EXPECT_EQ(s.workState().sessionChangeCount, std::optional<qint64>(0));
    EXPECT_EQ(s.workState().reviewState, ReviewState::ready);

    repo.write(QStringLiteral("README.md"), "changed\n");
    repo.write(QStringLiteral("new1.txt"), "1\n");
    repo.write(QStringLiteral("src/new2.txt"), "2\n");
    // The first refresh settled the review as ready, so it is put back in progress to give the
    // second one something to settle.
    s.mutateWorkState([](SessionWorkState &w) { w.reviewState = ReviewState::inProgress; });
    refresh(s);
    EXPECT_EQ(s.changedFileCount(), 3);
    EXPECT_EQ(s.workState().sessionChangeCount, std::optional<qint64>(3));
    EXPECT_EQ(s.workState().reviewState, ReviewState::needsAttention);
}

TEST_F(ChatSessionRepoMeta, LeavesTheReviewAloneWhenItCannotSettleIt)
{
    repo.write(QStringLiteral("new.txt"), "x\n");
    struct Case {
        const char *name;
        SandboxMode sandbox;
        bool withBaseline;
        bool running;
    };
    // Each row breaks one condition for settling: a writable sandbox, a known baseline, no running
    // turn.
    const Case cases[] = {
        {"readOnly", SandboxMode::readOnly, true, false},
        {"noBaseline", SandboxMode::workspaceWrite, false, false},
        {"turnRunning", SandboxMode::workspaceWrite, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto h = reviewing(c.sandbox, c.withBaseline);
        ChatSession &s = *h->session;
        if (c.running)
            s.setStatus(SessionStatus::running);
        refresh(s);
        // Branch and count still follow the folder.
        EXPECT_EQ(s.changedFileCount(), 1);
        EXPECT_EQ(s.workState().reviewState, ReviewState::inProgress);
        EXPECT_FALSE(s.workState().sessionChangeCount);
    }
}

TEST_F(ChatSessionRepoMeta, UncountedAttentionIsSettledFromTheTranscript)
{
    for (const bool edited : {true, false}) {
        SessionHarness h(ApprovalPolicy::onRequest, SandboxMode::workspaceWrite, repo.path());
        ChatSession &s = *h.session;
        // The file is named only in the transcript and never written to the repository, so a count
        // of 1 cannot have come from Git.
        const QList<FileChange> changes =
            edited ? QList<FileChange>{{QStringLiteral("a.txt"), QStringLiteral("add")}} : QList<FileChange>{};
        s.appendEntry(std::make_shared<FileChangeEntry>(QStringLiteral("f"), changes, std::nullopt));
        s.mutateWorkState([](SessionWorkState &w) { w.reviewState = ReviewState::needsAttention; });
        // Drops the saves made during setup, so the check below sees only those of the refresh.
        h.persists = 0;

        s.refreshRepoMeta();
        // At once, before Git answers.
        EXPECT_EQ(s.workState().sessionChangeCount, std::optional<qint64>(edited ? 1 : 0));
        EXPECT_EQ(s.workState().reviewState, edited ? ReviewState::needsAttention : ReviewState::ready);
        EXPECT_EQ(h.persists, 1);
    }
}

TEST_F(ChatSessionRepoMeta, AnOlderAnswerNeverOverwritesANewerOne)
{
    // The first refresh has a review to count in a folder with many files,
    // so its Git work takes much longer than the second's.
    for (int i = 0; i < 300; ++i)
        repo.write(QStringLiteral("bulk/file%1.txt").arg(i), QByteArray(2048, 'x'));
    TempGitRepo other;
    other.git({QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("other")});

    auto h = reviewing(SandboxMode::workspaceWrite);
    ChatSession &s = *h->session;
    s.refreshRepoMeta();
    // With no review requested the second refresh has nothing to settle, and a late answer to the
    // first would show up as a changed review state.
    s.mutateWorkState([](SessionWorkState &w) { w.reviewState = ReviewState::notRequested; });
    s.setWorktreePath(other.path());
    s.refreshRepoMeta();

    ASSERT_TRUE(waitUntil([&] { return s.branch() == std::optional<QString>(QStringLiteral("other")); }));
    // The slower, older refresh comes back too.
    test::drainBackgroundWork();
    // Had the older answer been applied, the branch would read main and the count would include
    // the bulk files.
    EXPECT_EQ(s.branch(), std::optional<QString>(QStringLiteral("other")));
    EXPECT_EQ(s.changedFileCount(), 0);
    EXPECT_EQ(s.workState().reviewState, ReviewState::notRequested);
}

TEST_F(ChatSessionRepoMeta, AnswerForADeletedSessionIsDropped)
{
    auto h = reviewing(SandboxMode::workspaceWrite);
    h->session->refreshRepoMeta();
    // Destroys the session while its refresh may still be under way; draining then lets the answer
    // arrive with no session left to take it.
    h.reset();
    // Nothing to observe but the absence of a crash under the sanitizers.
    test::drainBackgroundWork();
}

} // namespace
} // namespace quelvar
