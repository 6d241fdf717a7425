#include "core/Timestamp.h"

#include "core/Clock.h"

#include <cmath>

namespace quelvar {

Timestamp Timestamp::now()
{
    return fromDateTime(Clock::current()->now());
}

Timestamp Timestamp::fromDateTime(const QDateTime &dateTime)
{
    return fromUnixSeconds(static_cast<double>(dateTime.toMSecsSinceEpoch()) / 1000.0);
}

QDateTime Timestamp::toDateTime() const
{
    const auto ms = static_cast<qint64>(std::llround(unixSeconds() * 1000.0));
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

Timestamp timeOf(const timespec &t)
{
    return Timestamp::fromUnixSeconds(double(t.tv_sec) + double(t.tv_nsec) / 1e9);
}

bool stampedAtOrAfter(const timespec &stamp, Timestamp answer)
{
    const double at = answer.unixSeconds();
    const double second = std::floor(at);
    if (stamp.tv_nsec == 0 || at == second)
        return double(stamp.tv_sec) >= second;
    // A time is kept as a double: a microsecond early, so that rounding
    // never makes a change look older than the answer.
    return timeOf(stamp) >= answer.addingSeconds(-1e-6);
}

} // namespace quelvar
