/*
 * Asks for one folder in a blocking dialog that starts at the home folder; cancelling it, or an
 * empty selection, gives no value.
 */
#include "views/shell/FolderDialogPicker.h"

#include <QDir>
#include <QFileDialog>

namespace quelvar {

std::optional<QString> FolderDialogPicker::chooseFolder(const QString &prompt, const QString &message)
{
    // `message` becomes the window title, `prompt` the accept button's label.
    QFileDialog dialog(m_window, message, QDir::homePath());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, prompt);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

} // namespace quelvar
