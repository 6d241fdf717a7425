#pragma once

#include "core/AgentSettings.h"
#include "core/ModelCatalog.h"
#include "core/ModelHealth.h"
#include "core/RawEnum.h"
#include "core/Repository.h"
#include "core/TimelineEntry.h"
#include "core/Timestamp.h"
#include "state/AppModelPorts.h"
#include "state/WarmAgents.h"
#include "services/BrenvaldiumAPI.h"
#include "core/TokenUsage.h"

#include <functional>
#include <utility>

#include <QCoroTask>
#include <QStringList>

#include <atomic>

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QUuid>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

class QThreadPool;

namespace quelvar {

namespace GitService {
enum class KeptBecause;
struct KeptLeftover;
}

class ArenaController;
class ChatSession;

// The window look the user chose: follow the system, or always light or dark.
enum class Appearance { system, light, dark };

template <>
struct RawEnumTable<Appearance> {
    static constexpr std::array cases{
        RawCase{Appearance::system, "system"},
        RawCase{Appearance::light, "light"},
        RawCase{Appearance::dark, "dark"},
    };
};

// What Delete Session does to the session's worktree, as its question
// showed it.
struct WorktreeOnDelete {
    // The question said the worktree's folder stays: it is left as it
    // is, and the start-up sweep takes it later by its own rule.
    bool leave = false;
    // The uncommitted changes the question counted, which the user
    // accepted to lose (GitService::WorktreeDeletionPreview::changes).
    QStringList mayLose;
};

// The single root state of the application: the settings, the registered
// repositories, the open chat sessions and the selection, the model catalog,
// the agent runtime status, each model's capacity history and the companion
// host. One per process, GUI thread only.
//
// Observation: every observed property has a getter, a setter and its own
// …Changed signal, emitted only when the value really changes. The settings'
// setters (selectedModelID … firstRunGuideSessionID) also write their
// user-defaults key on every assignment, changed or not.
//
// The class is split by concern across files: AppModel.cpp (state and
// start-up), AppModelSettings.cpp, AppModelRepositories.cpp,
// AppModelSessions.cpp (creation, isolated workspaces, loading, save
// scheduling, forks and deletion) and AppModelHealth.cpp.
class AppModel final : public QObject {
    Q_OBJECT
public:
    // Which root screen shows.
    enum class Route { onboarding, main };
    // Where the agent executable lookup stands.
    enum class RuntimeStatus { checking, ready, unavailable };

    // Token totals of one model across the sessions.
    struct ModelUsage {
        QString id;
        qint64 input = 0;
        qint64 output = 0;
        qint64 total = 0;
        bool operator==(const ModelUsage &) const = default;
    };

    // ---- user-defaults keys
    static constexpr const char *selectedModelKey = "selectedModelID";
    static constexpr const char *didChooseDefaultModelKey = "didChooseDefaultModel";
    static constexpr const char *sandboxKey = "sandboxMode";
    static constexpr const char *wireAPIKey = "wireAPI";
    static constexpr const char *approvalPolicyKey = "approvalPolicy";
    static constexpr const char *engineKindKey = "engineKind";
    static constexpr const char *isolateSessionsKey = "isolateSessions";
    static constexpr const char *appearanceKey = "appearance";
    static constexpr const char *codexPathOverrideKey = "codexPathOverride";
    static constexpr const char *sessionBudgetKey = "sessionBudget";
    static constexpr const char *telemetryEnabledKey = "reliabilityTelemetryEnabled.v1";
    static constexpr const char *firstRunGuideActiveKey = "firstRunGuideActive.v1";
    static constexpr const char *firstRunGuideSessionKey = "firstRunGuideSessionID.v1";
    static constexpr const char *repositoriesKey = "repositories";
    static constexpr const char *modelHealthKey = "modelHealth";

    // ---- environment
    static constexpr const char *apiKeyVariable = "BRENVALDIUM_API_KEY";
    static constexpr const char *forceFirstRunGuideVariable = "QUELVAR_FORCE_FIRST_RUN_GUIDE";

