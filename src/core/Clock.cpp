#include "core/Clock.h"

#include <coroutine>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <vector>

namespace quelvar {

namespace {

std::atomic<Clock *> g_current{nullptr};

// Runs a manual clock's timer function on its context's thread. Time stands
// still until the function has returned, so what it reads and what it
// schedules is relative to the moment its timer fell due, whichever thread
// it runs on. A thread that is not running yet gets the call when it starts.
void runOn(QObject *context, std::function<void()> fn)
{
    QThread *thread = context ? context->thread() : nullptr;
    if (!thread || thread == QThread::currentThread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(context, std::move(fn),
                              thread->isRunning() ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}

} // namespace

Clock *Clock::system()
{
    static SystemClock clock;
    return &clock;
}

Clock *Clock::current()
{
    Clock *c = g_current.load();
    return c ? c : system();
}

void Clock::setCurrent(Clock *clock)
{
    g_current.store(clock);
}

namespace {

// Resumes the awaiting coroutine straight from the timer callback, so a sleep
// on a ManualClock returns inside advance() without an event-loop turn.
struct SleepAwaiter {
    Clock *clock;
    Clock::Duration delay;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        clock->schedule(delay, nullptr, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

} // namespace

QCoro::Task<bool> Clock::sleep(Duration delay, QObject *context)
{
    QPointer<QObject> guard = context;
    const bool guarded = context != nullptr;
    co_await SleepAwaiter{this, delay};
    co_return !guarded || !guard.isNull();
}

// --- SystemClock ---

SystemClock::SystemClock()
    : m_originNs(std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count())
{
}

Clock::Duration SystemClock::monotonic() const
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(ns - m_originNs));
}

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTimeUtc();
}

Clock::TimerId SystemClock::schedule(Duration delay, QObject *context, std::function<void()> fn)
{
    TimerId id;
    {
        std::lock_guard lock(m_mutex);
        id = m_next++;
    }
    auto *timer = new QTimer();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // The context's end stops the timer, but a timer that is already due may
    // fire before that news arrives (a queued deletion, another thread): the
    // guard is what keeps the function from running for a context that is gone.
    const QPointer<QObject> guard(context);
    const bool guarded = context != nullptr;
    if (context) {
        timer->moveToThread(context->thread());
        QObject::connect(context, &QObject::destroyed, timer, [this, id, timer] {
            forget(id);
            timer->stop();
            timer->deleteLater();
        });
    }
    QObject::connect(timer, &QTimer::timeout, timer, [this, id, timer, guard, guarded, fn = std::move(fn)] {
        forget(id);
        timer->deleteLater();
        if (guarded && !guard)
            return;
        fn();
    });
    {
        std::lock_guard lock(m_mutex);
        m_timers.emplace(id, QPointer<QObject>(timer));
    }
    const int ms = static_cast<int>(std::max<std::int64_t>(0, delay.count()));
    QMetaObject::invokeMethod(timer, [timer, ms] { timer->start(ms); },
                              timer->thread() == QThread::currentThread() ? Qt::DirectConnection
                                                                          : Qt::QueuedConnection);
    return id;
}

void SystemClock::forget(TimerId id)
{
    std::lock_guard lock(m_mutex);
    m_timers.erase(id);
}

void SystemClock::cancel(TimerId id)
{
    QPointer<QObject> timer;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_timers.find(id);
        if (it == m_timers.end())
            return;
        timer = it->second;
        m_timers.erase(it);
    }
    if (!timer)
        return;
    if (timer->thread() == QThread::currentThread()) {
        delete timer.data();
    } else {
        QMetaObject::invokeMethod(timer, [t = timer] {
            if (t) delete t.data();
        }, Qt::QueuedConnection);
    }
}

// --- ManualClock ---

ManualClock::ManualClock(QDateTime start) : m_start(std::move(start)) {}

Clock::Duration ManualClock::monotonic() const
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

QDateTime ManualClock::now() const
{
    std::lock_guard lock(m_mutex);
    return m_start.addMSecs(m_now.count());
}

Clock::TimerId ManualClock::schedule(Duration delay, QObject *context, std::function<void()> fn)
{
    std::lock_guard lock(m_mutex);
    const TimerId id = m_next++;
    m_timers.emplace(id, Timer{m_now + std::max(delay, Duration(0)), QPointer<QObject>(context),
                               context != nullptr, std::move(fn)});
    return id;
}

void ManualClock::cancel(TimerId id)
{
    std::lock_guard lock(m_mutex);
    m_timers.erase(id);
}

void ManualClock::advance(Duration delta)
{
    Duration target;
    {
        std::lock_guard lock(m_mutex);
        target = m_now + delta;
    }
    for (;;) {
        Timer timer;
        {
            std::lock_guard lock(m_mutex);
            auto best = m_timers.end();
            for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
                // Ties fire in scheduling order: ids grow with each schedule.
                if (it->second.due <= target && (best == m_timers.end() || it->second.due < best->second.due))
                    best = it;
            }
            if (best == m_timers.end()) {
                m_now = target;
                return;
            }
            m_now = std::max(m_now, best->second.due);
            timer = std::move(best->second);
            m_timers.erase(best);
        }
        if (timer.hasContext && !timer.context)
            continue;
        runOn(timer.context.data(), std::move(timer.fn));
    }
}

int ManualClock::pendingTimers() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_timers.size());
}

std::optional<Clock::Duration> ManualClock::nextDue() const
{
    std::lock_guard lock(m_mutex);
    std::optional<Duration> best;
    for (const auto &[id, t] : m_timers) {
        if (!best || t.due < *best)
            best = t.due;
    }
    if (best)
        return *best - m_now;
    return std::nullopt;
}

// --- ClockTimer ---

ClockTimer::ClockTimer(QObject *parent, Clock *clock)
    : QObject(parent), m_clock(clock ? clock : Clock::current())
{
}

ClockTimer::~ClockTimer()
{
    stop();
}

void ClockTimer::start(Clock::Duration delay)
{
    stop();
    m_id = m_clock->schedule(delay, this, [this] {
        m_id = 0;
        emit timeout();
    });
}

void ClockTimer::stop()
{
    if (m_id != 0) {
        m_clock->cancel(m_id);
        m_id = 0;
    }
}

} // namespace quelvar
