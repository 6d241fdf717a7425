#pragma once

// The GUI thread's own working time, in windows of `window` of real time:
// whether work that can wait a little (a sign-in) goes now or in the next
// window.
//
// What holds:
//  - Work goes now while the GUI thread has worked less than `target` in
//    the current window; otherwise it waits for the next window, so a burst
//    of such work spreads over windows instead of holding one.
//  - The windows are real time, not the application's clock: they measure
//    the thread's real working time, and a wait never outlasts a window.
//  - Without a reading of the GUI thread's time, work always goes now.

#include <QElapsedTimer>

#include <chrono>
#include <optional>

namespace quelvar {

class WorkWindow {
public:
    explicit WorkWindow(std::chrono::microseconds target, std::chrono::milliseconds window = std::chrono::milliseconds(100))
        : m_target(target), m_window(window)
    {
    }

    // How long work waits from now (zero: it goes now), given the GUI
    // thread's working time so far.
    std::chrono::milliseconds wait(std::optional<std::chrono::microseconds> busy);

private:
    std::chrono::microseconds m_target;
    std::chrono::milliseconds m_window;
    QElapsedTimer m_start;
    std::chrono::microseconds m_busyAtStart{0};
};

} // namespace quelvar
