#pragma once

// How many newcomers a second the GUI thread can take now, learnt from how
// busy it is: each newcomer let through costs it a WebSocket upgrade and a
// handshake, whatever the build and the machine make that cost.
//
// What holds:
//  - Time runs in windows of `window`. After a window in which the GUI
//    thread worked more than `busyTarget`, the rate is halved; after one
//    in which it worked less than half that while newcomers were turned
//    away, the rate grows by `step`. A window without a newcomer
//    turned away brings the rate back towards `start`.
//  - The rate stays between `floor` (a device finds a way in whatever the
//    GUI thread is doing) and `ceiling`.
//  - Without a reading of the GUI thread's time the rate is `start`.

#include "core/Clock.h"

#include <chrono>
#include <optional>

namespace quelvar {

class NewcomerRate {
public:
    struct Limits {
        double floor = 16;
        double start = 64;
        double ceiling = 1024;
        double step = 16;
        Clock::Duration window{100};
        std::chrono::microseconds busyTarget{10000};
    };

    explicit NewcomerRate(Limits limits) : m_limits(limits), m_rate(limits.start) {}

    // The rate now, given the GUI thread's working time so far.
    double rate(Clock::Duration now, std::optional<std::chrono::microseconds> busy);
    // A newcomer was turned away by its class's share.
    void turnedAway() { m_turnedAway = true; }

private:
    Limits m_limits;
    double m_rate;
    Clock::Duration m_windowStart{0};
    std::optional<std::chrono::microseconds> m_busyAtStart;
    bool m_turnedAway = false;
};

} // namespace quelvar
