#pragma once

#include <QString>
#include <QTextFormat>

class QTextDocument;

namespace quelvar::RichText {

// Whether two documents hold the same text with the same formats, block by
// block and run by run.
bool sameContent(const QTextDocument &a, const QTextDocument &b);

// A character format property marking a character the document holds only
// for its layout (a break opportunity added to a long run), not as text.
inline constexpr int insertedBreakProperty = QTextFormat::UserProperty + 2;

// The text from `start` to `end` (UTF-16 positions) as plain text, with
// paragraph and line separators written as line feeds and the characters
// marked insertedBreakProperty left out.
QString plainText(const QTextDocument &document, int start, int end);

// A text to hand to QToolTip, which would otherwise guess rich text.
QString toolTipText(const QString &plain);

} // namespace quelvar::RichText
