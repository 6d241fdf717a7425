/*
 * Puts a diff container into a sheet, either around text the caller already has or around a
 * working-tree diff that Git produces on the utility queue. The first show event starts the load;
 * for a session, a later change of its workspace state starts another. A generation number ties
 * each result to the start that asked for it, so only the newest one reaches the container.
 */
#include "views/sheets/DiffSheets.h"

#include "core/BlockingWork.h"
#include "services/git/GitService.h"
#include "state/ChatSession.h"
#include "views/components/WorkspaceNotice.h"
#include "views/sheets/DiffContainer.h"

#include <QVBoxLayout>

namespace quelvar {

namespace {

DiffContainer *fill(Sheet *sheet, DiffContainer *container)
{
    auto *column = new QVBoxLayout(sheet);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(container);
    return container;
}

} // namespace

DiffSheet::DiffSheet(const Repository &repo, QWidget *parent)
    : Sheet(QSize(DiffContainer::width, DiffContainer::height), parent), m_repo(repo)
{
    setObjectName(QStringLiteral("diff.sheet"));
    const QString title = repo.name + QStringLiteral(" \u2014 working tree");
    setWindowTitle(title);
    m_container = fill(this, new DiffContainer(title, true, QString(), [this] { dismiss(); }, this));
}

DiffSheet::DiffSheet(ChatSession &session, QWidget *parent) : DiffSheet(session.repo(), parent)
{
    m_session = &session;
    // A change before the first show needs no start, since showEvent reads the state then. A
    // dismissed sheet may live on for a while and must not begin new work.
    connect(&session, &ChatSession::workspaceStateChanged, this, [this] {
        if (m_started && !isDismissed())
            start();
    });
}

void DiffSheet::present()
{
    open();
}

void DiffSheet::showEvent(QShowEvent *event)
{
    Sheet::showEvent(event);
    // One load per presentation: the sheet never reloads while open.
    if (m_started)
        return;
    m_started = true;
    start();
}

void DiffSheet::start()
{
    // A load under way is for the folder shown until now.
    const quint64 generation = ++m_generation;
    // The constructor already put the container in its loading state, so this path needs no
    // setState.
    if (!m_session) {
        load(this, m_repo.path, generation);
        return;
    }
    // The generation has moved on by now, so a load still running cannot replace the notice.
    if (const std::optional<WorkspaceNotice> notice = WorkspaceNotice::of(*m_session)) {
        m_loading = false;
        m_container->showNotice(*notice);
        return;
    }
    m_loading = true;
    m_container->setState(true, QString());
    load(this, m_session->workingURL().toLocalFile(), generation);
}

// Static, with its arguments by value, because the sheet can be deleted while the coroutine is
// suspended; after the wait, self is tested for null before anything is read through it.
QCoro::Task<> DiffSheet::load(QPointer<DiffSheet> self, QString folder, quint64 generation)
{
    auto job = [folder] { return GitService::loadFullDiff(folder); };
    const std::optional<GitService::DiffText> result =
        co_await BlockingWork::run(BlockingWork::utilityQueue(), self.data(), std::move(job));
    // A closed sheet drops the result: it may still exist until its deferred
    // deletion runs.
    if (!result || !self || self->isDismissed() || generation != self->m_generation)
        co_return;
    self->m_loading = false;
    if (result->ok)
        self->m_container->setState(false, result->text);
    else
        self->m_container->setState(false, QString(), result->error);
    emit self->loaded();
}

DiffTextSheet::DiffTextSheet(const QString &title, const QString &diff, QWidget *parent)
    : Sheet(QSize(DiffContainer::width, DiffContainer::height), parent)
{
    setObjectName(QStringLiteral("diff.text-sheet"));
    setWindowTitle(title);
    m_container = fill(this, new DiffContainer(title, false, diff, [this] { dismiss(); }, this));
}

} // namespace quelvar
