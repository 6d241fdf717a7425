#include "services/agent/CodexExecEngine.h"

#include "services/ProcessLifecycle.h"
#include "services/agent/AppServerReleaseForms.h"
#include "services/agent/CodexEventParser.h"
#include "services/agent/LineSplitter.h"
#include "services/agent/SerialExecutor.h"

#include <QCoreApplication>
#include <QProcess>
#include <QThread>

#include <csignal>

#include <unistd.h>

namespace quelvar {

namespace {

const char *const kLaunchFailure = "Failed to launch codex: ";
const char *const kOversizedLine = "codex produced an oversized output line; truncating it.";

// What the reader jobs share. Touched only by jobs of one serial executor,
// so it needs no lock.
struct Readers {
    explicit Readers(CodexEventStream::Continuation c)
        : events(std::move(c)), stdoutLines(CodexExecEngine::maxLineBytes), stderrLines(CodexExecEngine::maxLineBytes)
    {
    }

    void stdoutLine(const QByteArray &line)
    {
        for (CodexEvent &event : CodexEventParser::parse(QString::fromUtf8(line))) {
            if (event.is<CodexEvent::TurnCompleted>() || event.is<CodexEvent::TurnFailed>())
                reportedOutcome = true;
            events.yield(std::move(event));
        }
    }

    void stderrLine(const QByteArray &line)
    {
        if (!reportedOutcome) {
            errorLines.append(QString::fromUtf8(line));
            if (errorLines.size() > 200)
                errorLines.removeFirst();
        }
        if (!line.isEmpty())
            events.yield(CodexEvent::stderr(QString::fromUtf8(line)));
    }

    void readStdout(const QByteArray &chunk)
    {
        const bool discarded = stdoutLines.feed(chunk, [this](const QByteArray &line) { stdoutLine(line); });
        if (discarded && !reportedOversize) {
            reportedOversize = true;
            events.yield(CodexEvent::error(QString::fromLatin1(kOversizedLine)));
        }
    }

    void readStderr(const QByteArray &chunk)
    {
        // An over-long error line is dropped without a word.
        stderrLines.feed(chunk, [this](const QByteArray &line) { stderrLine(line); });
    }

    void finish(bool gaveUp = false)
    {
        stderrLines.finish([this](const QByteArray &line) { stderrLine(line); });
        stdoutLines.finish([this](const QByteArray &line) { stdoutLine(line); });
        // An agent that exited with a failure status without a turn's
        // outcome (a setting it refuses) said why on its error stream: the
        // turn fails with that.
        if (gaveUp && !reportedOutcome) {
            if (const std::optional<QString> why = AppServerReleaseForms::startupError(errorLines))
                events.yield(CodexEvent::turnFailed(*why));
        }
        events.finish();
    }

    CodexEventStream::Continuation events;
    LineSplitter stdoutLines;
    LineSplitter stderrLines;
    bool reportedOversize = false;
    // A turn.completed or turn.failed line was read.
    bool reportedOutcome = false;
    // The error-stream lines before that.
    QStringList errorLines;
};

} // namespace

namespace detail {

// One agent process and its readers. Lives on the thread that started it;
// deletes itself once the process has finished (or failed to start).
class ExecRun : public QObject {
public:
    ExecRun(CodexEventStream::Continuation events, QObject *parent)
        : QObject(parent), m_events(events), m_readers(std::make_shared<Readers>(events)),
          m_queue(SerialExecutor::create())
    {
    }

    ~ExecRun() override
    {
        // Destroying a running QProcess kills it and emits finished() from
        // its destructor, after this run's other members are gone: nothing
        // of this run may hear that.
        QObject::disconnect(&process, nullptr, this, nullptr);
        // That kill reaches the agent only: what it started in its group
        // goes with it.
        if (process.state() != QProcess::NotRunning) {
            const auto pid = static_cast<pid_t>(process.processId());
            if (pid > 0 && ::getpgid(pid) == pid)
                ::kill(-pid, SIGKILL);
        }
    }

    QProcess process;

