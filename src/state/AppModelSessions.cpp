#include "state/AppModel.h"

#include "core/BlockingWork.h"
#include "core/Clock.h"
#include "core/FirstRunJourney.h"
#include "core/TimelineEntries.h"
#include "core/Uuid.h"
#include "protocol/Text.h"
#include "services/Diagnostics.h"
#include "services/Shell.h"
#include "services/git/ConfirmedRemovals.h"
#include "services/git/Worktree.h"
#include "state/ChatSession.h"

#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <utility>

namespace quelvar {

namespace {

const QString warningSymbol = QStringLiteral("exclamationmark.triangle");
const QString branchSymbol = QStringLiteral("arrow.triangle.branch");

bool isListed(const AppModel &app, const ChatSession *session)
{
    const auto &sessions = app.sessions();
    return std::any_of(sessions.begin(), sessions.end(), [session](const auto &s) { return s.get() == session; });
}

// Makes the session's worktree off the GUI thread and applies the answer.
// Both the model and the session are held weakly: when either is gone, or
// the session is no longer listed, a worktree made meanwhile is removed again
// (its branch stays) and nothing else happens.
//
// The session's file names the worktree's folder before Git makes it, and
// again (with the outcome) before the preparation ends and an agent may
// start: whenever the process dies, the next start finds an isolated session
// with its worktree, or one that says its worktree is missing, and the sweep
// of leftover worktrees keeps the folder.
QCoro::Task<> prepareWorkspace(QPointer<AppModel> app, std::weak_ptr<ChatSession> weakSession, QString repo,
                               QUuid sessionID, bool allowFallback, bool clearFailedAdd)
{
    auto locate = [repo, sessionID] { return GitService::managedWorktreePath(repo, sessionID); };
    auto locating = BlockingWork::run(BlockingWork::utilityQueue(), std::move(locate));
    const QString planned = co_await locating;
    // A session gone by now has nothing to record; the worktree is still
    // made and then removed below, as for one deleted while Git works.
    if (std::shared_ptr<ChatSession> session = weakSession.lock();
        !planned.isEmpty() && app && session && isListed(*app, session.get())) {
        session->setPendingWorktreePath(planned);
        QCoro::Task<> recording = app->saveSessionNow(std::move(session));
        co_await recording;
    }

    struct Made {
        std::optional<QString> path;
        GitService::KeptLeftover leftover; // what an earlier add left and the clearing kept
    };
    auto create = [repo, sessionID, planned, clearFailedAdd]() -> Made {
        // An add that failed after Git made the folder and the branch (a
        // failing post-checkout hook, for one) leaves both in the way. What
        // the user made there since stays, and the retry then ends as a
        // failed add does.
        if (clearFailedAdd && !planned.isEmpty()) {
            GitService::KeptLeftover leftover = GitService::clearFailedWorktreeAdd(repo, planned, sessionID);
            if (leftover.kept != GitService::KeptBecause::nothing)
                return {std::nullopt, std::move(leftover)};
        }
        QString failure;
        if (const auto worktree = GitService::createManagedWorktree(repo, sessionID, QStringLiteral("HEAD"), &failure))
            return {worktree->path, {}};
        // Git's words are for the log; the session tells its user what it
        // tells for any failed add.
        Diagnostics::record(QStringLiteral("could not make worktree ") + planned + QStringLiteral(": ") +
                            failure.simplified());
        return {};
    };
    auto creating = BlockingWork::run(BlockingWork::utilityQueue(), std::move(create));
    const Made made = co_await creating;
    const std::optional<QString> &path = made.path;

    std::shared_ptr<ChatSession> session = weakSession.lock();
    if (!app || !session || !isListed(*app, session.get())) {
        session.reset();
        if (path) {
            auto remove = [repo, worktree = *path, sessionID] { GitService::removeWorktree(repo, worktree, sessionID); };
            auto removing = BlockingWork::run(BlockingWork::utilityQueue(), std::move(remove));
            co_await removing;
        }
        co_return;
    }

    session->setPendingWorktreePath(std::nullopt);
    session->setWorktreePath(path);
    // A retry that made it leaves no earlier note about what stood in the
    // way as if it still did.
    if (path && clearFailedAdd)
        session->postSystemNote(QStringLiteral("Retry Safe Setup made the isolated workspace. The guided task works "
                                               "in it from now on."),
                                QStringLiteral("checkmark.circle"));
    if (path) {
        if (!allowFallback && session->sandbox() != SandboxMode::workspaceWrite)
            session->setSandbox(SandboxMode::workspaceWrite);
        // The worktree is on record before the preparation ends, and so
        // before any agent of the session starts: a crash from here on
        // leaves a session that knows its worktree.
        QCoro::Task<> saving = app->saveSessionNow(session);
        session.reset();
        co_await saving;
        // Deleted meanwhile: the deletion removes the worktree.
        session = weakSession.lock();
        if (!app || !session || !isListed(*app, session.get()))
            co_return;
    }
    // The fall-back is settled before the preparation ends: what waited for
    // it (a warm-up, a prompt) then starts the agent under the sandbox the
    // session shows.
    if (!path && allowFallback) {
        session->postSystemNote(
            QStringLiteral("The isolated workspace could not be created. This session will use the repository checkout."),
            warningSymbol);
    } else if (!path) {
        // A leftover kept for what the user made in it fails every retry the
        // same way: the note says what is in the way and what to do. The
        // same note again says when this retry ran, so that it shows.
        const bool kept = made.leftover.kept != GitService::KeptBecause::nothing;
        QString note = kept ? AppModel::keptLeftoverNote(made.leftover, repo)
                            : QStringLiteral("The guided task could not create its isolated workspace. Your "
                                             "repository was not changed. You can retry setup or dismiss the guide.");
        const QList<TimelineEntry> &entries = session->entries();
        const NoteEntry *last = entries.isEmpty() ? nullptr : entries.back().as<NoteEntry>();
        if (kept && last && last->text().endsWith(note))
            note = QStringLiteral("Retry Safe Setup ran again at %1. ")
                       .arg(Clock::current()->now().toLocalTime().toString(QStringLiteral("HH:mm:ss"))) +
                   note;
        session->postSystemNote(note, warningSymbol);
        if (session->sandbox() != SandboxMode::readOnly)
            session->setSandbox(SandboxMode::readOnly);
        // Its screens show the failure, never the checkout in its place.
        session->setIsolationFailed(true);
    }
    session->setWorkspacePreparationInProgress(false);
    session->refreshRepoMeta();
    app->persistSession(session);
}

} // namespace

QThreadPool *AppModel::worktreeRemovalQueue()
{
    return GitService::confirmedRemovalQueue();
}

// ---- creation and isolated workspaces

std::shared_ptr<ChatSession> AppModel::createSession(const Repository &repository, bool isolated,
                                                     bool allowIsolationFallback)
{
    // Opening stamps the registered entry; an unregistered repository is
    // neither stamped nor stored.
    for (qsizetype i = 0; i < m_repositories.size(); ++i) {
        if (m_repositories[i].id != repository.id)
            continue;
        QList<Repository> next = m_repositories;
        next[i].lastOpenedAt = Timestamp::now();
        setRepositories(std::move(next));
        persistRepositories();
        break;
    }

    const QString modelID = m_selectedModelID.isEmpty() ? QString::fromLatin1(fallbackModelID) : m_selectedModelID;
    auto session = std::make_shared<ChatSession>(repository, modelID, m_sandbox, m_wireAPI, m_approvalPolicy,
                                                 m_engineKind, catalogContextWindow(modelID));
    if (isolated)
        prepareIsolatedWorkspace(session, repository.path, allowIsolationFallback);
    installCallbacks(session);
    adopt(session);
    return session;
}

void AppModel::prepareIsolatedWorkspace(const std::shared_ptr<ChatSession> &session, const QString &repositoryPath,
                                        bool allowFallback, bool clearFailedAdd)
{
    // A second worktree for a session that has one would only fail on the
    // existing branch and folder, and drop the path of the one it has.
    if (const auto existing = session->worktreePath(); existing && !existing->isEmpty())
        return;
    session->setWorkspacePreparationInProgress(true);
    session->setIsolationFailed(false);
    prepareWorkspace(QPointer<AppModel>(this), session, repositoryPath, session->id(), allowFallback, clearFailedAdd);
}

QString AppModel::keptReason(GitService::KeptBecause kept, const QString &where)
{
    using Kept = GitService::KeptBecause;
    switch (kept) {
    case Kept::nothing:
        break;
    case Kept::uncommittedWork:
        return QStringLiteral("it holds changes of yours that are not committed");
    case Kept::commitsOfItsOwn:
        return QStringLiteral("it holds commits of yours that no other branch has");
    case Kept::locked:
        return QStringLiteral("it is locked");
    case Kept::unreadable:
        return where.isEmpty() ? QStringLiteral("Quelvar cannot read all of it")
                               : QStringLiteral("Quelvar cannot read or change “%1”").arg(where);
    case Kept::brokenHead:
        return QStringLiteral("Git cannot tell which commit or branch it is on");
    case Kept::notAWorktree:
        return QStringLiteral("it is not a worktree Quelvar made");
    case Kept::changedMeanwhile:
        return QStringLiteral("it changed while Quelvar checked it");
    case Kept::checkedOut:
        return QStringLiteral("it is in use in the worktree “%1”").arg(where);
    case Kept::gitFailed:
        return QStringLiteral("Git could not tell what it holds");
    case Kept::lockNotHeld:
        return QStringLiteral("Quelvar did not hold its repository's lock to remove it");
    case Kept::notSetAside:
        return where.isEmpty() ? QStringLiteral("Quelvar could not move it aside to remove it")
                               : QStringLiteral("Quelvar could not move it aside to remove it (%1)").arg(where);
    case Kept::refused:
        // `where` names the submodule's Git folder that keeps it, when that
        // is why.
        if (!where.isEmpty())
            return QStringLiteral("it holds the Git folder of a submodule (“%1”), whose commits may exist nowhere "
                                  "else")
                .arg(where);
        return QStringLiteral("Git would not remove it");
    }
    return {};
}

namespace {

// Advice: what to do, and the commands that do it, each on a line of its
// own and each path one shell word, typed as they stand into a terminal.
struct Advice {
    QString what;
    QStringList commands;
};

QString cdInto(const QString &folder)
{
    return QStringLiteral("cd -- ") + Shell::word(folder);
}

Advice adviceFor(const GitService::KeptLeftover &leftover, const QString &repo)
{
    using Kept = GitService::KeptBecause;
    const bool folder = !leftover.path.isEmpty();
    const QString worktree = leftover.worktree.isEmpty() ? leftover.path : leftover.worktree;
    const QString newBranch = Shell::word(leftover.newBranch);
    switch (leftover.kept) {
    case Kept::nothing:
        break;
    case Kept::uncommittedWork:
        return {QStringLiteral("To keep them, commit them on a branch of your own"),
                {cdInto(leftover.path), QStringLiteral("git switch -c ") + newBranch, QStringLiteral("git add -A"),
                 QStringLiteral("git commit -m ") + Shell::word(QStringLiteral("Work kept from the isolated workspace"))}};
    case Kept::commitsOfItsOwn:
        if (folder)
            return {QStringLiteral("To keep them, give them a branch of your own"),
                    {cdInto(leftover.path), QStringLiteral("git branch ") + newBranch}};
        return {QStringLiteral("To keep them, give them a branch of your own"),
                {cdInto(repo), QStringLiteral("git branch ") + newBranch + QLatin1Char(' ') + Shell::word(leftover.branch)}};
    case Kept::locked:
        return {QStringLiteral("If you locked it, unlock it"),
                {cdInto(repo), QStringLiteral("git worktree unlock -- ") + Shell::word(worktree)}};
    case Kept::unreadable: {
        const QString part = Shell::word(leftover.where.isEmpty() ? worktree : leftover.where);
        // "X" makes a folder searchable again without making a file
        // executable; "-R" reaches what lies in a folder that was closed.
        const QString chmod = QStringLiteral("chmod -R u+rwX -- ") + part;
        if (leftover.whereIsAnotherUsers)
            return {QStringLiteral("It belongs to another user: make it yours and readable again, as an "
                                   "administrator"),
                    {QStringLiteral("sudo chown -R \"$(id -u)\" -- ") + part, chmod}};
        return {QStringLiteral("Make it readable and writable again"), {chmod}};
    }
    case Kept::brokenHead: {
        // Git keeps a linked worktree's HEAD as "worktrees/<its name>/HEAD".
        const QString head = QFileInfo(QFileInfo(leftover.where).path()).fileName();
        const QString own = leftover.branch.isEmpty()
                                ? QLatin1String(GitService::managedBranchPrefix) +
                                      QFileInfo(worktree).fileName().section(QLatin1Char('-'), -1)
                                : leftover.branch;
        if (head.isEmpty())
            break;
        return {QStringLiteral("Point it at its branch again; its files stay as they are"),
                {cdInto(repo), QStringLiteral("git symbolic-ref ") +
                                   Shell::word(QStringLiteral("worktrees/") + head + QStringLiteral("/HEAD")) +
                                   QLatin1Char(' ') + Shell::word(QStringLiteral("refs/heads/") + own)}};
    }
    case Kept::notAWorktree:
        if (folder && !leftover.moveTo.isEmpty())
            return {QStringLiteral("Move it out of the way"),
                    {QStringLiteral("mv -- ") + Shell::word(leftover.path) + QLatin1Char(' ') +
                     Shell::word(leftover.moveTo)}};
        if (!folder && !leftover.branch.isEmpty())
            return {QStringLiteral("If you no longer need the reference, delete it; the branch it points to stays"),
                    {cdInto(repo), QStringLiteral("git symbolic-ref --delete ") +
                                       Shell::word(QStringLiteral("refs/heads/") + leftover.branch)}};
        break;
    case Kept::changedMeanwhile:
        return {QStringLiteral("Let whatever is changing it finish"), {}};
    case Kept::lockNotHeld:
    case Kept::notSetAside:
        return {QStringLiteral("Start Quelvar again: it looks at it once more at its start"), {}};
    case Kept::checkedOut:
        return {QStringLiteral("Take that worktree off the branch (its files stay as they are; a rebase or bisection "
                               "running there must end first)"),
                {cdInto(leftover.where), QStringLiteral("git switch --detach")}};
    case Kept::gitFailed:
        // From the repository, which Git can always read: in the worktree's
        // folder it may answer only that it is no repository.
        return {QStringLiteral("See what Git says"),
                {cdInto(repo), QStringLiteral("git status"), QStringLiteral("git worktree list")}};
    case Kept::refused:
        if (!worktree.isEmpty() && !leftover.where.isEmpty())
            return {QStringLiteral("Git's forced removal deletes that Git folder, and the submodule's commits in "
                                   "it, with the worktree. Push the commits you need from the submodule, or copy "
                                   "that folder, first; then, if nothing in the worktree is needed any more, remove "
                                   "it"),
                    {cdInto(repo), QStringLiteral("git worktree remove --force -- ") + Shell::word(worktree)}};
        if (!worktree.isEmpty() && (folder || leftover.branch.isEmpty()))
            return {QStringLiteral("If nothing in it is needed any more, remove it"),
                    {cdInto(repo), QStringLiteral("git worktree remove --force -- ") + Shell::word(worktree)}};
        return {QStringLiteral("If nothing on it is needed any more, delete it"),
                {cdInto(repo), QStringLiteral("git branch -D -- ") + Shell::word(leftover.branch)}};
    }
    return {QStringLiteral("See what Git says"), {cdInto(repo), QStringLiteral("git worktree list")}};
}

} // namespace

QString AppModel::keptLeftoverNote(const GitService::KeptLeftover &leftover, const QString &repositoryPath)
{
    if (leftover.kept == GitService::KeptBecause::nothing)
        return {};
    using Kept = GitService::KeptBecause;
    // What stays: the folder, else Git's record of a worktree whose folder
    // is gone, else the branch.
    const bool aboutTheWorktree = leftover.kept == Kept::locked || leftover.kept == Kept::brokenHead ||
                                  (leftover.kept == Kept::refused && leftover.branch.isEmpty());
    QString what = QStringLiteral("the branch “%1”").arg(leftover.branch);
    if (!leftover.path.isEmpty())
        what = QStringLiteral("the folder “%1”").arg(leftover.path);
    else if (aboutTheWorktree && !leftover.worktree.isEmpty())
        what = QStringLiteral("Git's record of the worktree “%1”, whose folder is gone,").arg(leftover.worktree);
    const QString why = leftover.path.isEmpty() && leftover.kept == Kept::notAWorktree
                            ? QStringLiteral("it is a reference to another branch, not a branch Quelvar made")
                            : keptReason(leftover.kept, leftover.where);
    const Advice advice = adviceFor(leftover, repositoryPath);
    QString note = QStringLiteral("Quelvar kept %1 from the earlier try: %2, so Quelvar will not replace it. %3")
                       .arg(what, why, advice.what);
    if (advice.commands.isEmpty())
        return note + QStringLiteral(", then Retry Safe Setup.");
    return note + QStringLiteral(". In a terminal, run:\n") + advice.commands.join(QLatin1Char('\n')) +
           QStringLiteral("\nThen Retry Safe Setup.");
}

std::optional<qint64> AppModel::catalogContextWindow(const QString &modelID) const
{
    for (const BrenvaldiumModel &model : m_models) {
        if (model.id == modelID)
            return model.maxInputTokens;
    }
    return std::nullopt;
}

void AppModel::adopt(const std::shared_ptr<ChatSession> &session)
{
    QList<std::shared_ptr<ChatSession>> next = m_sessions;
    next.prepend(session);
    setSessions(std::move(next));
    setSelectedSessionID(session->id());
    persistSessions();
}

// ---- loading and the owner callbacks

void AppModel::installCallbacks(const std::shared_ptr<ChatSession> &session)
{
    session->setAppServerResumeTimeout(m_ports.appServerResumeTimeout);
    QPointer<AppModel> self(this);
    std::weak_ptr<ChatSession> weak = session;
    session->onPersist = [self, weak] {
        if (auto s = weak.lock(); s && self)
            self->persistSession(s);
    };
    std::weak_ptr<TurnNotifier> notifier = m_ports.notifier;
    session->onTurnFinished = [notifier](ChatSession &s, bool failed) {
        if (auto n = notifier.lock())
            n->turnFinished(s, failed);
    };
    session->onPersistNow = [self, weak]() -> QCoro::Task<> {
        auto s = weak.lock();
        if (!s || !self)
            return []() -> QCoro::Task<> { co_return; }();
        return self->saveSessionNow(std::move(s));
    };
    session->onCapacityFailure = [self](const QString &modelID) {
        if (self)
            self->recordCapacityFailure(modelID);
    };
    // A turn that ends leaves one more idle agent. The bound applies once
    // the session has finished its own change of state.
    connect(session.get(), &ChatSession::statusChanged, this, [this] {
        if (std::exchange(m_warmAgentLimitPending, true))
            return;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_warmAgentLimitPending = false;
                m_warmAgents.limit(m_sessions);
            },
            Qt::QueuedConnection);
    });
}

