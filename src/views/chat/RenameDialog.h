#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace quelvar {

// "Rename session": a "Name" field filled with the title, "Rename" (the
// default button) and "Cancel". It only reports; the host renames on
// accepted().
class RenameDialog : public QDialog {
    Q_OBJECT
public:
    explicit RenameDialog(const QString &name, QWidget *parent = nullptr);

    QLineEdit *field() const { return m_field; }
    QPushButton *renameButton() const { return m_rename; }
    QPushButton *cancelButton() const { return m_cancel; }

signals:
    void nameEdited(const QString &name);

private:
    QLineEdit *m_field;
    QPushButton *m_rename;
    QPushButton *m_cancel;
};

} // namespace quelvar
