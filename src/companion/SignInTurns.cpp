/*
 * Keeps a fractional allowance per device that refills with time; waiting sign-ins push it below
 * zero, which sets later ones further back.
 */
#include "companion/SignInTurns.h"

#include <algorithm>
#include <cmath>

namespace quelvar {

std::optional<Clock::Duration> SignInTurns::take(const QString &deviceId, Clock::Duration now, Clock::Duration latest)
{
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end())
        it = m_devices.insert(deviceId, {double(m_burst), now});
    const double elapsed = double(std::max<qint64>(0, (now - it->at).count()));
    it->left = std::min(double(m_burst), it->left + elapsed / double(m_period.count()));
    // Never moves back, so an earlier `now` cannot earn the same time twice.
    it->at = std::max(it->at, now);
    if (it->left >= 1) {
        it->left -= 1;
        return now;
    }
    // The turn comes when the allowance has grown back to one.
    const Clock::Duration due =
        now + Clock::Duration(qint64(std::ceil((1 - it->left) * double(m_period.count()))));
    if (due > latest)
        return std::nullopt;
    it->left -= 1;
    return due;
}

void SignInTurns::giveBack(const QString &deviceId)
{
    const auto it = m_devices.find(deviceId);
    // Capped at the burst.
    if (it != m_devices.end())
        it->left = std::min(double(m_burst), it->left + 1);
}

} // namespace quelvar
