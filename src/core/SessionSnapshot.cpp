/*
 * Converts chat sessions and their transcript rows to and from the stored JSON form. The builders
 * fill an EntrySnapshot with the keys of one kind, toJson and fromJson carry the fields across as
 * they are, and the restored accessors interpret the stored words and gaps afterwards. Since
 * reading does not interpret, an entry with an unknown kind survives being read and is left out
 * only by restorableEntries.
 */
#include "core/SessionSnapshot.h"

namespace quelvar {

namespace {

// The words written here are the ones restoredApprovalKind compares against; changing one side
// alone would make stored file changes or permissions come back as commands.
QString approvalKindText(ApprovalRequest::Kind kind)
{
    switch (kind) {
    case ApprovalRequest::Kind::command:
        return QStringLiteral("command");
    case ApprovalRequest::Kind::fileChange:
        return QStringLiteral("fileChange");
    case ApprovalRequest::Kind::permission:
        return QStringLiteral("permission");
    }
    // Only a value outside the enumerators gets here. It falls back to the same kind that
    // restoredApprovalKind uses for unknown words.
    return QStringLiteral("command");
}

// Common start of the builders: sets the two required keys and leaves every optional empty, so a
// builder adds just what its kind keeps. The kind goes through the raw enum table, which entryKind
// uses in the other direction.
EntrySnapshot entryOf(EntrySnapshot::Kind kind, const QString &id)
{
    EntrySnapshot e;
    e.kind = rawValue(kind);
    e.id = id;
    return e;
}

} // namespace

// ---- EntrySnapshot -------------------------------------------------------------

void EntrySnapshot::toJson(JsonWriter &w) const
{
    // The key strings are the file format and must match those in fromJson. A field added to one
    // function but not the other would be lost between saving and loading.
    w.write("kind", kind);
    w.write("id", id);
    w.write("text", text);
    w.write("command", command);
    w.write("output", output);
    w.write("exitCode", exitCode);
    w.write("status", status);
    w.write("changes", changes);
    w.write("diff", diff);
    w.write("systemImage", systemImage);
    w.write("message", message);
    w.write("title", title);
    w.write("detail", detail);
    w.write("reason", reason);
    w.write("approvalKind", approvalKind);
    w.write("resolution", resolution);
    w.write("agentName", agentName);
    w.write("agentTask", agentTask);
    w.write("agentStatus", agentStatus);
    w.write("agentResult", agentResult);
    w.write("agentWorktreePath", agentWorktreePath);
    w.write("agentBranch", agentBranch);
    w.write("agentChangedFiles", agentChangedFiles);
    w.write("snapshotSHA", snapshotSHA);
    w.write("userAttachments", userAttachments);
    w.write("spilledOutputPath", spilledOutputPath);
    w.write("spilledBytes", spilledBytes);
    w.write("spilledLines", spilledLines);
}

EntrySnapshot EntrySnapshot::fromJson(JsonReader &r)
{
    EntrySnapshot e;
    // Read as plain text, not as the enum, so that a word outside the table reaches entryKind
    // instead of being judged here.
    e.kind = r.required<QString>("kind");
    e.id = r.required<QString>("id");
    e.text = r.optional<QString>("text");
    e.command = r.optional<QString>("command");
    e.output = r.optional<QString>("output");
    e.exitCode = r.optional<qint64>("exitCode");
    e.status = r.optional<QString>("status");
    e.changes = r.optional<QList<FileChange>>("changes");
    e.diff = r.optional<QString>("diff");
    e.systemImage = r.optional<QString>("systemImage");
    e.message = r.optional<QString>("message");
    e.title = r.optional<QString>("title");
    e.detail = r.optional<QString>("detail");
    e.reason = r.optional<QString>("reason");
    e.approvalKind = r.optional<QString>("approvalKind");
    e.resolution = r.optional<QString>("resolution");
    e.agentName = r.optional<QString>("agentName");
    e.agentTask = r.optional<QString>("agentTask");
    e.agentStatus = r.optional<QString>("agentStatus");
    e.agentResult = r.optional<QString>("agentResult");
    e.agentWorktreePath = r.optional<QString>("agentWorktreePath");
    e.agentBranch = r.optional<QString>("agentBranch");
    e.agentChangedFiles = r.optional<qint64>("agentChangedFiles");
    e.snapshotSHA = r.optional<QString>("snapshotSHA");
    e.userAttachments = r.optional<QStringList>("userAttachments");
    e.spilledOutputPath = r.optional<QString>("spilledOutputPath");
    e.spilledBytes = r.optional<qint64>("spilledBytes");
    e.spilledLines = r.optional<qint64>("spilledLines");
    return e;
}

EntrySnapshot EntrySnapshot::user(const QString &id, const QString &text, const std::optional<QString> &snapshotSHA,
                                  const QStringList &attachments)
{
    EntrySnapshot e = entryOf(Kind::user, id);
    e.text = text;
    e.snapshotSHA = snapshotSHA;
    // An empty list leaves the key out, so a message without attachments has no value here rather
    // than an empty list.
    if (!attachments.isEmpty())
        e.userAttachments = attachments;
    return e;
}

EntrySnapshot EntrySnapshot::assistant(const QString &id, const QString &text)
{
    EntrySnapshot e = entryOf(Kind::assistant, id);
    e.text = text;
    return e;
}

EntrySnapshot EntrySnapshot::reasoning(const QString &id, const QString &text)
{
    EntrySnapshot e = entryOf(Kind::reasoning, id);
    e.text = text;
    return e;
}

EntrySnapshot EntrySnapshot::commandEntry(const QString &id, const QString &command, const QString &output,
                                          std::optional<qint64> exitCode, const QString &status,
                                          const std::optional<QString> &spilledOutputPath, qint64 spilledBytes,
                                          qint64 spilledLines)
{
    EntrySnapshot e = entryOf(Kind::command, id);
    e.command = command;
    e.output = output;
    // Passed on as an optional: a command without an exit code stays distinct from one that exited
    // with 0.
    e.exitCode = exitCode;
    e.status = status;
    e.spilledOutputPath = spilledOutputPath;
    // Zero and negative counts are left unset, and restoredSpilledBytes and restoredSpilledLines
    // read the gap as 0. With 4096 bytes and 0 lines only spilledBytes is stored.
    if (spilledBytes > 0)
        e.spilledBytes = spilledBytes;
    if (spilledLines > 0)
        e.spilledLines = spilledLines;
    return e;
}

EntrySnapshot EntrySnapshot::fileChange(const QString &id, const QList<FileChange> &changes,
                                        const std::optional<QString> &diff)
{
    EntrySnapshot e = entryOf(Kind::fileChange, id);
    e.changes = changes;
    e.diff = diff;
    return e;
}

EntrySnapshot EntrySnapshot::note(const QString &id, const QString &text, const QString &systemImage)
{
    EntrySnapshot e = entryOf(Kind::note, id);
    e.text = text;
    e.systemImage = systemImage;
    return e;
}

EntrySnapshot EntrySnapshot::error(const QString &id, const QString &message)
{
    EntrySnapshot e = entryOf(Kind::error, id);
    e.message = message;
    return e;
}

EntrySnapshot EntrySnapshot::approval(const ApprovalRequest &request, const QString &systemImage,
                                      Resolution resolution)
{
    // The request's key becomes the entry's id; restoredApprovalRequest puts it back as the key.
    EntrySnapshot e = entryOf(Kind::approval, request.key);
    e.title = request.title;
    e.detail = request.detail;
    e.reason = request.reason;
    e.systemImage = systemImage;
    e.approvalKind = approvalKindText(request.kind);
    // A pending resolution is stored as such; it turns into denied only when read through
    // restoredResolution.
    e.resolution = rawValue(resolution);
    return e;
}

EntrySnapshot EntrySnapshot::subagent(const QString &id, const QString &agentName, const QString &agentTask,
                                      AgentStatus agentStatus, const QString &agentResult,
                                      const std::optional<QString> &agentWorktreePath,
                                      const std::optional<QString> &agentBranch, qint64 agentChangedFiles)
{
    EntrySnapshot e = entryOf(Kind::subagent, id);
    e.agentName = agentName;
    e.agentTask = agentTask;
    e.agentStatus = rawValue(agentStatus);
    e.agentResult = agentResult;
    e.agentWorktreePath = agentWorktreePath;
    e.agentBranch = agentBranch;
    // Set even when 0, unlike the spill counts of a command entry.
    e.agentChangedFiles = agentChangedFiles;
    return e;
}

std::optional<EntrySnapshot::Kind> EntrySnapshot::entryKind() const
{
    return fromRawValue<Kind>(kind);
}

ApprovalRequest::Kind EntrySnapshot::restoredApprovalKind() const
{
    // Comparing an empty optional with a string gives false, so a missing key falls through to
    // command without a separate test.
    if (approvalKind == QLatin1String("fileChange"))
        return ApprovalRequest::Kind::fileChange;
    if (approvalKind == QLatin1String("permission"))
        return ApprovalRequest::Kind::permission;
    return ApprovalRequest::Kind::command;
}

ApprovalRequest EntrySnapshot::restoredApprovalRequest() const
{
    ApprovalRequest request;
    request.key = id;
    request.kind = restoredApprovalKind();
    // value_or replaces only a missing title; a stored empty one stays empty.
    request.title = title.value_or(QStringLiteral("Approval"));
    request.detail = detail.value_or(QString());
    // Stays optional, so a request without a reason is rebuilt without one.
    request.reason = reason;
    return request;
}

EntrySnapshot::Resolution EntrySnapshot::restoredResolution() const
{
    // Two gaps collapse into one empty result here: no stored key, and a word that the table does
    // not know.
    const auto stored = resolution ? fromRawValue<Resolution>(*resolution) : std::nullopt;
    // An empty optional equals neither value, so the dereference below happens only when a
    // resolution was recognised.
    if (stored == Resolution::approved || stored == Resolution::approvedForSession)
        return *stored;
    return Resolution::denied;
}

EntrySnapshot::AgentStatus EntrySnapshot::restoredAgentStatus() const
{
    const auto stored = agentStatus ? fromRawValue<AgentStatus>(*agentStatus) : std::nullopt;
    // The default is applied before the test for unfinished runs, so a missing or unknown word
    // gives completed, while a stored "running" gives stopped.
    const AgentStatus s = stored.value_or(AgentStatus::completed);
    if (s == AgentStatus::queued || s == AgentStatus::running)
        return AgentStatus::stopped;
    return s;
}

// ---- SessionSnapshot -----------------------------------------------------------

void SessionSnapshot::toJson(JsonWriter &w) const
{
    // Nested records such as repo, entries, workState and retryState are written under their own
    // key. As with the entries, the key strings must match those in fromJson.
    w.write("id", id);
    w.write("title", title);
    w.write("repo", repo);
    w.write("modelID", modelID);
    w.write("sandbox", sandbox);
    w.write("wireAPI", wireAPI);
    w.write("approvalPolicy", approvalPolicy);
    w.write("engineKind", engineKind);
    w.write("createdAt", createdAt);
    w.write("threadId", threadId);
    w.write("worktreePath", worktreePath);
    w.write("usageTotal", usageTotal);
    w.write("entries", entries);
    w.write("goal", goal);
    w.write("reasoningEffort", reasoningEffort);
    w.write("autoRoute", autoRoute);
    w.write("workState", workState);
    w.write("trustProfile", trustProfile);
    w.write("retryState", retryState);
    w.write("contextWindow", contextWindow);
    w.write("isPinned", isPinned);
    w.write("archivedAt", archivedAt);
    w.write("keptInInbox", keptInInbox);
    w.write("manuallyDone", manuallyDone);
    w.write("draft", draft);
    w.write("draftAttachments", draftAttachments);
}

SessionSnapshot SessionSnapshot::fromJson(JsonReader &r)
{
    SessionSnapshot s;
    s.id = r.required<QUuid>("id");
    s.title = r.required<QString>("title");
    s.repo = r.required<Repository>("repo");
    s.modelID = r.required<QString>("modelID");
    // This and the other enum settings are read as enums and required, whereas reasoningEffort
    // below is read as text and interpreted later by restoredReasoningEffort.
    s.sandbox = r.required<SandboxMode>("sandbox");
    s.wireAPI = r.required<WireAPI>("wireAPI");
    s.approvalPolicy = r.required<ApprovalPolicy>("approvalPolicy");
    s.engineKind = r.required<EngineKind>("engineKind");
    s.createdAt = r.required<Timestamp>("createdAt");
    s.threadId = r.optional<QString>("threadId");
    s.worktreePath = r.optional<QString>("worktreePath");
    s.usageTotal = r.optional<qint64>("usageTotal");
    // Entries are loaded unfiltered and in stored order; restorableEntries does the dropping, on a
    // copy, so the snapshot itself keeps them all.
    s.entries = r.required<QList<EntrySnapshot>>("entries");
    s.goal = r.optional<SessionGoal>("goal");
    s.reasoningEffort = r.optional<QString>("reasoningEffort");
    s.autoRoute = r.optional<bool>("autoRoute");
    s.workState = r.optional<SessionWorkState>("workState");
    s.trustProfile = r.optional<TrustProfile>("trustProfile");
    s.retryState = r.optional<RetryState>("retryState");
    s.contextWindow = r.optional<qint64>("contextWindow");
    s.isPinned = r.optional<bool>("isPinned");
    s.archivedAt = r.optional<Timestamp>("archivedAt");
    s.keptInInbox = r.optional<bool>("keptInInbox");
    s.manuallyDone = r.optional<bool>("manuallyDone");
    s.draft = r.optional<QString>("draft");
    s.draftAttachments = r.optional<QStringList>("draftAttachments");
    return s;
}

std::optional<qint64> SessionSnapshot::usageTotalOf(const std::optional<TokenUsage> &usage)
{
    if (!usage)
        return std::nullopt;
    // Tests presence, not size: a reported total of 0 is returned as 0 and the sum below is not
    // tried.
    if (usage->totalTokens)
        return usage->totalTokens;
    // Both parts are needed, as a sum with one missing would understate the total. Input 100 and
    // output 20 give 120; input 100 alone gives none.
    if (usage->inputTokens && usage->outputTokens)
        return *usage->inputTokens + *usage->outputTokens;
    return std::nullopt;
}

std::optional<QString> SessionSnapshot::reasoningEffortText(std::optional<ReasoningEffort> effort)
{
    if (!effort)
        return std::nullopt;
    return rawValue(*effort);
}

std::optional<TokenUsage> SessionSnapshot::restoredUsage() const
{
    if (!usageTotal)
        return std::nullopt;
    TokenUsage usage;
    // Filling totalTokens makes the round trip stable: usageTotalOf on this record returns the
    // same number through its first branch.
    usage.totalTokens = usageTotal;
    return usage;
}

std::optional<ReasoningEffort> SessionSnapshot::restoredReasoningEffort() const
{
    if (!reasoningEffort)
        return std::nullopt;
    // Gives no value for a word outside the table, so an unknown effort and a missing one look the
    // same to the caller.
    return fromRawValue<ReasoningEffort>(*reasoningEffort);
}

TrustProfile SessionSnapshot::restoredTrustProfile() const
{
    // The argument of value_or is evaluated either way, so trustProfileFor runs even when a
    // profile is stored; its result is then discarded.
    return trustProfile.value_or(trustProfileFor(approvalPolicy));
}

SessionWorkState SessionSnapshot::restoredWorkState(Timestamp now) const
{
    // A stored state keeps its own updatedAt; now is used only for the fresh one below.
    if (workState)
        return *workState;
    SessionWorkState fresh;
    fresh.updatedAt = now;
    return fresh;
}

RetryState SessionSnapshot::restoredRetryState() const
{
    return retryState.value_or(RetryState());
}

QList<EntrySnapshot> SessionSnapshot::restorableEntries() const
{
    QList<EntrySnapshot> kept;
    // Room for the case where nothing is dropped, which avoids reallocating while appending.
    kept.reserve(entries.size());
    for (const EntrySnapshot &entry : entries) {
        const auto kind = entry.entryKind();
        // Skipped before the note test, so an unknown entry does not separate its neighbours: note
        // "A", unknown, note "A" yields a single note.
        if (!kind)
            continue;
        // Compares with the last kept row, so only runs collapse: notes A, A, B, A become A, B, A.
        // The first of a run stays, with its id and image; differences in those do not count. The
        // isEmpty test must come before back(), which needs a non-empty list.
        if (*kind == EntrySnapshot::Kind::note && !kept.isEmpty() &&
            kept.back().entryKind() == EntrySnapshot::Kind::note &&
            kept.back().restoredText() == entry.restoredText())
            continue;
        kept.push_back(entry);
    }
    return kept;
}

} // namespace quelvar
