#include "state/ChatSession.h"

#include "services/Diagnostics.h"
#include "services/ReliabilityTelemetry.h"

namespace quelvar {

void ChatSession::handleTurnFailure(const QString &message, std::optional<FailureKind> kind)
{
    if (m_shutDown)
        return;
    const QString cleaned = cleanMessage(message);
    const FailureKind failure = kind.value_or(classifyFailure(cleaned));

    Diagnostics::record(QStringLiteral("session turn failed kind=") + rawValue(failure));
    Diagnostics::metric(Diagnostics::Metric::turnFailed);
    ReliabilityTelemetry::record(ReliabilityTelemetry::EventName::turnFailure, std::nullopt, rawValue(failure));

    if (m_engineKind == EngineKind::appServer)
        endAppServer();
    // For an exec turn, ending its stream stops the agent with its grace.
    cancelStreamTask(true);
    finishStreaming();
    setCompactionTrigger(std::nullopt);
    m_manualCompactionInProgress = false;

    appendError(cleaned);
    setLastError(cleaned);
    setStatus(SessionStatus::failed);
    const bool automatic = m_currentAttemptIsAutomatic;
    mutateRetryState([&](RetryState &state) { state.noteFailure(failure, cleaned, automatic); });
    m_currentAttemptIsAutomatic = false;

    if (isCapacityRelated(failure) && onCapacityFailure)
        onCapacityFailure(m_modelID);
    persist();
    scheduleAutomaticRecoveryIfSafe();
}

void ChatSession::scheduleAutomaticRecoveryIfSafe()
{
    // No automatic retry is armed here: the failed turn ends for good and
    // the owner announces it.
    if (!m_shutDown && onTurnFinished)
        onTurnFinished(*this, true);
}

void ChatSession::startWatchdog()
{
    // Restarts the stall clock and takes the watchdog's ticket, which
    // finishStreaming() withdraws. No periodic stall check runs under it
    // yet: a turn whose agent goes silent stays running until stopped.
    m_watchdogTask.start();
    m_lastEventAt = Timestamp::now();
}

} // namespace quelvar
