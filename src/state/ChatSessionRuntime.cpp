#include "state/ChatSession.h"
#include "state/ChatSessionTurnEnds.h"

#include "services/agent/CodexAppServerEngine.h"
#include "state/SubagentRun.h"

#include <QPointer>

namespace quelvar {

namespace {

const QString kAppServerEnded = QStringLiteral("The agent process ended unexpectedly.");
const QString kCompactionEnded = QStringLiteral("The agent process ended before compaction completed.");

} // namespace

// ---- the app server

void ChatSession::ensureAppServer(const QString &apiKey, const QString &codexPath, bool allowForCompaction)
{
    if (m_shutDown)
        return;
    if (m_engineKind == EngineKind::exec && !allowForCompaction)
        return;
    // No agent starts before the session's folder is settled, nor in the
    // checkout in place of a worktree that has gone.
    if (m_workspacePreparationInProgress || workspaceMissing())
        return;
    const QString folder = workingURL().toLocalFile();
    if (m_appServer && m_appServerFolder != folder) {
        // Started for the folder the session worked in before its worktree
        // arrived: a fresh one resumes the thread in the worktree.
        endAppServer();
        cancelStreamTask(true);
        endStreamCoalescing();
        m_runtimeWarm = false;
    }
    if (m_appServer)
        return;
    m_engineCooldownTask.cancel();
    m_appServerFolder = folder;
    m_runtimeLaunchAt = Timestamp::now();

    CodexAppServerEngine::Options options;
    if (m_appServerResumeTimeout)
        options.resumeTimeout = *m_appServerResumeTimeout;
    std::shared_ptr<CodexAppServerEngine> engine =
        CodexAppServerEngine::create(launchConfig(apiKey, codexPath, {}), options);
    m_appServer = engine;
    // Asking for the events launches the agent.
    auto stream = std::make_shared<CodexEventStream>(engine->events());
    const SessionStreams::Id id = m_streams.add(stream);
    m_streamTask = id;
    runAppServerLoop(std::move(engine), std::move(stream), id);
}

QCoro::Task<> ChatSession::runAppServerLoop(std::shared_ptr<CodexAppServerEngine> engine,
                                            std::shared_ptr<CodexEventStream> stream, SessionStreams::Id streamID)
{
    QPointer<ChatSession> self(this);
    for (;;) {
        auto next = stream->next();
        std::optional<CodexEvent> event = co_await next;
        if (!self)
            co_return;
        if (!event)
            break;
        // A replaced or ended engine's events never reach the session.
        if (m_appServer != engine)
            break;
        apply(*event);
    }
    // Ends the stream when the loop left it early, which stops that engine.
    m_streams.cancel(streamID);
    if (m_shutDown || m_appServer != engine)
        co_return; // whoever replaced or ended the engine moved the session on
    if (m_streamTask == streamID)
        m_streamTask.reset();

    m_runtimeWarm = false;
    if (m_status == SessionStatus::running) {
        if (m_manualCompactionInProgress)
            finishCompaction(std::nullopt, kCompactionEnded);
        else if (!m_awaitingDispatch)
            handleTurnFailure(kAppServerEnded, FailureKind::processExited);
        // Else the prompt has not reached this engine yet: its dispatch
        // starts a fresh one.
    } else if (m_manualCompactionInProgress) {
        finishCompaction(std::nullopt, kCompactionEnded);
    }
    // The process is gone: the next prompt starts a fresh engine that
    // resumes the thread, rather than handing its turn to a dead one.
    if (m_appServer == engine)
        endAppServer();
    refreshRepoMeta();
}

void ChatSession::endAppServer()
{
    // An empty thread is not worth resuming: the next engine starts afresh.
    m_warmThreadId.reset();
    if (std::shared_ptr<CodexAppServerEngine> engine = std::exchange(m_appServer, nullptr))
        engine->stop();
    stopBackgroundCommands();
}

void ChatSession::cancelStreamTask(bool clear)
{
    if (!m_streamTask)
        return;
    m_streams.cancel(*m_streamTask);
    if (clear)
        m_streamTask.reset();
}

void ChatSession::prewarm(const QString &apiKey, const QString &codexPath)
{
    if (m_shutDown || m_engineKind == EngineKind::exec || m_status == SessionStatus::running)
        return;
    m_engineCooldownTask.cancel();
    if (m_workspacePreparationInProgress) {
        whenWorkspaceSettled([this, apiKey, codexPath] { prewarm(apiKey, codexPath); });
        return;
    }
    ensureAppServer(apiKey, codexPath, false);
}

void ChatSession::scheduleEngineCooldown(Clock::Duration after)
{
    if (m_shutDown || m_status == SessionStatus::running)
        return;
    runEngineCooldown(after, m_engineCooldownTask.start());
}

QCoro::Task<> ChatSession::runEngineCooldown(Clock::Duration after, SessionTaskHandle::Ticket ticket)
{
    QPointer<ChatSession> self(this);
    const bool alive = co_await Clock::current()->sleep(after, this);
    if (!alive || !self || !m_engineCooldownTask.holds(ticket))
        co_return;
    m_engineCooldownTask.finish(ticket);
    releaseIdleAppServer();
}

bool ChatSession::hasIdleAppServer() const
{
    return m_appServer && !m_shutDown && m_status != SessionStatus::running;
}

void ChatSession::releaseIdleAppServer()
{
    if (m_shutDown || m_status == SessionStatus::running)
        return;
    m_engineCooldownTask.cancel();
    endAppServer();
    cancelStreamTask(true);
    m_runtimeWarm = false;
}

// ---- stop and shutdown

void ChatSession::stop()
{
    if (m_shutDown)
        return;
    cancelAutomaticRecovery();

    if (m_manualCompactionInProgress) {
        if (m_appServer) {
            m_appServer->interrupt();
            endAppServer();
        }
        cancelStreamTask(true);
        m_manualCompactionInProgress = false;
        setCompactionTrigger(std::nullopt);
        setStatus(SessionStatus::idle);
        setTurnPhase(TurnPhase::idle);
        return;
    }

    if (m_engineKind == EngineKind::exec) {
        m_exec.cancel();
        // The handle goes too: the stopped run's end must not count as the
        // end of a turn sent right after the stop (whose dispatch may still
        // wait for its Git baseline).
        cancelStreamTask(true);
    } else {
        // The interrupt is written before the process is told to terminate:
        // both go through the engine's worker in call order.
        if (m_appServer) {
            m_appServer->interrupt();
            endAppServer();
        }
        cancelStreamTask(true);
    }

    m_turnInFlight = false;
    if (m_status == SessionStatus::running) {
        setStatus(SessionStatus::idle);
        setTurnPhase(TurnPhase::idle);
    }
    finishStreaming();
    // What the stopped turn changed is counted as a completed turn's is.
    turnEnds::settleReview(*this);
}

void ChatSession::shutdown()
{
    if (m_shutDown)
        return;
    m_shutDown = true;

    m_scheduledRetryTask.cancel();
    m_afterWorkspace.clear();
    // The engine stays named, so nothing mistakes its end for news.
    if (m_appServer)
        m_appServer->stop();
    m_exec.cancel();
    m_streams.cancelAll();
    m_streamFlush.cancel();
    m_watchdogTask.cancel();
    // A repository read still under way is not applied.
    ++m_repoMetaGeneration;

    // Subagents: each process ends and a live run reads stopped.
    for (const std::shared_ptr<SubagentRun> &run : std::as_const(m_activeSubagents))
        run->stop();
}

} // namespace quelvar
