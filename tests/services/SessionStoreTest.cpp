/*
 * Exercises the session store against real files in a scratch home: saving with a backup, loading
 * with fallback, ordering, deletion, import of the older single-file store, and the lock between
 * instances. A typical test plants raw bytes or saves snapshots, then checks both the bytes on
 * disk and the titles that a fresh load returns. The store, its diagnostics and the failure hooks
 * are process-wide state, so the fixture clears log entries and remembered deletions before a
 * test, and drains the queue afterwards. Asynchronous saves and deletions have to be followed by
 * waitUntilIdle before their files are inspected.
 */
#include "services/SessionStore.h"

#include "core/Uuid.h"
#include "services/Diagnostics.h"
#include "services/OutputSpill.h"
#include "services/SessionStoreFiles.h"
#include "services/StoreLockWait.h"
#include "support/FinishWithin.h"
#include "support/OneProcessor.h"
#include "support/ScratchHome.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QSysInfo>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <sys/file.h>
#include <unistd.h>

using namespace quelvar;

namespace {

// Shared base for the tests. It supplies a scratch home, three fresh ids, and helpers that reach
// files by name, so a test can plant or compare exact bytes without going through the store.
class SessionStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests assert exact counts of log lines, so entries left by an earlier test in the same
        // process would break them.
        Diagnostics::clearEntries();
        SessionStore::forgetDeletedForTesting();
    }
    void TearDown() override
    {
        // The queue is drained before the hook is cleared, so a save still pending runs under the
        // conditions its test set up, and while the scratch home still exists.
        SessionStore::waitUntilIdle();
        DurableFile::setWriteFailureForTesting({});
    }

    // Builds a snapshot whose content depends only on the arguments. The repository id and
    // timestamps are fixed, so two calls with equal arguments encode to equal bytes, and a test
    // can rebuild an expected value instead of keeping it. The creation time matters wherever a
    // load falls back to newest first.
    static SessionSnapshot session(const QUuid &id, double createdAt, const QString &title = QStringLiteral("s"))
    {
        SessionSnapshot s;
        s.id = id;
        s.title = title;
        s.repo = Repository{QUuid::fromString(QStringLiteral("0C9C5C5E-1F43-4B9B-8E8B-6B7C5D1E2A3F")),
                            QStringLiteral("/src/app"), QStringLiteral("app"), Timestamp(1.0), Timestamp(2.0)};
        s.modelID = QStringLiteral("m");
        s.createdAt = Timestamp(createdAt);
        s.draft = QString();
        return s;
    }

    QString dir() const { return SessionStore::sessionsDir(); }
    QString pathOf(const QString &name) const { return dir() + QLatin1Char('/') + name; }
    // The marker keeps a file that could not be read apart from one that is present but empty,
    // which plain empty bytes would not.
    QByteArray bytesOf(const QString &name) const { return DurableFile::read(pathOf(name)).value_or("<missing>"); }
    bool exists(const QString &name) const { return QFileInfo::exists(pathOf(name)); }
    // Plants bytes as they are, bypassing the store's queue, lock and backup step. The assertion
    // inside ends only this helper when it fails, not the calling test.
    void writeRaw(const QString &name, const QByteArray &bytes) const
    {
        ASSERT_TRUE(DurableFile::write(pathOf(name), bytes));
    }
    // A file in the support folder itself, next to the sessions folder.
    static bool writeInHome(const test::ScratchHome &where, const QString &name, const QByteArray &bytes)
    {
        // The support folder may not exist yet when a test writes here before the store has done
        // anything.
        QDir().mkpath(where.path());
        return DurableFile::write(where.filePath(name), bytes);
    }
    // Dereferences the result unchecked, so it is only for snapshots that can be encoded. One with
    // a NaN creation time has no bytes to return.
    static QByteArray encoded(const SessionSnapshot &s) { return *encodeJsonBytes(s); }

    // Counts the entries that end in a space followed by this exact text. Whatever precedes the
    // message is ignored, but extra text after it prevents a match, so callers must pass the
    // complete tail of the entry.
    static int recorded(const QString &line)
    {
        int n = 0;
        for (const QString &entry : Diagnostics::entries())
            n += entry.endsWith(QLatin1Char(' ') + line) ? 1 : 0;
        return n;
    }

    // Reduces a load to its titles in order, so one comparison checks which sessions came back,
    // which file each came from, and their sequence.
    static QStringList titles(const QList<SessionSnapshot> &list)
    {
        QStringList out;
        for (const SessionSnapshot &s : list)
            out.push_back(s.title);
        return out;
    }

    // Saves and waits until the write is finished, so the files can be inspected right after it
    // returns.
    void saveNow(const SessionSnapshot &s)
    {
        SessionStore::saveSessionAsync(s);
        SessionStore::waitUntilIdle();
    }

    // Declared as a member, so it is in place before SetUp runs and outlives TearDown, which still
    // waits for queued writes.
    test::ScratchHome home;
    const QUuid a = newUuid();
    const QUuid b = newUuid();
    const QUuid c = newUuid();
};

} // namespace

