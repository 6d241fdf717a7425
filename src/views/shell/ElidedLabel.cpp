#include "views/shell/ElidedLabel.h"

#include "protocol/TextLimits.h"
#include "views/components/RichText.h"

#include <QFontMetricsF>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace quelvar {

ElidedLabel::ElidedLabel(const QString &text, ThemeColor color, const QFont &font, QWidget *parent)
    : ThemedLabel(QString(), color, font, parent)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFullText(text);
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode)
{
    m_mode = mode;
    elide();
}

void ElidedLabel::setFullText(const QString &text)
{
    if (text == m_full && !this->text().isEmpty())
        return;
    m_full = text;
    // Measured, elided and named from a bounded prefix: a name of any
    // length costs what a line costs.
    m_shown = text::displayText(text);
    setToolTip(RichText::toolTipText(m_shown));
    setAccessibleName(m_shown);
    elide();
    updateGeometry();
}

QSize ElidedLabel::sizeHint() const
{
    // Rounded up, so the whole text fits the width it asks for.
    const QMargins margins = contentsMargins();
    const int text = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(m_shown)));
    return { text + 1 + margins.left() + margins.right(), fontMetrics().height() + margins.top() + margins.bottom() };
}

QSize ElidedLabel::minimumSizeHint() const
{
    return { fontMetrics().horizontalAdvance(QStringLiteral("\u2026")), sizeHint().height() };
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    ThemedLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide()
{
    const QMargins margins = contentsMargins();
    const int room = std::max(width() - margins.left() - margins.right(), 1);
    // A label not laid out yet, or wide enough, shows the whole text.
    const bool laidOut = testAttribute(Qt::WA_Resized) || isVisible();
    const bool fits = QFontMetricsF(font()).horizontalAdvance(m_shown) <= room;
    setText(!laidOut || fits ? m_shown : fontMetrics().elidedText(m_shown, m_mode, room));
}

} // namespace quelvar
