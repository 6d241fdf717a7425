#pragma once

#include <QDateTime>
#include <QString>

namespace quelvar {

// When a paired device was last seen, in short English: "12 sec. ago" under
// a minute, else "5 min. ago", "2 hr. ago", "3 days ago", "2 wk. ago",
// "4 mo. ago", "1 yr. ago" (a time ahead reads "in 12 sec.").
QString seenTime(const QDateTime &lastSeen, const QDateTime &now);

} // namespace quelvar