    // The model of a new session when no default is chosen.
    static constexpr const char *fallbackModelID = "openai/gpt-5.3-codex";
    // Save scheduling: the debounce, and how long a session may stay unsaved
    // while it keeps changing.
    static constexpr double saveDebounceSeconds = 0.8;
    static constexpr double saveCeilingSeconds = 10.0;

    // Runs the start-up: migration, reliability monitor, launch count, key
    // presence and route, settings, first-run guide, model health, the
    // stored repositories and sessions, notifications, the companion host
    // and the quit hook. Everything is in place when it returns.
    explicit AppModel(AppModelPorts ports = {}, QObject *parent = nullptr);
    ~AppModel() override;

    AppModel(const AppModel &) = delete;
    AppModel &operator=(const AppModel &) = delete;

    // The user-defaults store every setting lives in.
    QSettings &defaults() const { return *m_defaults; }

    // ---- plain state (AppModel.cpp)

    Route route() const { return m_route; }
    void setRoute(Route route);

    // An API key is available.
    bool hasKey() const { return m_hasKey; }
    void setHasKey(bool hasKey);

    // The model catalog and its loading state.
    const QList<BrenvaldiumModel> &models() const { return m_models; }
    void setModels(QList<BrenvaldiumModel> models);
    bool modelsLoading() const { return m_modelsLoading; }
    void setModelsLoading(bool loading);
    const std::optional<QString> &modelsError() const { return m_modelsError; }
    void setModelsError(std::optional<QString> error);
    std::optional<Timestamp> modelsLastUpdatedAt() const { return m_modelsLastUpdatedAt; }
    void setModelsLastUpdatedAt(std::optional<Timestamp> at);

    // The registered repositories, in their stored order. Assigning stores
    // nothing; persistRepositories() does.
    const QList<Repository> &repositories() const { return m_repositories; }
    void setRepositories(QList<Repository> repositories);

    // The open sessions, newest made first, loaded ones in stored order.
    // Assigning installs nothing and saves nothing.
    const QList<std::shared_ptr<ChatSession>> &sessions() const { return m_sessions; }
    void setSessions(QList<std::shared_ptr<ChatSession>> sessions);

    // The session the detail pane shows; never stored, and not checked
    // against the list.
    const std::optional<QUuid> &selectedSessionID() const { return m_selectedSessionID; }
    void setSelectedSessionID(std::optional<QUuid> id);
    // The first listed session with the selected id, if any.
    std::shared_ptr<ChatSession> selectedSession() const;

    // The agent executable lookup's result.
    const std::optional<QString> &resolvedCodexPath() const { return m_resolvedCodexPath; }
    void setResolvedCodexPath(std::optional<QString> path);
    const std::optional<QString> &codexVersion() const { return m_codexVersion; }
    void setCodexVersion(std::optional<QString> version);
    RuntimeStatus runtimeStatus() const { return m_runtimeStatus; }
    void setRuntimeStatus(RuntimeStatus status);

    // Capacity-failure history per model identifier.
    const std::map<QString, ModelHealth> &modelHealth() const { return m_modelHealth; }
    void setModelHealth(std::map<QString, ModelHealth> health);

    // The session whose model picker the chat screen opens next.
    const std::optional<QUuid> &pendingModelPickerSessionID() const { return m_pendingModelPickerSessionID; }
    void setPendingModelPickerSessionID(std::optional<QUuid> id);

    // Fetched prices per model identifier.
    const QHash<QString, ModelPricing> &pricing() const { return m_pricing; }
    void setPricing(QHash<QString, ModelPricing> pricing);

    // The companion host, present from start-up on when one was made.
    CompanionService *companion() const { return m_companion.get(); }

    // ---- settings (AppModelSettings.cpp): each assignment writes its key

