/*
 * Turns a rectangle into logo geometry and paints from it; every length is a fraction of the
 * square's side, so the drawing scales as a whole. The static paint functions need only a painter
 * and a rectangle, and the widgets' paint events forward their stored values to them. The logo
 * paints in layers: shadow, gradient square, then the glyph in that same square. Its widget
 * reserves room through shadowMargins(), which both the size hint and the paint event use, so the
 * two must keep sharing it.
 */
#include "views/components/QuelvarLogo.h"

#include "views/components/DropShadow.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace quelvar {

namespace {
constexpr qreal logoStrokeScale = 0.045;
constexpr qreal cornerFraction = 0.235;
constexpr qreal shadowRadiusFraction = 0.16;
constexpr qreal shadowOffsetFraction = 0.08;
constexpr qreal shadowOpacity = 0.32;
} // namespace

// Points are given in a unit square and mapped by `at` onto the largest centred square. A 100 by
// 60 canvas at the origin gives s = 60, ox = 20, oy = 0, so the hub at (0.50, 0.50) lands on (50,
// 30).
GatewayGlyphGeometry gatewayGlyphGeometry(const QRectF &canvas, qreal strokeScale)
{
    const qreal s = qMin(canvas.width(), canvas.height());
    const qreal ox = canvas.left() + (canvas.width() - s) / 2;
    const qreal oy = canvas.top() + (canvas.height() - s) / 2;
    const auto at = [&](qreal u, qreal v) { return QPointF(ox + u * s, oy + v * s); };

    GatewayGlyphGeometry g;
    g.lines = {
        {at(0.28, 0.33), at(0.47, 0.50)},
        {at(0.28, 0.50), at(0.47, 0.50)},
        {at(0.28, 0.67), at(0.47, 0.50)},
        {at(0.53, 0.50), at(0.74, 0.50)},
    };
    g.lineWidth = s * strokeScale;
    const qreal small = 0.04 * s;
    g.dots = {
        {at(0.26, 0.33), small}, {at(0.26, 0.50), small}, {at(0.26, 0.67), small},
        {at(0.76, 0.50), small}, {at(0.50, 0.50), 0.07 * s},
    };
    return g;
}

QuelvarLogoGeometry quelvarLogoGeometry(const QRectF &square, bool shadow)
{
    const qreal size = qMin(square.width(), square.height());
    QuelvarLogoGeometry g;
    // A non-square input is cut to a square at its top-left corner, not centred as the glyph's
    // canvas is. The glyph gets this square, so its own centring adds no offset.
    g.square = QRectF(square.topLeft(), QSizeF(size, size));
    g.cornerRadius = cornerFraction * size;
    g.glyph = gatewayGlyphGeometry(g.square, logoStrokeScale);
    g.shadowColor = Brand::accent();
    g.shadowColor.setAlphaF(shadow ? shadowOpacity : 0.0);
    g.shadowRadius = shadowRadiusFraction * size;
    g.shadowOffsetY = shadowOffsetFraction * size;
    return g;
}

void GatewayGlyph::paint(QPainter &p, const QRectF &canvas, const QColor &color, qreal strokeScale)
{
    const GatewayGlyphGeometry g = gatewayGlyphGeometry(canvas, strokeScale);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, g.lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    pen.setMiterLimit(10);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // One path for all lines, stroked once: where they meet at the hub a translucent colour does
    // not build up from line to line.
    QPainterPath path;
    for (const QLineF &line : g.lines) {
        path.moveTo(line.p1());
        path.lineTo(line.p2());
    }
    p.drawPath(path);
    // Without a pen the dots keep their exact radius; an outline would add half its width.
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    for (const auto &dot : g.dots)
        p.drawEllipse(dot.centre, dot.radius, dot.radius);
    p.restore();
}

GatewayGlyph::GatewayGlyph(const ThemeColor &color, qreal strokeScale, QWidget *parent)
    : QWidget(parent), m_color(color), m_strokeScale(strokeScale)
{
}

void GatewayGlyph::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paint(p, QRectF(rect()), m_color.resolve(), m_strokeScale);
}

void QuelvarLogo::paint(QPainter &p, const QRectF &square, bool shadow)
{
    const QuelvarLogoGeometry g = quelvarLogoGeometry(square, shadow);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    DropShadow::paint(p, g.square, g.cornerRadius, g.shadowColor, g.shadowRadius, g.shadowOffsetY, false);
    QPainterPath shape;
    shape.addRoundedRect(g.square, g.cornerRadius, g.cornerRadius);
    p.fillPath(shape, Brand::iconGradient(g.square));
    p.restore();
    GatewayGlyph::paint(p, g.square, Qt::white, logoStrokeScale);
}

QuelvarLogo::QuelvarLogo(qreal size, bool shadow, QWidget *parent) : QWidget(parent), m_size(size), m_shadow(shadow)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Quelvar"));
}

QMargins QuelvarLogo::shadowMargins() const
{
    if (!m_shadow)
        return {};
    // Rounded up so that no part of a pixel is cut off. For a size of 64, r = 11 and down = 6,
    // giving margins of 11 at the sides, 5 above and 17 below, and a size hint of 86 by 86.
    const int r = qCeil(shadowRadiusFraction * m_size);
    const int down = qCeil(shadowOffsetFraction * m_size);
    return {r, qMax(0, r - down), r, r + down};
}

QSize QuelvarLogo::sizeHint() const
{
    const int side = qCeil(m_size);
    return QSize(side, side).grownBy(shadowMargins());
}

void QuelvarLogo::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QMargins m = shadowMargins();
    paint(p, QRectF(m.left(), m.top(), m_size, m_size), m_shadow);
}

} // namespace quelvar
