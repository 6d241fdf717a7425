/*
 * Tests timers and sleeps that take their time from a Clock, mostly a ManualClock, whose time
 * moves when advance is called. advance goes through the due times in order and runs what falls
 * due on the way, including timers added by those callbacks. A context or owner ties a wait to an
 * object's lifetime: once the object is gone, a timer's callback is dropped and a sleep reports
 * false. The last test swaps the current clock for the length of a block.
 */
#include "core/Clock.h"
#include "support/Wait.h"

#include <QCoroTask>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace quelvar;
using namespace std::chrono_literals;

namespace {

// The tag is logged after the sleep, so the log shows the order of waking.
QCoro::Task<> sleeper(Clock *clock, Clock::Duration d, std::vector<int> *log, int tag)
{
    co_await clock->sleep(d);
    log->push_back(tag);
}

QCoro::Task<> guardedSleeper(Clock *clock, QObject *owner, bool *result, bool *resumed)
{
    *result = co_await clock->sleep(1s, owner);
    *resumed = true;
}

} // namespace

TEST(ManualClock, FiresTimersInDueOrderIncludingOnesScheduledOnTheWay)
{
    ManualClock clock;
    QObject ctx;
    std::vector<int> fired;
    clock.schedule(300ms, &ctx, [&] { fired.push_back(3); });
    clock.schedule(100ms, &ctx, [&] {
        fired.push_back(1);
        // Due at 150 ms: inside the same advance window.
        clock.schedule(50ms, &ctx, [&] { fired.push_back(2); });
    });
    clock.schedule(100ms, &ctx, [&] { fired.push_back(11); });
    clock.advance(200ms);
    // The two timers due at 100 ms fire in the order they were scheduled, 1 before 11. The nested
    // delay counts from the callback's own time, 100 + 50 = 150 ms, and not from the end of the
    // window at 200 ms.
    EXPECT_EQ(fired, (std::vector<int>{1, 11, 2}));
    EXPECT_EQ(clock.monotonic(), 200ms);
    // Counted from the present time, not from the start: 300 - 200 leaves 100 ms.
    EXPECT_EQ(clock.nextDue(), std::optional<Clock::Duration>(100ms));
    clock.advance(100ms);
    EXPECT_EQ(fired, (std::vector<int>{1, 11, 2, 3}));
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(ManualClock, CancelledTimersAndDestroyedContextsNeverFire)
{
    ManualClock clock;
    int fired = 0;
    QObject keep;
    auto id = clock.schedule(10ms, &keep, [&] { ++fired; });
    {
        // Leaving this block destroys the context while its timer is still pending.
        QObject gone;
        clock.schedule(10ms, &gone, [&] { ++fired; });
    }
    clock.cancel(id);
    clock.cancel(9999); // unknown ids are ignored
    clock.advance(1s);
    EXPECT_EQ(fired, 0);
}

TEST(Clock, ATimerWhoseContextIsGoneNeverRuns)
{
    ManualClock manual;
    struct Case {
        const char *name;
        Clock *clock;
        // Lets time pass until `done` holds.
        std::function<bool(const std::function<bool()> &done)> runUntil;
    };
    const Case cases[] = {
        {"system", Clock::system(), [](const auto &done) { return test::waitUntil(done); }},
        {"manual", &manual,
         [&](const auto &done) {
             // Longer than every delay in the test, so one step makes all the timers due.
             manual.advance(std::chrono::minutes(1));
             return done();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ran;
        auto *context = new QObject;
        // A delay of 0 does not run the callback inside schedule, so deleting the context below
        // still comes in time to stop it.
        c.clock->schedule(0ms, context, [&] { ran.push_back("due"); });
        c.clock->schedule(50ms, context, [&] { ran.push_back("pending"); });
        bool later = false;
        // Without a context this timer survives the delete. It is due after the other two, so once
        // it has run they have had their chance.
        c.clock->schedule(100ms, nullptr, [&] { later = true; });
        delete context;
        ASSERT_TRUE(c.runUntil([&] { return later; }));
        EXPECT_EQ(ran, std::vector<std::string>{});
    }
}

TEST(ManualClock, ACallbackOnAnotherThreadRunsAtItsDueTimeBeforeTimeMovesOn)
{
    // A watchdog on its own thread that checks every second and schedules
    // its next check itself.
    ManualClock clock;
    QThread thread;
    QObject context;
    // The callback runs on its context's thread, so this move is what takes check off the test
    // thread.
    context.moveToThread(&thread);
    thread.start();
    std::vector<Clock::Duration> seen;
    std::function<void()> check = [&] {
        EXPECT_EQ(QThread::currentThread(), &thread);
        seen.push_back(clock.monotonic());
        clock.schedule(1s, &context, check);
    };
    clock.schedule(1s, &context, check);
    // One step of 5 s must still give five runs. advance stops at each due time until the callback
    // on the other thread has ended; if it merely posted the call, check could read a later time
    // and schedule its next run from there.
    clock.advance(5s);
    EXPECT_EQ(seen, (std::vector<Clock::Duration>{1s, 2s, 3s, 4s, 5s}));
    // The thread must have ended before it goes out of scope, since destroying a running QThread
    // is a fatal error.
    thread.quit();
    thread.wait();
}

TEST(ManualClock, WallTimeMovesWithMonotonicTime)
{
    const QDateTime start(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    ManualClock clock(start);
    clock.advance(seconds(1.5));
    EXPECT_EQ(clock.now(), start.addMSecs(1500));
}

TEST(ManualClock, SleepReturnsWhenTheTestAdvancesTime)
{
    ManualClock clock;
    std::vector<int> log;
    // Each coroutine runs up to its sleep at once, so both delays count from 0. The one started
    // first wakes second.
    auto a = sleeper(&clock, 2s, &log, 2);
    auto b = sleeper(&clock, 1s, &log, 1);
    // Stops 1 ms short of the first due time, to show that the sleep ends at exactly 1 s and not
    // before.
    clock.advance(999ms);
    EXPECT_TRUE(log.empty());
    clock.advance(1ms);
    EXPECT_EQ(log, std::vector<int>{1});
    clock.advance(1s);
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST(ManualClock, GuardedSleepReportsADestroyedOwner)
{
    ManualClock clock;
    // result starts as true, so the false expected below has to come from sleep.
    bool result = true, resumed = false;
    auto *owner = new QObject;
    auto task = guardedSleeper(&clock, owner, &result, &resumed);
    delete owner;
    clock.advance(1s);
    EXPECT_TRUE(resumed);
    EXPECT_FALSE(result);
}

TEST(ClockTimer, RestartingPostponesAndStopCancels)
{
    ManualClock clock;
    ClockTimer timer(nullptr, &clock);
    int timeouts = 0;
    QObject::connect(&timer, &ClockTimer::timeout, [&] { ++timeouts; });
    timer.start(800ms);
    clock.advance(500ms);
    timer.start(800ms); // debounce: starts over
    // The time is now 1000 ms. The first start would have fired at 800 ms, but the restart at 500
    // ms moved that to 1300 ms.
    clock.advance(500ms);
    EXPECT_EQ(timeouts, 0);
    EXPECT_TRUE(timer.isActive());
    clock.advance(300ms);
    EXPECT_EQ(timeouts, 1);
    // One start gives one timeout; the timer does not rearm itself.
    EXPECT_FALSE(timer.isActive());
    timer.start(100ms);
    timer.stop();
    clock.advance(1s);
    EXPECT_EQ(timeouts, 1);
}

TEST(ScopedClock, InstallsAndRestoresTheCurrentClock)
{
    // Declared outside the block so that the clock outlives the scope that installs it.
    ManualClock manual;
    Clock *before = Clock::current();
    {
        ScopedClock scope(&manual);
        EXPECT_EQ(Clock::current(), &manual);
    }
    EXPECT_EQ(Clock::current(), before);
    // Also catches a clock left installed by an earlier test, which the comparison with before
    // would not notice.
    EXPECT_EQ(Clock::current(), Clock::system());
}
