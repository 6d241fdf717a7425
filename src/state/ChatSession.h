#pragma once

#include "core/AgentQuestion.h"
#include "core/AgentSettings.h"
#include "core/Clock.h"
#include "core/CodexEvent.h"
#include "core/FailureKind.h"
#include "core/ChatSessionInterface.h"
#include "core/QueuedMessage.h"
#include "core/Repository.h"
#include "core/RetryState.h"
#include "core/SessionGoal.h"
#include "core/SessionInbox.h"
#include "core/SessionSnapshot.h"
#include "core/SessionWorkState.h"
#include "core/TimelineEntry.h"
#include "core/Timestamp.h"
#include "core/TokenUsage.h"
#include "services/agent/CodexConfig.h"
#include "services/agent/CodexExecEngine.h"
#include "state/ChatSessionStreams.h"
#include "state/ChatSessionTask.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace quelvar {

class CodexAppServerEngine;
class LanguageModel;
class SubagentRun;
struct AgentProfile;

// The live model of one conversation with the coding agent: identity and
// repository, the agent settings it launches with, the transcript, run state
// and turn phase, token usage, retry and work state, goal, queue, composer
// draft, inbox flags and subagent runs. GUI thread only.
//
// Observation: every observed property has a getter, a setter and its own
// …Changed signal, emitted only when the stored value really changes
// (entries and activeSubagents hold objects without equality and signal on
// every assignment). Some properties have a change hook that runs on every
// assignment, changed or not; see the setters. The owner hears about the
// session only through the three callbacks, which it installs after making
// the session; the session never writes files itself.
//
// The class is split by concern across files: ChatSession.cpp (properties
// and hooks), ChatSessionRecovery.cpp (automatic recovery),
// ChatSessionSnapshot.cpp (stored form), ChatSessionInbox.cpp (inbox state,
// search, export), ChatSessionWork.cpp (plan, goal, notes, repository
// facts), and the turn pipeline: ChatSessionDispatch.cpp (send and
// dispatch), ChatSessionRuntime.cpp (engines, stop, shutdown),
// ChatSessionEvents.cpp (applying agent events), ChatSessionStreaming.cpp
// (streamed text and entry upserts), ChatSessionFailure.cpp (the failure
// path), ChatSessionCompaction.cpp and ChatSessionQueue.cpp.
class ChatSession final : public QObject, public ChatSessionInterface {
    Q_OBJECT
public:
    // Progress of the running turn.
    enum class TurnPhase {
        idle,               // no turn is in flight
        preparingWorkspace, // the send path records the workspace baseline
        startingRuntime,    // a cold app-server engine is starting for the turn
        connecting,         // the turn is being handed to the engine
        waitingForModel,    // the provider accepted the turn, no output yet
        responding,         // the turn's first output arrived
    };

    // A sidebar search's answer: whether the session matches and the text
    // around the match in its transcript, when the match lies there.
    struct SearchResult {
        bool matched = false;
        std::optional<QString> snippet;

        bool operator==(const SearchResult &) const = default;
    };

    // The longest title rename() keeps, and the longest goal setGoal() keeps,
    // in user-perceived characters.
    static constexpr int titleLimit = 80;
    static constexpr int goalLimit = 4000;

    // A fresh session titled "New session": new id, created now, idle, the
    // trust profile derived from the approval policy (no hook runs, so a
    // session made with on-failure keeps that policy). Starts a background
    // read of the working folder's branch and changed-file count.
    ChatSession(Repository repo, QString modelID, SandboxMode sandbox, WireAPI wireAPI,
                ApprovalPolicy approvalPolicy, EngineKind engineKind, std::optional<qint64> contextWindow,
                QObject *parent = nullptr);
    // Whether a restored session reads its repository facts at once, or
    // leaves the read to its owner.
    enum class RepoMetaRead { now, byOwner };
    // A session rebuilt from its stored form: idle, nothing queued, no engine,
    // the timeline restored entry by entry; then the same background read,
    // unless `read` leaves it to the owner.
    explicit ChatSession(const SessionSnapshot &snapshot, QObject *parent = nullptr,
                         RepoMetaRead read = RepoMetaRead::now);
    ~ChatSession() override;

    ChatSession(const ChatSession &) = delete;
    ChatSession &operator=(const ChatSession &) = delete;

    // ---- owner callbacks (optional; called synchronously on the GUI thread)

    // Save me: called by the change hooks and by every operation whose
    // change must reach the session file.
    std::function<void()> onPersist;
    // A turn failed for capacity; receives the model identifier of that moment.
    std::function<void(const QString &modelID)> onCapacityFailure;
    // A turn ended: failed false when it completed with nothing queued, true
    // when a failed turn ends without an automatic retry.
    std::function<void(ChatSession &session, bool failed)> onTurnFinished;
    // Save me now, and finish when the file is on disk: a worktree made for
    // the session or one of its subagent runs must be on record before an
    // agent works in it. Without it the session asks onPersist and goes on.
    std::function<QCoro::Task<>()> onPersistNow;

    // ---- identity and settings

    QUuid id() const override { return m_id; }
    Timestamp createdAt() const { return m_createdAt; }

    const QString &title() const { return m_title; }
    void setTitle(QString title);

