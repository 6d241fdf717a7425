/*
 * Paints a thin line by fixing one dimension of the widget, letting the other expand and filling
 * the whole area.
 */
#include "views/components/Divider.h"

#include "theme/Metrics.h"
#include "theme/Theme.h"

#include <QPainter>

namespace quelvar {

Divider::Divider(QWidget *parent, qreal opacity, Qt::Orientation orientation) : QWidget(parent), m_opacity(opacity)
{
    if (orientation == Qt::Horizontal) {
        setFixedHeight(int(Metrics::hairline));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setFixedWidth(int(Metrics::hairline));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
}

void Divider::paintEvent(QPaintEvent *)
{
    // The colour is looked up at each paint, so none is kept that could go stale.
    QPainter(this).fillRect(rect(), Theme::color(ColorRole::border, m_opacity));
}

} // namespace quelvar
