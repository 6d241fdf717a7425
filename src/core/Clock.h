#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace quelvar {

// Every delay, timeout, debounce and time reading in the application goes
// through a Clock, so tests can swap in a ManualClock and run minutes of
// timers in microseconds.
class Clock {
public:
    using Duration = std::chrono::milliseconds;
    using TimerId = std::uint64_t;

    virtual ~Clock() = default;

    // Monotonic time since the clock's own origin. Never goes backwards.
    virtual Duration monotonic() const = 0;
    // Wall-clock time, for timestamps that are stored or shown.
    virtual QDateTime now() const = 0;

    // Runs `fn` once after `delay`, on `context`'s thread, unless the timer is
    // cancelled or `context` is destroyed first. Returns an id for cancel().
    virtual TimerId schedule(Duration delay, QObject *context, std::function<void()> fn) = 0;
    // Cancels a scheduled timer. Unknown or already fired ids are ignored.
    virtual void cancel(TimerId id) = 0;

    // Suspends the calling coroutine for `delay`. Resumes with false when
    // `context` was given and destroyed meanwhile: the caller must then return
    // without touching it.
    QCoro::Task<bool> sleep(Duration delay, QObject *context = nullptr);

    // The clock everything uses unless handed another one.
    static Clock *current();
    // Replaces the current clock; nullptr restores the system clock.
    static void setCurrent(Clock *clock);
    static Clock *system();
};

// Seconds (as a double) to the clock's duration, rounding to the nearest ms.
inline Clock::Duration seconds(double s)
{
    return Clock::Duration(static_cast<std::int64_t>(s * 1000.0 + (s >= 0 ? 0.5 : -0.5)));
}

// The real clock: QElapsedTimer for monotonic time and QTimer for timers.
class SystemClock final : public Clock {
public:
    SystemClock();
    Duration monotonic() const override;
    QDateTime now() const override;
    TimerId schedule(Duration delay, QObject *context, std::function<void()> fn) override;
    void cancel(TimerId id) override;

private:
    void forget(TimerId id);

    std::int64_t m_originNs;
    mutable std::mutex m_mutex;
    TimerId m_next = 1;
    std::map<TimerId, QPointer<QObject>> m_timers;
};

// A clock that only moves when told to. Timers fire, in due order, on the
// thread that calls advance(); a callback whose context lives on another
// thread runs on that thread while advance() waits for it, so that thread
// must not itself be waiting on the one that advances the clock.
class ManualClock final : public Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 1, 1), QTime(9, 0), Qt::UTC));

    Duration monotonic() const override;
    QDateTime now() const override;
    TimerId schedule(Duration delay, QObject *context, std::function<void()> fn) override;
    void cancel(TimerId id) override;

    // Moves time forward by `delta`, firing every timer that falls due on the
    // way, including timers scheduled by callbacks within the window.
    void advance(Duration delta);
    // Number of timers waiting to fire.
    int pendingTimers() const;
    // Time until the earliest pending timer, if any.
    std::optional<Duration> nextDue() const;

private:
    struct Timer {
        Duration due;
        QPointer<QObject> context;
        bool hasContext = false;
        std::function<void()> fn;
    };
    mutable std::mutex m_mutex;
    Duration m_now{0};
    QDateTime m_start;
    TimerId m_next = 1;
    std::map<TimerId, Timer> m_timers;
};

// Installs a clock as current for a scope, restoring the previous one after.
class ScopedClock {
public:
    explicit ScopedClock(Clock *clock) : m_previous(Clock::current()) { Clock::setCurrent(clock); }
    ~ScopedClock() { Clock::setCurrent(m_previous); }
    ScopedClock(const ScopedClock &) = delete;
    ScopedClock &operator=(const ScopedClock &) = delete;

private:
    Clock *m_previous;
};

// A restartable single-shot timer on a Clock, for debounces and watchdogs.
class ClockTimer : public QObject {
    Q_OBJECT
public:
    explicit ClockTimer(QObject *parent = nullptr, Clock *clock = nullptr);
    ~ClockTimer() override;

    void start(Clock::Duration delay);
    void stop();
    bool isActive() const { return m_id != 0; }

signals:
    void timeout();

private:
    Clock *m_clock;
    Clock::TimerId m_id = 0;
};

} // namespace quelvar
