/*
 * Checks how the state measured from a repository becomes ship stages, button states and texts.
 * The first group feeds hand-built readiness values to the rules and compares results row by row,
 * with no repository or model. The second group drives the model over the fixture's repository:
 * prepare the tree, remote and telemetry, build a model, wait for a refresh, start an action, then
 * wait for its result. The fixture's recorded events, opened addresses and saves show what the
 * model did beyond its own state. Where timing matters, a gate holds background work while the
 * test changes something, so the set-up order inside those tests must stay.
 */
#include "views/ship/ShipCenterModel.h"
#include "views/ship/ShipRules.h"

#include "ShipFixture.h"

#include <QFile>

using namespace quelvar;
using namespace quelvar::test;
using Event = ReliabilityTelemetry::EventName;
using ReviewState = SessionWorkState::ReviewState;

namespace {

// Builds a measured repository on main with the values that vary between rows. An empty remote or
// upstream means there is none. Nothing checks that the values agree, so a row may combine commits
// ahead with no remote.
ShipReadiness ready(qint64 changed, std::optional<QString> remote, std::optional<QString> upstream, qint64 ahead,
                    bool gh = true)
{
    ShipReadiness r;
    r.isGitRepository = true;
    r.branch = QStringLiteral("main");
    r.remote = std::move(remote);
    r.upstream = std::move(upstream);
    r.changedFileCount = changed;
    r.commitsAhead = ahead;
    r.githubCLIAvailable = gh;
    return r;
}

const QString origin = QStringLiteral("origin");
// The upstream name expected once main tracks origin; the model tests compare it with what Git
// reports after a real push.
const QString tracking = QStringLiteral("origin/main");

// A folder outside Git, with `gh` installed.
ShipReadiness notARepository()
{
    // Branch, remote and counts keep their defaults. The tables expect this to read as zero
    // changes, so review and commit count as complete while push does not.
    ShipReadiness r;
    r.githubCLIAvailable = true;
    return r;
}

// A clean checkout on no branch, with a remote.
ShipReadiness detachedBranch()
{
    ShipReadiness r = ready(0, origin, std::nullopt, 0);
    // The remote stays, so a push that is off for this value is off because of the missing branch
    // and not because of a missing remote.
    r.branch.reset();
    return r;
}

} // namespace

// ---- the rules over a table of readiness values

