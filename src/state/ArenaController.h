#pragma once

#include "services/git/Arena.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

class QThreadPool;

namespace quelvar {

class AppModel;
class ChatSession;

// A Git job that makes worktrees and may be cancelled while it runs. The
// later of its end and its cancellation removes what it made, so nothing is
// left behind, also when the GUI thread never runs again (a quit).
class PendingWorktreeJob {
public:
    // `giveUp` (AppModel::quitting()) ends the job's waits for the
    // repository's lock.
    PendingWorktreeJob(QString folder, std::shared_ptr<const std::atomic<bool>> giveUp)
        : m_folder(std::move(folder)), m_giveUp(std::move(giveUp))
    {
    }

    const std::atomic<bool> *giveUp() const { return m_giveUp.get(); }

    // In the job, after its Git work: holds `made` for the controller, or,
    // when cancelled already, removes it at once. Whether it was held.
    bool keep(const QList<GitService::ManagedWorktree> &made);
    // GUI thread, when the job's result arrives: whether the controller may
    // use it (not cancelled); what was held is then the controller's.
    bool claim();
    // GUI thread: cancels; worktrees held and not claimed are removed on
    // ArenaController::worktreeQueue().
    void cancel();

private:
    std::mutex m_mutex;
    const QString m_folder;
    const std::shared_ptr<const std::atomic<bool>> m_giveUp;
    bool m_cancelled = false;
    QList<GitService::ManagedWorktree> m_held;
};

// A competitor's result the user chose: its worktree, and the competitor
// whose short id names the worktree's folder.
struct ChosenResult {
    GitService::ManagedWorktree worktree;
    QUuid session;

    bool operator==(const ChosenResult &) const = default;
};

// The removals of an arena's worktrees asked for while an adoption's Git
// work (the commit in the chosen worktree and the merge into the checkout)
// runs, held back until that work is over, whatever ended the arena
// meanwhile (its host, its controller, the quit), also when the GUI thread
// never runs again. A merged result's worktrees all go. When the adoption
// did not merge, the user never saw why: the chosen result, and the
// results whose adoption failed before, go only as
// GitService::removeUnmergedArenaResult() decides (their branches stay
// while they hold commits of their own); the other competitors' worktrees
// go.
class RemovalsAfterAdoption {
public:
    // `unmerged` holds the result being adopted in the repository at
    // `folder`, and those whose adoption failed before: what stays unless
    // this adoption merges. `giveUp` (AppModel::quitting()) ends the
    // removals' wait for the repository's lock.
    RemovalsAfterAdoption(QString folder, QList<ChosenResult> unmerged,
                          std::shared_ptr<const std::atomic<bool>> giveUp)
        : m_folder(std::move(folder)), m_unmerged(std::move(unmerged)), m_giveUp(std::move(giveUp))
    {
    }

    // In the adoption's job, once its Git work is over, with whether the
    // result was merged: what was handed over meanwhile is queued for
    // removal on ArenaController::worktreeQueue().
    void end(bool merged);
    // GUI thread: removes `worktrees` on ArenaController::worktreeQueue()
    // once the adoption's Git work is over; at once when it is.
    void discardAfter(QList<GitService::ManagedWorktree> worktrees);

private:
    // Queues the removal of `worktrees` after the end, as its outcome says.
    void queue(QList<GitService::ManagedWorktree> worktrees, bool merged) const;

    std::mutex m_mutex;
    const QString m_folder;
    const QList<ChosenResult> m_unmerged;
    const std::shared_ptr<const std::atomic<bool>> m_giveUp;
    bool m_ended = false;
    bool m_merged = false;
    QList<GitService::ManagedWorktree> m_waiting;
};

// How the arena's competitors work: each in a Git worktree of its own (one
// result can then be merged), or read-only in the repository's checkout.
enum class ArenaMode { isolatedWorktrees, readOnly };

// The model arena of one parent session: two or three competitor sessions
// race one prompt, each in its own worktree or read-only; one isolated
// result can be adopted by merging it into the checkout. GUI thread only.
//
// Competitors are fresh sessions that belong to the controller alone: never
// in AppModel::sessions, never saved, with no owner callbacks, so they
// notify nobody and never count towards model health.
//
// Observation: each property has its own …Changed signal, emitted when the
// value really changes; conditionsChanged() follows the derived conditions
// (hasRaceStarted … canChooseResult), which are also computed on demand.
// dismissRequested() asks the host to close the arena; the host calls
// tearDown() when it goes, whatever closed it.
//
// Making and removing worktrees runs on worktreeQueue(); the adoption's Git
// work runs on the serial prompt queue, and a removal asked for while it
// runs waits for its end (RemovalsAfterAdoption). Work that outlives the
// controller (adoption, removal of the third competitor, clean-up) owns
// copies of what it needs and still finishes its Git work and shuts its
// competitors down; it then writes no state. Worktrees are removed
// through GitService::discardWorktree, but for a chosen result whose
// adoption committed it and could not merge it: every end but the user's
// own (discardAndDismiss(), the removal of the third competitor, the
// adoption of another result) keeps its branch
// (GitService::removeUnmergedArenaResult). Split by concern:
// ArenaController.cpp (state, conditions, set-up, competitors) and
// ArenaControllerRace.cpp (race, third competitor, adoption, ending).
class ArenaController final : public QObject {
    Q_OBJECT
public:
    static constexpr const char *setupFallbackError = "Model Arena could not prepare isolated worktrees.";
    static constexpr const char *thirdWorktreeError =
        "Quelvar could not create a third isolated workspace. The original two models are still ready.";
    static constexpr const char *adoptionMessagePrefix = "Use Model Arena result from ";

