#pragma once

// The share of the GUI thread's time that bulk work may take: mapping a
// full state's sessions, handing a large frame to the system. Such work asks
// before each step how long it waits, and tells afterwards how long the step
// took; all of it shares one pace.
//
// What holds:
//  - Time to work is earned at `share` of real time, and at most `most` of
//    it is held; a fresh pace holds `most`.
//  - With a reading of the GUI thread's working time, everything the thread
//    works is spent from it, bulk or not; without one, the steps are.
//  - A step goes while the pace owes nothing. A step longer than what was
//    held leaves a debt that the next waits out, so the thread's work stays
//    near `share` of any stretch of time, give or take one step and `most`.
//  - When the thread's other work alone takes more than the share, bulk
//    work still goes a step at least every `longestWait`: steps of up to
//    `longestStep` keep it going at a hundredth of the thread's time.
//  - The pace reads real time, not the application's clock.

#include <chrono>
#include <functional>
#include <optional>

namespace quelvar {

class WorkPace {
public:
    using Busy = std::function<std::optional<std::chrono::microseconds>()>;
    using Now = std::function<std::chrono::nanoseconds()>;

    static constexpr std::chrono::milliseconds longestWait{100};
    // How long a step of bulk work goes on at most (beyond it, the step
    // ends with what it is doing).
    static constexpr std::chrono::microseconds longestStep{1000};

    // `busy` reads the GUI thread's working time so far; `now` a monotonic
    // clock, by default the system's.
    WorkPace(double share, std::chrono::microseconds most, Busy busy = {}, Now now = {});

    // How long the next step waits from now (zero: it goes now).
    std::chrono::milliseconds wait();
    // A step took `took`.
    void worked(std::chrono::nanoseconds took);

private:
    void look();

    double m_share;
    std::chrono::nanoseconds m_most;
    Busy m_busy;
    Now m_now;
    std::chrono::nanoseconds m_held;
    std::chrono::nanoseconds m_lookedAt;
    std::optional<std::chrono::microseconds> m_busyAt;
    std::chrono::nanoseconds m_steps{0};
};

} // namespace quelvar
