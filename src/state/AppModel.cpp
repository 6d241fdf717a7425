#include "state/AppModel.h"

#include "core/BlockingWork.h"
#include "core/UserDefaults.h"
#include "core/Uuid.h"
#include "services/Diagnostics.h"
#include "services/Keychain.h"
#include "services/LocalReliabilityMonitor.h"
#include "services/Migration.h"
#include "services/OutputSpill.h"
#include "services/ReliabilityTelemetry.h"
#include "services/SessionStore.h"
#include "services/git/WorktreeSweep.h"
#include "state/ArenaController.h"
#include "state/ChatSession.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QDeadlineTimer>
#include <QPointer>
#include <QThreadPool>

#include <deque>

namespace quelvar {

namespace {

class StandardSessionStorage final : public SessionStorage {
public:
    QList<SessionSnapshot> load() override { return SessionStore::load(); }
    void saveSession(const SessionSnapshot &snapshot) override { SessionStore::saveSessionAsync(snapshot); }
    void saveOrder(const QList<QUuid> &ids) override { SessionStore::saveOrderAsync(ids); }
    void deleteSession(const QUuid &id) override { SessionStore::deleteSessionAsync(id); }
    void deleteOutputs(const QUuid &sessionID) override { OutputSpill::deleteOutputs(sessionID); }
    void saveAll(const QList<SessionSnapshot> &snapshots) override { SessionStore::saveAll(snapshots); }
    void waitUntilIdle() override { SessionStore::waitUntilIdle(); }
    void runInOrder(std::function<void()> job) override { SessionStore::runInOrderAsync(std::move(job)); }
    QCoro::Task<> saveSessionDurably(SessionSnapshot snapshot) override
    {
        SessionStore::saveSessionAsync(snapshot);
        // The store writes in call order and syncs each file: once
        // everything handed to it so far has run, this snapshot is on disk.
        auto waiting = BlockingWork::run(BlockingWork::utilityQueue(), [] { SessionStore::waitUntilIdle(); });
        co_await waiting;
    }
};

// Fills every empty port with the real service.
AppModelPorts withStandardPorts(AppModelPorts ports)
{
    if (!ports.defaults)
        ports.defaults = [] { return openUserDefaults(); };
    if (!ports.runMigration)
        ports.runMigration = [] { Migration::runIfNeeded(); };
    if (!ports.startReliabilityMonitor)
        ports.startReliabilityMonitor = [] { LocalReliabilityMonitor::shared()->start(); };
    if (!ports.markCleanExit)
        ports.markCleanExit = [] { LocalReliabilityMonitor::shared()->markCleanExit(); };
    if (!ports.setTelemetryEnabled)
        ports.setTelemetryEnabled = [](bool enabled) { ReliabilityTelemetry::setEnabled(enabled); };
    if (!ports.onTermination) {
        ports.onTermination = [](std::function<void()> handler) {
            // No context object: the handler outlives the model on purpose
            // and finds out itself whether the model still exists.
            QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, std::move(handler));
        };
    }
    if (!ports.storage)
        ports.storage = SessionStorage::standard();
    if (!ports.removeLeftoverWorktrees)
        ports.removeLeftoverWorktrees = &GitService::sweepLeftoverWorktrees;
    return ports;
}

// Reads the repository facts of the waiting sessions one after another.
QCoro::Task<> readRestoredRepositories(std::shared_ptr<std::deque<std::weak_ptr<ChatSession>>> waiting)
{
    while (!waiting->empty()) {
        std::shared_ptr<ChatSession> session = waiting->front().lock();
        waiting->pop_front();
        if (!session || session->isShutDown())
            continue;
        QCoro::Task<> reading = session->readRepoMeta();
        // A session deleted meanwhile drops its answer; it is not kept alive.
        session.reset();
        co_await reading;
    }
}

} // namespace

std::shared_ptr<SessionStorage> SessionStorage::standard()
{
    return std::make_shared<StandardSessionStorage>();
}

