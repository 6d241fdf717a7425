/*
 * Shows a document in a read-only view that reports its full height to the layout, so the
 * surroundings do the scrolling. A height request lays the document out at the asked width and
 * caches the result; a later resize to that width can then skip its own layout. Replacing the text
 * empties the cache. Keyboard steps and copying both hide the zero-width breaks that RichText puts
 * into long runs.
 */
#include "views/components/SelectableTranscriptText.h"

#include "views/components/RichText.h"
#include "views/components/TranscriptTextBuilder.h"

#include <QKeyEvent>
#include <QMimeData>
#include <QResizeEvent>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quelvar {

SelectableTranscriptText::SelectableTranscriptText(std::unique_ptr<QTextDocument> text, bool selectAllOnAppear,
                                                   QWidget *parent)
    : QTextEdit(parent), m_selectAllOnAppear(selectAllOnAppear)
{
    setReadOnly(true);
    // Has to follow setReadOnly(), which sets interaction flags of its own and would drop keyboard
    // selection.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setText(std::move(text));
}

void SelectableTranscriptText::setText(std::unique_ptr<QTextDocument> text)
{
    if (!text || (m_text && RichText::sameContent(*m_text, *text)))
        return;
    text->setDocumentMargin(0);
    // The new document is installed before the old one is deleted, so the editor does not point at
    // a deleted document. The first call has no previous one, and deleting null does nothing.
    QTextDocument *previous = std::exchange(m_text, text.release());
    m_text->setParent(this);
    setDocument(m_text);
    delete previous;
    // These heights were measured on the old content.
    m_heights.clear();
    updateGeometry();
}

int SelectableTranscriptText::heightAt(qreal width) const
{
    // The key is the width in rounded half pixels: 400.0 and 400.2 both give 800 and share a
    // height, while 400.3 gives 801.
    const int key = int(std::lround(2 * width));
    if (const auto it = m_heights.constFind(key); it != m_heights.constEnd())
        return *it;
    ++m_measureCount;
    // Measuring changes the document even though the method is const: it stays laid out at this
    // width. A cache hit leaves it at whatever width came last, which resizeEvent() checks for.
    if (document()->textWidth() != width)
        document()->setTextWidth(width);
    const int height = int(std::ceil(document()->size().height()));
    m_heights.insert(key, height);
    return height;
}

QSize SelectableTranscriptText::sizeHint() const
{
    // Before the viewport has a width, 400 stands in for it.
    const int w = viewport()->width() > 0 ? viewport()->width() : 400;
    return {w, heightAt(w)};
}

QSize SelectableTranscriptText::minimumSizeHint() const { return {1, 1}; }

int SelectableTranscriptText::heightForWidth(int width) const { return width > 0 ? heightAt(width) : 0; }

void SelectableTranscriptText::showEvent(QShowEvent *event)
{
    QTextEdit::showEvent(event);
    if (std::exchange(m_appeared, true))
        return;
    // With `this` as context the call is dropped if the view is destroyed first.
    QTimer::singleShot(0, this, [this] {
        setFocus(Qt::OtherFocusReason);
        if (m_selectAllOnAppear)
            selectAll();
    });
}

void SelectableTranscriptText::resizeEvent(QResizeEvent *event)
{
    // The text is laid out at the new width already when it was measured
    // there; laying it out again would only repeat that work.
    if (document()->textWidth() == viewport()->width()) {
        QAbstractScrollArea::resizeEvent(event);
        return;
    }
    QTextEdit::resizeEvent(event);
    if (event->oldSize().width() != event->size().width())
        updateGeometry();
}

void SelectableTranscriptText::changeEvent(QEvent *event)
{
    QTextEdit::changeEvent(event);
    // A palette change can arrive before the constructor has set a text.
    if (event->type() == QEvent::PaletteChange && m_text)
        TranscriptTextBuilder::recolor(*m_text);
}

void SelectableTranscriptText::keyPressEvent(QKeyEvent *event)
{
    const int before = textCursor().position();
    QTextEdit::keyPressEvent(event);
    // A long run holds a zero-width break opportunity after each character:
    // a step onto one of those moves nothing on screen, so the step goes on
    // to the next character.
    const bool selecting =
        event->matches(QKeySequence::SelectNextChar) || event->matches(QKeySequence::SelectPreviousChar);
    const bool moving = event->matches(QKeySequence::MoveToNextChar) || event->matches(QKeySequence::MoveToPreviousChar);
    if (!selecting && !moving)
        return;
    QTextCursor cursor = textCursor();
    const int after = cursor.position();
    // The lower of the two positions is the character just crossed, in either direction. With "a",
    // a break and "b", a step right from 1 crosses the break to 2 and goes on to 3, past "b".
    // Larger jumps are left alone.
    if (std::abs(after - before) != 1 || !RichText::isInsertedBreak(*document(), std::min(before, after)))
        return;
    cursor.movePosition(after > before ? QTextCursor::NextCharacter : QTextCursor::PreviousCharacter,
                        selecting ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor);
    setTextCursor(cursor);
}

QMimeData *SelectableTranscriptText::createMimeDataFromSelection() const
{
    // Only plain text is offered, so a copy carries neither formatting nor added breaks.
    auto *data = new QMimeData;
    data->setText(RichText::plainText(*document(), textCursor().selectionStart(), textCursor().selectionEnd()));
    return data;
}

} // namespace quelvar