    const Repository &repo() const { return m_repo; }
    void setRepo(Repository repo);

    // Hook: a different model cancels automatic recovery, then asks to save.
    const QString &modelID() const { return m_modelID; }
    void setModelID(QString modelID);

    SandboxMode sandbox() const override { return m_sandbox; }
    void setSandbox(SandboxMode mode) override;

    WireAPI wireAPI() const { return m_wireAPI; }
    void setWireAPI(WireAPI api);

    ApprovalPolicy approvalPolicy() const override { return m_approvalPolicy; }
    void setApprovalPolicy(ApprovalPolicy policy) override;

    EngineKind engineKind() const { return m_engineKind; }
    void setEngineKind(EngineKind kind);

    // The session's own Git worktree, when it has one.
    std::optional<QString> worktreePath() const override { return m_worktreePath; }
    void setWorktreePath(std::optional<QString> path);

    // True while the owner prepares the session's isolated worktree. No
    // agent of the session starts meanwhile: a prompt, a subagent or a
    // warm-up waits for the end of the preparation and then works in the
    // folder it settled on.
    bool workspacePreparationInProgress() const override { return m_workspacePreparationInProgress; }
    void setWorkspacePreparationInProgress(bool inProgress);

    // The folder of the worktree being made for the session, before it
    // exists. The stored form names it as the worktree until the
    // preparation ends, so a session that ends meanwhile comes back
    // isolated (its worktree there, or missing), never as a session of the
    // checkout. Not observed.
    const std::optional<QString> &pendingWorktreePath() const { return m_pendingWorktreePath; }
    void setPendingWorktreePath(std::optional<QString> path) { m_pendingWorktreePath = std::move(path); }

    // Set by the owner when a preparation that may not fall back to the
    // checkout made no worktree; a new preparation clears it. Not stored.
    bool isolationFailed() const { return m_isolationFailed; }
    void setIsolationFailed(bool failed);

    // Set by the owner while the first-run guide shows this session and so
    // offers to make its worktree again. Not stored.
    bool guideOffersRetry() const { return m_guideOffersRetry; }
    void setGuideOffersRetry(bool offered);

    // Whether the session's own folder is there for the screens that read
    // and change its files (changes, diff, ship center).
    enum class WorkspaceState {
        ready,     // workingURL() is its folder: its worktree, or the checkout of a session that has none
        preparing, // its worktree is being made: it has no folder yet, and the checkout is not it
        failed,    // its worktree could not be made, and it may not use the checkout in its place
        missing,   // the worktree it names is gone or unfinished
    };
    // Reads a few files for the missing case.
    WorkspaceState workspaceState() const;

    // The session has a worktree path whose folder is gone, or one that Git
    // was stopped while making (its checkout unfinished). Such a session runs
    // no agent anywhere: never in a half-made folder, nor in the repository's
    // checkout in the worktree's place.
    bool workspaceMissing() const;
    // Posts the note that says the worktree is missing or unfinished, when it
    // is (a few file checks); returns whether it is.
    bool noteMissingWorkspace();
    // The note's text for a worktree at `path` that is gone.
    static QString missingWorkspaceText(const QString &path);
    // The note's text for a worktree at `path` that Git did not finish.
    static QString unfinishedWorkspaceText(const QString &path);
    // Every worktree folder the session names: its own and those of the
    // subagent runs in its timeline.
    QStringList heldWorktrees() const;

    // Hook: every assignment, also of the profile already held, sets the
    // approval policy the profile stands for and asks to save.
    TrustProfile trustProfile() const { return m_trustProfile; }
    void setTrustProfile(TrustProfile profile) override;

    // Automatic model routing for the session's first prompt. Hook: a change
    // asks to save.
    bool autoRoute() const { return m_autoRoute; }
    void setAutoRoute(bool on);

    // Hook: a change (absent and present differ) cancels automatic recovery,
    // then asks to save.
    std::optional<ReasoningEffort> reasoningEffort() const { return m_reasoningEffort; }
    void setReasoningEffort(std::optional<ReasoningEffort> effort);

    // ---- transcript

    // Oldest first.
    const QList<TimelineEntry> &entries() const override { return m_entries; }
    void setEntries(QList<TimelineEntry> entries);
    void appendEntry(TimelineEntry entry);

    // Streamed entries by the engine's item id (assistant, reasoning,
    // command, file change and approval rows), so later events and answers
    // naming an item find its row. Emptied at each dispatch: item ids are
    // unique only within a turn. Not observed.
    const QHash<QString, TimelineEntry> &entriesByItemID() const { return m_entriesByItemID; }

    // A count that grows with every change a mirror of the session can see:
    // the list of entries, the fields of each entry (and of a subagent
    // entry's run), and the title, model, repository, status, running time,
    // last error, usage, queue and pending questions. Counting starts with
    // the first call, which walks the entries once; two equal answers mean
    // nothing of that changed in between.
    quint64 changeCount();
    // Whether counting has started (the first changeCount() walks no more).
    bool countsChanges() const { return m_countsChanges; }

    // ---- run state

    // Hook: every assignment keeps runningSince and lastTurnDuration: a turn
    // that starts running stamps runningSince and forgets the last duration;
    // a running turn that ends records its length (never negative).
    SessionStatus status() const override { return m_status; }
    void setStatus(SessionStatus status);