AppModel::AppModel(AppModelPorts ports, QObject *parent)
    : QObject(parent), m_ports(withStandardPorts(std::move(ports)))
{
    // 1. Initial state. The launch time comes before anything else.
    m_launchStartedAt = Timestamp::now();
    m_runtimeResolveID = newUuid();
    m_defaults = m_ports.defaults();

    // 2. The migration moves the earlier support folder into place, so it
    // runs before anything (the reliability monitor included) creates the
    // current one.
    m_ports.runMigration();
    // 3. Reliability monitor, then one launch counted.
    m_ports.startReliabilityMonitor();
    Diagnostics::metric(Diagnostics::Metric::launch);

    // 4. Key presence and the first screen; the settings; the guide; the
    // capacity history.
    readKeyAndRoute();
    readSettings();
    readFirstRunGuide();
    readModelHealth();

    // The session the guide shows is told so: the notice of its failed
    // worktree names the guide's Retry Safe Setup only then.
    for (auto signal : {&AppModel::sessionsChanged, &AppModel::firstRunGuideActiveChanged,
                        &AppModel::firstRunGuideSessionIDChanged})
        connect(this, signal, this, &AppModel::markGuidedSession);

    // 5. Stored data, complete when the start-up ends.
    loadRepositories();
    loadSessions();
    // Worktrees of an earlier run that crashed or quit before removing them:
    // any the stored sessions or their subagent runs name stay.
    QList<GitService::HeldWorktree> referenced;
    QStringList repositories;
    for (const Repository &repository : std::as_const(m_repositories))
        repositories << repository.path;
    for (const auto &session : std::as_const(m_sessions)) {
        for (const QString &path : session->heldWorktrees())
            referenced << GitService::HeldWorktree{path, session->repo().path};
        repositories << session->repo().path;
    }
    repositories.removeDuplicates();
    m_ports.removeLeftoverWorktrees(referenced, repositories, m_pastQuitDeadline);

    // 6. Notifications: the back-end, and a click selects its session (not
    // checked against the list).
    if (m_ports.notifier) {
        m_ports.notifier->start();
        QPointer<AppModel> self(this);
        m_ports.notifier->setOpenSessionHandler([self](const QUuid &id) {
            if (self)
                self->setSelectedSessionID(id);
        });
    }

    // 7. The companion host, started when the user enabled it.
    if (m_ports.makeCompanion) {
        m_companion = m_ports.makeCompanion(*this);
        if (m_companion && m_companion->isEnabled())
            m_companion->start();
    }

    // 8. Quitting marks a clean exit and writes every session.
    registerTermination();

    // 9. What the first window does not need comes after it: on the next
    // turn of the event loop, unless a window holds it until its first paint.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!m_deferredStartupHeld)
                runDeferredStartup();
        },
        Qt::QueuedConnection);
}

void AppModel::holdDeferredStartup()
{
    m_deferredStartupHeld = true;
}

void AppModel::releaseDeferredStartup()
{
    m_deferredStartupHeld = false;
    runDeferredStartup();
}

void AppModel::runDeferredStartup()
{
    if (std::exchange(m_deferredStartupDone, true))
        return;
    // The restored sessions' branches and change counts, in list order, a
    // few at a time: hundreds of sessions at once would keep the machine
    // busy with Git for the first seconds the user works.
    auto waiting = std::make_shared<std::deque<std::weak_ptr<ChatSession>>>(m_sessions.begin(), m_sessions.end());
    for (int lane = 0; lane < restoredRepoReadLanes; ++lane)
        readRestoredRepositories(waiting);
}

AppModel::~AppModel() = default;

void AppModel::readKeyAndRoute()
{
    // An environment key counts when set and not empty; blanks are a value.
    // Else the credential file decides by its existence alone: it is not
    // read here, so an empty file counts too.
    const bool environmentKey = !qEnvironmentVariableIsEmpty(apiKeyVariable);
    m_hasKey = environmentKey || QFileInfo::exists(Keychain::url(QLatin1String(Keychain::apiKeyAccount)));

    m_selectedModelID = m_defaults->value(QLatin1String(selectedModelKey)).toString();
    const bool didChoose = m_defaults->value(QLatin1String(didChooseDefaultModelKey), false).toBool();
    if (!m_hasKey) {
        m_route = Route::onboarding;
    } else if (didChoose) {
        m_route = Route::main;
    } else if (!m_selectedModelID.isEmpty()) {
        // A stored model stands for the choice.
        m_route = Route::main;
        m_defaults->setValue(QLatin1String(didChooseDefaultModelKey), true);
    } else {
        m_route = Route::onboarding;
    }
}

