/*
 * Drives one ArenaPane at a time over a live arena and checks what it shows. A test opens an
 * arena, hands the left competitor's session to makePane, then changes the session, the app or the
 * repository and reads the pane's widgets. Prices are asked of a service that records the model
 * and gives none, so a cost appears once a test sets pricing on the app itself. Diffs load in the
 * background, so tests that need one wait for settled() before reading counts or text. The pane is
 * built on the app and a session and is therefore destroyed before the base fixture tears those
 * down.
 */
#include "../state/ArenaTestSupport.h"

#include "views/arena/ArenaModelPicker.h"
#include "views/arena/ArenaPane.h"
#include "views/chat/QuestionStrip.h"
#include "views/components/StatusDot.h"
#include "theme/Metrics.h"
#include "theme/Theme.h"
#include "theme/ThemeController.h"
#include "views/sheets/DiffContainer.h"
#include "views/sheets/Sheet.h"
#include "views/shell/ThemedLabel.h"
#include "views/transcript/Spinner.h"

#include "core/ShortModelName.h"
#include "support/Wait.h"

#include <QLocale>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// Holds at most one pane. A second makePane() replaces the first, and a reference kept from the
// earlier call then dangles.
class ArenaPaneTest : public ArenaTest {
protected:
    void SetUp() override
    {
        // Runs first because the services below are installed on the app, which comes from the
        // base fixture.
        ArenaTest::SetUp();
        // The expected texts use US grouping and decimal points, as in "12,345 tokens" and
        // "$1.50". With the machine's own locale the same numbers could read "12.345" or "1,50".
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        AppModel::Services services;
        // The lambda captures its own copy of the shared pointer, not the fixture, so a late price
        // request still has a list to append to.
        auto asked = priceRequests;
        services.fetchPricing = [asked](QString id) -> QCoro::Task<std::optional<ModelPricing>> {
            asked->append(id);
            co_return std::nullopt;
        };
        // Answers at once with a default result, so opening an arena does not depend on a model
        // list from the network.
        services.fetchModels = [](bool) -> QCoro::Task<BrenvaldiumAPI::FetchModelsResult> { co_return {}; };
        app->setServices(services);
    }
    void TearDown() override
    {
        pane.reset();
        // The default locale belongs to the whole process, so it is set to C again for the tests
        // that follow in the same run.
        QLocale::setDefault(QLocale::c());
        ArenaTest::TearDown();
    }

    // The mode given here is separate from the controller's own, so a test can show an isolated
    // pane over a read-only arena. A baseline of nullopt means there is no commit to compare with;
    // the isolated tests that look at diffs pass one.
    ArenaPane &makePane(const std::shared_ptr<ChatSession> &session, std::optional<QString> baseline, ArenaMode mode)
    {
        pane = std::make_unique<ArenaPane>(session, *app, std::move(baseline), mode);
        pane->resize(480, 560);
        // isVisible() on a child is true only while its window is shown, so without this the
        // visibility checks would fail whatever the pane decided.
        pane->show();
        return *pane;
    }
    // Runs the event loop until the pane's diff is no longer loading, and returns false on
    // timeout. A pane that has not begun to load meets the condition already, so call this after
    // the step that starts the reload.
    bool settled()
    {
        return waitUntil([&] { return !pane->loadingDiff(); }, quelvar::test::waitCeilingMs);
    }

    std::shared_ptr<QStringList> priceRequests = std::make_shared<QStringList>();
    std::unique_ptr<ArenaPane> pane;
};

TEST_F(ArenaPaneTest, ReadOnlyShowsTheLockAndNoButtons)
{
    ArenaController &a = open(ArenaMode::readOnly);
    ArenaPane &p = makePane(a.left(), std::nullopt, ArenaMode::readOnly);
    QSignalSpy reloads(&p, &ArenaPane::resultDiffChanged);
    EXPECT_EQ(p.workspaceItem(), p.readOnlyLabel());
    EXPECT_TRUE(p.readOnlyLabel()->isVisible());
    EXPECT_EQ(p.readOnlyLabel()->objectName(), QStringLiteral("arena.read-only"));
    EXPECT_EQ(p.readOnlyLabel()->text(), QStringLiteral("Read only"));
    EXPECT_EQ(p.readOnlyLabel()->symbol(), QStringLiteral("lock.fill"));
    EXPECT_FALSE(p.reviewButton()->isVisible());
    EXPECT_FALSE(p.useButton()->isVisible());
    // Without a baseline no Git runs and loading is never set.
    a.left()->setStatus(SessionStatus::running);
    EXPECT_FALSE(p.loadingDiff());
    a.left()->setStatus(SessionStatus::idle);
    EXPECT_FALSE(p.loadingDiff());
    EXPECT_EQ(p.changedFiles(), 0);
    EXPECT_EQ(p.resultDiff(), QString());
}

