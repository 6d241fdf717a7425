#pragma once

#include <QString>

class QTextDocument;

namespace quelvar::RichText {

// Whether two documents hold the same text with the same formats, block by
// block and run by run.
bool sameContent(const QTextDocument &a, const QTextDocument &b);

// The text from `start` to `end` (UTF-16 positions) as plain text, with
// paragraph separators written as line feeds.
QString plainText(const QTextDocument &document, int start, int end);

// A text to hand to QToolTip, which would otherwise guess rich text.
QString toolTipText(const QString &plain);

} // namespace quelvar::RichText
