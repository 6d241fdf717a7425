#pragma once

#include "protocol/CommandGloss.h"
#include "views/components/TextCache.h"

namespace quelvar::GlossCache {

inline constexpr int countLimit = 1200;
inline constexpr qint64 costLimit = 2 * 1024 * 1024;

// The cached form of CommandGloss::summarize, keyed by the command line as
// given (untrimmed); an entry costs the line's UTF-8 byte count.
CommandSummary summarize(const QString &commandLine);

// The process-wide cache behind `summarize`.
TextCache<CommandSummary> &cache();

} // namespace quelvar::GlossCache
