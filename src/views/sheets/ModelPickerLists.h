#pragma once

#include "core/ModelCatalog.h"
#include "theme/Theme.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class QAbstractItemModel;

namespace quelvar {

class AppModel;
class ChatSession;

// What the model picker lists and does, without widgets.
namespace ModelPickerLists {

// A model's name: its display name when present (an empty one included),
// else its id.
QString modelName(const BrenvaldiumModel &model);

// The catalog in its order; with `verifiedOnly`, only verified models.
QList<BrenvaldiumModel> codexFiltered(const QList<BrenvaldiumModel> &models, bool verifiedOnly);
// The distinct providers of `filtered`, each at its first occurrence.
QStringList groupedProviders(const QList<BrenvaldiumModel> &filtered);
// A provider section's header: "Other" for the empty provider, else each
// blank-separated word with its first letter upper-case and the rest lower.
QString sectionHeader(const QString &provider);
// The models of `filtered` that match `search`, best first: the larger of
// the name's and the id's fuzzy scores, then the name by Unicode scalars
// after canonical composition; ties keep their order.
QList<BrenvaldiumModel> rankedResults(const QList<BrenvaldiumModel> &filtered, const QString &search);
// The score rankedResults() sorts by; none when neither text matches.
std::optional<int> score(const BrenvaldiumModel &model, const QString &normalizedQuery);
// "Search <N> models", N counting the whole catalog.
QString searchPlaceholder(qsizetype catalogSize);

// Where the keyboard's row goes when its own row left the list: the first
// row that can be chosen at or after `from`, else the last one before it;
// -1 when none can.
int enabledRowNear(const QAbstractItemModel &model, int from);

// The session may still change its model: no thread and not running.
bool canChangeModel(const ChatSession &session);
// A model row's choice: while the session may change, routing off, the
// session's model and its catalog context window; in every case the
// application's default model.
void choose(AppModel &app, ChatSession &session, const BrenvaldiumModel &model);
// The auto row's choice: routing on while the session may change. Whether
// it was taken (the sheet then closes).
bool chooseAuto(ChatSession &session);

// One badge of a model row.
struct Badge {
    QString text;
    QString symbol;
    ThemeColor tint;
};
// The context window, "vision", "thinking", "code" and the compatibility
// badge, each when its condition holds (the last always).
QList<Badge> badges(const BrenvaldiumModel &model);
// The price lines ("$1.25 in", "$10.00 out"); none without a price.
std::optional<QStringList> priceLines(const std::optional<ModelPricing> &pricing);
// The row's accessible name: the model's name and its badges.
QString accessibleName(const BrenvaldiumModel &model);

} // namespace ModelPickerLists

} // namespace quelvar
