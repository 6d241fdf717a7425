/*
 * Builds a dialog with one text field and wires its buttons to accept and reject. Edits are passed
 * on through nameEdited as they are typed, but the name is neither checked nor trimmed here, so an
 * empty one can be accepted too.
 */
#include "views/chat/RenameDialog.h"

#include "theme/Fonts.h"
#include "theme/Theme.h"
#include "views/shell/ThemedLabel.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int fieldWidth = 300;
constexpr int spacing = 12;

} // namespace

RenameDialog::RenameDialog(const QString &name, QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("rename-dialog"));
    setWindowTitle(QStringLiteral("Rename session"));
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(spacing);
    auto *title = new ThemedLabel(QStringLiteral("Rename session"), ColorRole::textPrimary,
                                  Fonts::system(Fonts::size(TextStyle::body), QFont::DemiBold), this);
    layout->addWidget(title);

    m_field = new QLineEdit(name, this);
    m_field->setObjectName(QStringLiteral("rename.name"));
    m_field->setAccessibleName(QStringLiteral("Name"));
    m_field->setMinimumWidth(fieldWidth);
    // The current name starts out selected, so typing replaces it whole.
    m_field->selectAll();
    auto *form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    form->addRow(QStringLiteral("Name"), m_field);
    layout->addLayout(form);
    // textEdited, unlike textChanged, is not sent for a setText() from code, so nameEdited reports
    // only what the user did.
    connect(m_field, &QLineEdit::textEdited, this, &RenameDialog::nameEdited);

    auto *buttons = new QDialogButtonBox(this);
    m_cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    m_rename = buttons->addButton(QStringLiteral("Rename"), QDialogButtonBox::AcceptRole);
    m_cancel->setObjectName(QStringLiteral("rename.cancel"));
    m_rename->setObjectName(QStringLiteral("rename.rename"));
    // An auto-default button takes over the default role when it gets focus; without this, tabbing
    // to Cancel would take it from Rename.
    m_cancel->setAutoDefault(false);
    m_rename->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // The button box orders its buttons by platform, while the tab order is fixed here as field,
    // Cancel, Rename.
    setTabOrder(m_field, m_cancel);
    setTabOrder(m_cancel, m_rename);
}

} // namespace quelvar
