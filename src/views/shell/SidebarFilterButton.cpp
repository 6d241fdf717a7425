/*
 * Measures and paints the filter button by hand from the same constants, so a change of spacing in
 * one method has to be made in the other.
 */
#include "views/shell/SidebarFilterButton.h"

#include "theme/Symbols.h"
#include "theme/Theme.h"

#include <QPainter>
#include <QPainterPath>

namespace quelvar {

QSize SidebarFilterButton::sizeHint() const
{
    const QFontMetrics fm(font());
    // With a title 40 wide and a font 16 high: 4 + 12 + 4 + 40 + 4 = 64 wide, max(12, 16) + 6 = 22
    // high.
    return {padH + iconPx + gap + fm.horizontalAdvance(text()) + padH, std::max(iconPx, fm.height()) + 2 * padV};
}

void SidebarFilterButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (underMouse() || isDown() || hasFocus()) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 5, 5);
        p.fillPath(path, Theme::color(ColorRole::surface, 0.6));
    }
    const QRect icon(padH, (height() - iconPx) / 2, iconPx, iconPx);
    p.drawPixmap(icon, Symbols::pixmap(QStringLiteral("tray.full"), iconPx, ColorRole::textSecondary,
                                       devicePixelRatioF()));
    p.setFont(font());
    p.setPen(Theme::color(ColorRole::textSecondary));
    // QRect::right() is the last column inside, here 15, so the text starts at 15 + 1 + 4 = 20.
    p.drawText(rect().adjusted(icon.right() + 1 + gap, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
}

} // namespace quelvar
