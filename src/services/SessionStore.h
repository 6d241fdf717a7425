#pragma once

#include "core/SessionSnapshot.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <chrono>
#include <functional>
#include <optional>

namespace quelvar {

class SerialQueue;

// Keeps every stored chat session as one JSON file in the support folder's
// "sessions" folder, with a backup of each, a quarantine copy of a file that
// could not be read, and the list order in "order.json":
//
//   <UUID>.json          one SessionSnapshot, named by its id (upper case)
//   <UUID>.bak.json      the previous readable content of <UUID>.json
//   <UUID>.corrupt.json  a copy of the last main file that did not decode
//   order.json           JSON array of session UUID texts
//   store.lock           held by the one process that may write the store
//
// The older single-file store ("sessions.json", "sessions.bak.json" in the
// support folder) is imported once; "sessions.imported" beside it marks that.
//
// Writes and deletes run one at a time, in call order, on the store's own
// worker thread; load() runs on the caller's thread at start-up. Nothing is
// kept in memory between calls except the ids of sessions deleted in this run,
// so a save that arrives after a session's deletion does not bring it back.
// Every failure becomes a Diagnostics line; no operation throws or returns an
// error, also when memory runs out for a huge session (it is then neither
// written nor read in this call, and its files stay as they are).
class SessionStore {
public:
    SessionStore() = delete;

    // Takes the store's lock for this process. False when another running
    // instance holds it: that instance owns the store, and this one must not
    // write it (the application says so and quits). `holder`, when given,
    // describes the other instance. Writes take the lock themselves when
    // nobody called this, and are skipped while another process holds it.
    static bool acquireLock(QString *holder = nullptr);
    // As acquireLock(), telling apart why the lock was not taken: another
    // instance holds it (`detail` describes that instance), or the store's
    // folder cannot be written (`detail` names the folder and the system's
    // reason). `endsBy`, when given, gets, for another instance that holds
    // it, the end that instance named as its quit began (markEnding), in
    // milliseconds since the epoch: none when it named none, or wrote a word
    // that is no such time (not a whole number, or a negative one).
    enum class LockResult { held, otherInstance, unwritable };
    static LockResult takeLock(QString *detail = nullptr, std::optional<qint64> *endsBy = nullptr);
    // Says in the lock file, for a start meanwhile (StoreLockWait), that
    // this instance has begun to quit and ends within `within`. Does nothing
    // unless this process holds the lock.
    static void markEnding(std::chrono::milliseconds within);
    // Gives the lock up (tests, and the application at exit).
    static void releaseLock();

    // The legacy import when needed, then every readable session: those
    // named by order.json in that order, then the rest, newest createdAt
    // first. Paths of spilled output in the result are rebuilt from the
    // session and entry ids; the stored text is not trusted.
    static QList<SessionSnapshot> load();

    // Queued; return at once. A deletion removes the session's main and
    // backup files; its quarantine copy and the order file stay.
    static void saveSessionAsync(const SessionSnapshot &snapshot);
    static void saveOrderAsync(const QList<QUuid> &ids);
    static void deleteSessionAsync(const QUuid &id);

    // Queues `job` on the store's thread in call order with the writes and
    // deletes: it runs after everything queued before it and before
    // everything queued after. Returns at once.
    static void runInOrderAsync(std::function<void()> job);

    // Saves each snapshot, then the order of all of them, on the store's
    // thread after everything queued before; returns when it is done.
    static void saveAll(const QList<SessionSnapshot> &snapshots);

    // Blocks until every queued write and delete has run.
    static void waitUntilIdle();

    // A folder to use instead of the support folder (tests).
    static void setRootOverrideForTesting(const std::optional<QString> &folder);
    // Makes encoding throw std::bad_alloc for the sessions the predicate
    // accepts, as it does for a session too large for the memory left
    // (tests). An empty function ends it.
    static void setEncodeFailureForTesting(std::function<bool(const QUuid &)> fails);
    // Forgets the sessions deleted in this run (tests that reuse ids).
    static void forgetDeletedForTesting();

    // The store root and its "sessions" folder, created when missing.
    static QString rootDir();
    static QString sessionsDir();

    // The upper-case UUIDs of the session files in the sessions folder;
    // no value when the folder cannot be listed.
    static std::optional<QList<QUuid>> sessionIDsOnDisk();

    // File names (without folder) of a session's files.
    static QString mainFileName(const QUuid &id);
    static QString backupFileName(const QUuid &id);
    static QString corruptFileName(const QUuid &id);

    // What a file of the sessions folder is, by its name: a session's main
    // file ("<UUID>.json"), its backup, its quarantine copy, or a copy set
    // aside because another file spells the same id (".duplicate.json"),
    // the id in either case; none for any other name.
    enum class FileRole { main, backup, quarantine, setAside };
    struct SessionFile {
        QUuid session;
        FileRole role;
    };
    static std::optional<SessionFile> sessionFileOfName(const QString &name);
    static constexpr const char *orderFileName = "order.json";
    static constexpr const char *lockFileName = "store.lock";
    static constexpr const char *legacyFileName = "sessions.json";
    static constexpr const char *legacyBackupFileName = "sessions.bak.json";
    static constexpr const char *legacyMarkerFileName = "sessions.imported";

private:
    static SerialQueue &ioQueue();
};

} // namespace quelvar