// Measures the gap as drawn, not as laid out: the header is grabbed as an image and its columns
// are searched to the right of the dot for the first pixel that stands out from the ground. With
// the dot's edge at x = 20, ink from column 28 to 30 passes, since the limits are 27.5 and 30.5.
TEST_F(ArenaPaneTest, TheModelsNameStandsEightFromItsStatusDot)
{
    // The application's style draws the picker.
    ThemeController::apply(ColorScheme::light);
    ArenaController &a = open(ArenaMode::readOnly);
    ArenaPane &p = makePane(a.left(), std::nullopt, ArenaMode::readOnly);
    QWidget *header = p.statusDot()->parentWidget();
    // The search starts just past the dot, so a ring would be taken for the name's first ink and
    // give too small a gap.
    ASSERT_FALSE(p.statusDot()->isActive()) << "no ring around an idle competitor's dot";
    // Lets pending layout and style events run before positions are read.
    QCoreApplication::processEvents();
    // The dot's right edge, and the first column of the name's ink after it.
    const qreal dotRight =
        p.statusDot()->geometry().x() + p.statusDot()->width() / 2.0 + Metrics::statusDotDiameter / 2;
    // Widget coordinates are used below as pixel coordinates, so this relies on one image pixel
    // for each logical pixel.
    const QImage image = header->grab().toImage();
    const QColor ground = Theme::color(ColorRole::surface);
    const QRect name = p.picker()->geometry();
    int ink = -1;
    // Starting one column past the rounded-up edge skips the dot's blended rim: an edge at 15.5
    // rounds to 16 and the search begins at 17. The test on ink ends the outer loop, which the
    // inner break alone would not do.
    for (int x = int(std::ceil(dotRight)) + 1; x < name.right() && ink < 0; ++x)
        for (int y = name.top(); y <= name.bottom(); ++y) {
            const QColor c = image.pixelColor(x, y);
            // The three channel differences are added and must pass 60, so faint blending does not
            // count. On a white ground a pixel of 240, 240, 240 differs by 45 and is skipped,
            // while 230, 230, 230 differs by 75 and is ink.
            if (std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green())
                    + std::abs(c.blue() - ground.blue()) > 60) {
                ink = x;
                break;
            }
        }
    ASSERT_GE(ink, 0) << "the name is drawn";
    // A glyph's ink starts a pixel or so inside its advance.
    EXPECT_GE(ink - dotRight, 8 - 0.5);
    EXPECT_LE(ink - dotRight, 8 + 2.5);
}

TEST_F(ArenaPaneTest, IsolatedWithoutBaselineOrWhilePreparing)
{
    ArenaController &a = open(ArenaMode::readOnly);
    // The arena is read-only while the pane is told it is isolated. No worktree is needed to see
    // how the pane looks without a baseline.
    ArenaPane &p = makePane(a.left(), std::nullopt, ArenaMode::isolatedWorktrees);
    EXPECT_EQ(p.workspaceItem(), p.changedLabel());
    EXPECT_EQ(p.changedLabel()->text(), QStringLiteral("0 changed"));
    EXPECT_TRUE(p.reviewButton()->isVisible());
    EXPECT_FALSE(p.reviewButton()->isEnabled());
    EXPECT_EQ(p.reviewButton()->toolTip(), QStringLiteral("Review this model's complete diff"));

    // With a baseline set, preparation is the one thing left that holds the review button back, as
    // the last checks show when it ends. No diff is waited for here, so the text need not name a
    // commit.
    p.setBaseline(QStringLiteral("abc"));
    a.left()->setWorkspacePreparationInProgress(true);
    EXPECT_TRUE(p.preparingItem()->isVisible());
    EXPECT_FALSE(p.changedLabel()->isVisible());
    EXPECT_TRUE(p.preparingItem()->findChild<Spinner *>());
    EXPECT_FALSE(p.reviewButton()->isEnabled());
    a.left()->setWorkspacePreparationInProgress(false);
    EXPECT_TRUE(p.reviewButton()->isEnabled());
    EXPECT_TRUE(p.changedLabel()->isVisible());
}

