/*
 * Takes a chat session to its stored form and back: a live session becomes a SessionSnapshot, is
 * written as JSON, read again and handed to a new ChatSession. The round-trip test walks that
 * whole path from a session filled through its setters. Others start in the middle, with a
 * snapshot built by hand from baseSnapshot and rows from stored, and check what the constructor
 * makes of missing, unknown or outdated values. The last test feeds row snapshots to a session
 * that is already live. Background work begun by a restore is drained after each test.
 */
#include "ChatSessionTestSupport.h"

#include "core/Json.h"
#include "core/Uuid.h"
#include "services/OutputSpill.h"
#include "state/SubagentRun.h"
#include "support/ScratchHome.h"
#include "support/Wait.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quelvar {
namespace {

using test::repositoryAt;
using test::SessionHarness;

// Leaves optional fields such as the trust profile, usage total and retry state unset, so a test
// that starts from here sees the defaults that a restore fills in. Each call makes a new session
// id.
SessionSnapshot baseSnapshot()
{
    SessionSnapshot s;
    s.id = newUuid();
    s.title = QStringLiteral("Stored");
    s.repo = repositoryAt(QStringLiteral("/nonexistent/quelvar-test-repo"));
    s.modelID = QStringLiteral("brenvaldium/coder-large");
    s.sandbox = SandboxMode::workspaceWrite;
    s.wireAPI = WireAPI::responses;
    s.approvalPolicy = ApprovalPolicy::onFailure;
    s.engineKind = EngineKind::exec;
    s.createdAt = Timestamp(700000000.5);
    return s;
}

// Sessions restored here start background Git reads of their own.
class ChatSessionSnapshot : public ::testing::Test {
protected:
    // Restored sessions are plain locals without a SessionHarness, whose destructor would drain
    // for them. They are gone by the time TearDown runs, so what is left here is only their queued
    // work.
    void TearDown() override { test::drainBackgroundWork(); }
};

// Fills in nothing but the kind and id. A field the test does not set afterwards stays absent, and
// the restored row must then come up with its own default.
EntrySnapshot stored(const QString &kind, const QString &id)
{
    EntrySnapshot e;
    e.kind = kind;
    e.id = id;
    return e;
}

// A session holding every kind of row and every stored field, written to
// its file form and read back.
TEST_F(ChatSessionSnapshot, RoundTripsThroughTheFileForm)
{
    // The untrusted policy makes the session start with the safe trust profile, which differs from
    // the balanced one that on-failure would give. The snapshot and the restored session are both
    // checked for it below.
    SessionHarness h(ApprovalPolicy::untrusted);
    ChatSession &s = *h.session;
    s.rename(QStringLiteral("Fix the parser"));
    s.setThreadId(QStringLiteral("thread-1"));
    s.setWorktreePath(QStringLiteral("/tmp/worktrees/demo-abcd1234"));
    // The third value, the total, is left out on purpose. The snapshot then has to work it out as
    // 100 + 50 = 150, and the other four values are not stored.
    s.setUsage(TokenUsage{100, 50, std::nullopt, 7, 3});
    s.setReasoningEffort(ReasoningEffort::xhigh);
    s.setAutoRoute(true);
    s.setIsPinned(true);
    // A quarter second has an exact binary form, so the later equality check fails if the JSON
    // form drops or rounds the fraction.
    s.setArchivedAt(Timestamp(800000000.25));
    s.setKeptInInbox(true);
    s.setDraft(QStringLiteral("half a thought"));
    // The blank in the name tells a plain local path from an encoded URL: the snapshot must hold
    // "/tmp/shot one.png" and not a form with %20.
    s.setDraftAttachments({QUrl::fromLocalFile(QStringLiteral("/tmp/shot one.png"))});
    s.setGoal(QStringLiteral("Ship it"));
    s.setGoalPaused(true);
    s.replacePlan(QStringLiteral("- [x] read\n- [ ] write"));
    // Moves the retry state away from its default. With a default state, the comparison after the
    // restore would also pass if nothing had been stored.
    s.mutateRetryState([](RetryState &r) { r.noteFailure(FailureKind::timeout, QStringLiteral("slow"), false); });

    auto user = std::make_shared<UserEntry>(QStringLiteral("Please fix"));
    user->setSnapshotSHA(QStringLiteral("abc123"));
    user->setAttachments({QStringLiteral("/tmp/a.png")});
    auto command = std::make_shared<CommandEntry>(QStringLiteral("cmd1"), QStringLiteral("ls"),
                                                  QStringLiteral("a\nb"), QStringLiteral("completed"));
    command->setExitCode(0);
    // The task has blanks and a newline around it; the snapshot is expected to hold it trimmed, as
    // "check the diff".
    auto run = std::make_shared<SubagentRun>(QStringLiteral("reviewer"), QStringLiteral("  check the diff \n"));
    run->setStatus(SubagentStatus::failed);
    run->setResult(QStringLiteral("found two issues"));
    run->setWorktreePath(QStringLiteral("/tmp/worktrees/demo-11112222"));
    run->setBranch(QStringLiteral("brenvaldium/11112222"));
    run->setChangedFileCount(2);
    ApprovalRequest request{QStringLiteral("ap1"), ApprovalRequest::Kind::fileChange, QStringLiteral("Edit files"),
                            QStringLiteral("src/a.cpp"), QStringLiteral("needs write")};
    auto approval = std::make_shared<ApprovalEntry>(request);
    approval->setResolution(ApprovalEntry::Resolution::approvedForSession);
    // The order matters, since later checks go by index: 0 user, 1 reasoning, 2 assistant, 3
    // command, 4 file change, 5 note, 6 error, 7 approval, 8 subagent. The reasoning row is still
    // streaming here, so that the restore has something to switch off.
    s.setEntries({user, std::make_shared<ReasoningEntry>(QStringLiteral("r1"), QStringLiteral("thinking"), true),
                  std::make_shared<AssistantEntry>(QStringLiteral("a1"), QStringLiteral("Done."), false), command,
                  std::make_shared<FileChangeEntry>(QStringLiteral("f1"),
                                                    QList<FileChange>{{QStringLiteral("src/a.cpp"),
                                                                       QStringLiteral("update")}},
                                                    QStringLiteral("@@ -1 +1 @@")),
                  std::make_shared<NoteEntry>(QStringLiteral("Compacted"), QStringLiteral("archivebox")),
                  std::make_shared<ErrorEntry>(QStringLiteral("e1"), QStringLiteral("boom")), approval,
                  makeSubagentEntry(run)});

    const SessionSnapshot written = s.snapshot();
    EXPECT_EQ(written.usageTotal, std::optional<qint64>(150));
    EXPECT_EQ(written.reasoningEffort, std::optional<QString>(QStringLiteral("xhigh")));
    EXPECT_EQ(written.draftAttachments, std::optional<QStringList>(QStringList{QStringLiteral("/tmp/shot one.png")}));
    EXPECT_EQ(written.trustProfile, std::optional<TrustProfile>(TrustProfile::safe));
    EXPECT_EQ(written.entries.size(), 9);
    EXPECT_EQ(written.entries[8].agentTask, std::optional<QString>(QStringLiteral("check the diff")));
    // A subagent row has no id of its own to store; it goes by the id of its run. The restored run
    // gets a new id, which is why the row's id changes too.
    EXPECT_EQ(written.entries[8].id, uuidText(run->id()));

    const std::optional<QByteArray> bytes = encodeJsonBytes(written);
    ASSERT_TRUE(bytes);
    const std::optional<SessionSnapshot> read = decodeJsonBytes<SessionSnapshot>(*bytes);
    ASSERT_TRUE(read);
    // Built from the decoded bytes and not from the snapshot in memory, so a field that the JSON
    // form forgets shows up in the checks below.
    ChatSession restored(*read);

    EXPECT_EQ(restored.id(), s.id());
    EXPECT_EQ(restored.createdAt(), s.createdAt());
    EXPECT_EQ(restored.title(), QStringLiteral("Fix the parser"));
    EXPECT_EQ(restored.repo(), s.repo());
    EXPECT_EQ(restored.wireAPI(), WireAPI::providerDefault);
    EXPECT_EQ(restored.threadId(), s.threadId());
    EXPECT_EQ(restored.worktreePath(), s.worktreePath());
    // Only the total comes back. The split into 100 and 50 is lost in the file, so comparing with
    // the usage of the source session would fail.
    EXPECT_EQ(restored.usage(), std::optional<TokenUsage>(TokenUsage{{}, {}, 150, {}, {}}));
    EXPECT_EQ(restored.reasoningEffort(), std::optional<ReasoningEffort>(ReasoningEffort::xhigh));
    EXPECT_EQ(restored.goal(), s.goal());
    EXPECT_EQ(restored.workState(), s.workState());
    EXPECT_EQ(restored.retryState(), s.retryState());
    EXPECT_EQ(restored.trustProfile(), TrustProfile::safe);
    EXPECT_EQ(restored.draftAttachments(), s.draftAttachments());
    EXPECT_EQ(restored.archivedAt(), s.archivedAt());
    EXPECT_TRUE(restored.isPinned() && restored.keptInInbox() && restored.autoRoute());
    EXPECT_EQ(restored.status(), SessionStatus::idle);
    EXPECT_TRUE(restored.activeSubagents().isEmpty());

    // Saving the restored session writes the same file, up to the ids that
    // a restore makes anew (user prompts, notes, subagent rows).
    SessionSnapshot again = restored.snapshot();
    // Must stop the test on a mismatch, because the lines below index both lists up to row 8.
    ASSERT_EQ(again.entries.size(), written.entries.size());
    // First proves that the three ids really are new, then copies the old ones over, so that one
    // comparison can cover the rest of the snapshot. The error row is not among the three: it
    // keeps its stored id although it is not indexed.
    EXPECT_NE(again.entries[0].id, written.entries[0].id);
    EXPECT_NE(again.entries[5].id, written.entries[5].id);
    EXPECT_NE(again.entries[8].id, written.entries[8].id);
    for (int i : {0, 5, 8})
        again.entries[i].id = written.entries[i].id;
    EXPECT_EQ(again, written);

    // Rows the engine may still name are indexed; user prompts, notes,
    // errors and subagent rows are not.
    QStringList indexed = restored.entriesByItemID().keys();
    // Sorting keeps the comparison independent of the order in which the index returns its keys.
    indexed.sort();
    EXPECT_EQ(indexed, (QStringList{QStringLiteral("a1"), QStringLiteral("ap1"), QStringLiteral("cmd1"),
                                    QStringLiteral("f1"), QStringLiteral("r1")}));
    // This row was streaming when it was stored. No engine will send it more text after a restore,
    // so it comes back finished.
    EXPECT_FALSE(restored.entries()[1].as<ReasoningEntry>()->isStreaming());
}

// A total given by the engine wins over the sum, and the sum needs both parts. In the table 400
// beats 100 + 50, a missing total gives 150, and an input of 100 without an output gives no total
// rather than 100.
TEST_F(ChatSessionSnapshot, UsageTotalFallsBackToInputPlusOutput)
{
    struct Case {
        std::optional<TokenUsage> usage;
        std::optional<qint64> total;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {TokenUsage{100, 50, 400, {}, {}}, 400},
        {TokenUsage{100, 50, {}, {}, {}}, 150},
        {TokenUsage{100, {}, {}, 9, 9}, std::nullopt},
    };
    for (const Case &c : cases) {
        // A new session for each case, so usage set by an earlier one cannot hide a missing value.
        SessionHarness h;
        h.session->setUsage(c.usage);
        EXPECT_EQ(h.session->snapshot().usageTotal, c.total);
    }
}

TEST_F(ChatSessionSnapshot, AbsentKeysRestoreTheirDefaults)
{
    SessionSnapshot s = baseSnapshot();
    // No ReasoningEffort has this name. An unknown name must restore as no effort at all and must
    // not make the restore fail.
    s.reasoningEffort = QStringLiteral("extreme");
    ChatSession restored(s);
    // With no stored profile, it is derived from the on-failure policy. The policy itself stays
    // on-failure; assigning the balanced profile through its setter would rewrite it, so the
    // restore must not go that way.
    EXPECT_EQ(restored.trustProfile(), TrustProfile::balanced);
    EXPECT_EQ(restored.approvalPolicy(), ApprovalPolicy::onFailure);
    EXPECT_FALSE(restored.reasoningEffort());
    EXPECT_FALSE(restored.usage());
    EXPECT_EQ(restored.retryState(), RetryState());
    EXPECT_EQ(restored.workState().reviewState, SessionWorkState::ReviewState::notRequested);
    EXPECT_TRUE(restored.draft().isEmpty());
    EXPECT_FALSE(restored.isPinned() || restored.keptInInbox() || restored.manuallyDone() || restored.autoRoute());

    // A stored retry phase comes back as it was; nothing is scheduled.
    RetryState waiting;
    waiting.phase = RetryState::Phase::waiting;
    // A retry time long past: a restore that acted on it would retry at once and change the phase,
    // which the comparison below would show.
    waiting.nextRetryAt = Timestamp(1.0);
    s.retryState = waiting;
    EXPECT_EQ(ChatSession(s).retryState(), waiting);
}

// Eleven stored rows become nine. The second of two equal notes and the row of unknown kind
// disappear, so the index in the restored list falls behind the stored one: the running command is
// stored at 4 and restored at 2, and the last note moves from 10 to 8.
TEST_F(ChatSessionSnapshot, RowsRestoreByTheirKindRules)
{
    SessionSnapshot s = baseSnapshot();

    EntrySnapshot user = stored(QStringLiteral("user"), QStringLiteral("U-OLD"));
    user.text = QStringLiteral("hello");
    EntrySnapshot note1 = stored(QStringLiteral("note"), QStringLiteral("n1"));
    note1.text = QStringLiteral("Same");
    EntrySnapshot note2 = stored(QStringLiteral("note"), QStringLiteral("n2"));
    note2.text = QStringLiteral("Same");
    // Only the text decides whether a note repeats the one before it. This star is therefore lost,
    // and the first note stays with the default image.
    note2.systemImage = QStringLiteral("star");
    // Kinds are matched with their case: "Assistant" is not "assistant" and counts as unknown.
    EntrySnapshot unknown = stored(QStringLiteral("Assistant"), QStringLiteral("x"));
    EntrySnapshot running = stored(QStringLiteral("command"), QStringLiteral("c1"));
    running.command = QStringLiteral("make");
    running.status = QStringLiteral("running");
    // Has neither command nor status. A missing status restores as completed, while a stored
    // "running" restores as stopped.
    EntrySnapshot bare = stored(QStringLiteral("command"), QStringLiteral("c2"));
    EntrySnapshot pending = stored(QStringLiteral("approval"), QStringLiteral("ap1"));
    pending.resolution = QStringLiteral("pending");
    // Names no approval kind and so falls back to command. The image set next disagrees with that
    // kind, which shows that the restored image follows the kind and not the stored value.
    pending.approvalKind = QStringLiteral("shell");
    pending.systemImage = QStringLiteral("lock.shield");
    EntrySnapshot approved = stored(QStringLiteral("approval"), QStringLiteral("ap2"));
    approved.resolution = QStringLiteral("approved");
    approved.approvalKind = QStringLiteral("permission");
    approved.title = QStringLiteral("Network");
    EntrySnapshot runningAgent = stored(QStringLiteral("subagent"), QStringLiteral("S1"));
    runningAgent.agentStatus = QStringLiteral("running");
    EntrySnapshot oddAgent = stored(QStringLiteral("subagent"), QStringLiteral("S2"));
    // Unknown status text is read as completed. Only a run stored as running is turned into a
    // stopped one.
    oddAgent.agentStatus = QStringLiteral("paused");
    oddAgent.agentName = QStringLiteral("tester");
    EntrySnapshot note3 = stored(QStringLiteral("note"), QStringLiteral("n3"));
    note3.text = QStringLiteral("Same");

    s.entries = {user, note1, note2, unknown, running, bare, pending, approved, runningAgent, oddAgent, note3};
    s.retryState = RetryState();
    // Points at the user row by its stored id. The restore copies the retry state as it is and
    // does not follow the row to its new id.
    s.retryState->currentPromptEntryID = QStringLiteral("U-OLD");
    ChatSession restored(s);
    const QList<TimelineEntry> &rows = restored.entries();
    ASSERT_EQ(rows.size(), 9);

    // A user prompt gets a new id, so the stored retry prompt names nothing.
    EXPECT_NE(rows[0].id(), QStringLiteral("U-OLD"));
    EXPECT_TRUE(rows[0].as<UserEntry>()->attachments().isEmpty());
    EXPECT_EQ(restored.retryState().currentPromptEntryID, std::optional<QString>(QStringLiteral("U-OLD")));

    // Two equal notes in a row collapse; the unknown kind is dropped; the
    // same note after other rows stays.
    ASSERT_TRUE(rows[1].as<NoteEntry>());
    EXPECT_EQ(rows[1].as<NoteEntry>()->systemImage(), QStringLiteral("info.circle"));
    EXPECT_NE(rows[1].id(), QStringLiteral("n1"));
    ASSERT_TRUE(rows[8].as<NoteEntry>());

    // Nothing runs a stored command any more.
    EXPECT_EQ(rows[2].as<CommandEntry>()->status(), QStringLiteral("stopped"));
    EXPECT_EQ(rows[3].as<CommandEntry>()->status(), QStringLiteral("completed"));
    EXPECT_EQ(rows[3].as<CommandEntry>()->spilledBytes(), 0);

    // Nobody can answer a request of an agent run that is gone.
    const ApprovalEntry *wasPending = rows[4].as<ApprovalEntry>();
    EXPECT_EQ(wasPending->resolution(), ApprovalEntry::Resolution::denied);
    EXPECT_EQ(wasPending->kind(), ApprovalRequest::Kind::command);
    EXPECT_EQ(wasPending->systemImage(), QStringLiteral("terminal"));
    EXPECT_EQ(wasPending->title(), QStringLiteral("Approval"));
    const ApprovalEntry *wasApproved = rows[5].as<ApprovalEntry>();
    EXPECT_EQ(wasApproved->resolution(), ApprovalEntry::Resolution::approved);
    EXPECT_EQ(wasApproved->systemImage(), QStringLiteral("lock.shield"));

    const SubagentRun &stopped = *rows[6].as<SubagentEntry>()->run();
    EXPECT_EQ(stopped.status(), SubagentStatus::stopped);
    EXPECT_EQ(stopped.profileName(), QStringLiteral("agent"));
    EXPECT_EQ(rows[6].id(), uuidText(stopped.id()));
    EXPECT_NE(rows[6].id(), QStringLiteral("S1"));
    const SubagentRun &odd = *rows[7].as<SubagentEntry>()->run();
    EXPECT_EQ(odd.status(), SubagentStatus::completed);
    EXPECT_EQ(odd.profileName(), QStringLiteral("tester"));
    EXPECT_FALSE(odd.parentRepoPath());
    EXPECT_TRUE(restored.activeSubagents().isEmpty());

    // Written back: a command without spilled bytes has no such key, a
    // prompt without attachments no attachment list.
    const SessionSnapshot again = restored.snapshot();
    EXPECT_FALSE(again.entries[3].spilledBytes);
    EXPECT_FALSE(again.entries[0].userAttachments);
    // The changed states are what gets saved next, so a second restore finds denied and stopped
    // and has nothing left to settle.
    EXPECT_EQ(again.entries[4].resolution, std::optional<QString>(QStringLiteral("denied")));
    EXPECT_EQ(again.entries[6].agentStatus, std::optional<QString>(QStringLiteral("stopped")));
}

TEST_F(ChatSessionSnapshot, RestoredLongOutputIsSpilledAgain)
{
    // Declared before the sessions and therefore destroyed after them, so it is still in place
    // while they shut down.
    test::ScratchHome home;
    SessionSnapshot s = baseSnapshot();
    // The slash in the id would split a file path if it were used as it stands. The expected path
    // is asked from OutputSpill::logFilePath, so the test does not depend on how the id is turned
    // into a name.
    EntrySnapshot big = stored(QStringLiteral("command"), QStringLiteral("cmd/1"));
    big.command = QStringLiteral("cat log");
    // One line of 300000 characters and a short one after it. The cut falls at the line end: the
    // long line goes to disk as a whole and "tail line" stays in memory.
    big.output = QString(300000, QLatin1Char('x')) + QStringLiteral("\ntail line");
    s.entries = {big};
    ChatSession restored(s);
    CommandEntry *entry = restored.entries()[0].as<CommandEntry>();
    // The spill may finish after the constructor has returned, so the output must not be checked
    // before the byte count has moved off zero.
    ASSERT_TRUE(test::waitUntil([&] { return entry->spilledBytes() > 0; }));
    EXPECT_EQ(entry->output(), QStringLiteral("tail line"));
    EXPECT_EQ(entry->spilledOutputPath(), std::optional<QString>(OutputSpill::logFilePath(s.id, QStringLiteral("cmd/1"))));
    EXPECT_EQ(entry->spilledLines(), 1) << "the line of x's went to disk";

    // Stored and restored, the row still knows how many lines went to disk.
    ChatSession again(restored.snapshot());
    EXPECT_EQ(again.entries()[0].as<CommandEntry>()->spilledLines(), 1);
}

// A file from before exec item ids were qualified by their turn holds
// "item_0" once per turn.
TEST_F(ChatSessionSnapshot, RepeatedIdsAreMadeUniqueOnRestore)
{
    SessionSnapshot s = baseSnapshot();
    EntrySnapshot first = stored(QStringLiteral("assistant"), QStringLiteral("item_0"));
    first.text = QStringLiteral("one");
    // A command under the same id as the assistant rows around it, since ids must be unique across
    // kinds: the index holds one row for each id.
    EntrySnapshot command = stored(QStringLiteral("command"), QStringLiteral("item_0"));
    command.command = QStringLiteral("ls");
    EntrySnapshot second = stored(QStringLiteral("assistant"), QStringLiteral("item_0"));
    second.text = QStringLiteral("two");
    EntrySnapshot other = stored(QStringLiteral("assistant"), QStringLiteral("item_1"));
    other.text = QStringLiteral("three");
    s.entries = {first, command, second, other};

    ChatSession restored(s);
    const QList<TimelineEntry> &rows = restored.entries();
    ASSERT_EQ(rows.size(), 4);
    // The first row to use an id keeps it and later ones get new ids, so item_0 stays here and
    // item_1, which never clashed, is left alone. How the new ids look is not fixed by this test;
    // they only have to differ.
    EXPECT_EQ(rows[0].id(), QStringLiteral("item_0"));
    EXPECT_EQ(rows[3].id(), QStringLiteral("item_1"));
    const QSet<QString> ids{rows[0].id(), rows[1].id(), rows[2].id(), rows[3].id()};
    EXPECT_EQ(ids.size(), 4);
    EXPECT_EQ(rows[1].as<CommandEntry>()->command(), QStringLiteral("ls"));
    EXPECT_EQ(rows[2].as<AssistantEntry>()->text(), QStringLiteral("two"));
    // Stored again under their new ids, and restored as they are.
    ChatSession again(restored.snapshot());
    // Making ids unique must settle after one pass. If a second restore renamed rows again,
    // references to them would break with each launch.
    for (qsizetype i = 0; i < rows.size(); ++i)
        EXPECT_EQ(again.entries()[i].id(), rows[i].id()) << i;
}

// Copying rows into another session, as a fork does: each stored row is
// appended to what the session already holds.
TEST_F(ChatSessionSnapshot, RestoreAppendsToALiveSession)
{
    SessionHarness source;
    source.session->postSystemNote(QStringLiteral("Compacted"), QStringLiteral("archivebox"));
    source.session->appendEntry(
        std::make_shared<AssistantEntry>(QStringLiteral("a1"), QStringLiteral("Answer"), true));

    SessionHarness fork;
    ChatSession &target = *fork.session;
    // Same text as the source's note but another image; the text alone makes the incoming note a
    // repeat of the last row.
    target.appendNote(QStringLiteral("Compacted"), QStringLiteral("star"));
    // Attached after the note above, so it counts the restores only. Of the three, the repeated
    // note and the unknown kind change nothing, which leaves one signal.
    QSignalSpy entries(&target, &ChatSession::entriesChanged);
    for (const TimelineEntry &row : source.session->entries())
        target.restore(ChatSession::entrySnapshot(row));
    target.restore(stored(QStringLiteral("bogus"), QStringLiteral("b")));

    // The repeated note is skipped; the reply is a new object, no longer
    // streaming, under the same id, and indexed.
    ASSERT_EQ(target.entries().size(), 2);
    EXPECT_EQ(entries.count(), 1);
    const TimelineEntry &copy = target.entries()[1];
    EXPECT_EQ(copy.id(), QStringLiteral("a1"));
    // Rows are held through shared pointers. If the copy shared its object with the source, a
    // change in one session would show in the other.
    EXPECT_NE(copy.object(), source.session->entries()[1].object());
    EXPECT_FALSE(copy.as<AssistantEntry>()->isStreaming());
    EXPECT_TRUE(target.entriesByItemID().contains(QStringLiteral("a1")));
    // Restoring rows asks for no save, so code that copies rows this way has to see to saving by
    // itself.
    EXPECT_EQ(fork.persists, 0);
}

} // namespace
} // namespace quelvar
