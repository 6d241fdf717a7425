/*
 * Holds the state of one conversation: its settings, transcript, run times, repository facts and
 * composer content. Most setters pass the member and its signal to store(), and those whose value
 * has to be saved then call persist(), which hands over to the onPersist callback. The working
 * folder is the worktree when a path is set, else the repository; its state is derived on request,
 * and work that needs the folder can wait in whenWorkspaceSettled() until preparation ends.
 * setStatus() keeps the run times in step with the status, and changeCount() starts watching for
 * changes when first asked.
 */
#include "state/ChatSession.h"

#include "core/Uuid.h"
#include "protocol/Text.h"
#include "protocol/TextLimits.h"
#include "services/git/Worktree.h"
#include "state/SubagentRun.h"

#include <QFileInfo>

#include <algorithm>
#include <limits>
#include <utility>

namespace quelvar {

// The trust profile is derived from the approval policy here. Later setTrustProfile() goes the
// other way and sets the policy from the profile, while setApprovalPolicy() does not touch the
// profile itself.
ChatSession::ChatSession(Repository repo, QString modelID, SandboxMode sandbox, WireAPI wireAPI,
                         ApprovalPolicy approvalPolicy, EngineKind engineKind, std::optional<qint64> contextWindow,
                         QObject *parent)
    : QObject(parent),
      m_id(newUuid()),
      m_repo(std::move(repo)),
      m_modelID(std::move(modelID)),
      m_sandbox(sandbox),
      m_wireAPI(wireAPI),
      m_approvalPolicy(approvalPolicy),
      m_engineKind(engineKind),
      m_advertisedContextWindow(contextWindow),
      m_trustProfile(trustProfileFor(approvalPolicy)),
      m_createdAt(Timestamp::now())
{
    observeInboxInputs();
    refreshRepoMeta();
}

ChatSession::~ChatSession() = default;

void ChatSession::persist()
{
    // Until a callback is set, saving is a no-op; calling an empty std::function would throw.
    if (onPersist)
        onPersist();
}

// ---- identity and settings

namespace {
// A title's bound in UTF-8 bytes.
constexpr int titleByteLimit = 1024;
} // namespace

// One UTF-16 unit takes at most 3 bytes in UTF-8, so the size test spares short titles an exact
// measurement: 341 units need at most 1023 bytes and fit, while 342 could need 1026 and go through
// the cut. Only the byte limit applies there; the limit on characters is applied by rename().
void ChatSession::setTitle(QString title)
{
    // A title is one line of text: no control characters (a terminal escape
    // sequence in a prompt or a device's rename), and bounded in bytes as
    // well as in what is seen (combining marks pile up on one character).
    if (title.size() * 3 > titleByteLimit || std::any_of(title.cbegin(), title.cend(), [](QChar c) {
            return c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F);
        }))
        title = text::boundedPrefix(text::withoutControls(title), std::numeric_limits<int>::max(), titleByteLimit);
    store(m_title, std::move(title), &ChatSession::titleChanged);
}

void ChatSession::setRepo(Repository repo)
{
    store(m_repo, std::move(repo), &ChatSession::repoChanged);
}

void ChatSession::setModelID(QString modelID)
{
    // Choosing the same model again leaves a planned automatic recovery alone and saves nothing.
    if (!store(m_modelID, std::move(modelID), &ChatSession::modelIDChanged))
        return;
    cancelAutomaticRecovery();
    persist();
}

void ChatSession::setSandbox(SandboxMode mode)
{
    store(m_sandbox, mode, &ChatSession::sandboxChanged);
}

void ChatSession::setWireAPI(WireAPI api)
{
    store(m_wireAPI, api, &ChatSession::wireAPIChanged);
}

void ChatSession::setApprovalPolicy(ApprovalPolicy policy)
{
    store(m_approvalPolicy, policy, &ChatSession::approvalPolicyChanged);
}

