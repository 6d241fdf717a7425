#pragma once

// When each paired device may sign in: `burst` sign-ins at once, then one
// every `period`. A sign-in beyond them is not refused: it waits its turn.
//
// What holds:
//  - Each sign-in that waits holds the next turn, so the device's waiting
//    sign-ins go one a period, in the order they came.
//  - A sign-in whose turn would come after the latest time its caller can
//    wait takes no turn: the caller closes it.
//  - A turn given back (a sign-in that went away before its turn) is the
//    next one's again.

#include "core/Clock.h"

#include <QHash>
#include <QString>

#include <optional>

namespace quelvar {

class SignInTurns {
public:
    SignInTurns(int burst, Clock::Duration period) : m_burst(burst), m_period(period) {}

    // Takes the device's next turn: when it comes (now or before `latest`),
    // or none when it would come later (nothing is taken).
    std::optional<Clock::Duration> take(const QString &deviceId, Clock::Duration now, Clock::Duration latest);
    void giveBack(const QString &deviceId);
    void forget(const QString &deviceId) { m_devices.remove(deviceId); }
    void clear() { m_devices.clear(); }

private:
    struct Allowance {
        // Sign-ins left; below zero, turns held by sign-ins that wait.
        double left = 0;
        Clock::Duration at{0};
    };

    int m_burst;
    Clock::Duration m_period;
    QHash<QString, Allowance> m_devices;
};

} // namespace quelvar
