#pragma once

#include <QDateTime>
#include <QString>

namespace quelvar {

// How long ago (or ahead) `date` is, as the session rows show it: "now"
// within 60 seconds either way, else the largest whole unit in short
// English form ("5 min. ago", "2 hr. ago", "3 days ago", "2 wk. ago",
// "4 mo. ago", "1 yr. ago", "in 5 min."). Reads the current clock.
QString relativeTime(const QDateTime &date);
// The same against an explicit "now".
QString relativeTime(const QDateTime &date, const QDateTime &now);

} // namespace quelvar
