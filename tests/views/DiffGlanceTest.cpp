/*
 * Checks how diff text is recognised, coloured and counted. A coloured result is a text with runs
 * of roles, and several tests reduce it to one role per line through lineRoles before comparing.
 * The glance functions answer with an empty optional for text they do not accept, so both refusals
 * and results are tested. DiffText instead returns a coloured text directly, even for an empty
 * string. The cache test counts entries in a shared cache and therefore has to clear it first.
 */
#include "views/components/DiffGlance.h"
#include "views/components/DiffStatsCache.h"

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

using R = ColorRole;

// The role of every line of a coloured text, when the line has one role.
std::vector<std::optional<ColorRole>> lineRoles(const ColoredText &t)
{
    std::vector<std::optional<ColorRole>> out;
    qsizetype start = 0;
    // Equality is let through on purpose: a text ending in a line break yields one more, empty
    // line, and an empty text still yields one entry.
    while (start <= t.text.size()) {
        qsizetype end = t.text.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = t.text.size();
        // An empty line has no unit to ask about, so it gets no role and roleAt is not called for
        // it.
        std::optional<ColorRole> role = end > start ? t.roleAt(int(start)) : std::nullopt;
        // Mixed roles leave the line without one. Once the role is dropped, a later coloured unit
        // differs from it and merely drops it again.
        for (qsizetype i = start; i < end; ++i)
            if (t.roleAt(int(i)) != role)
                role = std::nullopt;
        out.push_back(role);
        start = end + 1;
    }
    return out;
}

} // namespace

TEST(DiffGlanceTest, AttributedColoursLinesByTheFirstRuleThatHolds)
{
    // Some lines fit two rules, so their order matters. "--- a/x" also starts with a minus but
    // must come out as a file header in textPrimary, while the line with only two minuses must
    // stay a deletion.
    const QString diff = QStringLiteral("diff --git a/x b/x\n"
                                        "index 1..2 100644\n"
                                        "--- a/x\n"
                                        "+++ b/x\n"
                                        "@@ -1,2 +1,2 @@\n"
                                        " context\n"
                                        "-old\n"
                                        "--removed line starting with a minus\n"
                                        "+new");
    const auto t = DiffGlance::attributed(diff, 500);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, diff);
    EXPECT_EQ(lineRoles(*t), (std::vector<std::optional<R>>{R::textTertiary, R::textTertiary, R::textPrimary,
                                                             R::textPrimary, R::accent, R::textSecondary, R::danger,
                                                             R::danger, R::success}));
    // The line breaks carry no colour.
    EXPECT_FALSE(t->roleAt(int(diff.indexOf(QLatin1Char('\n')))));
}

TEST(DiffGlanceTest, AttributedStopsLookingAtTheCap)
{
    // With a cap of 2 only the first two lines are examined. The second hunk header, the addition
    // and the bar line would earn other roles, but fall back to textSecondary. The text itself is
    // not cut.
    const QString diff = QStringLiteral("@@ -1 +1 @@\n-a\n@@ -5 +5 @@\n+b\nx | 3 ++-");
    const auto t = DiffGlance::attributed(diff, 2);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, diff);
    EXPECT_EQ(lineRoles(*t), (std::vector<std::optional<R>>{R::accent, R::danger, R::textSecondary, R::textSecondary,
                                                             R::textSecondary}));
}

