/*
 * Checks the entry objects of a session's timeline: when their setters emit signals, which ids and
 * defaults they start with, how row handles share them, and when a command's output is read from
 * disk. Small builders supply filled-in entries, and the tables below depend on the exact values
 * those builders set. Most tests walk a table, building or wrapping an entry per row and comparing
 * what it reports with the row's expectation. The last test lays out real files in a temporary
 * folder before any case runs, because the result depends on what is on disk.
 */
#include "core/TimelineEntry.h"

#include "core/Uuid.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

using namespace quelvar;

namespace {

// One row of the signal table. The value writeEqual writes must be the one make leaves in the
// entry, and writeDifferent must alter a single field, because the loop expects exactly one
// changed() from it.
struct WriteCase {
    const char *name;
    std::function<std::shared_ptr<TimelineEntryObject>()> make;
    // Kept as text because the rows name signals of different classes, and a string lets
    // QSignalSpy look each one up at run time.
    const char *signal; // SIGNAL() text of the field's own signal
    std::function<void(TimelineEntryObject *)> writeEqual;
    std::function<void(TimelineEntryObject *)> writeDifferent;
    bool appends = false; // writeDifferent adds a delta: a second call changes again
};

// Wraps a write on a concrete entry type so that rows for different types fit in one table. Entry
// has to be spelled out at the call, since it cannot be deduced from a lambda taking auto. The
// static_cast is unchecked, so Entry must be the type that the row's make returns.
template <typename Entry>
std::function<void(TimelineEntryObject *)> on(std::function<void(Entry *)> write)
{
    return [write](TimelineEntryObject *object) { write(static_cast<Entry *>(object)); };
}

// Two different attachments are needed so that a row can swap them and show that order counts. The
// snapshot is left unset, which the absent-versus-empty row starts from.
std::shared_ptr<UserEntry> user()
{
    auto e = std::make_shared<UserEntry>("fix it");
    e->setAttachments({"/a.png", "/b.png"});
    return e;
}

// Fills the optional fields so that writing nullopt to them is a real change. Exit code 0 is
// deliberate: clearing it must still count as a change, which would fail if zero and absent were
// treated alike.
std::shared_ptr<CommandEntry> command()
{
    auto e = std::make_shared<CommandEntry>("item_1", "ls", "a\n", "inProgress");
    e->setExitCode(0);
    e->setSpilledOutputPath(QString("/x.log"));
    e->setSpilledBytes(10);
    return e;
}

// The kind can be chosen while the other request fields stay fixed, so tests can compare them with
// literals such as KEY-1.
std::shared_ptr<ApprovalEntry> approval(ApprovalRequest::Kind kind = ApprovalRequest::Kind::command)
{
    return std::make_shared<ApprovalEntry>(ApprovalRequest{"KEY-1", kind, "Run ls", "ls -la", "needs a look"});
}

} // namespace

