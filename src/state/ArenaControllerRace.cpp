#include "state/ArenaController.h"

#include "core/BlockingWork.h"
#include "core/ShortModelName.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"

namespace quelvar {

// ---- the race

void ArenaController::sendAll()
{
    if (m_tornDown)
        return;
    const std::optional<QString> apiKey = m_app.apiKey();
    if (!apiKey)
        return;
    const std::optional<QString> codexPath = m_app.resolvedCodexPath();
    if (!codexPath || codexPath->isEmpty())
        return;
    if (!m_left || !m_right)
        return;
    if (anySessionRunning() || !canSend())
        return;
    const QString prompt = m_draft.trimmed();
    if (prompt.isEmpty())
        return;
    // Every competitor gets the same text; the draft stays when none took it.
    bool sent = false;
    for (const std::shared_ptr<ChatSession> &session : competitors())
        sent = session->send(prompt, {}, *apiKey, *codexPath) || sent;
    if (sent)
        setDraft(QString());
}

void ArenaController::stopAll()
{
    for (const std::shared_ptr<ChatSession> &session : competitors())
        session->stop();
}

// ---- the third competitor

void ArenaController::addThirdCompetitor()
{
    if (m_tornDown || !canToggleThird() || m_third || !m_left || !m_right)
        return;
    // The first two may have changed model in their panes before the race.
    std::shared_ptr<ChatSession> session =
        makeSession(defaultModel({m_left->modelID(), m_right->modelID()}), m_mode);
    if (m_mode == ArenaMode::readOnly) {
        setCompetitor(m_third, std::move(session), &ArenaController::thirdChanged);
        return;
    }
    if (!m_worktrees)
        return;
    setAddingThird(true);
    session->setWorkspacePreparationInProgress(true);
    auto job = std::make_shared<PendingWorktreeJob>(repositoryFolder(), m_quitting);
    m_thirdSetupTask = job;
    runAddThird(QPointer<ArenaController>(this), job, std::move(session), repositoryFolder(),
                m_worktrees->baseCommit);
}

QCoro::Task<> ArenaController::runAddThird(QPointer<ArenaController> self, std::shared_ptr<PendingWorktreeJob> job,
                                           std::shared_ptr<ChatSession> session, QString folder, QString baseCommit)
{
    auto create = [job, folder, baseCommit, id = session->id()] {
        std::optional<GitService::ManagedWorktree> made =
            GitService::createArenaWorktree(folder, id, baseCommit, job->giveUp());
        if (made && !job->keep({*made}))
            made.reset();
        return made;
    };
    auto creating = BlockingWork::run(ArenaController::worktreeQueue(), std::move(create));
    const std::optional<GitService::ManagedWorktree> worktree = co_await creating;
    if (!self || !job->claim())
        co_return;

    self->setAddingThird(false);
    self->m_thirdSetupTask.reset();
    if (!worktree) {
        self->setArenaError(QString::fromUtf8(thirdWorktreeError));
        co_return;
    }
    self->setThirdWorktree(worktree);
    placeInWorktree(*session, *worktree);
    self->setCompetitor(self->m_third, std::move(session), &ArenaController::thirdChanged);
}

void ArenaController::removeThirdCompetitor(bool allowStartedRace)
{
    if (!m_third || m_addingThird || anySessionRunning() || m_selectingSessionID)
        return;
    if (hasRaceStarted() && !allowStartedRace)
        return;
    endCompetitor(*m_third);
    setCompetitor(m_third, nullptr, &ArenaController::thirdChanged);
    if (m_thirdWorktree) {
        const GitService::ManagedWorktree worktree = *m_thirdWorktree;
        setThirdWorktree(std::nullopt);
        // The user chose to discard its result, also one that was not
        // merged.
        m_unmerged.removeIf([&](const ChosenResult &result) { return result.worktree == worktree; });
        discardAll({worktree}, repositoryFolder());
    }
}

void ArenaController::toggleThirdCompetitor()
{
    if (!canToggleThird())
        return;
    if (!m_third)
        addThirdCompetitor();
    else if (hasRaceStarted())
        setShowRemoveThirdConfirmation(true);
    else
        removeThirdCompetitor(false);
}

// ---- adoption

void ArenaController::chooseResult(const std::shared_ptr<ChatSession> &competitor)
{
    if (m_tornDown || !competitor || !canChooseResult() || !m_worktrees)
        return;
    std::optional<GitService::ManagedWorktree> chosen;
    if (m_left && competitor->id() == m_left->id())
        chosen = m_worktrees->left;
    else if (m_right && competitor->id() == m_right->id())
        chosen = m_worktrees->right;
    else if (m_third && competitor->id() == m_third->id())
        chosen = m_thirdWorktree;
    if (!chosen)
        return;

    setSelectingSessionID(competitor->id());
    const QString message = QString::fromUtf8(adoptionMessagePrefix) + shortModelName(competitor->modelID());
    const ChosenResult result{*chosen, competitor->id()};
    // Unless this one merges, it stays at an end meanwhile, as do those
    // that were not merged before.
    QList<ChosenResult> unmerged{result};
    for (const ChosenResult &earlier : std::as_const(m_unmerged)) {
        if (earlier.worktree != result.worktree)
            unmerged.append(earlier);
    }
    m_adoption = std::make_shared<RemovalsAfterAdoption>(repositoryFolder(), std::move(unmerged), m_quitting);
    runAdoption(QPointer<ArenaController>(this), m_adoption, repositoryFolder(), result, message, competitors());
}

QCoro::Task<> ArenaController::runAdoption(QPointer<ArenaController> self,
                                           std::shared_ptr<RemovalsAfterAdoption> removals, QString folder,
                                           ChosenResult chosen, QString message,
                                           QList<std::shared_ptr<ChatSession>> competitors)
{
    // The removals asked for meanwhile are queued by the Git job itself, so
    // they follow the merge also when this coroutine never resumes (a quit).
    // Whether a result that was not merged holds commits of its own is
    // asked before they run.
    auto integrate = [removals, folder, worktree = chosen.worktree, message] {
        const GitOutcome outcome = GitService::integrateArenaResult(folder, worktree, message);
        const bool committed = !outcome.ok && GitService::arenaResultHoldsCommits(folder, worktree);
        removals->end(outcome.ok);
        return std::pair{outcome, committed};
    };
    auto integrating = BlockingWork::run(BlockingWork::promptQueue(), std::move(integrate));
    const auto [outcome, committed] = co_await integrating;
    if (!self) {
        // The controller went while Git worked; its teardown handed the
        // removal of every worktree to the held-back removals, queued once
        // the merge was over. The competitors end here too, whatever the
        // outcome.
        for (const std::shared_ptr<ChatSession> &session : competitors)
            endCompetitor(*session);
        co_return;
    }
    self->m_adoption.reset();
    if (self->m_tornDown) {
        // Its host is gone; the teardown ended the competitors and handed
        // the worktrees to the held-back removals.
        if (outcome.ok)
            self->m_parent->refreshRepoMeta();
        co_return;
    }
    if (!outcome.ok) {
        // Everything stays, so the user can choose again or discard; a
        // result committed for the adoption keeps its branch at any end
        // the user did not choose.
        self->m_unmerged.removeAll(chosen);
        if (committed)
            self->m_unmerged.append(chosen);
        self->setSelectingSessionID(std::nullopt);
        self->setArenaError(outcome.detail);
        co_return;
    }
    self->setResolved(true);
    for (const std::shared_ptr<ChatSession> &session : competitors)
        endCompetitor(*session);
    // The merge is over: the worktrees go now, also those of results that
    // were not merged before: the user chose this one.
    self->m_unmerged.clear();
    self->cleanupWorktrees();
    self->m_parent->refreshRepoMeta();
    emit self->dismissRequested();
}

// ---- ending

void ArenaController::requestClose()
{
    // While a result is being merged nothing may be discarded.
    if (m_selectingSessionID)
        return;
    if (m_resolved) {
        emit dismissRequested();
        return;
    }
    if (hasRaceStarted())
        setShowDiscardConfirmation(true);
    else
        discardAndDismiss();
}

void ArenaController::discardAndDismiss()
{
    if (m_selectingSessionID)
        return;
    setShowDiscardConfirmation(false);
    setResolved(true);
    for (const std::shared_ptr<ChatSession> &session : competitors())
        endCompetitor(*session);
    // The user's own answer: results that were not merged go too.
    m_unmerged.clear();
    cleanupWorktrees();
    emit dismissRequested();
}

void ArenaController::cleanupWorktrees()
{
    QList<GitService::ManagedWorktree> removing;
    if (m_worktrees)
        removing << m_worktrees->left << m_worktrees->right;
    if (m_thirdWorktree)
        removing << *m_thirdWorktree;
    setWorktrees(std::nullopt);
    setThirdWorktree(std::nullopt);
    discardAll(removing, repositoryFolder());
}

void ArenaController::tearDown()
{
    m_tornDown = true;
    if (m_setupTask)
        m_setupTask->cancel();
    if (m_thirdSetupTask)
        m_thirdSetupTask->cancel();
    for (const std::shared_ptr<ChatSession> &session : competitors())
        endCompetitor(*session);
    if (!m_resolved)
        cleanupWorktrees();
}

void ArenaController::endCompetitor(ChatSession &session)
{
    if (session.status() == SessionStatus::running)
        session.stop();
    session.shutdown();
}

} // namespace quelvar