    // Default model of new sessions; empty for none.
    const QString &selectedModelID() const { return m_selectedModelID; }
    void setSelectedModelID(QString modelID);
    SandboxMode sandbox() const { return m_sandbox; }
    void setSandbox(SandboxMode mode);
    WireAPI wireAPI() const { return m_wireAPI; }
    void setWireAPI(WireAPI api);
    ApprovalPolicy approvalPolicy() const { return m_approvalPolicy; }
    void setApprovalPolicy(ApprovalPolicy policy);
    EngineKind engineKind() const { return m_engineKind; }
    void setEngineKind(EngineKind kind);
    // New sessions get their own Git worktree.
    bool isolateSessions() const { return m_isolateSessions; }
    void setIsolateSessions(bool isolate);
    Appearance appearance() const { return m_appearance; }
    void setAppearance(Appearance appearance);
    // The agent executable the user chose; empty for the automatic lookup.
    const QString &codexPathOverride() const { return m_codexPathOverride; }
    void setCodexPathOverride(QString path);
    // US dollars per session; 0 or less is no budget.
    double sessionBudget() const { return m_sessionBudget; }
    void setSessionBudget(double dollars);
    // The reliability-telemetry opt-in. Stored by the telemetry service
    // itself, which is told on every assignment.
    bool telemetryEnabled() const { return m_telemetryEnabled; }
    void setTelemetryEnabled(bool enabled);
    bool firstRunGuideActive() const { return m_firstRunGuideActive; }
    void setFirstRunGuideActive(bool active);
    // None removes the key.
    const std::optional<QUuid> &firstRunGuideSessionID() const { return m_firstRunGuideSessionID; }
    void setFirstRunGuideSessionID(std::optional<QUuid> id);

    // ---- repositories (AppModelRepositories.cpp)

    // The form two paths are compared in: absolute, "." and ".." resolved,
    // symbolic links resolved. A path that does not exist is resolved as far
    // as its existing part goes and the rest is kept as cleaned.
    static QString canonicalPath(const QString &path);

    // Reads the stored list, keeping the first entry of each folder that
    // still is a directory. Writes nothing.
    void loadRepositories();
    // The registered repository of the folder `path` names (compared in
    // canonical form), unchanged; else a new one, put first and stored.
    Repository addRepository(const QString &path);
    // Asks the user for a folder and registers it; none when cancelled or
    // when no folder picker is installed.
    std::optional<Repository> addRepositoryViaPanel();
    // Unregisters every entry with the repository's id and stores the list.
    // Sessions of it stay.
    void removeRepository(const Repository &repository);
    // Writes the whole list under "repositories".
    void persistRepositories();

    // ---- sessions (AppModelSessions.cpp)

    // A new session on `repository` with the default model and agent
    // settings: listed first, selected and stored at once. With `isolated`
    // its worktree is prepared in the background.
    std::shared_ptr<ChatSession> createSession(const Repository &repository, bool isolated,
                                               bool allowIsolationFallback);
    // Makes the session's own worktree of `repositoryPath` off the GUI
    // thread and applies the result later. Without success the session stays
    // in the checkout with a note; when `allowFallback` is false it also
    // becomes read-only. A session that already has a worktree is left as it
    // is. With `clearFailedAdd`, what an earlier add for the session left
    // goes first when that loses nothing of the user's
    // (GitService::clearFailedWorktreeAdd); when it stays, the preparation
    // ends without a worktree, as a failed add does.
    void prepareIsolatedWorkspace(const std::shared_ptr<ChatSession> &session, const QString &repositoryPath,
                                  bool allowFallback, bool clearFailedAdd = false);
    // The note a retried preparation posts, in place of the failed add's,
    // when what the earlier add left in `repositoryPath` stays in the way:
    // what stays (its folder, else its branch), why, and what the user can
    // do so that the next retry makes the worktree. A retry that keeps the
    // same again says when it ran; one that makes the worktree says so.
    static QString keptLeftoverNote(const GitService::KeptLeftover &leftover, const QString &repositoryPath);
    // Why a clean-up kept what it kept, as a clause: "it is locked". `where`
    // names the part that cannot be read, or the worktree that has the
    // branch checked out.
    static QString keptReason(GitService::KeptBecause kept, const QString &where);

