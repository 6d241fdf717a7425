/*
 * Charges a connection for its frames and bytes with two counters that count up towards fixed
 * totals before sign-in and, once signedIn() has filled them, hold what is left in two refilling
 * buckets.
 */
#include "companion/FrameBudget.h"

#include <algorithm>

namespace quelvar {

void FrameBudget::signedIn(Clock::Duration now)
{
    if (m_signedIn)
        return;
    m_signedIn = true;
    m_frames = m_limits.frameBurst;
    m_bytes = m_limits.byteBurst;
    m_at = now;
}

bool FrameBudget::spend(qint64 frames, qint64 controlFrames, qint64 bytes, Clock::Duration now)
{
    if (m_over)
        return false;
    // The charge needs the count of all frames, so it comes before the next line narrows `frames`
    // to the control frames.
    bytes += frames * m_limits.frameCharge;
    frames = controlFrames;
    if (!m_signedIn) {
        // What was spent before signing in, counted up.
        m_frames += double(frames);
        m_bytes += double(bytes);
        m_over = m_frames > double(m_limits.preAuthFrames) || m_bytes > double(m_limits.preAuthBytes);
        return !m_over;
    }
    // A `now` earlier than m_at refills nothing, and m_at never moves back, so no time is credited
    // twice.
    const double seconds = double(std::max<qint64>(0, (now - m_at).count())) / 1000.0;
    m_at = std::max(m_at, now);
    m_frames = std::min(m_limits.frameBurst, m_frames + seconds * m_limits.framesPerSecond) - double(frames);
    m_bytes = std::min(m_limits.byteBurst, m_bytes + seconds * m_limits.bytesPerSecond) - double(bytes);
    m_over = m_frames < 0 || m_bytes < 0;
    return !m_over;
}

} // namespace quelvar
