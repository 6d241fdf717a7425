#include "platform/ProcScanThreads.h"

#include <chrono>
#include <ctime>
#include <map>
#include <thread>
#include <utility>

#include <unistd.h>

namespace quelvar::childprocess {

namespace {

std::int64_t nowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace

ScanList::ScanList(std::vector<pid_t> pids, Reader reader)
    : m_pids(std::move(pids)), m_reader(std::move(reader)), m_slots(std::make_unique<Slot[]>(m_pids.size()))
{
}

void ScanList::settle(size_t index, std::uint8_t outcome)
{
    std::uint8_t expected = pending;
    if (!m_slots[index].outcome.compare_exchange_strong(expected, outcome))
        return;
    if (m_resolved.fetch_add(1) + 1 == m_pids.size()) {
        std::lock_guard guard(m_lock);
        m_finished.notify_all();
    }
}

void ScanList::read(size_t index, bool onCaller)
{
    std::uint8_t outcome = unanswered;
    try {
        outcome = m_reader(index, onCaller);
    } catch (...) {
        // Out of memory: this item is not known this pass.
    }
    settle(index, outcome == pending ? unanswered : outcome);
    m_slots[index].returned.store(true);
}

class ScanThreads {
public:
    ScanThreads() : m_owner(::getpid()) {}

    pid_t owner() const { return m_owner; }

    void prepare(int count)
    {
        std::lock_guard guard(m_lock);
        while (static_cast<int>(m_idle.size()) < count && spawnLocked()) {
        }
    }

    // Leaves out of `list` (settled unanswered) what an earlier read still
    // waits on.
    void skipLate(ScanList &list)
    {
        std::lock_guard guard(m_lock);
        if (m_late.empty())
            return;
        std::erase_if(m_late, [](const auto &entry) {
            return entry.second.first->m_slots[entry.second.second].returned.load();
        });
        for (size_t i = 0; i < list.size(); ++i) {
            if (m_late.contains(list.pid(i)))
                list.settle(i, ScanList::unanswered);
        }
    }

    void run(const std::shared_ptr<ScanList> &list)
    {
        const size_t count = list->size();
        std::vector<Worker *> helpers;
        if (Worker *w = take(list))
            helpers.push_back(w);
        else
            work(*list, nullptr);
        for (;;) {
            {
                std::unique_lock lock(list->m_lock);
                if (list->m_finished.wait_for(lock, watchStep, [&] { return list->m_resolved.load() == count; }))
                    return;
            }
            const std::int64_t now = nowNs();
            for (auto it = helpers.begin(); it != helpers.end();) {
                Worker *w = *it;
                const size_t item = w->item.load();
                const std::int64_t since = w->busySince.load();
                if (w->running.load() != list.get()) {
                    it = helpers.erase(it); // done with this pass
                    continue;
                }
                if (since == 0 || w->item.load() != item || now - since < answerWithinNs) {
                    ++it;
                    continue;
                }
                // Stuck: the read is left to this helper, the rest goes on
                // without it.
                list->settle(item, ScanList::unanswered);
                {
                    std::lock_guard guard(m_lock);
                    m_late[list->pid(item)] = {list, item};
                }
                it = helpers.erase(it);
                if (Worker *fresh = take(list)) {
                    helpers.push_back(fresh);
                    break;
                }
                work(*list, nullptr);
                break;
            }
            if (helpers.empty() && list->m_next.load() >= count && list->m_resolved.load() < count) {
                // Nothing left to read and no helper of this pass is
                // waiting: what is still open is being read by a helper
                // given up on; it stays unanswered.
                for (size_t i = 0; i < count; ++i)
                    list->settle(i, ScanList::unanswered);
            }
        }
    }

private:
    static constexpr auto watchStep = std::chrono::milliseconds(20);
    static constexpr std::int64_t answerWithinNs = 250'000'000;
    // Every helper left waiting on a stuck read costs little, but not
    // nothing: past a bound, no more are made.
    static constexpr size_t maxHelpers = 64;

    struct Worker {
        std::atomic<std::int64_t> busySince{0};
        std::atomic<size_t> item{0};
        std::atomic<const ScanList *> running{nullptr}; // the list it reads now
        std::shared_ptr<ScanList> list;                 // the next one, set under m_lock
        bool assigned = false;
    };

    // `helper`: the thread's own record, or null on the caller.
    static void work(ScanList &list, Worker *helper)
    {
        for (;;) {
            const size_t i = list.m_next.fetch_add(1);
            if (i >= list.size())
                return;
            if (helper) {
                helper->item.store(i);
                helper->busySince.store(nowNs());
            }
            list.read(i, helper == nullptr);
            if (helper)
                helper->busySince.store(0);
        }
    }

    void serve(Worker *w)
    {
        std::unique_lock lock(m_lock);
        for (;;) {
            m_wake.wait(lock, [w] { return w->assigned; });
            const std::shared_ptr<ScanList> list = std::move(w->list);
            lock.unlock();
            work(*list, w);
            w->running.store(nullptr);
            lock.lock();
            w->assigned = false;
            m_idle.push_back(w);
        }
    }

    bool spawnLocked()
    {
        if (m_all >= maxHelpers)
            return false;
        auto *w = new Worker; // lives as long as its thread, which never ends
        try {
            std::thread([this, w] { serve(w); }).detach();
        } catch (...) {
            delete w;
            return false;
        }
        ++m_all;
        m_idle.push_back(w);
        return true;
    }

    Worker *take(const std::shared_ptr<ScanList> &list)
    {
        std::lock_guard guard(m_lock);
        if (m_idle.empty() && !spawnLocked())
            return nullptr;
        Worker *w = m_idle.back();
        m_idle.pop_back();
        w->list = list;
        w->busySince.store(0);
        w->running.store(list.get());
        w->assigned = true;
        m_wake.notify_all();
        return w;
    }

    const pid_t m_owner;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<Worker *> m_idle;
    size_t m_all = 0;
    std::map<pid_t, std::pair<std::shared_ptr<ScanList>, size_t>> m_late;
};

namespace {

// The helpers of this process. A forked child has none of its parent's
// threads, so it starts afresh (what the parent's record holds is left).
ScanThreads &scanThreads()
{
    static std::atomic<ScanThreads *> current{nullptr};
    ScanThreads *threads = current.load();
    const pid_t self = ::getpid();
    while (!threads || threads->owner() != self) {
        auto *fresh = new ScanThreads; // never deleted: its threads may outlive any exit-time destructor
        if (current.compare_exchange_strong(threads, fresh))
            return *fresh;
        delete fresh;
    }
    return *threads;
}

} // namespace

void readWithin(const std::shared_ptr<ScanList> &list)
{
    ScanThreads &threads = scanThreads();
    threads.skipLate(*list);
    if (list->m_resolved.load() < list->size())
        threads.run(list);
}

void prepareScanThreads()
{
    scanThreads().prepare(2);
}

} // namespace quelvar::childprocess
