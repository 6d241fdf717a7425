#include "views/changes/ReviewTextField.h"

#include "views/components/LongRunWrapping.h"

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
        const int lines = std::clamp(int(document()->lineCount()), m_minLines, m_maxLines);
        int wrapped = 0;
        for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
            wrapped += block.layout() ? std::max(1, block.layout()->lineCount()) : 1;
        setFixedHeight(heightFor(std::clamp(std::max(lines, wrapped), m_minLines, m_maxLines)));
    });
}

int ReviewTextField::heightFor(int lines) const
{
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    return lines * metrics.lineSpacing() + int(std::ceil(2 * document()->documentMargin())) + 2 * frameWidth()
           + margins.top() + margins.bottom() + 2;
}

QSize ReviewTextField::sizeHint() const
{
    return QSize(QPlainTextEdit::sizeHint().width(), height());
}

QSize ReviewTextField::minimumSizeHint() const
{
    return QSize(QPlainTextEdit::minimumSizeHint().width(), heightFor(m_minLines));
}

void ReviewTextField::keyPressEvent(QKeyEvent *event)
{
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (isReturn && (event->modifiers() & Qt::ShiftModifier)) {
        insertPlainText(QStringLiteral("\n"));
        return;
    }
    if (isReturn && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        if (m_onSubmit)
            m_onSubmit();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

QString elidedLines(const QString &given, const QFont &font, qreal width, int maxLines)
{
    QString text = given;
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (lines.size() == maxLines - 1) {
            QString rest = text.mid(line.textStart());
            rest.replace(QChar::LineSeparator, QLatin1Char(' '));
            lines << QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width);
            break;
        }
        QString shown = text.mid(line.textStart(), line.textLength());
        shown.remove(QChar::LineSeparator);
        lines << shown;
    }
    layout.endLayout();
    return lines.join(QLatin1Char('\n'));
}

} // namespace quelvar