void ChatSession::setEngineKind(EngineKind kind)
{
    store(m_engineKind, kind, &ChatSession::engineKindChanged);
}

void ChatSession::setWorktreePath(std::optional<QString> path)
{
    // Stored before the check below, because workingURL() has to give the new folder when it is
    // compared with the one the agent was started in.
    if (!store(m_worktreePath, std::move(path), &ChatSession::worktreePathChanged))
        return;
    // An idle agent started in the folder the session has just left would
    // serve the next turn from there.
    if (m_appServer && m_appServerFolder != workingURL().toLocalFile())
        releaseIdleAppServer();
    emit workspaceStateChanged();
}

void ChatSession::setIsolationFailed(bool failed)
{
    if (store(m_isolationFailed, failed, &ChatSession::isolationFailedChanged))
        emit workspaceStateChanged();
}

void ChatSession::setGuideOffersRetry(bool offered)
{
    // This flag has no signal of its own; a change is announced as one of the workspace state.
    if (std::exchange(m_guideOffersRetry, offered) != offered)
        emit workspaceStateChanged();
}

// The order of the tests decides. Preparing comes first because a worktree still being made may be
// absent or unfinished on disk and would read as missing. A failed isolation counts only without a
// folder of its own: once a usable worktree path is set, the state is ready even if the failure
// flag is still on.
ChatSession::WorkspaceState ChatSession::workspaceState() const
{
    if (m_workspacePreparationInProgress)
        return WorkspaceState::preparing;
    if (workspaceMissing())
        return WorkspaceState::missing;
    const bool ownFolder = m_worktreePath && !m_worktreePath->isEmpty();
    if (m_isolationFailed && !ownFolder)
        return WorkspaceState::failed;
    return WorkspaceState::ready;
}

void ChatSession::setWorkspacePreparationInProgress(bool inProgress)
{
    if (!store(m_workspacePreparationInProgress, inProgress, &ChatSession::workspacePreparationInProgressChanged))
        return;
    if (inProgress) {
        // The branch and count read so far describe the checkout, which is
        // not this session's folder, and a read under way would bring them
        // back: both go, and the end of the preparation reads its folder.
        ++m_repoMetaGeneration;
        setBranch(std::nullopt);
        setChangedFileCount(0);
        emit workspaceStateChanged();
        return;
    }
    // Listeners learn of the new state before the waiting work starts.
    emit workspaceStateChanged();
    // The list is emptied before the calls, so a callback that registers another one does not
    // alter the list being walked.
    const QList<std::function<void()>> waiting = std::exchange(m_afterWorkspace, {});
    for (const std::function<void()> &then : waiting) {
        // Tested before each callback, since the one before it may have shut the session down or
        // begun another preparation.
        if (m_shutDown || m_workspacePreparationInProgress)
            break;
        then();
    }
}

// Without a preparation under way the callback runs at once, inside this call. Settled means that
// the preparation ended, not that it succeeded, so the callback has to look at the workspace state
// itself. After shutdown it is dropped.
void ChatSession::whenWorkspaceSettled(std::function<void()> then)
{
    if (m_shutDown)
        return;
    if (m_workspacePreparationInProgress)
        m_afterWorkspace.append(std::move(then));
    else
        then();
}

// A session without a worktree path is never missing its workspace. The disk is asked on each
// call, so the answer can change without a signal, and a folder that exists but was left
// unfinished counts as missing too.
bool ChatSession::workspaceMissing() const
{
    return m_worktreePath && !m_worktreePath->isEmpty() &&
           (!QFileInfo(*m_worktreePath).isDir() || GitService::isUnfinishedWorktree(*m_worktreePath));
}

// Meant for when workspaceMissing() holds: a folder that is there can then only be an unfinished
// one.
QString ChatSession::workspaceProblemText() const
{
    const QString path = m_worktreePath.value_or(QString());
    return QFileInfo(path).isDir() ? unfinishedWorkspaceText(path) : missingWorkspaceText(path);
}

