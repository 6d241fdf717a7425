/*
 * Tests the toolbar meter for token usage and the detail panel it opens. Session usage, context
 * window, model and app budget go in through setters, and the tests read back the meter's reading,
 * text and tooltip or look up the panel's labels by object name. Prices are either handed to the
 * app directly or served by a local HTTP stub, which lets a test hold back an answer and watch the
 * load while it waits. One fixture drives the meter in a whole chat window; a second, built on it,
 * can also make the detail view alone. The last tests measure layout: label rectangles in the
 * panel and drawn pixels in the button.
 */
#include "ChatViewFixture.h"
#include "ColourChecks.h"

#include "views/chat/ContextMeter.h"
#include "views/chat/ContextDetailView.h"
#include "core/ModelCatalog.h"
#include "support/HttpStub.h"
#include "views/activity/BackgroundActivityButton.h"
#include "views/activity/BackgroundActivityList.h"

#include <QLabel>
#include <QPainter>
#include <QLocale>

#include <QAction>
#include <QCursor>
#include <QTest>
#include <QToolBar>
#include <QWidgetAction>

#include <functional>

using namespace quelvar;
using test::HttpStub;
using test::ScopedEnv;

namespace {

class ContextMeterTest : public test::ChatScreenFixture {
protected:
    // A test that needs prices either gives them to the app with setPricing or replaces this
    // handler with its own.
    ContextMeterTest()
    {
        // Prices come from the local gateway: none unless a test says so.
        gateway.setHandler([](const HttpStub::Request &) { return HttpStub::json(404, "{}"); });
    }
    // The button is looked up by object name on each call, so no pointer is kept between steps.
    // The result is null if the toolbar has no such button, and callers use it without a check.
    ContextMeterButton *meter() { return view->toolbar()->findChild<ContextMeterButton *>(QStringLiteral("toolbar.token-usage")); }
    // A widget in a toolbar is shown or hidden through the action that wraps it, so this finds the
    // QWidgetAction holding the meter and asks that for its visibility. Without such an action the
    // meter counts as not shown.
    bool meterShown()
    {
        for (QAction *action : view->toolbar()->actions())
            if (auto *widgetAction = qobject_cast<QWidgetAction *>(action); widgetAction && widgetAction->defaultWidget() == meter())
                return action->isVisible();
        return false;
    }
    // Counts left out stay nullopt rather than 0, because the tests tell "not reported" apart from
    // "reported as zero".
    static TokenUsage used(std::optional<qint64> total, std::optional<qint64> input = std::nullopt,
                           std::optional<qint64> output = std::nullopt)
    {
        TokenUsage u;
        u.totalTokens = total;
        u.inputTokens = input;
        u.outputTokens = output;
        return u;
    }

    // gatewayAddress is initialised from gateway.baseUrl(), so gateway must stay declared first.
    // Members are destroyed in reverse order, so the address goes before the stub it points at.
    HttpStub gateway;
    ScopedEnv gatewayAddress{"BRENVALDIUM_BASE_URL", gateway.baseUrl().toString().toUtf8()};
};

} // namespace

TEST(ContextMeterCompact, ShortensByRange)
{
    // The cases sit at the edges between formats. From 1,000 there is one rounded decimal, so 9999
    // gives "10.0K"; from 10,000 the thousands are whole and cut off, so 10999 gives "10K" and
    // 999999 gives "999K" instead of rounding up to 1000K. Millions have a decimal again. Negative
    // numbers keep their sign.
    const QList<std::pair<qint64, QString>> cases{
        {-5, "-5"},      {0, "0"},          {999, "999"},         {1234, "1.2K"},        {9999, "10.0K"},
        {10000, "10K"},  {10999, "10K"},    {999999, "999K"},     {1000000, "1.0M"},     {12345678, "12.3M"},
    };
    for (const auto &[n, text] : cases)
        EXPECT_EQ(ContextMeterReading::compact(n), text) << n;
}

