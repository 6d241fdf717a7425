#pragma once

#include "core/SessionSnapshot.h"
#include "services/git/WorktreeSweep.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace quelvar {

class AppModel;
class ChatSession;

// What the application model needs from the world around it, as small
// interfaces: the windows, the notification back-end and the companion host
// live in higher layers and fill these in; tests hand in fakes. Every member
// is used on the GUI thread.

// Lets the user choose one folder (a modal folder dialog in the application).
class FolderPicker {
public:
    virtual ~FolderPicker() = default;
    // `prompt` is the confirming button's title, `message` the text shown
    // above the folders. The chosen folder's path; none when cancelled.
    virtual std::optional<QString> chooseFolder(const QString &prompt, const QString &message) = 0;
};

// Posts the "turn finished" notifications and reports clicks on them.
class TurnNotifier {
public:
    virtual ~TurnNotifier() = default;
    // Called once at start-up: sets up the back-end and its activation reset.
    virtual void start() = 0;
    // A click on a notification hands its session's id to `handler`.
    virtual void setOpenSessionHandler(std::function<void(const QUuid &sessionID)> handler) = 0;
    // A session's turn ended (failed: it ended without an automatic retry).
    virtual void turnFinished(const ChatSession &session, bool failed) = 0;
};

// The companion host as the application model owns it.
class CompanionService {
public:
    virtual ~CompanionService() = default;
    // The user's companion-access switch.
    virtual bool isEnabled() const = 0;
    // Starts listening when enabled and not already listening.
    virtual void start() = 0;
    // The number of authenticated companion connections.
    virtual qint64 clientCount() const { return 0; }
    // Calls `observer` on `context`'s thread after each change of
    // clientCount(), for as long as `context` lives.
    virtual void observeClientCount(QObject *context, std::function<void()> observer)
    {
        Q_UNUSED(context);
        Q_UNUSED(observer);
    }
};

// Where sessions are stored. The standard one is the session store on disk
// plus the folder of spilled command output.
class SessionStorage {
public:
    virtual ~SessionStorage() = default;

    // Every readable stored session, in list order. Synchronous.
    virtual QList<SessionSnapshot> load() = 0;
    // Queued, in call order; each returns at once.
    virtual void saveSession(const SessionSnapshot &snapshot) = 0;
    virtual void saveOrder(const QList<QUuid> &ids) = 0;
    virtual void deleteSession(const QUuid &id) = 0;
    virtual void deleteOutputs(const QUuid &sessionID) = 0;
    // Writes every snapshot and their order after everything queued before;
    // returns when done.
    virtual void saveAll(const QList<SessionSnapshot> &snapshots) = 0;
    // Returns when every queued write has run.
    virtual void waitUntilIdle() = 0;
    // Runs `job` in call order with the writes and deletes: after
    // everything queued before it, before everything queued after. The
    // standard store runs it on its own thread; one that does not queue
    // runs it at once.
    virtual void runInOrder(std::function<void()> job) { job(); }
    // Queues the snapshot as saveSession() does and resolves once it, and
    // everything queued before, is written. This one waits on the calling
    // thread; the standard store waits off it.
    virtual QCoro::Task<> saveSessionDurably(SessionSnapshot snapshot)
    {
        saveSession(snapshot);
        waitUntilIdle();
        co_return;
    }

    static std::shared_ptr<SessionStorage> standard();
};

// A session storage that hands every call to another one: the base of a
// wrapper, which overrides only what it changes. Whatever the wrapped store
// does (the standard one's durable save off the calling thread) holds for the
// wrapper too.
class ForwardingSessionStorage : public SessionStorage {
public:
    explicit ForwardingSessionStorage(std::shared_ptr<SessionStorage> inner) : m_inner(std::move(inner)) {}

    QList<SessionSnapshot> load() override { return m_inner->load(); }
    void saveSession(const SessionSnapshot &snapshot) override { m_inner->saveSession(snapshot); }
    void saveOrder(const QList<QUuid> &ids) override { m_inner->saveOrder(ids); }
    void deleteSession(const QUuid &id) override { m_inner->deleteSession(id); }
    void deleteOutputs(const QUuid &sessionID) override { m_inner->deleteOutputs(sessionID); }
    void saveAll(const QList<SessionSnapshot> &snapshots) override { m_inner->saveAll(snapshots); }
    void waitUntilIdle() override { m_inner->waitUntilIdle(); }
    void runInOrder(std::function<void()> job) override { m_inner->runInOrder(std::move(job)); }
    QCoro::Task<> saveSessionDurably(SessionSnapshot snapshot) override
    {
        return saveDurablyIn(m_inner, std::move(snapshot));
    }

protected:
    SessionStorage &inner() const { return *m_inner; }

private:
    // Keeps the wrapped store alive until its save is done.
    static QCoro::Task<> saveDurablyIn(std::shared_ptr<SessionStorage> store, SessionSnapshot snapshot)
    {
        co_await store->saveSessionDurably(std::move(snapshot));
    }


    std::shared_ptr<SessionStorage> m_inner;
};

// Everything the application model reaches outside itself. An empty member
// means the real one.
struct AppModelPorts {
    // The user-defaults store (openUserDefaults()).
    std::function<std::unique_ptr<QSettings>()> defaults;
    // Start-up and quit services: the one-time migration, the reliability
    // monitor's start and its clean-exit mark.
    std::function<void()> runMigration;
    std::function<void()> startReliabilityMonitor;
    std::function<void()> markCleanExit;
    // The telemetry opt-in switch (stores the flag, drops or sends the queue).
    std::function<void(bool enabled)> setTelemetryEnabled;
    // Registers `handler` to run once when the application is about to quit
    // (the standard one: QCoreApplication::aboutToQuit, which a termination
    // signal reaches through quit()). The registration lasts for the process.
    std::function<void(std::function<void()> handler)> onTermination;
    // Removes the managed worktrees no session refers to, given the worktree
    // paths the stored sessions hold (each with its session's repository)
    // and the repositories the application knows (the standard one,
    // GitService::sweepLeftoverWorktrees, lists them at once and removes
    // them in the background), after finishing the confirmed removals on
    // record; `giveUp` is set once the quit's deadline has passed.
    std::function<void(const QList<GitService::HeldWorktree> &referenced, const QStringList &repositories,
                       std::shared_ptr<const std::atomic<bool>> giveUp)>
        removeLeftoverWorktrees;
    // How long the quit waits for the Git work it queued (open arenas'
    // worktrees and branches) before the process goes on to end; none means
    // AppModel::quitGitWaitMs. What is left then is removed at the next
    // start-up.
    std::optional<int> quitGitWaitMs;
    // Seconds a session's app server may take to resume its stored thread
    // before it starts a fresh one; none keeps the engine's standard time.
    std::optional<double> appServerResumeTimeout;

    std::shared_ptr<SessionStorage> storage;
    std::shared_ptr<FolderPicker> folderPicker;
    std::shared_ptr<TurnNotifier> notifier;
    // Makes the companion host for the model; none builds no host.
    std::function<std::unique_ptr<CompanionService>(AppModel &app)> makeCompanion;
};

} // namespace quelvar
