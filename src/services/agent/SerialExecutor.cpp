/*
 * Runs queued jobs one after another on a pool: m_draining, guarded by m_mutex together with the
 * queue, keeps a second drain() from being started beside the first.
 */
#include "services/agent/SerialExecutor.h"

#include "core/BlockingWork.h"

namespace quelvar {

std::shared_ptr<SerialExecutor> SerialExecutor::create(QThreadPool *pool)
{
    return std::shared_ptr<SerialExecutor>(new SerialExecutor(pool ? pool : BlockingWork::utilityQueue()));
}

void SerialExecutor::async(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        if (m_draining)
            return;
        m_draining = true;
    }
    // The captured pointer keeps the executor alive until drain() returns.
    m_pool->start([self = shared_from_this()] { self->drain(); });
}

void SerialExecutor::drain()
{
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(m_mutex);
            if (m_jobs.empty()) {
                // Cleared under the lock that saw the queue empty, so a job added next starts a
                // new drain.
                m_draining = false;
                return;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Runs without the lock, so a job may itself call async().
        job();
    }
}

} // namespace quelvar
