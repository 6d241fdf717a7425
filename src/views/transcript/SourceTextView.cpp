/*
 * Shows numbered source in a plain text edit, filled from a string or from a document prepared on
 * another thread. setSource() stores the text with its runs and tints, swaps the document and
 * queues a scroll to the focused line. On painting, visible lines are coloured from formatsFor(),
 * tints are filled in, and the text is drawn over them. Runs and tints are offsets into the string
 * the document holds, so m_text and the document must change together.
 */
#include "views/transcript/SourceTextView.h"

#include "core/BlockingWork.h"
#include "theme/Fonts.h"
#include "theme/Theme.h"

#include <QCoreApplication>
#include <QPlainTextDocumentLayout>
#include <QPainter>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>

namespace quelvar {

namespace {

constexpr qreal tintOpacity = 0.12;

} // namespace

SourceTextView::SourceTextView(QWidget *parent) : LazyColouredTextView(parent)
{
    setObjectName(QStringLiteral("source-text"));
    setFrameShape(QFrame::NoFrame);
    setFont(Fonts::monospaced(fontSize));
    setViewportMargins(insetH, insetV, insetH, insetV);
    // The margin belongs to the document, not the view, so prepareDocument() and setSource() set
    // it again on each document they bring in.
    document()->setDocumentMargin(0);
    setBackgroundVisible(false);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setAccessibleName(QStringLiteral("Source"));
}

std::shared_ptr<QTextDocument> SourceTextView::prepareDocument(const QString &text)
{
    auto *document = new QTextDocument;
    document->setDocumentMargin(0);
    // QPlainTextEdit accepts no document without this layout. Setting it before the text also
    // spares laying out the whole file with the default one.
    document->setDocumentLayout(new QPlainTextDocumentLayout(document));
    document->setPlainText(text);
    // An object can be pushed to another thread just from the one it lives in, so this comes last;
    // afterwards the calling thread must leave the document alone.
    document->moveToThread(QCoreApplication::instance()->thread());
    // Freeing a large document is slow too: it is freed on the utility
    // queue once nothing shows it.
    return std::shared_ptr<QTextDocument>(document, [](QTextDocument *d) {
        // Detaching must happen on the thread the document lives in, so the last reference has to
        // be released on the GUI thread. After that the worker may delete it.
        d->moveToThread(nullptr);
        BlockingWork::utilityQueue()->start([d] { delete d; });
    });
}

// m_prepared is released before the base class destructor runs, so the edit would otherwise still
// point at a document being deleted.
SourceTextView::~SourceTextView()
{
    // Let go of a prepared document before it is freed elsewhere.
    if (m_prepared)
        setDocument(nullptr);
}

void SourceTextView::setSource(SourceSyntax::FileText text, std::optional<qint64> focusedLine,
                               std::shared_ptr<QTextDocument> prepared)
{
    // When nothing changed, the document, selection and scroll position stay as they are and
    // `prepared` is simply released.
    if (text.colored != m_text.colored || text.tinted != m_text.tinted) {
        m_text = std::move(text);
        // The count is at least 1 because an empty document still has one block, while a default
        // FileText has a line count of 0.
        resetColours(std::max(m_text.lineCount, 1));
        if (prepared) {
            // The document was made without a font, so it takes the view's here. The edit switches
            // to it before m_prepared is overwritten, so the old document is no longer in use when
            // it is freed.
            prepared->setDefaultFont(font());
            setDocument(prepared.get());
            m_prepared = std::move(prepared);
        } else {
            if (m_prepared) {
                setDocument(nullptr); // a fresh document of its own
                document()->setDocumentMargin(0);
                m_prepared.reset();
            }
            setPlainText(m_text.colored.text);
        }
    }
    applyFocus(focusedLine);
}

// Asking for the same line twice scrolls once, so repeated updates don't undo the user's own
// scrolling. Passing none first makes the same line scroll again.
void SourceTextView::applyFocus(std::optional<qint64> line)
{
    if (!line) {
        m_lastFocusedLine.reset();
        return;
    }
    if (line == m_lastFocusedLine)
        return;
    m_lastFocusedLine = line;
    const qint64 target = *line;
    // The delay lets the caller finish placing the view. With `this` as context, the call is
    // dropped if the view is destroyed first.
    QTimer::singleShot(0, this, [this, target] { scrollToLine(target); });
}

// Line numbers start at 1 and block numbers at 0. Checking against the block count first also
// keeps the cast to int in range; a line of 1 or less goes to the start.
void SourceTextView::scrollToLine(qint64 line)
{
    // The start of the line, or the end of the text for a line past it.
    const int blocks = document()->blockCount();
    QTextCursor cursor(document());
    if (line > blocks)
        cursor.movePosition(QTextCursor::End);
    else if (line > 1)
        cursor.setPosition(document()->findBlockByNumber(int(line - 1)).position());
    setTextCursor(cursor);
    ensureCursorVisible();
}

// The tints must be painted before the base class draws, or they would cover the text.
void SourceTextView::paintEvent(QPaintEvent *event)
{
    colourVisibleLines();
    paintTints();
    QPlainTextEdit::paintEvent(event);
}

void SourceTextView::paintTints()
{
    // Behind the text, as far as each focused line's text goes: one fill per
    // line, so the tint has no seams between coloured runs.
    const auto &tinted = m_text.tinted;
    if (tinted.isEmpty())
        return;
    QPainter p(viewport());
    const QColor tint = Theme::color(ColorRole::accent, tintOpacity);
    const QRect area = viewport()->rect();
    const QPointF offset = contentOffset();
    for (QTextBlock block = firstVisibleBlock(); block.isValid(); block = block.next()) {
        const QRectF bounds = blockBoundingGeometry(block).translated(offset);
        if (bounds.top() > area.bottom())
            break;
        const int start = block.position();
        // The search needs the ranges sorted and without overlap, as fileText() appends them. It
        // finds the first one ending after this block's start; the test below skips the block if
        // that range begins past its text. A range at 9 is thus skipped for a block at 0 holding 8
        // characters.
        const auto range = std::lower_bound(tinted.cbegin(), tinted.cend(), start,
                                            [](const std::pair<int, int> &r, int at) { return r.first + r.second <= at; });
        if (range == tinted.cend() || range->first >= start + block.length() - 1 || !block.layout()
            || block.layout()->lineCount() == 0)
            continue;
        // Just the first layout line is measured, which covers the whole text as long as lines are
        // not wrapped.
        const QTextLine line = block.layout()->lineAt(0);
        p.fillRect(QRectF(bounds.left() + line.cursorToX(range->first - start), bounds.top(),
                          line.cursorToX(range->first - start + range->second) - line.cursorToX(range->first - start),
                          bounds.height()),
                   tint);
    }
}

// Relies on runs sorted by position. Offsets become relative to the block: for a block at 9, a
// gutter run at 9 of length 7 gives start 0, length 7. The end leaves out the block's separator
// character.
QList<QTextLayout::FormatRange> SourceTextView::formatsFor(const QTextBlock &block) const
{
    const auto &runs = m_text.colored.runs;
    const int start = block.position();
    const int end = start + block.length() - 1;
    QList<QTextLayout::FormatRange> formats;
    // The runs that meet this line, clipped to it.
    auto run = std::lower_bound(runs.cbegin(), runs.cend(), start,
                                [](const ColoredText::Run &r, int at) { return r.start + r.length <= at; });
    for (; run != runs.cend() && run->start < end; ++run) {
        const int from = std::max(run->start, start);
        const int to = std::min(run->start + run->length, end);
        QTextCharFormat format;
        format.setForeground(Theme::color(run->role));
        formats.append({from - start, to - from, format});
    }
    return formats;
}

} // namespace quelvar
