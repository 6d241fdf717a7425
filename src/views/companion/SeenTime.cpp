/*
 * Words gaps under a minute in seconds and leaves longer ones to relativeTime: 59 seconds past
 * gives "59 sec. ago", 60 goes to relativeTime.
 */
#include "views/companion/SeenTime.h"

#include "views/shell/RelativeTime.h"

#include <cstdlib>

namespace quelvar {

QString seenTime(const QDateTime &lastSeen, const QDateTime &now)
{
    const qint64 seconds = lastSeen.secsTo(now);
    if (std::llabs(seconds) >= 60)
        return relativeTime(lastSeen, now);
    const QString amount = QStringLiteral("%1 sec.").arg(std::llabs(seconds));
    return seconds >= 0 ? amount + QStringLiteral(" ago") : QStringLiteral("in ") + amount;
}

} // namespace quelvar