    // The stored sessions become the session list, wired to this model; each
    // is pointed at the registered repository of its folder. A session
    // whose worktree folder has gone says so in its transcript.
    void loadSessions();
    // Schedules a save of the session: at once when its last save began more
    // than 10 seconds ago, else 0.8 seconds after the latest request.
    void persistSession(const std::shared_ptr<ChatSession> &session);
    // Hands the session's state of this moment to the store at once (any
    // pending save of it is dropped) and resolves when the store has
    // written it and everything queued before. For what must be on disk
    // before anything else happens: a worktree made for the session or its
    // subagent runs, before an agent works in it.
    QCoro::Task<> saveSessionNow(std::shared_ptr<ChatSession> session);
    // Stores the list order, then asks every session to be saved.
    void persistSessions();
    // Drops the pending saves and writes every session now; returns when the
    // store has written everything.
    void flushSaves();

    // A new session continuing from a copy of `entries` of `source`, titled
    // "<source title> (<label>)": listed first, selected and stored.
    std::shared_ptr<ChatSession> branch(ChatSession &source, const QList<TimelineEntry> &entries,
                                        const QString &label);
    // A branch holding the transcript up to the end of the turn that starts
    // at entry `entryID`; none when the source has no such entry.
    std::shared_ptr<ChatSession> branchSession(ChatSession &source, const QString &entryID);
    // Stops the session and removes it with its files and spilled output,
    // and its worktree unless that would lose something the worktree alone
    // holds (GitService::removeWorktree: a commit only its HEAD holds, a part
    // that cannot be read, a lock, a submodule's Git folder, an uncommitted
    // or untracked change not in `worktree.mayLose`): such a worktree stays
    // whole. Files Git ignores (a ".env", an ignored nested clone) are no
    // such change: they go with a worktree that goes, as with Git's own
    // "worktree remove --force". The session leaves the list at once. The
    // removal is put on record (GitService::recordConfirmedRemoval), with
    // the time of this call as the answer's (GitService::answerTime(): as the
    // worktrees' file system stamps it), on the store's thread ahead of
    // the deletion of the session's files, then waits for the repository's
    // lock on worktreeRemovalQueue(); one that the quit cuts short, or that
    // still waits when the quit's deadline passes, is finished at the next
    // start, with the same changes allowed to go (a change written after
    // the answer keeps the worktree). No confirmation;
    // GitService::previewRemoveWorktree tells beforehand what would stay.
    void deleteSession(const std::shared_ptr<ChatSession> &session, const WorktreeOnDelete &worktree = {});
    // Where deleted sessions' worktrees are removed, and the start finishes
    // those on record (GitService::confirmedRemovalQueue()): several at
    // once, each waiting for its repository's lock. The quit waits for it.
    static QThreadPool *worktreeRemovalQueue();
    // The title a fork of a session titled `sourceTitle` gets.
    static QString forkTitle(const QString &sourceTitle, const QString &label);

    // The start-up's work that the first window does not need (the stored
    // sessions' repository facts) runs on the next turn of the event loop,
    // unless a window holds it before then; it then runs when the window
    // releases it after its first paint. Once per model.
    void holdDeferredStartup();
    void releaseDeferredStartup();
    // How many restored sessions read their repository facts at a time.
    static constexpr int restoredRepoReadLanes = 4;

    // The session's chat screen was shown: its agent counts as the most
    // recently shown, and idle agents beyond WarmAgents::idleLimit end.
    void sessionShown(const std::shared_ptr<ChatSession> &session);

    // The catalog's context window of a model, if it gives one.
    std::optional<qint64> catalogContextWindow(const QString &modelID) const;

    // ---- model arenas

