#include "views/chat/composer/ComposerInput.h"

#include "theme/AppStyle.h"
#include "theme/Fonts.h"
#include "views/components/LongRunWrapping.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QtMath>

#include <algorithm>

namespace quelvar {

namespace {

// Space above the first line.
constexpr int topInset = 2;

} // namespace

ComposerInput::ComposerInput(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("composer.input"));
    setAccessibleName(QStringLiteral("Message"));
    setFont(Fonts::style(TextStyle::body));
    setFrameShape(QFrame::NoFrame);
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    LongRunWrapping::install(this);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A draft longer than the field shows a thin thumb over the field's
    // edge, no trough beside the text.
    verticalScrollBar()->setProperty(AppStyle::overlayScrollBarProperty, true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setViewportMargins(0, topInset, 0, 0);
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    connect(document(), &QTextDocument::contentsChanged, this, &ComposerInput::updateHeight);
    updateHeight();
}

QString ComposerInput::text() const
{
    QString raw = document()->toRawText();
    raw.replace(QChar::ParagraphSeparator, u'\n');
    raw.replace(QChar::LineSeparator, u'\n');
    return raw;
}

void ComposerInput::replaceText(const QString &text)
{
    setPlainText(text);
    moveCursor(QTextCursor::End);
}

int ComposerInput::contentLines() const
{
    const QAbstractTextDocumentLayout *layout = document()->documentLayout();
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        layout->blockBoundingRect(block); // lays the block out when it was not yet
        lines += std::max(block.layout() ? block.layout()->lineCount() : 0, 1);
    }
    return std::max(lines, minimumLines);
}

int ComposerInput::visibleLines() const
{
    return std::clamp(contentLines(), minimumLines, maximumLines);
}

int ComposerInput::textHeight(int lines) const
{
    // The laid-out height of the first `lines` lines: a line is taller than
    // the font's line spacing, so measure the blocks themselves.
    const QAbstractTextDocumentLayout *layout = document()->documentLayout();
    qreal height = 0;
    int counted = 0;
    qreal lineHeight = fontMetrics().lineSpacing();
    for (QTextBlock block = document()->begin(); block.isValid() && counted < lines; block = block.next()) {
        const qreal blockHeight = layout->blockBoundingRect(block).height();
        const int blockLines = std::max(block.layout() ? block.layout()->lineCount() : 0, 1);
        lineHeight = blockHeight / blockLines;
        const int taken = std::min(blockLines, lines - counted);
        height += lineHeight * taken;
        counted += taken;
    }
    height += lineHeight * (lines - counted);
    return qCeil(height);
}

int ComposerInput::heightForLines(int lines) const
{
    // The text edit counts a line as shown only with one pixel to spare.
    return textHeight(lines) + 1 + topInset + 2 * frameWidth();
}

int ComposerInput::firstBaseline() const
{
    return topInset + frameWidth() + fontMetrics().ascent();
}

QSize ComposerInput::sizeHint() const
{
    return QSize(QPlainTextEdit::sizeHint().width(), heightForLines(visibleLines()));
}

QSize ComposerInput::minimumSizeHint() const
{
    return QSize(QPlainTextEdit::minimumSizeHint().width(), heightForLines(minimumLines));
}

void ComposerInput::updateHeight()
{
    const bool scrolls = contentLines() > maximumLines;
    setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    const int height = heightForLines(visibleLines());
    if (height != this->height() || minimumHeight() != height) {
        setFixedHeight(height);
        updateGeometry();
    }
}

void ComposerInput::resizeEvent(QResizeEvent *e)
{
    QPlainTextEdit::resizeEvent(e);
    // Wrapping changes with the width.
    updateHeight();
}

bool ComposerInput::event(QEvent *e)
{
    if (e->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(e);
        if (wantsKey && wantsKey(key)) {
            e->accept();
            return true;
        }
    }
    if (e->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(e);
        // Before QWidget's own Tab handling, which moves the focus.
        if (keyHandler && keyHandler(key)) {
            e->accept();
            return true;
        }
    }
    return QPlainTextEdit::event(e);
}

void ComposerInput::keyPressEvent(QKeyEvent *e)
{
    // The paste the standard keys miss.
    if (e->key() == Qt::Key_V && e->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier)) {
        if (!isReadOnly())
            paste();
        e->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(e);
}

void ComposerInput::insertFromMimeData(const QMimeData *source)
{
    // An empty clipboard (no owner on X11) offers nothing to paste, and Qt's
    // insertion crashes on it: the composer's own paste keys come here
    // (EmptyPasteGuard stops the standard one before).
    if (!source || source->formats().isEmpty())
        return;
    if (!m_dropping && imagePaste && imagePaste(source))
        return;
    QPlainTextEdit::insertFromMimeData(source);
}

void ComposerInput::dropEvent(QDropEvent *e)
{
    m_dropping = true;
    QPlainTextEdit::dropEvent(e);
    m_dropping = false;
}

void ComposerInput::focusInEvent(QFocusEvent *e)
{
    QPlainTextEdit::focusInEvent(e);
    emit focusChanged(true);
}

void ComposerInput::focusOutEvent(QFocusEvent *e)
{
    QPlainTextEdit::focusOutEvent(e);
    emit focusChanged(false);
}

} // namespace quelvar
