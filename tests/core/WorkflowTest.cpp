/*
 * Checks the rules that turn a session's facts into an inbox state, the filters that select those
 * states, the recommended next shipping step, and the built-in starter prompts. The state and
 * stage rules are ordered, so their tables combine facts that point to different answers and
 * expect the earlier rule to win. Each function under test gets all its input as arguments, so the
 * rows are independent of one another.
 */
#include "core/SessionInbox.h"
#include "core/ShipStage.h"
#include "core/StarterPrompt.h"

#include <gtest/gtest.h>

using namespace quelvar;
using Review = SessionWorkState::ReviewState;

TEST(SessionInboxFilter, IncludesItsStates)
{
    using S = SessionInboxState;
    const std::vector<S> states{S::working, S::needsYou, S::readyToReview, S::inbox, S::done, S::archived};
    // Every filter is tried against every state, 7 times 6 or 42 pairs, so a state wrongly let in
    // is caught as well as one left out.
    for (auto filter : allCases<SessionInboxFilter>()) {
        for (auto state : states) {
            bool expected = false;
            switch (filter) {
            case SessionInboxFilter::inbox:
                // This filter is wider than the state of the same name: it also shows working,
                // needsYou and readyToReview sessions.
                expected = state != S::done && state != S::archived;
                break;
            case SessionInboxFilter::all:
                expected = true;
                break;
            default:
                // The remaining filters each admit the one state that shares their raw name. The
                // list is indexed by the state's numeric value, so its order must follow the
                // enumerators; reordering them means reordering this list.
                expected = rawValue(filter) == QStringList({"working", "needsYou", "readyToReview", "inbox", "done",
                                                            "archived"})[int(state)];
            }
            EXPECT_EQ(includes(filter, state), expected) << rawValue(filter).toStdString() << " " << int(state);
        }
    }
    // Raw names are matched with case, so a capital letter gives no filter at all.
    EXPECT_EQ(fromRawValue<SessionInboxFilter>(u"Inbox"), std::nullopt);
    EXPECT_EQ(fromRawValue<SessionInboxFilter>(u"readyToReview"), SessionInboxFilter::readyToReview);
    EXPECT_EQ(allCases<SessionInboxFilter>().size(), 7u);
}

TEST(SessionInboxState, FirstRuleThatHoldsDecides)
{
    using S = SessionInboxState;
    // Meets every condition for readyToReview. Later rows spoil one fact at a time, and each of
    // the three turns the result back to inbox.
    SessionInboxFacts readyToReview;
    readyToReview.sessionChangeCount = 3;
    readyToReview.hasBaseline = true;
    readyToReview.reviewState = Review::needsAttention;

    struct Case {
        const char *name;
        SessionInboxFacts facts;
        S state;
    };
    // Takes the facts by value, so editing them for one row leaves the shared starting facts
    // untouched for the next.
    auto with = [](SessionInboxFacts f, auto change) {
        change(f);
        return f;
    };
    // Rows that set two facts pin down the order. Failed with running gives needsYou, running with
    // manuallyDone gives working, and manuallyDone on a session ready for review gives done. Being
    // kept in the inbox does not hide a pending review, but it does outrank a finished answer.
    const Case cases[] = {
        {"nothing", {}, S::inbox},
        {"archived beats failed", with({}, [](auto &f) { f.archived = f.failed = true; }), S::archived},
        {"failed", with({}, [](auto &f) { f.failed = f.running = true; }), S::needsYou},
        {"pending approval", with({}, [](auto &f) { f.approvalPending = f.running = true; }), S::needsYou},
        {"pending question", with({}, [](auto &f) { f.questionPending = true; }), S::needsYou},
        {"running", with({}, [](auto &f) { f.running = f.manuallyDone = true; }), S::working},
        {"review in progress", with({}, [](auto &f) { f.reviewState = Review::inProgress; }), S::working},
        {"marked done", with(readyToReview, [](auto &f) { f.manuallyDone = true; }), S::done},
        {"ready to review", with(readyToReview, [](auto &f) { f.keptInInbox = true; }), S::readyToReview},
        {"no baseline", with(readyToReview, [](auto &f) { f.hasBaseline = false; }), S::inbox},
        {"no change", with(readyToReview, [](auto &f) { f.sessionChangeCount = 0; }), S::inbox},
        {"reviewed", with(readyToReview, [](auto &f) { f.reviewState = Review::ready; }), S::inbox},
        {"kept beats answer", with({}, [](auto &f) { f.keptInInbox = f.hasFinishedAnswer = true; }), S::inbox},
        {"answered", with({}, [](auto &f) { f.hasFinishedAnswer = true; }), S::done},
    };
    for (const auto &c : cases)
        EXPECT_EQ(deriveInboxState(c.facts), c.state) << c.name;
}

