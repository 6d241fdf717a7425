#include "views/shell/ThemedLabel.h"

#include <QEvent>

#include <algorithm>

namespace quelvar {

ThemedLabel::ThemedLabel(const QString &text, ThemeColor color, const QFont &font, QWidget *parent)
    : QLabel(parent), m_color(color)
{
    setTextFormat(Qt::PlainText);
    setText(text);
    setFont(font);
    applyColor();
}

void ThemedLabel::setSpacedText(const QString &text, qreal spacing)
{
    setTextFormat(Qt::RichText);
    QString escaped = text.toHtmlEscaped();
    escaped.replace(u'\n', QStringLiteral("<br>"));
    // Rich text lays its lines out without the font's leading, which plain
    // text keeps between its lines: the distance takes it back.
    const qreal distance = spacing + std::max(0, fontMetrics().leading());
    setText(QStringLiteral("<div style=\"line-height:%1px; -qt-line-height-type:line-distance\">%2</div>")
                .arg(distance)
                .arg(escaped));
}

void ThemedLabel::setColor(ThemeColor color)
{
    m_color = color;
    applyColor();
}

bool ThemedLabel::event(QEvent *event)
{
    const bool handled = QLabel::event(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        applyColor();
    return handled;
}

void ThemedLabel::applyColor()
{
    // Text too: a selectable label draws its text in that role.
    const QColor color = m_color.resolve();
    if (palette().color(QPalette::WindowText) == color && palette().color(QPalette::Text) == color)
        return;
    QPalette p = palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    setPalette(p);
}

} // namespace quelvar
