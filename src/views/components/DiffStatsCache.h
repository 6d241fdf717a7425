#pragma once

#include "views/components/DiffGlance.h"
#include "views/components/TextCache.h"

namespace quelvar::DiffStatsCache {

inline constexpr int countLimit = 2000;
inline constexpr qint64 costLimit = 8 * 1024 * 1024;

// The cached form of DiffGlance::stats. The key is `id`, "|" and the text's
// UTF-8 byte count, so the text is never hashed: another text of the same
// length under the same id returns the earlier counts. A missing result is
// cached too; an entry costs the text's UTF-8 byte count.
std::optional<DiffCounts> stats(const QString &id, const QString &text);

TextCache<std::optional<DiffCounts>> &cache();

} // namespace quelvar::DiffStatsCache