    // How long quitting waits for queued Git work (an adoption's merge, an
    // arena's clean-up, a deleted session's worktree removal) before the
    // sessions are written.
    static constexpr int quitGitWaitMs = 10000;
    // An open arena: quitting tears it down, so its agents end and its
    // worktrees and branches are removed before the process ends.
    void registerArena(ArenaController *arena);
    // Set once the quit begins: the arenas' worktree work then stops
    // waiting for a repository's lock (another change of its worktrees), and
    // what it cannot remove at once is left to the next start's sweep.
    std::shared_ptr<const std::atomic<bool>> quitting() const { return m_quitting; }

    // ---- model health (AppModelHealth.cpp)

    // Records a capacity failure of the model now, marking it degraded after
    // its second within 600 seconds, and stores the history.
    void recordCapacityFailure(const QString &modelID);
    // The model's degraded period has not ended yet.
    bool isModelDegraded(const QString &modelID) const;
    // A fork of `source` with its whole transcript, labelled "fallback", moved
    // to the first catalog model that is neither the source's nor degraded
    // (else to the default model when that differs and is not empty). It
    // carries a note saying which, and its model picker is asked for.
    std::shared_ptr<ChatSession> forkForModelRecovery(ChatSession &source);

    // ---- outside services of the key, runtime, catalog and price operations

    // Every empty member means the real service.
    struct Services {
        // The agent copies shipped beside the application, in preference order.
        std::function<QStringList()> bundledCodexCandidates;
        // A quick file check, no process run: an executable file.
        std::function<bool(const QString &path)> isExecutableFile;
        // The full agent search (blocking; run off the GUI thread).
        std::function<std::optional<QString>(const std::optional<QString> &overridePath)> locateCodex;
        // The agent's `--version` text (blocking).
        std::function<std::optional<QString>(const QString &path)> codexVersion;
        std::function<QCoro::Task<BrenvaldiumAPI::FetchModelsResult>(bool functionCallingOnly)> fetchModels;
        std::function<QCoro::Task<std::optional<ModelPricing>>(QString modelID)> fetchPricing;
    };
    // The services a model made now uses: the installed test override, else
    // the real ones.
    static Services standardServices();
    // Replaces the services; empty members become the real ones.
    void setServices(Services services);
    // Installs services for every model made while it lives (tests).
    class ScopedServices {
    public:
        explicit ScopedServices(Services services);
        ~ScopedServices();
        ScopedServices(const ScopedServices &) = delete;
        ScopedServices &operator=(const ScopedServices &) = delete;

    private:
        std::optional<Services> m_previous;
    };

    // ---- API key, onboarding and first-run guide (AppModelKey.cpp)

    static constexpr const char *apiKeyAccount = "quelvar-api-key";

    // The API key: the environment's, else the stored one. The stored key is
    // read at most once per launch until a save or a sign-out; every read
    // keeps hasKey in step.
    std::optional<QString> apiKey();
    // A key is available and the agent is ready.
    bool canStartAgentTurn();
    // Stores the trimmed key and switches the route; false (nothing changed)
    // for an empty key or a failed write. Starts a catalog fetch.
    bool saveAPIKey(const QString &key, bool completeOnboarding);
    // Ends onboarding with the chosen default model; the first-run guide
    // starts on an empty application. Nothing without a key or a model.
    void completeInitialSetup(const QString &defaultModelID);
    // Records the launch-to-interactive time, once per launch.
    void markInteractive();
    // Ends an active first-run guide.
    void completeFirstRunGuide();
    // Removes the stored key, stops and saves every session and drops them
    // from the list, and goes back to onboarding.
    void signOut();
    // The guide's session: isolated without fallback, on-request approvals,
    // pinned by the guide.
    std::shared_ptr<ChatSession> newFirstRunSession(const Repository &repository);
    // Prepares the pinned session's worktree again unless that runs already,
    // after clearing what its failed add left.
    void retryFirstRunIsolation();

    // ---- agent runtime (AppModelRuntime.cpp)

    // How many full agent searches probe at once; a newer call waiting for a
    // slot replaces an older waiting one.
    static constexpr int maxConcurrentRuntimeSearches = 2;

