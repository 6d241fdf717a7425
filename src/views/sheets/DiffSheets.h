#pragma once

#include "core/Repository.h"
#include "views/sheets/Sheet.h"

#include <QCoroTask>
#include <QPointer>

namespace quelvar {

class ChatSession;
class DiffContainer;

// The working-tree diff of a repository: "<name> — working tree". Each
// presentation loads the diff once, on the utility queue; a result that
// arrives after the sheet closed is dropped (the Git work runs to its end).
// A diff Git could not produce shows as an error, never as "No changes".
//
// Made for a session, the sheet diffs the session's own folder (its
// worktree): while that is being made, could not be made or is gone it says
// so and runs no Git at all, and it loads once more when the folder's state
// changes while it is open.
class DiffSheet : public Sheet {
    Q_OBJECT
public:
    DiffSheet(const Repository &repo, QWidget *parent);
    DiffSheet(ChatSession &session, QWidget *parent);

    DiffContainer *container() const { return m_container; }
    // True until the load's result is shown.
    bool loading() const { return m_loading; }

    // Shows the sheet; its load starts when it is first shown (also when a
    // host calls open()).
    void present();

signals:
    // The load's result was shown.
    void loaded();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void start();
    static QCoro::Task<> load(QPointer<DiffSheet> self, QString folder, quint64 generation);

    Repository m_repo;
    QPointer<ChatSession> m_session;
    quint64 m_generation = 0;
    DiffContainer *m_container = nullptr;
    bool m_loading = true;
    bool m_started = false;
};

// A diff the caller already has, under its own title; never a spinner.
class DiffTextSheet : public Sheet {
    Q_OBJECT
public:
    DiffTextSheet(const QString &title, const QString &diff, QWidget *parent);

    DiffContainer *container() const { return m_container; }

private:
    DiffContainer *m_container = nullptr;
};

} // namespace quelvar