QString ChatSession::unfinishedWorkspaceText(const QString &path)
{
    return QStringLiteral("This session's isolated worktree was left unfinished (%1): Git was stopped while making "
                          "it. The folder is kept for you to look at. The agent will not run there or in the "
                          "repository checkout in its place; start a new session to continue.")
        .arg(path);
}

QString ChatSession::missingWorkspaceText(const QString &path)
{
    return QStringLiteral("This session's isolated worktree is missing (%1). The agent will not run in the "
                          "repository checkout in its place; start a new session to continue.")
        .arg(path);
}

QStringList ChatSession::heldWorktrees() const
{
    QStringList paths;
    if (m_worktreePath && !m_worktreePath->isEmpty())
        paths << *m_worktreePath;
    // Runs are found through the transcript and not through the active list, so a run's worktree
    // is held as long as its entry is there, whatever its status.
    for (const TimelineEntry &entry : m_entries) {
        if (const SubagentEntry *subagent = entry.as<SubagentEntry>()) {
            if (const auto path = subagent->run()->worktreePath(); path && !path->isEmpty())
                paths << *path;
        }
    }
    return paths;
}

// True means the workspace is unusable and the transcript now says so.
bool ChatSession::noteMissingWorkspace()
{
    if (!workspaceMissing())
        return false;
    postSystemNote(workspaceProblemText(), QStringLiteral("exclamationmark.triangle"));
    return true;
}

void ChatSession::setTrustProfile(TrustProfile profile)
{
    store(m_trustProfile, profile, &ChatSession::trustProfileChanged);
    // The policy follows the profile before the save, so both are in place when persist() runs.
    setApprovalPolicy(approvalPolicyFor(profile));
    persist();
}

void ChatSession::setAutoRoute(bool on)
{
    if (store(m_autoRoute, on, &ChatSession::autoRouteChanged))
        persist();
}

void ChatSession::setReasoningEffort(std::optional<ReasoningEffort> effort)
{
    if (!store(m_reasoningEffort, effort, &ChatSession::reasoningEffortChanged))
        return;
    cancelAutomaticRecovery();
    persist();
}

// ---- transcript

void ChatSession::setEntries(QList<TimelineEntry> entries)
{
    m_entries = std::move(entries);
    // Until changeCount() is first called, entries are not connected at all. From then on each new
    // entry has to be connected as it arrives, or its later edits would go unnoticed.
    if (m_countsChanges)
        for (const TimelineEntry &entry : std::as_const(m_entries))
            countChangesOf(entry);
    emit entriesChanged();
}

void ChatSession::appendEntry(TimelineEntry entry)
{
    m_entries.append(std::move(entry));
    if (m_countsChanges)
        countChangesOf(m_entries.back());
    emit entriesChanged();
}

quint64 ChatSession::changeCount()
{
    // The first call connects the session's signals and the entries already present; the flag
    // makes setEntries() and appendEntry() cover later ones. Sessions whose count is not asked for
    // thus carry no such connections.
    if (!m_countsChanges) {
        m_countsChanges = true;
        for (auto signal : {&ChatSession::entriesChanged, &ChatSession::titleChanged, &ChatSession::modelIDChanged,
                            &ChatSession::repoChanged, &ChatSession::statusChanged, &ChatSession::runningSinceChanged,
                            &ChatSession::lastErrorChanged, &ChatSession::usageChanged, &ChatSession::queueChanged,
                            &ChatSession::pendingQuestionsChanged})
            connect(this, signal, this, &ChatSession::noteChange);
        for (const TimelineEntry &entry : std::as_const(m_entries))
            countChangesOf(entry);
    }
    return m_changeCount;
}

