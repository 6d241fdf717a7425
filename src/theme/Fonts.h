#pragma once

#include <QFont>

namespace quelvar {

// The named text styles. Sizes are device-independent pixels: 13 means 13 px
// on every screen, fractional sizes included.
enum class TextStyle { body, callout, subheadline, footnote, caption, caption2 };

namespace Fonts {

// The style's size in device-independent pixels.
qreal size(TextStyle style);

// The desktop's UI font (`QFontDatabase::GeneralFont`) at `pixels`.
QFont system(qreal pixels, QFont::Weight weight = QFont::Normal);
// The desktop's monospaced font (`QFontDatabase::FixedFont`) at `pixels`.
QFont monospaced(qreal pixels, QFont::Weight weight = QFont::Normal);

QFont style(TextStyle style, QFont::Weight weight = QFont::Normal);
QFont monospacedStyle(TextStyle style, QFont::Weight weight = QFont::Normal);

// Digits of equal width: the UI font's own digits are used as they are.
inline QFont monospacedDigits(const QFont &font) { return font; }

} // namespace Fonts

} // namespace quelvar
