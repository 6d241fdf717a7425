#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <functional>

namespace quelvar::test {

// How long a test waits for something that should happen before it gives
// up: ample for a machine running several copies of the suite and other
// builds at once (a test there can run ten times slower than alone) under
// the sanitizers. A wait ends as soon as its condition holds, so a passing
// test never waits this long; waits that expect nothing to happen name their
// own. Every test's time limit (cmake/QuelvarLayer.cmake) leaves room for
// several such waits.
inline constexpr int waitCeilingMs = 300000;

// How long a test waits for a whole run of another test process, within the
// test's own time limit.
inline constexpr int childTestRunCeilingMs = 1200000;

// Runs the event loop until `done()` holds or `timeoutMs` of real time pass.
// Returns whether `done()` held.
inline bool waitUntil(const std::function<bool()> &done, int timeoutMs = waitCeilingMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return true;
}

} // namespace quelvar::test
