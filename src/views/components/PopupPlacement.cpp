/*
 * Works out where a pop-up goes and puts it there. The area from usableArea() bounds the choice in
 * aboveOrBelow() and the correction in keptInside(), all in global coordinates; setGeometry() then
 * applies a result to the widget.
 */
#include "views/components/PopupPlacement.h"

#include "platform/WindowSystem.h"

#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace quelvar::PopupPlacement {

QRect usableArea(const QWidget *anchor)
{
    const QWidget *window = anchor->window();
    if (WindowSystem::compositorPlacesWindows())
        return QRect(window->mapToGlobal(QPoint(0, 0)), window->size());
    if (const QScreen *screen = anchor->screen())
        return screen->availableGeometry();
    return QRect(window->mapToGlobal(QPoint(0, 0)), window->size());
}

QPoint aboveOrBelow(const QRect &anchorRect, QSize size, int gap, int x, const QRect &area)
{
    const int above = anchorRect.top() - gap - size.height();
    if (above >= area.top())
        return QPoint(x, above);
    // QRect::bottom() is the last row inside, hence the 1: an anchor at top 100, 20 high, has
    // bottom 119, and a gap of 4 gives 124.
    return QPoint(x, anchorRect.bottom() + 1 + gap);
}

QRect keptInside(QRect geometry, const QRect &area)
{
    // The max comes last so the left edge wins: 120 wide in an area from 0 to 99 gives -20, then
    // 0.
    geometry.moveLeft(std::max(area.left(), std::min(geometry.left(), area.right() + 1 - geometry.width())));
    geometry.moveTop(std::max(area.top(), std::min(geometry.top(), area.bottom() + 1 - geometry.height())));
    return geometry;
}

void setGeometry(QWidget *popup, const QRect &geometry)
{
    if (!popup->isVisible() || popup->geometry() == geometry) {
        popup->setGeometry(geometry);
        return;
    }
    // Read before hide(), which can take the focus away.
    QWidget *focus = popup->focusWidget();
    popup->hide();
    popup->setGeometry(geometry);
    popup->show();
    if (focus)
        focus->setFocus(Qt::PopupFocusReason);
}

} // namespace quelvar::PopupPlacement