void AppModel::readSettings()
{
    // Stored straight into the fields: no setter runs, so nothing is written
    // back and the telemetry service is not told.
    const auto text = [this](const char *key) { return m_defaults->value(QLatin1String(key)).toString(); };
    const auto flag = [this](const char *key) { return m_defaults->value(QLatin1String(key), false).toBool(); };

    const QString sandbox = text(sandboxKey);
    m_sandbox = sandbox == u"read-only"            ? SandboxMode::readOnly
                : sandbox == u"danger-full-access" ? SandboxMode::dangerFullAccess
                                                   : SandboxMode::workspaceWrite;
    const QString wire = text(wireAPIKey);
    m_wireAPI = wire == u"responses" ? WireAPI::responses : wire == u"chat" ? WireAPI::chat : WireAPI::providerDefault;
    m_approvalPolicy = fromRawValue<ApprovalPolicy>(text(approvalPolicyKey)).value_or(ApprovalPolicy::onRequest);
    m_engineKind = text(engineKindKey) == u"exec" ? EngineKind::exec : EngineKind::appServer;
    m_isolateSessions = flag(isolateSessionsKey);
    const QString appearance = text(appearanceKey);
    m_appearance = appearance == u"system" ? Appearance::system
                   : appearance == u"dark" ? Appearance::dark
                                           : Appearance::light;
    m_codexPathOverride = text(codexPathOverrideKey);
    m_sessionBudget = m_defaults->value(QLatin1String(sessionBudgetKey), 0.0).toDouble();
    m_telemetryEnabled = flag(telemetryEnabledKey);
}

void AppModel::readFirstRunGuide()
{
    // Forcing the guide holds for this launch only and leaves the stored
    // flag alone.
    if (qgetenv(forceFirstRunGuideVariable) == "1")
        m_firstRunGuideActive = true;
    else
        m_firstRunGuideActive = m_defaults->value(QLatin1String(firstRunGuideActiveKey), false).toBool();

    // Through the setter, so the stored text ends up canonical or removed.
    const QVariant stored = m_defaults->value(QLatin1String(firstRunGuideSessionKey));
    std::optional<QUuid> id;
    if (stored.isValid())
        id = parseUuid(stored.toString());
    setFirstRunGuideSessionID(id);
}

void AppModel::readModelHealth()
{
    // Undecodable data is dropped without a word: every model starts healthy.
    const QByteArray data = m_defaults->value(QLatin1String(modelHealthKey)).toByteArray();
    if (data.isEmpty())
        return;
    if (auto health = decodeJsonBytes<std::map<QString, ModelHealth>>(data))
        m_modelHealth = std::move(*health);
}