void AppModel::sessionShown(const std::shared_ptr<ChatSession> &session)
{
    m_warmAgents.shown(*session);
    m_warmAgents.limit(m_sessions);
}

void AppModel::loadSessions()
{
    QList<std::shared_ptr<ChatSession>> loaded;
    const QList<SessionSnapshot> snapshots = m_ports.storage->load();
    loaded.reserve(snapshots.size());
    for (const SessionSnapshot &snapshot : snapshots) {
        // Their repository facts are read once the first window is up.
        auto session = std::make_shared<ChatSession>(snapshot, nullptr, ChatSession::RepoMetaRead::byOwner);
        installCallbacks(session);
        loaded.push_back(std::move(session));
    }
    setSessions(loaded);
    // An isolated session whose worktree has gone tells its user, once; it
    // runs no agent until then (ChatSession refuses).
    for (const auto &session : std::as_const(loaded))
        session->noteMissingWorkspace();
    // The guided session never falls back to the checkout: stored without a
    // worktree, its worktree could not be made.
    if (const auto guided = FirstRunJourney::pinnedSession(m_firstRunGuideSessionID, loaded)) {
        if (const auto worktree = guided->worktreePath(); !worktree || worktree->isEmpty())
            guided->setIsolationFailed(true);
    }

    // Point each session at the registered repository of its folder. A
    // folder that exists but is not registered is registered (in memory) with
    // the first session's record, so later sessions of it follow that one.
    QList<QString> canonical;
    canonical.reserve(m_repositories.size());
    for (const Repository &repository : std::as_const(m_repositories))
        canonical.push_back(canonicalPath(repository.path));

    // Many sessions share a folder: each folder is resolved on disk once.
    QHash<QString, QString> resolved;
    bool changed = false;
    for (const auto &session : std::as_const(loaded)) {
        const QString &folder = session->repo().path;
        auto known = resolved.constFind(folder);
        if (known == resolved.cend())
            known = resolved.insert(folder, canonicalPath(folder));
        const QString path = *known;
        const qsizetype found = canonical.indexOf(path);
        if (found >= 0) {
            if (m_repositories[found].id != session->repo().id) {
                session->setRepo(m_repositories[found]);
                changed = true;
            }
        } else if (QFileInfo(session->repo().path).isDir()) {
            QList<Repository> next = m_repositories;
            next.push_back(session->repo());
            setRepositories(std::move(next));
            canonical.push_back(path);
        }
    }
    if (changed)
        persistSessions();
}

