#include "state/ChatSession.h"

#include "core/BlockingWork.h"
#include "core/Uuid.h"
#include "protocol/Text.h"
#include "protocol/TextLimits.h"
#include "services/Diagnostics.h"
#include "services/SessionTitler.h"
#include "services/agent/CodexAppServerEngine.h"
#include "services/git/GitService.h"

#include <QPointer>

namespace quelvar {

namespace {

const QString kNewSessionTitle = QStringLiteral("New session");
const QString kGoalPreamble = QStringLiteral(
    "[Session goal \u2014 ongoing objective for this session; keep working toward it and don't restate it "
    "unless asked]\n");
const QString kGoalSeparator = QStringLiteral("\n---\n\n");
const QString kExecStreamEnded = QStringLiteral("The agent process exited without reporting completion.");

bool isWritable(SandboxMode mode)
{
    return mode != SandboxMode::readOnly;
}

QStringList localPaths(const QList<QUrl> &urls)
{
    QStringList paths;
    paths.reserve(urls.size());
    for (const QUrl &url : urls)
        paths.append(url.isLocalFile() ? url.toLocalFile() : url.toString());
    return paths;
}

} // namespace

// ---- send

bool ChatSession::send(const QString &text, const QList<QUrl> &attachments, const QString &apiKey,
                       const QString &codexPath)
{
    if (m_shutDown || m_status == SessionStatus::running)
        return false;
    const QString prompt = text::trimWhiteSpace(text);
    if (prompt.isEmpty())
        return false;
    if (noteMissingWorkspace())
        return false;

    cancelAutomaticRecovery();

    if (m_title == kNewSessionTitle) {
        // A prompt that shows nothing as a line (only a pasted object, only
        // blank fillers) leaves the session its default title.
        QString provisional = SessionTitler::provisionalTitle(prompt);
        if (!text::hasVisibleCharacter(provisional))
            provisional = kNewSessionTitle;
        setTitle(provisional);
        persist();
        runTitleTask(prompt, provisional);
    }

    auto entry = std::make_shared<UserEntry>(prompt);
    entry->setAttachments(localPaths(attachments));
    appendEntry(entry);

    setKeptInInbox(false);
    setManuallyDone(false);
    mutateWorkState([](SessionWorkState &state) { state.sessionChangeCount = std::nullopt; });
    mutateRetryState([&entry](RetryState &state) { state.startPrompt(entry->id()); });
    m_currentAttemptIsAutomatic = false;
    // From here this is the prompt a retry sends, also when a failure comes
    // before its dispatch (while its baseline is recorded).
    rememberPrompt(prompt, attachments, apiKey, codexPath);
    setStatus(SessionStatus::running);
    m_turnSubmittedAt = Timestamp::now();
    m_firstOutputAt.reset();

    if (m_workspacePreparationInProgress) {
        // The baseline and the agent belong to the folder the preparation
        // settles on.
        setTurnPhase(TurnPhase::preparingWorkspace);
        persist();
        m_awaitingDispatch = true;
        const quint64 dispatchesAtSend = m_dispatchCount;
        whenWorkspaceSettled([=, this] {
            // Stopped, superseded or already retried meanwhile: as for the
            // baseline step, nothing is dispatched.
            if (m_retryState.currentPromptEntryID != entry->id() || m_dispatchCount != dispatchesAtSend
                || m_status != SessionStatus::running)
                return;
            m_awaitingDispatch = false;
            startSentTurn(entry, prompt, attachments, apiKey, codexPath);
        });
        return true;
    }
    startSentTurn(entry, prompt, attachments, apiKey, codexPath);
    return true;
}

void ChatSession::startSentTurn(const std::shared_ptr<UserEntry> &entry, const QString &prompt,
                                const QList<QUrl> &attachments, const QString &apiKey, const QString &codexPath)
{
    ensureAppServer(apiKey, codexPath, false);

    const bool writable = isWritable(m_sandbox);
    setTurnPhase(writable ? TurnPhase::preparingWorkspace : dispatchPhase());
    if (writable)
        mutateWorkState([](SessionWorkState &state) { state.reviewState = SessionWorkState::ReviewState::inProgress; });
    persist();

    if (writable) {
        m_awaitingDispatch = true;
        runBaselineStep(workingURL().toLocalFile(), entry, prompt, attachments, apiKey, codexPath, m_dispatchCount);
    } else
        dispatchTurn(prompt, attachments, apiKey, codexPath);
}

QCoro::Task<> ChatSession::runTitleTask(QString prompt, QString provisional)
{
    QPointer<ChatSession> self(this);
    const std::optional<QString> title = co_await SessionTitler::aiTitle(prompt, titleModel);
    if (!self || m_shutDown || !title)
        co_return;
    // A title the user gave meanwhile wins.
    if (m_title != provisional)
        co_return;
    setTitle(*title);
    persist();
}

QCoro::Task<> ChatSession::runBaselineStep(QString folder, std::shared_ptr<UserEntry> entry, QString prompt,
                                           QList<QUrl> attachments, QString apiKey, QString codexPath,
                                           quint64 dispatchesAtSend)
{
    auto job = [folder]() -> std::optional<QString> {
        // Git would take an empty folder for the current directory.
        if (folder.isEmpty())
            return std::nullopt;
        return GitService::workspaceBaseline(folder);
    };
    auto task = BlockingWork::run(BlockingWork::promptQueue(), this, std::move(job));
    const std::optional<std::optional<QString>> baseline = co_await task;
    if (!baseline || m_shutDown)
        co_return;
    // Superseded by a newer prompt after a stop, or already handed to the
    // agent by a retry: this step dispatches nothing, so one prompt never
    // starts two agents.
    if (m_retryState.currentPromptEntryID != entry->id() || m_dispatchCount != dispatchesAtSend)
        co_return;
    m_awaitingDispatch = false;
    // Stopped or failed meanwhile: the turn is not dispatched, and its
    // baseline dropped.
    if (m_status != SessionStatus::running)
        co_return;

    entry->setSnapshotSHA(*baseline);
    mutateWorkState([&baseline](SessionWorkState &state) { state.baselineSHA = *baseline; });
    persist();
    dispatchTurn(prompt, attachments, apiKey, codexPath);
}

// ---- dispatch

void ChatSession::rememberPrompt(const QString &prompt, const QList<QUrl> &attachments, const QString &apiKey,
                                 const QString &codexPath)
{
    m_lastApiKey = apiKey;
    m_lastCodexPath = codexPath;
    m_lastSentPrompt = prompt;
    m_lastAttachments = attachments;
}

ChatSession::TurnPhase ChatSession::dispatchPhase() const
{
    if (m_engineKind == EngineKind::exec || m_runtimeWarm)
        return TurnPhase::connecting;
    return TurnPhase::startingRuntime;
}

CodexLaunchConfig ChatSession::launchConfig(const QString &apiKey, const QString &codexPath,
                                            const QList<QUrl> &attachments) const
{
    CodexLaunchConfig config;
    config.codexPath = codexPath;
    config.repo = workingURL().toLocalFile();
    config.model = m_modelID;
    config.sandbox = m_sandbox;
    config.wireAPI = m_wireAPI;
    config.apiKey = apiKey;
    config.approvalPolicy = m_approvalPolicy;
    config.attachments = localPaths(attachments);
    config.resumeThreadId = m_threadId;
    if (m_reasoningEffort)
        config.reasoningEffort = rawValue(*m_reasoningEffort);
    config.contextWindow = m_advertisedContextWindow;
    return config;
}

void ChatSession::dispatchTurn(const QString &prompt, const QList<QUrl> &attachments, const QString &apiKey,
                               const QString &codexPath)
{
    if (m_shutDown)
        return;
    if (workspaceMissing()) {
        rememberPrompt(prompt, attachments, apiKey, codexPath);
        handleTurnFailure(workspaceProblemText(), FailureKind::invalidRequest);
        return;
    }
    if (m_workspacePreparationInProgress) {
        // A retry while the worktree is still being made: the agent starts
        // once the folder is settled.
        rememberPrompt(prompt, attachments, apiKey, codexPath);
        setStatus(SessionStatus::running);
        setTurnPhase(TurnPhase::preparingWorkspace);
        m_awaitingDispatch = true;
        const quint64 dispatchesAtRequest = m_dispatchCount;
        whenWorkspaceSettled([=, this] {
            if (m_dispatchCount != dispatchesAtRequest || m_status != SessionStatus::running
                || m_lastSentPrompt != prompt)
                return;
            m_awaitingDispatch = false;
            dispatchTurn(prompt, attachments, apiKey, codexPath);
        });
        return;
    }
    // The sandbox reaches the agent with the turn: in the app server's turn
    // request, or on the command line of the exec run.
    Diagnostics::record(QStringLiteral("session turn dispatched engine=%1 sandbox=%2 via=%3")
                            .arg(rawValue(m_engineKind), rawValue(m_sandbox),
                                 m_engineKind == EngineKind::exec ? QStringLiteral("exec-arguments")
                                                                  : QStringLiteral("turn-start")));
    // One agent run per session at a time: every path that starts a turn
    // first ends the one before (completion, failure, stop).
    Q_ASSERT_X(!m_turnInFlight, "ChatSession::dispatchTurn", "a turn is already dispatched");
    if (m_turnInFlight) {
        Diagnostics::record(QStringLiteral("session turn dispatch refused: a turn is already dispatched"));
        return;
    }
    m_turnInFlight = true;
    ++m_dispatchCount;
    m_awaitingDispatch = false;
    // A retry opens the review its failed attempt settled.
    if (isWritable(m_sandbox) && m_workState.reviewState != SessionWorkState::ReviewState::inProgress)
        mutateWorkState([](SessionWorkState &state) {
            state.reviewState = SessionWorkState::ReviewState::inProgress;
            state.sessionChangeCount = std::nullopt;
        });
    Diagnostics::metric(Diagnostics::Metric::turnDispatched);

    rememberPrompt(prompt, attachments, apiKey, codexPath);

    setTurnPhase(dispatchPhase());

    // An app server keeps what it was started with (its effort, key,
    // executable, ...): one started with other settings than the session's
    // now is replaced, and the new one, made below, resumes the same thread.
    if (m_engineKind == EngineKind::appServer && m_appServer) {
        const QStringList changed = m_appServer->startupSettingsChanged(launchConfig(apiKey, codexPath, {}));
        if (!changed.isEmpty()) {
            Diagnostics::record(QStringLiteral("session app server replaced changed=") + changed.join(u','));
            endAppServer();
            cancelStreamTask(true);
            endStreamCoalescing();
        }
    }

    setStatus(SessionStatus::running);
    setLastError(std::nullopt);
    startWatchdog();
    // The index serves the turn that runs; its item ids get a tag of their
    // own.
    m_entriesByItemID.clear();
    m_itemIdTag = u'@' + uuidText(newUuid());

    QString text = prompt;
    if (m_goal && !m_goal->isPaused && !m_goal->text.isEmpty())
        text = kGoalPreamble + m_goal->text + kGoalSeparator + prompt;

    if (m_engineKind == EngineKind::exec) {
        const CodexLaunchConfig config = launchConfig(apiKey, codexPath, attachments);
        auto stream = std::make_shared<CodexEventStream>(m_exec.stream(text, config));
        const SessionStreams::Id id = m_streams.add(stream);
        // The previous reading task is not ended: its stream has ended or
        // ends by itself, and its end no longer counts.
        m_streamTask = id;
        runExecStream(std::move(stream), id);
        return;
    }

    ensureAppServer(apiKey, codexPath, false);
    // The model, approval policy and sandbox travel with the turn: a warm
    // agent started under other ones runs this turn under the session's.
    if (m_appServer)
        m_appServer->send(text, m_modelID, m_approvalPolicy, localPaths(attachments), m_sandbox);
}

QCoro::Task<> ChatSession::runExecStream(std::shared_ptr<CodexEventStream> stream, SessionStreams::Id streamID)
{
    QPointer<ChatSession> self(this);
    for (;;) {
        auto next = stream->next();
        std::optional<CodexEvent> event = co_await next;
        if (!self)
            co_return;
        if (!event)
            break;
        apply(*event);
    }
    m_streams.remove(streamID);
    // Only the end of the current dispatch's stream fails its turn: an
    // older turn's process that ends late (after a stop, or a quick new
    // prompt) says nothing about the turn that runs now.
    if (m_shutDown)
        co_return;
    if (m_streamTask == streamID && m_status == SessionStatus::running)
        handleTurnFailure(kExecStreamEnded, FailureKind::processExited);
    refreshRepoMeta();
}

} // namespace quelvar