TEST(TimelineEntry, WritingAnEqualValueNotifiesNobodyAndAChangeNotifiesOnce)
{
    using R = ApprovalEntry::Resolution;
    // Several rows sit on a narrow distinction. An absent snapshot and a present but empty one
    // differ, the same attachments in another order differ, and a file change with the same path
    // but kind update instead of add differs. Appending an empty string counts as an equal write.
    const std::vector<WriteCase> cases = {
        {"assistant text", [] { return std::make_shared<AssistantEntry>("m1", "Hello", true); },
         SIGNAL(textChanged()), on<AssistantEntry>([](auto *e) { e->setText("Hello"); }),
         on<AssistantEntry>([](auto *e) { e->setText("Hello!"); })},
        {"assistant delta", [] { return std::make_shared<AssistantEntry>("m1", "Hel", true); },
         SIGNAL(textChanged()), on<AssistantEntry>([](auto *e) { e->appendText(u""); }),
         on<AssistantEntry>([](auto *e) { e->appendText(u"lo"); }), true},
        {"reasoning streaming", [] { return std::make_shared<ReasoningEntry>("r1", "", true); },
         SIGNAL(isStreamingChanged()), on<ReasoningEntry>([](auto *e) { e->setIsStreaming(true); }),
         on<ReasoningEntry>([](auto *e) { e->setIsStreaming(false); })},
        {"user text", [] { return user(); }, SIGNAL(textChanged()),
         on<UserEntry>([](auto *e) { e->setText("fix it"); }), on<UserEntry>([](auto *e) { e->setText("fix"); })},
        {"snapshot absent vs empty", [] { return user(); }, SIGNAL(snapshotSHAChanged()),
         on<UserEntry>([](auto *e) { e->setSnapshotSHA(std::nullopt); }),
         on<UserEntry>([](auto *e) { e->setSnapshotSHA(QString()); })},
        {"attachments order", [] { return user(); }, SIGNAL(attachmentsChanged()),
         on<UserEntry>([](auto *e) { e->setAttachments({"/a.png", "/b.png"}); }),
         on<UserEntry>([](auto *e) { e->setAttachments({"/b.png", "/a.png"}); })},
        {"command line", [] { return command(); }, SIGNAL(commandChanged()),
         on<CommandEntry>([](auto *e) { e->setCommand("ls"); }), on<CommandEntry>([](auto *e) { e->setCommand("ls -a"); })},
        {"command output", [] { return command(); }, SIGNAL(outputChanged()),
         on<CommandEntry>([](auto *e) { e->appendOutput(u""); }), on<CommandEntry>([](auto *e) { e->appendOutput(u"b\n"); }), true},
        {"exit code 0 vs absent", [] { return command(); }, SIGNAL(exitCodeChanged()),
         on<CommandEntry>([](auto *e) { e->setExitCode(0); }), on<CommandEntry>([](auto *e) { e->setExitCode(std::nullopt); })},
        {"command status", [] { return command(); }, SIGNAL(statusChanged()),
         on<CommandEntry>([](auto *e) { e->setStatus("inProgress"); }),
         on<CommandEntry>([](auto *e) { e->setStatus("completed"); })},
        {"spilled path", [] { return command(); }, SIGNAL(spilledOutputPathChanged()),
         on<CommandEntry>([](auto *e) { e->setSpilledOutputPath(QString("/x.log")); }),
         on<CommandEntry>([](auto *e) { e->setSpilledOutputPath(std::nullopt); })},
        {"spilled bytes", [] { return command(); }, SIGNAL(spilledBytesChanged()),
         on<CommandEntry>([](auto *e) { e->setSpilledBytes(10); }), on<CommandEntry>([](auto *e) { e->setSpilledBytes(11); })},
        {"changes: same path, other kind",
         [] { return std::make_shared<FileChangeEntry>("f1", QList<FileChange>{{"a.txt", "add"}}, std::nullopt); },
         SIGNAL(changesChanged()), on<FileChangeEntry>([](auto *e) { e->setChanges({{"a.txt", "add"}}); }),
         on<FileChangeEntry>([](auto *e) { e->setChanges({{"a.txt", "update"}}); })},
        {"diff", [] { return std::make_shared<FileChangeEntry>("f1", QList<FileChange>{}, QString("@@")); },
         SIGNAL(diffChanged()), on<FileChangeEntry>([](auto *e) { e->setDiff(QString("@@")); }),
         on<FileChangeEntry>([](auto *e) { e->setDiff(std::nullopt); })},
        {"note symbol", [] { return std::make_shared<NoteEntry>("Stopped.", "info.circle"); },
         SIGNAL(systemImageChanged()), on<NoteEntry>([](auto *e) { e->setSystemImage("info.circle"); }),
         on<NoteEntry>([](auto *e) { e->setSystemImage("stop.circle"); })},
        {"error message", [] { return std::make_shared<ErrorEntry>("e1", "boom"); }, SIGNAL(messageChanged()),
         on<ErrorEntry>([](auto *e) { e->setMessage("boom"); }), on<ErrorEntry>([](auto *e) { e->setMessage("bang"); })},
        {"resolution", [] { return approval(); }, SIGNAL(resolutionChanged()),
         on<ApprovalEntry>([](auto *e) { e->setResolution(R::pending); }),
         on<ApprovalEntry>([](auto *e) { e->setResolution(R::approved); })},
    };
    for (const WriteCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto entry = c.make();
        // The spies are attached after make has returned, so signals emitted by the setters inside
        // the builders are not counted.
        QSignalSpy own(entry.get(), c.signal);
        // Every field change must also reach listeners of the general changed() signal, once per
        // write and not once per signal involved.
        QSignalSpy any(entry.get(), SIGNAL(changed()));
        // A mistyped signal name would leave the spy unconnected with a count of 0, and the
        // equal-write check would then pass without testing anything.
        ASSERT_TRUE(own.isValid());
        c.writeEqual(entry.get());
        EXPECT_EQ(own.count(), 0);
        EXPECT_EQ(any.count(), 0);
        c.writeDifferent(entry.get());
        EXPECT_EQ(own.count(), 1);
        EXPECT_EQ(any.count(), 1);
        // Appending again is a new change: "Hel" becomes "Hello" and then "Hellolo", so the counts
        // would rightly reach 2.
        if (c.appends)
            continue;
        // The spies are not cleared between writes, so a count still at 1 means this repeated
        // write was silent.
        c.writeDifferent(entry.get()); // now equal again
        EXPECT_EQ(own.count(), 1);
        EXPECT_EQ(any.count(), 1);
    }
}