// ---- save scheduling

void AppModel::cancelPendingSave(const QUuid &sessionID)
{
    const auto pending = m_sessionSaveTasks.find(sessionID);
    if (pending == m_sessionSaveTasks.end())
        return;
    if (pending->timer != 0)
        Clock::current()->cancel(pending->timer);
    pending->ticket = 0;
    pending->timer = 0;
}

void AppModel::persistSession(const std::shared_ptr<ChatSession> &session)
{
    const QUuid id = session->id();
    cancelPendingSave(id);

    // Never saved in this process counts as long ago.
    const Clock::Duration now = Clock::current()->monotonic();
    const auto last = m_sessionLastSave.constFind(id);
    const bool immediate = last == m_sessionLastSave.constEnd() || now - *last > seconds(saveCeilingSeconds);

    PendingSave &pending = m_sessionSaveTasks[id];
    pending.ticket = ++m_nextSaveTicket;
    const quint64 ticket = pending.ticket;
    std::weak_ptr<ChatSession> weak = session;
    if (immediate) {
        // The next turn of the event loop; dropped with the model.
        QMetaObject::invokeMethod(
            this, [this, id, ticket, weak] { runSave(id, ticket, weak); }, Qt::QueuedConnection);
    } else {
        pending.timer = Clock::current()->schedule(seconds(saveDebounceSeconds), this,
                                                   [this, id, ticket, weak] { runSave(id, ticket, weak); });
    }
}

