// The app-server engine's process and transport: launch, line reading and
// routing, numbered requests with their time-outs, framing, the error
// stream and the teardown.

#include "services/agent/CodexAppServerEngine.h"

#include "services/Diagnostics.h"
#include "services/ProcessLifecycle.h"

#include <QProcess>

namespace quelvar {

std::shared_ptr<CodexAppServerEngine> CodexAppServerEngine::create(CodexLaunchConfig config)
{
    return create(std::move(config), Options());
}

std::shared_ptr<CodexAppServerEngine> CodexAppServerEngine::create(CodexLaunchConfig config, Options options)
{
    return std::make_shared<CodexAppServerEngine>(Key{}, std::move(config), options);
}

CodexAppServerEngine::CodexAppServerEngine(Key, CodexLaunchConfig config, Options options)
    : m_config(std::move(config)), m_options(options), m_clock(options.clock ? options.clock : Clock::current()),
      m_worker(new AppServerWorker(QStringLiteral("app.quelvar.app-server"))),
      m_stdoutSplitter(options.maxLineBytes), m_stderrSplitter(options.maxLineBytes), m_requests(m_clock)
{
}

CodexAppServerEngine::~CodexAppServerEngine()
{
    // No one holds the engine any more, so nothing runs on its behalf on the
    // worker: its state can be read here, whatever the thread.
    AsyncStream<CodexEvent>::Continuation events;
    {
        std::lock_guard lock(m_eventsMutex);
        events = m_continuation;
    }
    events.finish();
    m_requests.clear();
    // The worker stops a process still running and keeps it until it has
    // gone.
    m_worker->release();
}

QStringList CodexAppServerEngine::startupSettingsChanged(const CodexLaunchConfig &current) const
{
    QStringList changed;
    if (m_config.codexPath != current.codexPath)
        changed << QStringLiteral("codexPath");
    if (m_config.repo != current.repo)
        changed << QStringLiteral("repo");
    if (m_config.apiKey != current.apiKey)
        changed << QStringLiteral("apiKey");
    if (m_config.wireAPI != current.wireAPI)
        changed << QStringLiteral("wireAPI");
    if (m_config.reasoningEffort != current.reasoningEffort)
        changed << QStringLiteral("reasoningEffort");
    // Only the limit the window gives reaches the agent.
    if (CodexConfig::autoCompactTokenLimit(m_config.contextWindow)
        != CodexConfig::autoCompactTokenLimit(current.contextWindow))
        changed << QStringLiteral("contextWindow");
    return changed;
}

AsyncStream<CodexEvent> CodexAppServerEngine::events()
{
    auto [stream, continuation] = AsyncStream<CodexEvent>::make();
    {
        std::lock_guard lock(m_eventsMutex);
        if (m_eventsMade) {
            continuation.finish();
            return std::move(stream);
        }
        m_eventsMade = true;
        m_continuation = continuation;
    }
    continuation.setOnTermination([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->onWorker([](CodexAppServerEngine &engine) { engine.terminateProcess(); });
    });
    Diagnostics::record(QStringLiteral("app-server launch requested"));
    onWorker([continuation](CodexAppServerEngine &engine) {
        engine.m_out = continuation;
        engine.launch();
    });
    return std::move(stream);
}

void CodexAppServerEngine::stop()
{
    AsyncStream<CodexEvent>::Continuation events;
    {
        std::lock_guard lock(m_eventsMutex);
        events = m_continuation;
    }
    events.finish();
    onWorker([](CodexAppServerEngine &engine) { engine.terminateProcess(); });
}

// ---------------------------------------------------------------------------
// The process

void CodexAppServerEngine::launch()
{
    QProcess *process = m_worker->newProcess();
    process->setProgram(m_config.codexPath);
    QStringList arguments{QStringLiteral("app-server")};
    arguments << CodexConfig::featureDisableArgs()
              << CodexConfig::providerArgs(m_config.wireAPI, m_config.reasoningEffort, m_config.contextWindow);
    process->setArguments(arguments);
    if (!m_config.repo.isEmpty())
        process->setWorkingDirectory(m_config.repo);
    process->setProcessEnvironment(CodexConfig::environment(m_config.apiKey));
    ProcessLifecycle::prepare(*process); // after the environment: it adds the owner mark

    // The readers hold the engine weakly: a dropped engine reads no more.
    const std::weak_ptr<CodexAppServerEngine> weak = weak_from_this();
    const auto call = [weak](void (CodexAppServerEngine::*member)()) {
        return [weak, member] {
            if (const auto self = weak.lock())
                ((*self).*member)();
        };
    };
    QObject *context = m_worker->context();
    QObject::connect(process, &QProcess::started, context, call(&CodexAppServerEngine::processStarted));
    QObject::connect(process, &QProcess::readyReadStandardOutput, context, call(&CodexAppServerEngine::readStdout));
    QObject::connect(process, &QProcess::readyReadStandardError, context, call(&CodexAppServerEngine::readStderr));
    QObject::connect(process, &QProcess::finished, context, call(&CodexAppServerEngine::processFinished));
    QObject::connect(process, &QProcess::errorOccurred, context, [weak](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        if (const auto self = weak.lock())
            self->processFailedToStart();
    });

    m_process = process;
    process->start(QIODevice::ReadWrite);
}

void CodexAppServerEngine::processStarted()
{
    if (!m_process)
        return;
    m_processId = m_process->processId();
    beginHandshake();
}

void CodexAppServerEngine::processFailedToStart()
{
    QProcess *process = std::exchange(m_process, nullptr);
    if (!process)
        return;
    process->disconnect(m_worker->context());
    Diagnostics::record(QStringLiteral("app-server launch failed"));
    yield(CodexEvent::error(QString::fromLatin1(launchFailurePrefix) + process->errorString()));
    m_out.finish();
    m_worker->retire(process);
}

void CodexAppServerEngine::processFinished()
{
    if (!m_process)
        return;
    m_processId = 0;
    // Whatever the agent wrote last, then its final lines even without a
    // line feed.
    readStderr();
    readStdout();
    m_stderrSplitter.finish([this](const QByteArray &line) { stderrLine(line); });
    m_stdoutSplitter.finish([this](const QByteArray &line) { stdoutLine(line); });
    // An agent that exits before its thread is ready usually said why on its
    // error stream (a setting it refuses): the turns waiting for it fail
    // with that, instead of with a bare end of the stream.
    if (!m_ready) {
        if (const std::optional<QString> why = AppServerReleaseForms::startupError(m_startupStderr)) {
            if (std::exchange(m_queuedTurns, {}).empty())
                yield(CodexEvent::error(*why));
            else
                yield(CodexEvent::turnFailed(*why));
        }
    }
    // The end of the agent's output is the end of the stream; its
    // termination handler then tears the rest down.
    m_out.finish();
}

void CodexAppServerEngine::terminateProcess()
{
    QProcess *process = std::exchange(m_process, nullptr);
    m_processId = 0;
    if (process) {
        // The stream has ended: nothing the agent still writes is read.
        process->disconnect(m_worker->context());
        // What was written already (an interrupt right before a stop) goes
        // out before the input closes.
        if (process->bytesToWrite() > 0)
            process->waitForBytesWritten(100);
        process->closeWriteChannel();
    }

    m_ready = false;
    m_currentTurnId.reset();
    m_resumeRequestID.reset();
    m_requests.clear();
    m_pendingApprovals.clear();
    m_pendingQuestions.clear();
    m_queuedTurns.clear();
    m_permissionRequests.clear();
    m_toolInputQuestions.clear();
    m_fileChangePaths.clear();
    m_compactionTurnId.reset();

    if (process) {
        ProcessLifecycle::stop(process, stopGrace);
        m_worker->retire(process);
    }
}

// ---------------------------------------------------------------------------
// Reading

void CodexAppServerEngine::readStdout()
{
    if (m_process)
        stdoutLines(m_process->readAllStandardOutput());
}

void CodexAppServerEngine::readStderr()
{
    if (!m_process)
        return;
    // An over-long error line is dropped without a word.
    m_stderrSplitter.feed(m_process->readAllStandardError(), [this](const QByteArray &line) { stderrLine(line); });
}

void CodexAppServerEngine::stdoutLines(const QByteArray &chunk)
{
    if (!m_stdoutSplitter.feed(chunk, [this](const QByteArray &line) { stdoutLine(line); }))
        return;
    m_skipLineTail = true;
    if (!std::exchange(m_reportedOversize, true))
        yield(CodexEvent::error(QString::fromLatin1(oversizedLineMessage)));
}

void CodexAppServerEngine::stdoutLine(const QByteArray &line)
{
    // The rest of a line discarded for its size is not a message.
    if (std::exchange(m_skipLineTail, false))
        return;
    handleLine(line);
}

void CodexAppServerEngine::handleLine(const QByteArray &line)
{
    JsonRpcIncoming message = JsonRpcIncoming::parse(line);
    switch (message.kind) {
    case JsonRpcIncoming::Kind::request:
        handleServerRequest(message.method, message.id, message.params);
        break;
    case JsonRpcIncoming::Kind::notification:
        handleNotification(message.method, message.params);
        break;
    case JsonRpcIncoming::Kind::response:
        // A reply to a request that timed out, was answered already or was
        // never sent finds nothing.
        if (std::optional<Completion> completion = m_requests.take(message.responseId))
            (*completion)(message.reply);
        break;
    case JsonRpcIncoming::Kind::dropped:
        break;
    }
}

void CodexAppServerEngine::stderrLine(const QByteArray &line)
{
    if (!m_ready) {
        m_startupStderr.append(QString::fromUtf8(line));
        if (m_startupStderr.size() > 200)
            m_startupStderr.removeFirst();
    }
    if (!line.isEmpty())
        yield(CodexEvent::stderr(QString::fromUtf8(line)));
}

// ---------------------------------------------------------------------------
// Writing

qint64 CodexAppServerEngine::request(const QString &method, const QJsonObject &params, std::optional<double> timeout,
                                     Completion completion)
{
    const qint64 id = m_requests.add(std::move(completion));
    writeMessage(JsonRpc::request(id, method, params));
    if (timeout) {
        const Clock::TimerId timer =
            m_clock->schedule(seconds(*timeout), m_worker->context(), [weak = weak_from_this(), id] {
                const auto self = weak.lock();
                if (!self)
                    return;
                if (std::optional<Completion> completion = self->m_requests.take(id))
                    (*completion)(JsonRpcReply{});
            });
        m_requests.setTimer(id, timer);
    }
    return id;
}

void CodexAppServerEngine::writeMessage(const QJsonObject &message)
{
    // Without a running agent the message goes nowhere; a failed write is
    // not reported.
    if (m_process)
        m_process->write(JsonRpc::frame(message));
}

void CodexAppServerEngine::yield(CodexEvent event)
{
    m_out.yield(std::move(event));
}

} // namespace quelvar
