/*
 * Works out the Usage tab's figures in two passes over the application model. The pass over the
 * sessions gives the token total and the costliest sessions; the pass over the usage by model
 * gives the spend and the bar shares.
 */
#include "views/settings/UsageSummary.h"

#include "core/ShortModelName.h"
#include "state/ChatSession.h"

#include <algorithm>

namespace quelvar {

UsageSummary UsageSummary::of(const AppModel &app)
{
    UsageSummary summary;
    for (const auto &session : app.sessions()) {
        if (const auto &usage = session->usage())
            summary.totalTokens += AppModel::countedTotal(*usage).value_or(0);
        // A session without an estimate is left out of the ranking rather than listed at 0.
        if (const std::optional<double> cost = app.estimatedCost(*session))
            summary.topSessions.append({session->id(), session->title(),
                                        session->repo().name + QStringLiteral(" · ") +
                                            shortModelName(session->modelID()),
                                        *cost});
    }
    // Largest first; equal costs keep the session list's order.
    std::stable_sort(summary.topSessions.begin(), summary.topSessions.end(),
                     [](const SessionRow &a, const SessionRow &b) { return a.cost > b.cost; });
    if (summary.topSessions.size() > topSessionLimit)
        summary.topSessions.resize(topSessionLimit);

    double largest = 0;
    for (const AppModel::ModelUsage &usage : app.usageByModel()) {
        ModelRow row{usage, app.estimatedCost(usage), 0};
        summary.estimatedSpend += row.cost.value_or(0);
        // Holds the raw value until the largest is known; the loop below turns it into a share.
        // Costs of $4 and $1 end up as 1 and 0.25.
        row.fraction = row.cost.value_or(static_cast<double>(usage.total));
        largest = std::max(largest, row.fraction);
        summary.models.append(row);
    }
    for (ModelRow &row : summary.models)
        row.fraction = largest > 0 ? row.fraction / largest : 0;
    return summary;
}

} // namespace quelvar
