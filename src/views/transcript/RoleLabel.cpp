/*
 * Provides a label that takes its colour from a theme role and looks it up again when the palette
 * changes, and a one-line label on top of it that cuts the middle out of long text. The second
 * keeps the whole text in m_full, while the QLabel text is only what is displayed, so a resize
 * works from the whole text again.
 */
#include "views/transcript/RoleLabel.h"
#include "views/components/RichText.h"

#include <cmath>

#include <QEvent>
#include <QFontMetricsF>
#include <QResizeEvent>

namespace quelvar {

RoleLabel::RoleLabel(const QString &text, const QFont &font, ColorRole role, QWidget *parent)
    : QLabel(parent), m_role(role)
{
    // Markup in the text is shown literally instead of being interpreted.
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
    // setPalette in recolour can itself raise a PaletteChange; the flag keeps that from calling
    // recolour again without end.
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
    // Equal text is skipped only when something is displayed, so a still empty label goes through
    // the full setup.
    if (text == m_full && !this->text().isEmpty())
        return;
    m_full = text;
    setToolTip(RichText::toolTipText(text));
    setAccessibleName(text);
    elide();
    updateGeometry();
}

QSize MiddleElidedLabel::sizeHint() const
{
    // Rounded up, so the whole text fits the width it asks for.
    const QMargins margins = contentsMargins();
    const int text = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(m_full)));
    // One spare pixel is added to the rounded width: 80.2 without margins asks for 81 + 1 = 82.
    return {text + 1 + margins.left() + margins.right(), fontMetrics().height() + margins.top() + margins.bottom()};
}

QSize MiddleElidedLabel::minimumSizeHint() const
{
    // Room for the ellipsis alone is enough, so a layout may squeeze the label far below its size
    // hint.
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
    // Never below 1, even when the margins use up the whole width.
    const int room = std::max(width() - margins.left() - margins.right(), 1);
    // A label not laid out yet, or wide enough, shows the whole text.
    const bool laidOut = testAttribute(Qt::WA_Resized) || isVisible();
    const bool fits = QFontMetricsF(font()).horizontalAdvance(m_full) <= room;
    setText(!laidOut || fits ? m_full : fontMetrics().elidedText(m_full, Qt::ElideMiddle, room));
}

} // namespace quelvar
