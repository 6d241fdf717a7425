#include "core/BlockingWork.h"

#include <QAbstractEventDispatcher>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace quelvar {

namespace {

// The application's reverse-DNS identifier starts every queue label.
constexpr auto kLabelPrefix = "app.quelvar";

QThreadPool *makePool(const char *suffix, int threads, QThread::Priority priority)
{
    auto *pool = new QThreadPool();
    pool->setObjectName(QString::fromLatin1(kLabelPrefix) + QString::fromLatin1(suffix));
    pool->setMaxThreadCount(threads);
    pool->setThreadPriority(priority);
    return pool;
}

// Set on a pool thread while it runs a job: such a thread has no running
// event loop to resume a coroutine through.
thread_local bool t_insideJob = false;

struct InsideJob {
    InsideJob() { t_insideJob = true; }
    ~InsideJob() { t_insideJob = false; }
};

} // namespace

QThreadPool *BlockingWork::promptQueue()
{
    // Never destroyed: destroying a pool waits for its jobs, which would hold
    // up process exit behind a long Git command.
    static QThreadPool *const pool = makePool(".blocking.prompt", 1, QThread::HighPriority);
    return pool;
}

QThreadPool *BlockingWork::makeQueue(const char *suffix, int threads)
{
    return makePool(suffix, threads, QThread::InheritPriority);
}

QThreadPool *BlockingWork::utilityQueue()
{
    static QThreadPool *const pool =
        makePool(".blocking.utility", utilityThreadLimit, QThread::LowPriority);
    return pool;
}

void BlockingWork::forEachInParallel(qsizetype count, const std::function<void(qsizetype)> &work,
                                     QThreadPool *pool)
{
    if (count <= 0)
        return;
    // Shared with the helpers, which may start (and find nothing left) after
    // this call has returned. `work` is reached only through an index taken
    // below `count`, and this call waits for every such index to be done,
    // also when one of them threw.
    struct Shared {
        const std::function<void(qsizetype)> *work;
        qsizetype count;
        std::atomic<qsizetype> next{0};
        std::atomic<bool> failed{false};
        std::mutex lock;
        std::condition_variable allDone;
        qsizetype done = 0;
        std::exception_ptr firstFailure; // under `lock`
    };
    auto shared = std::make_shared<Shared>();
    shared->work = &work;
    shared->count = count;
    const auto takePart = [](Shared &s) {
        qsizetype settled = 0;
        std::exception_ptr failure;
        while (true) {
            const qsizetype i = s.next.fetch_add(1);
            if (i >= s.count)
                break;
            // Once an item has thrown, the indexes taken after it are only
            // counted off.
            if (!s.failed.load()) {
                try {
                    (*s.work)(i);
                } catch (...) {
                    if (!failure)
                        failure = std::current_exception();
                    s.failed.store(true);
                }
            }
            ++settled;
        }
        if (settled == 0)
            return;
        std::lock_guard guard(s.lock);
        if (failure && !s.firstFailure)
            s.firstFailure = failure;
        s.done += settled;
        if (s.done == s.count)
            s.allDone.notify_all();
    };
    const qsizetype helpers = std::min<qsizetype>(count - 1, pool ? pool->maxThreadCount() : 0);
    for (qsizetype h = 0; h < helpers; ++h) {
        if (!pool->tryStart([shared, takePart] { takePart(*shared); }))
            break;
    }
    takePart(*shared);
    std::unique_lock guard(shared->lock);
    shared->allDone.wait(guard, [&shared] { return shared->done == shared->count; });
    if (shared->firstFailure)
        std::rethrow_exception(shared->firstFailure);
}

namespace detail {

void submitBlockingJob(QThreadPool *pool, std::function<void()> work, std::coroutine_handle<> handle)
{
    if (t_insideJob || !QThread::currentThread()->eventDispatcher()) {
        // Awaited from another job or from a thread without an event loop:
        // the coroutine continues on the pool thread.
        pool->start([work = std::move(work), handle] {
            InsideJob inside;
            work();
            handle.resume();
        });
        return;
    }
    // A receiver living on the caller's thread, so the resume is queued
    // there. It is released once the resume has been delivered.
    auto *anchor = new QObject();
    pool->start([work = std::move(work), handle, anchor] {
        {
            InsideJob inside;
            work();
        }
        QMetaObject::invokeMethod(
            anchor,
            [anchor, handle] {
                anchor->deleteLater();
                handle.resume();
            },
            Qt::QueuedConnection);
    });
}

} // namespace detail

} // namespace quelvar
