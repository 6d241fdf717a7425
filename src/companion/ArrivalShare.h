#pragma once

// A share of newcomers let through, whatever the order they come in (random
// early drop): of a group whose newcomers come faster than its rate, each
// goes on with the chance rate / arrivals, or, where newcomers weigh
// differently, weight × rate / arrivals weighed.
//
// What holds:
//  - Time runs in windows of `window`; the arrivals expected in the current
//    one are the more of the last window's and this one's so far (this
//    newcomer counted), so a group that comes no faster than its rate is
//    never turned away, and one that comes n times faster has each newcomer
//    of weight 1 let through with the chance 1/n.
//  - Within a window at most one and a half times the rate's share goes
//    through, whatever the draws: a storm that starts in a quiet window is
//    held to that.
//  - Nothing is remembered of a newcomer turned away: it costs its group no
//    more than its weight.

#include "core/Clock.h"

class QRandomGenerator;

namespace quelvar {

class ArrivalShare {
public:
    static constexpr Clock::Duration window{100};

    // Whether a newcomer of `weight` at `now` goes on, for a group let
    // through at `perSecond` (0 or less: none).
    bool admit(double perSecond, Clock::Duration now, QRandomGenerator &random, double weight = 1);
    // The chance a newcomer of `weight` at `now` has, counting it (none
    // once the window has let its most through).
    double chance(double perSecond, Clock::Duration now, double weight = 1) const;
    // When the group was last heard from.
    Clock::Duration lastArrival() const { return m_lastArrival; }

private:
    void roll(Clock::Duration now);

    Clock::Duration m_windowStart{0};
    bool m_started = false;
    double m_previous = 0;
    double m_arrivals = 0;
    double m_admitted = 0;
    Clock::Duration m_lastArrival{0};
};

} // namespace quelvar