TEST_F(ContextMeterTest, ReadsUsageWindowAndBudget)
{
    show();
    EXPECT_FALSE(meterShown()) << "no usage, no meter";

    // The first fields after the name are what the session is given; label, symbol, tint and help
    // are what the meter must then show.
    struct Case {
        const char *name;
        std::optional<TokenUsage> context;
        std::optional<TokenUsage> cumulative;
        std::optional<qint64> window;
        QString label;
        QString symbol;
        ColorRole tint;
        QString help;
    };
    const QString cumulativeHelp = QStringLiteral("Total tokens used this session (cumulative across all turns)");
    // The context count wins over the cumulative one only when it has a total; input alone is not
    // enough. A percentage needs a window above 0. It is cut off, not rounded: 45,200 of 128,000
    // is 35.3 and shows 35%, and 79,999 of 100,000 shows 79% and stays untinted, while 80% warns.
    // 140,000 of 128,000 would be 109% and is held at 100%.
    const QList<Case> cases{
        {"cumulative only", std::nullopt, used(5200), 128000, "5.2K", "number", ColorRole::textSecondary, cumulativeHelp},
        {"context with only input falls back", used(std::nullopt, 900), used(5200), 128000, "5.2K", "number",
         ColorRole::textSecondary, cumulativeHelp},
        {"context without a window", used(45200), used(90000), std::nullopt, "45K", "rectangle.compress.vertical",
         ColorRole::textSecondary, cumulativeHelp},
        {"a window of 0", used(45200), std::nullopt, 0, "45K", "rectangle.compress.vertical", ColorRole::textSecondary,
         cumulativeHelp},
        {"45,200 of 128,000", used(45200), std::nullopt, 128000, "45K \u00B7 35%", "rectangle.compress.vertical",
         ColorRole::textSecondary, "Current context: 35% of the model window"},
        {"above the window", used(140000), std::nullopt, 128000, "140K \u00B7 100%", "rectangle.compress.vertical",
         ColorRole::warning, "Current context: 100% of the model window"},
        {"just under 80 %", used(79999), std::nullopt, 100000, "79K \u00B7 79%", "rectangle.compress.vertical",
         ColorRole::textSecondary, "Current context: 79% of the model window"},
        {"80 %", used(80000), std::nullopt, 100000, "80K \u00B7 80%", "rectangle.compress.vertical", ColorRole::warning,
         "Current context: 80% of the model window"},
    };
    // All four inputs are set on each pass, the absent ones to nullopt, so nothing carries over
    // from the case before. The advertised window is cleared so that the percentage can come only
    // from the reported one.
    for (const Case &c : cases) {
        session->setContextUsage(c.context);
        session->setUsage(c.cumulative);
        session->setReportedContextWindow(c.window);
        session->setAdvertisedContextWindow(std::nullopt);
        ASSERT_TRUE(meterShown()) << c.name;
        const ContextMeterReading &r = meter()->reading();
        EXPECT_EQ(meter()->text(), c.label) << c.name;
        EXPECT_EQ(r.symbol(), c.symbol) << c.name;
        EXPECT_EQ(r.tint().resolve(), Theme::color(c.tint)) << c.name;
        EXPECT_EQ(meter()->toolTip(), c.help) << c.name;
    }

    // The catalog's window stands in for the engine's.
    session->setContextUsage(used(64000));
    // With no reported window the advertised one is used: 64,000 of 128,000 is 50%.
    session->setReportedContextWindow(std::nullopt);
    session->setAdvertisedContextWindow(128000);
    EXPECT_EQ(meter()->text(), QStringLiteral("64K \u00B7 50%"));

    // Both counts have to go before the meter hides, since either one alone gives it something to
    // show.
    session->setContextUsage(std::nullopt);
    session->setUsage(std::nullopt);
    EXPECT_FALSE(meterShown());
}

