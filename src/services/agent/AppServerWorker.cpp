#include "services/agent/AppServerWorker.h"

#include "services/ProcessLifecycle.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>
#include <QThreadPool>

#include <csignal>
#include <mutex>
#include <vector>

#include <unistd.h>

namespace quelvar {

// Every worker whose thread has not been reaped yet, and the quit-time
// clean-up. A worker's `m_ended` is written under `lock`, so the quit
// routine never posts to a worker whose context is going away.
struct AppServerWorkerRegistry {
    std::mutex lock;
    std::set<AppServerWorker *> live;
    bool exiting = false;

    static AppServerWorkerRegistry &instance()
    {
        // Never deleted: threads of released workers may still be reaped
        // while static objects are destroyed.
        static auto *registry = new AppServerWorkerRegistry;
        return *registry;
    }

    static void quitAll()
    {
        AppServerWorkerRegistry &reg = instance();
        std::vector<AppServerWorker *> workers;
        {
            std::lock_guard guard(reg.lock);
            reg.exiting = true;
            for (AppServerWorker *w : reg.live) {
                workers.push_back(w);
                if (!w->m_ended)
                    w->post([w] { w->killAll(); });
            }
        }
        for (AppServerWorker *w : workers)
            w->m_thread->wait(QDeadlineTimer(3000));
        // What remains stays reachable from the registry; the process is
        // ending.
    }
};

AppServerWorker::AppServerWorker(const QString &name) : m_thread(new QThread), m_context(new QObject)
{
    static std::once_flag routine;
    std::call_once(routine, [] { qAddPostRoutine(&AppServerWorkerRegistry::quitAll); });

    m_thread->setObjectName(name);
    m_context->moveToThread(m_thread);
    {
        AppServerWorkerRegistry &reg = AppServerWorkerRegistry::instance();
        std::lock_guard guard(reg.lock);
        reg.live.insert(this);
    }
    m_thread->start();
}

AppServerWorker::~AppServerWorker() = default;

bool AppServerWorker::isCurrentThread() const
{
    return QThread::currentThread() == m_thread;
}

QProcess *AppServerWorker::newProcess()
{
    auto *process = new QProcess;
    m_processes.insert(process);
    ++m_processCount;
    return process;
}

void AppServerWorker::retire(QProcess *process)
{
    if (!process || !m_processes.contains(process) || m_retired.contains(process))
        return;
    m_retired.insert(process);
    auto done = [this, process] {
        if (!m_processes.erase(process))
            return;
        m_retired.erase(process);
        --m_processCount;
        process->disconnect(m_context);
        process->deleteLater();
        endIfDone();
    };
    if (process->state() == QProcess::NotRunning) {
        done();
        return;
    }
    QObject::connect(process, &QProcess::stateChanged, m_context, [done](QProcess::ProcessState state) {
        if (state == QProcess::NotRunning)
            done();
    });
}

void AppServerWorker::release()
{
    post([this] {
        m_released = true;
        const std::vector<QProcess *> owned(m_processes.begin(), m_processes.end());
        for (QProcess *process : owned) {
            if (m_retired.contains(process))
                continue;
            // The owner left it running: stop it the usual way (SIGTERM to
            // its group now, SIGKILL after the grace).
            ProcessLifecycle::stop(process, ProcessLifecycle::defaultGrace);
            retire(process);
        }
        endIfDone();
    });
}

void AppServerWorker::endIfDone()
{
    if (!m_released || m_ended || !m_processes.empty())
        return;
    AppServerWorkerRegistry &reg = AppServerWorkerRegistry::instance();
    {
        std::lock_guard guard(reg.lock);
        m_ended = true;
    }
    // Deferred deletions still run while a thread finishes.
    m_context->deleteLater();
    m_thread->quit();
    QThreadPool::globalInstance()->start([this] {
        AppServerWorkerRegistry &reg = AppServerWorkerRegistry::instance();
        while (!m_thread->wait(QDeadlineTimer(500))) {
            std::lock_guard guard(reg.lock);
            if (reg.exiting)
                return;
        }
        {
            std::lock_guard guard(reg.lock);
            if (reg.exiting)
                return;
            reg.live.erase(this);
        }
        delete m_thread;
        delete this;
    });
}

void AppServerWorker::killAll()
{
    for (QProcess *process : m_processes) {
        if (process->state() == QProcess::NotRunning)
            continue;
        process->disconnect(m_context);
        const auto pid = static_cast<pid_t>(process->processId());
        if (pid > 0 && ::getpgid(pid) == pid)
            ::kill(-pid, SIGKILL);
        process->kill();
        process->waitForFinished(1000);
    }
    {
        std::lock_guard guard(AppServerWorkerRegistry::instance().lock);
        m_ended = true;
    }
    m_thread->quit();
}

} // namespace quelvar
