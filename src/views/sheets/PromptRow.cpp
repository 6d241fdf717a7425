/*
 * Builds a prompt field that sizes itself to its text, and the row that puts it beside a stop and
 * a send button. A text change drives both halves: the field recomputes its height, and the row
 * decides again whether send is enabled. The running and ready flags come in through setState().
 * The row connects neither the buttons' clicks nor the field's onSubmit; that is left to its
 * owner, through the accessors.
 */
#include "views/sheets/PromptRow.h"

#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "views/components/LongRunWrapping.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QTextBlock>
#include <QToolButton>

#include <algorithm>

namespace quelvar {

namespace {

constexpr int rowSpacing = 8;

QToolButton *iconButton(const QString &name, const QString &objectName, int size, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setAccessibleName(name);
    button->setToolTip(name);
    button->setAutoRaise(true);
    button->setIconSize(QSize(size, size));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

// ---- the field

PromptField::PromptField(QWidget *parent) : QPlainTextEdit(parent)
{
    setFrameShape(QFrame::NoFrame);
    setTabChangesFocus(true);
    setFont(Fonts::style(TextStyle::body));
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    LongRunWrapping::install(this);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    viewport()->setAutoFillBackground(false);
    setBackgroundVisible(false);
    connect(this, &QPlainTextEdit::textChanged, this, &PromptField::fit);
    // No text change has fired yet, so this first call gives the empty field its one-line height.
    fit();
}

void PromptField::keyPressEvent(QKeyEvent *event)
{
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Only Shift is tested, so Ctrl+Return submits too. The callback also runs for a blank field
    // or while the row is not ready, so it must check both itself.
    if (isReturn && !(event->modifiers() & Qt::ShiftModifier)) {
        event->accept();
        if (onSubmit)
            onSubmit();
        return;
    }
    if (isReturn) {
        // Shift+Return: a plain line break (not the editor's soft break).
        insertPlainText(QStringLiteral("\n"));
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

// A new width can rewrap the text without any textChanged, so the lines are counted again here.
// fit() may resize the field in turn; its comparison with the current height ends that recursion.
void PromptField::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    fit();
}

void PromptField::fit()
{
    // The plain-text layout measures its document in lines, wrapped ones
    // included.
    int lines = 0;
    // A block counts as its wrapped lines, and as one while it has no laid-out line. Blocks of 3,
    // 1 and 0 lines give 5.
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    // With 9 lines, a line spacing of 18, a margin of 4 and no frame, the height is 6 * 18 + 2 * 4
    // = 116.
    m_lines = std::clamp(lines, 1, maxLines);
    const int margin = int(document()->documentMargin());
    const int height = m_lines * fontMetrics().lineSpacing() + 2 * margin + 2 * frameWidth();
    if (this->height() != height)
        setFixedHeight(height);
    // Tests the unclamped count, since m_lines cannot exceed maxLines.
    setVerticalScrollBarPolicy(lines > maxLines ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

// ---- the row

PromptRow::PromptRow(const Names &names, QMargins padding, QWidget *parent) : RoleFill(ColorRole::surface, parent)
{
    setObjectName(names.prefix + QStringLiteral(".composer-row"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(padding);
    row->setSpacing(rowSpacing);
    m_field = new PromptField(this);
    m_field->setObjectName(names.prefix + QStringLiteral(".composer"));
    m_field->setAccessibleName(names.fieldName);
    m_field->setPlaceholderText(names.placeholder);
    // Bottom alignment keeps the buttons level with the last line as the field grows.
    row->addWidget(m_field, 1, Qt::AlignBottom);
    m_stop = iconButton(names.stop, names.prefix + QStringLiteral(".stop"), stopIconSize, this);
    row->addWidget(m_stop, 0, Qt::AlignBottom);
    m_send = iconButton(names.send, names.prefix + QStringLiteral(".send"), sendIconSize, this);
    row->addWidget(m_send, 0, Qt::AlignBottom);
    connect(m_field, &QPlainTextEdit::textChanged, this, &PromptRow::refresh);
    // Must follow the creation of the field and both buttons, which it reads through refresh().
    retint();
}

void PromptRow::setState(bool running, bool ready)
{
    // Only the ready flag changes an icon's colour, so the icons are rebuilt just for that. Both
    // branches end in refresh(), and m_ready must be stored before retint() reads it through
    // sendRole().
    const bool retinted = ready != m_ready;
    m_running = running;
    m_ready = ready;
    if (retinted)
        retint();
    else
        refresh();
}

void PromptRow::refresh()
{
    m_stop->setVisible(m_running);
    m_send->setVisible(!m_running);
    m_send->setEnabled(m_ready && !m_field->toPlainText().trimmed().isEmpty());
}

void PromptRow::retint()
{
    m_stop->setIcon(Symbols::tintedIcon(QStringLiteral("stop.fill"), stopIconSize, ColorRole::danger));
    m_send->setIcon(Symbols::tintedIcon(QStringLiteral("arrow.up.circle.fill"), sendIconSize, sendRole()));
    refresh();
}

} // namespace quelvar
