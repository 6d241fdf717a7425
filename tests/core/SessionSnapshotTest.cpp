/*
 * Guards the stored form of a session: what must be present, what may be missing or unknown, and
 * what a restore makes of it. Tests start from a minimal JSON object or from a filled-in session,
 * change or encode it, and look at the decoded result. Two layers are kept apart. Decoding is
 * strict about types and required keys, while the restored... methods, asked afterwards, replace
 * absent or unknown values with defaults. Entries pass through restorableEntries, which leaves out
 * unknown kinds and repeated notes.
 */
#include "core/SessionSnapshot.h"

#include "core/Uuid.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

using namespace quelvar;

namespace {

// Holds just the ten required keys; dropping any one of them makes decoding fail. The id is in
// lower case on purpose, as a later check expects it back in upper case.
const char *minimalSession = R"({
  "id": "e621e1f8-c36c-495a-93fc-0c247a3e6e5f",
  "title": "Fix the parser",
  "repo": {"id": "0C9C5C5E-1F43-4B9B-8E8B-6B7C5D1E2A3F", "path": "/src/app", "name": "app",
           "addedAt": 700000000.5, "lastOpenedAt": 700000100.25},
  "modelID": "gpt-5.3-codex",
  "sandbox": "workspace-write",
  "wireAPI": "providerDefault",
  "approvalPolicy": "on-failure",
  "engineKind": "appServer",
  "createdAt": 790000000.125,
  "entries": []
})";

// Parses the text afresh on each call, so a test may edit the result without affecting another.
QJsonObject minimalObject()
{
    return QJsonDocument::fromJson(minimalSession).object();
}

std::optional<SessionSnapshot> decodeObject(const QJsonObject &o, JsonError *error = nullptr)
{
    return decodeJson<SessionSnapshot>(o, error);
}

// The session is taken by value and toArray returns a copy, so the grown array has to be inserted
// again before it becomes part of the result.
QJsonObject withEntry(QJsonObject session, const QJsonObject &entry)
{
    QJsonArray entries = session.value("entries").toArray();
    entries.append(entry);
    session.insert("entries", entries);
    return session;
}

