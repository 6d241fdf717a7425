/*
 * Pins down what assigning to a ChatSession sets off: which change signal is sent, how often a
 * save is requested and whether an armed retry is cancelled. A SessionHarness counts the saves
 * through onPersist, and a table of cases runs one assignment each against a session with known
 * values. The remaining tests cover rules with more steps, such as trust profile and approval
 * policy, turn times on a manual clock, and the trimming of titles.
 */
#include "ChatSessionTestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>

namespace quelvar {
namespace {

using test::SessionHarness;

// A retry armed for later, so a hook that cancels automatic recovery shows.
RetryState armedRetry()
{
    RetryState state;
    state.failure = FailureKind::server;
    state.failureMessage = QStringLiteral("502");
    // Waiting together with a retry time is the pair that a cancel undoes. Afterwards the phase is
    // failed and the time is empty, and RunAsTabled looks for exactly that.
    state.phase = RetryState::Phase::waiting;
    state.automaticAttempts = 1;
    state.nextRetryAt = Timestamp(5000.0);
    return state;
}

TEST(ChatSessionState, FreshSessionStartsFromItsArguments)
{
    SessionHarness h(ApprovalPolicy::never);
    const ChatSession &s = *h.session;
    EXPECT_EQ(s.title(), QStringLiteral("New session"));
    EXPECT_EQ(s.status(), SessionStatus::idle);
    EXPECT_EQ(s.turnPhase(), ChatSession::TurnPhase::idle);
    // Not passed in: the profile is derived from the policy, here never to trustedProject, and
    // on-failure to balanced further down.
    EXPECT_EQ(s.trustProfile(), TrustProfile::trustedProject);
    EXPECT_EQ(s.approvalPolicy(), ApprovalPolicy::never);
    EXPECT_EQ(s.advertisedContextWindow(), std::optional<qint64>(200000));
    EXPECT_TRUE(s.entries().isEmpty());
    EXPECT_EQ(s.retryState(), RetryState());
    EXPECT_EQ(s.workState().reviewState, SessionWorkState::ReviewState::notRequested);
    EXPECT_FALSE(s.id().isNull());

    // No hook runs while the session is made: on-failure stays as it is.
    SessionHarness onFailure(ApprovalPolicy::onFailure);
    EXPECT_EQ(onFailure.session->trustProfile(), TrustProfile::balanced);
    EXPECT_EQ(onFailure.session->approvalPolicy(), ApprovalPolicy::onFailure);
    EXPECT_NE(onFailure.session->id(), s.id());
}

// One row of the table: an assignment, the signal to watch, and what should follow from it. The
// counts cover the assignment alone, as the setup's own signals and saves are left out.
struct HookCase {
    const char *name;
    std::function<void(ChatSession &)> assign;
    void (ChatSession::*signal)();
    int notifications;
    // Saves are counted over the whole assignment, including those made by a cancelled recovery,
    // so a row can expect more saves than signals.
    int saves;
    bool cancelsRecovery;
};

class ChatSessionHooks : public ::testing::TestWithParam<HookCase> {};

TEST_P(ChatSessionHooks, RunAsTabled)
{
    const HookCase &c = GetParam();
    SessionHarness h(ApprovalPolicy::onFailure);
    ChatSession &s = *h.session;
    // Gives the session values away from the defaults. The "equal" rows of the table assign these
    // same values again, so a change here has to be made there as well.
    s.setIsPinned(true);
    s.setDraft(QStringLiteral("draft"));
    s.setReasoningEffort(ReasoningEffort::low);
    s.setArchivedAt(Timestamp(10.0));
    // Must come after the effort is set, because a change of effort cancels recovery and would
    // disarm the retry before the case has run.
    s.setRetryState(armedRetry());
    // The setup asked for saves of its own. Without this reset they would be added to those of the
    // case.
    h.persists = 0;

    QSignalSpy spy(&s, c.signal);
    c.assign(s);

    EXPECT_EQ(spy.count(), c.notifications);
    EXPECT_EQ(h.persists, c.saves);
    // Both halves are needed: the armed state has phase waiting and a retry time, and only a
    // cancel leaves it failed with no time.
    const bool cancelled = s.retryState().phase == RetryState::Phase::failed && !s.retryState().nextRetryAt;
    EXPECT_EQ(cancelled, c.cancelsRecovery);
}

// Some "equal" rows rely on the harness and not on the setup: the model coder-large, no usage and
// a changed-file count of 0. The last argument turns the name into part of the test's name, so
// names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ChatSessionHooks,
    ::testing::Values(
        HookCase{"equalModel", [](ChatSession &s) { s.setModelID(QStringLiteral("brenvaldium/coder-large")); },
                 &ChatSession::modelIDChanged, 0, 0, false},
        // The recovery's own change of the retry state saves, then the hook.
        HookCase{"otherModel", [](ChatSession &s) { s.setModelID(QStringLiteral("brenvaldium/coder-small")); },
                 &ChatSession::modelIDChanged, 1, 2, true},
        HookCase{"equalEffort", [](ChatSession &s) { s.setReasoningEffort(ReasoningEffort::low); },
                 &ChatSession::reasoningEffortChanged, 0, 0, false},
        HookCase{"effortCleared", [](ChatSession &s) { s.setReasoningEffort(std::nullopt); },
                 &ChatSession::reasoningEffortChanged, 1, 2, true},
        // The profile already held still rewrites on-failure and saves.
        HookCase{"equalTrustProfile", [](ChatSession &s) { s.setTrustProfile(TrustProfile::balanced); },
                 &ChatSession::approvalPolicyChanged, 1, 1, false},
        HookCase{"equalRetryState", [](ChatSession &s) { s.setRetryState(armedRetry()); },
                 &ChatSession::retryStateChanged, 0, 1, false},
        HookCase{"equalWorkState", [](ChatSession &s) { s.setWorkState(s.workState()); },
                 &ChatSession::workStateChanged, 0, 1, false},
        HookCase{"mutatedWorkState",
                 [](ChatSession &s) {
                     // Two fields change within one call, yet the row expects one signal and one
                     // save: the states before and after are compared once, when the function has
                     // returned.
                     s.mutateWorkState([](SessionWorkState &w) {
                         w.plan = QStringLiteral("p");
                         w.verification = QStringLiteral("v");
                     });
                 },
                 &ChatSession::workStateChanged, 1, 1, false},
        HookCase{"equalPin", [](ChatSession &s) { s.setIsPinned(true); }, &ChatSession::isPinnedChanged, 0, 0,
                 false},
        HookCase{"unpin", [](ChatSession &s) { s.setIsPinned(false); }, &ChatSession::isPinnedChanged, 1, 1, false},
        HookCase{"otherArchiveDate", [](ChatSession &s) { s.setArchivedAt(Timestamp(11.0)); },
                 &ChatSession::archivedAtChanged, 1, 1, false},
        HookCase{"equalArchiveDate", [](ChatSession &s) { s.setArchivedAt(Timestamp(10.0)); },
                 &ChatSession::archivedAtChanged, 0, 0, false},
        HookCase{"otherDraft", [](ChatSession &s) { s.setDraft(QStringLiteral("more")); },
                 &ChatSession::draftChanged, 1, 1, false},
        HookCase{"draftAttachment",
                 [](ChatSession &s) { s.setDraftAttachments({QUrl::fromLocalFile(QStringLiteral("/tmp/a.png"))}); },
                 &ChatSession::draftAttachmentsChanged, 1, 1, false},
        HookCase{"keptInInbox", [](ChatSession &s) { s.setKeptInInbox(true); }, &ChatSession::keptInInboxChanged, 1,
                 1, false},
        HookCase{"autoRoute", [](ChatSession &s) { s.setAutoRoute(true); }, &ChatSession::autoRouteChanged, 1, 1,
                 false},
        // Settings without a hook notify but never ask to save.
        HookCase{"title", [](ChatSession &s) { s.setTitle(QStringLiteral("T")); }, &ChatSession::titleChanged, 1, 0,
                 false},
        HookCase{"sandbox", [](ChatSession &s) { s.setSandbox(SandboxMode::readOnly); },
                 &ChatSession::sandboxChanged, 1, 0, false},
        HookCase{"engineKind", [](ChatSession &s) { s.setEngineKind(EngineKind::exec); },
                 &ChatSession::engineKindChanged, 1, 0, false},
        HookCase{"usage", [](ChatSession &s) { s.setUsage(TokenUsage{1, 2, 3, {}, {}}); },
                 &ChatSession::usageChanged, 1, 0, false},
        HookCase{"equalUsage", [](ChatSession &s) { s.setUsage(std::nullopt); }, &ChatSession::usageChanged, 0, 0,
                 false},
        HookCase{"changedFileCount", [](ChatSession &s) { s.setChangedFileCount(0); },
                 &ChatSession::changedFileCountChanged, 0, 0, false}),
    [](const ::testing::TestParamInfo<HookCase> &info) { return std::string(info.param.name); });

// Safe stands for untrusted and trustedProject for never. The third assignment repeats the second,
// so the policy does not change and sends no signal, but the save still happens: two signals and
// three saves.
TEST(ChatSessionState, TrustProfileSetsThePolicyItStandsFor)
{
    SessionHarness h;
    ChatSession &s = *h.session;
    QSignalSpy policy(&s, &ChatSession::approvalPolicyChanged);
    s.setTrustProfile(TrustProfile::safe);
    EXPECT_EQ(s.approvalPolicy(), ApprovalPolicy::untrusted);
    s.setTrustProfile(TrustProfile::trustedProject);
    EXPECT_EQ(s.approvalPolicy(), ApprovalPolicy::never);
    s.setTrustProfile(TrustProfile::trustedProject);
    EXPECT_EQ(policy.count(), 2);
    EXPECT_EQ(h.persists, 3);
}

TEST(ChatSessionState, CancellingRecoveryAlwaysChangesAndSavesOnce)
{
    SessionHarness h;
    ChatSession &s = *h.session;
    RetryState failed = armedRetry();
    // A retry time without a waiting phase, so the test can tell clearing the time apart from
    // moving the phase to failed.
    failed.phase = RetryState::Phase::idle;
    s.setRetryState(failed);
    h.persists = 0;
    s.cancelAutomaticRecovery();
    // An idle phase stays idle; the retry time goes.
    EXPECT_EQ(s.retryState().phase, RetryState::Phase::idle);
    EXPECT_FALSE(s.retryState().nextRetryAt);
    EXPECT_EQ(h.persists, 1);
    // Nothing is left to clear by now, and the call still asks for a save. Callers that compare
    // save counts have to allow for that.
    s.cancelAutomaticRecovery();
    EXPECT_EQ(h.persists, 2);
}

TEST(ChatSessionState, StatusStepsKeepTheTurnTimes)
{
    ManualClock clock;
    // Installed before the session exists and removed after it is gone, since locals are destroyed
    // in reverse order.
    ScopedClock scoped(&clock);
    SessionHarness h;
    ChatSession &s = *h.session;

    // idle → failed: no turn ran, nothing to measure.
    s.setStatus(SessionStatus::failed);
    EXPECT_FALSE(s.lastTurnDuration());
    EXPECT_FALSE(s.responseDuration(Timestamp::now()));

    s.setStatus(SessionStatus::running);
    const Timestamp started = Timestamp::now();
    EXPECT_EQ(s.runningSince(), started);
    clock.advance(seconds(3));
    // Setting running again must not restart the measurement. The start stays at 0 s, so the turn
    // later lasts 3 + 4.5 = 7.5 seconds and not 4.5.
    s.setStatus(SessionStatus::running); // still the same turn
    EXPECT_EQ(s.runningSince(), started);
    EXPECT_DOUBLE_EQ(*s.responseDuration(Timestamp::now()), 3.0);
    // A date before the start counts as 0.
    EXPECT_DOUBLE_EQ(*s.responseDuration(started.addingSeconds(-10)), 0.0);

    clock.advance(seconds(4.5));
    s.setStatus(SessionStatus::failed);
    EXPECT_FALSE(s.runningSince());
    EXPECT_DOUBLE_EQ(*s.lastTurnDuration(), 7.5);
    // With no turn running, the answer is the stored duration of the last one and no longer
    // depends on the date passed in.
    EXPECT_DOUBLE_EQ(*s.responseDuration(Timestamp::now()), 7.5);

    // failed → idle leaves the last duration; a new turn forgets it.
    s.setStatus(SessionStatus::idle);
    EXPECT_DOUBLE_EQ(*s.lastTurnDuration(), 7.5);
    s.setStatus(SessionStatus::running);
    // Otherwise the old 7.5 seconds would still be shown as the last duration while the new turn
    // is running.
    EXPECT_FALSE(s.lastTurnDuration());
    EXPECT_EQ(h.persists, 0);
}

TEST(ChatSessionState, StatusObserversSeeSettledTimes)
{
    ManualClock clock;
    ScopedClock scoped(&clock);
    SessionHarness h;
    ChatSession &s = *h.session;
    s.setStatus(SessionStatus::running);
    clock.advance(seconds(2));
    std::optional<double> seen;
    // Reads the duration from inside the signal. Had the session sent statusChanged before storing
    // the time, this would find no value instead of 2.0.
    QObject::connect(&s, &ChatSession::statusChanged, [&] { seen = s.lastTurnDuration(); });
    s.setStatus(SessionStatus::idle);
    EXPECT_EQ(seen, std::optional<double>(2.0));
}

TEST(ChatSessionState, LastTurnDurationNeverNegative)
{
    ManualClock clock;
    ScopedClock scoped(&clock);
    SessionHarness h;
    ChatSession &s = *h.session;
    s.setStatus(SessionStatus::running);
    // The wall clock moved back (a clock change) while the turn ran.
    ManualClock earlier(clock.now().addSecs(-60));
    // Lies on top of the first scoped clock and is destroyed before it. The turn now ends 60
    // seconds before it began, and the result of -60 is raised to 0.
    ScopedClock back(&earlier);
    s.setStatus(SessionStatus::idle);
    EXPECT_EQ(s.lastTurnDuration(), std::optional<double>(0.0));
}

TEST(ChatSessionState, RenameTrimsCutsAndAlwaysSaves)
{
    SessionHarness h;
    ChatSession &s = *h.session;

    // Blank after trimming counts as no title: the old one stays and no save is asked for.
    s.rename(QStringLiteral("   \n\t"));
    EXPECT_EQ(s.title(), QStringLiteral("New session"));
    EXPECT_EQ(h.persists, 0);

    // Trims to the title already held. The title does not change, but a rename that is not blank
    // saves anyway.
    s.rename(QStringLiteral("  New session \n"));
    EXPECT_EQ(h.persists, 1);

    // 100 characters, each an emoji flag of four UTF-16 units: 80 are kept.
    QString flags;
    // Each flag is two code points of two UTF-16 units each. A cut after 80 units would leave 20
    // flags and a cut after 80 code points 40; keeping 80 flags means 320 of the 400 units.
    for (int i = 0; i < 100; ++i)
        flags += QStringLiteral("\U0001F1E9\U0001F1EA");
    s.rename(flags);
    EXPECT_EQ(s.title(), flags.left(80 * 4));
    EXPECT_EQ(h.persists, 2);
}

TEST(ChatSessionState, WorkingURLPrefersANonEmptyWorktree)
{
    SessionHarness h;
    ChatSession &s = *h.session;
    EXPECT_EQ(s.workingURL(), QUrl::fromLocalFile(QStringLiteral("/nonexistent/quelvar-test-repo")));
    // A worktree path that is set but empty must count as none, or the working folder would become
    // an empty path.
    s.setWorktreePath(QString());
    EXPECT_EQ(s.workingURL(), QUrl::fromLocalFile(QStringLiteral("/nonexistent/quelvar-test-repo")));
    s.setWorktreePath(QStringLiteral("/tmp/worktrees/demo-1234abcd"));
    EXPECT_EQ(s.workingURL(), QUrl::fromLocalFile(QStringLiteral("/tmp/worktrees/demo-1234abcd")));
}

// Rows are objects held by pointer, so an assignment is announced without comparing: two empty
// lists and one append give three signals. Queue messages are compared as values, so the second,
// equal assignment is silent. Neither collection asks for a save.
TEST(ChatSessionState, CollectionsNotifyOnEveryAssignmentOnlyWhenTheyHoldObjects)
{
    SessionHarness h;
    ChatSession &s = *h.session;
    QSignalSpy entries(&s, &ChatSession::entriesChanged);
    QSignalSpy queue(&s, &ChatSession::queueChanged);
    s.setEntries({});
    s.setEntries({});
    s.appendEntry(std::make_shared<ErrorEntry>(QStringLiteral("e1"), QStringLiteral("boom")));
    const QueuedMessage message(QStringLiteral("next"));
    s.setQueue({message});
    s.setQueue({message});
    EXPECT_EQ(entries.count(), 3);
    EXPECT_EQ(queue.count(), 1);
    EXPECT_EQ(h.persists, 0);
}

} // namespace
} // namespace quelvar
