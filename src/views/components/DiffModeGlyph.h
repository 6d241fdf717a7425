#pragma once

#include <QIcon>
#include <QPainterPath>
#include <QPixmap>
#include <QRectF>

namespace quelvar::DiffModeGlyph {

// The symbol the glyph is drawn from.
inline constexpr const char *symbol = "plus.forwardslash.minus";

// The triangle of `rect` on one side of its rising diagonal (bottom left to
// top right): the upper-left half, or the lower-right one.
QPainterPath diagonalHalf(const QRectF &rect, bool upperLeft);

// The diff symbol drawn twice at `size`, the upper-left half in the success
// colour and the lower-right half in the danger colour, so the plus shows
// green and the minus red. Says that the changes replace the conversation.
QPixmap pixmap(int size, qreal devicePixelRatio = 1.0);
// The glyph for a button, sharp on screens of ratio 1 and 2.
QIcon icon(int size);

} // namespace quelvar::DiffModeGlyph
