/*
 * Checks a cache keyed by text that drops its least recently used entries once it passes a limit
 * on their number or on their summed cost. A read counts as a use, so the tests control the order
 * of eviction through the order of reads and inserts. The last test turns to the cache of command
 * summaries, which is reached through a static call and is therefore emptied first.
 */
#include "views/components/GlossCache.h"
#include "views/components/TextCache.h"

#include <QtConcurrent>

#include <gtest/gtest.h>

using namespace quelvar;

TEST(TextCacheTest, EvictsTheLeastRecentlyUsedByCountAndByCost)
{
    struct Case {
        const char *what;
        int countLimit;
        qint64 costLimit;
        std::vector<std::pair<const char *, qint64>> inserts;
        const char *touch; // read before the last insert, so it stays
        std::vector<const char *> kept;
        std::vector<const char *> evicted;
    };
    // The third row reaches a cost of 4 + 4 + 4 = 12 against a limit of 10, so dropping a is
    // enough. The fourth reaches 3 + 3 + 9 = 15, so both a and b must go.
    const Case cases[] = {
        {"count", 2, 1000, {{"a", 1}, {"b", 1}, {"c", 1}}, nullptr, {"b", "c"}, {"a"}},
        {"count, recently read stays", 2, 1000, {{"a", 1}, {"b", 1}, {"c", 1}}, "a", {"a", "c"}, {"b"}},
        {"cost", 10, 10, {{"a", 4}, {"b", 4}, {"c", 4}}, nullptr, {"b", "c"}, {"a"}},
        {"cost, one large entry evicts several", 10, 10, {{"a", 3}, {"b", 3}, {"c", 9}}, nullptr, {"c"}, {"a", "b"}},
        {"an entry over the cost limit is not kept", 10, 10, {{"a", 3}, {"b", 11}}, nullptr, {"a"}, {"b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TextCache<int> cache(c.countLimit, c.costLimit);
        for (size_t i = 0; i < c.inserts.size(); ++i) {
            if (i + 1 == c.inserts.size() && c.touch)
                EXPECT_TRUE(cache.object(QString::fromLatin1(c.touch)));
            cache.insert(QString::fromLatin1(c.inserts[i].first), int(i), c.inserts[i].second);
        }
        for (const char *key : c.kept)
            EXPECT_TRUE(cache.object(QString::fromLatin1(key))) << key;
        for (const char *key : c.evicted)
            EXPECT_FALSE(cache.object(QString::fromLatin1(key))) << key;
        EXPECT_LE(cache.count(), c.countLimit);
        EXPECT_LE(cache.totalCost(), c.costLimit);
    }
}

TEST(TextCacheTest, ReplacingAKeyReplacesItsCost)
{
    TextCache<int> cache(10, 10);
    cache.insert(QStringLiteral("a"), 1, 8);
    cache.insert(QStringLiteral("a"), 2, 3);
    EXPECT_EQ(cache.totalCost(), 3);
    EXPECT_EQ(cache.object(QStringLiteral("a")), 2);
    // Only 3 is still charged for a, so 3 + 7 lands exactly on the limit of 10 and both entries
    // stay.
    cache.insert(QStringLiteral("b"), 3, 7);
    EXPECT_EQ(cache.count(), 2);
}

TEST(TextCacheTest, ManyThreadsAtOnceKeepTheLimits)
{
    TextCache<int> cache(50, 400);
    QList<int> keys;
    for (int i = 0; i < 2000; ++i)
        keys << i;
    // The 2000 calls share 120 keys, more than the 50 entries allowed, so threads can evict and
    // reinsert keys while others read them.
    QtConcurrent::blockingMap(keys, [&cache](int i) {
        const QString key = QString::number(i % 120);
        if (!cache.object(key))
            cache.insert(key, i, 1 + i % 9);
    });
    EXPECT_LE(cache.count(), 50);
    EXPECT_LE(cache.totalCost(), 400);
}

TEST(GlossCacheTest, SummarizesOnceAndKeysOnTheUntrimmedLine)
{
    GlossCache::cache().clear();
    const QString line = QStringLiteral("cat README.md");
    const CommandSummary first = GlossCache::summarize(line);
    EXPECT_EQ(first, CommandGloss::summarize(line));
    EXPECT_EQ(GlossCache::cache().count(), 1);
    EXPECT_EQ(GlossCache::cache().totalCost(), line.toUtf8().size());
    EXPECT_EQ(GlossCache::summarize(line), first);
    EXPECT_EQ(GlossCache::cache().count(), 1);
    // The two leading spaces make another key although the command is the same.
    GlossCache::summarize(QStringLiteral("  ") + line);
    EXPECT_EQ(GlossCache::cache().count(), 2);
    EXPECT_EQ(GlossCache::cache().countLimit(), 1200);
    EXPECT_EQ(GlossCache::cache().costLimit(), 2097152);
}
