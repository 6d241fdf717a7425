#pragma once

#include <QDateTime>

#include <compare>
#include <ctime>

namespace quelvar {

// A point in time as stored in every JSON document: seconds since
// 2001-01-01 00:00:00 UTC, as a double. Keeping the double itself (rather
// than a QDateTime, which holds whole milliseconds) makes encode-then-decode
// give back an equal value.
class Timestamp {
public:
    // Unix time of 2001-01-01 00:00:00 UTC.
    static constexpr double referenceUnixSeconds = 978307200.0;

    constexpr Timestamp() = default;
    constexpr explicit Timestamp(double secondsSinceReference) : m_seconds(secondsSinceReference) {}

    // The current time of Clock::current().
    static Timestamp now();
    static Timestamp fromDateTime(const QDateTime &dateTime);
    static constexpr Timestamp fromUnixSeconds(double unixSeconds)
    {
        return Timestamp(unixSeconds - referenceUnixSeconds);
    }

    constexpr double secondsSinceReferenceDate() const { return m_seconds; }
    constexpr double unixSeconds() const { return m_seconds + referenceUnixSeconds; }
    // UTC, rounded to the nearest millisecond.
    QDateTime toDateTime() const;

    constexpr Timestamp addingSeconds(double seconds) const { return Timestamp(m_seconds + seconds); }
    // Seconds from `earlier` to this time (negative when `earlier` is later).
    constexpr double secondsSince(Timestamp earlier) const { return m_seconds - earlier.m_seconds; }

    constexpr auto operator<=>(const Timestamp &) const = default;

private:
    double m_seconds = 0.0;
};

// The time a file system stamp, or a reading of the clock, `t` tells.
Timestamp timeOf(const timespec &t);

// Whether a file stamped `stamp` (when it was written, or had its status
// changed) was so at or after `answer`, compared at the coarser of the two
// resolutions: where either holds no fraction of a second (a file system
// that stamps whole seconds, or an answer stamped by one), by the second,
// so that a change in the answer's own second counts as after it.
bool stampedAtOrAfter(const timespec &stamp, Timestamp answer);

} // namespace quelvar