    std::optional<Timestamp> runningSince() const { return m_runningSince; }
    // Seconds.
    std::optional<double> lastTurnDuration() const { return m_lastTurnDuration; }

    TurnPhase turnPhase() const { return m_turnPhase; }
    void setTurnPhase(TurnPhase phase);

    // The agent's conversation thread, resumed by later launches.
    const std::optional<QString> &threadId() const { return m_threadId; }
    void setThreadId(std::optional<QString> threadId);

    // Token usage of the conversation as last reported.
    const std::optional<TokenUsage> &usage() const { return m_usage; }
    void setUsage(std::optional<TokenUsage> usage);

    // Usage of the latest request, for the context meter.
    const std::optional<TokenUsage> &contextUsage() const { return m_contextUsage; }
    void setContextUsage(std::optional<TokenUsage> usage);

    // The context window the engine reported.
    std::optional<qint64> reportedContextWindow() const { return m_reportedContextWindow; }
    void setReportedContextWindow(std::optional<qint64> window);

    // The context window from the model catalog, passed to the agent.
    std::optional<qint64> advertisedContextWindow() const { return m_advertisedContextWindow; }
    void setAdvertisedContextWindow(std::optional<qint64> window);

    // Set while a context compaction runs.
    std::optional<CompactionTrigger> compactionTrigger() const { return m_compactionTrigger; }
    void setCompactionTrigger(std::optional<CompactionTrigger> trigger);

    // The cleaned message of the last failed turn.
    const std::optional<QString> &lastError() const { return m_lastError; }
    void setLastError(std::optional<QString> error);

    // The agent's notice of an attempt it retries by itself ("Reconnecting...
    // 1/5"), shown as the running turn's status until the next event of the
    // turn replaces it. Never a timeline row; not stored.
    const std::optional<QString> &retryNotice() const { return m_retryNotice; }
    void setRetryNotice(std::optional<QString> notice);

    // Per-session diagnostics text.
    const QString &debugLog() const { return m_debugLog; }
    void setDebugLog(QString log);

    // Hook: every assignment, also of an equal record, asks to save.
    const RetryState &retryState() const { return m_retryState; }
    void setRetryState(RetryState state);
    // One whole-record change: `change` edits a copy, which is then assigned
    // (observers hear it when it differs; the hook runs once).
    template <typename F>
    void mutateRetryState(F &&change)
    {
        RetryState next = m_retryState;
        std::forward<F>(change)(next);
        setRetryState(std::move(next));
    }

    // Drops an armed automatic retry: its task is cancelled and, in one
    // change of the retry state, the retry time cleared and a waiting phase
    // turned into failed. Asks to save even when nothing was armed.
    void cancelAutomaticRecovery();

    // ---- repository facts

    // The working folder's current branch.
    const std::optional<QString> &branch() const { return m_branch; }
    void setBranch(std::optional<QString> branch);

    // Changed files in the working folder, as last measured.
    int changedFileCount() const override { return m_changedFileCount; }
    void setChangedFileCount(int count);

    // The session's folder: its worktree when it has one (not empty), else
    // the repository's.
    QUrl workingURL() const;

    // ---- sidebar and inbox flags (each change asks to save)

    bool isPinned() const { return m_isPinned; }
    void setIsPinned(bool pinned);

    std::optional<Timestamp> archivedAt() const { return m_archivedAt; }
    void setArchivedAt(std::optional<Timestamp> at);

    bool keptInInbox() const { return m_keptInInbox; }
    void setKeptInInbox(bool kept);

    bool manuallyDone() const { return m_manuallyDone; }
    void setManuallyDone(bool done);

    // ---- composer and queue

    // Prompts waiting for the running turn.
    const QList<QueuedMessage> &queue() const { return m_queue; }
    void setQueue(QList<QueuedMessage> queue);

    // Unsent composer text; a change asks to save.
    const QString &draft() const { return m_draft; }
    void setDraft(QString draft);

    // Unsent composer attachments (file URLs); a change asks to save.
    const QList<QUrl> &draftAttachments() const { return m_draftAttachments; }
    void setDraftAttachments(QList<QUrl> attachments);

    // ---- goal, work state, questions, subagents

    const std::optional<SessionGoal> &goal() const { return m_goal; }

    // Hook: every assignment, also of an equal record, asks to save.
    const SessionWorkState &workState() const override { return m_workState; }
    void setWorkState(SessionWorkState state);
    // One whole-record change, as mutateRetryState().
    template <typename F>
    void mutateWorkState(F &&change)
    {
        SessionWorkState next = m_workState;
        std::forward<F>(change)(next);
        setWorkState(std::move(next));
    }

    // Agent questions awaiting an answer.
    const QList<AgentQuestion> &pendingQuestions() const { return m_pendingQuestions; }
    void setPendingQuestions(QList<AgentQuestion> questions);

    // Subagent runs started from this session.
    const QList<std::shared_ptr<SubagentRun>> &activeSubagents() const { return m_activeSubagents; }
    void setActiveSubagents(QList<std::shared_ptr<SubagentRun>> runs);

    // ---- operations

