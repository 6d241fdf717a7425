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

// A character format property marking a long run laid out with a break
// opportunity (a zero-width space) after each of its characters: every
// zero-width space in a fragment so marked is there for the layout only,
// not as text.
inline constexpr int insertedBreakProperty = QTextFormat::UserProperty + 2;

// A run without a place to break a line that is longer than this breaks
// anywhere inside it.
inline constexpr int longestUnbrokenRun = 256;

// Whether a line may break after `c`, white space other than a no-break
// space.
bool isBreakingSpace(QChar c);

// Whether `text` holds a run without a place to break a line longer than
// `longest`: a run ends at white space other than a no-break space, and a
// zero-width space counts as part of it.
bool holdsLongRun(QStringView text, int longest = longestUnbrokenRun);

// Inserts `text` in `format` at `cursor`. Qt ends a line at a word boundary
// by measuring the word the line ends in, and breaks a word only when the
// word alone is wider than a line: a run of thousands of characters (a URL,
// a hash, base64) costs its length again on every line it covers, and its
// lines would end wherever a short word inside it happened to. So a run
// longer than longestUnbrokenRun gets a zero-width space (a break
// opportunity) after each user-perceived character, in a fragment marked
// insertedBreakProperty: it breaks anywhere once a line is full, laying it
// out costs no more than its length, and the ordinary words around it still
// break only between words. A zero-width space of the text itself stays
// unmarked and is copied.
void insertBreakingLongRuns(QTextCursor &cursor, const QString &text, const QTextCharFormat &format);

// Whether the character at `position` is a break opportunity that
// insertBreakingLongRuns added.
bool isInsertedBreak(const QTextDocument &document, int position);

// The text from `start` to `end` (UTF-16 positions) as plain text, with
// paragraph and line separators written as line feeds and the break
// opportunities insertBreakingLongRuns added left out.
QString plainText(const QTextDocument &document, int start, int end);

// A text to hand to QToolTip, which would otherwise guess rich text.
QString toolTipText(const QString &plain);

} // namespace quelvar::RichText