// Text that does not parse gives an empty object here, so a typing error in a test's JSON shows up
// as an entry without kind.
QJsonObject entryJson(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

// Sets all sixteen optional session fields on top of the ten required ones. A new optional field
// should be set here too, or the round-trip test would not notice if it were lost.
SessionSnapshot fullSession()
{
    SessionSnapshot s = *decodeObject(minimalObject());
    s.threadId = QStringLiteral("thread-1");
    s.worktreePath = QStringLiteral("/wt/one");
    s.usageTotal = 4200;
    s.goal = SessionGoal{QStringLiteral("Ship it"), true};
    s.reasoningEffort = QStringLiteral("xhigh");
    s.autoRoute = true;
    SessionWorkState work;
    work.plan = QStringLiteral("- [x] read\n- [ ] write");
    // Uses the plan set just above, so plan and tasks describe the same work.
    work.updateTasks(work.plan);
    work.reviewState = SessionWorkState::ReviewState::needsAttention;
    work.baselineSHA = QStringLiteral("abc123");
    work.sessionChangeCount = 3;
    work.lastReviewedAt = Timestamp(790000010.5);
    s.workState = work;
    s.trustProfile = TrustProfile::trustedProject;
    RetryState retry;
    // The same id as the first user entry below.
    retry.startPrompt(QStringLiteral("U-1"));
    retry.noteFailure(FailureKind::rateLimited, QStringLiteral("slow down"), false);
    s.retryState = retry;
    s.contextWindow = 272000;
    s.isPinned = true;
    s.archivedAt = Timestamp(790000999.0);
    s.keptInInbox = true;
    // Set to false, not left empty: a stored false is still written as a key, and the key count in
    // the round-trip test includes it.
    s.manuallyDone = false;
    s.draft = QStringLiteral("half a thought");
    s.draftAttachments = QStringList{QStringLiteral("/tmp/a.png"), QStringLiteral("/tmp/b c.png")};

    ApprovalRequest request{QStringLiteral("req-9"), ApprovalRequest::Kind::permission, QStringLiteral("Allow network"),
                            QStringLiteral("curl example.org"), QStringLiteral("needs the docs")};
    // The round-trip test addresses these entries by position, so new ones belong at the end.
    // Several kinds appear twice, once with their optional parts and once without, to show which
    // keys disappear.
    s.entries = {
        EntrySnapshot::user(QStringLiteral("U-1"), QStringLiteral("hello"), QStringLiteral("deadbeef"),
                            {QStringLiteral("/tmp/a.png")}),
        EntrySnapshot::user(QStringLiteral("U-2"), QStringLiteral("again"), std::nullopt, {}),
        EntrySnapshot::assistant(QStringLiteral("item-1"), QStringLiteral("Sure.")),
        EntrySnapshot::reasoning(QStringLiteral("item-2"), QStringLiteral("thinking")),
        EntrySnapshot::commandEntry(QStringLiteral("call/7"), QStringLiteral("ls -la"), QStringLiteral("tail"), 0,
                                    QStringLiteral("completed"), QStringLiteral("/x/call_7.log"), 1234, 56),
        EntrySnapshot::commandEntry(QStringLiteral("call-8"), QStringLiteral("make"), QString(), std::nullopt,
                                    QStringLiteral("inProgress"), std::nullopt, 0),
        EntrySnapshot::fileChange(QStringLiteral("fc-1"),
                                  {FileChange{QStringLiteral("a.txt"), QStringLiteral("add")},
                                   FileChange{QStringLiteral("b.txt"), QStringLiteral("delete")}},
                                  QStringLiteral("--- a\n+++ b\n")),
        EntrySnapshot::fileChange(QStringLiteral("fc-2"), {}, std::nullopt),
        EntrySnapshot::note(QStringLiteral("N-1"), QStringLiteral("Compacted"), QStringLiteral("arrow.clockwise")),
        EntrySnapshot::error(QStringLiteral("E-1"), QStringLiteral("boom")),
        EntrySnapshot::approval(request, QStringLiteral("lock.shield"), ApprovalEntry::Resolution::approvedForSession),
        EntrySnapshot::subagent(QStringLiteral("5A0E2D4C-8F1B-4C3A-9D2E-7B6A5C4D3E2F"), QStringLiteral("reviewer"),
                                QStringLiteral("review the diff"), EntrySnapshot::AgentStatus::failed,
                                QStringLiteral("no"), QStringLiteral("/wt/sub"), QStringLiteral("quelvar/sub"), 2),
    };
    return s;
}

} // namespace