    // Trims the name; a blank one is ignored. Otherwise the title becomes its
    // first 80 characters and the session asks to save, also when the title
    // did not change.
    void rename(const QString &name) override;

    // Seconds the running turn has taken at `at` (0 when `at` lies before its
    // start), else the length of the last finished turn, if any.
    std::optional<double> responseDuration(Timestamp at) const;

    // ---- subagent delegation (ChatSessionDelegation.cpp)

    // The most runs of one session that may be queued or running at once.
    static constexpr int maxLiveSubagents = 6;

    // Hands the trimmed task to a subagent run of `profile` in a worktree of
    // its own, branched from the session's working folder at its current
    // commit: the run and its timeline row appear at once (queued), the
    // worktree is made off the GUI thread, then the agent starts with the
    // profile's instructions and the task as its prompt. A blank task does
    // nothing; with six runs live a note refuses it. Without a worktree the
    // run fails and no agent starts anywhere.
    void delegate(const AgentProfile &profile, const QString &task, const QString &apiKey,
                  const QString &codexPath);

    // ---- stored form (ChatSessionSnapshot.cpp)

    // The session's durable state; changes nothing.
    SessionSnapshot snapshot() const;
    // One row's stored form: kind and id, and the fields of that kind.
    static EntrySnapshot entrySnapshot(const TimelineEntry &entry);
    // Appends the row a stored entry describes (an unknown kind, or a note
    // repeating the note the timeline ends with, appends nothing). User
    // prompts, notes and subagent rows get new ids; rows the engine may
    // still name also go into the item index. Asks nothing of the owner.
    void restore(const EntrySnapshot &stored);

    // ---- inbox, search and export (ChatSessionInbox.cpp)

    SessionInboxState inboxState() const;
    // inboxStateChanged() is emitted when inboxState() really changes. It is
    // worked out at most once per event-loop turn after any of its inputs
    // changed, so a burst of changes costs one recomputation.
    // The row menu's done / back-to-inbox switch: done unpins; back to the
    // inbox keeps the session there even after a finished reply.
    void setInboxDone(bool done);
    // An entry match (with a snippet around it) wins over a title match; a
    // blank query matches everything, without snippet.
    SearchResult searchResult(const QString &query) const;
    // The conversation as Markdown (commands without output, no attachments,
    // diffs or approval details).
    QString exportMarkdown() const;
    // The conversation as plain text for reading and copying, command output
    // in full.
    QString selectableTranscript() const;
    // The readable message of an agent error that arrives as a JSON object:
    // its string "message", else its string "error", else the string
    // "message" of its "error" object (a provider's error body), else the
    // text unchanged.
    static QString cleanMessage(const QString &text);

    // ---- plan, goal, notes and repository facts (ChatSessionWork.cpp)

    // The plan trimmed, and tasks read from the untrimmed text (kept when it
    // holds no checklist line). Two changes of the work state.
    void replacePlan(const QString &plan);
    // The criteria exactly as given, then the update time stamped.
    void setAcceptanceCriteria(const QString &criteria) override;
    // Trims the text; a blank one is ignored. Otherwise the goal becomes its
    // first 4000 characters, unpaused, and the session asks to save.
    void setGoal(const QString &text);
    // No goal afterwards; asks to save in any case.
    void clearGoal();
    // Pauses or resumes the goal and asks to save; nothing without a goal.
    void setGoalPaused(bool paused);
    // Appends a note and asks to save, unless the last entry already is a
    // note with the same text.
    void postSystemNote(const QString &text, const QString &systemImage);
    // Appends a note, always, without asking to save.
    void appendNote(const QString &text, const QString &systemImage);
    // Reads the working folder's branch and changed-file count (and, while a
    // review is in progress, the files changed since the baseline) off the
    // GUI thread and applies them when they come back; settles a review that
    // needs attention but has no count from the transcript at once. Returns
    // at once. Only the newest refresh's answer is applied.
    void refreshRepoMeta();
    // The same, for a caller that waits until the answer is applied (or
    // dropped).
    QCoro::Task<> readRepoMeta();

    // ---- turns (ChatSessionDispatch.cpp, ChatSessionRuntime.cpp)

    // The idle time after which the chat screen lets the app server go.
    static constexpr Clock::Duration engineIdleCooldown{120000};
    // How often streamed text reaches its entries while it streams.
    static constexpr Clock::Duration streamFlushInterval{33};
    // Seconds the app server may take to resume the stored thread before it
    // starts a fresh one; none keeps the engine's standard time-out.
    void setAppServerResumeTimeout(std::optional<double> seconds) { m_appServerResumeTimeout = seconds; }

    // Starts a turn from the user's text: trimmed, it becomes a user entry
    // and the prompt. Ignored (nothing at all happens) while a turn runs or
    // when the trimmed text is empty; callers that can meet a running
    // session queue the message themselves. A session titled "New session"
    // gets a provisional title at once and a generated one later. With a
    // writable sandbox the turn is dispatched once a Git baseline of the
    // working folder is recorded, and only while its prompt is still the
    // current one. While the isolated worktree is being prepared the turn
    // waits for it (phase preparingWorkspace). A session whose worktree has
    // gone posts a note instead and starts nothing. Returns whether the text
    // became a prompt: a caller keeps what it would send (a composer's draft)
    // when it did not.
    bool send(const QString &text, const QList<QUrl> &attachments, const QString &apiKey, const QString &codexPath);

