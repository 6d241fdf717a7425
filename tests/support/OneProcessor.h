#pragma once

#include <QThreadPool>

#include <sched.h>

namespace quelvar::test {

// Holds the calling thread, and the threads and processes it starts from
// then on, to one processor, and the global thread pool to one thread, as on
// a machine with one processor. Both are put back on destruction.
class OneProcessor {
public:
    OneProcessor()
    {
        m_pinned = ::sched_getaffinity(0, sizeof m_before, &m_before) == 0;
        if (m_pinned) {
            int first = 0;
            while (first < CPU_SETSIZE && !CPU_ISSET(first, &m_before))
                ++first;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(first, &one);
            m_pinned = ::sched_setaffinity(0, sizeof one, &one) == 0;
        }
        m_poolThreads = QThreadPool::globalInstance()->maxThreadCount();
        QThreadPool::globalInstance()->setMaxThreadCount(1);
    }
    ~OneProcessor()
    {
        QThreadPool::globalInstance()->setMaxThreadCount(m_poolThreads);
        if (m_pinned)
            ::sched_setaffinity(0, sizeof m_before, &m_before);
    }
    OneProcessor(const OneProcessor &) = delete;
    OneProcessor &operator=(const OneProcessor &) = delete;

    // Whether the thread is held to one processor (it may not be allowed to).
    bool pinned() const { return m_pinned; }

private:
    cpu_set_t m_before;
    bool m_pinned = false;
    int m_poolThreads = 0;
};

} // namespace quelvar::test
