/*
 * Memoises command summaries in one function-local cache, so a command line seen again is looked
 * up instead of summarised anew while its entry lasts.
 */
#include "views/components/GlossCache.h"

namespace quelvar::GlossCache {

TextCache<CommandSummary> &cache()
{
    static TextCache<CommandSummary> instance(countLimit, costLimit);
    return instance;
}

CommandSummary summarize(const QString &commandLine)
{
    if (auto hit = cache().object(commandLine))
        return *hit;
    CommandSummary summary = CommandGloss::summarize(commandLine);
    cache().insert(commandLine, summary, commandLine.toUtf8().size());
    return summary;
}

} // namespace quelvar::GlossCache