    // Starts the app server ahead of the first prompt (app-server sessions,
    // not while a turn runs); cancels a pending idle cooldown. While the
    // isolated worktree is being prepared the start waits for it.
    void prewarm(const QString &apiKey, const QString &codexPath);
    // Ends the app server `after` from now unless a turn runs then. A new
    // call replaces the pending one; nothing while a turn runs.
    void scheduleEngineCooldown(Clock::Duration after);
    // An app server is kept while no turn runs.
    bool hasIdleAppServer() const;
    // Ends that app server now, as the cooldown would; nothing while a turn
    // runs.
    void releaseIdleAppServer();

    // Stops the running turn (or user-requested compaction); a running
    // session is idle when this returns, a failed one stays failed with its
    // armed retry cancelled. Exec: the agent gets SIGTERM now and SIGKILL
    // 1.5 s later if still there. App server: an interrupt goes out before
    // the process is told to terminate, and the next prompt starts a new
    // process on the same thread. The queue stays; the owner hears nothing.
    void stop();

    // Ends every engine, task and subagent process before the owner drops
    // the session. Observable state is left as it is; from now on no task
    // adds entries, asks to be saved, reports a finished turn or arms a
    // retry.
    void shutdown();
    bool isShutDown() const { return m_shutDown; }

    // The current app-server engine, if any (the one whose events apply).
    const std::shared_ptr<CodexAppServerEngine> &appServer() const { return m_appServer; }
    // The engine reported that it is ready for turns.
    bool runtimeWarm() const { return m_runtimeWarm; }
    // What the last dispatch sent: the prompt without goal preamble.
    const std::optional<QString> &lastSentPrompt() const { return m_lastSentPrompt; }

    // ---- recovery, compaction, queue and answers (ChatSessionFailure.cpp,
    // ChatSessionCompaction.cpp, ChatSessionQueue.cpp, ChatSessionApprovals.cpp)

    // How a manual retry treats what the failed attempt left in the timeline.
    enum class ManualRetryMode {
        keepOutput,           // re-send the last prompt, every entry kept
        discardPartialOutput, // first drop every entry after the last user entry
    };

    // How often the stall watchdog looks at a running turn, and the silence
    // after which it fails the turn (exactly the threshold is not a stall).
    static constexpr Clock::Duration watchdogPeriod{20000};
    static constexpr Clock::Duration stallThreshold{180000};

    // The user's retry: re-sends the last prompt (no new user entry).
    // Ignored while a turn runs or when nothing was sent yet. Cancels an
    // armed automatic retry; the automatic budget and the side-effect flag
    // of the prompt are kept.
    void retry(const QString &apiKey, const QString &codexPath, ManualRetryMode mode);

    // The user's request to compact the conversation. Refused with a note
    // while a turn runs or before the session has a thread. The session is
    // running until the compaction ends; an exec session gets an app server
    // for it that ends with the compaction.
    void compact(const QString &apiKey, const QString &codexPath);

    // Appends a message to the queue, its text trimmed; blank text (even
    // with attachments) adds nothing. Does not look at the status.
    void enqueue(const QString &text, const QList<QUrl> &attachments);
    // Removes the queued message with this id; an unknown id changes nothing.
    void removeFromQueue(const QUuid &id);
    // Takes the message out of the queue, stops the running turn and sends
    // the message as a new prompt (also when it was no longer queued).
    void steer(const QueuedMessage &message, const QString &apiKey, const QString &codexPath);

    // The user's answer to an approval: hands it to the app server, if any,
    // and records the resolution on the approval entry. Cancels an armed
    // automatic retry. An approval already answered keeps its first answer:
    // a later one changes nothing.
    void respond(const QString &approvalKey, ApprovalDecision decision);
    // The user's answer to an agent question: hands it to the app server,
    // if any, drops the question from the pending list and posts a note.
    // Cancels an armed automatic retry. Nothing for a question that is not
    // pending.
    void respond(const QString &questionID, const QString &optionID);

    // The on-device model that titles new sessions; the system's when null.
    LanguageModel *titleModel = nullptr;

signals:
    void titleChanged();
    void repoChanged();
    void modelIDChanged();
    void sandboxChanged();
    void wireAPIChanged();
    void approvalPolicyChanged();
    void engineKindChanged();
    void worktreePathChanged();
    void workspacePreparationInProgressChanged();
    void isolationFailedChanged();
    // After any change of the worktree path, the preparation or the
    // isolation failure, once that property has emitted its own signal.
    void workspaceStateChanged();
    void trustProfileChanged();
    void autoRouteChanged();
    void reasoningEffortChanged();
    void entriesChanged();
    void statusChanged();
    void runningSinceChanged();
    void lastTurnDurationChanged();
    void turnPhaseChanged();
    void threadIdChanged();
    void usageChanged();
    void contextUsageChanged();
    void reportedContextWindowChanged();
    void advertisedContextWindowChanged();
    void compactionTriggerChanged();
    void lastErrorChanged();
    void retryNoticeChanged();
    void debugLogChanged();
    void retryStateChanged();
    void branchChanged();
    void changedFileCountChanged();
    void isPinnedChanged();
    void archivedAtChanged();
    void keptInInboxChanged();
    void manuallyDoneChanged();
    void queueChanged();
    void draftChanged();
    void draftAttachmentsChanged();
    void goalChanged();
    void workStateChanged();
    void pendingQuestionsChanged();
    void activeSubagentsChanged();
    void inboxStateChanged();

private:
    // The note's text for the worktree's state: gone or unfinished.
    QString workspaceProblemText() const;
    // Inbox-state observation (ChatSessionInbox.cpp).
    void observeInboxInputs();
    void scheduleInboxCheck();
    void checkInboxState();
    struct RepoMeta;

