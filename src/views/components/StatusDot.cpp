/*
 * Draws a dot and, while active, a ring that grows out of it and fades in an endless loop. The
 * animation only supplies a phase from 0 to 1 and asks for repaints; paint() derives the whole
 * picture from that phase. sync() alone starts and stops the animation, so a change to any of its
 * conditions takes effect when sync() next runs.
 */
#include "views/components/StatusDot.h"

#include "theme/Metrics.h"
#include "theme/Motion.h"

#include <QPainter>
#include <QVariantAnimation>

namespace quelvar {

namespace {
// With motion off an active dot shows its ring halfway out.
constexpr qreal stillPhase = 0.5;
} // namespace

StatusDot::StatusDot(const ThemeColor &color, bool active, QWidget *parent)
    : QWidget(parent), m_color(color), m_active(active), m_ring(new QVariantAnimation(this))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_ring->setStartValue(0.0);
    m_ring->setEndValue(1.0);
    m_ring->setDuration(int(Motion::statusPulse.count()));
    m_ring->setEasingCurve(Motion::statusPulseCurve);
    // Loops until stopped, so a hidden or inactive dot would keep requesting updates if sync() did
    // not stop it.
    m_ring->setLoopCount(-1);
    connect(m_ring, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

void StatusDot::setColor(const ThemeColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
}

void StatusDot::setActive(bool active)
{
    if (active == m_active)
        return;
    m_active = active;
    sync();
    update();
}

bool StatusDot::isAnimating() const
{
    return m_ring->state() == QAbstractAnimation::Running;
}

void StatusDot::sync()
{
    // Qt updates isVisible() before it sends a show or hide event, so calling this from those
    // handlers sees the new state. Starting only when not running keeps a repeated call from
    // restarting the pulse.
    const bool run = m_active && isVisible() && Motion::enabled();
    if (run && !isAnimating())
        m_ring->start();
    else if (!run && m_ring->state() != QAbstractAnimation::Stopped)
        m_ring->stop();
}

void StatusDot::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    sync();
}

void StatusDot::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    sync();
}

QSize StatusDot::sizeHint() const
{
    return {Metrics::statusDotSide, Metrics::statusDotSide};
}

void StatusDot::paint(QPainter &p, const QPointF &centre, const QColor &color, bool active, qreal phase)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const qreal r = Metrics::statusDotDiameter / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(centre, r, r);
    // The ring's line widens from nothing to its full width in the ring's
    // own size while the ring grows to twice the dot's, and fades.
    const qreal scale = 1.0 + phase;
    const qreal width = Metrics::statusRingWidth * phase * scale;
    // At phase 0 the width is 0, which a QPen would draw as a one-pixel line, so the ring is
    // skipped. At 0.5 it has 1.5 times the dot's radius, 0.75 of the full line width and an
    // opacity of 0.175; at 1 it has faded out.
    if (active && width > 0) {
        QColor ring = color;
        ring.setAlphaF(0.35 * (1.0 - phase));
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(ring, width));
        p.drawEllipse(centre, r * scale, r * scale);
    }
    p.restore();
}

void StatusDot::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // A stopped animation's value is not used, so the still ring looks the same wherever the pulse
    // ended.
    const qreal phase = isAnimating() ? m_ring->currentValue().toReal() : stillPhase;
    paint(p, QRectF(rect()).center(), m_color.resolve(), m_active, phase);
}

} // namespace quelvar