TEST(SessionSnapshot, OnlyTheRequiredKeysRestoreEveryDefault)
{
    JsonError error;
    const auto s = decodeObject(minimalObject(), &error);
    // Stops the test on failure, because the lines below dereference the optional.
    ASSERT_TRUE(s) << error.toString().toStdString();

    EXPECT_EQ(uuidText(s->id), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"); // lower case accepted
    EXPECT_EQ(s->createdAt, Timestamp(790000000.125));
    EXPECT_TRUE(s->entries.isEmpty());
    EXPECT_FALSE(s->threadId);
    EXPECT_FALSE(s->worktreePath);
    EXPECT_FALSE(s->goal);
    EXPECT_FALSE(s->restoredUsage());
    EXPECT_FALSE(s->restoredReasoningEffort());
    EXPECT_FALSE(s->restoredAutoRoute());
    EXPECT_FALSE(s->restoredIsPinned());
    EXPECT_FALSE(s->archivedAt);
    EXPECT_FALSE(s->restoredKeptInInbox());
    EXPECT_FALSE(s->restoredManuallyDone());
    EXPECT_EQ(s->restoredDraft(), QString());
    EXPECT_TRUE(s->restoredDraftAttachments().isEmpty());
    EXPECT_FALSE(s->contextWindow);
    EXPECT_EQ(s->restoredRetryState(), RetryState());

    const Timestamp now(790001234.0);
    // The caller passes the time, as a file without work state has no date of its own; the fresh
    // state takes it as updatedAt.
    const SessionWorkState work = s->restoredWorkState(now);
    EXPECT_EQ(work.updatedAt, now);
    EXPECT_EQ(work.reviewState, SessionWorkState::ReviewState::notRequested);
    EXPECT_TRUE(work.tasks.empty());
    EXPECT_TRUE(work.plan.isEmpty());

    // Re-encoding writes none of the absent optionals.
    const QJsonObject again = encodeJson(*s).toObject();
    // Ten required keys went in and ten come out. An absent optional written as null or as a
    // default would raise the count.
    EXPECT_EQ(again.keys().size(), 10);
}

TEST(SessionSnapshot, MissingTrustProfileFollowsTheApprovalPolicy)
{
    // A file without a trust profile gets one from its approval policy. The two middle policies
    // share balanced, so the mapping cannot be run backwards.
    const std::pair<const char *, TrustProfile> cases[] = {
        {"untrusted", TrustProfile::safe},
        {"on-request", TrustProfile::balanced},
        {"on-failure", TrustProfile::balanced},
        {"never", TrustProfile::trustedProject},
    };
    for (const auto &[policy, profile] : cases) {
        QJsonObject o = minimalObject();
        o.insert("approvalPolicy", policy);
        const auto s = decodeObject(o);
        ASSERT_TRUE(s) << policy;
        EXPECT_EQ(s->restoredTrustProfile(), profile) << policy;
    }
    QJsonObject o = minimalObject();
    // The minimal session has the policy on-failure, which alone would give balanced. Getting safe
    // shows that a stored profile takes precedence.
    o.insert("trustProfile", "safe");
    EXPECT_EQ(decodeObject(o)->restoredTrustProfile(), TrustProfile::safe);
}

TEST(SessionSnapshot, StrictFieldsFailTheWholeFile)
{
    using Edit = std::function<void(QJsonObject &)>;
    // The returned lambdas capture by copy because they outlive the call that makes them; a
    // reference to key or v would dangle by the time the loop runs the edit. The keys are string
    // literals, so copying the pointer is enough.
    const auto set = [](const char *key, QJsonValue v) -> Edit { return [=](QJsonObject &o) { o.insert(key, v); }; };
    const auto drop = [](const char *key) -> Edit { return [=](QJsonObject &o) { o.remove(key); }; };
    const auto entry = [](const char *json) -> Edit {
        // withEntry returns a changed copy, which must be assigned back to reach the caller's
        // object.
        return [=](QJsonObject &o) { o = withEntry(o, entryJson(json)); };
    };
    // Each row breaks one thing in an otherwise valid session. The enum rows use near misses, such
    // as "Read-Only" or "app-server", to show that spelling and case must match exactly. Optional
    // fields appear as well: they may be missing, but a present value of the wrong type still
    // fails the file, as does a single bad entry.
    const std::pair<const char *, Edit> cases[] = {
        {"missing id", drop("id")},
        {"missing title", drop("title")},
        {"missing repo", drop("repo")},
        {"missing modelID", drop("modelID")},
        {"missing sandbox", drop("sandbox")},
        {"missing wireAPI", drop("wireAPI")},
        {"missing approvalPolicy", drop("approvalPolicy")},
        {"missing engineKind", drop("engineKind")},
        {"missing createdAt", drop("createdAt")},
        {"missing entries", drop("entries")},
        {"null title", set("title", QJsonValue::Null)},
        {"null entries", set("entries", QJsonValue::Null)},
        {"unknown sandbox", set("sandbox", "Read-Only")},
        {"unknown wireAPI", set("wireAPI", "provider-default")},
        {"unknown approvalPolicy", set("approvalPolicy", "onRequest")},
        {"unknown engineKind", set("engineKind", "app-server")},
        {"unknown trustProfile", set("trustProfile", "paranoid")},
        {"id not a UUID", set("id", "session-1")},
        {"id in braces", set("id", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}")},
        {"createdAt as text", set("createdAt", "2026-01-01T00:00:00Z")},
        {"archivedAt as text", set("archivedAt", "yesterday")},
        {"title as number", set("title", 3)},
        {"entries as object", set("entries", QJsonObject())},
        {"autoRoute as number", set("autoRoute", 1)},
        {"usageTotal fractional", set("usageTotal", 1.5)},
        {"draftAttachments with a number", set("draftAttachments", QJsonArray{"/a", 2})},
        {"goal without isPaused", set("goal", QJsonObject{{"text", "x"}})},
        {"repo without name", [](QJsonObject &o) {
             // Nested objects are copies too, so the edited repo has to be written back under its
             // key.
             QJsonObject repo = o.value("repo").toObject();
             repo.remove("name");
             o.insert("repo", repo);
         }},
        {"workState with unknown review state",
         set("workState", QJsonObject{{"plan", ""}, {"tasks", QJsonArray()}, {"acceptanceCriteria", ""},
                                      {"verification", ""}, {"reviewState", "done"}, {"updatedAt", 1.0}})},
        {"entry without kind", entry(R"({"id": "a"})")},
        {"entry without id", entry(R"({"kind": "assistant", "text": "hi"})")},
        {"entry with null id", entry(R"({"kind": "assistant", "id": null})")},
        {"entry kind as number", entry(R"({"kind": 3, "id": "a"})")},
        {"exitCode as text", entry(R"({"kind": "command", "id": "c", "exitCode": "0"})")},
        {"changes without kind", entry(R"({"kind": "fileChange", "id": "f", "changes": [{"path": "a"}]})")},
        {"null element in entries", [](QJsonObject &o) { o.insert("entries", QJsonArray{QJsonValue::Null}); }},
    };
    for (const auto &[name, edit] : cases) {
        // A fresh object for each row, so that one edit cannot hide the effect of the next.
        QJsonObject o = minimalObject();
        edit(o);
        JsonError error;
        EXPECT_FALSE(decodeObject(o, &error)) << name;
        EXPECT_FALSE(error.message.isEmpty()) << name;
    }
}

TEST(SessionSnapshot, InterpretedFieldsNeverFailTheFile)
{
    // Collects values that are unknown but of an acceptable type: an effort text, a null optional,
    // an extra key, an unknown entry kind and unknown words inside known kinds. In contrast to the
    // strict cases, none of them may stop the file from loading.
    QJsonObject o = minimalObject();
    o.insert("reasoningEffort", "turbo");
    o.insert("threadId", QJsonValue::Null);
    o.insert("somethingNew", QJsonObject{{"x", 1}});
    o = withEntry(o, entryJson(R"({"kind": "hologram", "id": "h", "text": "?"})"));
    o = withEntry(o, entryJson(R"({"kind": "approval", "id": "r", "approvalKind": "teleport", "resolution": "maybe"})"));
    o = withEntry(o, entryJson(R"({"kind": "subagent", "id": "s", "agentStatus": "dreaming", "futureKey": 1})"));
    JsonError error;
    const auto s = decodeObject(o, &error);
    ASSERT_TRUE(s) << error.toString().toStdString();
    EXPECT_FALSE(s->restoredReasoningEffort());
    EXPECT_FALSE(s->threadId);

    const QList<EntrySnapshot> kept = s->restorableEntries();
    // Three entries went in. The hologram is dropped, so the approval moves to position 0 and the
    // subagent to 1.
    ASSERT_EQ(kept.size(), 2);
    EXPECT_EQ(kept[0].restoredApprovalKind(), ApprovalRequest::Kind::command);
    // An unreadable answer must not count as consent, so "maybe" comes back as denied.
    EXPECT_EQ(kept[0].restoredResolution(), ApprovalEntry::Resolution::denied);
    EXPECT_EQ(kept[1].restoredAgentStatus(), EntrySnapshot::AgentStatus::completed);

    for (const char *effort : {"low", "medium", "high", "xhigh"}) {
        // Insert replaces the earlier value, so the same object can be used for each effort in
        // turn.
        o.insert("reasoningEffort", effort);
        EXPECT_EQ(rawValue(*decodeObject(o)->restoredReasoningEffort()), QLatin1String(effort));
    }
    // The effort text is matched with its case, and "High" is treated like an unknown word.
    o.insert("reasoningEffort", "High");
    EXPECT_FALSE(decodeObject(o)->restoredReasoningEffort());
}

TEST(SessionSnapshot, EveryEntryKindRoundTripsWithoutNulls)
{
    const SessionSnapshot original = fullSession();
    const auto bytes = encodeJsonBytes(original);
    ASSERT_TRUE(bytes);
    // A search through the raw bytes, so no text in the full session may contain this word.
    EXPECT_FALSE(bytes->contains("null"));
    // The plan and the diff contain line feeds, but JSON writes those as an escape. A raw one
    // could only come from indented output.
    EXPECT_FALSE(bytes->contains('\n'));

    JsonError error;
    const auto decoded = decodeJsonBytes<SessionSnapshot>(*bytes, &error);
    ASSERT_TRUE(decoded) << error.toString().toStdString();
    EXPECT_EQ(*decoded, original);
    EXPECT_EQ(decoded->entries.size(), original.entries.size());

    // Only the keys each kind keeps are written.
    const QJsonArray entries = QJsonDocument::fromJson(*bytes).object().value("entries").toArray();
    // Joins the sorted keys into one text, so a missing or surplus key shows directly in the
    // failure message.
    const auto keysOf = [&](int i) {
        QStringList keys = entries.at(i).toObject().keys();
        keys.sort();
        return keys.join(',').toStdString();
    };
    EXPECT_EQ(keysOf(0), "id,kind,snapshotSHA,text,userAttachments");
    EXPECT_EQ(keysOf(1), "id,kind,text"); // no attachments, no snapshot
    EXPECT_EQ(keysOf(2), "id,kind,text");
    // The exit code is 0 and still written: success is a different thing from no exit code, which
    // is the case of the next entry.
    EXPECT_EQ(keysOf(4), "command,exitCode,id,kind,output,spilledBytes,spilledLines,spilledOutputPath,status");
    EXPECT_EQ(keysOf(5), "command,id,kind,output,status"); // spilledBytes and spilledLines 0 are not written
    EXPECT_EQ(keysOf(6), "changes,diff,id,kind");
    // An empty change list is still written, while the absent diff leaves no key.
    EXPECT_EQ(keysOf(7), "changes,id,kind");
    EXPECT_EQ(keysOf(8), "id,kind,systemImage,text");
    EXPECT_EQ(keysOf(9), "id,kind,message");
    EXPECT_EQ(keysOf(10), "approvalKind,detail,id,kind,reason,resolution,systemImage,title");
    EXPECT_EQ(keysOf(11), "agentBranch,agentChangedFiles,agentName,agentResult,agentStatus,agentTask,"
                          "agentWorktreePath,id,kind");
    EXPECT_EQ(entries.at(10).toObject().value("resolution").toString(), "approvedForSession");
    EXPECT_EQ(entries.at(10).toObject().value("approvalKind").toString(), "permission");
    EXPECT_EQ(entries.at(11).toObject().value("agentStatus").toString(), "failed");

    const QJsonObject session = QJsonDocument::fromJson(*bytes).object();
    EXPECT_EQ(session.value("id").toString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // Ten required keys plus the sixteen optional ones set in fullSession.
    EXPECT_EQ(session.keys().size(), 26);
}

TEST(SessionSnapshot, ApprovalEntriesRestoreTheirAnswer)
{
    // The two approved forms restore to themselves and the rest to denied. A request still pending
    // when the session was saved comes back as denied, as do a wrongly cased word and a missing
    // field.
    const std::pair<const char *, ApprovalEntry::Resolution> cases[] = {
        {R"("resolution": "pending")", ApprovalEntry::Resolution::denied},
        {R"("resolution": "approved")", ApprovalEntry::Resolution::approved},
        {R"("resolution": "approvedForSession")", ApprovalEntry::Resolution::approvedForSession},
        {R"("resolution": "denied")", ApprovalEntry::Resolution::denied},
        {R"("resolution": "Approved")", ApprovalEntry::Resolution::denied},
        {R"("other": 1)", ApprovalEntry::Resolution::denied},
    };
    for (const auto &[field, expected] : cases) {
        // The field is spliced in as raw JSON, so the row with "other" stands for an entry that
        // has no resolution at all.
        const QByteArray json = QByteArray(R"({"kind": "approval", "id": "k1", )") + field + "}";
        const auto e = decodeJsonBytes<EntrySnapshot>(json);
        ASSERT_TRUE(e) << field;
        EXPECT_EQ(e->restoredResolution(), expected) << field;
    }

    const auto bare = decodeJsonBytes<EntrySnapshot>(R"({"kind": "approval", "id": "k2", "systemImage": "star"})");
    // A request can be rebuilt from an entry with little in it: the key comes from the entry's id,
    // the title falls back to a general word, and the reason stays absent instead of turning into
    // empty text.
    const ApprovalRequest request = bare->restoredApprovalRequest();
    EXPECT_EQ(request.key, "k2");
    EXPECT_EQ(request.title, "Approval");
    EXPECT_EQ(request.detail, "");
    EXPECT_FALSE(request.reason);
    EXPECT_EQ(request.kind, ApprovalRequest::Kind::command);
    for (const auto &[text, kind] : {std::pair{"fileChange", ApprovalRequest::Kind::fileChange},
                                     std::pair{"permission", ApprovalRequest::Kind::permission},
                                     std::pair{"command", ApprovalRequest::Kind::command}}) {
        // A copy, so that bare keeps its missing kind for each round.
        EntrySnapshot e = *bare;
        e.approvalKind = QString::fromLatin1(text);
        EXPECT_EQ(e.restoredApprovalKind(), kind) << text;
    }
}

TEST(SessionSnapshot, SubagentAndCommandDefaults)
{
    // Queued and running cannot still be true after a restore, so both become stopped. An unknown
    // or missing status reads as completed instead.
    const std::pair<std::optional<const char *>, EntrySnapshot::AgentStatus> statuses[] = {
        {"queued", EntrySnapshot::AgentStatus::stopped},
        {"running", EntrySnapshot::AgentStatus::stopped},
        {"completed", EntrySnapshot::AgentStatus::completed},
        {"failed", EntrySnapshot::AgentStatus::failed},
        {"stopped", EntrySnapshot::AgentStatus::stopped},
        {"lost", EntrySnapshot::AgentStatus::completed},
        {std::nullopt, EntrySnapshot::AgentStatus::completed},
    };
    for (const auto &[stored, expected] : statuses) {
        // Built directly, without JSON, so only the kind, the id and perhaps the status are set
        // and the other getters must supply their defaults.
        EntrySnapshot e;
        e.kind = "subagent";
        e.id = "S";
        if (stored)
            e.agentStatus = QString::fromLatin1(*stored);
        EXPECT_EQ(e.restoredAgentStatus(), expected) << stored.value_or("absent");
        EXPECT_EQ(e.restoredAgentName(), "agent");
        EXPECT_EQ(e.restoredAgentChangedFiles(), 0);
    }

    // One counter is stored as 0 and the other is missing; both read as 0. The missing exit code
    // stays empty, so it cannot be mistaken for success.
    const auto command = decodeJsonBytes<EntrySnapshot>(R"({"kind": "command", "id": "c1", "spilledBytes": 0})");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->restoredStatus(), "completed");
    EXPECT_EQ(command->restoredSpilledBytes(), 0);
    EXPECT_EQ(command->restoredSpilledLines(), 0);
    EXPECT_FALSE(command->spilledOutputPath);
    EXPECT_FALSE(command->exitCode);
    const auto note = decodeJsonBytes<EntrySnapshot>(R"({"kind": "note", "id": "n"})");
    EXPECT_EQ(note->restoredSystemImage(), "info.circle");
    EXPECT_EQ(note->restoredText(), "");
}

TEST(SessionSnapshot, RepeatedNotesRestoreOnce)
{
    SessionSnapshot s = *decodeObject(minimalObject());
    const auto note = [](const char *id, const char *text) {
        return EntrySnapshot::note(QString::fromLatin1(id), QString::fromLatin1(text), QStringLiteral("info.circle"));
    };
    EntrySnapshot unknown;
    unknown.kind = "mystery";
    unknown.id = "m";
    // Unknown kinds are removed before neighbours are compared. Note 2 repeats 1 and goes; 3 stays
    // because the assistant entry separates it from 1; with the unknown entry gone, 4 follows 3
    // directly and goes; 5 has a new text and stays; 6 differs from 5 and stays, although the same
    // text came earlier.
    s.entries = {note("1", "Stopped"), note("2", "Stopped"), // consecutive: one
                 EntrySnapshot::assistant("a", "x"), note("3", "Stopped"),
                 unknown, note("4", "Stopped"),             // dropped kind between: still consecutive
                 note("5", "Resumed"), note("6", "Stopped")};
    QStringList ids;
    for (const EntrySnapshot &e : s.restorableEntries())
        ids.push_back(e.id);
    EXPECT_EQ(ids.join(',').toStdString(), "1,a,3,5,6");
}

TEST(SessionSnapshot, UsageTotalAndEffortWhenBuilding)
{
    EXPECT_FALSE(SessionSnapshot::usageTotalOf(std::nullopt));
    // Without a total in the third place, the first two counts are added: 100 + 20 = 120. The
    // fourth value, 5, plays no part.
    EXPECT_EQ(SessionSnapshot::usageTotalOf(TokenUsage{100, 20, std::nullopt, 5, std::nullopt}), 120);
    // A reported total is taken as it is, even though it differs from the sum of 120.
    EXPECT_EQ(SessionSnapshot::usageTotalOf(TokenUsage{100, 20, 999, std::nullopt, std::nullopt}), 999);
    // With one of the two counts missing there is no sum to build, and the result is empty instead
    // of a partial 100.
    EXPECT_FALSE(SessionSnapshot::usageTotalOf(TokenUsage{100, std::nullopt, std::nullopt, 7, 3}));

    SessionSnapshot s = *decodeObject(minimalObject());
    s.usageTotal = SessionSnapshot::usageTotalOf(TokenUsage{100, 20, std::nullopt, std::nullopt, std::nullopt});
    // Just the total is stored, so the restored usage has 120 in the third place and nothing
    // elsewhere; the original 100 and 20 cannot be recovered.
    const auto restored = decodeJsonBytes<SessionSnapshot>(*encodeJsonBytes(s))->restoredUsage();
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, (TokenUsage{std::nullopt, std::nullopt, 120, std::nullopt, std::nullopt}));

    // No effort gives no text, so the session is stored without that key.
    EXPECT_FALSE(SessionSnapshot::reasoningEffortText(std::nullopt));
    EXPECT_EQ(SessionSnapshot::reasoningEffortText(ReasoningEffort::xhigh), "xhigh");
}