void AppModel::registerTermination()
{
    QPointer<AppModel> self(this);
    auto markCleanExit = m_ports.markCleanExit;
    auto done = std::make_shared<bool>(false);
    m_ports.onTermination([self, markCleanExit, done] {
        // Once per process, whichever way the quit came.
        if (*done)
            return;
        *done = true;
        markCleanExit();
        if (!self)
            return;
        // Open arenas end their agents and queue the removal of their
        // worktrees; that Git work finishes before the process does, but for
        // what would wait for another change of its repository's worktrees,
        // and what the deadline cuts short: the next start's sweep takes
        // that.
        self->m_quitting->store(true);
        for (const QPointer<ArenaController> &arena : std::as_const(self->m_arenas)) {
            if (arena)
                arena->tearDown();
        }
        // Deleted sessions' worktree removals are queued once the store has
        // put them on record; they then run beside the rest, as do the
        // start's removals of those on record, and one the deadline cuts
        // short stays on record and is finished at the next start.
        if (self->m_removalsOnRecord)
            self->m_ports.storage->waitUntilIdle();
        // One deadline for all of it. The prompt queue first: an adoption's
        // merge there queues its arena's removals on the worktree queue
        // when it ends.
        const QDeadlineTimer deadline(self->m_ports.quitGitWaitMs.value_or(quitGitWaitMs));
        BlockingWork::promptQueue()->waitForDone(int(deadline.remainingTime()));
        ArenaController::worktreeQueue()->waitForDone(int(deadline.remainingTime()));
        worktreeRemovalQueue()->waitForDone(int(deadline.remainingTime()));
        // A removal still waiting for its repository, or not yet started,
        // does nothing now: it stays on record rather than act while the
        // process ends.
        self->m_pastQuitDeadline->store(true);
        self->flushSaves();
    });
}

void AppModel::registerArena(ArenaController *arena)
{
    m_arenas.removeAll(QPointer<ArenaController>());
    m_arenas.append(arena);
}

// ---- plain state

void AppModel::setRoute(Route route)
{
    store(m_route, route, &AppModel::routeChanged);
}

void AppModel::setHasKey(bool hasKey)
{
    store(m_hasKey, hasKey, &AppModel::hasKeyChanged);
}

void AppModel::setModels(QList<BrenvaldiumModel> models)
{
    store(m_models, std::move(models), &AppModel::modelsChanged);
}

void AppModel::setModelsLoading(bool loading)
{
    store(m_modelsLoading, loading, &AppModel::modelsLoadingChanged);
}

void AppModel::setModelsError(std::optional<QString> error)
{
    store(m_modelsError, std::move(error), &AppModel::modelsErrorChanged);
}

void AppModel::setModelsLastUpdatedAt(std::optional<Timestamp> at)
{
    store(m_modelsLastUpdatedAt, at, &AppModel::modelsLastUpdatedAtChanged);
}

void AppModel::setRepositories(QList<Repository> repositories)
{
    store(m_repositories, std::move(repositories), &AppModel::repositoriesChanged);
}

void AppModel::setSessions(QList<std::shared_ptr<ChatSession>> sessions)
{
    store(m_sessions, std::move(sessions), &AppModel::sessionsChanged);
}

void AppModel::setSelectedSessionID(std::optional<QUuid> id)
{
    store(m_selectedSessionID, id, &AppModel::selectedSessionIDChanged);
}

void AppModel::markGuidedSession()
{
    for (const auto &session : std::as_const(m_sessions))
        session->setGuideOffersRetry(m_firstRunGuideActive && m_firstRunGuideSessionID == session->id());
}

std::shared_ptr<ChatSession> AppModel::selectedSession() const
{
    if (!m_selectedSessionID)
        return nullptr;
    for (const auto &session : m_sessions) {
        if (session->id() == *m_selectedSessionID)
            return session;
    }
    return nullptr;
}

void AppModel::setResolvedCodexPath(std::optional<QString> path)
{
    store(m_resolvedCodexPath, std::move(path), &AppModel::resolvedCodexPathChanged);
}

void AppModel::setCodexVersion(std::optional<QString> version)
{
    store(m_codexVersion, std::move(version), &AppModel::codexVersionChanged);
}

void AppModel::setRuntimeStatus(RuntimeStatus status)
{
    store(m_runtimeStatus, status, &AppModel::runtimeStatusChanged);
}

void AppModel::setModelHealth(std::map<QString, ModelHealth> health)
{
    store(m_modelHealth, std::move(health), &AppModel::modelHealthChanged);
}

void AppModel::setPendingModelPickerSessionID(std::optional<QUuid> id)
{
    store(m_pendingModelPickerSessionID, id, &AppModel::pendingModelPickerSessionIDChanged);
}

void AppModel::setPricing(QHash<QString, ModelPricing> pricing)
{
    store(m_pricing, std::move(pricing), &AppModel::pricingChanged);
}

} // namespace quelvar
