#pragma once

#include "theme/Theme.h"

#include <QLineF>
#include <QList>
#include <QWidget>

class QPainter;

namespace quelvar {

// The line glyph: three inputs converging on a hub, one output line ending
// in a dot, drawn in the centred square of whatever rectangle it is given.
struct GatewayGlyphGeometry {
    struct Dot {
        QPointF centre;
        qreal radius = 0;
        bool operator==(const Dot &) const = default;
    };
    QList<QLineF> lines; // stroked with round caps and joins
    qreal lineWidth = 0;
    QList<Dot> dots; // filled, in drawing order
};

GatewayGlyphGeometry gatewayGlyphGeometry(const QRectF &canvas, qreal strokeScale);

// The logo: a rounded square filled with the brand gradient, the white glyph
// over it, and (optionally) a coloured drop shadow.
struct QuelvarLogoGeometry {
    QRectF square;
    qreal cornerRadius = 0;
    GatewayGlyphGeometry glyph;
    QColor shadowColor; // transparent without the shadow
    qreal shadowRadius = 0;
    qreal shadowOffsetY = 0;
};

QuelvarLogoGeometry quelvarLogoGeometry(const QRectF &square, bool shadow);

class GatewayGlyph : public QWidget {
    Q_OBJECT
public:
    GatewayGlyph(const ThemeColor &color, qreal strokeScale, QWidget *parent = nullptr);

    static void paint(QPainter &p, const QRectF &canvas, const QColor &color, qreal strokeScale);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ThemeColor m_color;
    qreal m_strokeScale;
};

class QuelvarLogo : public QWidget {
    Q_OBJECT
public:
    QuelvarLogo(qreal size, bool shadow, QWidget *parent = nullptr);

    qreal logoSize() const { return m_size; }
    // Room left around the logo for its shadow.
    QMargins shadowMargins() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Paints the logo in `square` (its shadow falls outside it).
    static void paint(QPainter &p, const QRectF &square, bool shadow);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_size;
    bool m_shadow;
};

} // namespace quelvar