TEST(DiffGlanceTest, AttributedAcceptsDiffsAndStatisticsOnly)
{
    // Markers count only at the start of a line, though prose may come before them. The hunk line
    // with its break is 12 bytes, hence the "- 12" that puts the totals at exactly 200001 and
    // 200000. The last case has only 100012 UTF-16 units, but each é takes two bytes in UTF-8,
    // giving 200012.
    const struct {
        const char *what;
        QString text;
        bool accepted;
    } cases[] = {
        {"plain prose", QStringLiteral("Nothing to see here.\nJust words - and + signs."), false},
        {"summary line only", QStringLiteral(" 3 files changed, 10 insertions(+), 2 deletions(-)"), true},
        {"hunk first", QStringLiteral("@@ -1 +1 @@\n+a"), true},
        {"diff after prose", QStringLiteral("Here:\ndiff --git a/x b/x"), true},
        {"hunk after prose", QStringLiteral("Here:\n@@ -1 +1 @@"), true},
        {"marker inside a line", QStringLiteral("see diff --git and @@ inline"), false},
        {"summary counting nothing", QStringLiteral(" 1 file changed, 0 insertions(+), 0 deletions(-)"), false},
        {"just over the limit", QStringLiteral("@@ -1 +1 @@\n") + QString(200001 - 12, QLatin1Char('+')), false},
        {"at the limit", QStringLiteral("@@ -1 +1 @@\n") + QString(200000 - 12, QLatin1Char('+')), true},
        {"over the limit in UTF-8 bytes", QStringLiteral("@@ -1 +1 @@\n") + QString(100000, QChar(0x00E9)), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DiffGlance::attributed(c.text, 500).has_value(), c.accepted) << c.what;

    // The signs in "(+)" and "(-)" get no colours of their own: a summary is one run from 0 over
    // its whole length.
    const QString summary = QStringLiteral(" 3 files changed, 10 insertions(+), 2 deletions(-)");
    const auto t = DiffGlance::attributed(summary, 500);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->runs, (QList<ColoredText::Run>{{0, int(summary.size()), R::textSecondary}}));
}

TEST(DiffGlanceTest, StatBarColoursEachSignOfTheBar)
{
    // The bar character is at index 15, the plus signs at 20 to 22 and the minus signs at 23 and
    // 24. The number between them keeps the role of the path.
    const QString line = QStringLiteral(" docs/guide.md | 12 +++--");
    const auto t = DiffGlance::statBar(line);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, line);
    const int bar = int(line.indexOf(QLatin1Char('|')));
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        const R expected = i < bar ? R::textSecondary
                           : c == QLatin1Char('+') ? R::success
                           : c == QLatin1Char('-') ? R::danger
                                                   : R::textSecondary;
        EXPECT_EQ(t->roleAt(i), expected) << i;
    }
    // A bar line needs a number after the bar; the signs are optional.
    EXPECT_FALSE(DiffGlance::statBar(u"docs/guide.md has no bar"));
    EXPECT_FALSE(DiffGlance::statBar(u"a | b"));
    EXPECT_TRUE(DiffGlance::statBar(u"bin/tool | 4"));
}

