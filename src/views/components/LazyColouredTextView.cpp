/*
 * Colours lines just before they are painted and keeps one flag per block number for those already
 * done. A reset sizes and clears the flags, painting raises them, and a palette change lowers them
 * and asks for a repaint. A subclass has to call resetColours with its text's line count, since
 * lines beyond the flags stay plain.
 */
#include "views/components/LazyColouredTextView.h"

#include <QEvent>
#include <QScrollBar>
#include <QTextBlock>

#include <algorithm>

namespace quelvar {

LazyColouredTextView::LazyColouredTextView(QWidget *parent) : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    // A scroll shows lines that were never painted: colour them first.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { viewport()->update(); });
}

void LazyColouredTextView::resetColours(int lines)
{
    // A negative count becomes zero, as its conversion to size_t would give a huge size.
    m_coloured.assign(size_t(std::max(lines, 0)), false);
}

void LazyColouredTextView::paintEvent(QPaintEvent *event)
{
    colourVisibleLines();
    QPlainTextEdit::paintEvent(event);
}

void LazyColouredTextView::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange) {
        std::fill(m_coloured.begin(), m_coloured.end(), false);
        viewport()->update();
    }
    QPlainTextEdit::changeEvent(event);
}

void LazyColouredTextView::colourVisibleLines()
{
    const QRect area = viewport()->rect();
    QTextBlock block = firstVisibleBlock();
    qreal top = blockBoundingGeometry(block).translated(contentOffset()).top();
    while (block.isValid() && top <= area.bottom()) {
        const size_t number = size_t(block.blockNumber());
        if (number < m_coloured.size() && !m_coloured[number]) {
            // Raised before the formats are asked for, so a line that has none is not asked again
            // at every paint.
            m_coloured[number] = true;
            const QList<QTextLayout::FormatRange> formats = formatsFor(block);
            if (!formats.isEmpty()) {
                block.layout()->setFormats(formats);
                document()->markContentsDirty(block.position(), block.length());
            }
        }
        top += blockBoundingRect(block).height();
        block = block.next();
    }
}

} // namespace quelvar
