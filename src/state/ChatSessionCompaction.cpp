#include "state/ChatSession.h"

#include "services/Diagnostics.h"
#include "services/agent/CodexAppServerEngine.h"

namespace quelvar {

namespace {

const QString kCompactionSymbol = QStringLiteral("rectangle.compress.vertical");
const QString kCompactionFailedSymbol = QStringLiteral("exclamationmark.triangle");
const QString kRefreshSentence = QStringLiteral(" Current context usage will refresh on the next model request.");

QString triggerWord(CompactionTrigger trigger)
{
    return trigger == CompactionTrigger::automatic ? QStringLiteral("automatic") : QStringLiteral("manual");
}

} // namespace

void ChatSession::compact(const QString &apiKey, const QString &codexPath)
{
    if (m_shutDown)
        return;
    if (m_status == SessionStatus::running) {
        postSystemNote(QStringLiteral("Wait for the current turn to finish before compacting."),
                       QStringLiteral("hourglass"));
        return;
    }
    if (!m_threadId || m_threadId->isEmpty()) {
        postSystemNote(QStringLiteral("There is no conversation to compact yet."), kCompactionSymbol);
        return;
    }
    if (noteMissingWorkspace())
        return;
    if (m_workspacePreparationInProgress) {
        // The agent that compacts works in the folder the preparation
        // settles on.
        whenWorkspaceSettled([this, apiKey, codexPath] { compact(apiKey, codexPath); });
        return;
    }
    // The agent drops a request while it compacts on its own: the session
    // would then run with nothing to end it.
    if (m_compactionTrigger) {
        postSystemNote(QStringLiteral("The conversation is being compacted already."), QStringLiteral("hourglass"));
        return;
    }
    m_manualCompactionInProgress = true;
    setCompactionTrigger(CompactionTrigger::manual);
    // Running without a turn: the phase stays and no watchdog watches it.
    setStatus(SessionStatus::running);
    // An exec session gets an app server on the same thread for this.
    ensureAppServer(apiKey, codexPath, true);
    if (m_appServer)
        m_appServer->compact(CompactionTrigger::manual);
}

void ChatSession::beginCompaction(CompactionTrigger trigger)
{
    // A trigger already set (a user's request) stays.
    if (!m_compactionTrigger)
        setCompactionTrigger(trigger);
    Diagnostics::record(QStringLiteral("context compaction started trigger=") + triggerWord(trigger));
}

void ChatSession::finishCompaction(std::optional<CompactionTrigger> trigger, const std::optional<QString> &error)
{
    if (!m_compactionTrigger && !m_manualCompactionInProgress)
        return; // no compaction in progress
    const CompactionTrigger effective = trigger.value_or(m_compactionTrigger.value_or(CompactionTrigger::manual));
    setCompactionTrigger(std::nullopt);
    setContextUsage(std::nullopt);

    if (error) {
        postSystemNote(*error, kCompactionFailedSymbol);
    } else {
        const QString done = effective == CompactionTrigger::automatic ? QStringLiteral("Auto-compaction complete.")
                                                                       : QStringLiteral("Conversation compacted.");
        postSystemNote(done + kRefreshSentence, kCompactionSymbol);
    }
    Diagnostics::record(QStringLiteral("context compaction finished trigger=") + triggerWord(effective));

    // An automatic compaction inside a turn leaves the turn running.
    if (!m_manualCompactionInProgress)
        return;
    m_manualCompactionInProgress = false;
    setStatus(SessionStatus::idle);
    setTurnPhase(TurnPhase::idle);
    persist();
    // An exec session's app server was only there to compact.
    if (m_engineKind == EngineKind::exec) {
        endAppServer();
        m_streamTask.reset();
        m_runtimeWarm = false;
    }
}

} // namespace quelvar
