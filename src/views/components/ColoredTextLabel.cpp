/*
 * Paints coloured text and lets the user select and copy from it. The selection is a pair of text
 * offsets, m_anchor where it began and m_position where it moves to, in either order; mouse, keys
 * and menu change or read only these two. No layout is kept: measuring, hit testing and painting
 * each lay the text out afresh with the current font through forLayout and layOut, so lines fall
 * in the same places for all three. Any change to the offsets has to be followed by update to
 * show.
 */
#include "views/components/ColoredTextLabel.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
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
    // QTextLayout breaks lines at the line separator, not at a line feed. One character replaces
    // one, so offsets in the layout are also offsets in the original text.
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
    // A selection survives text that grows (streamed output); it is cut to
    // text that shrank.
    const int size = int(m_text.text.size());
    // Both ends must stay within the text: with a selection from 3 to 8, text cut to 5 characters
    // leaves 3 to 5.
    m_anchor = std::min(m_anchor, size);
    m_position = std::min(m_position, size);
    updateGeometry();
    update();
}

void ColoredTextLabel::setSelectable(bool selectable)
{
    m_selectable = selectable;
    // Without click focus the label would not get the key presses for Copy and Select All.
    setFocusPolicy(selectable ? Qt::ClickFocus : Qt::NoFocus);
    setCursor(selectable ? Qt::IBeamCursor : Qt::ArrowCursor);
    if (!selectable)
        clearSelection();
}

void ColoredTextLabel::select(int start, int end)
{
    const int size = int(m_text.text.size());
    // The ends are clamped but not sorted: select(5, 2) keeps the anchor at 5, and selectedText
    // takes the 3 characters from 2.
    m_anchor = std::clamp(start, 0, size);
    m_position = std::clamp(end, 0, size);
    update();
}

QString ColoredTextLabel::selectedText() const
{
    const int from = std::min(m_anchor, m_position);
    const int to = std::max(m_anchor, m_position);
    return m_text.text.mid(from, to - from);
}

int ColoredTextLabel::positionAt(const QPointF &point) const
{
    QTextLayout layout(forLayout(m_text.text), font());
    qreal w = 0, h = 0;
    layOut(layout, w, h);
    if (layout.lineCount() == 0)
        return 0;
    // The last line is the fallback, so a point below the text still lands in it. Otherwise the
    // first line whose bottom lies below the point is taken.
    QTextLine line = layout.lineAt(layout.lineCount() - 1);
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine candidate = layout.lineAt(i);
        if (point.y() < candidate.y() + candidate.height()) {
            line = candidate;
            break;
        }
    }
    if (point.y() < 0)
        line = layout.lineAt(0);
    // A point left of the text counts as the line's start, which lets a drag run outside the
    // label.
    return line.xToCursor(std::max<qreal>(point.x(), 0));
}

void ColoredTextLabel::copySelection() const
{
    const QString text = selectedText();
    // An empty selection leaves the clipboard as it was.
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

void ColoredTextLabel::mousePressEvent(QMouseEvent *event)
{
    if (!m_selectable || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const int at = positionAt(event->position());
    // With Shift the anchor stays, so the press extends the selection; a plain press puts both
    // ends at one place and so clears it.
    if (event->modifiers() & Qt::ShiftModifier)
        m_position = at;
    else
        m_anchor = m_position = at;
    update();
}

void ColoredTextLabel::mouseMoveEvent(QMouseEvent *event)
{
    // A move event reports held buttons in buttons(); its button() is always NoButton.
    if (!m_selectable || !(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    m_position = positionAt(event->position());
    update();
}

void ColoredTextLabel::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (!m_selectable || event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    // The whole line under the pointer, without its line feed.
    const QString &text = m_text.text;
    const int at = positionAt(event->position());
    // In "ab\ncd" with at 4, the feed found at 2 gives a start of 3, and no later feed gives an
    // end of 5: "cd". At 0 the search is skipped, because a start of -1 would make lastIndexOf
    // search from the end of the text.
    const int lineStart = at > 0 ? int(text.lastIndexOf(QLatin1Char('\n'), at - 1)) + 1 : 0;
    int lineEnd = int(text.indexOf(QLatin1Char('\n'), at));
    if (lineEnd < 0)
        lineEnd = int(text.size());
    select(lineStart, lineEnd);
}

void ColoredTextLabel::keyPressEvent(QKeyEvent *event)
{
    if (m_selectable && event->matches(QKeySequence::Copy)) {
        copySelection();
        return;
    }
    if (m_selectable && event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ColoredTextLabel::contextMenuEvent(QContextMenuEvent *event)
{
    if (!m_selectable) {
        QWidget::contextMenuEvent(event);
        return;
    }
    // The menu can live on the stack because exec returns only after it has closed.
    QMenu menu(this);
    QAction *copy = menu.addAction(QStringLiteral("Copy"), this, &ColoredTextLabel::copySelection);
    copy->setEnabled(!selectedText().isEmpty());
    menu.addAction(QStringLiteral("Select All"), this, &ColoredTextLabel::selectAll);
    menu.exec(event->globalPos());
}

void ColoredTextLabel::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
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
    // The size hint is measured with the font, so the parent layout has to ask for it again.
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
    QList<QTextLayout::FormatRange> selections;
    const int from = std::min(m_anchor, m_position);
    const int to = std::max(m_anchor, m_position);
    if (to > from) {
        QTextLayout::FormatRange range;
        range.start = from;
        range.length = to - from;
        // The highlight is drawn in the inactive colours while another widget has focus, which is
        // why losing focus triggers a repaint.
        const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
        range.format.setBackground(palette().color(group, QPalette::Highlight));
        range.format.setForeground(palette().color(group, QPalette::HighlightedText));
        selections.append(range);
    }
    layout.draw(&p, QPointF(0, 0), selections);
}

} // namespace quelvar
