#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <atomic>
#include <set>
#include <utility>

class QProcess;
class QThread;

namespace quelvar {

// The thread of one app-server engine: an event loop that runs the engine's
// jobs one at a time, in the order they were posted, and owns its agent
// process (a QProcess made and read on this thread).
//
// The thread outlives its engine until every process it owns has finished,
// so a stopped agent gets its grace period even when the engine is dropped
// at once; then the thread ends and the worker deletes itself. When the
// application quits, every worker still running kills its processes and
// ends, so no agent is left behind.
class AppServerWorker {
public:
    // Starts the thread; `name` labels it.
    explicit AppServerWorker(const QString &name);
    AppServerWorker(const AppServerWorker &) = delete;
    AppServerWorker &operator=(const AppServerWorker &) = delete;

    // The object jobs run on; it lives on the worker's thread.
    QObject *context() const { return m_context; }
    bool isCurrentThread() const;

    // Runs `job` on the worker's thread after the jobs posted before it.
    // Any thread.
    template <typename Job>
    void post(Job &&job) const
    {
        QMetaObject::invokeMethod(m_context, std::forward<Job>(job), Qt::QueuedConnection);
    }

    // On the worker's thread: a new process owned by the worker. The owner
    // hands it back through retire() when done with it.
    QProcess *newProcess();
    // On the worker's thread: takes back a process the owner is done with
    // (asked to stop, or never started); it is deleted once it has finished.
    void retire(QProcess *process);

    // Any thread, once: the owner is gone. The thread ends after every
    // process has finished, and this object deletes itself; the caller must
    // not touch it afterwards. A process not yet retired is stopped first.
    void release();

    // Processes made by newProcess() that have not finished being retired.
    int processCount() const { return m_processCount.load(); }

private:
    ~AppServerWorker();

    void endIfDone();
    // On the worker's thread, when the application quits.
    void killAll();

    friend struct AppServerWorkerRegistry;

    QThread *m_thread;
    QObject *m_context;
    // On the worker's thread only.
    std::set<QProcess *> m_processes;
    std::set<QProcess *> m_retired;
    bool m_released = false;
    bool m_ended = false;
    std::atomic<int> m_processCount{0};
};

} // namespace quelvar