TEST_F(ArenaPaneTest, ResponseTimeCountsInTenthsWhileRunning)
{
    ArenaController &a = open(ArenaMode::readOnly);
    ArenaPane &p = makePane(a.left(), std::nullopt, ArenaMode::readOnly);
    SymbolLabel *time = p.responseTimeLabel();
    EXPECT_EQ(time->objectName(), QStringLiteral("arena.response-time"));
    EXPECT_EQ(time->text(), QStringLiteral("0.0 s"));
    EXPECT_EQ(time->color(), ColorRole::textSecondary);
    EXPECT_EQ(time->accessibleName(), QStringLiteral("Response time"));
    EXPECT_EQ(time->accessibleDescription(), QStringLiteral("0.0 s"));
    EXPECT_EQ(p.statusDot()->color(), ThemeColor(ColorRole::success));

    a.left()->setStatus(SessionStatus::running);
    EXPECT_EQ(time->color(), ColorRole::accent);
    EXPECT_EQ(time->accessibleName(), QStringLiteral("Response time, running"));
    EXPECT_TRUE(p.statusDot()->isActive());
    EXPECT_EQ(p.statusDot()->color(), ThemeColor(ColorRole::accent));
    // Time comes from the fixture's clock and moves only when advanced, so the texts are exact:
    // 100 ms gives 0.1 s, and 2300 ms more makes 2400 ms, or 2.4 s.
    clock.advance(Clock::Duration(100));
    EXPECT_EQ(time->text(), QStringLiteral("0.1 s"));
    clock.advance(Clock::Duration(2300));
    EXPECT_EQ(time->text(), QStringLiteral("2.4 s"));

    // A failure ends the run like any other stop: the time freezes at its last value and loses the
    // accent, while the dot alone tells of the failure.
    a.left()->setStatus(SessionStatus::failed);
    EXPECT_EQ(time->text(), QStringLiteral("2.4 s"));
    EXPECT_EQ(time->color(), ColorRole::textSecondary);
    EXPECT_EQ(p.statusDot()->color(), ThemeColor(ColorRole::danger));
    EXPECT_FALSE(p.statusDot()->isActive());
    // Idle, the time no longer changes and nothing ticks.
    clock.advance(Clock::Duration(5000));
    EXPECT_EQ(time->text(), QStringLiteral("2.4 s"));
}