void ChatSession::countChangesOf(const TimelineEntry &entry)
{
    // Unique: a list set again holds entries already counted.
    connect(entry.object(), &TimelineEntryObject::changed, this, &ChatSession::noteChange, Qt::UniqueConnection);
    if (const auto *subagent = entry.as<SubagentEntry>(); subagent && subagent->run()) {
        // A run's status and result change on the run object and not on its entry, so it needs
        // connections of its own. Qt::UniqueConnection works only with a member function as the
        // slot, not with a lambda.
        const SubagentRun *run = subagent->run().get();
        connect(run, &SubagentRun::statusChanged, this, &ChatSession::noteChange, Qt::UniqueConnection);
        connect(run, &SubagentRun::resultChanged, this, &ChatSession::noteChange, Qt::UniqueConnection);
    }
}

// ---- run state

void ChatSession::setStatus(SessionStatus status)
{
    const SessionStatus old = m_status;
    // Set before the setters below emit their own signals, so their observers already see the new
    // status.
    m_status = status;
    if (status == SessionStatus::running) {
        // Setting running again during a turn keeps the start time, so the elapsed time does not
        // start over.
        if (old != SessionStatus::running) {
            setRunningSince(Timestamp::now());
            setLastTurnDuration(std::nullopt);
        }
        // The prompt goes to the warm engine's thread: from now on it is the
        // conversation's.
        if (std::optional<QString> warm = std::exchange(m_warmThreadId, std::nullopt))
            setThreadId(*warm);
    } else {
        // Has to come before the start time is cleared below. If the clock was set back during the
        // turn, a start at second 100 and an end at second 95 would give -5, which is stored as 0.
        if (old == SessionStatus::running && m_runningSince)
            setLastTurnDuration(std::max(0.0, Timestamp::now().secondsSince(*m_runningSince)));
        setRunningSince(std::nullopt);
    }
    // Announced after the run times follow, so an observer of the status
    // reads them already settled.
    if (old != status)
        emit statusChanged();
}

void ChatSession::setRunningSince(std::optional<Timestamp> at)
{
    store(m_runningSince, at, &ChatSession::runningSinceChanged);
}

void ChatSession::setLastTurnDuration(std::optional<double> seconds)
{
    store(m_lastTurnDuration, seconds, &ChatSession::lastTurnDurationChanged);
}

void ChatSession::setTurnPhase(TurnPhase phase)
{
    store(m_turnPhase, phase, &ChatSession::turnPhaseChanged);
}

void ChatSession::setThreadId(std::optional<QString> threadId)
{
    store(m_threadId, std::move(threadId), &ChatSession::threadIdChanged);
}

void ChatSession::setUsage(std::optional<TokenUsage> usage)
{
    store(m_usage, usage, &ChatSession::usageChanged);
}

void ChatSession::setContextUsage(std::optional<TokenUsage> usage)
{
    store(m_contextUsage, usage, &ChatSession::contextUsageChanged);
}

void ChatSession::setReportedContextWindow(std::optional<qint64> window)
{
    store(m_reportedContextWindow, window, &ChatSession::reportedContextWindowChanged);
}

void ChatSession::setAdvertisedContextWindow(std::optional<qint64> window)
{
    store(m_advertisedContextWindow, window, &ChatSession::advertisedContextWindowChanged);
}

void ChatSession::setCompactionTrigger(std::optional<CompactionTrigger> trigger)
{
    store(m_compactionTrigger, trigger, &ChatSession::compactionTriggerChanged);
}

void ChatSession::setLastError(std::optional<QString> error)
{
    store(m_lastError, std::move(error), &ChatSession::lastErrorChanged);
}

void ChatSession::setRetryNotice(std::optional<QString> notice)
{
    store(m_retryNotice, std::move(notice), &ChatSession::retryNoticeChanged);
}

void ChatSession::setDebugLog(QString log)
{
    store(m_debugLog, std::move(log), &ChatSession::debugLogChanged);
}

void ChatSession::setRetryState(RetryState state)
{
    store(m_retryState, std::move(state), &ChatSession::retryStateChanged);
    // Saved on each call, whatever store() returns; setWorkState() does the same.
    persist();
}

