#pragma once

#include "core/KeyStatus.h"

#include <QCoroTask>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

class QLineEdit;

class QPushButton;

namespace quelvar {

class AppModel;
class SymbolLabel;

// The Account tab: where the API key comes from, replacing the stored key,
// checking the current key against the gateway, billing, and signing out.
// It keeps no key of its own; the field's text is never logged.
class AccountSettings : public QWidget {
    Q_OBJECT
public:
    // What the status line reports: the last save or check made here.
    struct Status {
        KeyStatus check = KeyStatus::unchecked();
        // The last action was a successful save (not a check).
        bool saved = false;
    };

    explicit AccountSettings(AppModel &app, QWidget *parent = nullptr);

    const Status &status() const { return m_status; }
    // The question asked before signing out stops running turns; null when
    // none is open.
    QMessageBox *signOutQuestion() const { return m_question; }

private:
    static QCoro::Task<> check(QPointer<AccountSettings> self, QString key, int generation);
    void save();
    void verify();
    void requestSignOut();
    void setStatus(Status status);
    void showKeySource();

    AppModel &m_app;
    SymbolLabel *m_source;
    QLineEdit *m_newKey;
    QPushButton *m_save;
    QPushButton *m_verify;
    SymbolLabel *m_statusLine;
    QPushButton *m_signOut;
    QPointer<QMessageBox> m_question;
    Status m_status;
    int m_generation = 0;
};

} // namespace quelvar
