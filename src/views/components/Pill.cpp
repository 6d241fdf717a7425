/*
 * Sizes and draws a capsule badge, both as a widget and through static calls. measure() and
 * paint() take all they need as arguments, so a row can draw a pill without creating one;
 * sizeHint() and paintEvent() pass the widget's own fields to the same two, which keeps both uses
 * alike. The setters ignore an unchanged value, then ask for a repaint, and for a new layout where
 * the size depends on the field.
 */
#include "views/components/Pill.h"

#include "theme/Fonts.h"
#include "theme/Metrics.h"
#include "theme/Symbols.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace quelvar {

namespace {

constexpr qreal textSize = 11;
constexpr qreal symbolSize = 9;

QFont textFont() { return Fonts::system(textSize, QFont::Medium); }

// The symbol's box: the height of a 9 px semibold line.
qreal symbolSide() { return QFontMetricsF(Fonts::system(symbolSize, QFont::DemiBold)).ascent(); }

} // namespace

Pill::Pill(const QString &text, const QString &systemImage, const ThemeColor &tint, QWidget *parent)
    : QWidget(parent), m_text(text), m_systemImage(systemImage), m_tint(tint)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text);
}

void Pill::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    setAccessibleName(text);
    changed();
}

void Pill::setSystemImage(const QString &name)
{
    if (name == m_systemImage)
        return;
    m_systemImage = name;
    changed();
}

void Pill::setTint(const ThemeColor &tint)
{
    if (tint == m_tint)
        return;
    // The tint plays no part in measure(), so a repaint is enough.
    m_tint = tint;
    update();
}

void Pill::changed()
{
    updateGeometry();
    update();
}

QSizeF Pill::measure(const QString &text, const QString &systemImage)
{
    const QFontMetricsF fm(textFont());
    qreal width = fm.horizontalAdvance(text);
    if (!systemImage.isEmpty())
        width += symbolSide() + Metrics::pillSpacing;
    // The text extents are rounded up before the padding is added: a text 30.2 wide counts as 31.
    return {std::ceil(width) + 2 * Metrics::pillPaddingH, std::ceil(fm.height()) + 2 * Metrics::pillPaddingV};
}

QSize Pill::sizeHint() const
{
    return measure(m_text, m_systemImage).toSize();
}

void Pill::paint(QPainter &p, const QRectF &rect, const QString &text, const QString &systemImage,
                 const ThemeColor &tint)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath capsule;
    capsule.addRoundedRect(rect, rect.height() / 2, rect.height() / 2);
    p.fillPath(capsule, tint.resolve(0.1));

    const QRectF inner = rect.adjusted(Metrics::pillPaddingH, Metrics::pillPaddingV, -Metrics::pillPaddingH,
                                       -Metrics::pillPaddingV);
    qreal x = inner.left();
    if (!systemImage.isEmpty()) {
        const qreal side = symbolSide();
        // Rendered at the rounded-up size for the device's pixel ratio, then scaled into the exact
        // box, so the painter must be active on a device.
        const QPixmap icon = Symbols::pixmap(systemImage, qCeil(side), tint, p.device()->devicePixelRatioF());
        p.drawPixmap(QRectF(x, inner.center().y() - side / 2, side, side), icon, QRectF(icon.rect()));
        x += side + Metrics::pillSpacing;
    }
    p.setFont(textFont());
    p.setPen(tint.resolve());
    // Text wider than the space left is clipped there, not elided.
    p.drawText(QRectF(x, inner.top(), inner.right() - x, inner.height()), Qt::AlignLeft | Qt::AlignVCenter, text);
    p.restore();
}

void Pill::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QSizeF size = measure(m_text, m_systemImage);
    // A widget taller than the pill centres it: at height 30 and a measured 18 it starts at y = 6.
    // Extra width stretches the capsule instead.
    paint(p, QRectF(QPointF(0, (height() - size.height()) / 2), QSizeF(width(), size.height())), m_text,
          m_systemImage, m_tint);
}

} // namespace quelvar
