#pragma once

#include "core/AgentSettings.h"
#include "core/Clock.h"
#include "core/CodexEvent.h"
#include "services/agent/AppServerReleaseForms.h"
#include "services/agent/AppServerWorker.h"
#include "services/agent/AsyncStream.h"
#include "services/agent/CodexConfig.h"
#include "services/agent/JsonRpc.h"
#include "services/agent/LineSplitter.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QProcess;

namespace quelvar {

// One long-lived `codex app-server` process, spoken to in JSON-RPC over its
// standard streams (one JSON object per line each way), for one session.
//
// The engine introduces itself ("initialize", "initialized"), opens or
// resumes the session's agent thread, and then carries the session's
// requests: turns, interrupts, compaction and the answers to the agent's
// approvals and questions. Turns and a compaction asked for before the
// thread is ready wait in the engine and go out, compaction first, the
// moment it is. Everything the agent reports arrives as CodexEvent values on
// the stream that events() returns; the end of that stream is the only sign
// that the agent has gone.
//
// Threads: the engine is shared (std::shared_ptr) between the session and
// the loop that reads its events; every public operation may be called from
// any thread and returns at once. All protocol state below belongs to one
// worker thread of the engine's own, which also owns and reads the process;
// operations are queued to it in call order, each holding the engine until
// it has run. An engine is never restarted: after stop(), drop it.
class CodexAppServerEngine : public std::enable_shared_from_this<CodexAppServerEngine> {
    struct Key {};

public:
    // The injectable time of the engine.
    struct Options {
        // Time-outs and the forced-kill timer run on this clock; the
        // current clock when null.
        Clock *clock = nullptr;
        // Seconds a "thread/resume" may take before a fresh thread is
        // started instead.
        double resumeTimeout = 1.5;
        // Seconds a compaction may take before it is reported as failed.
        double compactionTimeout = 180.0;
        // The most bytes of one unfinished line the readers hold.
        qsizetype maxLineBytes = 8388608;
    };

    // Grace between the termination request and the forced kill, seconds.
    static constexpr double stopGrace = 1.5;

    static constexpr const char *launchFailurePrefix = "Failed to launch codex app-server: ";
    static constexpr const char *oversizedLineMessage = "codex produced an oversized output line; truncating it.";
    static constexpr const char *threadStartFailure = "codex app-server failed to start a thread.";
    static constexpr const char *compactionFailure = "Codex could not compact this conversation.";
    static constexpr const char *turnStartFailure = "Turn failed.";

    // Starts nothing; events() launches the agent.
    static std::shared_ptr<CodexAppServerEngine> create(CodexLaunchConfig config);
    static std::shared_ptr<CodexAppServerEngine> create(CodexLaunchConfig config, Options options);
    CodexAppServerEngine(Key, CodexLaunchConfig config, Options options);
    // Stops the agent if it still runs (stop() is the normal way).
    ~CodexAppServerEngine();
    CodexAppServerEngine(const CodexAppServerEngine &) = delete;
    CodexAppServerEngine &operator=(const CodexAppServerEngine &) = delete;

    const CodexLaunchConfig &config() const { return m_config; }

    // What the agent keeps from its start for as long as it runs: the
    // executable, the working folder, the key in its environment, the wire
    // protocol, the reasoning effort and the automatic-compaction limit.
    // The names of those in which `current` differs from the engine's
    // launch ("codexPath", "repo", "apiKey", "wireAPI", "reasoningEffort",
    // "contextWindow"), in that order; empty when this engine can serve
    // `current` as it is. The model, sandbox and approval policy travel with
    // every turn and are not compared.
    QStringList startupSettingsChanged(const CodexLaunchConfig &current) const;

    // The agent's events, with an unbounded buffer. Call once, on the
    // thread that reads them; it launches the agent. A second call returns
    // an ended stream. A failed launch gives one error event starting
    // "Failed to launch codex app-server: ", then the end. Ending the stream
    // from the reader's side (cancel, or dropping it) stops the agent.
    AsyncStream<CodexEvent> events();

    // Ends the event stream when it is still open and stops the agent:
    // its standard input is closed (after what was already written), it is
    // asked to terminate and killed when it still runs 1.5 seconds later.
    // Waiting requests are forgotten, their completions never called.
    // Calling it again has no further effect.
    void stop();

    // Starts a turn on the thread, or queues it until the thread is ready.
    // `attachments` are image file paths. The turn runs under `sandbox`
    // (the launch configuration's when none is given), and so do the
    // thread's later turns until another one names its own: every turn
    // carries its sandbox, so a change made while the agent runs applies to
    // the next turn.
    void send(const QString &prompt, const QString &model, ApprovalPolicy approval,
              const QStringList &attachments = {}, std::optional<SandboxMode> sandbox = std::nullopt);
    // Asks the agent to interrupt its current turn.
    void interrupt();
    // Compacts the thread's context now, or once the thread is ready;
    // ignored while a compaction runs.
    void compact(CompactionTrigger trigger);
    // Answers the approval request whose key is given; nothing when it is
    // not pending.
    void respond(const QString &approvalKey, ApprovalDecision decision);
    // Answers the question whose id is given with the chosen option's id;
    // nothing when it is not pending.
    void respond(const QString &questionID, const QString &optionID);

