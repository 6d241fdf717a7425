#include "views/sheets/DiffView.h"

#include "theme/Theme.h"
#include "views/components/DiffGlance.h"

#include <QEvent>
#include <QScrollBar>
#include <QTextBlock>

#include <algorithm>

namespace quelvar {

DiffView::DiffView(QWidget *parent) : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setWordWrapMode(QTextOption::NoWrap);
    setUndoRedoEnabled(false);
    // A scroll shows lines that were never painted: colour them first.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { viewport()->update(); });
}

void DiffView::setDiff(const QString &diff)
{
    setPlainText(diff);
    m_coloured.assign(size_t(document()->blockCount()), false);
}

bool DiffView::hasDirectionControl(QStringView line)
{
    for (const QChar c : line) {
        const char16_t u = c.unicode();
        if ((u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069))
            return true;
    }
    return false;
}

void DiffView::paintEvent(QPaintEvent *event)
{
    colourVisibleLines();
    QPlainTextEdit::paintEvent(event);
}

void DiffView::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange) {
        // Colours are resolved for the scheme in effect: lay them again.
        std::fill(m_coloured.begin(), m_coloured.end(), false);
        viewport()->update();
    }
    QPlainTextEdit::changeEvent(event);
}

void DiffView::colourVisibleLines()
{
    const QRect area = viewport()->rect();
    QTextBlock block = firstVisibleBlock();
    qreal top = blockBoundingGeometry(block).translated(contentOffset()).top();
    while (block.isValid() && top <= area.bottom()) {
        const size_t number = size_t(block.blockNumber());
        if (number < m_coloured.size() && !m_coloured[number]) {
            m_coloured[number] = true;
            const QString text = block.text();
            if (!text.isEmpty()) {
                QTextCharFormat format;
                format.setForeground(Theme::color(DiffText::lineRole(text)));
                if (hasDirectionControl(text))
                    format.setBackground(Theme::color(ColorRole::warning, directionWarningOpacity));
                block.layout()->setFormats({{0, int(text.size()), format}});
                document()->markContentsDirty(block.position(), block.length());
            }
        }
        top += blockBoundingRect(block).height();
        block = block.next();
    }
}

} // namespace quelvar
