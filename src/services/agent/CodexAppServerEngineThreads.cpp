// What the app-server engine sends: the handshake, the thread start or
// resume with its readiness rule, turns, interrupts, compaction, and the
// answers to the agent's approvals and questions. Everything here runs on the
// engine's worker thread; the public operations only queue work there.

#include "services/agent/CodexAppServerEngine.h"

#include "services/Diagnostics.h"

#include <QJsonArray>

namespace quelvar {

namespace {

const QString kThreadId = QStringLiteral("threadId");

// The thread id in a thread start or resume result: its "thread" object's
// "id" text.
std::optional<QString> startedThreadId(const JsonRpcReply &reply)
{
    if (!reply.result)
        return std::nullopt;
    const QJsonValue thread = reply.result->value(QStringLiteral("thread"));
    if (!thread.isObject())
        return std::nullopt;
    const QJsonValue id = thread.toObject().value(QStringLiteral("id"));
    if (!id.isString())
        return std::nullopt;
    return id.toString();
}

QString nonEmptyOr(const std::optional<QString> &text, const char *fallback)
{
    return text && !text->isEmpty() ? *text : QString::fromLatin1(fallback);
}

} // namespace

// ---------------------------------------------------------------------------
// Public operations: queued to the worker in call order

void CodexAppServerEngine::send(const QString &prompt, const QString &model, ApprovalPolicy approval,
                                const QStringList &attachments, std::optional<SandboxMode> sandbox)
{
    QueuedTurn queued{prompt, model, approval, attachments, sandbox.value_or(m_config.sandbox)};
    onWorker([turn = std::move(queued)](CodexAppServerEngine &engine) mutable {
        engine.startQueuedOrSend(std::move(turn));
    });
}

void CodexAppServerEngine::interrupt()
{
    onWorker([](CodexAppServerEngine &engine) { engine.interruptNow(); });
}

void CodexAppServerEngine::compact(CompactionTrigger trigger)
{
    onWorker([trigger](CodexAppServerEngine &engine) { engine.compactNow(trigger); });
}

void CodexAppServerEngine::respond(const QString &approvalKey, ApprovalDecision decision)
{
    onWorker([approvalKey, decision](CodexAppServerEngine &engine) { engine.answerApproval(approvalKey, decision); });
}

void CodexAppServerEngine::respond(const QString &questionID, const QString &optionID)
{
    onWorker([questionID, optionID](CodexAppServerEngine &engine) { engine.answerQuestion(questionID, optionID); });
}

// ---------------------------------------------------------------------------
// Handshake and thread

void CodexAppServerEngine::beginHandshake()
{
    const QJsonObject params{
        {QStringLiteral("clientInfo"), QJsonObject{{QStringLiteral("name"), QStringLiteral("brenvaldium")},
                                                   {QStringLiteral("title"), QStringLiteral("Brenvaldium")},
                                                   {QStringLiteral("version"), QStringLiteral("0.1.0")}}},
        {QStringLiteral("capabilities"), QJsonObject{{QStringLiteral("experimentalApi"), true}}},
    };
    // Whatever the answer, even an error, the start goes on.
    request(QStringLiteral("initialize"), params, std::nullopt, [this](const JsonRpcReply &reply) {
        if (reply.result)
            m_compactionRunsAsTurn = AppServerReleaseForms::compactionRunsAsTurn(*reply.result);
        writeMessage(JsonRpc::notification(QStringLiteral("initialized"), QJsonObject()));
        startThread();
    });
}

QJsonObject CodexAppServerEngine::threadParams() const
{
    return QJsonObject{
        {QStringLiteral("cwd"), m_config.repo},
        {QStringLiteral("approvalPolicy"), rawValue(m_config.approvalPolicy)},
        {QStringLiteral("sandbox"), rawValue(m_config.sandbox)},
        {QStringLiteral("model"), m_config.model},
        // The provider that the launch's configuration overrides define.
        {QStringLiteral("modelProvider"), QStringLiteral("brenvaldium")},
    };
}

void CodexAppServerEngine::startThread()
{
    const auto finish = [this](const JsonRpcReply &reply) { finishStartingThread(reply); };
    if (!m_config.resumeThreadId) {
        request(QStringLiteral("thread/start"), threadParams(), std::nullopt, finish);
        return;
    }
    QJsonObject params = threadParams();
    params.insert(kThreadId, *m_config.resumeThreadId);
    m_resumeRequestID = request(QStringLiteral("thread/resume"), params, m_options.resumeTimeout,
                                [this, finish](const JsonRpcReply &reply) {
                                    if (reply.result) {
                                        finishStartingThread(reply);
                                        return;
                                    }
                                    // An error, a result of another form or no
                                    // answer in time: a fresh thread instead.
                                    Diagnostics::record(
                                        QStringLiteral("app-server resume timed out; starting fresh thread"));
                                    request(QStringLiteral("thread/start"), threadParams(), std::nullopt, finish);
                                });
}

void CodexAppServerEngine::confirmResume()
{
    if (m_ready || !m_config.resumeThreadId)
        return;
    // The agent is already working on the resumed thread: take it as the
    // answer, and let the real answer and the time-out find nothing.
    if (m_resumeRequestID) {
        m_requests.take(*m_resumeRequestID);
        m_resumeRequestID.reset();
    }
    JsonRpcReply reply;
    reply.result = QJsonObject{
        {QStringLiteral("thread"), QJsonObject{{QStringLiteral("id"), *m_config.resumeThreadId}}}};
    finishStartingThread(reply);
}

void CodexAppServerEngine::finishStartingThread(const JsonRpcReply &reply)
{
    if (const std::optional<QString> id = startedThreadId(reply)) {
        m_threadId = *id;
        m_ready = true;
        m_threadStartFailure.reset();
        yield(CodexEvent::threadStarted(*id));
        yield(CodexEvent::ready());
        // A queued compaction goes out first, then the turns in call order.
        std::vector<QueuedTurn> turns = std::exchange(m_queuedTurns, {});
        if (const std::optional<CompactionTrigger> trigger = std::exchange(m_queuedCompaction, std::nullopt))
            startCompaction(*trigger);
        for (const QueuedTurn &turn : turns)
            startTurn(turn);
        return;
    }
    yield(CodexEvent::error(QString::fromLatin1(threadStartFailure)));
    // Without a thread no turn can run: fail the turns that wait for one at
    // once, and every later one, with the agent's own reason when it gave
    // one.
    const QString reason = nonEmptyOr(reply.errorMessage, threadStartFailure);
    m_threadStartFailure = reason;
    if (!m_queuedTurns.empty()) {
        m_queuedTurns.clear();
        yield(CodexEvent::turnFailed(reason));
    }
}

// ---------------------------------------------------------------------------
// Turns

void CodexAppServerEngine::startQueuedOrSend(QueuedTurn turn)
{
    if (m_ready && m_threadId) {
        startTurn(turn);
        return;
    }
    if (m_threadStartFailure) {
        yield(CodexEvent::turnFailed(*m_threadStartFailure));
        return;
    }
    m_queuedTurns.push_back(std::move(turn));
}

void CodexAppServerEngine::startTurn(const QueuedTurn &turn)
{
    if (!m_threadId)
        return;
    QJsonArray input{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), turn.prompt}}};
    for (const QString &path : turn.attachments)
        input.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("localImage")}, {QStringLiteral("path"), path}});
    const QJsonObject params{
        {kThreadId, *m_threadId},
        {QStringLiteral("input"), input},
        {QStringLiteral("model"), turn.model},
        {QStringLiteral("approvalPolicy"), rawValue(turn.approval)},
        // The thread keeps the sandbox it was started with unless a turn
        // names another.
        {QStringLiteral("sandboxPolicy"), AppServerReleaseForms::turnSandboxPolicy(turn.sandbox)},
    };
    // The turn's progress arrives as notifications; only a refusal is read
    // here, so the session fails the turn at once instead of waiting for it.
    request(QStringLiteral("turn/start"), params, std::nullopt, [this](const JsonRpcReply &reply) {
        // The answer names the turn, usually before "turn/started" does; an
        // interrupt needs its id.
        if (reply.result) {
            if (const std::optional<QString> id = AppServerReleaseForms::turnId(*reply.result))
                m_currentTurnId = id;
        }
        if (reply.isError)
            yield(CodexEvent::turnFailed(nonEmptyOr(reply.errorMessage, turnStartFailure)));
    });
}

