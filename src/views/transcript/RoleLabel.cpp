#include "views/transcript/RoleLabel.h"

#include <QEvent>
#include <QResizeEvent>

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

MiddleElidedLabel::MiddleElidedLabel(const QString &text, const QFont &font, ColorRole role, QWidget *parent)
    : RoleLabel(QString(), font, role, parent)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFullText(text);
}

void MiddleElidedLabel::setFullText(const QString &text)
{
    if (text == m_full && !this->text().isEmpty())
        return;
    m_full = text;
    setToolTip(text.toHtmlEscaped());
    elide();
    updateGeometry();
}

QSize MiddleElidedLabel::sizeHint() const
{
    const QMargins margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(m_full) + margins.left() + margins.right(),
            fontMetrics().height() + margins.top() + margins.bottom()};
}

QSize MiddleElidedLabel::minimumSizeHint() const
{
    return {fontMetrics().horizontalAdvance(QStringLiteral("\u2026")), sizeHint().height()};
}

void MiddleElidedLabel::resizeEvent(QResizeEvent *event)
{
    RoleLabel::resizeEvent(event);
    elide();
}

void MiddleElidedLabel::elide()
{
    const QMargins margins = contentsMargins();
    const int room = std::max(width() - margins.left() - margins.right(), 1);
    // A label not laid out yet shows the whole text.
    setText(testAttribute(Qt::WA_Resized) || isVisible() ? fontMetrics().elidedText(m_full, Qt::ElideMiddle, room)
                                                          : m_full);
}

} // namespace quelvar