TEST_F(ContextMeterTest, BudgetTintsDangerOnlyWhenTheEstimateIsAboveIt)
{
    show();
    // The context stands at 20% of the window, well below the 80% that warns, so a changed tint
    // later on can come only from the budget.
    session->setContextUsage(used(20000));
    session->setReportedContextWindow(100000);
    session->setUsage(used(2'500'000, 2'000'000, 500'000));
    app->setSessionBudget(0.5);
    EXPECT_FALSE(meter()->reading().overBudget) << "no prices, no estimate";

    app->setPricing({{session->modelID(), ModelPricing{1.0, 1.0, std::nullopt}}});
    // The limits below are taken from the app's own estimate, so the test pins the comparison and
    // not the arithmetic behind the cost.
    const std::optional<double> cost = app->estimatedCost(*session);
    ASSERT_TRUE(cost);
    app->setSessionBudget(*cost);
    EXPECT_FALSE(meter()->reading().overBudget) << "equal is not over";
    app->setSessionBudget(*cost - 0.01);
    EXPECT_TRUE(meter()->reading().overBudget);
    EXPECT_EQ(meter()->reading().tint().resolve(), Theme::color(ColorRole::danger));
    EXPECT_EQ(meter()->toolTip(), QStringLiteral("Estimated cost is over your session budget"));
    // A budget of 0 means no limit; compared as a plain number it would put any positive cost over
    // budget.
    app->setSessionBudget(0);
    EXPECT_FALSE(meter()->reading().overBudget);
}

TEST_F(ContextMeterTest, ClickOpensAndClosesTheUsagePanelUnderTheMeter)
{
    session->setContextUsage(used(45200));
    session->setReportedContextWindow(128000);
    show();
    ASSERT_TRUE(meterShown());
    meter()->click();
    ASSERT_TRUE(view->isSet(ChatView::Flag::showContextDetail));
    ASSERT_TRUE(view->toolbarDetailAnchorWindowX());
    // The anchor is the middle of the meter in window coordinates, which is why the button's
    // centre is mapped to the window before comparing.
    EXPECT_EQ(int(*view->toolbarDetailAnchorWindowX()), meter()->mapTo(window.get(), meter()->rect().center()).x());
    ASSERT_TRUE(view->toolbarPanel());
    meter()->click();
    EXPECT_FALSE(view->isSet(ChatView::Flag::showContextDetail));
    EXPECT_FALSE(view->toolbarPanel());

    // The meter, then the activity button: only the activity list, under
    // the pointer that clicked it.
    meter()->click();
    ASSERT_TRUE(view->isSet(ChatView::Flag::showContextDetail));
    auto *activity = view->toolbar()->findChild<BackgroundActivityButton *>(QStringLiteral("toolbar.background-activity"));
    ASSERT_TRUE(activity);
    // Two pixels from the left edge is well away from the button's centre, so the anchor check
    // below can tell the pointer's position from the centre that the keyboard case uses.
    const QPoint pointer(2, activity->height() / 2);
    QCursor::setPos(activity->mapToGlobal(pointer));
    // The synthetic click does not move the system cursor, so the cursor was put on the same point
    // first; event and cursor then agree on where the click happened.
    QTest::mouseClick(activity, Qt::LeftButton, {}, pointer);
    EXPECT_FALSE(view->isSet(ChatView::Flag::showContextDetail));
    ASSERT_TRUE(view->isSet(ChatView::Flag::showActivity));
    ASSERT_TRUE(view->toolbarPanel());
    // The two flags share one panel, so its contents are checked as well: the list must have
    // replaced the detail view, not joined it.
    EXPECT_TRUE(view->toolbarPanel()->findChild<BackgroundActivityList *>());
    EXPECT_FALSE(view->toolbarPanel()->findChild<ContextDetailView *>());
    EXPECT_EQ(qRound(*view->toolbarDetailAnchorWindowX()), activity->mapTo(window.get(), pointer).x());

    // From the keyboard (the pointer elsewhere) the list stands under the button.
    QCursor::setPos(window->mapToGlobal(QPoint(5, 300)));
    activity->setFocus(Qt::TabFocusReason);
    // The list is still open from the mouse click, so the first Space closes it and the second
    // opens it again, this time with the keyboard's anchor.
    QTest::keyClick(activity, Qt::Key_Space);
    EXPECT_FALSE(view->isSet(ChatView::Flag::showActivity));
    QTest::keyClick(activity, Qt::Key_Space);
    ASSERT_TRUE(view->isSet(ChatView::Flag::showActivity));
    EXPECT_EQ(qRound(*view->toolbarDetailAnchorWindowX()), activity->mapTo(window.get(), activity->rect().center()).x());
}

namespace {

class ContextDetailTest : public ContextMeterTest {
protected:
    // A member of the derived fixture is destroyed before the base fixture's members, so the view
    // goes before the app and session it was made with.
    std::unique_ptr<ContextDetailView> detail;
    // Call this before textOf or part, which both use detail without a null check. A second call
    // replaces the earlier view.
    ContextDetailView &make()
    {
        detail = std::make_unique<ContextDetailView>(*app, *session);
        return *detail;
    }
    QString textOf(const char *name)
    {
        auto *l = detail->findChild<QLabel *>(QString::fromUtf8(name));
        return l ? l->text() : QStringLiteral("<none>");
    }
    // Parts come and go as the session and prices change. Look one up again after each change
    // instead of keeping its pointer.
    QWidget *part(const char *name) { return detail->findChild<QWidget *>(QString::fromUtf8(name)); }
};

} // namespace

TEST_F(ContextDetailTest, ContextBlockFollowsUsageWindowAndCompaction)
{
    session->setAdvertisedContextWindow(128000);
    make();
    // With a window but no usage yet, a dash stands for the used half, and the bar is left out.
    EXPECT_EQ(textOf("token-usage.context"), QStringLiteral("\u2014 / 128K"));
    EXPECT_FALSE(part("token-usage.bar"));
    EXPECT_EQ(textOf("token-usage.help"), QStringLiteral("Refreshes on the next model request, including after compaction."));
    EXPECT_FALSE(part("token-usage.row.Input"));
    EXPECT_FALSE(part("token-usage.cost"));

    session->setContextUsage(used(110000));
    EXPECT_EQ(textOf("token-usage.context"), QStringLiteral("110K / 128K"));
    ASSERT_TRUE(part("token-usage.bar"));
    EXPECT_EQ(textOf("token-usage.help"), QStringLiteral("Live usage from Codex's most recent inference in this thread."));

    // A running compaction takes over the help text although the usage is still there.
    session->setCompactionTrigger(CompactionTrigger::automatic);
    EXPECT_EQ(textOf("token-usage.help"), QStringLiteral("Compaction is replacing older history with a concise summary."));

    // The usage is still 110,000 here, yet a window of 0 turns the used half back into the dash,
    // while the window itself is printed as 0.
    session->setAdvertisedContextWindow(0);
    EXPECT_EQ(textOf("token-usage.context"), QStringLiteral("\u2014 / 0"));
}

TEST_F(ContextDetailTest, CumulativeRowsShowWhatTheUsageHas)
{
    make();
    TokenUsage u = used(std::nullopt, 12345, 678);
    // A cached count of 0 hides its row just as an absent one would; 400 below brings the row
    // back.
    u.cachedInputTokens = 0;
    session->setUsage(u);
    // Expected numbers are formatted with the default QLocale because digit grouping differs from
    // one machine's locale to another.
    EXPECT_EQ(textOf("token-usage.row.Input"), QLocale().toString(12345));
    EXPECT_FALSE(part("token-usage.row.\u00B7 cached"));
    // No total was given, so the row adds up what is there: 12,345 + 678 = 13,023.
    EXPECT_EQ(textOf("token-usage.row.Total"), QLocale().toString(13023));
    u.cachedInputTokens = 400;
    session->setUsage(u);
    EXPECT_EQ(textOf("token-usage.row.\u00B7 cached"), QLocale().toString(400));
    // With the output missing no sum is made, so the Total row goes too instead of repeating the
    // input as if it were complete.
    session->setUsage(used(std::nullopt, 500));
    EXPECT_TRUE(part("token-usage.row.Input"));
    EXPECT_FALSE(part("token-usage.row.Output"));
    EXPECT_FALSE(part("token-usage.row.Total"));
}

TEST_F(ContextDetailTest, CostBudgetAndPricesWaitForThePrices)
{
    session->setUsage(used(2'500'000, 2'000'000, 500'000));
    app->setSessionBudget(1.0);
    make();
    EXPECT_FALSE(part("token-usage.cost"));
    EXPECT_FALSE(part("token-usage.budget")) << "no budget row until the prices arrive";

    // Prices are keyed by model ID, so the entry has to carry the session's model to count. At
    // these prices 2,000,000 input tokens cost 2.50 and 500,000 output tokens 5.00, far above the
    // budget of 1.00, hence the danger colour below.
    app->setPricing({{session->modelID(), ModelPricing{1.25, 10.0, std::nullopt}}});
    const double cost = *app->estimatedCost(*session);
    EXPECT_EQ(textOf("token-usage.cost"), formattedUSD(cost));
    EXPECT_EQ(textOf("token-usage.prices"), QStringLiteral("$1.25 in \u00B7 $10.00 out per 1M tokens"));
    auto *budget = qobject_cast<QLabel *>(part("token-usage.budget"));
    ASSERT_TRUE(budget);
    EXPECT_EQ(budget->palette().color(QPalette::WindowText), Theme::color(ColorRole::danger));
    // A cost equal to the budget is not over it, the same rule the meter follows. The label is
    // fetched anew since the change may have rebuilt the row.
    app->setSessionBudget(cost);
    budget = qobject_cast<QLabel *>(part("token-usage.budget"));
    ASSERT_TRUE(budget);
    EXPECT_EQ(budget->palette().color(QPalette::WindowText), Theme::color(ColorRole::textPrimary));
}

TEST_F(ContextDetailTest, TheMeterOpensItUnderTheToolbar)
{
    session->setContextUsage(used(45200));
    session->setReportedContextWindow(128000);
    show();
    meter()->click();
    ASSERT_TRUE(view->toolbarPanel());
    auto *shown = view->toolbarPanel()->findChild<ContextDetailView *>();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->isVisible());
    view->toolbarPanel()->setFocus();
    // Escape must clear the same flag that the meter's click toggles, or the next click would
    // close a panel that is already gone.
    QTest::keyClick(view->toolbarPanel(), Qt::Key_Escape);
    EXPECT_FALSE(view->isSet(ChatView::Flag::showContextDetail));
}

TEST_F(ContextDetailTest, PricesLoadFromTheGatewayForTheSessionsModelWhileThePanelShows)
{
    // The slow models' prices never come; the others' come at once.
    const QString slow = QStringLiteral("slow/model");
    gateway.setHandler([](const HttpStub::Request &request) {
        HttpStub::Response r = HttpStub::json(200, R"({"providers":{"p":{"pricing":{"tokens":{
            "input":{"price":{"USD":1.25}},"output":{"price":{"USD":10}}}}}}})");
        // The model ID is part of the request path, so the target alone decides which answers
        // hang. The match holds even if the slash in the ID arrives percent-encoded.
        r.hang = request.target.contains("slow");
        return r;
    });
    // Turns the stub's request log into model IDs, oldest first: the path prefix is cut off and
    // the rest percent-decoded, so "openai%2Fgpt-5.2" and "openai/gpt-5.2" read the same.
    auto pricesAskedFor = [&] {
        QStringList models;
        for (const HttpStub::Request &request : gateway.requests())
            models << QUrl::fromPercentEncoding(request.target.mid(int(qstrlen("/v1/models/"))));
        return models;
    };
    session->setModelID(QStringLiteral("openai/gpt-5.3-codex"));
    session->setContextUsage(used(45200));
    session->setReportedContextWindow(128000);
    session->setUsage(used(2'500'000, 2'000'000, 500'000));
    app->setSessionBudget(1.0);
    show();
    EXPECT_TRUE(pricesAskedFor().isEmpty()) << "nothing is fetched before the panel shows";

    meter()->click();
    ASSERT_TRUE(view->toolbarPanel());
    detail.reset();
    auto *shown = view->toolbarPanel()->findChild<ContextDetailView *>();
    ASSERT_TRUE(shown);
    // Hides the fixture's part(), which searches the stand-alone view. It captures shown by
    // reference, so it follows the new view once shown is reassigned after reopening.
    auto part = [&](const char *name) { return shown->findChild<QLabel *>(QString::fromUtf8(name)); };
    // priceLoad names the model whose prices are being fetched. It has to be read before waitUntil
    // runs the event loop, as the stub's answer can end the load from then on.
    EXPECT_EQ(shown->priceLoad(), QStringLiteral("openai/gpt-5.3-codex"));
    EXPECT_FALSE(part("token-usage.budget")) << "no budget row until the prices arrive";
    EXPECT_FALSE(part("token-usage.cost"));
    ASSERT_TRUE(test::waitUntil([&] { return part("token-usage.budget") != nullptr; }));
    EXPECT_EQ(part("token-usage.prices")->text(), QStringLiteral("$1.25 in \u00B7 $10.00 out per 1M tokens"));
    EXPECT_EQ(part("token-usage.cost")->text(), formattedUSD(*app->estimatedCost(*session)));
    EXPECT_EQ(shown->priceLoad(), std::nullopt) << "the task ends with the load";
    EXPECT_EQ(pricesAskedFor(), QStringList{QStringLiteral("openai/gpt-5.3-codex")});

    // A model change while the panel is closed loads nothing; opening it
    // starts the load, and a model change while it waits replaces the task.
    meter()->click();
    ASSERT_FALSE(view->toolbarPanel());
    session->setModelID(slow);
    // Gives a wrongly started load the chance to reach the stub; without this the unchanged count
    // would prove little.
    QCoreApplication::processEvents();
    EXPECT_EQ(pricesAskedFor().size(), 1);
    meter()->click();
    shown = view->toolbarPanel()->findChild<ContextDetailView *>();
    ASSERT_TRUE(shown);
    ASSERT_TRUE(test::waitUntil([&] { return pricesAskedFor().size() == 2; }));
    EXPECT_EQ(pricesAskedFor().last(), slow);
    // The stub has the request but never answers, so the load is still pending and stays so until
    // something cancels it.
    EXPECT_EQ(shown->priceLoad(), slow);
    EXPECT_FALSE(part("token-usage.cost"));

    // The new model takes over at once, inside the setter's call. No rows appear yet, because
    // prices held for another model do not count for this one.
    session->setModelID(QStringLiteral("openai/gpt-5.2"));
    EXPECT_EQ(shown->priceLoad(), QStringLiteral("openai/gpt-5.2")) << "the slow model's task is cancelled";
    EXPECT_FALSE(part("token-usage.budget"));
    ASSERT_TRUE(test::waitUntil([&] { return part("token-usage.budget") != nullptr; }));
    EXPECT_EQ(shown->priceLoad(), std::nullopt);
    EXPECT_EQ(pricesAskedFor().last(), QStringLiteral("openai/gpt-5.2"));

    // Hiding the panel cancels its task.
    session->setModelID(QStringLiteral("slow/other"));
    EXPECT_EQ(shown->priceLoad(), QStringLiteral("slow/other"));
    // This model's answer never comes, so only cancelling can empty priceLoad here.
    shown->hide();
    EXPECT_EQ(shown->priceLoad(), std::nullopt);
}

TEST_F(ContextDetailTest, ThePanelGrowsToHoldWhatArrivesAfterItOpens)
{
    gateway.setHandler([](const HttpStub::Request &) {
        return HttpStub::json(200, R"({"providers":{"p":{"pricing":{"tokens":{
            "input":{"price":{"USD":1.25}},"output":{"price":{"USD":10}}}}}}})");
    });
    session->setContextUsage(used(45200));
    session->setReportedContextWindow(128000);
    app->setSessionBudget(1.0);
    show();
    meter()->click();
    ASSERT_TRUE(view->toolbarPanel());
    // Every text of the panel whole, inside its card and clear of the others.
    auto fits = [&] {
        QWidget *card = view->toolbarPanel();
        QList<QRect> placed;
        for (QLabel *label : card->findChildren<QLabel *>()) {
            // Labels hidden for now may keep old geometry, so they are left out of the check.
            if (!label->isVisibleTo(card))
                continue;
            // Labels can sit at different depths in the panel, so their rectangles are mapped to
            // the card before they are compared.
            const QRect r(label->mapTo(card, QPoint(0, 0)), label->size());
            // A wrapping label needs more height the narrower it gets, so it is measured at its
            // present width; the others need their size hint.
            const int needed = label->hasHeightForWidth() ? label->heightForWidth(label->width())
                                                           : label->sizeHint().height();
            if (r.height() < needed || !card->rect().contains(r))
                return false;
            for (const QRect &other : std::as_const(placed)) {
                // Rows that merely touch pass: a label covering y 0 to 9 does not intersect one
                // that starts at y 10.
                if (other.intersects(r))
                    return false;
            }
            placed << r;
        }
        return true;
    };
    QCoreApplication::processEvents();
    EXPECT_TRUE(fits());
    // Taken with no usage set, so it is the height without the usage and cost rows and the
    // baseline for both comparisons below.
    const int opened = view->toolbarPanel()->height();

    // The usage, then the prices with the cost, budget and price rows.
    session->setUsage(used(2'500'000, 2'000'000, 500'000));
    auto *shown = view->toolbarPanel()->findChild<ContextDetailView *>();
    ASSERT_TRUE(test::waitUntil([&] { return shown->findChild<QLabel *>(QStringLiteral("token-usage.budget")); }));
    // Polled rather than checked once, because the rows can exist before the layout has resized
    // the panel around them.
    EXPECT_TRUE(test::waitUntil(fits)) << "the rows are drawn cut or over each other";
    EXPECT_GT(view->toolbarPanel()->height(), opened);

    // And back, when they go.
    session->setUsage(std::nullopt);
    // The height must match exactly, so removed rows may leave neither a gap nor a stretched card
    // behind.
    EXPECT_TRUE(test::waitUntil([&] { return view->toolbarPanel()->height() == opened; }));
}

TEST_F(ContextMeterTest, AClickBeforeLayoutPassesNoPosition)
{
    session->setContextUsage(used(45200));
    // The outer optional tells whether the callback ran, the inner one what it was given. A plain
    // optional could not tell "never called" from "called without a position".
    std::optional<std::optional<qreal>> asked;
    // Built directly and never put in a window or shown, so it has no place from which an anchor
    // could be worked out.
    ContextMeterButton unplaced(*app, *session, [&](std::optional<qreal> anchor) { asked = anchor; });
    unplaced.click();
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, std::nullopt);
}

