/*
 * Tests how model prices are fetched and how they turn token usage into dollar estimates. The fake
 * price service records each request at once and answers later on the manual clock, so a test can
 * look at the model while a request is in flight. The estimate and summary tests put sessions into
 * the fake storage, let a new model load them and then give each its usage. Prices there are set
 * directly, without a fetch.
 */
#include "AppModelTest.h"

#include <QSignalSpy>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// The price service: answers after `delaySeconds` on the manual clock.
struct FakePrices {
    // A model missing here is answered with nullopt, which the application model treats as a
    // failed fetch.
    QHash<QString, ModelPricing> known;
    double delaySeconds = 1;
    // Requests in the order they came, repeats included.
    QStringList asked;
};

// Both parameters are taken by value because the coroutine suspends: references could outlast what
// they refer to.
QCoro::Task<std::optional<ModelPricing>> fakeFetchPricing(std::shared_ptr<FakePrices> prices, QString modelID)
{
    // Recorded before the wait, so tests can check what was asked before the clock moves.
    prices->asked << modelID;
    co_await Clock::current()->sleep(seconds(prices->delaySeconds));
    if (!prices->known.contains(modelID))
        co_return std::nullopt;
    co_return prices->known.value(modelID);
}

// Arguments are input, output, total. nullopt means not reported, which the estimates treat
// differently from zero.
TokenUsage usage(std::optional<qint64> input, std::optional<qint64> output, std::optional<qint64> total)
{
    TokenUsage u;
    u.inputTokens = input;
    u.outputTokens = output;
    u.totalTokens = total;
    return u;
}

// The first two numbers are dollars per million input and output tokens, as the sums below show.
const ModelPricing examplePrices{1.25, 10.0, 0.125};

class AppModelPricingTest : public AppModelTest {
protected:
    AppModel::Services services()
    {
        AppModel::Services s;
        auto p = prices;
        s.fetchPricing = [p](QString id) { return fakeFetchPricing(p, std::move(id)); };
        s.bundledCodexCandidates = [] { return QStringList(); };
        s.locateCodex = [](const std::optional<QString> &) { return std::optional<QString>(); };
        return s;
    }

    // A model with one stored session per (model, usage) pair, in order.
    std::unique_ptr<AppModel> modelWithSessions(const QList<std::pair<QString, std::optional<TokenUsage>>> &list)
    {
        const Repository repo = Repository::fromPath(QStringLiteral("/nonexistent/pricing"));
        for (const auto &entry : list) {
            SessionSnapshot s = storedSession(repo, entry.first);
            s.modelID = entry.first;
            // Storage has to be filled before makeModel(), which loads the sessions as it builds
            // the model.
            storage->stored.push_back(s);
        }
        // Usage is matched to sessions by index, which relies on loading to keep the stored order.
        auto app = makeModel();
        for (qsizetype i = 0; i < list.size(); ++i)
            app->sessions()[i]->setUsage(list[i].second);
        return app;
    }

    std::shared_ptr<FakePrices> prices = std::make_shared<FakePrices>();
    // Must stay below prices, which services() copies while the members are being initialised.
    AppModel::ScopedServices scopedServices{services()};
};

TEST_F(AppModelPricingTest, PricesAreFetchedOncePerModelAndRetriedAfterFailure)
{
    prices->known.insert(QStringLiteral("a/m"), examplePrices);
    auto app = makeModel();
    QSignalSpy changed(app.get(), &AppModel::pricingChanged);

    // An empty model ID is not asked for, as the list of requests below shows.
    app->loadPricing(QString());
    app->loadPricing(QStringLiteral("a/m"));
    app->loadPricing(QStringLiteral("a/m")); // in flight
    app->loadPricing(QStringLiteral("b/unpriced"));
    EXPECT_EQ(prices->asked, (QStringList{"a/m", "b/unpriced"}));

    advance(1);
    EXPECT_EQ(app->pricing().value(QStringLiteral("a/m")), examplePrices);
    EXPECT_FALSE(app->pricing().contains(QStringLiteral("b/unpriced")));
    // One signal for two answers: the failed one changes no price.
    EXPECT_EQ(changed.count(), 1);

    app->loadPricing(QStringLiteral("a/m")); // known
    app->loadPricing(QStringLiteral("b/unpriced")); // failed before: asked again
    EXPECT_EQ(prices->asked, (QStringList{"a/m", "b/unpriced", "b/unpriced"}));
    // Lets the repeated request answer while the model is still there.
    advance(1);
}

