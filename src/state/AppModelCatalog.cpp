/*
 * Keeps the model catalog current from two sources: a copy stored in settings, applied at startup,
 * and a fetch that replaces it. A successful fetch is sorted, timestamped and written back to
 * settings, then pushed to the sessions as context windows, and last the selected model is checked
 * against the new list. A failed fetch changes only the error and loading state, so the earlier
 * catalog and its timestamp stay in use.
 */
#include "state/AppModel.h"

#include "state/ChatSession.h"

#include <QDateTime>
#include <QPointer>

#include <algorithm>

namespace quelvar {

namespace {

// Unicode scalars of the text after canonical composition: plain code point
// order, case-sensitive and independent of the locale.
QList<uint> scalarKey(const QString &text)
{
    // Composing first makes "é" equal whether stored as one code point or as "e" plus an accent.
    // UCS-4 matters above U+FFFF: as UTF-16, U+1F600 would sort before U+FF5E because its
    // surrogate starts with D83D.
    return text.normalized(QString::NormalizationForm_C).toUcs4();
}

} // namespace

// Sorts by provider, then by shown name. Keys are built once per model, not on each comparison,
// and models with equal keys keep their incoming order.
QList<BrenvaldiumModel> AppModel::catalogOrder(QList<BrenvaldiumModel> models)
{
    struct Keyed {
        QList<uint> provider;
        QList<uint> name;
        BrenvaldiumModel model;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(models.size());
    for (BrenvaldiumModel &model : models) {
        // A display name that is present counts even when empty.
        const QString name = model.displayName ? *model.displayName : model.id;
        // Braced initializers run left to right, so the provider is read before the model is moved
        // from.
        keyed.push_back({scalarKey(model.provider()), scalarKey(name), std::move(model)});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        if (a.provider != b.provider)
            return a.provider < b.provider;
        return a.name < b.name;
    });
    QList<BrenvaldiumModel> out;
    out.reserve(static_cast<qsizetype>(keyed.size()));
    for (Keyed &k : keyed)
        out.push_back(std::move(k.model));
    return out;
}

// Depends on list order, since the first match wins: for "gpt-codex", "codex-mini" it returns
// "codex-mini", and with no codex model it returns the first entry.
QString AppModel::defaultModelID(const QList<BrenvaldiumModel> &models)
{
    if (models.isEmpty())
        return QLatin1String(emptyCatalogModelID);
    QList<const BrenvaldiumModel *> codex;
    for (const BrenvaldiumModel &model : models) {
        if (model.id.contains(u"codex", Qt::CaseInsensitive))
            codex.push_back(&model);
    }
    if (codex.isEmpty())
        return models.front().id;
    for (const BrenvaldiumModel *model : codex) {
        if (model->id.contains(u"mini", Qt::CaseInsensitive) || model->id.contains(u"nano", Qt::CaseInsensitive))
            return model->id;
    }
    return codex.front()->id;
}

void AppModel::startRuntimeAndCatalog()
{
    // The cache goes first so that a stored catalog is in place before the fetch starts, and
    // remains if the fetch fails.
    loadCachedModels();
    resolveCodex();
    loadModels(false);
}

QCoro::Task<> AppModel::loadModels(bool functionCallingOnly)
{
    // The flag is tested and set before the only suspension, so two fetches
    // never overlap.
    if (m_modelsLoading)
        co_return;
    setModelsLoading(true);
    setModelsError(std::nullopt);

    QPointer<AppModel> self(this);
    auto fetching = m_services.fetchModels(functionCallingOnly);
    BrenvaldiumAPI::FetchModelsResult result = co_await fetching;
    // The model may have been destroyed during the wait, so no member may be touched before this
    // check.
    if (!self)
        co_return;

    if (!result.ok()) {
        setModelsError(BrenvaldiumAPI::describe(*result.error));
        setModelsLoading(false);
        co_return;
    }

    setModels(catalogOrder(QList<BrenvaldiumModel>(result.models.begin(), result.models.end())));
    // Must precede cacheModels, which stores this timestamp beside the list.
    setModelsLastUpdatedAt(Timestamp::now());
    cacheModels();
    applyContextWindows();

    const bool known = std::any_of(m_models.begin(), m_models.end(),
                                   [this](const BrenvaldiumModel &model) { return model.id == m_selectedModelID; });
    // Through the setter, which writes the key even for an equal value.
    if (m_selectedModelID.isEmpty() || !known)
        setSelectedModelID(defaultModelID(m_models));
    setModelsLoading(false);
}

// Without a timestamp it always goes on to loadModels, as it does once the age reaches
// catalogFreshSeconds. Forcing skips only the age test; a fetch already running still makes
// loadModels return at once.
QCoro::Task<> AppModel::refreshModelsIfNeeded(bool force)
{
    // A fetch time in the future counts as fresh.
    if (!force && m_modelsLastUpdatedAt
        && Timestamp::now().secondsSince(*m_modelsLastUpdatedAt) < catalogFreshSeconds)
        co_return;
    co_await loadModels(false);
}

void AppModel::cacheModels()
{
    if (const auto data = encodeJsonBytes(m_models))
        m_defaults->setValue(QLatin1String(modelCatalogCacheKey), *data);
    if (m_modelsLastUpdatedAt)
        m_defaults->setValue(QLatin1String(modelCatalogCacheUpdatedAtKey), m_modelsLastUpdatedAt->toDateTime());
    else
        m_defaults->remove(QLatin1String(modelCatalogCacheUpdatedAtKey));
}

void AppModel::loadCachedModels()
{
    const QVariant stored = m_defaults->value(QLatin1String(modelCatalogCacheKey));
    if (!stored.isValid())
        return;
    // Undecodable data stays stored until a fetch replaces it.
    auto models = decodeJsonBytes<QList<BrenvaldiumModel>>(stored.toByteArray());
    if (!models)
        return;
    setModels(std::move(*models));

    // A missing or mistyped time leaves the cached models usable but undated, so the next refresh
    // fetches.
    const QVariant at = m_defaults->value(QLatin1String(modelCatalogCacheUpdatedAtKey));
    if (at.typeId() == QMetaType::QDateTime && at.toDateTime().isValid())
        setModelsLastUpdatedAt(Timestamp::fromDateTime(at.toDateTime()));
    else
        setModelsLastUpdatedAt(std::nullopt);
    applyContextWindows();
}

void AppModel::applyContextWindows()
{
    // Each session is looked up by its own model ID, not by the current selection.
    for (const auto &session : m_sessions)
        session->setAdvertisedContextWindow(catalogContextWindow(session->modelID()));
}

} // namespace quelvar