    // Stores `value` and emits `signal` when it differs from the stored one;
    // returns whether it did.
    template <typename T, typename U>
    bool store(T &field, U &&value, void (ChatSession::*signal)())
    {
        if (field == value)
            return false;
        field = std::forward<U>(value);
        emit(this->*signal)();
        return true;
    }

    void persist();
    void assignGoal(std::optional<SessionGoal> goal);
    void setRunningSince(std::optional<Timestamp> at);
    void setLastTurnDuration(std::optional<double> seconds);

    // The row a stored entry describes, or none for an unknown kind; rows
    // the engine may still name are also put in the item index.
    std::optional<TimelineEntry> restoredRow(const EntrySnapshot &stored);
    // Whether the timeline ends with a note of this text.
    bool endsWithNote(const QString &text) const;

    static QString searchableText(const TimelineEntry &entry);
    // Where `needle` first occurs in searchableText(entry), ignoring case;
    // -1 when it does not.
    static qsizetype findInSearchableText(const TimelineEntry &entry, const QString &needle);
    // The text around [matchStart, matchEnd) (UTF-16 offsets): 40
    // user-perceived characters each side, on one line, with "…" where
    // something was cut.
    static QString snippet(const QString &text, qsizetype matchStart, qsizetype matchEnd);

    QCoro::Task<> runRepoMetaRefresh(QString folder, std::optional<QString> baseline, bool reviewWasInProgress,
                                     quint64 generation);

    // ---- turn pipeline: dispatch (ChatSessionDispatch.cpp)

    // Hands one prompt to the engine; makes no user entry and does not look
    // at the status. Retries pass the last sent prompt again.
    void dispatchTurn(const QString &prompt, const QList<QUrl> &attachments, const QString &apiKey,
                      const QString &codexPath);
    // The agent's launch configuration from the session as it is now.
    CodexLaunchConfig launchConfig(const QString &apiKey, const QString &codexPath,
                                   const QList<QUrl> &attachments) const;
    // The phase a dispatch shows until the engine reports progress.
    TurnPhase dispatchPhase() const;
    QCoro::Task<> runTitleTask(QString prompt, QString provisional);
    QCoro::Task<> runBaselineStep(QString folder, std::shared_ptr<UserEntry> entry, QString prompt,
                                  QList<QUrl> attachments, QString apiKey, QString codexPath,
                                  quint64 dispatchesAtSend);
    // Keeps what a retry of the current prompt sends.
    void rememberPrompt(const QString &prompt, const QList<QUrl> &attachments, const QString &apiKey,
                        const QString &codexPath);
    QCoro::Task<> runExecStream(std::shared_ptr<CodexEventStream> stream, SessionStreams::Id streamID);
    // The part of send() that records the baseline or dispatches.
    void startSentTurn(const std::shared_ptr<UserEntry> &entry, const QString &prompt,
                       const QList<QUrl> &attachments, const QString &apiKey, const QString &codexPath);
    // Runs `then` once no workspace preparation runs: now, or when the
    // preparation ends. A shutdown drops what waits.
    void whenWorkspaceSettled(std::function<void()> then);
    // Saves through onPersistNow (or onPersist) and resolves when done.
    QCoro::Task<> persistNow();

    // ---- runtime (ChatSessionRuntime.cpp)

    // A review that needs attention but has no count is settled from the
    // transcript.
    void settleUncountedReview();
    // Makes the app server when there is none (exec sessions only for a
    // compaction) and starts reading its events.
    void ensureAppServer(const QString &apiKey, const QString &codexPath, bool allowForCompaction);
    QCoro::Task<> runAppServerLoop(std::shared_ptr<CodexAppServerEngine> engine,
                                   std::shared_ptr<CodexEventStream> stream, SessionStreams::Id streamID);
    QCoro::Task<> runEngineCooldown(Clock::Duration after, SessionTaskHandle::Ticket ticket);
    // Stops the current app server, if any, and drops it: the commands it
    // still ran in the background end with it.
    void endAppServer();
    // Ends the stream the newest reading task consumes; `clear` forgets it
    // as the current one too.
    void cancelStreamTask(bool clear);

    // ---- applying agent events (ChatSessionEvents.cpp)

