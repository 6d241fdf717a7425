#pragma once

#include "views/components/MarkdownParser.h"

#include <QString>
#include <QTextDocument>

#include <functional>
#include <memory>

namespace quelvar {

// The two process-wide memo caches of Markdown rendering: inline runs by
// inline text, and rendered prose documents by rendering key.
namespace MarkdownCaches {

// Limits: inline runs 600 entries and 24 MiB (an entry costs three times its
// text's UTF-8 bytes); rendered prose 500 entries and 24 MiB (four times the
// rendered text's length).
inline constexpr int inlineCountLimit = 600;
inline constexpr qint64 inlineCostLimit = 25'165'824;
inline constexpr int proseCountLimit = 500;
inline constexpr qint64 proseCostLimit = 25'165'824;

std::shared_ptr<const InlineText> inlineRuns(const QString &text, const std::function<InlineText()> &parse);
std::shared_ptr<QTextDocument> prose(const QString &key,
                                     const std::function<std::unique_ptr<QTextDocument>()> &build);

// Empties both caches (tests and benchmarks start cold with it).
void clear();

} // namespace MarkdownCaches

} // namespace quelvar
