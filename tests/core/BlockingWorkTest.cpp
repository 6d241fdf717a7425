/*
 * Runs blocking jobs on BlockingWork's queues and checks where and when the code awaiting them
 * goes on. Small coroutines submit a job, suspend, and set a flag once they resume, while
 * waitUntil holds the test until those flags are set. Gates stop jobs at known points, so that
 * overlaps are forced and not left to luck. The last two tests call forEachInParallel on pools of
 * their own, some with their threads held busy, to see which threads take the indexes and what a
 * throw does to the rest.
 */
#include "core/BlockingWork.h"

#include "support/FinishWithin.h"
#include "support/Wait.h"

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace quelvar;
using quelvar::test::waitUntil;

namespace {

// A one-shot gate a job can wait on, with a limit so a broken test fails
// instead of hanging.
class Gate {
public:
    // Call this once per gate: a second set_value on the same promise throws.
    void open() { m_promise.set_value(); }
    // Gives false when the limit passes first. The ready state stays set, so a wait that begins
    // after open returns at once.
    bool wait(int ms = test::waitCeilingMs) const
    {
        return m_future.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
    }

private:
    std::promise<void> m_promise;
    // Shared so that many jobs can wait on one gate. It must be declared after m_promise, because
    // members are initialised in declaration order and this one reads the promise.
    std::shared_future<void> m_future = m_promise.get_future().share();
};

// The pointers must stay valid until the coroutine has resumed. log is written on the pool thread
// and so needs the mutex; resumed is written after the await, back on the caller's thread, and
// needs none.
QCoro::Task<> collect(QThreadPool *queue, int value, int sleepMs, std::vector<int> *log,
                      std::mutex *mutex, std::vector<int> *resumed)
{
    const int got = co_await BlockingWork::run(queue, [=] {
        QThread::msleep(sleepMs);
        std::lock_guard lock(*mutex);
        log->push_back(value);
        return value;
    });
    resumed->push_back(got);
}

} // namespace

