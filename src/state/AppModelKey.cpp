#include "state/AppModel.h"

#include "core/FirstRunJourney.h"
#include "services/Diagnostics.h"
#include "services/Keychain.h"
#include "services/ReliabilityTelemetry.h"
#include "state/ChatSession.h"

#include <cmath>

namespace quelvar {

std::optional<QString> AppModel::apiKey()
{
    if (m_cachedKey)
        return m_cachedKey;

    // Used byte for byte: keys are trimmed when saved, never when read.
    const QString environmentKey = qEnvironmentVariable(apiKeyVariable);
    if (!environmentKey.isEmpty()) {
        m_cachedKey = environmentKey;
        setHasKey(true);
        return m_cachedKey;
    }

    // A launch that found no stored key does not look again until a save
    // or a sign-out.
    if (m_didAttemptAPIKeyRead)
        return std::nullopt;
    m_didAttemptAPIKeyRead = true;

    // The credential store's cached copy, else its file (an unreadable or
    // non-UTF-8 file is no key).
    const std::optional<QString> stored = Keychain::read();
    if (stored && !stored->isEmpty()) {
        m_cachedKey = stored;
        setHasKey(true);
        return m_cachedKey;
    }
    setHasKey(false);
    return std::nullopt;
}

bool AppModel::canStartAgentTurn()
{
    const bool keyed = apiKey().has_value();
    return keyed && codexAvailable();
}

bool AppModel::saveAPIKey(const QString &key, bool completeOnboarding)
{
    const QString trimmed = key.trimmed();
    if (trimmed.isEmpty())
        return false;
    // Writes the file and the credential store's cached copy.
    if (!Keychain::save(trimmed))
        return false;

    m_cachedKey = trimmed;
    m_didAttemptAPIKeyRead = true;
    setHasKey(true);
    // Onboarding saves with false: the model step still has to be done.
    m_defaults->setValue(QLatin1String(didChooseDefaultModelKey), completeOnboarding);
    setRoute(completeOnboarding ? Route::main : Route::onboarding);
    loadModels(false);
    return true;
}

void AppModel::completeInitialSetup(const QString &defaultModelID)
{
    const QString trimmed = defaultModelID.trimmed();
    if (!m_hasKey || trimmed.isEmpty())
        return;
    setSelectedModelID(trimmed);
    m_defaults->setValue(QLatin1String(didChooseDefaultModelKey), true);
    setFirstRunGuideActive(m_repositories.isEmpty() && m_sessions.isEmpty());
    setFirstRunGuideSessionID(std::nullopt);
    setRoute(Route::main);
}

void AppModel::markInteractive()
{
    if (m_didMarkInteractive)
        return;
    m_didMarkInteractive = true;

    const double elapsed = Timestamp::now().secondsSince(m_launchStartedAt);
    const auto milliseconds = static_cast<std::int64_t>(std::trunc(elapsed * 1000.0));
    Diagnostics::metric(Diagnostics::Metric::launchInteractive, milliseconds);
    if (m_defaults->value(QLatin1String(telemetryEnabledKey), false).toBool())
        ReliabilityTelemetry::record(ReliabilityTelemetry::EventName::launchInteractive, milliseconds);
}

void AppModel::completeFirstRunGuide()
{
    if (!m_firstRunGuideActive)
        return;
    setFirstRunGuideActive(false);
    setFirstRunGuideSessionID(std::nullopt);
    if (m_defaults->value(QLatin1String(telemetryEnabledKey), false).toBool())
        ReliabilityTelemetry::record(ReliabilityTelemetry::EventName::firstRunCompleted, std::nullopt,
                                     QStringLiteral("success"));
}

void AppModel::signOut()
{
    // A file that cannot be removed keeps the store's cached copy, so the
    // next read finds the old key again.
    Keychain::remove();
    m_cachedKey.reset();
    m_didAttemptAPIKeyRead = false;
    setHasKey(false);

    // The dropped sessions come back at the next launch: stop their agents
    // so no process outlives the list, and write what they hold now
    // (pending saves included) before they leave it.
    const QList<std::shared_ptr<ChatSession>> dropped = m_sessions;
    for (const auto &session : dropped)
        session->shutdown();
    flushSaves();
    if (m_sessions.isEmpty())
        emit sessionsChanged();
    else
        setSessions({});
    setSelectedSessionID(std::nullopt);

    m_defaults->setValue(QLatin1String(didChooseDefaultModelKey), false);
    setRoute(Route::onboarding);
}

std::shared_ptr<ChatSession> AppModel::newFirstRunSession(const Repository &repository)
{
    std::shared_ptr<ChatSession> session = createSession(repository, true, false);
    session->setSandbox(SandboxMode::workspaceWrite);
    session->setApprovalPolicy(ApprovalPolicy::onRequest);
    session->setTrustProfile(TrustProfile::balanced);
    setFirstRunGuideSessionID(session->id());
    return session;
}

void AppModel::retryFirstRunIsolation()
{
    const std::shared_ptr<ChatSession> session = FirstRunJourney::pinnedSession(m_firstRunGuideSessionID, m_sessions);
    if (!session || session->workspacePreparationInProgress())
        return;
    prepareIsolatedWorkspace(session, session->repo().path, false, true);
}

} // namespace quelvar
