/*
 * Provides a text input that resizes itself to its content, and a helper that cuts text to a few
 * lines for labels. Each text change recounts the visual rows, and the clamped count becomes a
 * fixed height that the size hints then report. Return keys are caught before the base class sees
 * them.
 */
#include "views/changes/ReviewTextField.h"

#include "views/components/LongRunWrapping.h"
#include "views/components/TextLines.h"

#include <QKeyEvent>
#include <QTextBlock>
#include <QTextLayout>

#include <cmath>

namespace quelvar {

ReviewTextField::ReviewTextField(int minLines, int maxLines, QWidget *parent)
    : QPlainTextEdit(parent), m_minLines(minLines), m_maxLines(maxLines)
{
    setTabChangesFocus(true);
    LongRunWrapping::install(this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(heightFor(minLines));
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        // Takes the larger of two counts and clamps it: with limits 2 and 6, one row gives 2 and
        // nine rows give 6, after which the field scrolls.
        const int lines = std::clamp(int(document()->lineCount()), m_minLines, m_maxLines);
        int wrapped = 0;
        // A block that has no layout lines yet still counts as one row.
        for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
            wrapped += block.layout() ? std::max(1, block.layout()->lineCount()) : 1;
        setFixedHeight(heightFor(std::clamp(std::max(lines, wrapped), m_minLines, m_maxLines)));
    });
}

// Adds the document margin, frame and contents margins to the text rows, so the requested rows fit
// without scrolling.
int ReviewTextField::heightFor(int lines) const
{
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    return lines * metrics.lineSpacing() + int(std::ceil(2 * document()->documentMargin())) + 2 * frameWidth()
           + margins.top() + margins.bottom() + 2;
}

QSize ReviewTextField::sizeHint() const
{
    // Follows the current fixed height, so a layout sees the grown field and not the base class's
    // default.
    return QSize(QPlainTextEdit::sizeHint().width(), height());
}

QSize ReviewTextField::minimumSizeHint() const
{
    return QSize(QPlainTextEdit::minimumSizeHint().width(), heightFor(m_minLines));
}

void ReviewTextField::keyPressEvent(QKeyEvent *event)
{
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Tested first, so Shift wins over other modifiers held with Return.
    if (isReturn && (event->modifiers() & Qt::ShiftModifier)) {
        insertPlainText(QStringLiteral("\n"));
        return;
    }
    // Plain Return is consumed even without a handler and so never adds a line; with Ctrl, Alt or
    // Meta it goes on to the base class.
    if (isReturn && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        if (m_onSubmit)
            m_onSubmit();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

QString elidedLines(const QString &text, const QFont &font, qreal width, int maxLines)
{
    // Each line of the text that holds more than white space starts a line
    // of its own and wraps within the width; the last line there is room for
    // takes the rest, its lines joined by spaces.
    const QStringList paragraphs = TextLines::shown(text);
    QStringList lines;
    for (qsizetype p = 0; p < paragraphs.size(); ++p) {
        const QString &paragraph = paragraphs[p];
        QTextLayout layout(paragraph, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            // Only one row is left, so the rest of this paragraph and the later ones are joined
            // and elided. With maxLines 2, "a", "b", "c" give "a" and "b c".
            if (lines.size() == maxLines - 1) {
                const QString rest = (QStringList{paragraph.mid(line.textStart())} + paragraphs.mid(p + 1)).join(u' ');
                lines << QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width);
                layout.endLayout();
                return lines.join(u'\n');
            }
            lines << paragraph.mid(line.textStart(), line.textLength());
        }
        layout.endLayout();
    }
    return lines.join(u'\n');
}

} // namespace quelvar
