/*
 * Shows a faint ring with a brighter arc that turns while the widget is shown. Showing it starts
 * an endless animation that writes the angle and asks for a repaint, painting reads that angle,
 * and hiding it deletes the animation, so a hidden mark keeps no timer running.
 */
#include "views/transcript/Spinner.h"

#include "theme/Motion.h"
#include "theme/Theme.h"

#include <QPainter>
#include <QVariantAnimation>

namespace quelvar {

Spinner::Spinner(int size, QWidget *parent) : QWidget(parent)
{
    setFixedSize(size, size);
    setAccessibleName(QStringLiteral("In progress"));
}

void Spinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!Motion::enabled() || m_animation)
        return;
    m_animation = new QVariantAnimation(this);
    m_animation->setStartValue(0);
    m_animation->setEndValue(360);
    m_animation->setDuration(900);
    m_animation->setLoopCount(-1);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_angle = value.toInt();
        update();
    });
    m_animation->start();
}

void Spinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    delete m_animation;
    // Without this reset the next show would take the old animation for a running one and return
    // early.
    m_animation = nullptr;
}

void Spinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal pen = qMax(1.5, width() / 7.0);
    const QRectF r = QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
    p.setPen(QPen(Theme::color(ColorRole::textTertiary, 0.3), pen));
    p.drawEllipse(r);
    p.setPen(QPen(Theme::color(ColorRole::textSecondary), pen, Qt::SolidLine, Qt::RoundCap));
    // Qt counts in sixteenths of a degree, counterclockwise from three o'clock. At angle 0 the arc
    // starts at the top (90) and runs 100 degrees clockwise; at angle 90 it starts at the right
    // (0).
    p.drawArc(r, (90 - m_angle) * 16, -100 * 16);
}

} // namespace quelvar