// ---- repository facts

void ChatSession::setBranch(std::optional<QString> branch)
{
    store(m_branch, std::move(branch), &ChatSession::branchChanged);
}

void ChatSession::setChangedFileCount(int count)
{
    store(m_changedFileCount, count, &ChatSession::changedFileCountChanged);
}

// An empty path counts as none. Whether the folder exists is not checked: a missing worktree still
// gives its own path, so the agent is not sent to the repository checkout in its place.
QUrl ChatSession::workingURL() const
{
    if (m_worktreePath && !m_worktreePath->isEmpty())
        return QUrl::fromLocalFile(*m_worktreePath);
    return QUrl::fromLocalFile(m_repo.path);
}

// ---- sidebar and inbox flags

void ChatSession::setIsPinned(bool pinned)
{
    if (store(m_isPinned, pinned, &ChatSession::isPinnedChanged))
        persist();
}

void ChatSession::setArchivedAt(std::optional<Timestamp> at)
{
    if (store(m_archivedAt, at, &ChatSession::archivedAtChanged))
        persist();
}

void ChatSession::setKeptInInbox(bool kept)
{
    if (store(m_keptInInbox, kept, &ChatSession::keptInInboxChanged))
        persist();
}

void ChatSession::setManuallyDone(bool done)
{
    if (store(m_manuallyDone, done, &ChatSession::manuallyDoneChanged))
        persist();
}

// ---- composer and queue

void ChatSession::setQueue(QList<QueuedMessage> queue)
{
    // Announced but not saved here, unlike the draft and its attachments.
    store(m_queue, std::move(queue), &ChatSession::queueChanged);
}

void ChatSession::setDraft(QString draft)
{
    if (store(m_draft, std::move(draft), &ChatSession::draftChanged))
        persist();
}

void ChatSession::setDraftAttachments(QList<QUrl> attachments)
{
    if (store(m_draftAttachments, std::move(attachments), &ChatSession::draftAttachmentsChanged))
        persist();
}

// ---- goal, work state, questions, subagents

void ChatSession::assignGoal(std::optional<SessionGoal> goal)
{
    store(m_goal, std::move(goal), &ChatSession::goalChanged);
}

void ChatSession::setWorkState(SessionWorkState state)
{
    store(m_workState, std::move(state), &ChatSession::workStateChanged);
    persist();
}

void ChatSession::setPendingQuestions(QList<AgentQuestion> questions)
{
    store(m_pendingQuestions, std::move(questions), &ChatSession::pendingQuestionsChanged);
}

void ChatSession::setActiveSubagents(QList<std::shared_ptr<SubagentRun>> runs)
{
    m_activeSubagents = std::move(runs);
    // Emitted without comparing the lists, and only once the new one is in place:
    // BackgroundActivity reads activeSubagents() in its slot to connect to the new runs.
    emit activeSubagentsChanged();
}

// ---- operations

void ChatSession::rename(const QString &name)
{
    const QString trimmed = text::trimWhiteSpace(text::withoutControls(name));
    // A name with nothing visible in it is ignored and the old title stays.
    if (!text::hasVisibleCharacter(trimmed))
        return;
    // Trimmed again because the cut can fall right after a space: with a limit of 5, "abcd efgh"
    // is cut to "abcd " and ends as "abcd". setTitle() does not save, so the save follows here.
    setTitle(text::trimWhiteSpace(text::boundedPrefix(trimmed, titleLimit, titleByteLimit)));
    persist();
}

// During a turn this is the time from its start to the given moment: started at second 100, it
// gives 30 for second 130 and 0 for second 90. Otherwise it is the length of the last turn, or
// nothing if none has been recorded.
std::optional<double> ChatSession::responseDuration(Timestamp at) const
{
    if (m_runningSince)
        return std::max(0.0, at.secondsSince(*m_runningSince));
    return m_lastTurnDuration;
}

} // namespace quelvar
