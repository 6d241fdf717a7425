#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

namespace quelvar::DropShadow {

// Paints the soft shadow of a rounded rectangle `shape`: `color` (its alpha
// included) blurred over `radius`, moved down by `offsetY`. The blurred image
// is made once per size, radius and colour and kept in the pixmap cache.
// With `outsideOnly`, nothing is painted inside `shape` (the shadow of a
// translucent fill shows only around it).
void paint(QPainter &p, const QRectF &shape, qreal cornerRadius, const QColor &color, qreal radius, qreal offsetY,
           bool outsideOnly = true);

} // namespace quelvar::DropShadow
