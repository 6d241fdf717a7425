#pragma once

#include <QString>
#include <QStringView>

#include <vector>

namespace quelvar::text {

// Counting and cutting in user-perceived characters (grapheme clusters), as
// people see them: "é" written as e + combining accent, a flag or a family
// emoji each count as one.

// Number of grapheme clusters in `s`.
int graphemeCount(QStringView s);
// The first `n` grapheme clusters of `s` (all of `s` when it has fewer).
QString graphemePrefix(QStringView s, int n);
// The last `n` grapheme clusters of `s`.
QString graphemeSuffix(QStringView s, int n);
// UTF-16 offsets of every grapheme boundary in `s`, from 0 to s.size().
std::vector<int> graphemeBoundaries(QStringView s);
// The grapheme clusters of `s`, in order.
std::vector<QString> graphemes(QStringView s);

// The three white-space classes. All their members lie in the Basic
// Multilingual Plane, so they are tested per UTF-16 unit.
//
// Spaces and tabs: the Unicode space separators (general category Zs) and
// the tab U+0009.
bool isSpaceOrTab(QChar c);
// Line breaks: U+000A to U+000D, U+0085, U+2028 and U+2029.
bool isLineBreak(QChar c);
// White space: both of the above, which is exactly the Unicode White_Space
// property.
bool isWhiteSpace(QChar c);

// A letter, a mark or a number (Unicode general categories L, M and N).
bool isLetterMarkOrNumber(char32_t c);

// `s` without the spaces and tabs at both ends (line breaks stay).
QString trimSpacesAndTabs(QStringView s);
// `s` without the white space and line breaks at both ends.
QString trimWhiteSpace(QStringView s);
// True when `s` holds at least one white-space character.
bool containsWhiteSpace(QStringView s);
// `s` split at every line-break character; "\r\n" gives an empty piece
// between its two breaks. An empty `s` gives one empty piece.
std::vector<QString> splitAtLineBreaks(QStringView s);

} // namespace quelvar::text