    void start(const QString &prompt, const CodexLaunchConfig &config, const QStringList &arguments)
    {
        process.setProgram(config.codexPath);
        process.setArguments(arguments);
        if (!config.repo.isEmpty())
            process.setWorkingDirectory(config.repo);
        process.setProcessEnvironment(CodexConfig::environment(config.apiKey));
        ProcessLifecycle::prepare(process);

        const QByteArray input = prompt.toUtf8();
        QObject::connect(&process, &QProcess::started, this, [this, input] {
            // Buffered by QProcess and written as the agent reads; the write
            // end closes after the last byte. A write error (the agent closed
            // its input early) is ignored.
            process.write(input);
            process.closeWriteChannel();
        });
        QObject::connect(&process, &QProcess::readyReadStandardOutput, this, [this] { readStdout(); });
        QObject::connect(&process, &QProcess::readyReadStandardError, this, [this] { readStderr(); });
        QObject::connect(&process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                failedToStart();
        });
        QObject::connect(&process, &QProcess::finished, this, [this] { finished(); });

        // Ending the stream early, from either side, stops the agent.
        QPointer<ExecRun> guard(this);
        QThread *home = thread();
        m_events.setOnTermination([guard, home] {
            auto stop = [guard] {
                if (guard)
                    ProcessLifecycle::stop(&guard->process, CodexExecEngine::stopGrace);
            };
            if (QThread::currentThread() == home)
                stop();
            else if (QCoreApplication *app = QCoreApplication::instance())
                QMetaObject::invokeMethod(app, stop, Qt::QueuedConnection);
        });

        process.start(QIODevice::ReadWrite);
    }

private:
    void readStdout()
    {
        const QByteArray chunk = process.readAllStandardOutput();
        if (!chunk.isEmpty())
            m_queue->async([readers = m_readers, chunk] { readers->readStdout(chunk); });
    }

    void readStderr()
    {
        const QByteArray chunk = process.readAllStandardError();
        if (!chunk.isEmpty())
            m_queue->async([readers = m_readers, chunk] { readers->readStderr(chunk); });
    }

    void finished()
    {
        if (m_done)
            return;
        m_done = true;
        readStderr();
        readStdout();
        // Only an agent that gave up by itself (not one that was stopped)
        // is asked why.
        const bool gaveUp = process.exitStatus() == QProcess::NormalExit && process.exitCode() != 0;
        m_queue->async([readers = m_readers, gaveUp] { readers->finish(gaveUp); });
        deleteLater();
    }

    void failedToStart()
    {
        if (m_done)
            return;
        m_done = true;
        m_events.yield(CodexEvent::error(QString::fromLatin1(kLaunchFailure) + process.errorString()));
        m_events.finish();
        deleteLater();
    }

    CodexEventStream::Continuation m_events;
    std::shared_ptr<Readers> m_readers;
    std::shared_ptr<SerialExecutor> m_queue;
    bool m_done = false;
};

} // namespace detail

CodexExecEngine::CodexExecEngine() = default;

CodexExecEngine::~CodexExecEngine() = default;

CodexEventStream CodexExecEngine::stream(const QString &prompt, const CodexLaunchConfig &config)
{
    auto [events, continuation] = CodexEventStream::make();

    const std::optional<QStringList> arguments = config.arguments(true);
    if (!arguments) {
        continuation.yield(CodexEvent::error(QString::fromLatin1(kLaunchFailure) +
                                             config.launchProblem().value_or(QStringLiteral("invalid configuration."))));
        continuation.finish();
        return std::move(events);
    }

    // Parented to the application so that a run still going when the
    // application quits is ended with it, never left behind.
    QCoreApplication *app = QCoreApplication::instance();
    QObject *parent = app && app->thread() == QThread::currentThread() ? app : nullptr;
    auto *run = new detail::ExecRun(continuation, parent);
    run->start(prompt, config, *arguments);
    {
        std::lock_guard lock(m_processLock);
        m_process = run;
    }
    return std::move(events);
}

void CodexExecEngine::cancel()
{
    QPointer<detail::ExecRun> run;
    {
        std::lock_guard lock(m_processLock);
        run = std::exchange(m_process, nullptr);
    }
    if (run)
        ProcessLifecycle::stop(&run->process, stopGrace);
}

qint64 CodexExecEngine::processId() const
{
    std::lock_guard lock(m_processLock);
    return m_process ? m_process->process.processId() : 0;
}

} // namespace quelvar
