#pragma once

#include <QColor>
#include <QRectF>

#include <functional>

class QPaintDevice;
class QPainter;

namespace quelvar::DropShadow {

// Paints the soft shadow of a rounded rectangle `shape`: `color` (its alpha
// included) blurred over `radius`, moved down by `offsetY`. The blurred image
// is made once per size, radius and colour and kept in the pixmap cache.
// With `outsideOnly`, nothing is painted inside `shape` (the shadow of a
// translucent fill shows only around it).
void paint(QPainter &p, const QRectF &shape, qreal cornerRadius, const QColor &color, qreal radius, qreal offsetY,
           bool outsideOnly = true);

// One shadow as `paint` drew it: on which device (the widget painted on), and
// the shape in that device's coordinates.
struct Painted {
    const QPaintDevice *device = nullptr;
    QRectF shape;
    qreal cornerRadius = 0;
    QColor color;
    qreal radius = 0;
    qreal offsetY = 0;
};
// Tells `watcher` of every shadow painted from now on, until another watcher
// (or an empty one) replaces it: what a screen shows, for its tests.
void setPaintWatcher(std::function<void(const Painted &)> watcher);

} // namespace quelvar::DropShadow
