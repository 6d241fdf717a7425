#include "views/components/Divider.h"

#include "theme/Metrics.h"
#include "theme/Theme.h"

#include <QPainter>

namespace quelvar {

Divider::Divider(QWidget *parent, qreal opacity) : QWidget(parent), m_opacity(opacity)
{
    setFixedHeight(int(Metrics::hairline));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Theme::color(ColorRole::border, m_opacity));
}

} // namespace quelvar
