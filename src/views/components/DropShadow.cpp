#include "views/components/DropShadow.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QSysInfo>
#include <QtMath>

#include <vector>

namespace quelvar::DropShadow {

namespace {

std::function<void(const Painted &)> &paintWatcher()
{
    static std::function<void(const Painted &)> watcher;
    return watcher;
}

// Three box blurs of the alpha channel come close to a Gaussian with a
// standard deviation of about half the radius. The passes walk the image's
// memory directly: a scanLine() call per pixel costs more than the blur.
void blurAlpha(QImage &image, int radius)
{
    const int w = image.width(), h = image.height();
    const int box = qMax(1, radius / 2);
    const qsizetype stride = image.bytesPerLine();
    // ARGB32 pixels are 32-bit values: alpha is their most significant byte.
    uchar *alpha = image.bits() + (QSysInfo::ByteOrder == QSysInfo::LittleEndian ? 3 : 0);
    std::vector<int> line(size_t(qMax(w, h)));
    auto pass = [&](bool horizontal) {
        const int outer = horizontal ? h : w, inner = horizontal ? w : h;
        // From one pixel of a line to the next, and from one line to the next.
        const qsizetype along = horizontal ? 4 : stride, across = horizontal ? stride : 4;
        for (int o = 0; o < outer; ++o) {
            uchar *first = alpha + o * across;
            for (int i = 0; i < inner; ++i)
                line[size_t(i)] = first[i * along];
            int sum = 0;
            for (int i = -box; i <= box; ++i)
                sum += (i >= 0 && i < inner) ? line[size_t(i)] : 0;
            for (int i = 0; i < inner; ++i) {
                first[i * along] = uchar(sum / (2 * box + 1));
                const int add = i + box + 1, drop = i - box;
                sum += (add < inner ? line[size_t(add)] : 0) - (drop >= 0 ? line[size_t(drop)] : 0);
            }
        }
    };
    for (int i = 0; i < 3; ++i) {
        pass(true);
        pass(false);
    }
}

QPixmap image(QSizeF size, qreal cornerRadius, const QColor &color, qreal radius, qreal dpr)
{
    const QString key = QStringLiteral("quelvar.shadow|%1x%2|%3|%4|%5|%6")
                            .arg(size.width())
                            .arg(size.height())
                            .arg(cornerRadius)
                            .arg(radius)
                            .arg(color.rgba(), 0, 16)
                            .arg(dpr);
    QPixmap out;
    if (QPixmapCache::find(key, &out))
        return out;
    const int margin = qCeil(radius * dpr);
    // ARGB32 (not premultiplied) so the blur can work on alpha alone.
    QImage img(qCeil(size.width() * dpr) + 2 * margin, qCeil(size.height() * dpr) + 2 * margin, QImage::Format_ARGB32);
    img.fill(QColor(color.red(), color.green(), color.blue(), 0));
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(margin, margin, size.width() * dpr, size.height() * dpr), cornerRadius * dpr,
                          cornerRadius * dpr);
    }
    blurAlpha(img, margin);
    img.setDevicePixelRatio(dpr);
    out = QPixmap::fromImage(std::move(img));
    QPixmapCache::insert(key, out);
    return out;
}

} // namespace

void paint(QPainter &p, const QRectF &shape, qreal cornerRadius, const QColor &color, qreal radius, qreal offsetY,
           bool outsideOnly)
{
    if (color.alpha() == 0 || shape.isEmpty())
        return;
    if (const auto &watcher = paintWatcher())
        watcher({p.device(), p.transform().mapRect(shape), cornerRadius, color, radius, offsetY});
    p.save();
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    const QPixmap shadow = image(shape.size(), cornerRadius, color, radius, dpr);
    if (outsideOnly) {
        QPainterPath inside;
        inside.addRoundedRect(shape, cornerRadius, cornerRadius);
        QPainterPath around;
        around.addRect(shape.adjusted(-2 * radius, -2 * radius, 2 * radius, 2 * radius + qAbs(offsetY)));
        p.setClipPath(around.subtracted(inside), Qt::IntersectClip);
    }
    p.drawPixmap(QPointF(shape.left() - radius, shape.top() - radius + offsetY), shadow);
    p.restore();
}

void setPaintWatcher(std::function<void(const Painted &)> watcher)
{
    paintWatcher() = std::move(watcher);
}

} // namespace quelvar::DropShadow