    void apply(const CodexEvent &event);
    // Replaces the session's API key (8 characters or more) in `text` by
    // "••••" and its last four characters.
    void maskKey(QString &text) const;
    void applyItem(CodexEvent::ItemPhase phase, const CodexItem &item);
    void completeTurn(const std::optional<TokenUsage> &usage);
    void noteReady();
    void noteTurnStarted();
    // The first output after a prompt: phase responding, latency recorded.
    void noteFirstOutput();
    // The turn did something visible: it must not be retried on its own.
    void markSideEffect();
    // Appends an error entry; asks nothing of the owner.
    void appendError(const QString &message);
    // Appends to the diagnostics log, keeping it under its size cap.
    void appendDebug(const QString &text);
    // Ends the turn's streaming state: watchdog, buffered text, live rows,
    // and what the agent asked that nobody answered. A command still
    // running reads stopped, unless `agentKeepsCommands` (an app server's
    // completed turn: the agent goes on running it in the background, and
    // says so when it ends): it then stays running.
    void finishStreaming(bool agentKeepsCommands = false);
    // The id the session knows an item by: the agent's id with the current
    // dispatch's tag, or the row of the earlier turn whose command the agent
    // still runs. `starts`: the item begins now (an id the agent reuses is a
    // new command).
    QString sessionItemId(const QString &agentId, bool starts);
    // The command ended (its completion arrived, or its agent went): it is
    // no longer in the background. Whether it was.
    bool forgetBackgroundCommand(const CommandEntry *entry);
    // The agent that ran commands in the background has gone, and they with
    // it: each reads stopped, and the session is saved.
    void stopBackgroundCommands();
    // Declines the turn's pending approvals and drops its pending questions
    // (ChatSessionApprovals.cpp).
    void dropUnansweredRequests();

    // ---- streamed text and entry upserts (ChatSessionStreaming.cpp)

    std::shared_ptr<AssistantEntry> upsertAssistant(const QString &id);
    std::shared_ptr<ReasoningEntry> upsertReasoning(const QString &id);
    std::shared_ptr<CommandEntry> upsertCommand(const QString &id, const QString &command);
    std::shared_ptr<FileChangeEntry> upsertFileChange(const QString &id, const QList<FileChange> &changes,
                                                      const std::optional<QString> &diff);
    // Adds the entry at the end of the timeline and under `id` in the index.
    void indexEntry(const QString &id, TimelineEntry entry);
    void bufferStream(const QString &id, const QString &text);
    // Forgets an item's buffered text, before its final text is set.
    void dropStreamBuffer(const QString &id);
    void flushStreamBuffers();
    void endStreamCoalescing();
    QCoro::Task<> runStreamFlush(SessionTaskHandle::Ticket ticket);

    // ---- failure path (ChatSessionFailure.cpp)

    // Ends the turn as failed: engine torn down, error entry, status
    // failed, the failure recorded; `kind` absent classifies the message.
    void handleTurnFailure(const QString &message, std::optional<FailureKind> kind);
    // The end of a failure: arms an automatic retry when the failure is
    // transient and nothing was changed, else reports the turn as finished
    // for good.
    void scheduleAutomaticRecoveryIfSafe();
    // Restarts the stall clock and the watchdog of a dispatched turn.
    void startWatchdog();

    // ---- compaction and queue (ChatSessionCompaction.cpp, ChatSessionQueue.cpp)

    void beginCompaction(CompactionTrigger trigger);
    void finishCompaction(std::optional<CompactionTrigger> trigger, const std::optional<QString> &error);
    // After a completed app-server turn: sends the next queued message.
    void advanceQueue();

    // ---- subagent delegation (ChatSessionDelegation.cpp)

    QCoro::Task<> runDelegation(std::weak_ptr<SubagentRun> weakRun, QUuid runID, QString workingFolder,
                                AgentProfile profile, QString apiKey, QString codexPath);

    // ---- recovery internals (ChatSessionFailure.cpp)

    QCoro::Task<> runWatchdog(SessionTaskHandle::Ticket ticket);
    // The watchdog found the turn silent for too long: ends the agent and
    // fails the turn as timed out.
    void handleStall();
    // True while the turn waits for the user: an unanswered approval after
    // the last user entry, or an unanswered question.
    bool isWaitingForUser() const;
    // The retry record and the last dispatch allow an automatic retry.
    bool automaticRecoveryAllowed() const;
    QCoro::Task<> runChangedFileCheck(QString folder, qint64 failureNumber, QString prompt, QString apiKey,
                                      QString codexPath);
    // Arms the countdown of the next automatic retry of `prompt`.
    void armAutomaticRetry(const QString &prompt, const QString &apiKey, const QString &codexPath);
    QCoro::Task<> runScheduledRetry(Clock::Duration delay, QString prompt, QString apiKey, QString codexPath,
                                    SessionTaskHandle::Ticket ticket);
    void removeEntriesAfterLastUser();
    void countChangesOf(const TimelineEntry &entry);
    void noteChange() { ++m_changeCount; }

    friend class ChatSessionRecoveryProbe; // tests

    friend class ChatSessionTurnProbe; // tests