    ArenaController(AppModel &app, std::shared_ptr<ChatSession> parent, ArenaMode initialMode,
                    QObject *qparent = nullptr);
    // Tears the arena down unless that was done already.
    ~ArenaController() override;

    ArenaController(const ArenaController &) = delete;
    ArenaController &operator=(const ArenaController &) = delete;

    // Where arenas make and remove their worktrees. Such work may wait for
    // the repository's lock while another change of its worktrees runs (a
    // chat's worktree whose post-checkout hook takes its time), so it never
    // runs on the prompt queue, whose every job would wait behind it:
    // several run at once, one repository's wait holding back no other's.
    // The quit waits for it, after AppModel::quitting() ended its waits.
    static QThreadPool *worktreeQueue();

    const std::shared_ptr<ChatSession> &parentSession() const { return m_parent; }
    // The repository folder: the parent's repository path, also when the
    // parent works in a worktree of its own.
    QString repositoryFolder() const;

    // ---- state

    const std::shared_ptr<ChatSession> &left() const { return m_left; }
    const std::shared_ptr<ChatSession> &right() const { return m_right; }
    const std::shared_ptr<ChatSession> &third() const { return m_third; }
    const std::optional<GitService::ArenaWorktrees> &worktrees() const { return m_worktrees; }
    const std::optional<GitService::ManagedWorktree> &thirdWorktree() const { return m_thirdWorktree; }
    // A third worktree is being made.
    bool addingThird() const { return m_addingThird; }
    // The arena composer's text.
    const QString &draft() const { return m_draft; }
    void setDraft(QString draft);
    // Why isolated preparation failed; shown in place of the race.
    const std::optional<QString> &setupError() const { return m_setupError; }
    // The arena alert's text; the host clears it when the alert closes.
    const std::optional<QString> &arenaError() const { return m_arenaError; }
    void setArenaError(std::optional<QString> error);
    // The "Discard arena results?" dialog is shown.
    bool showDiscardConfirmation() const { return m_showDiscardConfirmation; }
    void setShowDiscardConfirmation(bool show);
    // The "Remove the third model?" dialog is shown.
    bool showRemoveThirdConfirmation() const { return m_showRemoveThirdConfirmation; }
    void setShowRemoveThirdConfirmation(bool show);
    // The competitor whose result is being merged.
    const std::optional<QUuid> &selectingSessionID() const { return m_selectingSessionID; }
    // The outcome is settled (adopted or discarded); clean-up has started.
    bool resolved() const { return m_resolved; }
    // Changes at most once, from isolatedWorktrees to readOnly.
    ArenaMode mode() const { return m_mode; }

    // ---- derived conditions, read live

    // A competitor has a thread or runs; stays true once it was.
    bool hasRaceStarted() const;
    bool anySessionRunning() const;
    bool canSend() const;
    bool canToggleThird() const;
    bool canChooseResult() const;

    // ---- set-up and competitors (ArenaController.cpp)

    // Makes and prepares the first two competitors; once per controller.
    void setUpSessions();
    // Switches to read-only and makes two read-only competitors at once.
    void openReadOnlyArena();
    // One competitor on `modelID`: workspace-write when isolated, read-only
    // otherwise, with the parent's wire API, approval policy and engine kind
    // and the catalog's context window of the model.
    std::shared_ptr<ChatSession> makeSession(const QString &modelID, ArenaMode mode) const;
    // The rival model for a new competitor: another provider's first model,
    // else any other model, else the parent's own.
    QString defaultModel(const QSet<QString> &excluding) const;
    // Removes both worktrees and their branches on worktreeQueue().
    void discard(const GitService::ArenaWorktrees &worktrees, const QString &repositoryFolder) const;

    // ---- race, third competitor, adoption and ending (ArenaControllerRace.cpp)

