/*
 * Checks relativeTime against a clock the test holds, so the expected texts do not drift while the
 * test runs.
 */
#include "views/shell/RelativeTime.h"

#include "core/Clock.h"

#include <gtest/gtest.h>

using namespace quelvar;

TEST(RelativeTime, NowWithinAMinuteElseTheLargestWholeUnit)
{
    ManualClock clock;
    ScopedClock scoped(&clock);
    const QDateTime now = clock.now();
    struct Case {
        qint64 secondsAgo; // negative: ahead
        const char *text;
    };
    // Remainders are dropped: 5 * 60 + 30 is 330 seconds and reads as 5 minutes. Both signs of 59
    // still read as now.
    const Case cases[] = {
        {0, "now"},
        {59, "now"},
        {-59, "now"},
        {60, "1 min. ago"},
        {5 * 60 + 30, "5 min. ago"},
        {2 * 3600, "2 hr. ago"},
        {86400, "1 day ago"},
        {3 * 86400, "3 days ago"},
        {14 * 86400, "2 wk. ago"},
        {61 * 86400, "2 mo. ago"},
        {400 * 86400, "1 yr. ago"},
        {-5 * 60, "in 5 min."},
        {-3 * 86400, "in 3 days"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.secondsAgo);
        EXPECT_EQ(relativeTime(now.addSecs(-c.secondsAgo)), QString::fromUtf8(c.text));
    }
}