void AppModel::runSave(const QUuid &sessionID, quint64 ticket, std::weak_ptr<ChatSession> weak)
{
    const auto pending = m_sessionSaveTasks.find(sessionID);
    if (pending == m_sessionSaveTasks.end() || pending->ticket != ticket)
        return; // cancelled or replaced
    pending->ticket = 0;
    pending->timer = 0;
    const auto session = weak.lock();
    if (!session)
        return;
    // The state of this moment, not of the request.
    m_sessionLastSave.insert(sessionID, Clock::current()->monotonic());
    m_ports.storage->saveSession(session->snapshot());
}

QCoro::Task<> AppModel::saveSessionNow(std::shared_ptr<ChatSession> session)
{
    const QUuid id = session->id();
    cancelPendingSave(id);
    m_sessionLastSave.insert(id, Clock::current()->monotonic());
    SessionSnapshot snapshot = session->snapshot();
    session.reset();
    // Kept alive by this task: the model may go while the store writes.
    std::shared_ptr<SessionStorage> storage = m_ports.storage;
    QCoro::Task<> saving = storage->saveSessionDurably(std::move(snapshot));
    co_await saving;
}

void AppModel::persistSessions()
{
    QList<QUuid> order;
    order.reserve(m_sessions.size());
    for (const auto &session : std::as_const(m_sessions))
        order.push_back(session->id());
    m_ports.storage->saveOrder(order);
    // A copy: a save request never changes the list, but stay safe.
    const auto sessions = m_sessions;
    for (const auto &session : sessions)
        persistSession(session);
}

