#pragma once

#include "core/ModelCatalog.h"

#include <QString>
#include <QStringView>

#include <vector>

namespace quelvar {

// Picks the model for the first prompt of an automatically routed session: a
// prompt that looks like real work keeps the default model; a light ask goes
// to a fast, cheap model of the catalog when there is one.
namespace ModelRouter {

struct Decision {
    QString modelID;
    QString reason;

    bool operator==(const Decision &) const = default;
};

// `catalog` in the order the application holds it; `prompt` already trimmed.
Decision route(QStringView prompt, const std::vector<BrenvaldiumModel> &catalog, const QString &defaultModelID);

// True when the prompt looks like real work: more than 240 user-perceived
// characters, a code fence, or one of the work keywords.
bool isHeavy(QStringView prompt);

} // namespace ModelRouter

} // namespace quelvar
