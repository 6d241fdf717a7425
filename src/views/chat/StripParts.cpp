#include "views/chat/StripParts.h"

#include "protocol/TextLimits.h"
#include "views/components/RichText.h"
#include "views/components/TextLines.h"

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

namespace {

// `s` without the blanks at its end, where a wrapped line keeps them.
QString withoutTrailingBlanks(const QString &s)
{
    qsizetype end = s.size();
    while (end > 0 && s.at(end - 1).isSpace())
        --end;
    return s.first(end);
}

} // namespace

ClampedText::Layout ClampedText::layoutAt(int width, int maxLines) const
{
    Layout out;
    const QFontMetrics metrics(font());
    width = std::max(1, width);
    if (m_maxLines == 1) {
        // A one-line text reads its line feeds as spaces.
        const QString flat = QString(m_shown).replace(u'\n', u' ');
        const QString shown = metrics.elidedText(flat, Qt::ElideRight, width);
        out.lines << shown;
        out.cut = shown != flat;
        return out;
    }
    // Each line of the text that holds more than white space starts a line
    // of its own and wraps within the width; the last line there is room
    // for ends in "…" when text remains.
    const QStringList paragraphs = TextLines::shown(m_shown);
    for (qsizetype p = 0; p < paragraphs.size(); ++p) {
        const QString &paragraph = paragraphs[p];
        const bool moreParagraphs = p + 1 < paragraphs.size();
        QTextLayout layout(paragraph, font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        int start = 0;
        do {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            line.setLineWidth(width);
            start = line.textStart();
            if (out.lines.size() == maxLines - 1) {
                const QString rest = paragraph.mid(start);
                const QString shown = metrics.elidedText(
                    moreParagraphs ? withoutTrailingBlanks(rest) + QChar(0x2026) : rest, Qt::ElideRight, width);
                out.lines << shown;
                out.cut = moreParagraphs || shown != rest;
                layout.endLayout();
                return out;
            }
            out.lines << withoutTrailingBlanks(paragraph.mid(start, line.textLength()));
            start += line.textLength();
        } while (start < paragraph.size());
        layout.endLayout();
    }
    // A text of white space alone still takes its one line.
    if (out.lines.isEmpty())
        out.lines << QString();
    return out;
}

int ClampedText::linesThatFit() const
{
    // Never more lines than the widget is high: the text stays inside it.
    return std::clamp(height() / QFontMetrics(font()).lineSpacing(), 1, m_maxLines);
}

QStringList ClampedText::shownLines() const
{
    return layoutAt(width(), linesThatFit()).lines;
}

bool ClampedText::isCut() const
{
    return layoutAt(width(), linesThatFit()).cut;
}

int ClampedText::heightForWidth(int width) const
{
    return int(layoutAt(width, m_maxLines).lines.size()) * QFontMetrics(font()).lineSpacing();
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
    const QStringList lines = shownLines();
    int y = std::max(0, (height() - int(lines.size()) * metrics.lineSpacing()) / 2);
    for (const QString &line : lines) {
        p.drawText(QRect(0, y, width(), metrics.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   line);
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
