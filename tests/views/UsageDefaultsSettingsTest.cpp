/*
 * Drives the usage and defaults settings tabs against a real model whose price and catalog
 * services are answered by an in-memory gateway. Tests put prices or models into that shared
 * gateway, let the model fetch them asynchronously, and then read the tab's summary, labels and
 * pickers. The gateway has to be installed before the model is made, and a fetch has to be waited
 * for before its result is checked. Changes are tested in both directions: input in a tab must
 * reach the model, and a change in the model must reach the tab.
 */
#include "views/settings/DefaultsSettings.h"
#include "views/settings/UsageSettings.h"

#include "AppModelFixture.h"
#include "support/Wait.h"
#include "views/settings/SettingsForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLocale>
#include <QPushButton>
#include <QTest>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// A count left empty stays distinct from zero, which lets the tests tell an incomplete usage from
// one that counted nothing.
TokenUsage usage(std::optional<qint64> input, std::optional<qint64> output, std::optional<qint64> total = {})
{
    TokenUsage u;
    u.inputTokens = input;
    u.outputTokens = output;
    u.totalTokens = total;
    return u;
}

// Prices and catalogs the model's services hand out; a catalog fetch waits
// until `releaseCatalog` is set.
struct Gateway {
    QHash<QString, ModelPricing> prices;
    QList<BrenvaldiumModel> catalog;
    // A fetch waits only while this is true and `releaseCatalog` is false, so with the defaults it
    // passes straight through.
    bool holdCatalog = false;
    bool releaseCatalog = false;
    int catalogFetches = 0;
};

// The gateway is taken by value so that the coroutine's own frame keeps it alive while the fetch
// is suspended.
QCoro::Task<std::optional<ModelPricing>> fetchPrice(std::shared_ptr<Gateway> gateway, QString id)
{
    co_await Clock::current()->sleep(std::chrono::milliseconds(1));
    // The lookup comes after the sleep, so it sees the prices as they are then. An unknown id
    // gives no price at all, not a default-made one.
    if (!gateway->prices.contains(id))
        co_return std::nullopt;
    co_return gateway->prices.value(id);
}

QCoro::Task<BrenvaldiumAPI::FetchModelsResult> fetchCatalog(std::shared_ptr<Gateway> gateway)
{
    ++gateway->catalogFetches;
    // Both flags are read again on each pass, so a test can release a fetch that is already
    // waiting.
    while (gateway->holdCatalog && !gateway->releaseCatalog)
        co_await Clock::current()->sleep(std::chrono::milliseconds(5));
    BrenvaldiumAPI::FetchModelsResult result;
    // The catalog is copied only once the wait is over, so a test may still fill it while the
    // fetch is held.
    result.models.assign(gateway->catalog.begin(), gateway->catalog.end());
    co_return result;
}

BrenvaldiumModel model(const QString &id, const QString &name)
{
    BrenvaldiumModel m;
    m.id = id;
    m.displayName = name;
    return m;
}

// Each fetch lambda holds a share of the gateway and passes it to the coroutine as an argument, so
// a running fetch does not depend on the lambda's captures. The two Codex lookups find nothing,
// which keeps the tests independent of what the machine has installed.
AppModel::Services servicesOver(const std::shared_ptr<Gateway> &g)
{
    AppModel::Services s;
    s.fetchPricing = [g](QString id) { return fetchPrice(g, std::move(id)); };
    s.fetchModels = [g](bool) { return fetchCatalog(g); };
    s.bundledCodexCandidates = [] { return QStringList(); };
    s.locateCodex = [](const std::optional<QString> &) { return std::optional<QString>(); };
    return s;
}

// Installed before the fixture makes its model, so the model's start-up
// already talks to the fake gateway.
struct FakeGatewayFirst {
    std::shared_ptr<Gateway> gateway = std::make_shared<Gateway>();
    AppModel::ScopedServices services{servicesOver(gateway)};
};

