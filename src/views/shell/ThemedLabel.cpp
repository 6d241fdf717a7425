#include "views/shell/ThemedLabel.h"

#include <QEvent>

namespace quelvar {

ThemedLabel::ThemedLabel(const QString &text, ThemeColor color, const QFont &font, QWidget *parent)
    : QLabel(parent), m_color(color)
{
    setTextFormat(Qt::PlainText);
    setText(text);
    setFont(font);
    applyColor();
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