TEST(ShipRulesTest, CompletionDetailsAndLabelsFollowTheReadiness)
{
    const ShipReadiness notRepo = notARepository();
    const ShipReadiness detached = detachedBranch();

    struct Case {
        const char *name;
        ShipRules::Readiness readiness;
        ReviewState review;
        std::array<bool, 4> complete; // review, commit, push, pull request
        QString pushDetail;
        QString pullRequestDetail;
        QString label;
    };
    const QString checking = QStringLiteral("Checking your repository.");
    // The push detail is chosen in this order: not measured, no remote, uncommitted changes,
    // commits ahead, in sync. Two changes without a remote therefore give this text and not the
    // one about finishing the commit.
    const QString noDestination = QStringLiteral("This repository does not have a destination yet.");
    const QString finishCommit = QStringLiteral("Finish the commit step first, then this branch will be ready to push.");
    // Also expected without an upstream or a branch, as long as there is a remote, the tree is
    // clean and nothing is ahead.
    const QString inSync = QStringLiteral("Your local branch is ready to sync with origin.");
    const QString prepared = QStringLiteral("The title and summary are prepared from this session. Review them only "
                                            "if you need to make an adjustment.");
    // For the pull request a missing gh comes first, then a missing remote, then uncommitted
    // changes. Four changes with neither gh nor a remote give this text. Commits still to be
    // pushed do not hold back the prepared text.
    const QString signIn = QStringLiteral("Sign in with the GitHub CLI (gh) before creating a pull request here.");
    const QString connect = QStringLiteral("Connect and push this repository before opening a pull request.");
    const QString firstCommit = QStringLiteral("Review, commit, and push your changes first.");
    // Review is complete when the measured tree is clean, whatever the review state, or when its
    // changes are marked ready. Commit needs a clean tree, and push also needs an upstream with
    // nothing ahead: twelve reviewed changes with zero commits ahead complete review alone. An
    // unmeasured repository completes nothing even when the review state is ready, and the pull
    // request stage stays open in every row.
    const Case cases[] = {
        {"not measured", std::nullopt, ReviewState::ready, {false, false, false, false}, checking,
         QStringLiteral("Checking pull request readiness."), QStringLiteral("0 changed files")},
        {"not a repository reads as clean", notRepo, ReviewState::notRequested, {true, true, false, false},
         noDestination, connect, QStringLiteral("0 changed files")},
        {"one change, not reviewed", ready(1, origin, tracking, 0), ReviewState::needsAttention,
         {false, false, false, false}, finishCommit, firstCommit, QStringLiteral("1 changed file")},
        {"twelve changes, reviewed", ready(12, origin, tracking, 0), ReviewState::ready, {true, false, false, false},
         finishCommit, firstCommit, QStringLiteral("12 changed files")},
        {"changes without a remote", ready(2, std::nullopt, std::nullopt, 0), ReviewState::inProgress,
         {false, false, false, false}, noDestination, connect, QStringLiteral("2 changed files")},
        {"clean, upstream, nothing ahead", ready(0, origin, tracking, 0), ReviewState::notRequested,
         {true, true, true, false}, inSync, prepared, QStringLiteral("0 changed files")},
        {"clean, no upstream, one ahead", ready(0, origin, std::nullopt, 1), ReviewState::notRequested,
         {true, true, false, false}, QStringLiteral("1 local commit is ready to push."), prepared,
         QStringLiteral("0 changed files")},
        {"clean, upstream, three ahead", ready(0, origin, tracking, 3), ReviewState::notRequested,
         {true, true, false, false}, QStringLiteral("3 local commits are ready to push."), prepared,
         QStringLiteral("0 changed files")},
        {"clean, no upstream, nothing ahead", ready(0, origin, std::nullopt, 0), ReviewState::notRequested,
         {true, true, false, false}, inSync, prepared, QStringLiteral("0 changed files")},
        {"gh missing outranks everything else", ready(4, std::nullopt, std::nullopt, 0, false),
         ReviewState::notRequested, {false, false, false, false}, noDestination, signIn,
         QStringLiteral("4 changed files")},
        {"no branch", detached, ReviewState::notRequested, {true, true, false, false}, inSync, prepared,
         QStringLiteral("0 changed files")},
    };
    for (const Case &c : cases) {
        // Adds the row's name to a failure, which would otherwise point at a line shared by all
        // rows.
        SCOPED_TRACE(c.name);
        const auto stages = allCases<ShipStage>();
        // The flags are matched to the stages by position, so `complete` must follow the order of
        // allCases. A new or moved stage needs the flags of every row changed with it.
        for (std::size_t i = 0; i < stages.size(); ++i)
            EXPECT_EQ(ShipRules::stageIsComplete(c.readiness, stages[i], c.review), c.complete[i])
                << rawValue(stages[i]).toStdString();
        EXPECT_EQ(ShipRules::pushDetail(c.readiness), c.pushDetail);
        EXPECT_EQ(ShipRules::pullRequestDetail(c.readiness), c.pullRequestDetail);
        EXPECT_EQ(ShipRules::changedFilesLabel(c.readiness), c.label);
    }
}

