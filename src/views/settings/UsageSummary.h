#pragma once

#include "state/AppModel.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace quelvar {

// What the Usage tab shows, worked out from the application model without
// any widget: the token total, the estimated spend, one row per model with
// its bar share, and the costliest sessions.
struct UsageSummary {
    struct ModelRow {
        AppModel::ModelUsage usage;
        std::optional<double> cost;
        // Share of the largest row value (its cost, else its tokens), 0 to 1.
        double fraction = 0;
    };
    struct SessionRow {
        QUuid id;
        QString title;
        // "<repository name> · <short model name>"
        QString detail;
        double cost = 0;
    };

    static constexpr int topSessionLimit = 6;

    qint64 totalTokens = 0;
    double estimatedSpend = 0;
    QList<ModelRow> models;
    QList<SessionRow> topSessions;

    static UsageSummary of(const AppModel &app);
};

} // namespace quelvar
