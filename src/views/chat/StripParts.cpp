#include "views/chat/StripParts.h"

#include "protocol/TextLimits.h"
#include "views/components/RichText.h"

#include <QPainter>
#include <QTextLayout>

namespace quelvar {

ClampedText::ClampedText(const QString &text, const QFont &font, ThemeColor color, int maxLines, QWidget *parent)
    : QWidget(parent), m_color(color), m_maxLines(std::max(1, maxLines))
{
    adoptText(text);
    setFont(font);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ClampedText::adoptText(const QString &text)
{
    // Layout, eliding and the accessible name see a bounded prefix, so a
    // prompt of any length costs what a few lines cost.
    m_text = text;
    m_shown = text::displayText(text, text::displayPrefixUnits * m_maxLines);
    setAccessibleName(m_shown);
}

void ClampedText::setText(const QString &text)
{
    if (text == m_text)
        return;
    adoptText(text);
    updateGeometry();
    updateTip();
    update();
}

void ClampedText::setColor(ThemeColor color)
{
    m_color = color;
    update();
}

ClampedText::Layout ClampedText::layoutAt(int width) const
{
    Layout out;
    const QFontMetrics metrics(font());
    const QString flat = QString(m_shown).replace(u'\n', u' ');
    if (m_maxLines == 1) {
        const QString shown = metrics.elidedText(flat, Qt::ElideRight, std::max(1, width));
        out.lines << shown;
        out.cut = shown != flat;
        return out;
    }
    QTextLayout layout(m_shown, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(std::max(1, width));
        if (out.lines.size() == m_maxLines - 1) {
            const QString rest = m_shown.mid(line.textStart()).replace(u'\n', u' ');
            const QString shown = metrics.elidedText(rest, Qt::ElideRight, std::max(1, width));
            out.lines << shown;
            out.cut = shown != rest;
            break;
        }
        out.lines << m_shown.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    if (out.lines.isEmpty())
        out.lines << QString();
    return out;
}

QStringList ClampedText::shownLines() const
{
    return layoutAt(width()).lines;
}

bool ClampedText::isCut() const
{
    return layoutAt(width()).cut;
}

int ClampedText::heightForWidth(int width) const
{
    return int(layoutAt(width).lines.size()) * QFontMetrics(font()).lineSpacing();
}

QSize ClampedText::sizeHint() const
{
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(QString(m_shown).replace(u'\n', u' ')), metrics.lineSpacing()};
}

QSize ClampedText::minimumSizeHint() const
{
    return {QFontMetrics(font()).averageCharWidth() * 4, QFontMetrics(font()).lineSpacing()};
}

void ClampedText::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setFont(font());
    p.setPen(m_color.resolve());
    const QFontMetrics metrics(font());
    const QStringList lines = layoutAt(width()).lines;
    int y = std::max(0, (height() - int(lines.size()) * metrics.lineSpacing()) / 2);
    for (const QString &line : lines) {
        p.drawText(QRect(0, y, width(), metrics.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += metrics.lineSpacing();
    }
}

void ClampedText::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateTip();
}

void ClampedText::updateTip()
{
    setToolTip(RichText::toolTipText(m_shown));
}

} // namespace quelvar
