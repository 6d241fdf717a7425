/*
 * Builds an arena's competitors and keeps its observable state, and hands worktrees between the
 * GUI thread and the worker queue. setUpSessions() either opens the read-only arena at once or
 * starts runSetup(), a coroutine that makes the worktrees on the queue and installs the
 * competitors back on the GUI thread. Setters and session signals end in reevaluate(), which
 * compares the derived conditions with the last ones announced. PendingWorktreeJob and
 * RemovalsAfterAdoption settle under a mutex which side, worker or GUI, removes a worktree, so
 * that an end of the arena at any moment leaves one owner for it.
 */
#include "state/ArenaController.h"

#include "core/BlockingWork.h"
#include "services/Diagnostics.h"
#include "services/git/GitService.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"

#include <QThreadPool>

namespace quelvar {

namespace {

// Removes the worktrees and their branches in one job, queued at once, so
// a quit that waits for the queue sees it through; one whose repository's
// lock is taken then is left to the next start's sweep. The results in
// `unmerged` among them, chosen by the user and not merged, go only as
// GitService::removeUnmergedArenaResult() decides, and a diagnostics line
// names a branch that stays. In the same job as the others' discard, which
// would otherwise find the repository's lock taken by them and, during the
// quit, give up.
void queueRemoval(QList<GitService::ManagedWorktree> worktrees, const QList<ChosenResult> &unmerged, QString folder,
                  std::shared_ptr<const std::atomic<bool>> giveUp)
{
    // Moves the chosen results out of the plain list. With worktrees {L, R, T} and `unmerged` {R},
    // L and T are discarded and R is treated as a result to keep; an unmerged result that is not
    // in `worktrees` is left alone.
    QList<ChosenResult> keeping;
    for (const ChosenResult &result : unmerged) {
        if (worktrees.removeAll(result.worktree) > 0)
            keeping.append(result);
    }
    if (worktrees.isEmpty() && keeping.isEmpty())
        return;
    // The job owns its lists, the folder and a share of the quit flag, so it may run after the
    // controller and the application model are gone.
    ArenaController::worktreeQueue()->start([worktrees = std::move(worktrees), keeping = std::move(keeping),
                                             folder = std::move(folder), giveUp = std::move(giveUp)] {
        for (const GitService::ManagedWorktree &worktree : worktrees)
            GitService::discardWorktree(folder, worktree, giveUp.get());
        for (const ChosenResult &result : keeping) {
            if (GitService::removeUnmergedArenaResult(folder, result.worktree, result.session, giveUp.get()))
                Diagnostics::record(
                    QStringLiteral("kept the branch %1 of the chosen arena result, which was not merged into %2")
                        .arg(result.worktree.branch, folder));
        }
    });
}

} // namespace

QThreadPool *ArenaController::worktreeQueue()
{
    // Made on first use and shared by the controllers, so work of an arena that has closed can
    // still finish here.
    static QThreadPool *const pool = BlockingWork::makeQueue(".arena-worktrees", 8);
    return pool;
}

// ---- pending worktree jobs

bool PendingWorktreeJob::keep(const QList<GitService::ManagedWorktree> &made)
{
    {
        // Only the decision is made under the lock. The Git removal below runs after it is
        // released, so cancel() on the GUI thread does not wait for Git.
        std::lock_guard lock(m_mutex);
        if (!m_cancelled) {
            m_held = made;
            return true;
        }
    }
    // Still inside the job, so on the worktree queue already.
    for (const GitService::ManagedWorktree &worktree : made)
        GitService::discardWorktree(m_folder, worktree, m_giveUp.get());
    return false;
}

bool PendingWorktreeJob::claim()
{
    std::lock_guard lock(m_mutex);
    // Forgetting the list passes ownership on: a later cancel() finds nothing to remove, and the
    // caller must see to the worktrees from here. After a cancellation the list is empty already.
    m_held.clear();
    return !m_cancelled;
}

void PendingWorktreeJob::cancel()
{
    QList<GitService::ManagedWorktree> orphans;
    {
        // Flag and list change under one lock. If keep() came first, its worktrees are taken here;
        // if it comes later, it sees the flag and removes them itself. A repeated call swaps out
        // an empty list and queues no job.
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        orphans.swap(m_held);
    }
    // No chosen result can be among these: they were never claimed, so no competitor has worked in
    // them.
    queueRemoval(std::move(orphans), {}, m_folder, m_giveUp);
}

// ---- the removals an adoption holds back

void RemovalsAfterAdoption::end(bool merged)
{
    QList<GitService::ManagedWorktree> waiting;
    {
        // The outcome is stored together with the flag, so discardAfter() cannot see the end
        // without knowing whether the merge succeeded.
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_merged = merged;
        waiting.swap(m_waiting);
    }
    queue(std::move(waiting), merged);
}

void RemovalsAfterAdoption::discardAfter(QList<GitService::ManagedWorktree> worktrees)
{
    bool merged = false;
    {
        std::lock_guard lock(m_mutex);
        // Shares its lock with end(): a list is either waiting before end() swaps it out, or finds
        // the flag set here and is queued directly. None is stranded or queued twice.
        if (!m_ended) {
            m_waiting.append(std::move(worktrees));
            return;
        }
        merged = m_merged;
    }
    queue(std::move(worktrees), merged);
}

void RemovalsAfterAdoption::queue(QList<GitService::ManagedWorktree> worktrees, bool merged) const
{
    // After a merge the empty list sends the chosen worktree down the plain discard path with the
    // others.
    queueRemoval(std::move(worktrees), merged ? QList<ChosenResult>() : m_unmerged, m_folder, m_giveUp);
}

// ---- construction and state

ArenaController::ArenaController(AppModel &app, std::shared_ptr<ChatSession> parent, ArenaMode initialMode,
                                 QObject *qparent)
    : QObject(qparent), m_app(app), m_quitting(app.quitting()), m_parent(std::move(parent)), m_mode(initialMode)
{
    // The key and the agent runtime decide whether anything can be sent.
    connect(&m_app, &AppModel::hasKeyChanged, this, &ArenaController::reevaluate);
    connect(&m_app, &AppModel::runtimeStatusChanged, this, &ArenaController::reevaluate);
    connect(&m_app, &AppModel::resolvedCodexPathChanged, this, &ArenaController::reevaluate);
    m_app.registerArena(this);
    // The baseline for reevaluate(): conditionsChanged() is first emitted when something differs
    // from the state at construction.
    m_conditions = conditions();
}

ArenaController::~ArenaController()
{
    // Nobody listens any more, and the application model may be gone: the
    // teardown uses only what the controller holds.
    blockSignals(true);
    tearDown();
}

QString ArenaController::repositoryFolder() const
{
    return m_parent->repo().path;
}

// Like the setters below, goes through store(): an equal value emits nothing; a new one is stored
// first, then announced by its own signal, then the derived conditions are recomputed.
void ArenaController::setDraft(QString draft)
{
    store(m_draft, std::move(draft), &ArenaController::draftChanged);
}

void ArenaController::setArenaError(std::optional<QString> error)
{
    store(m_arenaError, std::move(error), &ArenaController::arenaErrorChanged);
}

void ArenaController::setShowDiscardConfirmation(bool show)
{
    store(m_showDiscardConfirmation, show, &ArenaController::showDiscardConfirmationChanged);
}

void ArenaController::setShowRemoveThirdConfirmation(bool show)
{
    store(m_showRemoveThirdConfirmation, show, &ArenaController::showRemoveThirdConfirmationChanged);
}

void ArenaController::setWorktrees(std::optional<GitService::ArenaWorktrees> worktrees)
{
    store(m_worktrees, std::move(worktrees), &ArenaController::worktreesChanged);
}

void ArenaController::setThirdWorktree(std::optional<GitService::ManagedWorktree> worktree)
{
    store(m_thirdWorktree, std::move(worktree), &ArenaController::thirdWorktreeChanged);
}

// While set, sending and toggling the third competitor are refused, but choosing a result is not.
void ArenaController::setAddingThird(bool adding)
{
    store(m_addingThird, adding, &ArenaController::addingThirdChanged);
}

void ArenaController::setSetupError(std::optional<QString> error)
{
    store(m_setupError, std::move(error), &ArenaController::setupErrorChanged);
}

// While an id is set, sending, toggling the third competitor and choosing another result are all
// refused.
void ArenaController::setSelectingSessionID(std::optional<QUuid> id)
{
    store(m_selectingSessionID, std::move(id), &ArenaController::selectingSessionIDChanged);
}

void ArenaController::setResolved(bool resolved)
{
    store(m_resolved, resolved, &ArenaController::resolvedChanged);
}

void ArenaController::setMode(ArenaMode mode)
{
    store(m_mode, mode, &ArenaController::modeChanged);
}

void ArenaController::setCompetitor(std::shared_ptr<ChatSession> &slot, std::shared_ptr<ChatSession> session,
                                    void (ArenaController::*signal)())
{
    // Installing the same session again must not connect its signals a second time.
    if (slot == session)
        return;
    // The old session is shared and may live on elsewhere; its signals must no longer reach this
    // controller.
    if (slot)
        disconnect(slot.get(), nullptr, this, nullptr);
    slot = std::move(session);
    if (slot) {
        // These three values feed the derived conditions, which would go stale without the
        // connections.
        connect(slot.get(), &ChatSession::statusChanged, this, &ArenaController::reevaluate);
        connect(slot.get(), &ChatSession::threadIdChanged, this, &ArenaController::reevaluate);
        connect(slot.get(), &ChatSession::workspacePreparationInProgressChanged, this,
                &ArenaController::reevaluate);
    }
    emit(this->*signal)();
    reevaluate();
}

QList<std::shared_ptr<ChatSession>> ArenaController::competitors() const
{
    QList<std::shared_ptr<ChatSession>> out;
    // Unset slots are skipped, so the list is empty before set-up and the conditions built on it
    // are false.
    for (const std::shared_ptr<ChatSession> &session : {m_left, m_right, m_third}) {
        if (session)
            out.append(session);
    }
    return out;
}

// ---- derived conditions

bool ArenaController::hasRaceStarted() const
{
    for (const std::shared_ptr<ChatSession> &session : competitors()) {
        // The thread id keeps this true after the turn has ended; the status covers a first turn
        // that has no thread yet.
        if (session->threadId() || session->status() == SessionStatus::running)
            return true;
    }
    return false;
}

bool ArenaController::anySessionRunning() const
{
    for (const std::shared_ptr<ChatSession> &session : competitors()) {
        if (session->status() == SessionStatus::running)
            return true;
    }
    return false;
}

bool ArenaController::canSend() const
{
    if (!m_app.canStartAgentTurn())
        return false;
    // Competitors must not start before their worktrees exist. In the read-only arena there are
    // none to wait for.
    if (m_mode == ArenaMode::isolatedWorktrees && !m_worktrees)
        return false;
    // The first two competitors are required, the third is optional. A running competitor does not
    // block sending here.
    if (!m_left || !m_right || m_left->workspacePreparationInProgress() ||
        m_right->workspacePreparationInProgress())
        return false;
    if (m_third && m_third->workspacePreparationInProgress())
        return false;
    return !m_addingThird && !m_selectingSessionID;
}

bool ArenaController::canToggleThird() const
{
    if (m_addingThird || m_selectingSessionID)
        return false;
    // An existing third may go whenever nothing runs, also after a race; a new one may join only
    // before the start, so it cannot miss a prompt the others have had.
    return m_third ? !anySessionRunning() : !hasRaceStarted();
}

bool ArenaController::canChooseResult() const
{
    return m_mode == ArenaMode::isolatedWorktrees && hasRaceStarted() && !anySessionRunning() && m_worktrees &&
           !m_selectingSessionID;
}

ArenaController::Conditions ArenaController::conditions() const
{
    return {hasRaceStarted(), anySessionRunning(), canSend(), canToggleThird(), canChooseResult()};
}

void ArenaController::reevaluate()
{
    // The destructor blocks signals before its teardown. Going on would compute canSend() through
    // m_app, which may be gone by then.
    if (signalsBlocked())
        return;
    const Conditions now = conditions();
    if (now == m_conditions)
        return;
    // Stored before the signal, so a slot that changes state and re-enters compares with the new
    // values.
    m_conditions = now;
    emit conditionsChanged();
}

// ---- set-up

void ArenaController::setUpSessions()
{
    // Once per controller: a kept set-up handle blocks a second run too.
    if (m_left || m_setupTask || m_tornDown)
        return;
    if (m_mode == ArenaMode::readOnly) {
        openReadOnlyArena();
        return;
    }
    const QString parentModel = m_parent->modelID();
    // Made before the worktrees because their ids go into the preparation. They stay out of m_left
    // and m_right until they have a place to work.
    std::shared_ptr<ChatSession> left = makeSession(parentModel, ArenaMode::isolatedWorktrees);
    std::shared_ptr<ChatSession> right = makeSession(defaultModel({parentModel}), ArenaMode::isolatedWorktrees);
    auto job = std::make_shared<PendingWorktreeJob>(repositoryFolder(), m_quitting);
    // Must be set before the coroutine runs: openReadOnlyArena() cancels through it, and
    // runSetup() later compares it with its own job.
    m_setupTask = job;
    runSetup(QPointer<ArenaController>(this), job, std::move(left), std::move(right), repositoryFolder());
}

// Static, with its parameters by value, so the coroutine keeps the job, sessions and folder alive
// without the controller. `self` must be tested again after each co_await, as the controller may
// be destroyed during the wait.
QCoro::Task<> ArenaController::runSetup(QPointer<ArenaController> self, std::shared_ptr<PendingWorktreeJob> job,
                                        std::shared_ptr<ChatSession> left, std::shared_ptr<ChatSession> right,
                                        QString folder)
{
    // Runs on a worker thread, so it captures the ids and not the sessions. When keep() refuses,
    // the worktrees are removed already and the result must not name them.
    auto prepare = [job, folder, leftID = left->id(), rightID = right->id()] {
        GitService::ArenaPreparation prep = GitService::prepareArenaWorktrees(folder, leftID, rightID, job->giveUp());
        if (prep.worktrees && !job->keep({prep.worktrees->left, prep.worktrees->right}))
            prep.worktrees.reset();
        return prep;
    };
    auto preparing = BlockingWork::run(ArenaController::worktreeQueue(), std::move(prepare));
    const GitService::ArenaPreparation prep = co_await preparing;
    // A cancelled preparation's worktrees were removed by the job or by the
    // cancellation, whichever came later.
    if (!self || !job->claim())
        co_return;

    if (!prep.worktrees) {
        // A checkout that has changes by now gets the read-only arena
        // without a word; any other failure is shown.
        auto countChanges = [folder] { return GitService::changedFileCount(folder) > 0; };
        auto counting = BlockingWork::run(BlockingWork::utilityQueue(), std::move(countChanges));
        const bool changed = co_await counting;
        // The arena may have changed during this second wait. If openReadOnlyArena() ran
        // meanwhile, it reset m_setupTask, and going on would replace its competitors or show an
        // error over them.
        if (!self || self->m_tornDown || self->m_setupTask != job)
            co_return;
        if (changed)
            self->openReadOnlyArena();
        else
            self->setSetupError(prep.error.value_or(QString::fromUtf8(setupFallbackError)));
        co_return;
    }

    // Worktrees first, then each session's path, then the slots: a listener of leftChanged() or
    // rightChanged() finds a competitor already in place. canSend() stays false until the right
    // one is set.
    self->setWorktrees(prep.worktrees);
    placeInWorktree(*left, prep.worktrees->left);
    placeInWorktree(*right, prep.worktrees->right);
    self->setCompetitor(self->m_left, std::move(left), &ArenaController::leftChanged);
    self->setCompetitor(self->m_right, std::move(right), &ArenaController::rightChanged);
}

void ArenaController::placeInWorktree(ChatSession &session, const GitService::ManagedWorktree &worktree)
{
    session.setWorktreePath(worktree.path);
    session.setBranch(worktree.branch);
    // canSend() refuses while this flag is set on any competitor.
    session.setWorkspacePreparationInProgress(false);
    session.refreshRepoMeta();
}

void ArenaController::openReadOnlyArena()
{
    if (m_tornDown)
        return;
    // Cancelling removes worktrees that are held and not yet claimed. When runSetup() itself calls
    // this, the job is claimed and empty, so nothing is removed. With the handle gone, m_left
    // blocks a second set-up.
    if (m_setupTask) {
        m_setupTask->cancel();
        m_setupTask.reset();
    }
    setSetupError(std::nullopt);
    // Before the competitors, so that canSend() no longer asks for worktrees when they are
    // installed.
    setMode(ArenaMode::readOnly);
    const QString parentModel = m_parent->modelID();
    std::shared_ptr<ChatSession> left = makeSession(parentModel, ArenaMode::readOnly);
    std::shared_ptr<ChatSession> right = makeSession(defaultModel({parentModel}), ArenaMode::readOnly);
    setCompetitor(m_left, std::move(left), &ArenaController::leftChanged);
    setCompetitor(m_right, std::move(right), &ArenaController::rightChanged);
}

// ---- competitors

std::shared_ptr<ChatSession> ArenaController::makeSession(const QString &modelID, ArenaMode mode) const
{
    // Nothing is installed: no owner hears of the session.
    const SandboxMode sandbox =
        mode == ArenaMode::isolatedWorktrees ? SandboxMode::workspaceWrite : SandboxMode::readOnly;
    return std::make_shared<ChatSession>(m_parent->repo(), modelID, sandbox, m_parent->wireAPI(),
                                         m_parent->approvalPolicy(), m_parent->engineKind(),
                                         m_app.catalogContextWindow(modelID));
}

QString ArenaController::defaultModel(const QSet<QString> &excluding) const
{
    // With a catalog of a/1, a/2 and b/1 from providers a and b, excluding a/1 rules out provider
    // a and gives b/1. Without b/1 the second pass gives a/2; with a/1 alone the parent's model is
    // returned. An excluded id that the catalog lacks rules out no provider.
    const QList<BrenvaldiumModel> &catalog = m_app.models();
    QSet<QString> excludedProviders;
    for (const BrenvaldiumModel &model : catalog) {
        if (excluding.contains(model.id))
            excludedProviders.insert(model.provider());
    }
    for (const BrenvaldiumModel &model : catalog) {
        if (!excluding.contains(model.id) && !excludedProviders.contains(model.provider()))
            return model.id;
    }
    for (const BrenvaldiumModel &model : catalog) {
        if (!excluding.contains(model.id))
            return model.id;
    }
    return m_parent->modelID();
}

void ArenaController::discard(const GitService::ArenaWorktrees &worktrees, const QString &repositoryFolder) const
{
    // Goes through discardAll(), so a running adoption holds this removal back too.
    discardAll({worktrees.left, worktrees.right}, repositoryFolder);
}

// The hand-over passes neither `folder` nor m_unmerged, as the adoption's object holds its own
// copies. If its Git work is over but its result has not arrived yet, discardAfter() queues the
// removal at once.
void ArenaController::discardAll(const QList<GitService::ManagedWorktree> &worktrees, const QString &folder) const
{
    // A worktree goes only after the merge of an adoption under way: the
    // chosen one must stay until it is merged, and the others were made
    // to be compared with it.
    if (m_adoption)
        m_adoption->discardAfter(worktrees);
    else
        queueRemoval(worktrees, m_unmerged, folder, m_quitting);
}

} // namespace quelvar