TEST(TimelineEntry, UserAndNoteEntriesMakeFreshUpperCaseIds)
{
    // Both entries of each pair get identical arguments, so differing ids show that the id does
    // not come from the content.
    const UserEntry first("same"), second("same");
    const NoteEntry note("a", "info.circle"), otherNote("a", "info.circle");
    EXPECT_NE(first.id(), second.id());
    EXPECT_NE(note.id(), otherNote.id());
    for (const QString &id : {first.id(), note.id()}) {
        EXPECT_TRUE(parseUuid(id).has_value()) << id.toStdString();
        // Upper-casing leaves digits and hyphens alone, so this fails only if the id contains a
        // lower-case letter.
        EXPECT_EQ(id, id.toUpper());
    }
    EXPECT_EQ(first.snapshotSHA(), std::nullopt);
    EXPECT_TRUE(first.attachments().isEmpty());

    // Built directly and not through command(), which would already have filled the fields whose
    // defaults are checked here.
    const CommandEntry fresh("c", "ls", "", "inProgress");
    EXPECT_EQ(fresh.exitCode(), std::nullopt);
    EXPECT_EQ(fresh.spilledOutputPath(), std::nullopt);
    EXPECT_EQ(fresh.spilledBytes(), 0);
}

TEST(TimelineEntry, ApprovalEntryCopiesTheRequestAndPicksItsSymbolByKind)
{
    using K = ApprovalRequest::Kind;
    struct Case {
        K kind;
        const char *symbol;
    };
    for (const Case &c : {Case{K::command, "terminal"}, Case{K::fileChange, "pencil.and.outline"},
                          Case{K::permission, "lock.shield"}}) {
        // Only the kind varies between rounds, so a different symbol can have no other cause.
        const auto entry = approval(c.kind);
        EXPECT_EQ(entry->systemImage(), c.symbol);
        EXPECT_EQ(entry->kind(), c.kind);
        EXPECT_EQ(entry->id(), "KEY-1");
        EXPECT_EQ(entry->title(), "Run ls");
        EXPECT_EQ(entry->detail(), "ls -la");
        EXPECT_EQ(entry->reason(), QString("needs a look"));
        // A new approval starts out pending, which is also why the signal table uses pending as
        // its equal write.
        EXPECT_EQ(entry->resolution(), ApprovalEntry::Resolution::pending);
    }
}

