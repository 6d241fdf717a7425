#pragma once

#include <QString>
#include <QStringView>

namespace quelvar::text {

// Bounds on text from outside (a prompt, a title, a device's name) before it
// is kept, laid out or shown.

// How many UTF-16 units of a text a one-line or clamped view lays out: a
// few lines' worth at any window width.
inline constexpr qsizetype displayPrefixUnits = 600;
// The start of `s` that a view lays out, shapes and measures: at most
// `maxUnits` UTF-16 units, cut at the last grapheme boundary within them
// (between code points when one cluster alone is longer). All of `s` when it
// is that short. Costs O(maxUnits) whatever the length of `s`.
QStringView displayPrefix(QStringView s, qsizetype maxUnits = displayPrefixUnits);
// displayPrefix(s, maxUnits), with "…" after it when `s` was cut.
QString displayText(QStringView s, qsizetype maxUnits = displayPrefixUnits);
// How many UTF-16 units of one line an unwrapped view (code, a file, a
// diff) lays out: the line's first screens at any window width.
inline constexpr qsizetype unwrappedLineUnits = 10'000;
// `s` with every line (between line feeds) longer than `maxUnits` cut as
// displayText cuts it, so the lines stay where they are; `s` itself when no
// line is that long.
QString withLongLinesCut(const QString &s, qsizetype maxUnits = unwrappedLineUnits);
// The longest start of `s` of at most `maxGraphemes` grapheme clusters and
// `maxUtf8Bytes` bytes in UTF-8, cut at a cluster boundary (between code
// points when the first cluster alone is longer).
QString boundedPrefix(QStringView s, int maxGraphemes, qsizetype maxUtf8Bytes);
// `s` as one line of plain text: tabs and line breaks (the line and
// paragraph separators too) become a space, a terminal escape sequence goes
// whole with the text of a control string, every other C0 and C1 control
// goes, and so do the bidirectional embeddings, overrides and isolates, so
// nothing in `s` reorders what is shown around it, and the object
// replacement character, which stands for nothing the text holds.
QString withoutControls(QStringView s);
// True when `s` holds a character that shows: a letter, number, punctuation
// mark or symbol, not a blank filler (the Hangul fillers, the blank Braille
// pattern, the object replacement character). Spaces, format characters and
// combining marks alone show nothing.
bool hasVisibleCharacter(QStringView s);

} // namespace quelvar::text
