/*
 * Applies changes to the user's settings and saves them. Each setter passes the new value, the
 * member that holds it and the matching change signal to store(), then saves from the member, so
 * the order of the two steps matters. Most values go to m_defaults under a key of their own; the
 * telemetry flag goes through m_ports instead.
 */
#include "state/AppModel.h"

#include "core/Uuid.h"

namespace quelvar {

// Every setting follows one rule: observers hear of a real change only, and
// the key is written on every assignment, changed or not.

void AppModel::setSelectedModelID(QString modelID)
{
    store(m_selectedModelID, std::move(modelID), &AppModel::selectedModelIDChanged);
    // Reads the member because modelID was moved from on the line above and no longer has a
    // dependable value.
    m_defaults->setValue(QLatin1String(selectedModelKey), m_selectedModelID);
}

void AppModel::setSandbox(SandboxMode mode)
{
    store(m_sandbox, mode, &AppModel::sandboxChanged);
    // Enum settings are saved in their rawValue() form, so changing what that returns for a mode
    // affects settings already on disk.
    m_defaults->setValue(QLatin1String(sandboxKey), rawValue(m_sandbox));
}

void AppModel::setWireAPI(WireAPI api)
{
    store(m_wireAPI, api, &AppModel::wireAPIChanged);
    m_defaults->setValue(QLatin1String(wireAPIKey), rawValue(m_wireAPI));
}

void AppModel::setApprovalPolicy(ApprovalPolicy policy)
{
    store(m_approvalPolicy, policy, &AppModel::approvalPolicyChanged);
    m_defaults->setValue(QLatin1String(approvalPolicyKey), rawValue(m_approvalPolicy));
}

void AppModel::setEngineKind(EngineKind kind)
{
    store(m_engineKind, kind, &AppModel::engineKindChanged);
    m_defaults->setValue(QLatin1String(engineKindKey), rawValue(m_engineKind));
}

void AppModel::setIsolateSessions(bool isolate)
{
    store(m_isolateSessions, isolate, &AppModel::isolateSessionsChanged);
    m_defaults->setValue(QLatin1String(isolateSessionsKey), m_isolateSessions);
}

void AppModel::setAppearance(Appearance appearance)
{
    store(m_appearance, appearance, &AppModel::appearanceChanged);
    m_defaults->setValue(QLatin1String(appearanceKey), rawValue(m_appearance));
}

void AppModel::setCodexPathOverride(QString path)
{
    store(m_codexPathOverride, std::move(path), &AppModel::codexPathOverrideChanged);
    // As with the model ID, path has been moved from by now, so only the member can be saved.
    m_defaults->setValue(QLatin1String(codexPathOverrideKey), m_codexPathOverride);
}

void AppModel::setSessionBudget(double dollars)
{
    store(m_sessionBudget, dollars, &AppModel::sessionBudgetChanged);
    m_defaults->setValue(QLatin1String(sessionBudgetKey), m_sessionBudget);
}

void AppModel::setTelemetryEnabled(bool enabled)
{
    store(m_telemetryEnabled, enabled, &AppModel::telemetryEnabledChanged);
    // The telemetry service stores the flag itself, and drops or sends its
    // queue; it is told again even when nothing changed.
    m_ports.setTelemetryEnabled(m_telemetryEnabled);
}

void AppModel::setFirstRunGuideActive(bool active)
{
    store(m_firstRunGuideActive, active, &AppModel::firstRunGuideActiveChanged);
    // Touches only the flag; ending the guide here leaves the saved guide session ID in place, to
    // be cleared through its own setter.
    m_defaults->setValue(QLatin1String(firstRunGuideActiveKey), m_firstRunGuideActive);
}

void AppModel::setFirstRunGuideSessionID(std::optional<QUuid> id)
{
    store(m_firstRunGuideSessionID, id, &AppModel::firstRunGuideSessionIDChanged);
    // An empty optional removes the key rather than saving a blank, so a missing key stands for no
    // guide session.
    if (m_firstRunGuideSessionID)
        m_defaults->setValue(QLatin1String(firstRunGuideSessionKey), uuidText(*m_firstRunGuideSessionID));
    else
        m_defaults->remove(QLatin1String(firstRunGuideSessionKey));
}

} // namespace quelvar
