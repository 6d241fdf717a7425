#include "views/components/ColoredTextLabel.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>
#include <QtMath>

namespace quelvar {

namespace {

// Lays `text` out as one unwrapped line per "\n"-separated line.
void layOut(QTextLayout &layout, qreal &width, qreal &height)
{
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    width = 0;
    height = 0;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // Unwrapped: a line ends only at a line separator.
        line.setLineWidth(1e7);
        line.setPosition(QPointF(0, height));
        height += line.height();
        width = qMax(width, line.naturalTextWidth());
    }
    layout.endLayout();
}

QString forLayout(const QString &text)
{
    QString out = text;
    out.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return out;
}

} // namespace

ColoredTextLabel::ColoredTextLabel(const ColoredText &text, QWidget *parent) : QWidget(parent), m_text(text)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ColoredTextLabel::setColoredText(const ColoredText &text)
{
    m_text = text;
    updateGeometry();
    update();
}

QSizeF ColoredTextLabel::layoutSize() const
{
    QTextLayout layout(forLayout(m_text.text), font());
    qreal w = 0, h = 0;
    layOut(layout, w, h);
    return {w, h};
}

QSize ColoredTextLabel::sizeHint() const
{
    const QSizeF s = layoutSize();
    return {qCeil(s.width()), qCeil(s.height())};
}

void ColoredTextLabel::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        updateGeometry();
}

void ColoredTextLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    QTextLayout layout(forLayout(m_text.text), font());
    layout.setFormats(m_text.formats());
    qreal w = 0, h = 0;
    layOut(layout, w, h);
    p.setPen(Theme::color(ColorRole::textPrimary));
    layout.draw(&p, QPointF(0, 0));
}

} // namespace quelvar