void AppModel::flushSaves()
{
    for (auto it = m_sessionSaveTasks.begin(); it != m_sessionSaveTasks.end(); ++it)
        cancelPendingSave(it.key());
    // An empty list (after signing out) would replace the stored order with
    // nothing; there is nothing to write, only earlier writes to wait for.
    if (m_sessions.isEmpty()) {
        m_ports.storage->waitUntilIdle();
        return;
    }
    QList<SessionSnapshot> snapshots;
    snapshots.reserve(m_sessions.size());
    for (const auto &session : std::as_const(m_sessions))
        snapshots.push_back(session->snapshot());
    m_ports.storage->saveAll(snapshots);
}

// ---- forks, branches and deletion

QString AppModel::forkTitle(const QString &sourceTitle, const QString &label)
{
    const QString base = sourceTitle == u"New session" ? QStringLiteral("Session") : sourceTitle;
    return text::graphemePrefix(base + QStringLiteral(" (") + label + u')', ChatSession::titleLimit);
}

std::shared_ptr<ChatSession> AppModel::branch(ChatSession &source, const QList<TimelineEntry> &entries,
                                              const QString &label)
{
    // The fork is built from a stored form of its own: the source's
    // settings, goal and effort, and the stored form of each copied entry, so
    // its rows are new objects with the same ids and the content a stored
    // session holds. Everything else starts fresh (no thread, usage, queue,
    // draft or flags; work and retry state new; trust from the policy).
    const SessionSnapshot stored = source.snapshot();
    SessionSnapshot fork;
    fork.id = newUuid();
    fork.title = forkTitle(source.title(), label);
    fork.repo = source.repo();
    fork.modelID = source.modelID();
    fork.sandbox = source.sandbox();
    fork.wireAPI = source.wireAPI();
    fork.approvalPolicy = source.approvalPolicy();
    fork.engineKind = source.engineKind();
    fork.createdAt = Timestamp::now();
    fork.contextWindow = source.advertisedContextWindow();
    fork.goal = source.goal();
    fork.reasoningEffort = SessionSnapshot::reasoningEffortText(source.reasoningEffort());

    // The source's stored entries match its rows one for one.
    const QList<TimelineEntry> &rows = source.entries();
    qsizetype from = 0;
    for (const TimelineEntry &entry : entries) {
        qsizetype index = -1;
        for (qsizetype i = from; i < rows.size() && index < 0; ++i)
            index = rows[i].object() == entry.object() ? i : -1;
        for (qsizetype i = 0; i < from && index < 0; ++i)
            index = rows[i].object() == entry.object() ? i : -1;
        if (index < 0 || index >= stored.entries.size())
            continue;
        fork.entries.push_back(stored.entries[index]);
        from = index + 1;
    }

    auto session = std::make_shared<ChatSession>(fork);
    // Appended as it is, even after a note with the same text.
    session->appendEntry(
        TimelineEntry(std::make_shared<NoteEntry>(QStringLiteral("— forked from a previous conversation —"), branchSymbol)));

    // Made from the checkout's HEAD, not from the source's worktree.
    if (m_isolateSessions)
        prepareIsolatedWorkspace(session, source.repo().path, true);
    installCallbacks(session);
    adopt(session);
    return session;
}