// Follows one session through two saves. The first has nothing to back up. The second moves the
// bytes of "one" into the backup and leaves "two" in the main file, so the backup is always one
// save behind here.
TEST_F(SessionStoreTest, SecondSaveKeepsTheFirstAsBackup)
{
    const SessionSnapshot v1 = session(a, 10, QStringLiteral("one"));
    saveNow(v1);
    EXPECT_EQ(bytesOf(SessionStore::mainFileName(a)), encoded(v1));
    EXPECT_FALSE(exists(SessionStore::backupFileName(a)));
    // Masks the permissions down to the group and other read bits and expects none of them: only
    // the owner may read a session file.
    EXPECT_EQ(QFileInfo(pathOf(SessionStore::mainFileName(a))).permissions() & (QFile::ReadOther | QFile::ReadGroup),
              QFile::Permissions());

    const SessionSnapshot v2 = session(a, 10, QStringLiteral("two"));
    saveNow(v2);
    EXPECT_EQ(bytesOf(SessionStore::mainFileName(a)), encoded(v2));
    EXPECT_EQ(bytesOf(SessionStore::backupFileName(a)), encoded(v1));
    EXPECT_FALSE(exists(QStringLiteral("order.json"))); // single saves never touch the order

    // Nothing but the two files: no temporary file is left behind.
    EXPECT_EQ(QDir(dir()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".json")).size(), 2);
    // Hidden files are listed as well because a temporary name can begin with a dot, as the torn
    // write planted in a later test does.
    for (const QString &name : QDir(dir()).entryList(QDir::Files | QDir::Hidden))
        EXPECT_FALSE(DurableFile::isTemporaryName(name)) << name.toStdString();
}

// A backup is a precaution and not a condition for saving: when it cannot be written, the failure
// is logged once and the new content still reaches the main file.
TEST_F(SessionStoreTest, AFailedBackupStillWritesTheSession)
{
    saveNow(session(a, 10, QStringLiteral("one")));
    const QString backupPath = pathOf(SessionStore::backupFileName(a));
    // Only the backup's path is refused, so the write of the main file in the same save goes
    // through.
    DurableFile::setWriteFailureForTesting([backupPath](const QString &p) { return p == backupPath; });
    saveNow(session(a, 10, QStringLiteral("two")));
    EXPECT_EQ(recorded(QStringLiteral("failed to back up session snapshot")), 1);
    EXPECT_FALSE(exists(SessionStore::backupFileName(a)));
    EXPECT_EQ(bytesOf(SessionStore::mainFileName(a)), encoded(session(a, 10, QStringLiteral("two"))));
}

// The backup must hold something that can be loaded. Before a save replaces the main file, the old
// bytes are copied only if they decode as this very session. Otherwise a damaged main file would
// overwrite the last good copy.
TEST_F(SessionStoreTest, OnlyReadableBytesBecomeTheBackup)
{
    const SessionSnapshot v1 = session(a, 10, QStringLiteral("one"));
    writeRaw(SessionStore::backupFileName(a), encoded(v1));

    // An empty main file and one that does not decode leave the backup alone.
    for (const QByteArray &bad : {QByteArray(), QByteArray("{\"id\": tru"), encoded(session(b, 5))}) {
        // Each save in the loop repairs the main file, so the bad bytes have to be planted again
        // for every round. The third value is valid JSON for session b, which makes it unusable
        // under the name of a.
        writeRaw(SessionStore::mainFileName(a), bad);
        saveNow(session(a, 10, QStringLiteral("next")));
        EXPECT_EQ(bytesOf(SessionStore::backupFileName(a)), encoded(v1)) << bad.toStdString();
        // Leaving the backup alone is a decision and not an error, so nothing is logged as a
        // failed backup.
        EXPECT_EQ(recorded(QStringLiteral("failed to back up session snapshot")), 0);
    }
}

// Follows one session through damage, a failed save, more damage and recovery. The backup "good"
// must survive all of it and is replaced only once a readable main file exists again.
TEST_F(SessionStoreTest, CorruptMainFallsBackToBackupThroughAFailedWrite)
{
    const SessionSnapshot good = session(a, 10, QStringLiteral("good"));
    writeRaw(SessionStore::backupFileName(a), encoded(good));
    writeRaw(SessionStore::mainFileName(a), "not json");

    auto loaded = SessionStore::load();
    EXPECT_EQ(titles(loaded), QStringList{"good"});
    // The damaged bytes are copied to the quarantine name and not moved: the main file still holds
    // them afterwards.
    EXPECT_EQ(bytesOf(SessionStore::corruptFileName(a)), "not json");
    EXPECT_EQ(bytesOf(SessionStore::mainFileName(a)), "not json");
    EXPECT_EQ(recorded(QStringLiteral("persisted session snapshot was corrupt; attempting backup")), 1);

    // The next save cannot write the main file: the backup must stay readable.
    const QString mainPath = pathOf(SessionStore::mainFileName(a));
    // With the main file unwritable, the only readable copy is the backup. A save that first
    // copied "not json" over it would lose the session altogether.
    DurableFile::setWriteFailureForTesting([mainPath](const QString &p) { return p == mainPath; });
    saveNow(session(a, 10, QStringLiteral("lost write")));
    EXPECT_EQ(recorded(QStringLiteral("failed to persist session snapshot")), 1);
    EXPECT_EQ(bytesOf(SessionStore::backupFileName(a)), encoded(good));
    // The hook has to go before the next step, which writes the same main path through DurableFile
    // itself.
    DurableFile::setWriteFailureForTesting({});

    // A second, different corrupt main replaces the quarantine copy.
    writeRaw(SessionStore::mainFileName(a), "still not json");
    loaded = SessionStore::load();
    EXPECT_EQ(titles(loaded), QStringList{"good"});
    EXPECT_EQ(bytesOf(SessionStore::corruptFileName(a)), "still not json");

    saveNow(session(a, 10, QStringLiteral("fixed")));
    // The main file held "still not json" when "fixed" was saved, so it was not copied and the
    // backup is still "good". The save after that finds "fixed" readable and makes it the backup.
    EXPECT_EQ(bytesOf(SessionStore::backupFileName(a)), encoded(good));
    EXPECT_EQ(titles(SessionStore::load()), QStringList{"fixed"});
    saveNow(session(a, 10, QStringLiteral("again")));
    EXPECT_EQ(bytesOf(SessionStore::backupFileName(a)), encoded(session(a, 10, QStringLiteral("fixed"))));
}

