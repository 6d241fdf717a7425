#pragma once

#include "core/Repository.h"
#include "views/sheets/Sheet.h"

#include <QCoroTask>
#include <QPointer>

namespace quelvar {

class DiffContainer;

// The working-tree diff of a repository: "<name> — working tree". Each
// presentation loads the diff once, on the utility queue; a result that
// arrives after the sheet closed is dropped (the Git work runs to its end).
// A diff Git could not produce shows as an error, never as "No changes".
class DiffSheet : public Sheet {
    Q_OBJECT
public:
    DiffSheet(const Repository &repo, QWidget *parent);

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
    static QCoro::Task<> load(QPointer<DiffSheet> self, QString folder);

    Repository m_repo;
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
