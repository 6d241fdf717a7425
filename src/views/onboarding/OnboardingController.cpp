/*
 * Leads the first setup from checking and storing a key to choosing a model. continueTapped starts
 * a numbered asynchronous check, applyCheck takes only the answer to the latest one, and a valid
 * answer goes on to save, which opens the model step; saveAnyway gets there without a check. The
 * selected model follows the app's stored one until the user picks. Calls into the app model may
 * destroy this object, so save and start hold a QPointer and test it before going on.
 */
#include "views/onboarding/OnboardingController.h"

#include "core/ShortModelName.h"
#include "services/BrenvaldiumAPI.h"
#include "state/AppModel.h"

#include <QPointer>

namespace quelvar {

// The check outlives nothing it must not touch: the answer is dropped when
// the screen went away or a newer check started meanwhile.
QCoro::Task<> runKeyCheck(QPointer<OnboardingController> self, QString key, quint64 generation)
{
    // Copied into the coroutine, because the controller and its member may be destroyed while the
    // check is awaited. The key and the generation are taken by value for the same reason.
    OnboardingController::KeyValidator validator = self->m_validator;
    const KeyStatus answer = co_await validator(key);
    if (!self)
        co_return;
    self->applyCheck(key, generation, answer);
}

OnboardingController::OnboardingController(AppModel &app, QObject *parent)
    : QObject(parent), m_app(app),
      m_validator([](QString key) { return BrenvaldiumAPI::validateKey(std::move(key)); })
{
    // A key present already: straight to the model step.
    if (m_app.hasKey())
        m_step = Step::defaultModel;
    // Runs before the connections below, so the selection is already filled in when the first
    // model signal arrives.
    chooseInitialModelIfNeeded();

    // The entries are announced even if the selection stays the same, since the list behind them
    // has changed.
    connect(&m_app, &AppModel::modelsChanged, this, [this] {
        chooseInitialModelIfNeeded();
        emit modelEntriesChanged();
        emit catalogStatusChanged();
    });
    connect(&m_app, &AppModel::selectedModelIDChanged, this, &OnboardingController::chooseInitialModelIfNeeded);
    connect(&m_app, &AppModel::modelsLoadingChanged, this, &OnboardingController::catalogStatusChanged);
    connect(&m_app, &AppModel::modelsErrorChanged, this, &OnboardingController::catalogStatusChanged);
}

QString OnboardingController::saveFailedMessage()
{
    return QStringLiteral("The key couldn't be saved to Quelvar's credential store. Check that its data folder is "
                          "writable and try again.");
}

void OnboardingController::setKey(const QString &key)
{
    // Setting an equal text emits nothing, which stops a field that both writes and follows the
    // key from answering itself.
    if (m_key == key)
        return;
    m_key = key;
    emit keyChanged();
}

void OnboardingController::setStatus(KeyStatus status)
{
    if (m_status == status)
        return;
    m_status = std::move(status);
    emit statusChanged();
}

void OnboardingController::setStep(Step step)
{
    if (m_step == step)
        return;
    m_step = step;
    emit stepChanged();
}

void OnboardingController::continueTapped()
{
    if (m_key.isEmpty())
        return;
    // Set before the check starts: the coroutine runs at once up to its first suspension, so an
    // immediate answer would otherwise be overwritten by the checking status.
    setStatus(KeyStatus::checking());
    // Each press raises the count. If this check carries 5 and another press makes it 6,
    // applyCheck drops the answer to 5. The returned task is not kept; the coroutine runs on
    // without it.
    runKeyCheck(QPointer<OnboardingController>(this), m_key, ++m_checkGeneration);
}

void OnboardingController::applyCheck(const QString &key, quint64 generation, const KeyStatus &answer)
{
    if (generation != m_checkGeneration)
        return;
    setStatus(answer);
    // The key that was checked is the one stored, whatever the field holds
    // by now.
    if (answer.is(KeyStatus::Case::valid))
        save(key);
}

void OnboardingController::saveAnyway()
{
    save(m_key);
}

void OnboardingController::save(const QString &key)
{
    QPointer<OnboardingController> self(this);
    // Saving changes the model's state, which may discard this screen.
    const bool saved = m_app.saveAPIKey(key, false);
    if (!self)
        return;
    // A failed save stays on the same step and is reported as an unknown status with its own
    // message, not as a wrong key.
    if (!saved) {
        setStatus(KeyStatus::unknown(saveFailedMessage()));
        return;
    }
    // The selection is settled before the step changes, so listeners of stepChanged find a model
    // in place.
    chooseInitialModelIfNeeded();
    setStep(Step::defaultModel);
}

void OnboardingController::paste(const QString &clipboardText)
{
    if (clipboardText.isEmpty())
        return;
    // White space around the text, such as a line break copied along with the key, is cut off.
    setKey(clipboardText.trimmed());
}

void OnboardingController::setSelectedModelID(const QString &modelID)
{
    if (m_selectedModelID == modelID)
        return;
    m_selectedModelID = modelID;
    emit selectedModelIDChanged();
    // The entries depend on the selection too: modelEntries adds a row for a selected model that
    // the catalog lacks.
    emit modelEntriesChanged();
}

void OnboardingController::pickModel(const QString &modelID)
{
    // Set even when the picked model is the current one, so that later changes of the app's model
    // or list no longer replace the choice.
    m_userSelectedModel = true;
    setSelectedModelID(modelID);
}

void OnboardingController::chooseInitialModelIfNeeded()
{
    if (m_userSelectedModel)
        return;
    const QString stored = m_app.selectedModelID();
    // An empty stored ID means that no model has been chosen, and the built-in one takes its
    // place.
    setSelectedModelID(stored.isEmpty() ? QString::fromLatin1(builtInModelID) : stored);
}

QList<OnboardingController::ModelEntry> OnboardingController::modelEntries() const
{
    QList<ModelEntry> entries;
    const QList<BrenvaldiumModel> &models = m_app.models();
    const bool listed = std::any_of(models.begin(), models.end(),
                                    [this](const BrenvaldiumModel &m) { return m.id == m_selectedModelID; });
    // Gives the selection a row when the catalog doesn't list it: three other models make four
    // entries with the selection first. Before any models are loaded, it is the only entry.
    if (!m_selectedModelID.isEmpty() && !listed)
        entries.append({m_selectedModelID, shortModelName(m_selectedModelID)});
    for (const BrenvaldiumModel &model : models)
        entries.append({model.id, model.displayName.value_or(model.id)});
    return entries;
}

OnboardingController::CatalogStatus OnboardingController::catalogStatus() const
{
    // Loading hides an earlier error, and an error counts only while there are no models. A failed
    // reload with a list still present gives no warning.
    if (m_app.modelsLoading())
        return CatalogStatus::loading;
    if (m_app.modelsError() && m_app.models().isEmpty())
        return CatalogStatus::warning;
    return CatalogStatus::none;
}

QString OnboardingController::catalogWarning() const
{
    return QStringLiteral("Using the recommended default. Models can be changed later in Settings. ") +
           m_app.modelsError().value_or(QString());
}

void OnboardingController::setShareReliabilityMetrics(bool share)
{
    if (m_shareReliabilityMetrics == share)
        return;
    m_shareReliabilityMetrics = share;
    emit shareReliabilityMetricsChanged();
}

void OnboardingController::start()
{
    if (!canStart())
        return;
    QPointer<OnboardingController> self(this);
    // The model ID and the app reference are copied out first, because changing the telemetry
    // setting may destroy this object.
    const QString modelID = m_selectedModelID;
    AppModel &app = m_app;
    app.setTelemetryEnabled(m_shareReliabilityMetrics);
    if (!self)
        return;
    // The telemetry choice is already set by the time the setup completes, and nothing of this
    // object is read after this call.
    app.completeInitialSetup(modelID);
}

} // namespace quelvar
