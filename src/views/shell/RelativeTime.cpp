/*
 * Turns the distance between two moments into a short phrase. Its sign picks the "ago" or "in"
 * wording, and the units are tried from years down to minutes, so the largest one that fits at
 * least once wins.
 */
#include "views/shell/RelativeTime.h"

#include "core/Clock.h"

#include <cstdlib>

namespace quelvar {

namespace {

// Whole calendar months from `from` to `to` (from <= to).
qint64 wholeMonths(const QDateTime &from, const QDateTime &to)
{
    const QDate a = from.date();
    const QDate b = to.date();
    // The year and month difference counts a month that is not yet complete, so one is taken back
    // if adding them overshoots `to`: 31 January to 1 March gives 2, then 1.
    qint64 months = (b.year() - a.year()) * 12LL + (b.month() - a.month());
    if (months > 0 && from.addMonths(static_cast<int>(months)) > to)
        --months;
    return months;
}

QString unitText(qint64 count, const char *singular, const char *plural)
{
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? singular : plural));
}

} // namespace

QString relativeTime(const QDateTime &date)
{
    return relativeTime(date, Clock::current()->now());
}

QString relativeTime(const QDateTime &date, const QDateTime &now)
{
    // An invalid date gives 0 here and so reads "now".
    const qint64 seconds = date.secsTo(now);
    if (std::llabs(seconds) < 60)
        return QStringLiteral("now");

    // Ordering the two by sign keeps from <= to, as wholeMonths() needs.
    const bool past = seconds > 0;
    const QDateTime from = (past ? date : now).toLocalTime();
    const QDateTime to = (past ? now : date).toLocalTime();
    const qint64 distance = std::llabs(seconds);

    // Counts are cut, not rounded: 13 days read "1 wk.".
    QString amount;
    const qint64 months = wholeMonths(from, to);
    if (months >= 12)
        amount = unitText(months / 12, "yr.", "yr.");
    else if (months >= 1)
        amount = unitText(months, "mo.", "mo.");
    else if (distance >= 7 * 86400)
        amount = unitText(distance / (7 * 86400), "wk.", "wk.");
    else if (distance >= 86400)
        amount = unitText(distance / 86400, "day", "days");
    else if (distance >= 3600)
        amount = unitText(distance / 3600, "hr.", "hr.");
    else
        amount = unitText(distance / 60, "min.", "min.");
    return past ? amount + QStringLiteral(" ago") : QStringLiteral("in ") + amount;
}

} // namespace quelvar