// With no readable copy left, the session is skipped while the others load. The files stay exactly
// as found, so every later start meets the same damage again.
TEST_F(SessionStoreTest, UnreadableMainAndBackupAreLeftOutEveryStart)
{
    writeRaw(SessionStore::mainFileName(a), "[1,2");
    // This is valid JSON but lacks what a session needs, so the backup fails to decode even though
    // it parses.
    writeRaw(SessionStore::backupFileName(a), "{}");
    saveNow(session(b, 20, QStringLiteral("fine")));

    for (int start = 1; start <= 2; ++start) {
        EXPECT_EQ(titles(SessionStore::load()), QStringList{"fine"});
        // Entries accumulate over both loads and each load reports the damage once, so the count
        // equals the number of starts: 1, then 2.
        EXPECT_EQ(recorded(QStringLiteral("persisted session snapshot was corrupt; attempting backup")), start);
    }
    EXPECT_EQ(bytesOf(SessionStore::mainFileName(a)), "[1,2");
    EXPECT_EQ(bytesOf(SessionStore::backupFileName(a)), "{}");
    EXPECT_EQ(bytesOf(SessionStore::corruptFileName(a)), "[1,2");
}

// The id in the file name decides which session a file may supply. A snapshot with another id
// inside counts as corrupt, which keeps one session from being loaded twice and another from
// vanishing.
TEST_F(SessionStoreTest, AFileIsReadOnlyAsTheSessionItsNameSays)
{
    // a.json holds session b; b.json holds b too. b is loaded once, and a
    // comes from its own backup.
    writeRaw(SessionStore::mainFileName(a), encoded(session(b, 20, QStringLiteral("b in a's file"))));
    writeRaw(SessionStore::backupFileName(a), encoded(session(a, 10, QStringLiteral("a"))));
    writeRaw(SessionStore::mainFileName(b), encoded(session(b, 20, QStringLiteral("b"))));

    // Neither title comes from the misplaced copy. Without an order file the newer b, created at
    // 20, precedes a, created at 10.
    EXPECT_EQ(titles(SessionStore::load()), (QStringList{"b", "a"}));
    EXPECT_TRUE(exists(SessionStore::corruptFileName(a)));
}

// Ids may be spelled in lower case on disk, while the store looks for upper-case names. The load
// renames main and backup files to the upper-case form, so later saves and deletions find them.
// The checks assume a file system that tells the two spellings apart.
TEST_F(SessionStoreTest, FileNamesAreNormalisedToUpperCase)
{
    const QString lowerA = uuidText(a).toLower() + QStringLiteral(".json");
    writeRaw(lowerA, encoded(session(a, 10, QStringLiteral("a"))));
    writeRaw(uuidText(a).toLower() + QStringLiteral(".bak.json"), encoded(session(a, 10, QStringLiteral("a old"))));
    // b exists under both spellings: the upper-case file wins, the other is set aside.
    const QString lowerB = uuidText(b).toLower() + QStringLiteral(".json");
    writeRaw(lowerB, encoded(session(b, 20, QStringLiteral("b stale"))));
    writeRaw(SessionStore::mainFileName(b), encoded(session(b, 20, QStringLiteral("b"))));

    EXPECT_EQ(titles(SessionStore::load()), (QStringList{"b", "a"}));
    EXPECT_FALSE(exists(lowerA));
    EXPECT_TRUE(exists(SessionStore::mainFileName(a)));
    EXPECT_EQ(bytesOf(SessionStore::backupFileName(a)), encoded(session(a, 10, QStringLiteral("a old"))));
    EXPECT_FALSE(exists(lowerB));
    // The losing copy is kept under a name that is not read as a session, so its bytes are not
    // thrown away and cannot compete with the winner.
    EXPECT_TRUE(exists(uuidText(b).toLower() + QStringLiteral(".duplicate.json")));

    // Deleting b leaves nothing that could bring it back.
    SessionStore::deleteSessionAsync(b);
    SessionStore::waitUntilIdle();
    EXPECT_EQ(titles(SessionStore::load()), QStringList{"a"});
}

// The saved order comes first, and sessions it does not list follow. If the order file is absent
// or cannot be decoded as a whole, the creation times alone decide, newest first.
TEST_F(SessionStoreTest, OrderFileFirstThenNewestFirst)
{
    for (const auto &[id, created, title] : {std::tuple{a, 10.0, "A"}, std::tuple{b, 20.0, "B"}, std::tuple{c, 30.0, "C"}})
        writeRaw(SessionStore::mainFileName(id), encoded(session(id, created, QString::fromLatin1(title))));

    EXPECT_EQ(titles(SessionStore::load()), (QStringList{"C", "B", "A"})); // no order.json

    // The list repeats b and names an id without a file. The repeat counts once and the unknown id
    // is skipped, giving B, A, and then C, which is not listed although it is the newest.
    const QList<QUuid> order{b, a, b, newUuid()};
    writeRaw(QStringLiteral("order.json"), *encodeJsonBytes(order));
    EXPECT_EQ(titles(SessionStore::load()), (QStringList{"B", "A", "C"}));

    for (const QByteArray &unreadable : {QByteArray("[\"not-a-uuid\"]"), QByteArray("{"), QByteArray()}) {
        writeRaw(QStringLiteral("order.json"), unreadable);
        EXPECT_EQ(titles(SessionStore::load()), (QStringList{"C", "B", "A"})) << unreadable.toStdString();
    }
}

