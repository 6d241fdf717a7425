/*
 * Remembers diff counts in one cache shared by all callers, so a repeated text costs a length
 * count and a lookup.
 */
#include "views/components/DiffStatsCache.h"

#include "services/OutputSpill.h"

namespace quelvar::DiffStatsCache {

TextCache<std::optional<DiffCounts>> &cache()
{
    static TextCache<std::optional<DiffCounts>> instance(countLimit, costLimit);
    return instance;
}

std::optional<DiffCounts> stats(const QString &id, const QString &text)
{
    const qint64 bytes = OutputSpill::utf8Length(text);
    const QString key = id + QLatin1Char('|') + QString::number(bytes);
    // This asks whether an entry exists, not whether it holds counts, so a remembered "none" is
    // returned too.
    if (auto hit = cache().object(key))
        return *hit;
    std::optional<DiffCounts> counts = DiffGlance::stats(text);
    cache().insert(key, counts, bytes);
    return counts;
}

} // namespace quelvar::DiffStatsCache
