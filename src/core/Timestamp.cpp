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

} // namespace quelvar