void CodexAppServerEngine::interruptNow()
{
    if (!m_threadId)
        return;
    QJsonObject params{{kThreadId, *m_threadId}};
    if (m_currentTurnId)
        params.insert(QStringLiteral("turnId"), *m_currentTurnId);
    request(QStringLiteral("turn/interrupt"), params, std::nullopt, [](const JsonRpcReply &) {});
}

// ---------------------------------------------------------------------------
// Compaction

void CodexAppServerEngine::compactNow(CompactionTrigger trigger)
{
    if (m_activeCompaction)
        return;
    if (m_ready && m_threadId) {
        startCompaction(trigger);
        return;
    }
    m_queuedCompaction = trigger;
}

void CodexAppServerEngine::startCompaction(CompactionTrigger trigger)
{
    if (!m_threadId || m_activeCompaction)
        return;
    m_activeCompaction = trigger;
    yield(CodexEvent::compactionStarted(trigger));
    request(QStringLiteral("thread/compact/start"), QJsonObject{{kThreadId, *m_threadId}}, m_options.compactionTimeout,
            [this](const JsonRpcReply &reply) {
                // Accepted by an agent that compacts in a turn of its own:
                // that turn's compaction item ends it.
                if (reply.result && m_compactionRunsAsTurn && m_activeCompaction) {
                    awaitCompactionTurn();
                    return;
                }
                // Already ended by the agent's own notice.
                const std::optional<CompactionTrigger> active = std::exchange(m_activeCompaction, std::nullopt);
                if (!active)
                    return;
                if (reply.result)
                    yield(CodexEvent::compactionCompleted(*active));
                else
                    yield(CodexEvent::compactionFailed(QString::fromLatin1(compactionFailure)));
            });
}