TEST(ShipRulesTest, ButtonsAreEnabledOnlyWhenEveryConditionHolds)
{
    const ShipReadiness notRepo = notARepository();
    const ShipReadiness detached = detachedBranch();

    struct Case {
        const char *name;
        ShipRules::Inputs inputs;
        ShipRules::Enablement expected; // review changes, mark reviewed, commit, push, pull request
    };
    // The defaults describe an idle session with both texts filled in, so a row spells out only
    // the condition it departs from. The first flag is a running action, the second a running
    // agent turn.
    auto in = [](ShipRules::Readiness r, ReviewState review = ReviewState::notRequested, bool working = false,
                 bool turn = false, QString message = QStringLiteral("Fix"), QString title = QStringLiteral("Fix")) {
        // The values are positional and must follow the field order of Inputs. workspaceReady
        // keeps its default here; the last row is the one that clears it.
        return ShipRules::Inputs{std::move(r), review, working, turn, std::move(message), std::move(title)};
    };
    // Commit needs measured changes, a message that is not blank, and neither an action nor a turn
    // running. Push needs a clean tree, a branch, a remote and no running action, but no commit
    // ahead. A pull request needs the same plus gh and a title that is not blank. Review changes
    // stays on while nothing is measured and goes off for a tree known to be clean. Mark reviewed
    // goes off once the review is ready, but not during an action.
    const Case cases[] = {
        {"not measured", in(std::nullopt), {true, true, false, false, false}},
        {"not a repository: every action off", in(notRepo), {false, true, false, false, false}},
        {"changes to commit", in(ready(3, origin, tracking, 0)), {true, true, true, false, false}},
        {"reviewed changes", in(ready(3, origin, tracking, 0), ReviewState::ready), {true, false, true, false, false}},
        {"a message of spaces", in(ready(3, origin, tracking, 0), ReviewState::notRequested, false, false,
                                   QStringLiteral(" \n\t")),
         {true, true, false, false, false}},
        {"while the agent's turn runs", in(ready(3, origin, tracking, 0), ReviewState::notRequested, false, true),
         {true, true, false, false, false}},
        {"while an action runs", in(ready(3, origin, tracking, 0), ReviewState::notRequested, true),
         {true, true, false, false, false}},
        {"clean with nothing ahead still pushes", in(ready(0, origin, tracking, 0)), {false, true, false, true, true}},
        {"clean while an action runs", in(ready(0, origin, tracking, 0), ReviewState::notRequested, true),
         {false, true, false, false, false}},
        {"no remote", in(ready(0, std::nullopt, std::nullopt, 1)), {false, true, false, false, false}},
        {"no branch", in(detached), {false, true, false, false, false}},
        {"gh missing", in(ready(0, origin, tracking, 0, false)), {false, true, false, true, false}},
        {"a title of spaces", in(ready(0, origin, tracking, 0), ReviewState::notRequested, false, false,
                                 QStringLiteral("Fix"), QStringLiteral("  ")),
         {false, true, false, true, false}},
        {"without the session's own folder (its worktree being made or gone)",
         [&] {
             // Three changes would allow review, marking and commit, so with every button expected
             // off this row shows that the missing folder overrides the other conditions.
             ShipRules::Inputs i = in(ready(3, origin, tracking, 1));
             i.workspaceReady = false;
             return i;
         }(),
         {false, false, false, false, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ShipRules::Enablement e = ShipRules::enablement(c.inputs);
        // Compared field by field so that a failure names the button that differs.
        EXPECT_EQ(e.reviewChanges, c.expected.reviewChanges);
        EXPECT_EQ(e.markReviewed, c.expected.markReviewed);
        EXPECT_EQ(e.commit, c.expected.commit);
        EXPECT_EQ(e.push, c.expected.push);
        EXPECT_EQ(e.pullRequest, c.expected.pullRequest);
    }
    // The hint explains a commit that is held back by the running turn; when the commit is allowed
    // there is no hint.
    EXPECT_EQ(ShipRules::commitHint(in(ready(3, origin, tracking, 0), ReviewState::ready, false, true)),
              QStringLiteral("Wait for the agent's turn to finish."));
    EXPECT_EQ(ShipRules::commitHint(in(ready(3, origin, tracking, 0))), std::nullopt);
}

TEST(ShipRulesTest, TextsOfTheStagesAndPills)
{
    const ShipRules::Readiness one = ready(1, origin, tracking, 0);
    // Clean and without a remote, so one value serves both the texts about a committed tree and
    // those that ask for a remote.
    const ShipRules::Readiness clean = ready(0, std::nullopt, std::nullopt, 0);
    EXPECT_EQ(ShipRules::reviewHeading(one).title, QStringLiteral("Review 1 changed file"));
    EXPECT_EQ(ShipRules::reviewHeading(clean).title, QStringLiteral("Nothing waiting for review"));
    EXPECT_EQ(ShipRules::commitHeading(clean).title, QStringLiteral("Everything is committed"));
    EXPECT_EQ(ShipRules::pushHeading(clean).title, QStringLiteral("Connect a remote to push"));
    // The heading depends on the remote and not on the open change; the notice below is what tells
    // the user to commit first.
    EXPECT_EQ(ShipRules::pushHeading(one).title, QStringLiteral("Send your branch upstream"));
    EXPECT_EQ(ShipRules::pushNotice(clean)->text, QStringLiteral("Add a Git remote in Terminal, then refresh this screen."));
    EXPECT_EQ(ShipRules::pushNotice(one)->text, QStringLiteral("Commit your working-tree changes before pushing."));
    EXPECT_EQ(ShipRules::pushNotice(ready(0, origin, tracking, 0)), std::nullopt);
    // Before the first measurement there is no pill, so an unknown state is not shown as clean.
    EXPECT_EQ(ShipRules::headerPill(std::nullopt), std::nullopt);
    EXPECT_EQ(ShipRules::headerPill(one), (ShipRules::PillText{QStringLiteral("1 changed"), false}));
    EXPECT_EQ(ShipRules::headerPill(clean), (ShipRules::PillText{QStringLiteral("Clean"), true}));
    // The text is not trimmed: three spaces count as a recorded verification, and an empty string
    // does not.
    EXPECT_EQ(ShipRules::verificationPill(QStringLiteral("   ")),
              (ShipRules::PillText{QStringLiteral("Verification recorded"), true}));
    EXPECT_EQ(ShipRules::verificationPill(QString()).text, QStringLiteral("Verification not recorded"));
}

TEST(ShipRulesTest, DefaultPullRequestBody)
{
    const QString title = QStringLiteral("Tidy the parser");
    struct Case {
        const char *name;
        std::optional<SessionGoal> goal;
        QString verification;
        QString expected;
    };
    // The summary is the goal's text if there is a goal, paused or empty included, and the title
    // otherwise. An empty goal therefore leaves four line breaks in a row between the two
    // headings. The verification is replaced by the standard sentence when it is empty, but spaces
    // are passed through as they are.
    const Case cases[] = {
        {"a paused goal still leads", SessionGoal{QStringLiteral("Make parsing strict"), true},
         QStringLiteral("ctest passes"),
         QStringLiteral("## Summary\n\nMake parsing strict\n\n## Verification\n\nctest passes")},
        {"neither goal nor verification", std::nullopt, QString(),
         QStringLiteral("## Summary\n\nTidy the parser\n\n## Verification\n\nVerification not recorded.")},
        {"a verification of spaces is kept", std::nullopt, QStringLiteral("   "),
         QStringLiteral("## Summary\n\nTidy the parser\n\n## Verification\n\n   ")},
        {"an empty goal is still the goal", SessionGoal{QString(), false}, QString(),
         QStringLiteral("## Summary\n\n\n\n## Verification\n\nVerification not recorded.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ShipRules::defaultPullRequestBody(title, c.goal, c.verification), c.expected);
    }
}

// ---- the model over a real repository

class ShipCenterModelTest : public ShipFixture {
protected:
    std::unique_ptr<ShipCenterModel> makeModel()
    {
        // Tests change actionGate and ghAvailable after this call and expect the existing model to
        // notice, so the services have to look at them when they run and not when they are made.
        return std::make_unique<ShipCenterModel>(session.get(), services());
    }
    // Refreshes and waits until that refresh has ended.
    static void refreshed(ShipCenterModel &model) { ASSERT_TRUE(settle(model.refreshed())); }
    // Waits for an action and the refresh after it.
    static void finished(ShipCenterModel &model, const std::function<bool()> &also = [] { return true; })
    {
        // Readiness is not part of the basic condition, so a test that reads what the following
        // refresh brings names that state in `also`. A failed ASSERT here leaves only this helper;
        // the calling test goes on.
        ASSERT_TRUE(waitUntil(
            [&] { return !model.isWorking() && model.resultMessage() && also(); }, quelvar::test::waitCeilingMs));
    }
};

TEST_F(ShipCenterModelTest, BeforeTheFirstRefreshNothingIsKnown)
{
    auto model = makeModel();
    EXPECT_EQ(model->readiness(), std::nullopt);
    EXPECT_EQ(model->selectedStage(), ShipStage::review);
    // The constructor leaves the texts empty; it is the refresh that fills them in, as the next
    // test shows.
    EXPECT_EQ(model->commitMessage(), QString());
    for (ShipStage stage : allCases<ShipStage>())
        EXPECT_FALSE(model->stageIsComplete(stage));
}

TEST_F(ShipCenterModelTest, ACleanTrackedBranchRecommendsThePullRequest)
{
    // With true the branch tracks origin and is level with it, so push is complete before any
    // action has run.
    addRemote(true);
    auto model = makeModel();
    refreshed(*model);
    EXPECT_TRUE(model->stageIsComplete(ShipStage::review));
    EXPECT_TRUE(model->stageIsComplete(ShipStage::commit));
    EXPECT_TRUE(model->stageIsComplete(ShipStage::push));
    // The recommendation is the first stage that is not complete; review, commit and push are
    // done, which leaves this one.
    EXPECT_EQ(model->selectedStage(), ShipStage::pullRequest);
    EXPECT_EQ(model->readiness()->upstream, tracking);
    EXPECT_EQ(model->pullRequestDetail(),
              QStringLiteral("The title and summary are prepared from this session. Review them only if you need to "
                             "make an adjustment."));
    // The refresh seeds the empty fields. Message and title get the same text, and the body falls
    // back to it because there is neither a goal nor a verification.
    EXPECT_EQ(model->commitMessage(), QStringLiteral("Tidy the parser"));
    EXPECT_EQ(model->pullRequestTitle(), QStringLiteral("Tidy the parser"));
    EXPECT_EQ(model->pullRequestBody(),
              QStringLiteral("## Summary\n\nTidy the parser\n\n## Verification\n\nVerification not recorded."));
}

TEST_F(ShipCenterModelTest, ReviewedChangesRecommendTheCommit)
{
    repo.write(QStringLiteral("parser.c"), "int x;\n");
    // Without this the same changed tree recommends review, as the next test sees after its first
    // refresh.
    setReviewState(ReviewState::ready);
    auto model = makeModel();
    refreshed(*model);
    EXPECT_EQ(model->readiness()->changedFileCount, 1);
    EXPECT_TRUE(model->stageIsComplete(ShipStage::review));
    EXPECT_FALSE(model->stageIsComplete(ShipStage::commit));
    EXPECT_EQ(model->selectedStage(), ShipStage::commit);
    EXPECT_EQ(ShipRules::reviewStatePill(model->reviewState()).text, QStringLiteral("Ready to commit"));
}

TEST_F(ShipCenterModelTest, RefreshKeepsThePickAndRefillsAnEmptiedField)
{
    repo.write(QStringLiteral("parser.c"), "int x;\n");
    auto model = makeModel();
    refreshed(*model);
    EXPECT_EQ(model->selectedStage(), ShipStage::review);
    // A pick that differs from the recommended review stage, so a refresh that replaced it would
    // be noticed.
    model->selectStage(ShipStage::push);
    model->setCommitMessage(QString());
    model->setPullRequestTitle(QStringLiteral(" "));
    refreshed(*model);
    EXPECT_EQ(model->selectedStage(), ShipStage::push);
    EXPECT_TRUE(model->userSelectedStage());
    EXPECT_EQ(model->commitMessage(), QStringLiteral("Tidy the parser"));
    // White space is the user's text, not an empty field.
    EXPECT_EQ(model->pullRequestTitle(), QStringLiteral(" "));
}

TEST_F(ShipCenterModelTest, CommitShowsGitsSummaryThenMovesOnToPush)
{
    enableTelemetry();
    addRemote(true);
    repo.write(QStringLiteral("parser.c"), "int x;\n");
    auto model = makeModel();
    refreshed(*model);
    // Makes the stage a pick of the user, so the check below can show that a finished commit drops
    // it.
    model->selectStage(ShipStage::commit);
    model->setCommitMessage(QStringLiteral("  Make the parser strict \n"));
    model->runCommit();
    // Read before the event loop runs again: the model has to be working as soon as runCommit()
    // returns, which keeps the button from starting a second commit.
    EXPECT_TRUE(model->isWorking());
    EXPECT_FALSE(model->enablement().commit);
    // Push is recommended only after the refresh has seen the clean tree with its new commit, so
    // this also waits for that refresh.
    finished(*model, [&] { return model->selectedStage() == ShipStage::push; });

    EXPECT_FALSE(model->resultIsError());
    EXPECT_TRUE(model->resultMessage()->contains(QStringLiteral("Make the parser strict"))) << model->resultMessage()->toStdString();
    EXPECT_TRUE(model->resultMessage()->contains(QStringLiteral("1 file changed")));
    EXPECT_EQ(subject(repo), QStringLiteral("Make the parser strict"));
    EXPECT_FALSE(model->userSelectedStage());
    EXPECT_EQ(model->readiness()->commitsAhead, 1);
    EXPECT_EQ(events, std::vector<Event>{Event::commitCompleted});
}

TEST_F(ShipCenterModelTest, ARefusedCommitShowsTheHooksWordsAndRecordsNothing)
{
    enableTelemetry();
    const QString hook = repo.filePath(QStringLiteral(".git/hooks/pre-commit"));
    QFile f(hook);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The hook's complaint goes to standard error and the exit code of 1 makes Git give up the
    // commit.
    f.write("#!/bin/sh\necho 'lint failed: parser.c' >&2\nexit 1\n");
    f.close();
    // Git skips a hook that is not executable, and the commit would then succeed.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    repo.write(QStringLiteral("parser.c"), "int x;\n");
    const QString head = repo.head();

    auto model = makeModel();
    refreshed(*model);
    model->runCommit();
    finished(*model);
    EXPECT_TRUE(model->resultIsError());
    // The whole message is compared, so the hook's line must arrive without its line break and
    // without added words.
    EXPECT_EQ(*model->resultMessage(), QStringLiteral("lint failed: parser.c"));
    EXPECT_EQ(repo.head(), head);
    EXPECT_TRUE(events.empty());
}

TEST_F(ShipCenterModelTest, AMessageEditedWhileTheCommitRunsDoesNotReachIt)
{
    repo.write(QStringLiteral("parser.c"), "int x;\n");
    auto model = makeModel();
    refreshed(*model);
    model->setCommitMessage(QStringLiteral("First words"));
    // Set after the refresh and just before the action, which is the work it is meant to hold.
    actionGate = std::make_shared<Gate>();
    model->runCommit();
    // One waiter means the commit has started but is held. Editing the message earlier would not
    // test an edit made during the action.
    ASSERT_TRUE(waitUntil([&] { return actionGate->waiting() == 1; }, quelvar::test::waitCeilingMs));
    model->setCommitMessage(QStringLiteral("Second thoughts"));
    actionGate->open();
    finished(*model);
    EXPECT_EQ(subject(repo), QStringLiteral("First words"));
}

TEST_F(ShipCenterModelTest, TheFirstPushSetsTheUpstream)
{
    enableTelemetry();
    // With false the remote exists but main does not track it, which leaves one commit to push.
    addRemote(false);
    auto model = makeModel();
    refreshed(*model);
    EXPECT_EQ(model->readiness()->upstream, std::nullopt);
    EXPECT_EQ(model->readiness()->commitsAhead, 1);
    EXPECT_EQ(model->selectedStage(), ShipStage::push);
    model->runPush();
    // The upstream reaches the model through the refresh after the push, so a result message alone
    // is not enough to wait for.
    finished(*model, [&] { return model->readiness()->upstream.has_value(); });
    EXPECT_FALSE(model->resultIsError()) << model->resultMessage()->toStdString();
    EXPECT_EQ(model->readiness()->upstream, tracking);
    // Asks the remote itself, so the check does not rest on the model's or the local repository's
    // view of the push.
    EXPECT_EQ(remote.git({QStringLiteral("rev-parse"), QStringLiteral("main")}).trimmed(), repo.head());
    EXPECT_EQ(model->selectedStage(), ShipStage::pullRequest);
    EXPECT_EQ(events, std::vector<Event>{Event::pushCompleted});
}

TEST_F(ShipCenterModelTest, APushAfterTheTreeChangedIsRefusedAndTheRefreshShowsWhy)
{
    addRemote(true);
    auto model = makeModel();
    refreshed(*model);
    ASSERT_TRUE(model->enablement().push);
    // The model still holds the clean readiness, and its push button is on. The refusal shows that
    // the action measures the tree again instead of relying on that value.
    repo.write(QStringLiteral("late.txt"), "written after the refresh\n");
    model->runPush();
    finished(*model, [&] { return model->readiness()->changedFileCount == 1; });
    EXPECT_TRUE(model->resultIsError());
    EXPECT_EQ(*model->resultMessage(),
              QStringLiteral("Ship Center needs a clean Git branch and a configured remote before pushing."));
    EXPECT_EQ(model->selectedStage(), ShipStage::review);
    EXPECT_FALSE(model->enablement().push);
}

TEST_F(ShipCenterModelTest, APullRequestOpensTheFirstHttpsAddressOnly)
{
    struct Case {
        const char *name;
        QByteArray out;
        QByteArray exit;
        std::vector<QUrl> opened;
        bool error;
    };
    // The output is split at white space and the first https address is opened, provided gh
    // succeeded. In the second row the plain http address is passed over, number 8 is opened and
    // number 9 is ignored. Success without an https address opens nothing but still counts as a
    // completed pull request.
    const Case cases[] = {
        {"the printed address", "https://github.test/acme/quelvar/pull/7\n", "0",
         {QUrl(QStringLiteral("https://github.test/acme/quelvar/pull/7"))}, false},
        {"several addresses", "Creating pull request\nhttp://plain.test/1\thttps://github.test/a/b/pull/8 https://x.test/9\n",
         "0", {QUrl(QStringLiteral("https://github.test/a/b/pull/8"))}, false},
        {"plain http only", "http://github.test/acme/quelvar/pull/7\n", "0", {}, false},
        {"gh fails", "https://github.test/acme/quelvar/pull/7\n", "1", {}, true},
    };
    enableTelemetry();
    addRemote(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one fixture, so what the row before recorded has to go first.
        opened.clear();
        events.clear();
        // Both variables last until the end of this pass, which covers the run of the fake gh.
        ScopedEnv out("FAKE_GH_STDOUT", c.out);
        ScopedEnv exit("FAKE_GH_EXIT", c.exit);
        auto model = makeModel();
        refreshed(*model);
        model->runPullRequest();
        finished(*model, [&] { return opened.size() == c.opened.size(); });
        // Rows that expect no address meet the size condition from the start. Draining gives an
        // unwanted opening time to appear before the lists are compared.
        drain();
        EXPECT_EQ(model->resultIsError(), c.error);
        EXPECT_EQ(*model->resultMessage(), QString::fromUtf8(c.out).trimmed());
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(events, c.error ? std::vector<Event>{} : std::vector<Event>{Event::pullRequestCompleted});
    }
}

TEST_F(ShipCenterModelTest, APullRequestNeedsGhAndSendsTheFieldsAsTheyWereAtTheClick)
{
    addRemote(true);
    auto model = makeModel();
    refreshed(*model);
    model->setPullRequestTitle(QStringLiteral("  Strict parser  "));
    model->setDraftPullRequest(true);
    // Removed after the sheet measured it there.
    ghAvailable = false;
    // The readiness still says gh is there, so the action starts and finds out for itself; the
    // refresh that follows then turns the button off.
    model->runPullRequest();
    finished(*model, [&] { return !model->readiness()->githubCLIAvailable; });
    EXPECT_TRUE(model->resultIsError());
    EXPECT_EQ(*model->resultMessage(),
              QStringLiteral("Install and authenticate GitHub CLI (gh) to create pull requests from Quelvar."));
    EXPECT_EQ(model->pullRequestDetail(),
              QStringLiteral("Sign in with the GitHub CLI (gh) before creating a pull request here."));
    EXPECT_FALSE(model->enablement().pullRequest);
    EXPECT_TRUE(opened.empty());

    ghAvailable = true;
    refreshed(*model);
    model->runPullRequest();
    // The message of the failed attempt may still be set, so this wait relies on the model
    // counting as working by the time runPullRequest() returns.
    finished(*model);
    QFile args(QDir(recordFolder()).filePath(QStringLiteral("args")));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    const QList<QByteArray> sent = args.readAll().split('\0');
    // Keeps the reads up to index 6 in range. The arguments are separated by null bytes, which
    // lets the body keep its line breaks.
    ASSERT_GE(sent.size(), 7);
    // Title, body and draft flag are found by position, so an argument added before them shifts
    // these indexes. The title arrives trimmed, and the draft choice has survived the failed
    // attempt and the refresh.
    EXPECT_EQ(sent.at(3), "Strict parser");
    EXPECT_EQ(sent.at(5), "## Summary\n\nTidy the parser\n\n## Verification\n\nVerification not recorded.");
    EXPECT_EQ(sent.at(6), "--draft");
}

TEST_F(ShipCenterModelTest, APullRequestStillOpensWhenTheModelIsGone)
{
    enableTelemetry();
    addRemote(true);
    ScopedEnv out("FAKE_GH_STDOUT", "https://github.test/acme/quelvar/pull/12\n");
    auto model = makeModel();
    refreshed(*model);
    actionGate = std::make_shared<Gate>();
    model->runPullRequest();
    ASSERT_TRUE(waitUntil([&] { return actionGate->waiting() == 1; }, quelvar::test::waitCeilingMs));
    // The action is held at the gate while its model is destroyed. From here it has to finish with
    // what it carries itself, without going back to the model.
    model.reset();
    actionGate->open();
    // There is no model left to ask for a result, so the opened address marks the end.
    ASSERT_TRUE(waitUntil([&] { return !opened.empty(); }, quelvar::test::waitCeilingMs));
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl(QStringLiteral("https://github.test/acme/quelvar/pull/12"))});
    EXPECT_EQ(events, std::vector<Event>{Event::pullRequestCompleted});
}

TEST_F(ShipCenterModelTest, MarkReviewedMovesOnAtOnceAndAsksToSave)
{
    enableTelemetry();
    repo.write(QStringLiteral("parser.c"), "int x;\n");
    auto model = makeModel();
    refreshed(*model);
    model->selectStage(ShipStage::push);
    // Compared as a difference, since the set-up may have saved already.
    const int savesBefore = saves;
    model->markReviewed();
    // No wait comes before these checks: the state, the move to commit and the save request must
    // all happen within markReviewed().
    EXPECT_EQ(model->selectedStage(), ShipStage::commit);
    EXPECT_FALSE(model->userSelectedStage());
    EXPECT_TRUE(model->stageIsComplete(ShipStage::review));
    EXPECT_EQ(saves, savesBefore + 1);
    EXPECT_EQ(session->workState().reviewState, ReviewState::ready);
    EXPECT_TRUE(session->workState().lastReviewedAt.has_value());
    EXPECT_FALSE(model->enablement().markReviewed);
    EXPECT_EQ(events, std::vector<Event>{Event::reviewCompleted});
}

TEST_F(ShipCenterModelTest, TelemetryOffRecordsNothing)
{
    repo.write(QStringLiteral("parser.c"), "int x;\n");
    auto model = makeModel();
    refreshed(*model);
    // With telemetry on, this step and the commit below would each record an event, so an empty
    // list covers both.
    model->markReviewed();
    model->runCommit();
    finished(*model);
    EXPECT_FALSE(model->resultIsError());
    EXPECT_TRUE(events.empty());
}

// ---- the two mends

TEST_F(ShipCenterModelTest, AnOlderRefreshFinishingLastIsNotApplied)
{
    // The measuring function blocks away from the test's thread, hence the atomic values; shared
    // ownership lets each copy of the function use the same gate and counters.
    auto gate = std::make_shared<Gate>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto older = std::make_shared<std::atomic<bool>>(false);
    ShipCenterModel::Services s = services();
    s.readiness = [gate, calls, older](const QString &) {
        // The first call is held and then reports five changes, while later calls report a clean
        // tree at once. The count of changes thus tells which refresh was applied.
        if (++*calls == 1) {
            gate->wait();
            *older = true;
            return ready(5, origin, tracking, 0);
        }
        return ready(0, origin, tracking, 0);
    };
    ShipCenterModel model(session.get(), s);
    model.refresh();
    // The older refresh must be inside its measurement before the newer one starts, or the newer
    // one could become call number one and be held instead.
    ASSERT_TRUE(waitUntil([&] { return gate->waiting() == 1; }, quelvar::test::waitCeilingMs));
    refreshed(model);
    ASSERT_EQ(model.readiness()->changedFileCount, 0);

    gate->open();
    // The flag is set just before the old measurement returns, so it does not show that the result
    // was delivered; the drain after it lets the result reach the model. Had it been applied, the
    // count would be 5 instead of 0.
    ASSERT_TRUE(waitUntil([&] { return older->load(); }, quelvar::test::waitCeilingMs));
    drain();
    EXPECT_EQ(model.readiness()->changedFileCount, 0);
    EXPECT_EQ(model.selectedStage(), ShipStage::pullRequest);
}

TEST_F(ShipCenterModelTest, TheEventNamesTheActionNotTheStageShown)
{
    enableTelemetry();
    addRemote(true);
    auto model = makeModel();
    refreshed(*model);
    actionGate = std::make_shared<Gate>();
    model->runPush();
    ASSERT_TRUE(waitUntil([&] { return actionGate->waiting() == 1; }, quelvar::test::waitCeilingMs));
    // Moves the shown stage while the push is held, so an event derived from the selected stage
    // would come out as something other than a push.
    model->selectStage(ShipStage::review);
    actionGate->open();
    finished(*model);
    EXPECT_FALSE(model->resultIsError()) << model->resultMessage()->toStdString();
    EXPECT_EQ(events, std::vector<Event>{Event::pushCompleted});
}