TEST(BlockingWork, PromptQueueRunsJobsOneAtATimeInSubmissionOrder)
{
    std::vector<int> finished;
    std::vector<int> resumed;
    std::mutex mutex;
    std::atomic<int> running{0};
    std::atomic<int> overlap{0};
    // The early jobs sleep longest: a concurrent queue would finish them last.
    for (int i = 0; i < 8; ++i) {
        // A QCoro task starts at once and runs on when the returned object is dropped, so each
        // pass submits two jobs without waiting. This job has a sleep of 0; the falling sleep
        // times are in the job below it.
        collect(BlockingWork::promptQueue(), i, 0, &finished, &mutex, &resumed);
        BlockingWork::run(BlockingWork::promptQueue(), [&, i] {
            // fetch_add returns the count before the addition, so anything but 0 means another of
            // these jobs had not yet left.
            if (running.fetch_add(1) != 0)
                overlap.fetch_add(1);
            // Sleeps 8 ms for i = 0 and falls to 1 ms for i = 7.
            QThread::msleep(8 - i);
            running.fetch_sub(1);
        });
    }
    ASSERT_TRUE(waitUntil([&] { return resumed.size() == 8; }));
    EXPECT_EQ(finished, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    // finished is the order in which the jobs ended; this also asks that their callers woke in
    // that order.
    EXPECT_EQ(resumed, finished);
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(BlockingWork::promptQueue()->maxThreadCount(), 1);
    EXPECT_TRUE(BlockingWork::promptQueue()->objectName().endsWith(".blocking.prompt"));
    EXPECT_TRUE(BlockingWork::utilityQueue()->objectName().endsWith(".blocking.utility"));
}

TEST(BlockingWork, LongPromptJobDoesNotHoldUpTheUtilityQueue)
{
    // The prompt job can only end once the utility job has run.
    Gate utilityRan;
    // Empty until the coroutine resumes. After that, false means the gate's limit passed before
    // the utility job opened it.
    std::optional<bool> promptSawUtility;
    bool utilityDone = false;
    // The lambda captures nothing and takes its state as parameters. A coroutine copies its
    // parameters into its frame but not the closure, and this temporary closure is gone after the
    // statement. The other coroutine lambdas here keep to the same rule.
    [](Gate *gate, std::optional<bool> *saw) -> QCoro::Task<> {
        *saw = co_await BlockingWork::run(BlockingWork::promptQueue(), [gate] { return gate->wait(); });
    }(&utilityRan, &promptSawUtility);
    [](Gate *gate, bool *done) -> QCoro::Task<> {
        // If both queues shared a single thread, this job would sit behind the prompt job until
        // that one's wait ran out.
        co_await BlockingWork::run(BlockingWork::utilityQueue(), [gate] { gate->open(); });
        *done = true;
    }(&utilityRan, &utilityDone);
    ASSERT_TRUE(waitUntil([&] { return promptSawUtility.has_value() && utilityDone; }));
    EXPECT_TRUE(*promptSawUtility);
}

TEST(BlockingWork, UtilityQueueDoesNotStarveBehindManyLongJobs)
{
    // Many long jobs (Git commands waiting on the network, say) are running;
    // a short job submitted after them still runs before they end.
    constexpr int longJobs = 24;
    Gate release;
    std::atomic<int> ended{0};
    for (int i = 0; i < longJobs; ++i) {
        // Each job holds its thread until the short job opens the gate. A queue limited to 24
        // threads or fewer would have none left for the short job until these waits timed out.
        BlockingWork::run(BlockingWork::utilityQueue(), [&] {
            release.wait();
            ended.fetch_add(1);
        });
    }
    bool shortJobDone = false;
    [](Gate *gate, bool *done) -> QCoro::Task<> {
        // The closure and the task both sit in variables before they are moved on, so this also
        // covers keeping a task for a while before awaiting it.
        auto openGate = [gate] { gate->open(); };
        auto job = BlockingWork::run(BlockingWork::utilityQueue(), std::move(openGate));
        co_await std::move(job);
        *done = true;
    }(&release, &shortJobDone);
    // Waits for the long jobs too, since they use release and ended, which live on this stack.
    ASSERT_TRUE(waitUntil([&] { return shortJobDone && ended.load() == longJobs; }, quelvar::test::waitCeilingMs));
}

TEST(BlockingWork, CallerResumesOnItsOwnThreadAfterTheJobAndKeepsProcessingEvents)
{
    struct State {
        Gate timerFired;
        std::atomic<bool> jobFinished{false};
        // These two are written after the await, on the caller's thread, so they need not be
        // atomic. resumedOn also serves as the sign that the coroutine has got to its end.
        bool resumedAfterJob = false;
        QThread *resumedOn = nullptr;
    } state;
    // A zero timer fires on a later pass of the event loop, not inside this call, so the job below
    // has something to wait for.
    QTimer::singleShot(0, [&] { state.timerFired.open(); });
    [](State *st) -> QCoro::Task<> {
        // The job waits for a timer on the GUI thread: it can only fire if
        // the GUI thread keeps running its event loop during the await.
        co_await BlockingWork::run(BlockingWork::utilityQueue(), [st] {
            st->timerFired.wait();
            // Leaves a gap between the timer and the end of the job, in which a caller that
            // resumed too early would still read jobFinished as false.
            QThread::msleep(20);
            st->jobFinished = true;
        });
        st->resumedAfterJob = st->jobFinished;
        st->resumedOn = QThread::currentThread();
    }(&state);
    ASSERT_TRUE(waitUntil([&] { return state.resumedOn != nullptr; }));
    EXPECT_TRUE(state.resumedAfterJob);
    EXPECT_EQ(state.resumedOn, QThread::currentThread());
}

TEST(BlockingWork, MoveOnlyResultsAndClosuresAreHandedOver)
{
    std::unique_ptr<int> got;
    [](std::unique_ptr<int> *out) -> QCoro::Task<> {
        // Neither this closure, which owns a unique_ptr, nor its result can be copied, so both
        // have to be moved all the way. Keeping the job in a std::function, which needs a copyable
        // target, would not compile.
        auto job = [in = std::make_unique<int>(41)] { return std::make_unique<int>(*in + 1); };
        *out = co_await BlockingWork::run(BlockingWork::utilityQueue(), std::move(job));
    }(&got);
    ASSERT_TRUE(waitUntil([&] { return got != nullptr; }));
    EXPECT_EQ(*got, 42);
}

TEST(BlockingWork, OwnerDestroyedDuringTheJobIsNeverTouched)
{
    struct Outcome {
        bool resumed = false;
        std::optional<int> value;
        // Starts as true, so that a false can only have come from run.
        bool ownerAlive = true;
    };
    struct Case {
        const char *name;
        bool destroyOwner;
    };
    for (const Case &c : {Case{"owner kept", false}, Case{"owner destroyed", true}}) {
        SCOPED_TRACE(c.name);
        auto *owner = new QObject();
        Gate jobStarted;
        Gate mayFinish;
        std::atomic<bool> jobRanToEnd{false};
        Outcome valueOutcome;
        Outcome voidOutcome;
        [](QObject *own, Gate *started, Gate *finish, std::atomic<bool> *ran,
           Outcome *out) -> QCoro::Task<> {
            // With an owner, run yields an optional holding the job's value, or, for a job without
            // a result, a bool telling whether the owner still lives. The coroutine resumes in
            // both cases, even when the owner is gone, so it must check that result before it uses
            // the owner.
            out->value = co_await BlockingWork::run(BlockingWork::utilityQueue(), own, [=] {
                started->open();
                finish->wait();
                *ran = true;
                return 7;
            });
            out->resumed = true;
        }(owner, &jobStarted, &mayFinish, &jobRanToEnd, &valueOutcome);
        [](QObject *own, Gate *finish, Outcome *out) -> QCoro::Task<> {
            out->ownerAlive =
                co_await BlockingWork::run(BlockingWork::utilityQueue(), own, [finish] { finish->wait(); });
            out->resumed = true;
        }(owner, &mayFinish, &voidOutcome);
        // The value job is inside its closure from here on, so the delete below falls in the
        // middle of it.
        ASSERT_TRUE(jobStarted.wait());
        if (c.destroyOwner)
            delete owner;
        mayFinish.open();
        ASSERT_TRUE(waitUntil([&] { return valueOutcome.resumed && voidOutcome.resumed; }));
        // Losing the owner does not cancel the job. It runs to its end and only its result is
        // dropped.
        EXPECT_TRUE(jobRanToEnd.load());
        EXPECT_EQ(valueOutcome.value, c.destroyOwner ? std::nullopt : std::optional<int>(7));
        EXPECT_EQ(voidOutcome.ownerAlive, !c.destroyOwner);
        if (!c.destroyOwner)
            delete owner;
    }
}

TEST(BlockingWork, AwaitingFromInsideAJobContinuesOnThePool)
{
    struct State {
        std::atomic<int> result{0};
        std::atomic<bool> innerDone{false};
        // Plain, unlike the two above: it is set after the outer await, back on the test thread,
        // whereas the inner continuation runs on a pool thread.
        bool outerDone = false;
    } state;
    [](State *st) -> QCoro::Task<> {
        co_await BlockingWork::run(BlockingWork::utilityQueue(), [st] {
            // This coroutine starts on a pool thread, and the outer job returns as soon as it
            // suspends. Pool threads run no event loop, so a continuation posted to this one would
            // never be run and innerDone would stay false.
            [](State *s) -> QCoro::Task<> {
                s->result = co_await BlockingWork::run(BlockingWork::utilityQueue(), [] { return 5; });
                s->innerDone = true;
            }(st);
        });
        st->outerDone = true;
    }(&state);
    // Either flag may come first, as the outer job does not wait for the inner one.
    ASSERT_TRUE(waitUntil([&] { return state.innerDone.load() && state.outerDone; }));
    EXPECT_EQ(state.result.load(), 5);
}

TEST(BlockingWork, ForEachInParallelRunsEveryIndexOnceWhateverThePoolIsDoing)
{
    struct Case {
        const char *name;
        int poolThreads;
        int busyThreads;   // held by other jobs during the call
        bool fromThePool;  // called from a job on the same pool
        qsizetype count;
        bool helpersFree;  // some pool thread is free to help
    };
    // The caller works through indexes itself, so the call must not depend on a free pool thread.
    // In the last row three threads are two held and one calling, which leaves none to help, and
    // all 40 indexes fall to the caller.
    const Case cases[] = {
        {"free pool", 4, 0, false, 40, true},
        {"nothing to do", 4, 0, false, 0, true},
        {"one index", 1, 0, false, 1, true},
        {"every thread busy", 2, 2, false, 40, false},
        {"called from the pool's only thread", 1, 0, true, 40, false},
        {"called from a job while the other threads are busy", 3, 2, true, 40, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the pool, whose end waits for the jobs using them.
        Gate release;
        std::atomic<int> busy{0};
        auto pool = std::make_unique<QThreadPool>();
        pool->setMaxThreadCount(c.poolThreads);
        for (int i = 0; i < c.busyThreads; ++i) {
            pool->start([&] {
                busy.fetch_add(1);
                release.wait();
            });
        }
        // The busy rows hold only once the blockers have their threads; before that a helper could
        // slip in ahead of them.
        ASSERT_TRUE(waitUntil([&] { return busy.load() == c.busyThreads; }));

        // Built at full size because atomics can be neither copied nor moved, so the vector could
        // not grow later.
        std::vector<std::atomic<int>> runs(static_cast<size_t>(c.count));
        std::mutex mutex;
        std::set<QThread *> threads;
        QThread *caller = nullptr;
        const auto call = [&] {
            caller = QThread::currentThread();
            BlockingWork::forEachInParallel(
                c.count,
                [&](qsizetype i) {
                    // Gives helpers time to join: 40 indexes at 2 ms each would keep one thread
                    // busy for at least 80 ms.
                    QThread::msleep(2);
                    runs[static_cast<size_t>(i)].fetch_add(1);
                    std::lock_guard lock(mutex);
                    threads.insert(QThread::currentThread());
                },
                pool.get());
        };
        // The limit is for a call that waits on helpers which can't start, since the gate holding
        // the busy threads opens only after this.
        test::finishWithin(60000, c.name, [&] {
            if (!c.fromThePool) {
                call();
                return;
            }
            // Keeps this block open until the call on the pool thread has ended.
            std::promise<void> called;
            pool->start([&] {
                call();
                called.set_value();
            });
            called.get_future().wait();
        });
        release.open();

        for (qsizetype i = 0; i < c.count; ++i)
            EXPECT_EQ(runs[static_cast<size_t>(i)].load(), 1) << "index " << i;
        // With no index or just one there is nothing to share, so a second thread is asked for
        // only above that.
        if (c.count > 1 && c.helpersFree) {
            EXPECT_GT(threads.size(), 1u) << "the free pool threads did not help";
        }
        if (!c.helpersFree) {
            EXPECT_EQ(threads, std::set<QThread *>{caller});
        }
    }
}

// An item that throws ends the call only once every item already taken has
// finished: the others run on the caller's `work`, which the exception would
// otherwise take with it. The first exception reaches the caller whole, and
// items not yet taken are not run.
TEST(BlockingWork, ForEachInParallelRethrowsOnceEveryTakenItemHasFinished)
{
    enum class Thrower { caller, helper };
    struct Case {
        const char *name;
        Thrower thrower;
        bool helpersFree; // else every pool thread is held by another job
        bool outOfMemory; // std::bad_alloc instead of a std::runtime_error
    };
    const Case cases[] = {
        {"the calling thread throws while helpers work", Thrower::caller, true, false},
        {"the calling thread runs out of memory while helpers work", Thrower::caller, true, true},
        {"a helper throws", Thrower::helper, true, false},
        {"the calling thread throws with no helper", Thrower::caller, false, false},
    };
    // Enough items that some are still untaken when the throw comes, which the check of ran
    // against count relies on.
    constexpr qsizetype count = 60;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Gate release;
        std::atomic<int> busy{0};
        auto pool = std::make_unique<QThreadPool>();
        pool->setMaxThreadCount(3);
        if (!c.helpersFree) {
            for (int i = 0; i < 3; ++i) {
                pool->start([&] {
                    busy.fetch_add(1);
                    release.wait();
                });
            }
            ASSERT_TRUE(waitUntil([&] { return busy.load() == 3; }));
        }

        std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
        std::atomic<int> running{0};
        std::atomic<int> helperItems{0};
        std::atomic<bool> thrown{false};
        std::atomic<qsizetype> thrownAt{-1};
        // Stays at -1 if nothing is caught, so the check for 0 can't pass by accident.
        int runningAtCatch = -1;
        std::string caught;
        test::finishWithin(60000, c.name, [&] {
            QThread *const caller = QThread::currentThread();
            const auto work = [&](qsizetype i) {
                runs[static_cast<size_t>(i)].fetch_add(1);
                running.fetch_add(1);
                const bool onCaller = QThread::currentThread() == caller;
                if (!onCaller)
                    helperItems.fetch_add(1);
                // True on a thread of the throwing kind. For Thrower::helper the left side is
                // false, so it matches where onCaller is false, which is on a pool thread.
                const bool throwHere = (c.thrower == Thrower::caller) == onCaller;
                // Shorter than the 60000 given to finishWithin, so a wait that is never met falls
                // through and ends in a failed check.
                const QDeadlineTimer deadline(50000);
                if (throwHere && !thrown.load()) {
                    // The others are in the middle of an item when this throws.
                    while (c.helpersFree && onCaller && helperItems.load() == 0 && !deadline.hasExpired())
                        QThread::usleep(200);
                    // Two helpers may both have passed the test above. exchange lets only the
                    // first of them throw, and the other carries on as an ordinary item.
                    if (!thrown.exchange(true)) {
                        thrownAt.store(i);
                        // The throw skips the decrement at the end of work, so it has to happen
                        // here, or runningAtCatch could not reach 0.
                        running.fetch_sub(1);
                        if (c.outOfMemory)
                            throw std::bad_alloc();
                        throw std::runtime_error("item failed");
                    }
                }
                if (c.thrower == Thrower::helper && onCaller) {
                    // The caller is in the middle of an item when a helper throws.
                    while (!thrown.load() && !deadline.hasExpired())
                        QThread::usleep(200);
                }
                // When the caller is to throw, a helper's item lasts 40 ms against 1 ms on the
                // caller. The helpers are then still at work at the throw, and the call has to
                // wait for them.
                QThread::msleep(onCaller && c.thrower == Thrower::caller ? 1 : 40);
                running.fetch_sub(1);
            };
            try {
                BlockingWork::forEachInParallel(count, work, pool.get());
            } catch (const std::bad_alloc &) {
                // Read at once, while any item that outlived the call would still be counted. The
                // separate handlers also show that the exception kept its type.
                runningAtCatch = running.load();
                caught = "bad_alloc";
            } catch (const std::runtime_error &e) {
                runningAtCatch = running.load();
                caught = e.what();
            }
        });
        release.open();
        // runs and the counters are declared after the pool and so destroyed before it. Waiting
        // here lets jobs that use them end first.
        pool->waitForDone(test::waitCeilingMs);

        EXPECT_EQ(caught, c.outOfMemory ? "bad_alloc" : "item failed");
        EXPECT_EQ(runningAtCatch, 0) << "items still ran when the call returned";
        int ran = 0;
        for (qsizetype i = 0; i < count; ++i) {
            // At most once, not exactly once: an index nobody had taken before the throw stays at
            // 0.
            EXPECT_LE(runs[static_cast<size_t>(i)].load(), 1) << "index " << i;
            ran += runs[static_cast<size_t>(i)].load();
        }
        EXPECT_LT(ran, count) << "items taken after the throw still ran";
        // Indexes start at 0, so a throw at index 0 means that one item ran.
        if (!c.helpersFree) {
            // One thread took the indexes in order: none after the thrower's.
            EXPECT_EQ(ran, thrownAt.load() + 1);
        }
    }
}
