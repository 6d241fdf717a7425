#pragma once

// Reading one thing of each of a list of processes, where a single read may
// never come back: reading a process's environment takes the lock of its
// memory map, and a process stuck in the kernel while that lock is held (a
// page fault on a hung network or FUSE mount) holds the reader until it
// wakes up.
//
// What holds:
//  - A pass hands its whole list to a helper thread, which reads one item
//    after the other; the caller only watches. A read that has not come
//    back within 250 ms is given up on (the item is settled as unanswered),
//    the rest of the list goes to another helper, and that process is not
//    read again by a later pass until the stuck read has returned. So a
//    pass takes at most about 250 ms more per stuck process, once.
//  - Helpers are kept for later passes, and at most 64 are ever made.
//  - Where no helper thread can be had (the user's process limit reached),
//    the caller reads the rest itself, telling the reader so (`onCaller`):
//    it then leaves out what may block (a process waiting in the kernel).
//  - A forked child has none of its parent's threads: it starts a pool of
//    its own. prepareScanThreads() makes its helpers while threads can still
//    be made.
//  - Nothing here throws but for want of memory, and the making of a
//    thread that fails is not an error.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/types.h>

namespace quelvar::childprocess {

class ScanList;

// Reads every item of `list` (see above); returns once each is settled.
void readWithin(const std::shared_ptr<ScanList> &list);

// The processes one pass reads, and what each read found. Kept alive by
// any helper still reading one of its items, after the pass has ended.
class ScanList {
public:
    // What a read found: any value the reader gives but these two.
    static constexpr std::uint8_t pending = 0;
    static constexpr std::uint8_t unanswered = 0xff;

    // Reads item `index`; `onCaller`: on the watching thread, where a read
    // that blocks cannot be left behind. Runs on any thread; writes only to
    // what belongs to its item.
    using Reader = std::function<std::uint8_t(size_t index, bool onCaller)>;

    ScanList(std::vector<pid_t> pids, Reader reader);

    size_t size() const { return m_pids.size(); }
    pid_t pid(size_t index) const { return m_pids[index]; }
    // After readWithin(): the reader's answer, or `unanswered`.
    std::uint8_t outcome(size_t index) const { return m_slots[index].outcome.load(); }

private:
    friend class ScanThreads;
    friend void readWithin(const std::shared_ptr<ScanList> &list);

    struct Slot {
        std::atomic<std::uint8_t> outcome{pending};
        std::atomic<bool> returned{false}; // the read is over, whoever waited for it
    };

    // Settles item `index`, unless it was settled already (a read that was
    // given up on).
    void settle(size_t index, std::uint8_t outcome);
    void read(size_t index, bool onCaller);

    std::vector<pid_t> m_pids;
    Reader m_reader;
    std::unique_ptr<Slot[]> m_slots;
    std::atomic<size_t> m_next{0};
    std::atomic<size_t> m_resolved{0};
    std::mutex m_lock;
    std::condition_variable m_finished;
};

// Makes the helper threads the passes read with, while the process can
// still make them: the watcher calls it right after its fork, so that its
// end needs no new thread.
void prepareScanThreads();

} // namespace quelvar::childprocess