TEST(DiffGlanceTest, StatSummaryReadsTheLastSummaryLine)
{
    // Counts come from the last summary line and are not added up: 1 and then 7 insertions give 7.
    // A kind that is not mentioned counts as 0, but zero for both kinds gives no result.
    const struct {
        QString text;
        std::optional<DiffCounts> counts;
    } cases[] = {
        {QStringLiteral(" 1 file changed, 1 insertion(+)"), DiffCounts{1, 0}},
        {QStringLiteral(" 1 file changed, 2 deletions(-)"), DiffCounts{0, 2}},
        {QStringLiteral(" 2 files changed, 0 insertions(+), 0 deletions(-)"), std::nullopt},
        {QStringLiteral(" 1 file changed, 1 insertion(+)\nx | 1 +\n 4 files changed, 7 insertions(+), 3 deletions(-)"),
         DiffCounts{7, 3}},
        {QStringLiteral("nothing changed here"), std::nullopt},
        {QStringLiteral(" 3 files changed, 10 insertions(+), 2 deletions(-)\ntrailing words"), DiffCounts{10, 2}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DiffGlance::statSummary(c.text), c.counts) << c.text.toStdString();

    // The word matches as a prefix, so "insertion" also finds "insertions", and several spaces may
    // separate it from its number. A missing number or a missing word both give 0.
    EXPECT_EQ(DiffGlance::numberBefore(u"insertion", u"12   insertions"), 12);
    EXPECT_EQ(DiffGlance::numberBefore(u"insertion", u"no number insertions"), 0);
    EXPECT_EQ(DiffGlance::numberBefore(u"deletion", u"3 insertions"), 0);
}

TEST(DiffGlanceTest, StatsNeedAHunkOrASummary)
{
    // Signs count only after a hunk header, which keeps "--- a/x" and "+++ b/x" out of the totals.
    // If a summary is present its numbers replace the counted ones, here 5 instead of 1. The last
    // text has 4000012 bytes and is refused, although its hunk holds an addition.
    const struct {
        const char *what;
        QString text;
        std::optional<DiffCounts> counts;
    } cases[] = {
        {"lines without a hunk", QStringLiteral("+added\n-removed"), std::nullopt},
        {"lines after a hunk", QStringLiteral("@@ -1 +1 @@\n+added\n-removed"), DiffCounts{1, 1}},
        {"a hunk alone", QStringLiteral("@@ -1 +1 @@"), std::nullopt},
        {"file headers are not counted", QStringLiteral("--- a/x\n+++ b/x\n@@ -1 +1 @@\n+a"), DiffCounts{1, 0}},
        {"summary wins", QStringLiteral("@@ -1 +1 @@\n+a\n 1 file changed, 5 insertions(+)"), DiffCounts{5, 0}},
        {"over four million bytes", QStringLiteral("@@ -1 +1 @@\n") + QString(4000000, QLatin1Char('+')),
         std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DiffGlance::stats(c.text), c.counts) << c.what;
}

TEST(DiffTextTest, ColoursEveryLineAndKeepsEmptyLinesHigh)
{
    const ColoredText empty = DiffText::attributed(QString());
    EXPECT_EQ(empty.text, QStringLiteral(" "));
    EXPECT_EQ(empty.runs, (QList<ColoredText::Run>{{0, 1, R::textPrimary}}));

    // The empty middle line becomes a space at index 2, giving it a unit that can carry a run. The
    // breaks at 1 and 3 stay outside the runs.
    const ColoredText three = DiffText::attributed(QStringLiteral("a\n\nb"));
    EXPECT_EQ(three.text, QStringLiteral("a\n \nb"));
    EXPECT_EQ(three.runs, (QList<ColoredText::Run>{{0, 1, R::textPrimary}, {2, 1, R::textPrimary},
                                                   {4, 1, R::textPrimary}}));

    // Unlike in the glance colouring, a context line is textPrimary here, not textSecondary.
    const ColoredText diff = DiffText::attributed(
        QStringLiteral("diff --git a/x b/x\nindex 1..2\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n--x\n+y\n z"));
    EXPECT_EQ(lineRoles(diff), (std::vector<std::optional<R>>{R::textTertiary, R::textTertiary, R::textPrimary,
                                                              R::textPrimary, R::accent, R::danger, R::success,
                                                              R::textPrimary}));
}

TEST(DiffStatsCacheTest, KeysOnTheIdAndTheByteLength)
{
    // Entries left by other tests in the same process would upset the count and cost checked at
    // the end.
    DiffStatsCache::cache().clear();
    // Both texts are 17 bytes long but count differently, {1, 1} against {2, 0}, so the result
    // shows whether the cache answered or the text was read again.
    const QString first = QStringLiteral("@@ -1 +1 @@\n+a\n-b");
    const QString sameLength = QStringLiteral("@@ -1 +1 @@\n+a\n+b");
    ASSERT_EQ(first.size(), sameLength.size());
    EXPECT_EQ(DiffStatsCache::stats(QStringLiteral("row-1"), first), (DiffCounts{1, 1}));
    // The same id and length: the earlier counts come back.
    EXPECT_EQ(DiffStatsCache::stats(QStringLiteral("row-1"), sameLength), (DiffCounts{1, 1}));
    // Another id computes afresh.
    EXPECT_EQ(DiffStatsCache::stats(QStringLiteral("row-2"), sameLength), (DiffCounts{2, 0}));
    // No result is cached as well.
    EXPECT_EQ(DiffStatsCache::stats(QStringLiteral("row-3"), QStringLiteral("prose")), std::nullopt);
    // Four calls leave three entries because the second was a hit. Each entry costs the bytes of
    // its text: 17 + 17 + 5 = 39.
    EXPECT_EQ(DiffStatsCache::cache().count(), 3);
    EXPECT_EQ(DiffStatsCache::cache().totalCost(), 2 * first.toUtf8().size() + 5);
    EXPECT_EQ(DiffStatsCache::cache().countLimit(), 2000);
    EXPECT_EQ(DiffStatsCache::cache().costLimit(), 8388608);
}
