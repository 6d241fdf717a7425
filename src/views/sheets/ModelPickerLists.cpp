/*
 * Turns the model catalog into what the picker shows and applies a choice to the session and the
 * application. Filtering comes first; its result is then either grouped by provider or, for a
 * search, scored and ranked. The functions keep no state of their own, so the caller must run them
 * again when the catalog or the session changes.
 */
#include "views/sheets/ModelPickerLists.h"

#include "core/FuzzyMatch.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"

#include <QAbstractItemModel>

#include <algorithm>

namespace quelvar::ModelPickerLists {

namespace {

// Composition makes an e followed by U+0301 equal to the single U+00E9. Whole scalars put U+FF21
// before U+1F600; UTF-16 units would order them the other way, as the latter starts with 0xD83D.
QList<uint> scalarKey(const QString &text)
{
    return text.normalized(QString::NormalizationForm_C).toUcs4();
}

} // namespace

QString modelName(const BrenvaldiumModel &model)
{
    return model.displayName ? *model.displayName : model.id;
}

QList<BrenvaldiumModel> codexFiltered(const QList<BrenvaldiumModel> &models, bool verifiedOnly)
{
    if (!verifiedOnly)
        return models;
    QList<BrenvaldiumModel> out;
    for (const BrenvaldiumModel &model : models)
        if (model.harnessCompatibility() == HarnessCompatibility::verified)
            out << model;
    return out;
}

// The empty provider counts as a group like the others. Providers A, B, A give A, B.
QStringList groupedProviders(const QList<BrenvaldiumModel> &filtered)
{
    QStringList out;
    for (const BrenvaldiumModel &model : filtered) {
        const QString provider = model.provider();
        if (!out.contains(provider))
            out << provider;
    }
    return out;
}

QString sectionHeader(const QString &provider)
{
    if (provider.isEmpty())
        return QStringLiteral("Other");
    // Only blanks start a new word, and its first character uses up the capital whatever it is:
    // "3D z-AI" becomes "3d Z-ai".
    QString out = provider.toLower();
    bool wordStart = true;
    for (QChar &c : out) {
        if (c.isSpace()) {
            wordStart = true;
        } else if (wordStart) {
            c = c.toUpper();
            wordStart = false;
        }
    }
    return out;
}

// The query must already be normalized; the model's own texts are normalized here. A model that
// matches by one text only gets that text's score.
std::optional<int> score(const BrenvaldiumModel &model, const QString &normalizedQuery)
{
    const std::optional<int> byName =
        FuzzyMatch::scoreNormalized(normalizedQuery, FuzzyMatch::normalize(modelName(model)));
    const std::optional<int> byID = FuzzyMatch::scoreNormalized(normalizedQuery, FuzzyMatch::normalize(model.id));
    if (byName && byID)
        return std::max(*byName, *byID);
    return byName ? byName : byID;
}

QList<BrenvaldiumModel> rankedResults(const QList<BrenvaldiumModel> &filtered, const QString &search)
{
    const QString query = FuzzyMatch::normalize(search);
    struct Scored {
        int score;
        QList<uint> name;
        const BrenvaldiumModel *model;
    };
    // The entries point into `filtered`, which must stay unchanged until the models are copied out
    // below.
    std::vector<Scored> scored;
    scored.reserve(size_t(filtered.size()));
    for (const BrenvaldiumModel &model : filtered)
        if (const std::optional<int> s = score(model, query))
            scored.push_back({*s, scalarKey(modelName(model)), &model});
    // Scores 5, 9, 5 for the names B, C, A give C, A, B.
    std::stable_sort(scored.begin(), scored.end(), [](const Scored &a, const Scored &b) {
        if (a.score != b.score)
            return a.score > b.score;
        return a.name < b.name;
    });
    QList<BrenvaldiumModel> out;
    out.reserve(qsizetype(scored.size()));
    for (const Scored &s : scored)
        out << *s.model;
    return out;
}

QString searchPlaceholder(qsizetype catalogSize)
{
    return catalogSize == 1 ? QStringLiteral("Search 1 model") : QStringLiteral("Search %1 models").arg(catalogSize);
}

bool canChangeModel(const ChatSession &session)
{
    return !session.threadId() && session.status() != SessionStatus::running;
}

void choose(AppModel &app, ChatSession &session, const BrenvaldiumModel &model)
{
    if (canChangeModel(session)) {
        session.setAutoRoute(false);
        session.setModelID(model.id);
        // The agent's compaction limit follows the model now, not at the
        // next catalog load.
        session.setAdvertisedContextWindow(app.catalogContextWindow(model.id));
    }
    // Outside the condition on purpose of the lock: for a session that can no longer change, the
    // choice still sets the default for the application.
    app.setSelectedModelID(model.id);
}

bool chooseAuto(ChatSession &session)
{
    if (!canChangeModel(session))
        return false;
    session.setAutoRoute(true);
    return true;
}

// The order matters: the row's delegate paints from the front and stops at the first pill that
// does not fit, so the last badges are the first to go.
QList<Badge> badges(const BrenvaldiumModel &model)
{
    QList<Badge> out;
    if (const std::optional<QString> context = model.contextWindowLabel())
        out << Badge{*context, QStringLiteral("rectangle.compress.vertical"), ColorRole::textSecondary};
    if (model.capabilities) {
        if (model.capabilities->imageInput && model.capabilities->imageInput->isSupported())
            out << Badge{QStringLiteral("vision"), QStringLiteral("photo"), ColorRole::calm};
        if (model.capabilities->thinking && model.capabilities->thinking->isSupported())
            out << Badge{QStringLiteral("thinking"), QStringLiteral("brain"), ColorRole::accentSecondary};
    }
    if (model.id.contains(u"codex", Qt::CaseInsensitive))
        out << Badge{QStringLiteral("code"), QStringLiteral("chevron.left.forwardslash.chevron.right"),
                     ColorRole::accent};
    switch (model.harnessCompatibility()) {
    case HarnessCompatibility::verified:
        out << Badge{QStringLiteral("verified"), QStringLiteral("checkmark.seal.fill"), ColorRole::success};
        break;
    case HarnessCompatibility::compatible:
        out << Badge{QStringLiteral("compatible"), QStringLiteral("checkmark.circle"), ColorRole::textTertiary};
        break;
    case HarnessCompatibility::unverified:
        out << Badge{QStringLiteral("unverified"), QStringLiteral("questionmark.circle"), ColorRole::textTertiary};
        break;
    }
    return out;
}

// The delegate reads these by position, so a price must give exactly three lines in this order.
std::optional<QStringList> priceLines(const std::optional<ModelPricing> &pricing)
{
    if (!pricing)
        return std::nullopt;
    return QStringList{ModelPricing::dollars(pricing->inputPerMillion) + QStringLiteral(" in"),
                       ModelPricing::dollars(pricing->outputPerMillion) + QStringLiteral(" out"),
                       QStringLiteral("per 1M tok")};
}

QString accessibleName(const BrenvaldiumModel &model)
{
    QStringList parts{modelName(model)};
    for (const Badge &badge : badges(model))
        parts << badge.text;
    return parts.join(QStringLiteral(", "));
}

int enabledRowNear(const QAbstractItemModel &model, int from)
{
    const auto enabled = [&](int row) { return bool(model.flags(model.index(row, 0)) & Qt::ItemIsEnabled); };
    for (int row = from; row < model.rowCount(); ++row) {
        if (enabled(row))
            return row;
    }
    // `from` may lie past the end after the list shrank: with 4 rows and `from` 9, the search goes
    // down from row 3.
    for (int row = std::min(from, model.rowCount()) - 1; row >= 0; --row) {
        if (enabled(row))
            return row;
    }
    return -1;
}

} // namespace quelvar::ModelPickerLists
