/*
 * Builds a two-coloured icon by drawing one symbol twice, each time clipped to the triangle from
 * diagonalHalf, and wraps the result at two pixel ratios.
 */
#include "views/components/DiffModeGlyph.h"

#include "theme/Symbols.h"
#include "theme/Theme.h"

#include <QPainter>

namespace quelvar::DiffModeGlyph {

QPainterPath diagonalHalf(const QRectF &rect, bool upperLeft)
{
    QPainterPath path(rect.bottomLeft());
    path.lineTo(rect.topRight());
    path.lineTo(upperLeft ? rect.topLeft() : rect.bottomRight());
    path.closeSubpath();
    return path;
}

QPixmap pixmap(int size, qreal devicePixelRatio)
{
    // At least one pixel, because a painter can't open an empty image.
    const int side = qMax(1, qRound(size * devicePixelRatio));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF area(0, 0, side, side);
        const QString name = QString::fromLatin1(symbol);
        for (const bool upperLeft : {true, false}) {
            p.setClipPath(diagonalHalf(area, upperLeft));
            QPixmap half = Symbols::pixmap(name, size, upperLeft ? ColorRole::success : ColorRole::danger,
                                           devicePixelRatio);
            // The image is still at ratio 1 here, so the half must be too, or it would be drawn
            // shrunken: size 16 at ratio 2 fills 32 pixels.
            half.setDevicePixelRatio(1.0);
            p.drawPixmap(0, 0, half);
        }
    }
    image.setDevicePixelRatio(devicePixelRatio);
    return QPixmap::fromImage(std::move(image));
}

QIcon icon(int size)
{
    QIcon out;
    for (const qreal ratio : {1.0, 2.0})
        out.addPixmap(pixmap(size, ratio));
    return out;
}

} // namespace quelvar::DiffModeGlyph