    // The agent is ready at a known path.
    bool codexAvailable() const;
    // Looks for the agent again; the newest call's outcome is the one applied.
    void resolveCodex();

    // ---- model catalog (AppModelCatalog.cpp)

    static constexpr const char *modelCatalogCacheKey = "modelCatalogCache";
    static constexpr const char *modelCatalogCacheUpdatedAtKey = "modelCatalogCacheUpdatedAt";
    // A catalog fetched less than this long ago is fresh.
    static constexpr double catalogFreshSeconds = 600.0;
    // The default model when the catalog is empty.
    static constexpr const char *emptyCatalogModelID = "gpt-5.1-codex-mini";

    // The start-up's catalog and agent steps, after the sessions are loaded:
    // the cached catalog, the agent lookup, then a fetch that is not awaited.
    void startRuntimeAndCatalog();
    // Fetches the catalog and applies it; returns at once while another
    // fetch runs.
    QCoro::Task<> loadModels(bool functionCallingOnly);
    // loadModels() unless not forced and fetched less than 600 seconds ago.
    QCoro::Task<> refreshModelsIfNeeded(bool force);
    // Restores the catalog kept in the user defaults.
    void loadCachedModels();
    // Keeps the catalog and its fetch time in the user defaults.
    void cacheModels();
    // By provider, then by name (the display name when given, else the id),
    // comparing Unicode scalars after NFC; stable.
    static QList<BrenvaldiumModel> catalogOrder(QList<BrenvaldiumModel> models);
    // The default model a catalog (in catalog order) suggests.
    static QString defaultModelID(const QList<BrenvaldiumModel> &models);

    // ---- prices and cost estimates (AppModelPricing.cpp)

    // Fetches a model's prices unless known or being fetched.
    QCoro::Task<> loadPricing(QString modelID);
    // Token usage summed per model over the sessions, largest total first.
    QList<ModelUsage> usageByModel() const;
    // Dollars; none without the model's prices.
    std::optional<double> estimatedCost(const ModelUsage &usage) const;
    // Dollars; none without counted usage or the model's prices.
    std::optional<double> estimatedCost(const ChatSession &session) const;
    // totalTokens, else input + output when both are given.
    static std::optional<qint64> countedTotal(const TokenUsage &usage);

signals:
    void routeChanged();
    void hasKeyChanged();
    void modelsChanged();
    void modelsLoadingChanged();
    void modelsErrorChanged();
    void modelsLastUpdatedAtChanged();
    void repositoriesChanged();
    void sessionsChanged();
    void selectedSessionIDChanged();
    void selectedModelIDChanged();
    void sandboxChanged();
    void wireAPIChanged();
    void approvalPolicyChanged();
    void engineKindChanged();
    void isolateSessionsChanged();
    void appearanceChanged();
    void codexPathOverrideChanged();
    void sessionBudgetChanged();
    void telemetryEnabledChanged();
    void firstRunGuideActiveChanged();
    void firstRunGuideSessionIDChanged();
    void resolvedCodexPathChanged();
    void codexVersionChanged();
    void runtimeStatusChanged();
    void modelHealthChanged();
    void pendingModelPickerSessionIDChanged();
    void pricingChanged();

private:
    // Tells each session whether the first-run guide shows it.
    void markGuidedSession();

    // One pending save of a session: the ticket it was started under and
    // its timer (0 for a save queued on the event loop).
    struct PendingSave {
        quint64 ticket = 0;
        quint64 timer = 0;
    };

    template <typename T, typename U>
    bool store(T &field, U &&value, void (AppModel::*signal)())
    {
        if (field == value)
            return false;
        field = std::forward<U>(value);
        emit(this->*signal)();
        return true;
    }

    // Start-up steps (AppModel.cpp).
    void readKeyAndRoute();
    void readSettings();
    void readFirstRunGuide();
    void readModelHealth();
    void registerTermination();
    void runDeferredStartup();

