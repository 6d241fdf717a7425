/*
 * Turns a live session into a storable snapshot and rebuilds a session from one. The two
 * directions mirror each other: what snapshot() and entrySnapshot() write, the constructor,
 * restore() and restoredRow() read back, so a new piece of saved state needs both sides. Rows are
 * restored in stored order once the plain members are set, because they use the session's id and
 * are compared with the rows before them. They come back as finished history: replies are not
 * streaming and a running command reads as stopped.
 */
#include "state/ChatSession.h"

#include "core/Uuid.h"
#include "services/OutputSpill.h"
#include "state/SubagentRun.h"

#include <QSet>

namespace quelvar {

namespace {

// QUrl::fromLocalFile() takes each string as a path, not as URL text, so a name such as "a#b.txt"
// stays whole instead of losing "#b.txt" as a fragment.
QList<QUrl> fileURLs(const QStringList &paths)
{
    QList<QUrl> urls;
    urls.reserve(paths.size());
    for (const QString &path : paths)
        urls.append(QUrl::fromLocalFile(path));
    return urls;
}

// The reverse of fileURLs(), in the same order. toLocalFile() gives an empty string for a URL that
// is not a local file.
QStringList filePaths(const QList<QUrl> &urls)
{
    QStringList paths;
    paths.reserve(urls.size());
    for (const QUrl &url : urls)
        paths.append(url.toLocalFile());
    return paths;
}

} // namespace

// Members are filled straight from the snapshot before the body runs, so the rows restored there
// can already use m_id.
ChatSession::ChatSession(const SessionSnapshot &snapshot, QObject *parent, RepoMetaRead read)
    : QObject(parent),
      m_id(snapshot.id),
      m_title(snapshot.title),
      m_repo(snapshot.repo),
      m_modelID(snapshot.modelID),
      m_sandbox(snapshot.sandbox),
      m_wireAPI(snapshot.wireAPI),
      m_approvalPolicy(snapshot.approvalPolicy),
      m_engineKind(snapshot.engineKind),
      m_worktreePath(snapshot.worktreePath),
      m_threadId(snapshot.threadId),
      m_usage(snapshot.restoredUsage()),
      m_advertisedContextWindow(snapshot.contextWindow),
      m_retryState(snapshot.restoredRetryState()),
      m_isPinned(snapshot.restoredIsPinned()),
      m_archivedAt(snapshot.archivedAt),
      m_keptInInbox(snapshot.restoredKeptInInbox()),
      m_manuallyDone(snapshot.restoredManuallyDone()),
      m_draft(snapshot.restoredDraft()),
      m_draftAttachments(fileURLs(snapshot.restoredDraftAttachments())),
      m_goal(snapshot.goal),
      m_workState(snapshot.restoredWorkState(Timestamp::now())),
      // Stored as it is: a restore never rewrites the approval policy.
      m_trustProfile(snapshot.restoredTrustProfile()),
      m_autoRoute(snapshot.restoredAutoRoute()),
      m_reasoningEffort(snapshot.restoredReasoningEffort()),
      m_createdAt(snapshot.createdAt)
{
    m_entries.reserve(snapshot.entries.size());
    // A file written before every turn qualified its item ids may hold one
    // id several times; each later holder gets an id of its own.
    QSet<QString> ids;
    ids.reserve(snapshot.entries.size());
    for (const EntrySnapshot &entry : snapshot.entries) {
        if (ids.contains(entry.id)) {
            // The first holder keeps its id. If "item_1" is stored twice, the second row becomes
            // "item_1@" followed by a new UUID; otherwise both rows would share one key in
            // m_entriesByItemID.
            EntrySnapshot renamed = entry;
            renamed.id = entry.id + u'@' + uuidText(newUuid());
            restore(renamed);
            continue;
        }
        ids.insert(entry.id);
        restore(entry);
    }
    // Comes after the rows are in place, so the recorded inbox state already reflects the stored
    // transcript and restoring it is not announced as a change.
    observeInboxInputs();
    if (read == RepoMetaRead::now)
        refreshRepoMeta();
    else
        settleUncountedReview();
}

// Copies what should outlast the process. The run status and the message queue are not written, so
// a restored session does not resume them.
SessionSnapshot ChatSession::snapshot() const
{
    SessionSnapshot s;
    s.id = m_id;
    s.title = m_title;
    s.repo = m_repo;
    s.modelID = m_modelID;
    s.sandbox = m_sandbox;
    s.wireAPI = m_wireAPI;
    s.approvalPolicy = m_approvalPolicy;
    s.engineKind = m_engineKind;
    s.createdAt = m_createdAt;
    s.threadId = m_threadId;
    // A worktree path that is still pending is saved when no settled one exists. The constructor
    // reads it back as the settled path, so the pending distinction does not survive a restore.
    s.worktreePath = m_worktreePath ? m_worktreePath : m_pendingWorktreePath;
    s.usageTotal = SessionSnapshot::usageTotalOf(m_usage);
    s.entries.reserve(m_entries.size());
    for (const TimelineEntry &entry : m_entries)
        s.entries.append(entrySnapshot(entry));
    s.goal = m_goal;
    s.reasoningEffort = SessionSnapshot::reasoningEffortText(m_reasoningEffort);
    s.autoRoute = m_autoRoute;
    s.workState = m_workState;
    s.trustProfile = m_trustProfile;
    s.retryState = m_retryState;
    s.contextWindow = m_advertisedContextWindow;
    s.isPinned = m_isPinned;
    s.archivedAt = m_archivedAt;
    s.keptInInbox = m_keptInInbox;
    s.manuallyDone = m_manuallyDone;
    s.draft = m_draft;
    s.draftAttachments = filePaths(m_draftAttachments);
    return s;
}

EntrySnapshot ChatSession::entrySnapshot(const TimelineEntry &entry)
{
    switch (entry.kind()) {
    case TimelineEntry::Kind::user: {
        const UserEntry *e = entry.as<UserEntry>();
        return EntrySnapshot::user(e->id(), e->text(), e->snapshotSHA(), e->attachments());
    }
    case TimelineEntry::Kind::assistant:
        // The streaming flag is not stored: a reply saved halfway keeps the text it had and is
        // restored as a finished one.
        return EntrySnapshot::assistant(entry.id(), entry.as<AssistantEntry>()->text());
    case TimelineEntry::Kind::reasoning:
        return EntrySnapshot::reasoning(entry.id(), entry.as<ReasoningEntry>()->text());
    case TimelineEntry::Kind::command: {
        const CommandEntry *e = entry.as<CommandEntry>();
        return EntrySnapshot::commandEntry(e->id(), e->command(), e->output(), e->exitCode(), e->status(),
                                           e->spilledOutputPath(), e->spilledBytes(), e->spilledLines());
    }
    case TimelineEntry::Kind::fileChange: {
        const FileChangeEntry *e = entry.as<FileChangeEntry>();
        return EntrySnapshot::fileChange(e->id(), e->changes(), e->diff());
    }
    case TimelineEntry::Kind::note: {
        const NoteEntry *e = entry.as<NoteEntry>();
        return EntrySnapshot::note(e->id(), e->text(), e->systemImage());
    }
    case TimelineEntry::Kind::error:
        return EntrySnapshot::error(entry.id(), entry.as<ErrorEntry>()->message());
    case TimelineEntry::Kind::approval: {
        const ApprovalEntry *e = entry.as<ApprovalEntry>();
        // The entry's id serves as the request's key, and the resolution travels beside the
        // request because it is not part of it.
        ApprovalRequest request;
        request.key = e->id();
        request.kind = e->kind();
        request.title = e->title();
        request.detail = e->detail();
        request.reason = e->reason();
        return EntrySnapshot::approval(request, e->systemImage(), e->resolution());
    }
    case TimelineEntry::Kind::subagent: {
        const SubagentEntry *e = entry.as<SubagentEntry>();
        const SubagentRun &run = *e->run();
        return EntrySnapshot::subagent(e->id(), run.profileName(), run.task(), run.status(),
                                       run.result(), run.worktreePath(), run.branch(), run.changedFileCount());
    }
    }
    // Reaching this point is undefined behaviour, so a new entry kind needs its own case above
    // before a session holding one is saved.
    Q_UNREACHABLE();
}

void ChatSession::restore(const EntrySnapshot &stored)
{
    const std::optional<EntrySnapshot::Kind> kind = stored.entryKind();
    // A note is dropped when endsWithNote() already finds its text at the end of the transcript.
    // The test looks at the rows restored so far, so rows have to arrive in stored order.
    if (kind == EntrySnapshot::Kind::note && endsWithNote(stored.restoredText()))
        return;
    if (std::optional<TimelineEntry> row = restoredRow(stored))
        appendEntry(std::move(*row));
}

// Builds the live row for a stored one without adding it to the transcript, which restore() does.
// A kind that is not recognised gives no row, and the rest of the session still loads.
std::optional<TimelineEntry> ChatSession::restoredRow(const EntrySnapshot &stored)
{
    const std::optional<EntrySnapshot::Kind> kind = stored.entryKind();
    if (!kind)
        return std::nullopt;

    // Rows the engine may still name by their item id.
    const auto indexed = [this](TimelineEntry row) {
        // Replies, reasoning, commands, file changes and approvals pass through here; user
        // messages, notes, errors and subagents are not indexed.
        m_entriesByItemID.insert(row.id(), row);
        return row;
    };

    switch (*kind) {
    case EntrySnapshot::Kind::user: {
        // A new id: the stored one is not reused.
        auto e = std::make_shared<UserEntry>(stored.restoredText());
        e->setSnapshotSHA(stored.snapshotSHA);
        e->setAttachments(stored.userAttachments.value_or(QStringList()));
        return TimelineEntry(std::move(e));
    }
    case EntrySnapshot::Kind::assistant:
        return indexed(std::make_shared<AssistantEntry>(stored.id, stored.restoredText(), false));
    case EntrySnapshot::Kind::reasoning:
        return indexed(std::make_shared<ReasoningEntry>(stored.id, stored.restoredText(), false));
    case EntrySnapshot::Kind::command: {
        // Nothing runs a stored command any more: one saved while it ran
        // comes back stopped, as a turn that ends leaves it.
        QString status = stored.restoredStatus();
        if (CommandEntry::isRunningStatus(status))
            status = QStringLiteral("stopped");
        auto e = std::make_shared<CommandEntry>(stored.id, stored.command.value_or(QString()),
                                                stored.output.value_or(QString()), std::move(status));
        // The exit code and spill fields are set before the two OutputSpill calls below, which
        // receive the entry as it stands at that moment.
        e->setExitCode(stored.exitCode);
        e->setSpilledOutputPath(stored.spilledOutputPath);
        e->setSpilledBytes(stored.restoredSpilledBytes());
        e->setSpilledLines(stored.restoredSpilledLines());
        // A row copied from another session (a fork) gets a log of its own.
        OutputSpill::adoptSpilledOutput(e.get(), m_id);
        OutputSpill::spillIfNeeded(e.get(), m_id);
        return indexed(std::move(e));
    }
    case EntrySnapshot::Kind::fileChange:
        return indexed(std::make_shared<FileChangeEntry>(stored.id, stored.changes.value_or(QList<FileChange>()),
                                                         stored.diff));
    case EntrySnapshot::Kind::note:
        // A new id, like every note.
        return TimelineEntry(std::make_shared<NoteEntry>(stored.restoredText(), stored.restoredSystemImage()));
    case EntrySnapshot::Kind::error:
        // Keeps its stored id, unlike a note, but is not indexed by it.
        return TimelineEntry(std::make_shared<ErrorEntry>(stored.id, stored.message.value_or(QString())));
    case EntrySnapshot::Kind::approval: {
        // The symbol follows the kind, whatever the file says.
        auto e = std::make_shared<ApprovalEntry>(stored.restoredApprovalRequest());
        e->setResolution(stored.restoredResolution());
        return indexed(std::move(e));
    }
    case EntrySnapshot::Kind::subagent: {
        // A new, idle run in a terminal status: it never runs again and is
        // not one of the session's active runs.
        auto run = std::make_shared<SubagentRun>(stored.restoredAgentName(), stored.agentTask.value_or(QString()));
        run->setStatus(stored.restoredAgentStatus());
        run->setResult(stored.agentResult.value_or(QString()));
        run->setWorktreePath(stored.agentWorktreePath);
        run->setBranch(stored.agentBranch);
        run->setChangedFileCount(stored.restoredAgentChangedFiles());
        // The run's status, result and worktree details are all set before the entry is made
        // around it.
        return TimelineEntry(makeSubagentEntry(std::move(run)));
    }
    }
    return std::nullopt;
}

} // namespace quelvar
