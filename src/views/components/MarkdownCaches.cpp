/*
 * Looks a text or key up in its cache and, on a miss, calls the given function, stores the result
 * with a cost and returns it. Callers share the stored object, which lives on after leaving the
 * cache while one of them holds it.
 */
#include "views/components/MarkdownCaches.h"

#include "views/components/TextCache.h"

namespace quelvar::MarkdownCaches {

namespace {

TextCache<std::shared_ptr<const InlineText>> &inlineCache()
{
    static TextCache<std::shared_ptr<const InlineText>> cache(inlineCountLimit, inlineCostLimit);
    return cache;
}

// Rendered documents live on the GUI thread only, like the views that show
// them.
TextCache<std::shared_ptr<QTextDocument>> &proseCache()
{
    static TextCache<std::shared_ptr<QTextDocument>> cache(proseCountLimit, proseCostLimit);
    return cache;
}

} // namespace

std::shared_ptr<const InlineText> inlineRuns(const QString &text, const std::function<InlineText()> &parse)
{
    if (std::optional<std::shared_ptr<const InlineText>> hit = inlineCache().object(text))
        return *hit;
    auto runs = std::make_shared<const InlineText>(parse());
    inlineCache().insert(text, runs, 3 * qint64(text.toUtf8().size()));
    return runs;
}

// Holders share one mutable document, so an edit by one shows for all. The build function has to
// return a document, since its length is read unchecked.
std::shared_ptr<QTextDocument> prose(const QString &key, const std::function<std::unique_ptr<QTextDocument>()> &build)
{
    if (std::optional<std::shared_ptr<QTextDocument>> hit = proseCache().object(key))
        return *hit;
    std::shared_ptr<QTextDocument> document = build();
    // The final paragraph separator is not charged: a count of 51 costs 200, an empty document
    // nothing.
    proseCache().insert(key, document, 4 * qint64(document->characterCount() - 1));
    return document;
}

void clear()
{
    inlineCache().clear();
    proseCache().clear();
}

} // namespace quelvar::MarkdownCaches
