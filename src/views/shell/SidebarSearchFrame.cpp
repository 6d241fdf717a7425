/*
 * Paints a translucent rounded fill and then a one-pixel border over its edge.
 */
#include "views/shell/SidebarSearchFrame.h"

#include "theme/Theme.h"

#include <QPainter>
#include <QPainterPath>

namespace quelvar {

void SidebarSearchFrame::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Half a pixel in on each side puts the one-pixel pen on whole pixels; on the edge itself,
    // half the line would be cut off.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    p.fillPath(path, Theme::color(ColorRole::surface, 0.7));
    p.setPen(QPen(Theme::color(ColorRole::border, 0.6), 1));
    p.drawPath(path);
}

} // namespace quelvar