// Bases are built in the order listed and destroyed in reverse, so the fake services are in place
// before the fixture's constructor runs and are still there when its destructor does.
class SettingsTabsTest : private FakeGatewayFirst, public AppModelFixture {
protected:
    SettingsTabsTest()
    {
        // The fixture's model talks to no gateway; this one starts against the
        // fake gateway installed above.
        app.reset();
        // The old model was reset first because the new one is fully built before the assignment;
        // without that step two models would be alive at once.
        app = std::make_unique<AppModel>(memoryPorts());
        app->setRoute(AppModel::Route::main);
        repo = addFolder(QStringLiteral("quelvar"));
        // Lets the start-up catalog fetch finish, so that a test which holds the catalog later
        // begins with no fetch under way.
        waitUntil([&] { return !app->modelsLoading(); });
        // The expected texts use a comma between thousands and a point for decimals. The default
        // locale is global to the process, so the destructor puts the C locale back.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    ~SettingsTabsTest() override { QLocale::setDefault(QLocale::c()); }
    using FakeGatewayFirst::gateway;

    // A listed session on `modelID` with `counts`; the newest is listed first.
    std::shared_ptr<ChatSession> session(const QString &title, const QString &modelID,
                                         std::optional<TokenUsage> counts)
    {
        auto s = app->createSession(repo, false, true);
        s->setTitle(title);
        s->setModelID(modelID);
        s->setUsage(counts);
        return s;
    }
    // The second pass picks up work that was queued while the first one ran.
    void settle() { QCoreApplication::processEvents(); QCoreApplication::processEvents(); }
    // Collects the labels that are not hidden below `w`. Visibility is judged relative to `w`, so
    // a label inside a hidden section is left out.
    QStringList texts(QWidget *w) const
    {
        QStringList out;
        for (auto *label : w->findChildren<QLabel *>())
            if (label->isVisibleTo(w) && !label->text().isEmpty())
                out << label->text();
        return out;
    }

    Repository repo;
};

} // namespace

// ---- Usage

TEST_F(SettingsTabsTest, NoUsageShowsZeroesAndOnlyTheEmptyText)
{
    // Input without output is not a complete count, so these 500 tokens must not appear in the
    // total.
    session(QStringLiteral("Input only"), QStringLiteral("openai/gpt-5"), usage(500, std::nullopt));
    session(QStringLiteral("No usage"), QStringLiteral("openai/gpt-5"), std::nullopt);
    UsageSettings tab(*app);
    tab.show();
    settle();
    const QStringList shown = texts(&tab);
    EXPECT_EQ(tab.findChild<QLabel *>(QStringLiteral("usage.total-tokens"))->text(), QStringLiteral("0"));
    EXPECT_EQ(tab.findChild<QLabel *>(QStringLiteral("usage.estimated-spend"))->text(), QStringLiteral("≈ $0.00"));
    EXPECT_TRUE(shown.contains(QStringLiteral("No usage yet — run a session and it shows up here.")));
    EXPECT_TRUE(tab.summary().topSessions.isEmpty());
    EXPECT_TRUE(tab.findChildren<UsageBar *>().isEmpty());

    // Input and output without a total count; a later change shows at once.
    app->sessions().first()->setUsage(usage(1200, 34));
    settle();
    // The first session in the list is the newest, "No usage", and it now counts 1,200 + 34 =
    // 1,234. The other session's 500 input tokens still add nothing.
    EXPECT_EQ(tab.findChild<QLabel *>(QStringLiteral("usage.total-tokens"))->text(), QStringLiteral("1,234"));
    EXPECT_FALSE(texts(&tab).contains(QStringLiteral("No usage yet — run a session and it shows up here.")));
}

