/*
 * Lays out the commit dialog and passes its input on to the owner. The commit callback carries no
 * text: the owner has to follow messageChanged, which sends the raw text on each edit, to know
 * what to commit. The button and the field's submit handler share one path, which is open only
 * while the button is enabled. Closing the sheet after a commit is left to the callback.
 */
#include "views/changes/CommitSheet.h"

#include "theme/Fonts.h"
#include "views/changes/ReviewTextField.h"
#include "views/shell/Controls.h"
#include "views/shell/ThemedLabel.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int sheetPadding = 20;
constexpr int sheetSpacing = 14;
constexpr int sheetWidth = 440;

} // namespace

CommitSheet::CommitSheet(int fileCount, const QString &message, std::function<void()> onCommit, QWidget *parent)
    : QDialog(parent), m_onCommit(std::move(onCommit))
{
    setObjectName(QStringLiteral("changes.commit-sheet"));
    setWindowTitle(tr("Commit changes"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(sheetWidth);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(sheetPadding, sheetPadding, sheetPadding, sheetPadding);
    column->setSpacing(sheetSpacing);
    // The dialog follows the layout's size hint, so it grows when the notice appears and the user
    // cannot resize it.
    column->setSizeConstraint(QLayout::SetFixedSize);

    column->addWidget(
        new ThemedLabel(tr("Commit changes"), ColorRole::textPrimary, Fonts::style(TextStyle::body, QFont::DemiBold)));
    m_summary = new ThemedLabel(summary(fileCount), ColorRole::textSecondary, Fonts::style(TextStyle::caption));
    m_summary->setWordWrap(true);
    column->addWidget(m_summary);

    m_field = new ReviewTextField(3, 8);
    // The sheet's width less the padding on both sides, 440 - 40 = 400.
    m_field->setFixedWidth(sheetWidth - 2 * sheetPadding);
    m_field->setPlaceholderText(tr("Commit message"));
    m_field->setAccessibleName(tr("Commit message"));
    // Set before textChanged is connected, so the given text is not sent back to the owner as an
    // edit. The button's first state therefore needs the updateEnabled() call at the end.
    m_field->setPlainText(message);
    m_field->moveCursor(QTextCursor::End);
    m_field->setOnSubmit([this] { commit(); });
    column->addWidget(m_field);

    m_notice = new ThemedLabel(QString(), ColorRole::textSecondary, Fonts::style(TextStyle::caption));
    m_notice->setObjectName(QStringLiteral("changes.commit-sheet.notice"));
    m_notice->setWordWrap(true);
    m_notice->hide();
    column->addWidget(m_notice);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton(tr("Cancel"));
    // Keeps Cancel from taking over as the default button when it gets the focus.
    m_cancel->setAutoDefault(false);
    m_commit = new QPushButton(tr("Commit"));
    makeProminent(m_commit);
    m_commit->setDefault(true);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_commit);
    column->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_commit, &QPushButton::clicked, this, [this] { commit(); });
    connect(m_field, &QPlainTextEdit::textChanged, this, [this] {
        updateEnabled();
        emit messageChanged(m_field->toPlainText());
    });
    updateEnabled();
    m_field->setFocus();
}

QString CommitSheet::summary(int fileCount)
{
    // "all" of one file reads wrongly: that one is "the" file.
    if (fileCount == 1)
        return QStringLiteral("Stages and commits the 1 changed file in the working tree.");
    return QStringLiteral("Stages and commits all %1 changed files in the working tree.").arg(fileCount);
}

QString CommitSheet::message() const
{
    return m_field->toPlainText();
}

QString CommitSheet::summaryText() const
{
    return m_summary->text();
}

// A hidden label takes no room in the layout, so the sheet shrinks back once the text is empty.
void CommitSheet::setNotice(const QString &text)
{
    m_notice->setText(text);
    m_notice->setVisible(!text.isEmpty());
}

QString CommitSheet::noticeText() const
{
    return m_notice->text();
}

// Submitting from the field does not go through the button, so its enabled state is checked here.
// Nothing may follow the callback that relies on the sheet being open, as the callback can accept
// it.
void CommitSheet::commit()
{
    if (!m_commit->isEnabled() || !m_onCommit)
        return;
    m_onCommit();
}

void CommitSheet::updateEnabled()
{
    m_commit->setEnabled(!m_field->trimmedText().isEmpty());
}

} // namespace quelvar