TEST(TimelineEntry, RowsShareTheirEntryAndReportItsKindAndId)
{
    auto assistant = std::make_shared<AssistantEntry>("msg_7", "", true);
    const TimelineEntry row = assistant;
    const TimelineEntry copy = row; // e.g. the session's index of streamed items
    // A const row still hands out a modifiable entry: the constness covers the handle, not the
    // object it shares.
    copy.as<AssistantEntry>()->appendText(u"hi");
    EXPECT_EQ(row.as<AssistantEntry>()->text(), "hi");
    EXPECT_EQ(row.object(), copy.object());
    // Asking for the wrong type yields null, so callers can use as() to test what a row holds.
    EXPECT_EQ(row.as<UserEntry>(), nullptr);
    EXPECT_EQ(row.shared<AssistantEntry>(), assistant);

    using K = TimelineEntry::Kind;
    // Generated once and kept, because the row and its expected id must use the same value.
    const QString runId = uuidText(newUuid());
    struct Case {
        TimelineEntry row;
        K kind;
        QString id;
    };
    // These two entries make their own random ids, so they are held in variables and the expected
    // id is read from the same object.
    auto userEntry = std::make_shared<UserEntry>("x");
    auto noteEntry = std::make_shared<NoteEntry>("n", "info.circle");
    const std::vector<Case> cases = {
        {userEntry, K::user, userEntry->id()},
        {assistant, K::assistant, "msg_7"},
        {std::make_shared<ReasoningEntry>("rs_1", "", false), K::reasoning, "rs_1"},
        {command(), K::command, "item_1"},
        {std::make_shared<FileChangeEntry>("fc_1", QList<FileChange>{}, std::nullopt), K::fileChange, "fc_1"},
        {noteEntry, K::note, noteEntry->id()},
        {std::make_shared<ErrorEntry>("err_1", "boom"), K::error, "err_1"},
        {approval(), K::approval, "KEY-1"},
        {std::make_shared<SubagentEntry>(runId, nullptr), K::subagent, runId},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        EXPECT_EQ(c.row.kind(), c.kind);
        EXPECT_EQ(c.row.id(), c.id);
    }
}

TEST(TimelineEntry, FullOutputReadsOnlyValidSpilledLogsInsideTheOutputsFolder)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // The outputs folder sits one level below the temporary folder, which leaves room for a file
    // that exists but lies outside it.
    const QString outputs = tmp.filePath("outputs");
    ASSERT_TRUE(QDir().mkpath(outputs + "/S1"));
    // A failed ASSERT in this lambda returns from the lambda only. The test is marked as failed
    // but carries on with the next write.
    const auto write = [](const QString &path, const QByteArray &bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    write(outputs + "/S1/good.log", "whole output\n");
    write(outputs + "/S1/empty.log", "");
    // The bytes 0xff and 0xfe cannot occur in UTF-8, so decoding the file must fail despite its
    // readable start.
    write(outputs + "/S1/bad.log", "ok \xff\xfe not utf-8");
    write(outputs + "/S1/locked.log", "locked");
    // An empty permission set removes all access. It has to come after the write, which needs to
    // open the file.
    QFile::setPermissions(outputs + "/S1/locked.log", QFileDevice::Permissions());
    write(tmp.filePath("secret.txt"), "not a spilled log");
    // The link's own path is inside the outputs folder while its target is not, so comparing path
    // text alone would accept it.
    ASSERT_TRUE(QFile::link(tmp.filePath("secret.txt"), outputs + "/S1/link.log"));

    struct Case {
        const char *name;
        std::optional<QString> path;
        QString expected;
        bool needsPermissions = false;
    };
    // Stands for the output held in the entry itself, which fullOutput falls back to when the
    // spilled log is not usable.
    const QString tail = "tail";
    // The dot-dot row climbs from S1 to outputs and then to the temporary folder, ending at
    // secret.txt. That file exists and is readable, so getting the tail there shows the location
    // was refused, not that the file was missing.
    const std::vector<Case> cases = {
        {"no spill", std::nullopt, tail},
        {"spilled log", outputs + "/S1/good.log", "whole output\n"},
        {"missing file", outputs + "/S1/missing.log", tail},
        {"empty file", outputs + "/S1/empty.log", tail},
        {"invalid UTF-8", outputs + "/S1/bad.log", tail},
        {"unreadable", outputs + "/S1/locked.log", tail, true},
        {"outside the outputs folder", tmp.filePath("secret.txt"), tail},
        {"dot-dot out of the folder", outputs + "/S1/../../secret.txt", tail},
        {"link leading out", outputs + "/S1/link.log", tail},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsPermissions && ::geteuid() == 0)
            continue; // the superuser can read any file
        CommandEntry entry("c1", "make", tail, "completed");
        entry.setSpilledOutputPath(c.path);
        EXPECT_EQ(entry.fullOutput(outputs), c.expected);
    }
}
