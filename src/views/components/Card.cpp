/*
 * Draws a card in two steps, shadow first and face over it, and wraps a widget in such a card. The
 * colours and shadow are worked out from the style at each paint, so no colour is kept between
 * paints. CardFrame takes shadowMargins both for its layout and for the painted rectangle; the two
 * must agree, or the content would sit off centre in the card.
 */
#include "views/components/Card.h"

#include "theme/Metrics.h"
#include "views/components/DropShadow.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QtMath>

namespace quelvar {

namespace Card {

Colors colors(const std::optional<ThemeColor> &tint)
{
    if (tint)
        return {tint->resolve(0.06), tint->resolve(0.35)};
    return {Theme::color(ColorRole::surface), Theme::color(ColorRole::border)};
}

Shadow shadow(bool elevated)
{
    return elevated ? Shadow{0.1, 16, 6} : Shadow{0.04, 7, 2};
}

// The shadow is shifted down, so the top needs less room and the bottom more: elevated gives 16,
// 10, 16, 22 (left, top, right, bottom), flat gives 7, 5, 7, 9.
QMargins shadowMargins(bool elevated)
{
    const Shadow s = shadow(elevated);
    const int r = qCeil(s.radius);
    return {r, qMax(0, r - int(s.offsetY)), r, r + qCeil(s.offsetY)};
}

void paint(QPainter &p, const QRectF &rect, const CardStyle &style)
{
    // The shadow shows only outside the card, as it would under a
    // translucent (tinted) fill.
    const Shadow s = shadow(style.elevated);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    DropShadow::paint(p, rect, style.radius, QColor(0, 0, 0, qRound(255 * s.opacity)), s.radius, s.offsetY);
    p.restore();
    paintFace(p, rect, style);
}

void paintFace(QPainter &p, const QRectF &rect, const CardStyle &style)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(rect, style.radius, style.radius);
    const Colors c = colors(style.tint);
    p.fillPath(shape, c.fill);
    // A pen straddles its path, so the outline is inset by half its width to stay within the card,
    // and its radius shrinks as much to keep the corners concentric.
    const qreal half = Metrics::hairline / 2;
    p.setPen(QPen(c.border, Metrics::hairline));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(rect.adjusted(half, half, -half, -half), style.radius - half, style.radius - half);
    p.restore();
}

} // namespace Card

CardFrame::CardFrame(const CardStyle &style, QWidget *content, QWidget *parent) : QWidget(parent), m_style(style)
{
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    applyMargins();
    if (content)
        setContent(content);
}

void CardFrame::setContent(QWidget *content)
{
    if (m_content == content)
        return;
    // Deleting the old widget also takes it out of the layout. The check above keeps a widget that
    // is set again from being deleted here.
    delete m_content;
    m_content = content;
    if (content)
        layout()->addWidget(content);
}

void CardFrame::setStyle(const CardStyle &style)
{
    m_style = style;
    applyMargins();
    update();
}

void CardFrame::applyMargins()
{
    const QMargins shadow = Card::shadowMargins(m_style.elevated);
    const int pad = qRound(m_style.padding);
    // With the default padding of 16 and no elevation, the margins come to 23, 21, 23, 25.
    layout()->setContentsMargins(shadow + QMargins(pad, pad, pad, pad));
}

void CardFrame::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QMargins shadow = Card::shadowMargins(m_style.elevated);
    Card::paint(p, QRectF(rect().marginsRemoved(shadow)), m_style);
}

} // namespace quelvar
