/*
 * Maps session records to and from the keys of the JSON wire format. Each toJson hands its fields
 * to a writer and the matching fromJson reads the same keys back, so a key changed in one must
 * change in the other. The records nest: a sessions frame holds whole sessions with their entries,
 * while a delta holds one session's metadata and its entry changes. The fromJson methods check
 * nothing after a read; signalling a missing or unsuitable value is left to the reader.
 */
#include "protocol/Wire.h"

namespace quelvar::protocol {

QString rawValue(SessionStatus status)
{
    // Without a default case, compilers can warn when a new status is not handled. A value outside
    // the enumeration falls through to a null string.
    switch (status) {
    case SessionStatus::idle:
        return QStringLiteral("idle");
    case SessionStatus::running:
        return QStringLiteral("running");
    case SessionStatus::failed:
        return QStringLiteral("failed");
    }
    return {};
}

std::optional<SessionStatus> sessionStatusFromRaw(const QString &raw)
{
    // Searches through rawValue, so each spelling is kept in one place. A new status must join
    // this list too, or it is written but never read back. The match is case-sensitive: "Idle"
    // gives none.
    for (SessionStatus s : {SessionStatus::idle, SessionStatus::running, SessionStatus::failed})
        if (rawValue(s) == raw)
            return s;
    return std::nullopt;
}

// The pointer is never read; its type alone selects this overload.
std::optional<SessionStatus> enumFromRaw(const QString &raw, SessionStatus *)
{
    return sessionStatusFromRaw(raw);
}

void WireQuestionOption::toJson(WireWriter &w) const
{
    w.write("id", id);
    w.write("label", label);
    w.write("description", description);
}

WireQuestionOption WireQuestionOption::fromJson(WireReader &r)
{
    WireQuestionOption o;
    o.id = r.required<QString>("id");
    o.label = r.required<QString>("label");
    o.description = r.optional<QString>("description");
    return o;
}

void WireQuestion::toJson(WireWriter &w) const
{
    w.write("id", id);
    w.write("prompt", prompt);
    w.write("options", options);
    w.write("isMultiSelect", isMultiSelect);
}

WireQuestion WireQuestion::fromJson(WireReader &r)
{
    WireQuestion q;
    q.id = r.required<QString>("id");
    q.prompt = r.required<QString>("prompt");
    q.options = r.required<QList<WireQuestionOption>>("options");
    q.isMultiSelect = r.required<bool>("isMultiSelect");
    return q;
}

// One flat record serves every kind of entry: all fields go to the writer, whatever the kind.
void WireEntry::toJson(WireWriter &w) const
{
    w.write("kind", kind);
    w.write("id", id);
    w.write("text", text);
    w.write("command", command);
    w.write("output", output);
    w.write("exitCode", exitCode);
    w.write("status", status);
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
}

WireEntry WireEntry::fromJson(WireReader &r)
{
    WireEntry e;
    // Only kind and id are required; the other seventeen keys may be absent, so code using an
    // entry must allow for that. The kind is not compared with any list here.
    e.kind = r.required<QString>("kind");
    e.id = r.required<QString>("id");
    e.text = r.optional<QString>("text");
    e.command = r.optional<QString>("command");
    e.output = r.optional<QString>("output");
    e.exitCode = r.optional<qint64>("exitCode");
    // Plain text, unlike the status in SessionMeta, so it is not limited to the session status
    // words.
    e.status = r.optional<QString>("status");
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
    return e;
}

// WireSession calls this on its own object as well, so a key added here appears both there and in
// a delta's "meta", and must not be named "entries".
void SessionMeta::toJson(WireWriter &w) const
{
    w.write("id", id);
    w.write("title", title);
    w.write("repoName", repoName);
    w.write("modelID", modelID);
    w.write("status", status);
    w.write("lastError", lastError);
    w.write("createdAt", createdAt);
    w.write("runningSince", runningSince);
    w.write("usageTotal", usageTotal);
    w.write("queueCount", queueCount);
    w.write("questions", questions);
}

SessionMeta SessionMeta::fromJson(WireReader &r)
{
    SessionMeta m;
    m.id = r.required<QString>("id");
    m.title = r.required<QString>("title");
    m.repoName = r.required<QString>("repoName");
    m.modelID = r.required<QString>("modelID");
    m.status = r.required<SessionStatus>("status");
    m.lastError = r.optional<QString>("lastError");
    m.createdAt = r.required<WireTime>("createdAt");
    m.runningSince = r.optional<WireTime>("runningSince");
    m.usageTotal = r.optional<qint64>("usageTotal");
    m.queueCount = r.required<qint64>("queueCount");
    m.questions = r.optional<QList<WireQuestion>>("questions");
    return m;
}

void WireSession::toJson(WireWriter &w) const
{
    // The metadata goes into the same object, giving "id", "title" and the rest beside "entries"
    // rather than under a key of their own.
    SessionMeta::toJson(w);
    w.write("entries", entries);
}

WireSession WireSession::fromJson(WireReader &r)
{
    WireSession s;
    // The cast to a reference assigns just the base part of the session; a cast to a value would
    // fill a temporary and lose it. The same reader then supplies "entries".
    static_cast<SessionMeta &>(s) = SessionMeta::fromJson(r);
    s.entries = r.required<QList<WireEntry>>("entries");
    return s;
}

void SessionsFrame::toJson(WireWriter &w) const
{
    w.write("type", type);
    w.write("sessions", sessions);
    w.write("removed", removed);
}

SessionsFrame SessionsFrame::fromJson(WireReader &r)
{
    SessionsFrame f;
    // Stored without being compared, so the caller has to pick the frame type.
    f.type = r.required<QString>("type");
    f.sessions = r.required<QList<WireSession>>("sessions");
    f.removed = r.required<QStringList>("removed");
    return f;
}

void SessionDelta::toJson(WireWriter &w) const
{
    w.write("type", type);
    w.write("id", id);
    w.write("rev", rev);
    w.write("meta", meta);
    w.write("entryUpserts", entryUpserts);
    w.write("entryRemovals", entryRemovals);
}

SessionDelta SessionDelta::fromJson(WireReader &r)
{
    SessionDelta d;
    d.type = r.required<QString>("type");
    d.id = r.required<QString>("id");
    d.rev = r.required<qint64>("rev");
    // Nested under its own key, unlike in WireSession, so the session's id arrives twice: beside
    // "rev" and inside "meta".
    d.meta = r.required<SessionMeta>("meta");
    // Upserts carry complete entries, removals only strings.
    d.entryUpserts = r.required<QList<WireEntry>>("entryUpserts");
    d.entryRemovals = r.required<QStringList>("entryRemovals");
    return d;
}

} // namespace quelvar::protocol
