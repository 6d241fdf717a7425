#include "views/transcript/RoleLabel.h"

#include <QEvent>

namespace quelvar {

RoleLabel::RoleLabel(const QString &text, const QFont &font, ColorRole role, QWidget *parent)
    : QLabel(parent), m_role(role)
{
    setTextFormat(Qt::PlainText);
    setFont(font);
    setText(text);
    recolour();
}

void RoleLabel::setRole(ColorRole role)
{
    m_role = role;
    recolour();
}

void RoleLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !m_recolouring)
        recolour();
}

void RoleLabel::recolour()
{
    m_recolouring = true;
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, Theme::color(m_role));
    palette.setColor(QPalette::Text, Theme::color(m_role));
    setPalette(palette);
    m_recolouring = false;
}

} // namespace quelvar
