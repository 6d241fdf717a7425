#pragma once

#include <QThreadPool>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quelvar {

// Runs jobs one at a time, in submission order, on a shared thread pool
// (the utility pool unless given another), without a thread of its own: a
// drain job is started while jobs are waiting and returns when they are
// done. Jobs already queued run even after the last handle to the executor
// is dropped.
class SerialExecutor : public std::enable_shared_from_this<SerialExecutor> {
public:
    static std::shared_ptr<SerialExecutor> create(QThreadPool *pool = nullptr);

    // Queues `job` and returns at once.
    void async(std::function<void()> job);

private:
    explicit SerialExecutor(QThreadPool *pool) : m_pool(pool) {}
    void drain();

    QThreadPool *m_pool;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_jobs;
    bool m_draining = false;
};

} // namespace quelvar