    // Sends the trimmed draft to every competitor and empties the draft.
    void sendAll();
    void stopAll();
    void addThirdCompetitor();
    void removeThirdCompetitor(bool allowStartedRace);
    // The header's third-model button: add, remove, or ask first.
    void toggleThirdCompetitor();
    // Merges this competitor's worktree into the checkout.
    void chooseResult(const std::shared_ptr<ChatSession> &competitor);
    // Done, Escape or the window's close: nothing while an adoption runs;
    // asks first once the race has started; else discards and closes.
    void requestClose();
    void discardAndDismiss();
    // Forgets the worktrees and removes them in the background.
    void cleanupWorktrees();
    // The host is done with the arena: pending set-up is cancelled,
    // competitors end and, unless the outcome is settled, every worktree is
    // removed; during an adoption, once its merge is over. Safe to call
    // again.
    void tearDown();

signals:
    void leftChanged();
    void rightChanged();
    void thirdChanged();
    void worktreesChanged();
    void thirdWorktreeChanged();
    void addingThirdChanged();
    void draftChanged();
    void setupErrorChanged();
    void arenaErrorChanged();
    void showDiscardConfirmationChanged();
    void showRemoveThirdConfirmationChanged();
    void selectingSessionIDChanged();
    void resolvedChanged();
    void modeChanged();
    void conditionsChanged();
    void dismissRequested();

private:
    struct Conditions {
        bool hasRaceStarted = false;
        bool anySessionRunning = false;
        bool canSend = false;
        bool canToggleThird = false;
        bool canChooseResult = false;
        bool operator==(const Conditions &) const = default;
    };

    template <typename T, typename U>
    void store(T &field, U &&value, void (ArenaController::*signal)())
    {
        if (field == value)
            return;
        field = std::forward<U>(value);
        emit(this->*signal)();
        reevaluate();
    }

    Conditions conditions() const;
    // Emits conditionsChanged() when a derived condition changed.
    void reevaluate();
    void setCompetitor(std::shared_ptr<ChatSession> &slot, std::shared_ptr<ChatSession> session,
                       void (ArenaController::*signal)());
    // The competitors that are set, left to right.
    QList<std::shared_ptr<ChatSession>> competitors() const;
    // Points a competitor at its worktree.
    static void placeInWorktree(ChatSession &session, const GitService::ManagedWorktree &worktree);

    void setWorktrees(std::optional<GitService::ArenaWorktrees> worktrees);
    void setThirdWorktree(std::optional<GitService::ManagedWorktree> worktree);
    void setAddingThird(bool adding);
    void setSetupError(std::optional<QString> error);
    void setSelectingSessionID(std::optional<QUuid> id);
    void setResolved(bool resolved);
    void setMode(ArenaMode mode);

    static QCoro::Task<> runSetup(QPointer<ArenaController> self, std::shared_ptr<PendingWorktreeJob> job,
                                  std::shared_ptr<ChatSession> left, std::shared_ptr<ChatSession> right,
                                  QString folder);
    static QCoro::Task<> runAddThird(QPointer<ArenaController> self, std::shared_ptr<PendingWorktreeJob> job,
                                     std::shared_ptr<ChatSession> session, QString folder, QString baseCommit);
    static QCoro::Task<> runAdoption(QPointer<ArenaController> self, std::shared_ptr<RemovalsAfterAdoption> removals,
                                     QString folder, ChosenResult chosen, QString message,
                                     QList<std::shared_ptr<ChatSession>> competitors);
    // Ends a competitor's agent: a running turn is stopped first (an
    // app-server agent hears an interrupt), then everything is shut down.
    static void endCompetitor(ChatSession &session);
    // Removes these worktrees and their branches in one job on
    // worktreeQueue(), but for the branches of the results in m_unmerged;
    // while an adoption runs, once it has ended.
    void discardAll(const QList<GitService::ManagedWorktree> &worktrees, const QString &folder) const;

    AppModel &m_app;
    // AppModel::quitting(), held: the controller may outlive the model.
    const std::shared_ptr<const std::atomic<bool>> m_quitting;
    std::shared_ptr<ChatSession> m_parent;

    std::shared_ptr<ChatSession> m_left;
    std::shared_ptr<ChatSession> m_right;
    std::shared_ptr<ChatSession> m_third;
    std::optional<GitService::ArenaWorktrees> m_worktrees;
    std::optional<GitService::ManagedWorktree> m_thirdWorktree;
    // The pending preparation and third worktree; the handles stay after
    // their jobs ended (a kept set-up handle blocks a second set-up).
    std::shared_ptr<PendingWorktreeJob> m_setupTask;
    std::shared_ptr<PendingWorktreeJob> m_thirdSetupTask;
    // The adoption under way, with the removals it holds back, until its
    // result arrives.
    std::shared_ptr<RemovalsAfterAdoption> m_adoption;
    // The chosen results whose adoption failed once they were committed:
    // their branches stay at every end but the user's own.
    QList<ChosenResult> m_unmerged;
    bool m_addingThird = false;
    QString m_draft;
    std::optional<QString> m_setupError;
    std::optional<QString> m_arenaError;
    bool m_showDiscardConfirmation = false;
    bool m_showRemoveThirdConfirmation = false;
    std::optional<QUuid> m_selectingSessionID;
    bool m_resolved = false;
    ArenaMode m_mode;

    Conditions m_conditions;
    bool m_tornDown = false;
};

} // namespace quelvar