    // The three owner callbacks, installed on every kept session.
    void installCallbacks(const std::shared_ptr<ChatSession> &session);
    void runSave(const QUuid &sessionID, quint64 ticket, std::weak_ptr<ChatSession> session);
    void cancelPendingSave(const QUuid &sessionID);
    // Lists `session` first, selects it and stores the list.
    void adopt(const std::shared_ptr<ChatSession> &session);
    AppModelPorts m_ports;
    std::unique_ptr<QSettings> m_defaults;

    // Observed state, in declaration order.
    Route m_route = Route::onboarding;
    bool m_hasKey = false;
    QList<BrenvaldiumModel> m_models;
    bool m_modelsLoading = false;
    std::optional<QString> m_modelsError;
    std::optional<Timestamp> m_modelsLastUpdatedAt;
    QList<Repository> m_repositories;
    QList<std::shared_ptr<ChatSession>> m_sessions;
    std::optional<QUuid> m_selectedSessionID;
    QString m_selectedModelID;
    SandboxMode m_sandbox = SandboxMode::workspaceWrite;
    WireAPI m_wireAPI = WireAPI::providerDefault;
    ApprovalPolicy m_approvalPolicy = ApprovalPolicy::onRequest;
    EngineKind m_engineKind = EngineKind::appServer;
    bool m_isolateSessions = false;
    Appearance m_appearance = Appearance::light;
    QString m_codexPathOverride;
    double m_sessionBudget = 0;
    bool m_telemetryEnabled = false;
    bool m_firstRunGuideActive = false;
    std::optional<QUuid> m_firstRunGuideSessionID;
    std::optional<QString> m_resolvedCodexPath;
    std::optional<QString> m_codexVersion;
    RuntimeStatus m_runtimeStatus = RuntimeStatus::checking;
    std::map<QString, ModelHealth> m_modelHealth;
    std::optional<QUuid> m_pendingModelPickerSessionID;
    std::unique_ptr<CompanionService> m_companion;
    QList<QPointer<ArenaController>> m_arenas;
    std::shared_ptr<std::atomic<bool>> m_quitting = std::make_shared<std::atomic<bool>>(false);
    // Set once the quit has waited for its Git work as long as it does.
    std::shared_ptr<std::atomic<bool>> m_pastQuitDeadline = std::make_shared<std::atomic<bool>>(false);
    // A deleted session's worktree removal was handed to the store to be put
    // on record: the quit waits for the store before it waits for removals.
    bool m_removalsOnRecord = false;
    WarmAgents m_warmAgents;
    bool m_warmAgentLimitPending = false;

    // Plain storage, never observed.
    std::optional<QString> m_cachedKey;
    bool m_didAttemptAPIKeyRead = false;
    QHash<QUuid, PendingSave> m_sessionSaveTasks;
    // When each session's latest save began, on the monotonic clock, so a
    // change of the wall clock neither holds saves back nor hurries them.
    QHash<QUuid, std::chrono::milliseconds> m_sessionLastSave;
    quint64 m_nextSaveTicket = 0;
    QUuid m_runtimeResolveID;
    Timestamp m_launchStartedAt;
    bool m_didMarkInteractive = false;
    bool m_deferredStartupHeld = false;
    bool m_deferredStartupDone = false;
    QHash<QString, ModelPricing> m_pricing;
    QSet<QString> m_pricingInFlight;

    // Key, runtime, catalog and prices (AppModelKey/Runtime/Catalog.cpp).
    QCoro::Task<> probeBundledVersion(QUuid token, QString path);
    void startFullSearch(QUuid token, std::optional<QString> overridePath);
    QCoro::Task<> runFullSearch(QUuid token, std::optional<QString> overridePath);
    void applyContextWindows();

    Services m_services = standardServices();
    int m_runtimeSearchesRunning = 0;
    std::optional<std::pair<QUuid, std::optional<QString>>> m_waitingRuntimeSearch;
};

} // namespace quelvar
