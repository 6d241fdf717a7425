#include "views/chat/ToolbarPanelMotion.h"

#include <QPainter>
#include <QPropertyAnimation>
#include <QWidget>

namespace quelvar {

PanelPopEffect::PanelPopEffect(QObject *parent) : QGraphicsEffect(parent) {}

void PanelPopEffect::setProgress(qreal progress)
{
    if (qFuzzyCompare(progress, m_progress))
        return;
    m_progress = progress;
    update();
}

qreal PanelPopEffect::scale() const
{
    return Motion::toolbarPanelScale + (1 - Motion::toolbarPanelScale) * m_progress;
}

void PanelPopEffect::draw(QPainter *painter)
{
    if (m_progress >= 1) {
        drawSource(painter);
        return;
    }
    QPoint offset;
    const QPixmap picture = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    if (picture.isNull() || m_progress <= 0)
        return;
    const QRectF source = sourceBoundingRect(Qt::LogicalCoordinates);
    const QPointF anchor(source.center().x(), source.top());
    painter->save();
    painter->setOpacity(painter->opacity() * opacity());
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->translate(anchor);
    painter->scale(scale(), scale());
    painter->translate(-anchor);
    painter->drawPixmap(offset, picture);
    painter->restore();
}

namespace {

QPropertyAnimation *pop(QWidget *panel, qreal from, qreal to, Motion::Duration duration)
{
    auto *effect = new PanelPopEffect(panel);
    effect->setProgress(from);
    panel->setGraphicsEffect(effect);
    auto *animation = new QPropertyAnimation(effect, "progress", panel);
    animation->setObjectName(QStringLiteral("toolbar-panel.pop"));
    animation->setDuration(int(duration.count()));
    animation->setEasingCurve(Motion::toolbarPanelCurve);
    animation->setStartValue(from);
    animation->setEndValue(to);
    return animation;
}

} // namespace

void popIn(QWidget *panel, Motion::Duration duration)
{
    if (!Motion::enabled())
        return;
    QPropertyAnimation *animation = pop(panel, 0, 1, duration);
    QObject::connect(animation, &QPropertyAnimation::finished, panel, [panel] { panel->setGraphicsEffect(nullptr); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void popOutAndDelete(QWidget *panel, Motion::Duration duration)
{
    const auto gone = [panel] {
        panel->hide();
        panel->deleteLater();
    };
    if (!Motion::enabled() || !panel->isVisible()) {
        gone();
        return;
    }
    // From where an arrival still under way has brought it.
    const auto *arriving = qobject_cast<PanelPopEffect *>(panel->graphicsEffect());
    QPropertyAnimation *animation = pop(panel, arriving ? arriving->progress() : 1, 0, duration);
    panel->setAttribute(Qt::WA_TransparentForMouseEvents);
    QObject::connect(animation, &QPropertyAnimation::finished, panel, gone);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace quelvar