void CodexAppServerEngine::awaitCompactionTurn()
{
    const quint64 wait = ++m_compactionWaits;
    m_clock->schedule(seconds(m_options.compactionTimeout), m_worker->context(), [weak = weak_from_this(), wait] {
        const auto self = weak.lock();
        if (!self || self->m_compactionWaits != wait || !self->m_activeCompaction)
            return;
        self->m_activeCompaction.reset();
        self->m_compactionTurnId.reset();
        self->yield(CodexEvent::compactionFailed(QString::fromLatin1(compactionFailure)));
    });
}

// ---------------------------------------------------------------------------
// Answers to the agent's requests

void CodexAppServerEngine::answerApproval(const QString &key, ApprovalDecision decision)
{
    const auto it = m_pendingApprovals.constFind(key);
    if (it == m_pendingApprovals.constEnd())
        return;
    const QJsonValue rawId = it.value();
    m_pendingApprovals.erase(it);
    // A permission request that named what it asks for is answered by
    // granting it (or nothing), not by a decision.
    if (const auto permissions = m_permissionRequests.find(key); permissions != m_permissionRequests.end()) {
        const QJsonObject requested = permissions.value();
        m_permissionRequests.erase(permissions);
        writeMessage(JsonRpc::response(rawId, AppServerReleaseForms::permissionsAnswer(requested, decision)));
        return;
    }
    writeMessage(JsonRpc::response(rawId, QJsonObject{{QStringLiteral("decision"), rawValue(decision)}}));
}

void CodexAppServerEngine::answerQuestion(const QString &questionID, const QString &optionID)
{
    const auto it = m_pendingQuestions.constFind(questionID);
    if (it == m_pendingQuestions.constEnd())
        return;
    const PendingQuestion pending = it.value();
    m_pendingQuestions.erase(it);
    if (const auto form = m_toolInputQuestions.find(questionID); form != m_toolInputQuestions.end()) {
        const AppServerReleaseForms::ToolInputQuestion question = form.value();
        m_toolInputQuestions.erase(form);
        writeMessage(JsonRpc::response(pending.rawId, AppServerReleaseForms::toolInputAnswer(question, optionID)));
        return;
    }
    writeMessage(JsonRpc::response(pending.rawId, QJsonObject{
                                                      {QStringLiteral("answer"), optionID},
                                                      {QStringLiteral("answers"), QJsonObject{{pending.questionID, optionID}}},
                                                  }));
}

} // namespace quelvar