std::shared_ptr<ChatSession> AppModel::branchSession(ChatSession &source, const QString &entryID)
{
    const QList<TimelineEntry> &rows = source.entries();
    qsizetype start = -1;
    for (qsizetype i = 0; i < rows.size() && start < 0; ++i)
        start = rows[i].id() == entryID ? i : -1;
    if (start < 0)
        return nullptr;
    // The turn ends just before the next prompt.
    qsizetype end = rows.size();
    for (qsizetype i = start + 1; i < rows.size(); ++i) {
        if (rows[i].kind() == TimelineEntry::Kind::user) {
            end = i;
            break;
        }
    }
    return branch(source, rows.mid(0, end), QStringLiteral("branch"));
}

void AppModel::deleteSession(const std::shared_ptr<ChatSession> &session, const WorktreeOnDelete &worktreeOnDelete)
{
    const QUuid id = session->id();
    const std::optional<QString> worktree = session->worktreePath();
    const bool removesWorktree = worktree && !worktree->isEmpty() && !worktreeOnDelete.leave;
    // The answer is this call: what is written from now on, its agent's
    // last writes too, was not shown. Stamped by the worktrees' own file
    // system (GitService::answerTime()), only when one is removed.
    const std::optional<Timestamp> answered =
        removesWorktree ? std::optional<Timestamp>(GitService::answerTime()) : std::nullopt;
    // Its retry, tasks, agent processes and subagents end first.
    session->shutdown();

    // A worktree the question said would stay is left as it is: the
    // start-up sweep takes it once nothing of the user's is in it. Any
    // other is removed unless it alone holds something of the user's, or a
    // change not in `mayLose`; the branch stays. The removal is put on
    // record first, so that one the quit cuts short is finished at the
    // next start with what the user accepted to lose: the store writes the
    // record on its own thread ahead of the deletion of the session's
    // files queued below, and the removal starts once it is written, so
    // that its end forgets a record that is there.
    if (removesWorktree) {
        const GitService::ConfirmedRemoval removal{id, session->repo().path, *worktree, worktreeOnDelete.mayLose,
                                                   answered};
        m_removalsOnRecord = true;
        m_ports.storage->runInOrder([removal, giveUp = std::shared_ptr<const std::atomic<bool>>(m_pastQuitDeadline)] {
            GitService::recordConfirmedRemoval(removal);
            worktreeRemovalQueue()->start(
                [removal, giveUp] { GitService::finishConfirmedRemoval(removal, giveUp.get()); });
        });
    }

    QList<std::shared_ptr<ChatSession>> remaining = m_sessions;
    remaining.removeIf([&id](const auto &s) { return s->id() == id; });
    setSessions(remaining);

    if (m_selectedSessionID == id)
        setSelectedSessionID(remaining.isEmpty() ? std::nullopt : std::optional<QUuid>(remaining.front()->id()));

    // A save requested until now (during the shutdown too) is dropped; the
    // store runs the deletion after any save handed to it before.
    cancelPendingSave(id);
    m_ports.storage->deleteSession(id);
    QList<QUuid> order;
    order.reserve(remaining.size());
    for (const auto &s : std::as_const(remaining))
        order.push_back(s->id());
    m_ports.storage->saveOrder(order);
    m_ports.storage->deleteOutputs(id);
}

} // namespace quelvar