    // The agent's process id while it runs, else 0.
    qint64 processId() const { return m_processId.load(); }

private:
    struct QueuedTurn {
        QString prompt;
        QString model;
        ApprovalPolicy approval = ApprovalPolicy::onRequest;
        QStringList attachments;
        SandboxMode sandbox = SandboxMode::readOnly;
    };
    struct PendingQuestion {
        QJsonValue rawId;
        QString questionID;
    };
    using Completion = JsonRpcPendingRequests::Completion;

    // Runs `job` on the worker thread, holding the engine until it has run.
    template <typename Job>
    void onWorker(Job job);

    // --- Process and transport (worker thread) ---
    void launch();
    void processStarted();
    void processFailedToStart();
    void processFinished();
    void readStdout();
    void readStderr();
    void stdoutLines(const QByteArray &chunk);
    void stdoutLine(const QByteArray &line);
    void handleLine(const QByteArray &line);
    void stderrLine(const QByteArray &line);
    void terminateProcess();
    // Sends a numbered request; `timeout` in seconds. Returns its id.
    qint64 request(const QString &method, const QJsonObject &params, std::optional<double> timeout,
                   Completion completion);
    void writeMessage(const QJsonObject &message);
    void yield(CodexEvent event);

    // --- The agent's own messages: the dispatch point (worker thread) ---
    void handleNotification(const QString &method, const QJsonObject &params);
    void handleServerRequest(const QString &method, const QJsonValue &rawId, const QJsonObject &params);

    // --- Threads, turns and client requests (worker thread) ---
    void beginHandshake();
    QJsonObject threadParams() const;
    void startThread();
    void finishStartingThread(const JsonRpcReply &reply);
    void startQueuedOrSend(QueuedTurn turn);
    void startTurn(const QueuedTurn &turn);
    void interruptNow();
    void compactNow(CompactionTrigger trigger);
    void startCompaction(CompactionTrigger trigger);
    void confirmResume();
    void answerApproval(const QString &key, ApprovalDecision decision);
    void answerQuestion(const QString &questionID, const QString &optionID);
    // A compaction the agent accepted runs as its own turn: waits for it,
    // failing it when nothing ends it within the compaction time-out.
    void awaitCompactionTurn();
    // Takes the compaction turn's start or end out of the user's turn
    // events; true when the notification was that.
    bool handleCompactionTurn(const QString &method, const QJsonObject &params);

    friend class AppServerEngineProbe; // tests

    const CodexLaunchConfig m_config;
    const Options m_options;
    Clock *const m_clock;
    AppServerWorker *m_worker; // released by the destructor

    // The producer end, as events() made it; any thread.
    mutable std::mutex m_eventsMutex;
    AsyncStream<CodexEvent>::Continuation m_continuation;
    bool m_eventsMade = false;
    std::atomic<qint64> m_processId{0};

    // Worker thread only.
    AsyncStream<CodexEvent>::Continuation m_out;
    QProcess *m_process = nullptr;
    LineSplitter m_stdoutSplitter;
    LineSplitter m_stderrSplitter;
    bool m_reportedOversize = false;
    bool m_skipLineTail = false;
    JsonRpcPendingRequests m_requests;
    // The agent's request id of each approval not yet answered, by key.
    QHash<QString, QJsonValue> m_pendingApprovals;
    // The agent's request id and the question id of each question not yet
    // answered, by key.
    QHash<QString, PendingQuestion> m_pendingQuestions;
    std::optional<QString> m_threadId;
    std::optional<QString> m_currentTurnId;
    bool m_ready = false;
    std::optional<qint64> m_resumeRequestID;
    // Why the last thread start failed, while no later one succeeded.
    std::optional<QString> m_threadStartFailure;
    std::vector<QueuedTurn> m_queuedTurns;
    std::optional<CompactionTrigger> m_queuedCompaction;
    std::optional<CompactionTrigger> m_activeCompaction;

    // The forms of the agent's current release (docs/agent-release.md).
    // Learnt from the initialize answer: a compaction request is answered at
    // once and the compaction then runs as a turn of its own.
    bool m_compactionRunsAsTurn = false;
    // That turn, once started: its start and end are not a user's turn.
    std::optional<QString> m_compactionTurnId;
    // Counts the waits for a compaction turn, so a late time-out finds out
    // that its compaction has ended.
    quint64 m_compactionWaits = 0;
    // The paths of each file-change item seen, by item id, for approvals
    // that name only the item.
    QHash<QString, QStringList> m_fileChangePaths;
    // Pending approvals answered by granting the permissions they ask for.
    QHash<QString, QJsonObject> m_permissionRequests;
    // Pending questions answered in the tool-input form.
    QHash<QString, AppServerReleaseForms::ToolInputQuestion> m_toolInputQuestions;
    // What the agent wrote on its error stream before its thread was ready.
    QStringList m_startupStderr;
};

template <typename Job>
void CodexAppServerEngine::onWorker(Job job)
{
    m_worker->post([self = shared_from_this(), job = std::move(job)]() mutable { job(*self); });
}

} // namespace quelvar
