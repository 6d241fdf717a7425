#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace quelvar::PopupPlacement {

// Where a pop-up opened from `anchor` may lie, in the global coordinates
// mapToGlobal() gives. Where the application knows where its windows are
// (X11), the screen's available area; on Wayland, where those coordinates
// are relative to the top-level window and the compositor keeps pop-ups on
// the output, the anchor's window.
QRect usableArea(const QWidget *anchor);

// `size` at `x`, above `anchorRect` (global) with `gap` between when it fits
// in `area`, else below it.
QPoint aboveOrBelow(const QRect &anchorRect, QSize size, int gap, int x, const QRect &area);

// `geometry` moved (not resized) to lie inside `area` as far as it can; what
// does not fit keeps its top-left corner inside.
QRect keptInside(QRect geometry, const QRect &area);

// Gives a pop-up its geometry. A compositor ignores the move of a shown
// pop-up (X11 honours it), so a shown pop-up whose geometry changes is shown
// again at the new one; a hidden one only takes it.
void setGeometry(QWidget *popup, const QRect &geometry);

} // namespace quelvar::PopupPlacement
