/*
 * Adds up the tokens of the listed sessions by model and turns counts into dollar estimates.
 * Prices arrive one model at a time through loadPricing(), which stores them in m_pricing; both
 * estimatedCost() overloads only read that table and give no figure until the model's price is in
 * it. Usage passes through countedTotal() first, and a session whose total is unknown or below 1
 * is left out of sums and estimates alike.
 */
#include "state/AppModel.h"

#include "state/ChatSession.h"

#include <QPointer>

#include <algorithm>

namespace quelvar {

namespace {

constexpr double perMillion = 1'000'000.0;

// Dollars for the counts under `prices`: input and output at their own
// prices, else the counted total at the mean of the two.
double costOf(const ModelPricing &prices, qint64 input, qint64 output, qint64 total)
{
    // One count above zero is enough to choose the split, and `total` then plays no part. At
    // prices 2 and 6, 500,000 in and 100,000 out cost 1.00 + 0.60 = 1.60; a bare total of 600,000
    // costs 4 * 0.6 = 2.40.
    if (input > 0 || output > 0)
        return prices.inputPerMillion * (static_cast<double>(input) / perMillion)
               + prices.outputPerMillion * (static_cast<double>(output) / perMillion);
    return (prices.inputPerMillion + prices.outputPerMillion) * 0.5 * (static_cast<double>(total) / perMillion);
}

} // namespace

// A reported total wins even if it differs from input plus output. Without one, both halves are
// needed: a single half gives none, not a partial sum.
std::optional<qint64> AppModel::countedTotal(const TokenUsage &usage)
{
    if (usage.totalTokens)
        return usage.totalTokens;
    if (usage.inputTokens && usage.outputTokens)
        return *usage.inputTokens + *usage.outputTokens;
    return std::nullopt;
}

QCoro::Task<> AppModel::loadPricing(QString modelID)
{
    // Tested and marked before the request, so simultaneous askers cause
    // one fetch.
    if (modelID.isEmpty() || m_pricing.contains(modelID) || m_pricingInFlight.contains(modelID))
        co_return;
    m_pricingInFlight.insert(modelID);

    // The model may be destroyed while the request runs, so no member is touched after the wait
    // until this pointer has been tested.
    QPointer<AppModel> self(this);
    auto fetching = m_services.fetchPricing(modelID);
    const std::optional<ModelPricing> prices = co_await fetching;
    if (!self)
        co_return;
    if (prices) {
        // Copied after the wait, so prices that other fetches stored meanwhile are kept.
        QHash<QString, ModelPricing> next = m_pricing;
        next.insert(modelID, *prices);
        setPricing(std::move(next));
    }
    // A failed fetch may be asked for again.
    m_pricingInFlight.remove(modelID);
}

QList<AppModel::ModelUsage> AppModel::usageByModel() const
{
    QList<ModelUsage> out;
    // Holds positions in `out`, not pointers, since appending may move the elements.
    QHash<QString, qsizetype> index;
    for (const auto &session : m_sessions) {
        const std::optional<TokenUsage> &usage = session->usage();
        if (!usage)
            continue;
        const std::optional<qint64> total = countedTotal(*usage);
        if (!total || *total < 1)
            continue;
        auto found = index.find(session->modelID());
        if (found == index.end()) {
            found = index.insert(session->modelID(), out.size());
            out.push_back(ModelUsage{session->modelID()});
        }
        ModelUsage &sum = out[*found];
        sum.input += usage->inputTokens.value_or(0);
        sum.output += usage->outputTokens.value_or(0);
        sum.total += *total;
    }
    // Largest total first; models with equal totals stay in the order their first session has in
    // the list.
    std::stable_sort(out.begin(), out.end(), [](const ModelUsage &a, const ModelUsage &b) { return a.total > b.total; });
    return out;
}

std::optional<double> AppModel::estimatedCost(const ModelUsage &usage) const
{
    // None means the price is not loaded, which callers can tell from a cost of zero.
    const auto prices = m_pricing.constFind(usage.id);
    if (prices == m_pricing.cend())
        return std::nullopt;
    return costOf(*prices, usage.input, usage.output, usage.total);
}

std::optional<double> AppModel::estimatedCost(const ChatSession &session) const
{
    const std::optional<TokenUsage> &usage = session.usage();
    if (!usage)
        return std::nullopt;
    const std::optional<qint64> total = countedTotal(*usage);
    if (!total || *total < 1)
        return std::nullopt;
    const auto prices = m_pricing.constFind(session.modelID());
    if (prices == m_pricing.cend())
        return std::nullopt;
    return costOf(*prices, usage->inputTokens.value_or(0), usage->outputTokens.value_or(0), *total);
}

} // namespace quelvar