TEST_F(ArenaPaneTest, FooterNumbers)
{
    ArenaController &a = open(ArenaMode::readOnly);
    const QString model = a.left()->modelID();
    ArenaPane &p = makePane(a.left(), std::nullopt, ArenaMode::readOnly);
    struct Case {
        const char *name;
        std::optional<TokenUsage> usage;
        std::optional<ModelPricing> price;
        std::optional<QString> tokens; // none: no token item
        std::optional<QString> cost;   // none: no cost
    };
    // A given total is shown as it is. Without one, input and output are added when both are
    // known, so 1,000,000 and 500,000 give 1,500,000, while input alone gives no token item. The
    // cost needs the two parts and a price: at 1 per million each, those tokens cost 1.00 + 0.50 =
    // $1.50. A bare total has no parts to price and shows no cost.
    const Case cases[] = {
        {"no usage", std::nullopt, ModelPricing{1, 1}, std::nullopt, std::nullopt},
        {"grouped, no price", TokenUsage{std::nullopt, std::nullopt, 12345}, std::nullopt,
         QStringLiteral("12,345 tokens"), std::nullopt},
        {"total of 0", TokenUsage{std::nullopt, std::nullopt, 0}, ModelPricing{1, 1}, QStringLiteral("0 tokens"),
         std::nullopt},
        {"total of 1", TokenUsage{std::nullopt, std::nullopt, 1}, std::nullopt, QStringLiteral("1 token"), std::nullopt},
        {"input only", TokenUsage{500, std::nullopt, std::nullopt}, ModelPricing{1, 1}, std::nullopt, std::nullopt},
        // 4,200 input tokens at $1 per million: below a cent, four decimals.
        {"small cost", TokenUsage{4200, 0, std::nullopt}, ModelPricing{1, 1}, QStringLiteral("4,200 tokens"),
         QStringLiteral("$0.0042")},
        {"cost of 1.5", TokenUsage{1000000, 500000, std::nullopt}, ModelPricing{1, 1},
         QStringLiteral("1,500,000 tokens"), QStringLiteral("$1.50")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one pane, so pricing and usage are set in each of them, even when empty.
        // Otherwise a price or count from the row before could stay on screen.
        QHash<QString, ModelPricing> pricing;
        if (c.price)
            pricing.insert(model, *c.price);
        app->setPricing(pricing);
        a.left()->setUsage(c.usage);
        EXPECT_EQ(p.tokensLabel()->isVisible(), c.tokens.has_value());
        if (c.tokens) {
            EXPECT_EQ(p.tokensLabel()->text(), *c.tokens);
            EXPECT_EQ(p.tokensLabel()->symbol(), QStringLiteral("circle.dotted"));
        }
        EXPECT_EQ(p.costLabel()->isVisible(), c.cost.has_value());
        if (c.cost)
            EXPECT_EQ(p.costLabel()->text(), *c.cost);
    }
}

TEST_F(ArenaPaneTest, ChangingTheModelRequestsItsPriceAndShowsTheCost)
{
    ArenaController &a = open(ArenaMode::readOnly);
    ArenaPane &p = makePane(a.left(), std::nullopt, ArenaMode::readOnly);
    // The request is made asynchronously, so the test waits for the starting model to turn up in
    // the recorded list.
    ASSERT_TRUE(waitUntil([&] { return priceRequests->contains(a.left()->modelID()); }));
    // Usage without a price shows no cost. The same usage is priced after the model changes: 4,200
    // tokens at 1 per million give $0.0042.
    a.left()->setUsage(TokenUsage{4200, 0, std::nullopt});
    EXPECT_FALSE(p.costLabel()->isVisible());

    p.picker()->choose(QStringLiteral("c/m3"));
    ASSERT_TRUE(waitUntil([&] { return priceRequests->contains(QStringLiteral("c/m3")); }));
    // The price arrives.
    app->setPricing({{QStringLiteral("c/m3"), ModelPricing{1, 1}}});
    EXPECT_TRUE(p.costLabel()->isVisible());
    EXPECT_EQ(p.costLabel()->text(), QStringLiteral("$0.0042"));
}

// The left agent writes an untracked file and an ignored one.
const QByteArray kWritesFiles = R"({"exec": [
    {"out": {"type": "thread.started", "thread_id": "t-${pid}"}},
    {"writeFile": {"path": "new.txt", "text": "from ${prompt}\n"}},
    {"writeFile": {"path": "debug.log", "text": "noise\n"}},
    {"out": {"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}}}]})";

TEST_F(ArenaPaneTest, CountsTheCompetitorsChangedFilesAndReviewsThem)
{
    // Committed before the arena opens, so the ignore rule is part of the baseline: it applies in
    // the worktrees and does not itself count as a change.
    repo.write(QStringLiteral(".gitignore"), "*.log\n");
    repo.commitAll(QStringLiteral("ignore logs"));
    setScenario(kWritesFiles);
    ArenaController &a = openIsolated();
    // The base commit is read from the worktrees, so they must exist before the pane is made.
    ASSERT_TRUE(waitUntil([&] { return a.worktrees().has_value(); }, quelvar::test::waitCeilingMs));
    ArenaPane &p = makePane(a.left(), a.worktrees()->baseCommit, ArenaMode::isolatedWorktrees);
    ASSERT_TRUE(settled());
    EXPECT_EQ(p.changedLabel()->text(), QStringLiteral("0 changed"));
    EXPECT_TRUE(p.reviewButton()->isEnabled());

    ASSERT_TRUE(race(QStringLiteral("the left")));
    // The count follows when the turn ends: the untracked file, not the ignored one.
    ASSERT_TRUE(waitUntil([&] { return p.changedFiles() == 1 && !p.loadingDiff(); }, quelvar::test::waitCeilingMs));
    EXPECT_EQ(p.changedLabel()->text(), QStringLiteral("1 changed"));
    EXPECT_TRUE(p.resultDiff().contains(QStringLiteral("new.txt")));
    EXPECT_FALSE(p.resultDiff().contains(QStringLiteral("debug.log")));

    // A newer change: the review opens at once with the previous text and
    // the spinner, then shows the fresh diff.
    writeFileIn(a.worktrees()->left.path, QStringLiteral("second.txt"), "more\n");
    // Nothing tells the pane of the new file, so its count is still 1 here. The click both opens
    // the review and starts the reload.
    QTest::mouseClick(p.reviewButton(), Qt::LeftButton);
    ASSERT_TRUE(p.showDiff());
    Sheet *sheet = p.reviewSheet();
    EXPECT_EQ(sheet->size(), QSize(820, 600));
    EXPECT_EQ(p.reviewContainer()->title(), shortModelName(a.left()->modelID()) + QStringLiteral(" result"));
    // Checked before the event loop gets a chance to deliver the result. A wait placed above this
    // line would miss the spinner.
    EXPECT_TRUE(p.loadingDiff());
    EXPECT_EQ(p.reviewContainer()->body(), DiffContainer::Body::spinner);
    ASSERT_TRUE(settled());
    // new.txt from the agent and second.txt written above.
    EXPECT_EQ(p.changedFiles(), 2);
    EXPECT_EQ(p.reviewContainer()->body(), DiffContainer::Body::diff);
    EXPECT_TRUE(p.reviewContainer()->diffView()->toPlainText().contains(QStringLiteral("second.txt")));

    // Two reloads side by side. The older one's job finishes first, but its
    // result reaches the pane only after the newer one has begun (it is
    // delivered through the event loop), so it arrives out of date: it must
    // never show, not even for a moment.
    writeFileIn(a.worktrees()->left.path, QStringLiteral("third.txt"), "again\n");
    // Records the count at the moment of each signal. A stale result that was soon replaced would
    // leave the right final count, and only this list would show it.
    QList<int> shownCounts;
    QObject::connect(&p, &ArenaPane::resultDiffChanged, &p, [&] { shownCounts << p.changedFiles(); });
    p.reloadResultDiff();
    // Blocks without running the event loop, so the first reload's job is done but its result is
    // still undelivered when the next one starts.
    ASSERT_TRUE(BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs));
    // Leaves just new.txt, so the two reloads differ: the older one saw three changed files and
    // the newer one sees one. A 3 in the list gives the stale result away.
    QFile::remove(QDir(a.worktrees()->left.path).filePath(QStringLiteral("third.txt")));
    QFile::remove(QDir(a.worktrees()->left.path).filePath(QStringLiteral("second.txt")));
    p.reloadResultDiff();
    ASSERT_TRUE(settled());
    // Gives a late delivery of the older result its chance to appear before the list is judged.
    BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs);
    QCoreApplication::processEvents();
    // With no signal at all the loop below would pass without checking anything.
    EXPECT_FALSE(shownCounts.isEmpty());
    for (const int count : std::as_const(shownCounts))
        EXPECT_EQ(count, 1) << "an older reload's result was shown";
    EXPECT_EQ(p.changedFiles(), 1);
    EXPECT_FALSE(p.loadingDiff());

    QTest::mouseClick(p.reviewContainer()->doneButton(), Qt::LeftButton);
    EXPECT_FALSE(p.showDiff());
}

TEST_F(ArenaPaneTest, AGitFailureShowsAsAnErrorInTheReview)
{
    ArenaController &a = open(ArenaMode::readOnly);
    ArenaPane &p = makePane(a.left(), QStringLiteral("0000000000000000000000000000000000000000"),
                            ArenaMode::isolatedWorktrees);
    // Opens the review and starts the diff. The failure has to end the loading state just as a
    // result does, or settled() would time out.
    p.review();
    ASSERT_TRUE(settled());
    EXPECT_EQ(p.changedFiles(), 0);
    EXPECT_EQ(p.reviewContainer()->body(), DiffContainer::Body::error);
}

TEST_F(ArenaPaneTest, UseThisResultAdoptsThroughTheController)
{
    repo.write(QStringLiteral(".gitignore"), "*.log\n");
    repo.commitAll(QStringLiteral("ignore logs"));
    setScenario(kWritesFiles);
    ArenaController &a = openIsolated();
    ArenaPane &p = makePane(a.left(), a.worktrees()->baseCommit, ArenaMode::isolatedWorktrees);
    // The test plays the host's part: the pane does not follow the controller itself but is told
    // whether choosing is possible and whether its session is the one being adopted.
    auto sync = [&] {
        p.setCanChoose(a.canChooseResult());
        p.setChoosing(a.selectingSessionID() == a.left()->id());
    };
    QObject::connect(&a, &ArenaController::conditionsChanged, &p, sync);
    QObject::connect(&a, &ArenaController::selectingSessionIDChanged, &p, sync);
    p.setOnChoose([&] { a.chooseResult(a.left()); });
    // The signals report later changes, so the starting state has to be passed on once by hand.
    sync();
    EXPECT_FALSE(p.useButton()->isEnabled());
    EXPECT_EQ(p.useButton()->text(), QStringLiteral("Use this result"));

    ASSERT_TRUE(race(QStringLiteral("the left")));
    ASSERT_TRUE(p.useButton()->isEnabled());
    QSignalSpy dismissed(&a, &ArenaController::dismissRequested);
    QTest::mouseClick(p.useButton(), Qt::LeftButton);
    // The choice is registered during the click, while the merge itself runs on. That is why the
    // spinner can be checked before any wait.
    EXPECT_EQ(a.selectingSessionID(), a.left()->id());
    EXPECT_TRUE(p.useSpinner()->isVisible());
    EXPECT_EQ(p.useButton()->text(), QString());
    EXPECT_FALSE(p.useButton()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return dismissed.count() > 0; }, quelvar::test::waitCeilingMs));
    // The file was written in the left worktree, so finding it in the repository's own checkout
    // proves the merge.
    EXPECT_TRUE(QFileInfo::exists(repo.path() + QStringLiteral("/new.txt")));
}

