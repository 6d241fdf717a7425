#pragma once

// What one connection may send the host, counted as its stream arrives:
// every frame, control frames and empty fragments included, and every byte,
// frame headers included.
//
// What holds:
//  - Every frame costs its bytes and `frameCharge` bytes more, whatever its
//    kind: a message within the size limit costs about its size however
//    the device cuts it into fragments, and a flood of empty fragments
//    costs like one of large ones.
//  - Control frames (pings above all) each cost the host an answer: they
//    also count on their own.
//  - Before the device has signed in, the connection has `preAuthFrames`
//    control frames and `preAuthBytes` bytes for its whole life: room for a
//    hello and an auth of the largest size allowed and a few pings, and no
//    more (a stranger gets at most a few pings answered).
//  - Once it has signed in, it has buckets that start full and refill with
//    time: `frameBurst` control frames, then `framesPerSecond`; `byteBurst`
//    bytes (a few of the largest messages in a row), then `bytesPerSecond`.
//  - A connection over either is over its budget before the WebSocket
//    reader takes what put it over: the reader never answers a frame
//    beyond the budget.

#include "core/Clock.h"

#include <QtGlobal>

namespace quelvar {

class FrameBudget {
public:
    struct Limits {
        qint64 preAuthFrames = 0;
        qint64 preAuthBytes = 0;
        double frameBurst = 0;
        double framesPerSecond = 0;
        double byteBurst = 0;
        double bytesPerSecond = 0;
        qint64 frameCharge = 0;
    };

    FrameBudget() = default;
    explicit FrameBudget(Limits limits) : m_limits(limits) {}

    // The device signed in: from now on the buckets count.
    void signedIn(Clock::Duration now);
    // `frames` frames began, `controlFrames` of them control frames, and
    // `bytes` bytes came; false when the connection is over its budget (and
    // stays so).
    bool spend(qint64 frames, qint64 controlFrames, qint64 bytes, Clock::Duration now);

private:
    Limits m_limits;
    bool m_signedIn = false;
    bool m_over = false;
    double m_frames = 0;
    double m_bytes = 0;
    Clock::Duration m_at{0};
};

} // namespace quelvar