namespace {

// The first column from `from` on that holds ink: a pixel that stands
// apart from the background, the top left one; -1 without.
int firstInkColumn(const QImage &image, int from = 0)
{
    const QColor background = image.pixelColor(0, 0);
    // The largest difference in any one channel decides, and it must exceed 64, so faint
    // antialiased edges do not count. Against a grey of 240, a grey of 180 is off by 60 and
    // ignored, while 170 is off by 70 and is ink.
    const auto apart = [&](const QColor &c) {
        return std::max({std::abs(c.red() - background.red()), std::abs(c.green() - background.green()),
                         std::abs(c.blue() - background.blue()), std::abs(c.alpha() - background.alpha())})
            > 64;
    };
    for (int x = std::max(0, from); x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (apart(image.pixelColor(x, y)))
                return x;
    return -1;
}

} // namespace

TEST_F(ContextMeterTest, ItsSymbolAndNumberStandFiveApart)
{
    // Drawn by the application's style, as the application draws it.
    test::ScopedScheme scheme(ColorScheme::light);
    show();
    // Moves the pointer to the window's lower left corner, away from the meter, since a hover
    // background would change the pixels being measured.
    QCursor::setPos(window->mapToGlobal(QPoint(5, window->height() - 5)));
    // The two readings use different symbols and texts, whose ink starts at different distances
    // from their edges, so the gap is checked for both.
    const struct {
        const char *reading;
        std::function<void()> set;
    } cases[] = {
        {"the current context", [&] { session->setContextUsage(used(45200)); session->setReportedContextWindow(128000); }},
        {"the cumulative count", [&] { session->setContextUsage(std::nullopt); session->setUsage(used(1234)); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reading);
        c.set();
        ASSERT_TRUE(meterShown());
        QCoreApplication::processEvents();
        ContextMeterButton *shown = meter();
        ASSERT_FALSE(shown->underMouse());
        const QImage drawn = shown->grab().toImage();
        // The symbol and the text each drawn alone at 0 on the same
        // background: how far in from their own left edge their ink starts.
        const auto alone = [&](const std::function<void(QPainter &)> &draw) {
            QImage image(drawn.size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(drawn.pixelColor(0, 0));
            QPainter painter(&image);
            draw(painter);
            // Painting has to be finished before the image's pixels are read.
            painter.end();
            return firstInkColumn(image);
        };
        const QSize box = shown->iconSize();
        const int symbolInset = alone([&](QPainter &p) { p.drawPixmap(0, 0, shown->icon().pixmap(box)); });
        // Uses the button's own font, colour and text, so the blank space before the first glyph
        // is the same as in the button.
        const int textInset = alone([&](QPainter &p) {
            p.setFont(shown->font());
            p.setPen(shown->palette().color(QPalette::ButtonText));
            p.drawText(QRect(QPoint(0, 0), drawn.size()), Qt::AlignLeft | Qt::AlignVCenter, shown->text());
        });
        // Taking the inset off the first ink gives the left edge of the symbol's box. For example,
        // ink at 11 with an inset of 2 puts a 16 wide box at 9 to 25; text ink at 31 with an inset
        // of 1 starts the text at 30, a gap of 5.
        const int symbolLeft = firstInkColumn(drawn) - symbolInset;
        // The search starts at the right edge of the symbol's box, so the symbol's own ink cannot
        // be taken for the text.
        const int textLeft = firstInkColumn(drawn, symbolLeft + box.width()) - textInset;
        EXPECT_EQ(textLeft - (symbolLeft + box.width()), 5) << "from the symbol's box to the text";
    }
}
