/*
 * Gives the shell's views button styling, fades, a backdrop, a spinner and a status line. Button
 * looks travel as dynamic properties named by AppStyle. animateIn() and animateOut() build a
 * parallel group from fade() and slide() and meet through the widget's graphics effect: a fade out
 * reads the opacity an arriving widget has reached and puts its own effect in place.
 * Motion::enabled() is asked before a fade or the spinner's timer starts.
 */
#include "views/shell/Controls.h"

#include "theme/AppStyle.h"
#include "theme/Motion.h"
#include "theme/Theme.h"

#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QParallelAnimationGroup>
#include <QPointer>
#include <QPropertyAnimation>

#include <QPainter>
#include <QPushButton>
#include <QTimer>

namespace quelvar {

namespace {
// Twelve steps of 30 degrees make a full turn, so the arc goes round in about 600 ms.
constexpr int frameMs = 50;
constexpr int stepDegrees = 30;
constexpr int arcDegrees = 90;
constexpr qreal strokeRatio = 0.14;
constexpr int statusSpacing = 6;
} // namespace

void makeProminent(QPushButton *button, const QColor &tint)
{
    // The application style draws it: the accent (or tint) fill and a white
    // label while enabled, a neutral fill and faint label while disabled.
    button->setProperty(AppStyle::prominentProperty, true);
    // Without a tint the default QColor is stored, which is an invalid colour.
    button->setProperty(AppStyle::prominentTintProperty, tint);
    button->setAttribute(Qt::WA_Hover);
    // Setting a dynamic property does not restyle a widget. The event is delivered synchronously,
    // so it can live on the stack.
    QEvent restyled(QEvent::StyleChange);
    QCoreApplication::sendEvent(button, &restyled);
    // In a dialog, an auto-default button can become the one that Enter presses.
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
}

void markDestructive(QPushButton *button)
{
    button->setProperty(AppStyle::destructiveProperty, true);
    // The property alone causes no repaint.
    button->update();
}

namespace {

// A fresh effect on `widget`, its opacity running from `from` to `to`.
QPropertyAnimation *fade(QWidget *widget, qreal from, qreal to, const Fade &how)
{
    QGraphicsOpacityEffect *effect = how.effect ? how.effect(widget) : new QGraphicsOpacityEffect(widget);
    // Set before the animation starts, so the widget is not first painted at another opacity.
    effect->setOpacity(from);
    // The widget takes ownership of the effect and deletes the one it had before.
    widget->setGraphicsEffect(effect);
    auto *animation = new QPropertyAnimation(effect, "opacity", widget);
    animation->setDuration(static_cast<int>(how.duration.count()));
    animation->setEasingCurve(how.curve);
    animation->setStartValue(from);
    animation->setEndValue(to);
    return animation;
}

// The widget's height running from `from` to `to` along with its fade.
QPropertyAnimation *slide(QWidget *widget, int from, int to, const Fade &how)
{
    // Animating the height limit leaves the widget under its layout, which can hand the freed room
    // to its neighbours.
    auto *animation = new QPropertyAnimation(widget, "maximumHeight", widget);
    animation->setDuration(static_cast<int>(how.duration.count()));
    animation->setEasingCurve(how.curve);
    animation->setStartValue(from);
    animation->setEndValue(to);
    return animation;
}

} // namespace

void animateIn(QWidget *widget, int slideFrom, const Fade &how)
{
    if (!Motion::enabled())
        return;
    auto *group = new QParallelAnimationGroup(widget);
    QPropertyAnimation *opacity = fade(widget, 0.0, 1.0, how);
    group->addAnimation(opacity);
    // `slideFrom` is the height to reach: with 40 the limit grows from 0 to 40, and the finish
    // handler then lifts it so that the content can grow further.
    if (slideFrom > 0)
        group->addAnimation(slide(widget, 0, slideFrom, how));
    // A fade out begun meanwhile keeps its own effect.
    QObject::connect(group, &QParallelAnimationGroup::finished, widget,
                     [widget, effect = QPointer<QObject>(opacity->targetObject()), slideFrom] {
                         // The QPointer turns null when a newer effect replaces this one and
                         // deletes it, so the newer effect is not removed.
                         if (effect && widget->graphicsEffect() == effect)
                             widget->setGraphicsEffect(nullptr);
                         if (slideFrom > 0)
                             widget->setMaximumHeight(QWIDGETSIZE_MAX);
                     });
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void animateOut(QWidget *widget, const Fade &how, bool collapse, std::function<void()> finished)
{
    if (!Motion::enabled() || !widget->isVisible() || how.duration <= Motion::Duration::zero()) {
        // Called before animateOut() returns, so callers must be ready for it at once. `finished`
        // must hold a callable: an empty std::function throws when called.
        finished();
        return;
    }
    // Read before fade() replaces the effect. A widget caught at 0.4 fades from 0.4 to 0, one
    // without an opacity effect from 1.
    const auto *arriving = qobject_cast<QGraphicsOpacityEffect *>(widget->graphicsEffect());
    auto *group = new QParallelAnimationGroup(widget);
    group->addAnimation(fade(widget, arriving ? arriving->opacity() : 1.0, 0.0, how));
    // Leaves the way it came: up into the top edge, giving its room back.
    if (collapse)
        group->addAnimation(slide(widget, widget->height(), 0, how));
    // Neither this flag nor the final effect is cleared at the end, so a widget meant to be shown
    // again needs both reset.
    widget->setAttribute(Qt::WA_TransparentForMouseEvents);
    // With the widget as context, `finished` does not run if the widget is destroyed during the
    // fade.
    QObject::connect(group, &QParallelAnimationGroup::finished, widget, std::move(finished));
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void animateOutAndDelete(QWidget *widget, const Fade &how, bool collapse)
{
    animateOut(widget, how, collapse, [widget] {
        widget->hide();
        widget->deleteLater();
    });
}

void paintBrandBackdrop(QPainter &painter, const QRect &rect, qreal accentOpacity)
{
    painter.fillRect(rect, Theme::color(ColorRole::canvas));
    // Beyond its end a gradient repeats its last colour, here transparent, so the lower half stays
    // plain canvas.
    QLinearGradient wash(0, rect.top(), 0, rect.center().y());
    wash.setColorAt(0, Theme::color(ColorRole::accent, accentOpacity));
    wash.setColorAt(1, Qt::transparent);
    painter.fillRect(rect, wash);
}

ActivityIndicator::ActivityIndicator(int side, QWidget *parent)
    : QWidget(parent), m_side(side), m_timer(new QTimer(this))
{
    setObjectName(QStringLiteral("activity-indicator"));
    setAccessibleName(QStringLiteral("In progress"));
    setFixedSize(side, side);
    m_timer->setInterval(frameMs);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + stepDegrees) % 360;
        update();
    });
}

void ActivityIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A side of 16 gives a stroke of 2.24; a side of 10 would give 1.4 and is raised to 1.5.
    const qreal stroke = std::max<qreal>(1.5, m_side * strokeRatio);
    // The pen is centred on the outline, so the inset keeps the stroke inside the widget.
    const QRectF box = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
    painter.setPen(QPen(Theme::color(ColorRole::border), stroke));
    painter.drawEllipse(box);
    QPen arc(Theme::color(ColorRole::textSecondary), stroke);
    arc.setCapStyle(Qt::RoundCap);
    painter.setPen(arc);
    // Qt counts arcs in sixteenths of a degree, counter-clockwise; the minus sign makes it turn
    // clockwise. At 30 degrees the arc starts at -480 and spans 1440.
    painter.drawArc(box, -m_angle * 16, arcDegrees * 16);
}

void ActivityIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Motion is checked on showing alone, so a change of that setting does not affect an indicator
    // already on screen.
    if (Motion::enabled())
        m_timer->start();
}

void ActivityIndicator::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}

StatusLine::StatusLine(const QFont &font, QWidget *parent)
    : SymbolLabel(font, QFontMetrics(font).height(), statusSpacing, parent)
{
    setWordWrap(true);
    QWidget::hide();
}

void StatusLine::setStatus(const QString &symbol, const QString &text, ThemeColor color)
{
    set(text, symbol, color);
    setVisible(!text.isEmpty());
}

void StatusLine::clear()
{
    setText(QString());
    QWidget::hide();
}

QString StatusLine::text() const
{
    // isHidden() is about this line's own hiding, so a status set on a page not yet shown is still
    // returned.
    return isHidden() ? QString() : SymbolLabel::text();
}

} // namespace quelvar
