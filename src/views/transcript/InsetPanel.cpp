/*
 * Fills the widget with a rounded rectangle of radius 7, taking the inset colour from the theme at
 * each paint.
 */
#include "views/transcript/InsetPanel.h"

#include "theme/Theme.h"

#include <QPainter>
#include <QPainterPath>

namespace quelvar {

void InsetPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 7, 7);
    p.fillPath(path, Theme::color(ColorRole::surfaceInset));
}

} // namespace quelvar