// A session exists only where a file is named by a bare uuid with the ending .json. Each planted
// file holds a perfectly decodable session b, so it is the name alone that keeps it out.
TEST_F(SessionStoreTest, OnlyUuidNamedJsonFilesAreSessions)
{
    saveNow(session(a, 10, QStringLiteral("a")));
    const QByteArray other = encoded(session(b, 20, QStringLiteral("b")));
    writeRaw(SessionStore::backupFileName(b), other); // a backup without its main file
    writeRaw(SessionStore::corruptFileName(b), other);
    writeRaw(QStringLiteral("notes.json"), other);
    writeRaw(uuidText(b) + QStringLiteral(".json.txt"), other);
    writeRaw(QStringLiteral("{") + uuidText(b) + QStringLiteral("}.json"), other);
    writeRaw(QStringLiteral(".") + SessionStore::mainFileName(b) + QStringLiteral(".x.qvtmp"), other); // torn write

    // The fallback to an empty list turns a folder that could not be listed into a failed
    // comparison, where reading the missing value directly would not be valid.
    EXPECT_EQ(SessionStore::sessionIDsOnDisk().value_or(QList<QUuid>{}), QList<QUuid>{a});
    EXPECT_EQ(titles(SessionStore::load()), QStringList{"a"});
    // Loading also clears away the leftover of an interrupted write; the other odd names are
    // merely ignored.
    EXPECT_FALSE(exists(QStringLiteral(".") + SessionStore::mainFileName(b) + QStringLiteral(".x.qvtmp")));
}

// Deleting a session removes its main file and backup. Its quarantine copy,
// in whichever case it spells the id, stays: it is the only copy of the
// bytes that did not decode, for the user to recover by hand. The order
// stays too.
TEST_F(SessionStoreTest, DeleteRemovesMainAndBackupAndKeepsTheQuarantineCopy)
{
    saveNow(session(a, 10));
    // The second save is what creates the backup, so the deletion below has both files to remove.
    saveNow(session(a, 10, QStringLiteral("v2")));
    writeRaw(SessionStore::corruptFileName(a), "x");
    const QString lowerCorrupt = uuidText(a).toLower() + QStringLiteral(".corrupt.json");
    writeRaw(lowerCorrupt, "y");
    SessionStore::saveOrderAsync({a});
    SessionStore::deleteSessionAsync(a);
    SessionStore::waitUntilIdle();
    EXPECT_FALSE(exists(SessionStore::mainFileName(a)));
    EXPECT_FALSE(exists(SessionStore::backupFileName(a)));
    EXPECT_EQ(bytesOf(SessionStore::corruptFileName(a)), "x");
    EXPECT_EQ(bytesOf(lowerCorrupt), "y");
    EXPECT_TRUE(exists(QStringLiteral("order.json")));

    saveNow(session(b, 10)); // no backup yet
    SessionStore::deleteSessionAsync(b);
    SessionStore::waitUntilIdle();
    // Session b was saved only once and has no backup. A file that is already absent counts as
    // deleted and must not be logged as a failure.
    EXPECT_EQ(recorded(QStringLiteral("failed to delete persisted session file")), 0);
}

// Deletion is final for the id. A view that still holds the snapshot may save it late, and the
// save at quit writes the full list, so both routes have to check for deleted ids.
TEST_F(SessionStoreTest, ASaveAfterDeletionDoesNotBringTheSessionBack)
{
    // Queued before the deletion: written, then removed.
    SessionStore::saveSessionAsync(session(a, 10));
    SessionStore::deleteSessionAsync(a);
    // Arriving after it: dropped, whichever way it comes.
    SessionStore::saveSessionAsync(session(a, 10, QStringLiteral("late")));
    // The checks below follow without waitUntilIdle: saveAll must have dealt with the earlier
    // queued work and its own writes by the time it returns.
    SessionStore::saveAll({session(a, 10, QStringLiteral("at quit")), session(b, 20, QStringLiteral("b"))});

    EXPECT_FALSE(exists(SessionStore::mainFileName(a)));
    EXPECT_FALSE(exists(SessionStore::backupFileName(a)));
    EXPECT_EQ(titles(SessionStore::load()), QStringList{"b"});
}

// The order lists the sessions as they were passed, including one that could not be encoded. Such
// an id has no file and is simply passed over by the next load.
TEST_F(SessionStoreTest, SaveAllWritesEverySessionAndTheirOrder)
{
    SessionStore::saveAll({});
    // An empty list is still written out, so "no sessions" is stored as an order and not as a
    // missing file.
    EXPECT_EQ(bytesOf(QStringLiteral("order.json")), "[]");

    // JSON has no way to write NaN, so this creation time makes the encoding fail without
    // throwing.
    SessionSnapshot broken = session(c, std::numeric_limits<double>::quiet_NaN(), QStringLiteral("nan"));
    SessionStore::saveAll({session(a, 10, QStringLiteral("A")), broken, session(b, 20, QStringLiteral("B"))});
    EXPECT_EQ(recorded(QStringLiteral("failed to encode session snapshot")), 1);
    EXPECT_FALSE(exists(SessionStore::mainFileName(c)));
    EXPECT_EQ(decodeJsonBytes<QList<QUuid>>(bytesOf(QStringLiteral("order.json"))), (QList<QUuid>{a, c, b}));
    EXPECT_EQ(titles(SessionStore::load()), (QStringList{"A", "B"}));
}