TEST_F(SettingsTabsTest, PricesTurnTokenBarsIntoCostBars)
{
    // The three models use 1,000,000, 200,000 and 1,000,000 tokens, the last given only as a
    // total.
    session(QStringLiteral("Big unpriced"), QStringLiteral("acme/big"), usage(900'000, 100'000));
    session(QStringLiteral("Priced"), QStringLiteral("openai/gpt-5"), usage(100'000, 100'000));
    session(QStringLiteral("Total only"), QStringLiteral("openai/mini"), usage(std::nullopt, std::nullopt, 1'000'000));
    UsageSettings tab(*app);
    tab.show();
    settle();
    // Builds the map anew from the current summary on each call. A map that was kept, such as
    // `rows` below, does not follow later changes.
    const auto byID = [&tab] {
        QHash<QString, UsageSummary::ModelRow> rows;
        for (const auto &row : tab.summary().models)
            rows.insert(row.usage.id, row);
        return rows;
    };
    ASSERT_EQ(tab.summary().models.size(), 3);
    // Before prices: no costs, bars by tokens.
    for (const auto &row : tab.summary().models)
        EXPECT_FALSE(row.cost);
    EXPECT_DOUBLE_EQ(byID()[QStringLiteral("acme/big")].fraction, 1.0);
    EXPECT_DOUBLE_EQ(byID()[QStringLiteral("openai/mini")].fraction, 1.0);
    // Bars are relative to the largest model: 200,000 / 1,000,000 = 0.2. Two models tie for the
    // largest, so both are full.
    EXPECT_DOUBLE_EQ(byID()[QStringLiteral("openai/gpt-5")].fraction, 0.2);
    EXPECT_EQ(tab.findChildren<UsageBar *>().size(), 3);
    EXPECT_EQ(tab.findChild<QLabel *>(QStringLiteral("usage.estimated-spend"))->text(), QStringLiteral("≈ $0.00"));

    // Prices arrive for two models when the tab is shown again.
    gateway->prices.insert(QStringLiteral("openai/gpt-5"), ModelPricing{1.0, 10.0, {}});
    gateway->prices.insert(QStringLiteral("openai/mini"), ModelPricing{2.0, 4.0, {}});
    tab.hide();
    tab.show();
    // Waits for both prices and for the tab to have worked them in, since the model can hold the
    // prices before the summary is computed again.
    ASSERT_TRUE(waitUntil([&] { return app->pricing().size() == 2 && tab.summary().estimatedSpend > 0; }));
    settle();
    const auto rows = byID();
    EXPECT_DOUBLE_EQ(*rows[QStringLiteral("openai/gpt-5")].cost, 1.1);  // 0.1 + 1.0
    // With only a total there is no split into input and output, so the mean of 2.0 and 4.0
    // applies to the one million tokens.
    EXPECT_DOUBLE_EQ(*rows[QStringLiteral("openai/mini")].cost, 3.0);   // the mean price
    EXPECT_FALSE(rows[QStringLiteral("acme/big")].cost);
    // The unpriced model is measured by its tokens, so it still leads.
    EXPECT_DOUBLE_EQ(rows[QStringLiteral("acme/big")].fraction, 1.0);
    // 1.10 + 3.00 = 4.10; the model without a price adds nothing to the spend.
    EXPECT_EQ(tab.findChild<QLabel *>(QStringLiteral("usage.estimated-spend"))->text(), QStringLiteral("≈ $4.10"));
    EXPECT_TRUE(texts(&tab).contains(QStringLiteral("≈ $3.00")));
}