TEST_F(ArenaPaneTest, ACompetitorsQuestionIsAnsweredUnderItsTranscript)
{
    parent->setEngineKind(EngineKind::appServer);
    // After answering turn/start the agent sends a request with id 70 and holds the turn open
    // until a reply with that id arrives. The turn can therefore end normally only if the answer
    // reaches the agent.
    setScenario(QByteArray(R"({"requests": {"turn/start": {"async": true,
        "result": {"turn": {"id": "fake-turn-${n}"}},
        "after": [
          {"out": {"id": 70, "method": "item/tool/requestUserInput",
                   "params": {"questions": [{"id": "pick", "question": "Which one?",
                                             "options": [{"label": "Left"}, {"label": "Right"}]}]}}},
          {"waitFor": {"id": 70}},
          {"out": {"method": "turn/completed", "params": {"turn": {"id": "fake-turn-${n}"}}}}]}}})"));
    ArenaController &a = open(ArenaMode::readOnly);
    ArenaPane &p = makePane(a.left(), std::nullopt, ArenaMode::readOnly);
    auto *strip = p.findChild<QuestionStrip *>();
    ASSERT_NE(strip, nullptr);
    // isVisibleTo() asks whether the strip would show along with the pane, so it gives the strip's
    // own state apart from that of the window.
    EXPECT_FALSE(strip->isVisibleTo(&p));
    a.setDraft(QStringLiteral("ask me"));
    a.sendAll();
    ASSERT_TRUE(waitUntil([&] { return strip->isVisibleTo(&p); }));
    QPushButton *right = nullptr;
    for (QPushButton *b : strip->findChildren<QPushButton *>())
        if (b->text() == QStringLiteral("Right"))
            right = b;
    ASSERT_NE(right, nullptr);
    QTest::mouseClick(right, Qt::LeftButton);
    // turn/completed comes after the wait for id 70, so leaving the running state means the click
    // was sent back as a reply.
    ASSERT_TRUE(waitUntil([&] { return a.left()->status() != SessionStatus::running; }));
    EXPECT_FALSE(strip->isVisibleTo(&p));
}

} // namespace