TEST_F(AppModelPricingTest, SessionEstimates)
{
    // Prices are per million tokens. 5,000 tokens at the mean (1.25 + 10) / 2 = 5.625 give
    // 0.028125. A million input and 100,000 output give 1.25 + 1.00 = 2.25. With total and input
    // only, 400,000 × 1.25 gives 0.5 and the other 500,000 tokens are left out.
    const struct {
        const char *name;
        std::optional<TokenUsage> usage;
        std::optional<double> dollars;
    } cases[] = {
        {"only a total: the mean price", usage(0, 0, 5000), 0.028125},
        {"input and output", usage(1'000'000, 100'000, std::nullopt), 2.25},
        {"total and input only: input alone", usage(400'000, std::nullopt, 900'000), 0.5},
        {"input only, no total: nothing counted", usage(400'000, std::nullopt, std::nullopt), std::nullopt},
        {"zero total", usage(10, 10, 0), std::nullopt},
        {"no usage", std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // modelWithSessions() appends to the storage, so the previous row's session has to go
        // first.
        storage->stored.clear();
        auto app = modelWithSessions({{QStringLiteral("a/m"), c.usage}});
        EXPECT_EQ(app->estimatedCost(*app->sessions()[0]), std::nullopt); // no prices yet
        app->setPricing({{QStringLiteral("a/m"), examplePrices}});
        const std::optional<double> cost = app->estimatedCost(*app->sessions()[0]);
        // An ASSERT, so a mismatch ends the test before an empty optional is dereferenced.
        ASSERT_EQ(cost.has_value(), c.dollars.has_value());
        if (cost) {
            EXPECT_DOUBLE_EQ(*cost, *c.dollars);
        }
    }
}

TEST_F(AppModelPricingTest, UsageIsSummedPerModelLargestFirst)
{
    auto app = modelWithSessions({
        {QStringLiteral("a/small"), usage(100, 50, std::nullopt)},
        {QStringLiteral("b/large"), usage(1000, 500, 2000)},
        {QStringLiteral("a/small"), usage(std::nullopt, std::nullopt, 300)},
        {QStringLiteral("c/unused"), usage(5, 5, 0)},
        {QString(), usage(1, 1, 7)},
    });
    // Sorted by total. A session without a total counts input plus output, so a/small has 100 + 50
    // + 300 = 450. c/unused has a total of zero and drops out, while an empty model ID keeps its
    // own row.
    const QList<AppModel::ModelUsage> expected{
        {QStringLiteral("b/large"), 1000, 500, 2000},
        {QStringLiteral("a/small"), 100, 50, 450},
        {QString(), 1, 1, 7},
    };
    EXPECT_EQ(app->usageByModel(), expected);

    app->setPricing({{QStringLiteral("b/large"), examplePrices}});
    // 1,000 and 500 tokens are 0.001 and 0.0005 million: 0.00125 + 0.005 = 0.00625 dollars.
    EXPECT_DOUBLE_EQ(*app->estimatedCost(expected[0]), 1.25 * 0.001 + 10.0 * 0.0005);
    EXPECT_EQ(app->estimatedCost(expected[1]), std::nullopt);
    // A priced model with no tokens costs 0.0 here, unlike a session with a zero total, which has
    // no estimate.
    EXPECT_EQ(app->estimatedCost(AppModel::ModelUsage{QStringLiteral("b/large"), 0, 0, 0}), 0.0);
}

} // namespace
