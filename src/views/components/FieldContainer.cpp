/*
 * Frames a single content widget, which a layout insets while the container paints the background
 * and outline behind it.
 */
#include "views/components/FieldContainer.h"

#include "theme/Metrics.h"
#include "theme/Theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace quelvar {

FieldContainer::FieldContainer(QWidget *content, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(Metrics::fieldPaddingH, Metrics::fieldPaddingV, Metrics::fieldPaddingH,
                               Metrics::fieldPaddingV);
    layout->setSpacing(0);
    if (content)
        setContent(content);
}

void FieldContainer::setContent(QWidget *content)
{
    // Setting the same widget again must stop here, or the delete below would destroy the very
    // content being set. A null content removes the old one and leaves the frame empty.
    if (m_content == content)
        return;
    delete m_content;
    m_content = content;
    if (content) {
        // The container is the field's frame and background.
        QPalette palette = content->palette();
        palette.setColor(QPalette::Base, Qt::transparent);
        content->setPalette(palette);
        layout()->addWidget(content);
        setFocusProxy(content);
    }
}

void FieldContainer::paintInset(QPainter &p, const QRectF &rect)
{
    // The painter belongs to the caller, so its pen, brush and hints are restored at the end.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(rect, Metrics::fieldRadius, Metrics::fieldRadius);
    p.fillPath(shape, Theme::color(ColorRole::surfaceInset));
    // A stroke is centred on its path, so moving the path in by half the line width keeps the
    // outline inside `rect`; the radius shrinks by as much to follow the fill's corners.
    const qreal half = Metrics::hairline / 2;
    p.setPen(QPen(Theme::color(ColorRole::border), Metrics::hairline));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(rect.adjusted(half, half, -half, -half), Metrics::fieldRadius - half,
                      Metrics::fieldRadius - half);
    p.restore();
}

void FieldContainer::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintInset(p, QRectF(rect()));
}

} // namespace quelvar
