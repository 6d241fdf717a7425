#pragma once

#include "services/SessionStore.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

namespace quelvar {

class Clock;
class ClockTimer;

// A start's way to the session store's lock (SessionStore::takeLock). An
// instance that holds it and said its quit has begun (SessionStore::
// markEnding) is waited for, in the event loop: the lock is looked at every
// 50 ms until that instance lets it go, or until the end it named and
// `margin` more have passed, a minute at most.
//
// Refused at once, as any running instance is: a holder that named no end,
// or one that cannot be right (no whole number of milliseconds, a negative
// one, or one further off than the longest wait), or one that `margin` ago
// was already past; and, during a wait, a holder that is no longer the one
// waited for (another start took the lock first) or no longer says it is
// ending.
class StoreLockWait : public QObject {
    Q_OBJECT
public:
    // However far off the holder says it ends, a start waits no longer.
    static constexpr std::chrono::milliseconds longestWait = std::chrono::minutes(1);
    static constexpr std::chrono::milliseconds lookEvery = std::chrono::milliseconds(50);

    explicit StoreLockWait(std::chrono::milliseconds margin, QObject *parent = nullptr, Clock *clock = nullptr);
    ~StoreLockWait() override;

    // Looks at the lock once. Held, refused or unwritable: finished() is
    // emitted before this returns. A holder to wait for: waiting() is, and
    // the wait goes on in the event loop. Once only.
    void start();
    // Ends a wait under way: nothing more is looked at or emitted.
    void stop();

    // How it ended; none while it has not.
    std::optional<SessionStore::LockResult> result() const { return m_result; }
    // Once refused, the instance that holds the lock, or the folder that
    // cannot be written and why, as SessionStore::takeLock() describes them;
    // empty once the lock is held.
    const QString &detail() const { return m_detail; }

signals:
    // The wait for `holder` begins; emitted at most once.
    void waiting(const QString &holder);
    void finished(quelvar::SessionStore::LockResult result, const QString &detail);

private:
    void look();
    void finish(SessionStore::LockResult result);

    std::chrono::milliseconds m_margin;
    Clock *m_clock;
    ClockTimer *m_timer;
    bool m_started = false;
    // The instance waited for, and when the wait gives up (the clock's
    // monotonic time).
    std::optional<QString> m_waitingFor;
    std::chrono::milliseconds m_deadline{0};
    std::optional<SessionStore::LockResult> m_result;
    QString m_detail;
};

} // namespace quelvar
