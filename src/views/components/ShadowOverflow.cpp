/*
 * Keeps a masked sibling widget under its owner to paint the part of the shadow outside the
 * owner's rectangle. Events filtered from the owner lead to follow(), which recomputes place,
 * mask, stacking and visibility. Painting records the shadow and opacity it used, and the owner's
 * next paint event compares against them to notice changes that send no event handled here.
 */
#include "views/components/ShadowOverflow.h"

#include "views/components/DropShadow.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPainter>

namespace quelvar {

// `owner` must not be null, as its parent is read at once.
ShadowOverflow::ShadowOverflow(QWidget *owner, std::function<Shadow()> shadow)
    : QWidget(owner->parentWidget()), m_owner(owner), m_shadow(std::move(shadow))
{
    setObjectName(QStringLiteral("shadow-overflow"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();
    owner->installEventFilter(this);
    // As a sibling this widget is not deleted along with the owner, so it has to remove itself.
    connect(owner, &QObject::destroyed, this, &QObject::deleteLater);
    follow();
}

void ShadowOverflow::paint(QPainter &p, const Shadow &s)
{
    DropShadow::paint(p, s.shape, s.cornerRadius, s.color, s.radius, s.offsetY);
}

qreal ShadowOverflow::ownerOpacity() const
{
    const auto *fade = m_owner ? qobject_cast<QGraphicsOpacityEffect *>(m_owner->graphicsEffect()) : nullptr;
    return fade && fade->isEnabled() ? fade->opacity() : 1.0;
}

void ShadowOverflow::follow()
{
    QWidget *owner = m_owner;
    // Never a window of its own: without the owner's parent it shows nothing.
    if (!owner || !parentWidget() || owner->parentWidget() != parentWidget() || owner->isHidden()) {
        hide();
        return;
    }
    const Shadow s = m_shadow();
    const QRect own = owner->geometry();
    // The shadow reaches its radius past each edge, shifted down by the offset. A 100 by 40 shape
    // at the origin with radius 10 and offset 4 spans -10 to 110 across and -6 to 54 down.
    const QRectF reach = s.shape.adjusted(-s.radius, -s.radius + s.offsetY, s.radius, s.radius + s.offsetY);
    const QRect area = reach.translated(own.topLeft()).toAlignedRect().united(own);
    // Only what lies outside the owner: the owner paints the rest, and a
    // repaint here never repaints the owner.
    const QRegion outside = QRegion(0, 0, area.width(), area.height()).subtracted(own.translated(-area.topLeft()));
    if (s.color.alpha() == 0 || s.shape.isEmpty() || outside.isEmpty()) {
        hide();
        return;
    }
    setGeometry(area);
    setMask(outside);
    const QObjectList &siblings = parentWidget()->children();
    // Children are listed from bottom to top, so directly under the owner means one index before
    // it. Restacking is skipped when that holds already.
    if (siblings.indexOf(this) != siblings.indexOf(owner) - 1)
        stackUnder(owner);
    show();
    update();
}

bool ShadowOverflow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_owner)
        return false;
    switch (event->type()) {
    case QEvent::ParentChange:
        // Qt hides a widget when its parent changes; follow() shows it again where that applies.
        setParent(m_owner->parentWidget());
        follow();
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ZOrderChange:
        follow();
        break;
    case QEvent::Paint:
        // A fade, or a shadow that changed with the owner's state.
        if (!qFuzzyCompare(ownerOpacity(), m_paintedOpacity) || !(m_shadow() == m_painted))
            follow();
        break;
    default:
        break;
    }
    // Never consumes an event, so the owner still handles each one.
    return false;
}

void ShadowOverflow::paintEvent(QPaintEvent *)
{
    if (!m_owner)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    m_paintedOpacity = ownerOpacity();
    m_painted = m_shadow();
    p.setOpacity(m_paintedOpacity);
    Shadow s = m_painted;
    // From the owner's coordinates to this widget's. In the example above, an owner at (50, 50)
    // puts this widget at (40, 44), so the shape moves by (10, 6).
    s.shape.translate(m_owner->geometry().topLeft() - geometry().topLeft());
    paint(p, s);
}

} // namespace quelvar