TEST(ShipStage, RecommendedFromTheGitState)
{
    struct Case {
        const char *name;
        qint64 changed;
        Review review;
        std::optional<QString> remote;
        qint64 ahead;
        std::optional<QString> upstream;
        ShipStage stage;
    };
    // Changed files are considered first: 3 of them lead to review, or to commit once the review
    // is ready. With none, a missing remote or commits ahead lead to push, and only then does the
    // upstream decide between pullRequest and push. A count of -1 is treated as no changes, so
    // even an unrequested review does not matter there.
    const Case cases[] = {
        {"changes need review", 3, Review::needsAttention, "origin", 0, "origin/main", ShipStage::review},
        {"changes never reviewed", 3, Review::notRequested, std::nullopt, 0, std::nullopt, ShipStage::review},
        {"reviewed changes", 3, Review::ready, "origin", 0, std::nullopt, ShipStage::commit},
        {"no remote", 0, Review::ready, std::nullopt, 0, "origin/main", ShipStage::push},
        {"commits ahead", 0, Review::ready, "origin", 2, "origin/main", ShipStage::push},
        {"upstream set", 0, Review::ready, "origin", 0, "origin/main", ShipStage::pullRequest},
        {"no upstream", 0, Review::ready, "origin", 0, std::nullopt, ShipStage::push},
        {"negative count", -1, Review::notRequested, "origin", 0, "origin/main", ShipStage::pullRequest},
    };
    for (const auto &c : cases) {
        ShipReadiness r;
        r.isGitRepository = false; // plays no part
        r.changedFileCount = c.changed;
        r.remote = c.remote;
        r.commitsAhead = c.ahead;
        r.upstream = c.upstream;
        EXPECT_EQ(recommendedShipStage(r, c.review), c.stage) << c.name;
    }
    EXPECT_EQ(rawValue(ShipStage::pullRequest), QStringLiteral("pullRequest"));
    // Vector equality compares position by position, so this fixes the order of the stages as well
    // as their number.
    EXPECT_EQ(allCases<ShipStage>(),
              (std::vector<ShipStage>{ShipStage::review, ShipStage::commit, ShipStage::push, ShipStage::pullRequest}));
}

TEST(StarterPrompt, ThreePresets)
{
    const auto &presets = StarterPrompt::suggestions();
    // Stops the test on a wrong size, because the lines below index up to element 2.
    ASSERT_EQ(presets.size(), 3u);
    EXPECT_EQ(presets[0].id, QStringLiteral("fix-an-issue"));
    EXPECT_EQ(presets[1].id, QStringLiteral("review-changes"));
    EXPECT_EQ(presets[2].id, QStringLiteral("prepare-release"));
    EXPECT_EQ(presets[1].name, QStringLiteral("Review Changes"));
    EXPECT_EQ(presets[1].systemImage, QStringLiteral("doc.text.magnifyingglass"));
    EXPECT_EQ(presets[1].sandbox, SandboxMode::readOnly);
    EXPECT_EQ(presets[1].acceptanceCriteria,
              QStringLiteral("Every finding is actionable, prioritized, and grounded in the current diff."));
    for (const auto &p : presets) {
        EXPECT_EQ(p.approvalPolicy, ApprovalPolicy::onRequest);
        // The profile stays balanced for both the readOnly and the workspaceWrite preset, so that
        // difference in sandbox alone does not move it.
        EXPECT_EQ(p.trustProfile(), TrustProfile::balanced);
        EXPECT_TRUE(p.prompt.endsWith(u'.'));
    }
    EXPECT_EQ(presets[0].sandbox, SandboxMode::workspaceWrite);
    EXPECT_EQ(presets[2].systemImage, QStringLiteral("shippingbox"));
}