    // Properties, in the order the class documents them.
    const QUuid m_id;
    QString m_title = QStringLiteral("New session");
    Repository m_repo;
    QString m_modelID;
    SandboxMode m_sandbox;
    WireAPI m_wireAPI;
    ApprovalPolicy m_approvalPolicy;
    EngineKind m_engineKind;
    std::optional<double> m_appServerResumeTimeout;
    std::optional<QString> m_worktreePath;
    std::optional<QString> m_pendingWorktreePath;
    bool m_workspacePreparationInProgress = false;
    bool m_isolationFailed = false;
    bool m_guideOffersRetry = false;
    QList<TimelineEntry> m_entries;
    quint64 m_changeCount = 0;
    bool m_countsChanges = false;
    SessionStatus m_status = SessionStatus::idle;
    std::optional<Timestamp> m_runningSince;
    std::optional<double> m_lastTurnDuration;
    TurnPhase m_turnPhase = TurnPhase::idle;
    std::optional<QString> m_threadId;
    std::optional<TokenUsage> m_usage;
    std::optional<TokenUsage> m_contextUsage;
    std::optional<qint64> m_reportedContextWindow;
    std::optional<qint64> m_advertisedContextWindow;
    std::optional<CompactionTrigger> m_compactionTrigger;
    std::optional<QString> m_lastError;
    std::optional<QString> m_retryNotice;
    QString m_debugLog;
    RetryState m_retryState;
    std::optional<QString> m_branch;
    int m_changedFileCount = 0;
    bool m_isPinned = false;
    std::optional<Timestamp> m_archivedAt;
    bool m_keptInInbox = false;
    bool m_manuallyDone = false;
    QList<QueuedMessage> m_queue;
    QString m_draft;
    QList<QUrl> m_draftAttachments;
    std::optional<SessionGoal> m_goal;
    SessionWorkState m_workState;
    TrustProfile m_trustProfile;
    QList<AgentQuestion> m_pendingQuestions;
    bool m_autoRoute = false;
    std::optional<ReasoningEffort> m_reasoningEffort;
    const Timestamp m_createdAt;
    SessionInboxState m_observedInboxState = SessionInboxState::inbox;
    bool m_inboxCheckQueued = false;
    bool m_inboxEntriesDirty = true;
    QList<std::shared_ptr<SubagentRun>> m_activeSubagents;

    // Runtime bookkeeping, never observed.
    QHash<QString, TimelineEntry> m_entriesByItemID;
    // Appended to every item id the current dispatch's events name: an exec
    // process numbers its items from "item_0" again in every turn, and a
    // provider may repeat its ids, so the tag keeps entry ids unique within
    // the session. Empty until the first dispatch.
    QString m_itemIdTag;
    SessionTaskHandle m_scheduledRetryTask;
    // Raised by every refreshRepoMeta(); an answer is applied only when its
    // refresh is still the newest.
    quint64 m_repoMetaGeneration = 0;

    // Turn pipeline, never observed.
    CodexExecEngine m_exec;
    std::shared_ptr<CodexAppServerEngine> m_appServer;
    // The thread the app server started while no prompt had been sent (a
    // warm-up). It is not the conversation's yet: the next turn makes it so
    // (setStatus), and it goes with its engine before then.
    std::optional<QString> m_warmThreadId;
    // The folder the app server works in; a session whose working folder
    // differs from it (its worktree arrived) never hands it a turn.
    QString m_appServerFolder;
    // What waits for the end of the workspace preparation, in call order.
    QList<std::function<void()>> m_afterWorkspace;
    // The newest reading task's stream: the app server's event loop or the
    // exec turn's. A stream end counts only while its stream is this one.
    std::optional<SessionStreams::Id> m_streamTask;
    SessionTaskHandle m_engineCooldownTask;
    bool m_runtimeWarm = false;
    std::optional<Timestamp> m_runtimeLaunchAt;
    std::optional<Timestamp> m_turnSubmittedAt;
    std::optional<Timestamp> m_firstOutputAt;
    std::optional<QString> m_lastApiKey;
    std::optional<QString> m_lastCodexPath;
    std::optional<QString> m_lastSentPrompt;
    QList<QUrl> m_lastAttachments;
    SessionTaskHandle m_watchdogTask;
    // Raised by every dispatch: a baseline step dispatches its prompt only
    // when no attempt was dispatched since its send.
    quint64 m_dispatchCount = 0;
    // The current prompt waits for its baseline and has not reached the
    // agent yet.
    bool m_awaitingDispatch = false;
    // A dispatched turn has not ended yet (completed, failed or stopped).
    bool m_turnInFlight = false;
    bool m_currentAttemptIsAutomatic = false;
    bool m_manualCompactionInProgress = false;
    Timestamp m_lastEventAt = Timestamp::now();
    QSet<QString> m_liveItemIDs;
    // Commands the app server went on running after their turn completed,
    // by the agent's own item id: their later output and their end reach
    // the row of their turn.
    QHash<QString, std::shared_ptr<CommandEntry>> m_backgroundCommands;
    QHash<QString, QString> m_streamBuffers;
    QSet<QString> m_dirtyStreamIDs;
    SessionTaskHandle m_streamFlush;
    // The UTF-8 size of the diagnostics log as last measured, for the
    // log of that many UTF-16 units.
    qsizetype m_debugLogMeasuredUnits = -1;
    qsizetype m_debugLogBytes = 0;
    bool m_shutDown = false;
    // Declared last: ending the open streams on destruction comes first.
    SessionStreams m_streams;
};

} // namespace quelvar