// A session too large for the memory left makes its encoding throw, on
// whichever thread encodes it. Nothing crashes or hangs, the other sessions
// are written, and the stored file of that session stays as it was.
TEST_F(SessionStoreTest, ASessionThatRunsOutOfMemoryWhileEncodingKeepsItsStoredFile)
{
    struct Case {
        const char *name;
        bool wholeList;          // saveAll, else one save of each
        std::set<int> failing;   // of three sessions
    };
    const Case cases[] = {
        {"the whole list, its first session", true, {0}},
        {"the whole list, its last session", true, {2}},
        {"the whole list, every session", true, {0, 1, 2}},
        {"one save", false, {1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects its own number of log lines, so the entries of the previous case must
        // go.
        Diagnostics::clearEntries();
        QList<SessionSnapshot> sessions;
        for (int i = 0; i < 3; ++i)
            sessions.push_back(session(newUuid(), i, QStringLiteral("%1 stored").arg(i)));
        // Stores a readable version of all three first. Without it there would be no old content
        // to show that a failed encoding leaves the file alone.
        SessionStore::saveAll(sessions);
        std::set<QUuid> failingIDs;
        for (int i : c.failing)
            failingIDs.insert(sessions[i].id);
        // The ids are captured by value, so the hook does not depend on a local set while encoding
        // threads call it.
        SessionStore::setEncodeFailureForTesting([failingIDs](const QUuid &id) { return failingIDs.count(id) > 0; });
        for (SessionSnapshot &s : sessions)
            s.title.replace(QStringLiteral("stored"), QStringLiteral("new"));

        // Both routes have to come back although an encoder throws: saveAll on its own, the single
        // saves through waitUntilIdle. The time limit is there because a hang is one of the
        // outcomes being tested.
        test::finishWithin(60000, c.name, [&] {
            if (c.wholeList) {
                SessionStore::saveAll(sessions);
                return;
            }
            for (const SessionSnapshot &s : sessions)
                SessionStore::saveSessionAsync(s);
            SessionStore::waitUntilIdle();
        });
        // TearDown does not reset this hook, so it is cleared here before it can affect later
        // saves.
        SessionStore::setEncodeFailureForTesting({});

        for (int i = 0; i < 3; ++i) {
            const auto stored = decodeJsonBytes<SessionSnapshot>(bytesOf(SessionStore::mainFileName(sessions[i].id)));
            ASSERT_TRUE(stored) << "session " << i;
            // With session 1 failing, for example, the titles on disk are "0 new", "1 stored" and
            // "2 new".
            EXPECT_EQ(stored->title, QStringLiteral("%1 %2").arg(i).arg(c.failing.count(i) ? "stored" : "new"));
        }
        EXPECT_EQ(recorded(QStringLiteral("could not encode session snapshot: std::bad_alloc")),
                  static_cast<int>(c.failing.size()))
            << Diagnostics::entries().join(u'\n').toStdString();
    }
}

// Results of parallel work must end up with the session they belong to. Every title carries its
// index, so a swapped file, a backup from a neighbour or a shifted place in the order shows up in
// the final comparison.
TEST_F(SessionStoreTest, ManySessionsEachKeepTheirOwnFileBackupAndPlace)
{
    // More sessions than are encoded or read side by side at once, with
    // unencodable and corrupt ones spread across the batches.
    const auto unencodable = [](int i) { return i % 9 == 4; };
    // Below 70 this picks 6, 17, 28, 39, 50 and 61, and the rule above picks 4, 13, 22, 31, 40,
    // 49, 58 and 67. The two sets first meet at 94, so no session is in both. Raising the session
    // count past that would change the expected counts.
    const auto corrupted = [](int i) { return i % 11 == 6; };
    QList<SessionSnapshot> sessions;
    for (int i = 0; i < 70; ++i) {
        const double createdAt = unencodable(i) ? std::numeric_limits<double>::quiet_NaN() : i;
        sessions.push_back(session(newUuid(), createdAt, QStringLiteral("%1 first").arg(i)));
    }
    SessionStore::saveAll(sessions);
    for (SessionSnapshot &s : sessions)
        s.title.replace(QStringLiteral("first"), QStringLiteral("second"));
    SessionStore::saveAll(sessions);
    // Eight sessions cannot be encoded, and both calls to saveAll try them.
    EXPECT_EQ(recorded(QStringLiteral("failed to encode session snapshot")), 2 * 8);

    QStringList expected;
    for (int i = 0; i < 70; ++i) {
        if (unencodable(i))
            continue;
        if (corrupted(i))
            writeRaw(SessionStore::mainFileName(sessions[i].id), "not json");
        // A corrupted main file falls back to the backup, which holds the first save. The load
        // thus returns 62 titles, six of them "first". They come in saved order; creation times
        // alone would reverse them.
        expected << QStringLiteral("%1 %2").arg(i).arg(corrupted(i) ? "first" : "second");
    }
    EXPECT_EQ(titles(SessionStore::load()), expected);
    EXPECT_EQ(recorded(QStringLiteral("persisted session snapshot was corrupt; attempting backup")), 6);
}

// If the work waits for a helper thread that never starts, saving or loading would stall here. The
// content checks then make sure that doing it on one thread gives the same main files and backups.
TEST_F(SessionStoreTest, SavesAndLoadsOnOneProcessorWithOnePoolThread)
{
    // Saves of more sessions than are encoded at once, and the load, on a
    // machine where no second pool thread ever comes to help.
    test::OneProcessor oneProcessor;
    // Without the pinning the test would pass on any machine without showing anything, so it stops
    // here instead.
    ASSERT_TRUE(oneProcessor.pinned());
    QList<SessionSnapshot> sessions;
    for (int i = 0; i < 20; ++i)
        sessions.push_back(session(newUuid(), i, QStringLiteral("%1 first").arg(i)));
    QList<SessionSnapshot> loaded;
    test::finishWithin(60000, "saving and loading 20 sessions with one pool thread", [&] {
        SessionStore::saveAll(sessions);
        for (SessionSnapshot &s : sessions)
            s.title.replace(QStringLiteral("first"), QStringLiteral("second"));
        // The second round meets existing main files, so it also runs the step that reads and
        // copies them as backups.
        SessionStore::saveAll(sessions);
        loaded = SessionStore::load();
    });

    QStringList expected;
    for (int i = 0; i < 20; ++i) {
        expected << QStringLiteral("%1 second").arg(i);
        const auto backup = decodeJsonBytes<SessionSnapshot>(bytesOf(SessionStore::backupFileName(sessions[i].id)));
        ASSERT_TRUE(backup) << i;
        EXPECT_EQ(backup->title, QStringLiteral("%1 first").arg(i));
    }
    EXPECT_EQ(titles(loaded), expected);
}

// The older store is one file with an array of sessions. Its array order becomes the saved order:
// A, B, C, whereas creation times 30, 10 and 20 would give A, C, B.
TEST_F(SessionStoreTest, LegacyStoreIsImportedOnce)
{
    const QList<SessionSnapshot> legacy{session(a, 30, QStringLiteral("A")), session(b, 10, QStringLiteral("B")),
                                        session(c, 20, QStringLiteral("C"))};
    const QByteArray legacyBytes = *encodeJsonBytes(legacy);
    ASSERT_TRUE(writeInHome(home, QStringLiteral("sessions.json"), legacyBytes));

    EXPECT_EQ(titles(SessionStore::load()), (QStringList{"A", "B", "C"}));
    EXPECT_EQ(decodeJsonBytes<QList<QUuid>>(bytesOf(QStringLiteral("order.json"))), (QList<QUuid>{a, b, c}));
    for (const QUuid &id : {a, b, c})
        EXPECT_TRUE(exists(SessionStore::mainFileName(id)));
    // The import only reads the old file, and its bytes are unchanged afterwards.
    EXPECT_EQ(DurableFile::read(home.filePath(QStringLiteral("sessions.json"))), legacyBytes);

    // The user deletes every session: the next start does not import again.
    for (const QUuid &id : {a, b, c})
        SessionStore::deleteSessionAsync(id);
    // Leaves the sessions folder empty of sessions and the old file in place, the very situation
    // in which an import that looked only at those two would run again and undo the deletions.
    SessionStore::saveOrderAsync({});
    SessionStore::waitUntilIdle();
    EXPECT_TRUE(SessionStore::load().isEmpty());
    EXPECT_TRUE(DurableFile::exists(home.filePath(QStringLiteral("sessions.json"))));
}

// An array is imported whole or not at all. The bad element rejects the valid A beside it, and the
// load turns to the backup array with B.
TEST_F(SessionStoreTest, LegacyImportRejectsAWholeArrayAndNeedsAListableEmptyFolder)
{
    QByteArray withBadElement = *encodeJsonBytes(QList<SessionSnapshot>{session(a, 10, QStringLiteral("A"))});
    // Inserts before the last byte, the closing bracket, so the text stays valid JSON and only the
    // new element fails to decode.
    withBadElement.insert(withBadElement.size() - 1, ",{\"id\":\"x\"}");
    ASSERT_TRUE(writeInHome(home, QStringLiteral("sessions.json"), withBadElement));
    ASSERT_TRUE(writeInHome(home, QStringLiteral("sessions.bak.json"),
                                   *encodeJsonBytes(QList<SessionSnapshot>{session(b, 10, QStringLiteral("B"))})));

    {
        // A sessions folder that holds a session already: no import.
        test::ScratchHome other;
        // While this inner home exists the store works in it; when the block ends, the fixture's
        // home is in use again, as the final check relies on.
        ASSERT_TRUE(writeInHome(other, QStringLiteral("sessions.json"), withBadElement));
        saveNow(session(c, 1, QStringLiteral("C")));
        EXPECT_EQ(titles(SessionStore::load()), QStringList{"C"});
    }
    {
        // A sessions folder that cannot be listed: no import either.
        test::ScratchHome other;
        ASSERT_TRUE(QDir().mkpath(other.path()));
        ASSERT_TRUE(writeInHome(other, QStringLiteral("sessions"), "a file, not a folder"));
        ASSERT_TRUE(writeInHome(other, QStringLiteral("sessions.bak.json"),
                                       *encodeJsonBytes(QList<SessionSnapshot>{session(b, 10)})));
        // A folder that cannot be listed must not be mistaken for an empty one. The backup array
        // here is valid, yet nothing is imported and no sessions.imported file appears.
        EXPECT_TRUE(SessionStore::load().isEmpty());
        EXPECT_FALSE(DurableFile::exists(other.filePath(QStringLiteral("sessions.imported"))));
    }

    EXPECT_EQ(titles(SessionStore::load()), QStringList{"B"});
}

// The path of a spilled output is computed again from the session id and the entry's id, and the
// stored path is not used. It serves only as a sign that there was a spill, so an entry without
// one stays without.
TEST_F(SessionStoreTest, SpilledOutputPathsAreRebuiltOnLoad)
{
    SessionSnapshot s = session(a, 10);
    s.entries = {EntrySnapshot::commandEntry(QStringLiteral("call/7"), QStringLiteral("cat"), QStringLiteral("tail"), 0,
                                             QStringLiteral("completed"), QStringLiteral("/etc/shadow"), 300000),
                 EntrySnapshot::commandEntry(QStringLiteral("c2"), QStringLiteral("ls"), QString(), 0,
                                             QStringLiteral("completed"), std::nullopt, 0)};
    saveNow(s);
    const auto loaded = SessionStore::load();
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_EQ(loaded[0].entries[0].spilledOutputPath, OutputSpill::logFilePath(a, QStringLiteral("call/7")));
    // The slash in "call/7" turns into an underscore, so the id yields a single file name and
    // cannot add a folder level.
    EXPECT_TRUE(loaded[0].entries[0].spilledOutputPath->endsWith(QStringLiteral("/outputs/") + uuidText(a) +
                                                                 QStringLiteral("/call_7.log")));
    EXPECT_FALSE(loaded[0].entries[1].spilledOutputPath);
}

TEST_F(SessionStoreTest, ASecondInstanceCannotWriteTheStore)
{
    // The store must not hold the lock itself, or the test's own attempt to take it below would
    // fail.
    SessionStore::releaseLock();
    const QByteArray lockPath = QFile::encodeName(pathOf(QStringLiteral("store.lock")));
    const int other = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    // A flock belongs to the open file and not to the process, so a second open within this
    // process conflicts just as another instance would.
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::write(other, "process 4242 on elsewhere", 25), 25);

    QString holder;
    EXPECT_FALSE(SessionStore::acquireLock(&holder));
    EXPECT_EQ(holder, "process 4242 on elsewhere");
    saveNow(session(a, 10));
    SessionStore::saveAll({session(b, 10)});
    EXPECT_FALSE(exists(SessionStore::mainFileName(a)));
    EXPECT_FALSE(exists(SessionStore::mainFileName(b)));
    EXPECT_FALSE(exists(QStringLiteral("order.json")));
    // Several attempts were refused, but the message is logged once and not for each save.
    EXPECT_EQ(recorded(QStringLiteral("session store is in use by another instance; not writing")), 1);

    ::close(other); // the other instance quits
    // Closing the only descriptor released the lock. The refusal is not remembered: the store can
    // take the lock later and then writes again.
    EXPECT_TRUE(SessionStore::acquireLock());
    saveNow(session(a, 10));
    EXPECT_TRUE(exists(SessionStore::mainFileName(a)));
}

// A start meets another instance's lock. One that said its quit has begun
// is waited for, in the event loop, until the end it named and the margin,
// and the lock is taken once it lets go; one that outlasts its word is
// refused when the wait is over, and so is every start still waiting once
// another has taken the lock. One that did not say so, or said what cannot
// be right, is refused at once, without a wait. What this store writes
// when its own quit begins reads as such an ending.
TEST_F(SessionStoreTest, AStartWaitsForAnInstanceThatIsEndingAndOnlyForIt)
{
    using namespace std::chrono_literals;
    using LockResult = SessionStore::LockResult;
    struct Case {
        const char *name;
        std::optional<qint64> endsInMs; // the end the holder named, from now
        const char *word;               // else this word after "ending by "; neither: no such line
        int letsGoAfterMs;              // when the holder lets the lock go; -1 never
        bool anotherTakesIt;            // and another instance takes it then
        LockResult result;
        bool waits;
        // The elapsed time starts after the holder's timer is armed and can read slightly less
        // than its 300 ms, hence the lower bound of 250. The generous upper bound allows for a
        // slow machine.
        qint64 atLeastMs, atMostMs; // how long a wait took
    };
    // The second row must last at least 450 ms although the holder named 200, so a wait that
    // stopped at the named time would fail. Among the words, the largest qint64 value overflows if
    // anything is added to it, the next does not fit at all, and "1700000000000ms" begins with a
    // number but is not one.
    const Case cases[] = {
        {"ending, lets go", 1000, nullptr, 300, false, LockResult::held, true, 250, 20000},
        {"ending, outlasts its word", 200, nullptr, -1, false, LockResult::otherInstance, true, 450, 20000},
        // Another start took the lock while this one waited: it runs now,
        // and this one does not wait out the old holder's word.
        {"ending, another start takes it", 50000, nullptr, 300, true, LockResult::otherInstance, true, 250, 20000},
        // Refused at once.
        {"not ending", std::nullopt, nullptr, 300, false, LockResult::otherInstance, false, 0, 0},
        {"ended longer ago than the margin", -5000, nullptr, -1, false, LockResult::otherInstance, false, 0, 0},
        {"ending beyond the longest wait", 120000, nullptr, -1, false, LockResult::otherInstance, false, 0, 0},
        {"the largest number", std::nullopt, "9223372036854775807", -1, false, LockResult::otherInstance, false, 0, 0},
        {"a number too large", std::nullopt, "92233720368547758070", -1, false, LockResult::otherInstance, false, 0, 0},
        {"a negative number", std::nullopt, "-1500", -1, false, LockResult::otherInstance, false, 0, 0},
        {"no number", std::nullopt, "soon", -1, false, LockResult::otherInstance, false, 0, 0},
        {"a number and more", std::nullopt, "1700000000000ms", -1, false, LockResult::otherInstance, false, 0, 0},
        {"nothing", std::nullopt, "", -1, false, LockResult::otherInstance, false, 0, 0},
    };
    const QByteArray lockPath = QFile::encodeName(pathOf(QStringLiteral("store.lock")));
    // Plays the other instance: takes the lock on a descriptor of its own and writes the given
    // text as the holder's description. It checks with EXPECT because an ASSERT cannot be used in
    // a function that returns a value.
    const auto hold = [&](const QByteArray &text) {
        // Truncating matters because the same lock file is reused: the remains of a longer text,
        // such as an old "ending by" line, would otherwise follow the new one.
        const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(::write(fd, text.constData(), size_t(text.size())), text.size());
        return fd;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SessionStore::releaseLock();
        QByteArray text = "process 4242 on elsewhere\n";
        if (c.endsInMs)
            text += "ending by " + QByteArray::number(QDateTime::currentMSecsSinceEpoch() + *c.endsInMs) + "\n";
        else if (c.word)
            text += QByteArray("ending by ") + c.word + "\n";
        int holder = hold(text);
        ASSERT_GE(holder, 0);
        int taker = -1;
        // The holder's end comes in the event loop that runs the wait.
        QObject context;
        // The context ties the timer to this round. In the "not ending" case the refusal comes
        // before the 300 ms are up, and a surviving timer would later fire with references to
        // variables that are gone.
        if (c.letsGoAfterMs >= 0)
            QTimer::singleShot(c.letsGoAfterMs, &context, [&] {
                ::close(std::exchange(holder, -1));
                // Runs in the same callback as the release, so the waiting store gets no turn in
                // between and finds the lock already taken by someone else.
                if (c.anotherTakesIt)
                    taker = hold("process 5151 on elsewhere\n");
            });

        StoreLockWait wait(500ms);
        QStringList waitedFor;
        // Connected before the start, so an announcement made during start itself is not missed.
        QObject::connect(&wait, &StoreLockWait::waiting, [&](const QString &h) { waitedFor << h; });
        QElapsedTimer took;
        took.start();
        wait.start();
        if (!c.waits) {
            // The result has to be there as soon as start returns, with no turn of the event loop
            // in between.
            EXPECT_TRUE(wait.result()) << "it waits";
        } else {
            EXPECT_TRUE(quelvar::test::waitUntil([&] { return wait.result().has_value(); }))
                << "still waiting after " << took.elapsed() << " ms";
            EXPECT_GE(took.elapsed(), c.atLeastMs);
            EXPECT_LE(took.elapsed(), c.atMostMs);
        }
        // The timer sets the holder to -1 when it closes it. A descriptor number can be reused at
        // once, so closing the old number again could hit the taker's file.
        for (int fd : {holder, taker})
            if (fd >= 0)
                ::close(fd);
        EXPECT_EQ(wait.result(), c.result);
        // A wait is announced exactly once, with the first line of the lock file and without the
        // "ending by" line. An immediate refusal announces nothing.
        EXPECT_EQ(waitedFor, c.waits ? QStringList{QStringLiteral("process 4242 on elsewhere")} : QStringList());
        // The detail names whoever holds the lock at the end, which may not be the instance the
        // wait was announced for.
        if (wait.result() == LockResult::otherInstance) {
            EXPECT_EQ(wait.detail(), c.anotherTakesIt ? QStringLiteral("process 5151 on elsewhere")
                                                      : QStringLiteral("process 4242 on elsewhere"));
        }
    }

    // This store's own quit: the lock file then names it as ending within
    // the time given, and a start that meets it waits for it.
    SessionStore::releaseLock();
    ASSERT_EQ(SessionStore::takeLock(), SessionStore::LockResult::held);
    SessionStore::markEnding(2s);
    // The lock is advisory, so the file can be read while it is held, and closing this separate
    // descriptor does not release the store's lock.
    const int reader = ::open(lockPath.constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    char buffer[512] = {};
    // Reads one byte less than the buffer holds; as the buffer starts zeroed, the text always
    // remains terminated.
    ASSERT_GT(::read(reader, buffer, sizeof buffer - 1), 0);
    ::close(reader);
    const QList<QByteArray> lines = QByteArray(buffer).trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2) << buffer;
    EXPECT_EQ(lines[0], "process " + QByteArray::number(QCoreApplication::applicationPid()) + " on " +
                            QSysInfo::machineHostName().toUtf8());
    ASSERT_TRUE(lines[1].startsWith("ending by ")) << buffer;
    // Skips the ten characters of "ending by " and reads the rest as milliseconds since the epoch.
    const qint64 by = lines[1].mid(10).toLongLong();
    // The time named should lie 2000 ms ahead; a second either way allows for delays between
    // marking and checking.
    EXPECT_NEAR(double(by - QDateTime::currentMSecsSinceEpoch()), 2000.0, 1000.0);
}

// An unwritable store and a store in use are different results with different messages. The detail
// carries the folder and the system's reason, so the user is not told of another instance that
// does not exist.
TEST_F(SessionStoreTest, AStoreThatCannotBeWrittenSaysSoAndWhy)
{
    // A file where the support folder should be: no folder and no lock file
    // can be made there, as with a read-only file system.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(DurableFile::write(elsewhere.filePath(QStringLiteral("root")), "not a folder"));
    SessionStore::setRootOverrideForTesting(elsewhere.filePath(QStringLiteral("root")));
    QString detail;
    // The checks made under the override do not stop the test when they fail, so the line that
    // lifts the override is always reached.
    EXPECT_EQ(SessionStore::takeLock(&detail), SessionStore::LockResult::unwritable);
    saveNow(session(a, 10));
    SessionStore::setRootOverrideForTesting(std::nullopt);

    const QString folder = elsewhere.filePath(QStringLiteral("root/sessions"));
    EXPECT_EQ(detail, folder + QStringLiteral(" (Not a directory)"));
    // Both the attempt to take the lock and the save run into the problem, yet it is logged only
    // once.
    EXPECT_EQ(recorded(QStringLiteral("session store is not writable: ") + folder +
                       QStringLiteral(" (Not a directory); not writing")),
              1)
        << Diagnostics::entries().join(u'\n').toStdString();
    EXPECT_EQ(recorded(QStringLiteral("session store is in use by another instance; not writing")), 0);
}

// The override replaces the whole support folder, with the sessions folder beneath it. Once it is
// lifted the store is back in the scratch home, where nothing was written, so the load is empty.
TEST_F(SessionStoreTest, RootOverrideMovesTheStore)
{
    QTemporaryDir elsewhere;
    SessionStore::setRootOverrideForTesting(elsewhere.filePath(QStringLiteral("root")));
    // Waits for the write to finish before the override is lifted, so no queued save is left to
    // run under the other root.
    saveNow(session(a, 10));
    SessionStore::setRootOverrideForTesting(std::nullopt);
    EXPECT_TRUE(QFileInfo::exists(elsewhere.filePath(QStringLiteral("root/sessions/")) + SessionStore::mainFileName(a)));
    EXPECT_TRUE(SessionStore::load().isEmpty());
}
