/*
 * Makes a panel fade and change size together by handing the shared fade helpers an effect of its
 * own. The effect derives its scale from its opacity, so one value drives both.
 */
#include "views/chat/ToolbarPanelMotion.h"

#include "views/shell/Controls.h"

#include <QPainter>
#include <QWidget>

namespace quelvar {

PanelPopEffect::PanelPopEffect(QObject *parent) : QGraphicsOpacityEffect(parent) {}

qreal PanelPopEffect::scale() const
{
    // Linear in the opacity: if toolbarPanelScale were 0.9, half opacity would give 0.95.
    return Motion::toolbarPanelScale + (1 - Motion::toolbarPanelScale) * opacity();
}

void PanelPopEffect::draw(QPainter *painter)
{
    // A fully shown panel is drawn directly, not through a scaled pixmap that could blur its text.
    if (opacity() >= 1) {
        drawSource(painter);
        return;
    }
    QPoint offset;
    const QPixmap picture = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    if (picture.isNull() || opacity() <= 0)
        return;
    const QRectF source = sourceBoundingRect(Qt::LogicalCoordinates);
    const QPointF anchor(source.center().x(), source.top());
    painter->save();
    // Multiplied, so an opacity already set on the painter still counts.
    painter->setOpacity(painter->opacity() * opacity());
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    // Scaling works about the origin, so the anchor is moved there and back; the top centre stays
    // put.
    painter->translate(anchor);
    painter->scale(scale(), scale());
    painter->translate(-anchor);
    painter->drawPixmap(offset, picture);
    painter->restore();
}

namespace {

Fade pop(Motion::Duration duration)
{
    return Fade(duration, Motion::toolbarPanelCurve,
                [](QWidget *panel) -> QGraphicsOpacityEffect * { return new PanelPopEffect(panel); });
}

} // namespace

void popIn(QWidget *panel, Motion::Duration duration)
{
    animateIn(panel, 0, pop(duration));
}

void popOutAndDelete(QWidget *panel, Motion::Duration duration)
{
    animateOutAndDelete(panel, pop(duration));
}

} // namespace quelvar
