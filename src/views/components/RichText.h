#pragma once

#include <QString>
#include <QTextFormat>

class QTextCharFormat;
class QTextCursor;
class QTextDocument;

namespace quelvar::RichText {

// Whether two documents hold the same text with the same formats, block by
// block and run by run.
bool sameContent(const QTextDocument &a, const QTextDocument &b);

// A character format property marking a character the document holds only
// for its layout (a break opportunity added to a long run), not as text.
inline constexpr int insertedBreakProperty = QTextFormat::UserProperty + 2;

// The longest run without white space that insertBreakingLongRuns leaves
// unbroken.
inline constexpr int longestUnbrokenRun = 256;

// Whether `text` holds a run without white space longer than `longest`; a
// zero-width space counts as part of a run.
bool holdsLongRun(QStringView text, int longest = longestUnbrokenRun);

// Inserts `text` in `format` at `cursor`. Laying out a line that does not
// fit costs as much as the unbroken run it ends in, so a run without white
// space longer than a few hundred characters gets a zero-width space (a
// break opportunity) after every so many characters; each one added is
// marked insertedBreakProperty, so a copy leaves it out while a zero-width
// space of the text itself stays.
void insertBreakingLongRuns(QTextCursor &cursor, const QString &text, const QTextCharFormat &format);

// The text from `start` to `end` (UTF-16 positions) as plain text, with
// paragraph and line separators written as line feeds and the characters
// marked insertedBreakProperty left out.
QString plainText(const QTextDocument &document, int start, int end);

// A text to hand to QToolTip, which would otherwise guess rich text.
QString toolTipText(const QString &plain);

} // namespace quelvar::RichText
