#pragma once

#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;

namespace quelvar {

class ReviewTextField;

// The window-modal sheet for the message of a commit of every changed file.
// The message is the panel's: it starts as given and every edit goes out
// through `messageChanged`; "Cancel" keeps it as typed. "Commit" (the
// default button) calls `onCommit` and stays disabled while the trimmed
// message is empty; the sheet never closes itself on "Commit". Return
// commits, Shift+Return breaks the line, Escape cancels. A notice above the
// buttons says why a commit did not run.
class CommitSheet : public QDialog {
    Q_OBJECT
public:
    CommitSheet(int fileCount, const QString &message, std::function<void()> onCommit, QWidget *parent = nullptr);

    static QString summary(int fileCount);

    QString message() const;
    QString summaryText() const;
    // The notice line; empty hides it.
    void setNotice(const QString &text);
    QString noticeText() const;
    ReviewTextField *messageField() const { return m_field; }
    QPushButton *commitButton() const { return m_commit; }
    QPushButton *cancelButton() const { return m_cancel; }

signals:
    void messageChanged(const QString &message);

private:
    void commit();
    void updateEnabled();

    QLabel *m_summary = nullptr;
    QLabel *m_notice = nullptr;
    ReviewTextField *m_field = nullptr;
    QPushButton *m_commit = nullptr;
    QPushButton *m_cancel = nullptr;
    std::function<void()> m_onCommit;
};

} // namespace quelvar
