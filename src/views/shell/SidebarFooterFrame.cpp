/*
 * Draws a one-pixel line in half-strength border colour along the widget's top and nothing else.
 */
#include "views/shell/SidebarFooterFrame.h"

#include "theme/Theme.h"

#include <QPainter>

namespace quelvar {

void SidebarFooterFrame::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(QRect(0, 0, width(), 1), Theme::color(ColorRole::border, 0.5));
}

} // namespace quelvar
