#pragma once

// The GUI thread's own working time, in windows of `window`: whether work
// that can wait (a sign-in) goes now or in the next window.
//
// What holds:
//  - Work goes now while the GUI thread has worked less than `target` in
//    the current window; otherwise it goes when the next window starts, so
//    a burst of such work spreads over windows instead of holding one.
//  - Without a reading of the GUI thread's time, work always goes now.

#include "core/Clock.h"

#include <chrono>
#include <optional>

namespace quelvar {

class WorkWindow {
public:
    explicit WorkWindow(std::chrono::microseconds target, Clock::Duration window = Clock::Duration(100))
        : m_target(target), m_window(window)
    {
    }

    // When work may go, given the GUI thread's working time so far.
    Clock::Duration nextFree(Clock::Duration now, std::optional<std::chrono::microseconds> busy);

private:
    std::chrono::microseconds m_target;
    Clock::Duration m_window;
    bool m_started = false;
    Clock::Duration m_start{0};
    std::chrono::microseconds m_busyAtStart{0};
};

} // namespace quelvar