TEST_F(SettingsTabsTest, TopSessionsAreTheSixCostliestInListOrderOnTies)
{
    // Both prices are one dollar per million tokens, so a session's cost in dollars is its token
    // count divided by a million.
    gateway->prices.insert(QStringLiteral("m"), ModelPricing{1.0, 1.0, {}});
    app->loadPricing(QStringLiteral("m"));
    ASSERT_TRUE(waitUntil([&] { return app->pricing().contains(QStringLiteral("m")); }));
    // Created oldest first, so listed in reverse: h g f e d c b a.
    const std::pair<const char *, qint64> made[] = {{"a", 4000},      {"b", 12'500'000}, {"c", 1'000'000},
                                                    {"d", 500'000},   {"e", 1'000'000},  {"f", 2'000'000},
                                                    {"g", 3'000'000}, {"h", 0}};
    for (const auto &[title, tokens] : made)
        session(QString::fromLatin1(title), QStringLiteral("m"), usage(std::nullopt, std::nullopt, tokens));
    UsageSettings tab(*app);
    tab.show();
    settle();
    QStringList titles;
    QStringList costs;
    for (const auto &row : tab.summary().topSessions) {
        titles << row.title;
        costs << formattedUSD(row.cost);
    }
    // "a" is the seventh, "h" has no counted usage.
    EXPECT_EQ(titles, (QStringList{"b", "g", "f", "e", "c", "d"}));
    EXPECT_EQ(costs.first(), QStringLiteral("$12.50"));
    EXPECT_TRUE(texts(&tab).contains(QStringLiteral("≈ $12.50")));
    EXPECT_TRUE(texts(&tab).contains(QStringLiteral("quelvar · m")));

    // A model's cost under a cent has four decimals.
    for (const auto &s : app->sessions())
        s->setUsage(s->title() == QStringLiteral("a") ? std::optional(usage(std::nullopt, std::nullopt, 4000))
                                                      : std::nullopt);
    settle();
    // Only "a" still has usage: 4,000 tokens at one dollar per million make 0.004 dollars, which
    // two decimals would show as nothing.
    EXPECT_TRUE(texts(&tab).contains(QStringLiteral("≈ $0.0040")));
}

TEST_F(SettingsTabsTest, BarsFillByShareWithASliverForZero)
{
    // On a width of 200, a share of 0.001 would fill 0.2, so it is raised to the same minimum of 3
    // that a zero share gets.
    for (const auto &[fraction, expected] : {std::pair{1.0, 200.0}, {0.5, 100.0}, {0.0, 3.0}, {0.001, 3.0}})
        EXPECT_DOUBLE_EQ(UsageBar::fillWidth(fraction, 200), expected) << fraction;
}

TEST_F(SettingsTabsTest, BudgetFieldWritesTheModelAndOffClearsIt)
{
    // A budget of zero means no budget, and in that state the Off button is hidden.
    app->setSessionBudget(0);
    UsageSettings tab(*app);
    tab.show();
    auto *field = tab.findChild<QDoubleSpinBox *>(QStringLiteral("usage.budget"));
    QPushButton *off = nullptr;
    for (auto *b : tab.findChildren<QPushButton *>())
        if (b->text() == QStringLiteral("Off"))
            off = b;
    ASSERT_TRUE(field && off);
    EXPECT_FALSE(off->isVisible());
    EXPECT_EQ(field->prefix(), QStringLiteral("$"));
    EXPECT_EQ(field->decimals(), 2);

    // With the whole text selected, the typed digits replace the old value instead of being added
    // to it.
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("250"));
    // The budget is written as the digits are typed; neither Enter nor a loss of focus is needed.
    EXPECT_DOUBLE_EQ(app->sessionBudget(), 250.0);
    EXPECT_TRUE(off->isVisible());
    app->setSessionBudget(12'345.5);
    EXPECT_DOUBLE_EQ(field->value(), 12'345.5);
    // Read back to show that the field, updated from the model, did not write a changed value in
    // return.
    EXPECT_DOUBLE_EQ(app->sessionBudget(), 12'345.5);

    QTest::mouseClick(off, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(app->sessionBudget(), 0.0);
    EXPECT_FALSE(off->isVisible());
    EXPECT_DOUBLE_EQ(field->value(), 0.0);
}

// ---- Defaults

TEST_F(SettingsTabsTest, ModelPickerForEmptyAndLoadedCatalogs)
{
    // Set before the tab exists, because showing it starts the fetch that has to stay pending for
    // the checks on the disabled button and the empty picker.
    gateway->holdCatalog = true;
    app->setModels({});
    app->setSelectedModelID({});
    DefaultsSettings tab(*app);
    tab.show();
    auto *picker = tab.findChild<QComboBox *>(QStringLiteral("defaults.model"));
    QPushButton *refresh = nullptr;
    for (auto *b : tab.findChildren<QPushButton *>())
        if (b->text() == QStringLiteral("Refresh model catalog"))
            refresh = b;
    ASSERT_TRUE(picker && refresh);
    // Showing the tab started a fetch, which holds the button off.
    ASSERT_TRUE(waitUntil([&] { return app->modelsLoading(); }));
    EXPECT_FALSE(refresh->isEnabled());
    // An empty catalog leaves one entry in the picker: a hint when no model is selected, or the
    // stored id itself when there is one.
    EXPECT_EQ(picker->count(), 1);
    EXPECT_EQ(picker->currentText(), QStringLiteral("Load models first"));

    app->setSelectedModelID(QStringLiteral("openai/stored"));
    EXPECT_EQ(picker->count(), 1);
    EXPECT_EQ(picker->currentText(), QStringLiteral("openai/stored"));

    gateway->catalog = {model(QStringLiteral("a/one"), QStringLiteral("One")),
                        model(QStringLiteral("b/two"), QStringLiteral("Two"))};
    // Released only after the catalog is filled, since the waiting fetch copies the list as soon
    // as it sees this flag.
    gateway->releaseCatalog = true;
    ASSERT_TRUE(waitUntil([&] { return !app->modelsLoading(); }));
    EXPECT_TRUE(refresh->isEnabled());
    // The refill drops the entry that held the stored id, leaving the two models of the catalog,
    // shown by display name.
    EXPECT_EQ(picker->count(), 2);
    EXPECT_EQ(picker->itemText(0), QStringLiteral("One"));

    // A stored model the catalog lacks selects nothing, and the refill
    // wrote nothing back.
    app->setSelectedModelID(QStringLiteral("gone/model"));
    EXPECT_EQ(picker->currentIndex(), -1);
    EXPECT_EQ(app->selectedModelID(), QStringLiteral("gone/model"));

    picker->setFocus();
    // A key press counts as the user's choice, so unlike the refill it does write the model. End
    // goes to the last entry even though nothing was selected.
    QTest::keyClick(picker, Qt::Key_End);
    EXPECT_EQ(app->selectedModelID(), QStringLiteral("b/two"));
}

TEST_F(SettingsTabsTest, PickersStoreRawValuesAndTheFootersFollow)
{
    // The starting values differ from the last entry of each picker, so that each End key below
    // makes a real change.
    app->setSandbox(SandboxMode::workspaceWrite);
    app->setEngineKind(EngineKind::appServer);
    app->setApprovalPolicy(ApprovalPolicy::onRequest);
    // Made before the defaults change, so the checks at the end can show that new defaults leave
    // an existing session alone.
    auto existing = session(QStringLiteral("Existing"), QStringLiteral("m"), std::nullopt);
    const SandboxMode existingSandbox = existing->sandbox();
    DefaultsSettings tab(*app);
    tab.show();

    auto *sandbox = tab.findChild<QComboBox *>(QStringLiteral("defaults.sandbox"));
    sandbox->setFocus();
    QTest::keyClick(sandbox, Qt::Key_End);
    EXPECT_EQ(app->sandbox(), SandboxMode::dangerFullAccess);
    // The stored setting is the mode's text, not the number of the enum value.
    EXPECT_EQ(app->defaults().value(QLatin1String(AppModel::sandboxKey)).toString(),
              QStringLiteral("danger-full-access"));
    EXPECT_TRUE(texts(&tab).contains(
        QStringLiteral("No sandbox. The agent can run any command with full access. Use with care.")));

    auto *engine = tab.findChild<QComboBox *>(QStringLiteral("defaults.engine"));
    engine->setFocus();
    QTest::keyClick(engine, Qt::Key_End);
    auto *approvals = tab.findChild<QComboBox *>(QStringLiteral("defaults.approvals"));
    approvals->setFocus();
    QTest::keyClick(approvals, Qt::Key_End);
    EXPECT_EQ(app->engineKind(), EngineKind::exec);
    EXPECT_EQ(app->approvalPolicy(), ApprovalPolicy::never);
    const QString footer =
        QStringLiteral("Runs each turn to completion with the chosen sandbox — no approval prompts.\n\n"
                       "The agent never pauses for approval. Fully autonomous.\n\n"
                       "With isolation on, each new session works in its own git worktree (a separate branch) so "
                       "parallel sessions never clash. Off by default — sessions edit your repo directly.");
    // One label carries the texts for engine, approvals and isolation together, so it matches only
    // if it followed both pickers.
    EXPECT_TRUE(texts(&tab).contains(footer));

    auto *isolate = tab.findChild<QCheckBox *>(QStringLiteral("defaults.isolate"));
    app->setIsolateSessions(false);
    // Clicks near the left edge, where the box itself is. A check box stretched across the form
    // does not react to clicks beyond its label, so its centre could miss.
    QTest::mouseClick(isolate, Qt::LeftButton, {}, QPoint(8, isolate->height() / 2));
    EXPECT_TRUE(app->isolateSessions());
    EXPECT_TRUE(app->defaults().value(QLatin1String(AppModel::isolateSessionsKey)).toBool());
    EXPECT_EQ(existing->sandbox(), existingSandbox);
    EXPECT_FALSE(existing->worktreePath().has_value());
}
