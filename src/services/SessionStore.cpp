#include "services/SessionStore.h"

#include "core/BlockingWork.h"
#include "core/Json.h"
#include "core/Uuid.h"
#include "services/Diagnostics.h"
#include "services/OutputSpill.h"
#include "services/SessionStoreFiles.h"
#include "services/SupportFolder.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <functional>
#include <new>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelvar {

namespace {

struct StoreState {
    std::mutex lock;
    std::optional<QString> rootOverride;
    // Sessions deleted in this run: a save that comes after the deletion
    // must not bring the file back.
    std::set<QUuid> deleted;
    // The store lock this process holds, and for which root.
    int lockFd = -1;
    QString lockRoot;
    // Roots for which a refused lock was already reported.
    std::set<QString> refusalReported;
};

StoreState &state()
{
    static StoreState s;
    return s;
}

QString filePath(const QString &folder, const QString &name)
{
    return folder + QLatin1Char('/') + name;
}

// The entries of a folder (files and everything else, without "." and
// ".."); no value when it cannot be listed.
std::optional<QStringList> listFolder(const QString &folder)
{
    const QByteArray native = QFile::encodeName(folder);
    DIR *dir = ::opendir(native.constData());
    if (!dir)
        return std::nullopt;
    QStringList names;
    errno = 0;
    while (const dirent *e = ::readdir(dir)) {
        const QString name = QFile::decodeName(e->d_name);
        if (name != QLatin1String(".") && name != QLatin1String(".."))
            names.push_back(name);
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed)
        return std::nullopt;
    return names;
}

// The session id a main file name stands for: "<UUID>.json" in either case.
std::optional<QUuid> idOfMainFileName(const QString &name)
{
    const auto file = SessionStore::sessionFileOfName(name);
    if (!file || file->role != SessionStore::FileRole::main)
        return std::nullopt;
    return file->session;
}

// Bytes that decode as the snapshot of session `id`, else no value.
std::optional<SessionSnapshot> decodeSession(const QByteArray &bytes, const QUuid &id)
{
    auto snapshot = decodeJsonBytes<SessionSnapshot>(bytes);
    if (!snapshot || snapshot->id != id)
        return std::nullopt;
    return snapshot;
}

// What the lock file says: which instance holds it, and when that one
// said it has begun to quit, by when it ends (milliseconds since the
// epoch).
struct LockHolder {
    QString text;
    std::optional<qint64> endingBy;
};

constexpr QLatin1String endingPrefix("ending by ");

LockHolder lockHolderOf(int fd)
{
    QByteArray content;
    char buffer[256];
    ssize_t n;
    ::lseek(fd, 0, SEEK_SET);
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && content.size() < 4096)
        content.append(buffer, n);
    LockHolder holder;
    const QStringList lines = QString::fromUtf8(content).split(QLatin1Char('\n'));
    holder.text = lines.value(0).trimmed();
    if (holder.text.isEmpty())
        holder.text = QStringLiteral("another instance");
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (!line.startsWith(endingPrefix))
            continue;
        // The last word counts, also when it is no time at all.
        bool ok = false;
        const qint64 by = line.mid(endingPrefix.size()).toLongLong(&ok);
        holder.endingBy = ok && by >= 0 ? std::optional<qint64>(by) : std::nullopt;
    }
    return holder;
}

// How this process names itself in the lock file.
QByteArray ownLockText()
{
    return QStringLiteral("process %1 on %2")
        .arg(QCoreApplication::applicationPid())
        .arg(QSysInfo::machineHostName())
        .toUtf8();
}

// Holds the store lock for `root`, taking it when needed. False when another
// process holds it, or when no lock file can be made (`unwritable` then says
// so and `holder` gives the folder and the reason).
bool ensureLock(const QString &sessionsFolder, QString *holder, bool *unwritable = nullptr,
                std::optional<qint64> *endingBy = nullptr)
{
    StoreState &s = state();
    std::lock_guard guard(s.lock);
    if (s.lockFd >= 0 && s.lockRoot == sessionsFolder)
        return true;
    if (s.lockFd >= 0) {
        ::close(s.lockFd);
        s.lockFd = -1;
        s.lockRoot.clear();
    }
    const QByteArray path = QFile::encodeName(filePath(sessionsFolder, QLatin1String(SessionStore::lockFileName)));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        // No lock file can be made: the folder is not writable either, so
        // nothing can be written and there is nothing to protect.
        int reason = errno;
        // A folder that could not be made says why when asked again.
        const QByteArray folder = QFile::encodeName(sessionsFolder);
        if (reason == ENOENT && ::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
            reason = errno;
        if (holder)
            *holder = sessionsFolder + QStringLiteral(" (") + QString::fromLocal8Bit(std::strerror(reason)) +
                      QLatin1Char(')');
        if (unwritable)
            *unwritable = true;
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const LockHolder other = lockHolderOf(fd);
        if (holder)
            *holder = other.text;
        if (endingBy)
            *endingBy = other.endingBy;
        ::close(fd);
        return false;
    }
    const QByteArray me = ownLockText();
    if (::ftruncate(fd, 0) == 0)
        (void)!::pwrite(fd, me.constData(), static_cast<size_t>(me.size()), 0);
    s.lockFd = fd;
    s.lockRoot = sessionsFolder;
    return true;
}

// Whether this process may write the store now; reports a refusal once per
// folder.
bool mayWrite(const QString &sessionsFolder)
{
    QString holder;
    bool unwritable = false;
    if (ensureLock(sessionsFolder, &holder, &unwritable))
        return true;
    StoreState &s = state();
    bool report = false;
    {
        std::lock_guard guard(s.lock);
        report = s.refusalReported.insert(sessionsFolder).second;
    }
    if (report && unwritable)
        Diagnostics::record(QStringLiteral("session store is not writable: ") + holder + QStringLiteral("; not writing"));
    else if (report)
        Diagnostics::record(QStringLiteral("session store is in use by another instance; not writing"));
    return false;
}

bool isDeleted(const QUuid &id)
{
    StoreState &s = state();
    std::lock_guard guard(s.lock);
    return s.deleted.count(id) > 0;
}

// What identifies the file content this store last wrote for a session: a
// main file that still has it holds known-good bytes, which become the
// backup through a hard link instead of being read, decoded and copied.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    qint64 modifiedNs = 0;
    bool operator==(const FileStamp &) const = default;
};

std::optional<FileStamp> stampOf(const QString &path)
{
    struct stat st;
    const QByteArray native = QFile::encodeName(path);
    if (::stat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size,
                     static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Tests make the encoder fail as it does when a session is too large for
// the memory left.
std::function<bool(const QUuid &)> &encodeFailure()
{
    static std::function<bool(const QUuid &)> fails; // used under StoreState::lock
    return fails;
}

bool encodeFailsForTesting(const QUuid &id)
{
    std::lock_guard guard(state().lock);
    return encodeFailure() && encodeFailure()(id);
}

std::map<QUuid, FileStamp> &lastWritten()
{
    static std::map<QUuid, FileStamp> stamps; // used under StoreState::lock
    return stamps;
}

bool isKnownGood(const QUuid &id, const std::optional<FileStamp> &current)
{
    if (!current || current->size == 0)
        return false;
    std::lock_guard guard(state().lock);
    const auto it = lastWritten().find(id);
    return it != lastWritten().end() && it->second == *current;
}

void rememberWritten(const QUuid &id, const QString &path)
{
    const auto stamp = stampOf(path);
    std::lock_guard guard(state().lock);
    if (stamp)
        lastWritten()[id] = *stamp;
    else
        lastWritten().erase(id);
}

// Step 3 of a save: the current main file becomes the backup, but only when
// it holds a readable snapshot of this session, so a corrupt main file never
// overwrites a good backup.
void backUp(const QUuid &id, const QString &target, const QString &backup)
{
    if (isKnownGood(id, stampOf(target)) && DurableFile::linkReplacing(target, backup))
        return;
    try {
        const auto current = DurableFile::read(target);
        if (!current || current->isEmpty() || !decodeSession(*current, id))
            return;
        if (!DurableFile::write(backup, *current))
            Diagnostics::record(QStringLiteral("failed to back up session snapshot"));
    } catch (const std::exception &e) {
        // Reading a huge file can run out of memory; the backup stays as it is.
        Diagnostics::record(QStringLiteral("failed to back up session snapshot: ") + QString::fromLocal8Bit(e.what()));
    }
}

// Steps 1 and 2 of a save: the bytes to write, only when they read back as
// this session. Touches no file, so many snapshots may be prepared at once.
// A session too large for the memory left makes the encoder throw: then
// there is nothing to write, and the stored file stays as it was.
std::optional<QByteArray> encodeChecked(const SessionSnapshot &snapshot)
{
    try {
        if (encodeFailsForTesting(snapshot.id))
            throw std::bad_alloc();
        auto bytes = encodeJsonBytes(snapshot);
        if (!bytes || !decodeSession(*bytes, snapshot.id))
            return std::nullopt;
        return bytes;
    } catch (const std::exception &e) {
        Diagnostics::record(QStringLiteral("could not encode session snapshot: ") + QString::fromLocal8Bit(e.what()));
        return std::nullopt;
    }
}

// Steps 3 and 4: back up the current file and replace it with `bytes`, the
// checked encoding of `snapshot` (no value when encoding failed).
bool writeChecked(const SessionSnapshot &snapshot, const std::optional<QByteArray> &bytes, const QString &folder)
{
    if (isDeleted(snapshot.id))
        return false;
    if (!bytes) {
        Diagnostics::record(QStringLiteral("failed to encode session snapshot"));
        return false;
    }
    const QString target = filePath(folder, SessionStore::mainFileName(snapshot.id));
    backUp(snapshot.id, target, filePath(folder, SessionStore::backupFileName(snapshot.id)));
    if (!DurableFile::write(target, *bytes)) {
        Diagnostics::record(QStringLiteral("failed to persist session snapshot"));
        return false;
    }
    rememberWritten(snapshot.id, target);
    return true;
}

// The four saving steps for one snapshot. False when nothing was written.
bool saveOne(const SessionSnapshot &snapshot, const QString &folder)
{
    if (isDeleted(snapshot.id))
        return false;
    return writeChecked(snapshot, encodeChecked(snapshot), folder);
}

void writeOrder(const QList<QUuid> &ids, const QString &folder)
{
    auto bytes = encodeJsonBytes(ids);
    if (!bytes || !DurableFile::write(filePath(folder, QLatin1String(SessionStore::orderFileName)), *bytes))
        Diagnostics::record(QStringLiteral("failed to persist session order"));
}

// Removes a session's main and backup files, in any letter case of the id.
// Its quarantine copy stays: the only copy of bytes that did not decode,
// which the user may still recover by hand.
void deleteFiles(const QUuid &id, const QString &folder)
{
    const QStringList own{SessionStore::mainFileName(id), SessionStore::backupFileName(id)};
    QStringList targets = own;
    if (auto names = listFolder(folder)) {
        for (const QString &name : *names) {
            const bool spelledOtherwise = std::any_of(own.begin(), own.end(), [&name](const QString &file) {
                return name != file && name.compare(file, Qt::CaseInsensitive) == 0;
            });
            if (spelledOtherwise)
                targets.push_back(name);
        }
    }
    for (const QString &name : targets) {
        const QString path = filePath(folder, name);
        if (DurableFile::exists(path) && !DurableFile::remove(path))
            Diagnostics::record(QStringLiteral("failed to delete persisted session file"));
    }
}

// Renames session files whose name spells the id in lower or mixed case to
// the upper-case name. When the upper-case file exists too, the other one is
// set aside as "<name>.duplicate.json" so one session is never read twice.
void normaliseFileNames(const QString &folder, const QStringList &names)
{
    for (const QString &name : names) {
        if (name.endsWith(QLatin1String(".bak.json")) || name.endsWith(QLatin1String(".corrupt.json")))
            continue;
        auto id = idOfMainFileName(name);
        if (!id)
            continue;
        const QString canonical = SessionStore::mainFileName(*id);
        if (name == canonical)
            continue;
        const QString from = filePath(folder, name);
        const QString stem = name.chopped(5);
        if (DurableFile::exists(filePath(folder, canonical))) {
            DurableFile::rename(from, filePath(folder, stem + QLatin1String(".duplicate.json")));
            continue;
        }
        if (!DurableFile::rename(from, filePath(folder, canonical)))
            continue;
        const QString oldBackup = filePath(folder, stem + QLatin1String(".bak.json"));
        const QString newBackup = filePath(folder, SessionStore::backupFileName(*id));
        if (DurableFile::exists(oldBackup) && !DurableFile::exists(newBackup))
            DurableFile::rename(oldBackup, newBackup);
    }
}

// Temporary files of writes that a crash interrupted.
void removeTemporaries(const QString &folder, const QStringList &names)
{
    for (const QString &name : names) {
        if (DurableFile::isTemporaryName(name))
            DurableFile::remove(filePath(folder, name));
    }
}

QList<QUuid> idsIn(const QStringList &names)
{
    QList<QUuid> ids;
    for (const QString &name : names) {
        auto id = idOfMainFileName(name);
        if (id && name == SessionStore::mainFileName(*id))
            ids.push_back(*id);
    }
    return ids;
}

bool anySessionFile(const QStringList &names)
{
    return std::any_of(names.begin(), names.end(), [](const QString &n) { return idOfMainFileName(n).has_value(); });
}

// Imports the older single-file store once: only when the sessions folder
// was listed and holds no session file, and the import has not run before.
void migrateLegacyIfNeeded(const QString &root, const QString &folder, const QStringList &names)
{
    if (anySessionFile(names))
        return;
    const QString marker = filePath(root, QLatin1String(SessionStore::legacyMarkerFileName));
    if (DurableFile::exists(marker))
        return;
    std::optional<QList<SessionSnapshot>> legacy;
    for (const char *file : {SessionStore::legacyFileName, SessionStore::legacyBackupFileName}) {
        try {
            if (auto bytes = DurableFile::read(filePath(root, QLatin1String(file)))) {
                legacy = decodeJsonBytes<QList<SessionSnapshot>>(*bytes);
                if (legacy)
                    break;
            }
        } catch (const std::exception &e) {
            // Tried again at the next start; the file stays.
            Diagnostics::record(QStringLiteral("could not read the older session store: ") +
                                QString::fromLocal8Bit(e.what()));
            return;
        }
    }
    if (!legacy)
        return;
    int written = 0;
    QList<QUuid> order;
    for (const SessionSnapshot &snapshot : *legacy) {
        if (saveOne(snapshot, folder))
            ++written;
        order.push_back(snapshot.id);
    }
    writeOrder(order, folder);
    // When nothing could be written the import is tried again next time.
    if (written > 0 || legacy->isEmpty()) {
        if (!DurableFile::write(marker, QByteArrayLiteral("imported\n")))
            Diagnostics::record(QStringLiteral("failed to mark the session import as done"));
    }
}

// The main file of a session as read and decoded; touches nothing else, so
// many sessions may be read at once.
struct MainFileRead {
    std::optional<QByteArray> bytes;         // kept only when they did not decode
    std::optional<SessionSnapshot> snapshot; // set when they did
};

MainFileRead readMainFile(const QUuid &id, const QString &folder)
{
    MainFileRead read;
    try {
        read.bytes = DurableFile::read(filePath(folder, SessionStore::mainFileName(id)));
        if (read.bytes) {
            read.snapshot = decodeSession(*read.bytes, id);
            if (read.snapshot)
                read.bytes.reset();
        }
    } catch (const std::exception &e) {
        // Out of memory for a huge file: the session is left out of this run
        // and its files stay as they are, neither quarantined nor replaced.
        Diagnostics::record(QStringLiteral("could not read session snapshot: ") + QString::fromLocal8Bit(e.what()));
        return {};
    }
    return read;
}

// One session: its main file, else its backup. A main file that does not
// decode as this session is copied aside first.
std::optional<SessionSnapshot> loadOne(const QUuid &id, MainFileRead main, const QString &folder, bool writable)
{
    if (main.snapshot)
        return std::move(main.snapshot);
    if (!main.bytes)
        return std::nullopt;
    Diagnostics::record(QStringLiteral("persisted session snapshot was corrupt; attempting backup"));
    if (writable && !DurableFile::write(filePath(folder, SessionStore::corruptFileName(id)), *main.bytes))
        Diagnostics::record(QStringLiteral("failed to quarantine corrupt session snapshot"));
    try {
        if (auto backup = DurableFile::read(filePath(folder, SessionStore::backupFileName(id))))
            return decodeSession(*backup, id);
    } catch (const std::exception &e) {
        Diagnostics::record(QStringLiteral("could not read session backup: ") + QString::fromLocal8Bit(e.what()));
    }
    return std::nullopt;
}

// Spilled output lives only at the path the session and entry ids give; a
// path read from a file is never followed.
void rebuildSpillPaths(SessionSnapshot &snapshot)
{
    for (EntrySnapshot &entry : snapshot.entries) {
        if (entry.spilledOutputPath)
            entry.spilledOutputPath = OutputSpill::logFilePath(snapshot.id, entry.id);
    }
}

// The checked encoding of a snapshot about to be written; no value for a
// deleted session or one that does not encode.
std::optional<QByteArray> encodeForSave(const SessionSnapshot &snapshot)
{
    if (isDeleted(snapshot.id))
        return std::nullopt;
    return encodeChecked(snapshot);
}

} // namespace

QString SessionStore::mainFileName(const QUuid &id)
{
    return uuidText(id) + QLatin1String(".json");
}

QString SessionStore::backupFileName(const QUuid &id)
{
    return uuidText(id) + QLatin1String(".bak.json");
}

QString SessionStore::corruptFileName(const QUuid &id)
{
    return uuidText(id) + QLatin1String(".corrupt.json");
}

std::optional<SessionStore::SessionFile> SessionStore::sessionFileOfName(const QString &name)
{
    static constexpr std::pair<const char *, FileRole> suffixes[] = {{".bak.json", FileRole::backup},
                                                                     {".corrupt.json", FileRole::quarantine},
                                                                     {".duplicate.json", FileRole::setAside},
                                                                     {".json", FileRole::main}};
    for (const auto &[suffix, role] : suffixes) {
        const QLatin1String ending(suffix);
        if (!name.endsWith(ending))
            continue;
        if (const std::optional<QUuid> id = parseUuid(QStringView(name).chopped(ending.size())))
            return SessionFile{*id, role};
        // "<UUID>.bak.json" ends in ".json" too, but is no main file.
        if (role != FileRole::main)
            return std::nullopt;
    }
    return std::nullopt;
}

void SessionStore::setRootOverrideForTesting(const std::optional<QString> &folder)
{
    StoreState &s = state();
    std::lock_guard guard(s.lock);
    s.rootOverride = folder;
}

void SessionStore::setEncodeFailureForTesting(std::function<bool(const QUuid &)> fails)
{
    std::lock_guard guard(state().lock);
    encodeFailure() = std::move(fails);
}

void SessionStore::forgetDeletedForTesting()
{
    StoreState &s = state();
    std::lock_guard guard(s.lock);
    s.deleted.clear();
    s.refusalReported.clear();
}

QString SessionStore::rootDir()
{
    std::optional<QString> root;
    {
        StoreState &s = state();
        std::lock_guard guard(s.lock);
        root = s.rootOverride;
    }
    if (root) {
        QDir().mkpath(*root);
        return QDir::cleanPath(*root);
    }
    const QString support = SupportFolder::path();
    return support.isEmpty() ? SupportFolder::location() : support;
}

QString SessionStore::sessionsDir()
{
    const QString root = rootDir();
    const QString folder = filePath(root, QStringLiteral("sessions"));
    if (root == SupportFolder::location())
        SupportFolder::subfolder(QStringLiteral("sessions"));
    else
        QDir().mkpath(folder);
    return folder;
}

std::optional<QList<QUuid>> SessionStore::sessionIDsOnDisk()
{
    auto names = listFolder(sessionsDir());
    if (!names)
        return std::nullopt;
    return idsIn(*names);
}

bool SessionStore::acquireLock(QString *holder)
{
    return ensureLock(sessionsDir(), holder);
}

SessionStore::LockResult SessionStore::takeLock(QString *detail, std::optional<qint64> *endsBy)
{
    bool unwritable = false;
    if (endsBy)
        endsBy->reset();
    if (ensureLock(sessionsDir(), detail, &unwritable, endsBy))
        return LockResult::held;
    return unwritable ? LockResult::unwritable : LockResult::otherInstance;
}

void SessionStore::markEnding(std::chrono::milliseconds within)
{
    StoreState &s = state();
    std::lock_guard guard(s.lock);
    if (s.lockFd < 0)
        return;
    // The holder's line stays as it was and the ending follows it, so a
    // start that reads the file meanwhile sees the holder either way.
    const QByteArray text = ownLockText() + '\n' + QByteArray(endingPrefix.data(), endingPrefix.size()) +
                            QByteArray::number(QDateTime::currentMSecsSinceEpoch() + within.count()) + '\n';
    (void)!::pwrite(s.lockFd, text.constData(), static_cast<size_t>(text.size()), 0);
}

void SessionStore::releaseLock()
{
    StoreState &s = state();
    std::lock_guard guard(s.lock);
    if (s.lockFd >= 0)
        ::close(s.lockFd);
    s.lockFd = -1;
    s.lockRoot.clear();
}

SerialQueue &SessionStore::ioQueue()
{
    static SerialQueue queue(QLatin1String(Diagnostics::appIdentifier) + QLatin1String(".sessionstore.io"));
    return queue;
}

QList<SessionSnapshot> SessionStore::load()
{
    const QString root = rootDir();
    const QString folder = sessionsDir();
    auto names = listFolder(folder);
    if (!names)
        return {};
    const bool writable = mayWrite(folder);
    if (writable) {
        removeTemporaries(folder, *names);
        normaliseFileNames(folder, *names);
        migrateLegacyIfNeeded(root, folder, *names);
        names = listFolder(folder);
        if (!names)
            return {};
    }

    // Decoding dominates loading and every file decodes on its own: read and
    // decode the main files side by side, then settle each session in turn.
    const QList<QUuid> ids = idsIn(*names);
    std::vector<MainFileRead> mainFiles(static_cast<size_t>(ids.size()));
    BlockingWork::forEachInParallel(ids.size(), [&](qsizetype i) {
        mainFiles[static_cast<size_t>(i)] = readMainFile(ids[i], folder);
    });
    std::map<QUuid, SessionSnapshot> found;
    for (qsizetype i = 0; i < ids.size(); ++i) {
        const QUuid &id = ids[i];
        if (auto snapshot = loadOne(id, std::move(mainFiles[static_cast<size_t>(i)]), folder, writable)) {
            rebuildSpillPaths(*snapshot);
            found.emplace(id, std::move(*snapshot));
        }
    }

    QList<SessionSnapshot> result;
    result.reserve(static_cast<qsizetype>(found.size()));
    if (auto bytes = DurableFile::read(filePath(folder, QLatin1String(orderFileName)))) {
        if (auto order = decodeJsonBytes<QList<QUuid>>(*bytes)) {
            for (const QUuid &id : *order) {
                auto it = found.find(id);
                if (it == found.end())
                    continue;
                result.push_back(std::move(it->second));
                found.erase(it);
            }
        }
    }
    QList<SessionSnapshot> rest;
    for (auto &[id, snapshot] : found)
        rest.push_back(std::move(snapshot));
    std::stable_sort(rest.begin(), rest.end(),
                     [](const SessionSnapshot &a, const SessionSnapshot &b) { return a.createdAt > b.createdAt; });
    result.append(std::move(rest));
    return result;
}

void SessionStore::saveSessionAsync(const SessionSnapshot &snapshot)
{
    ioQueue().async([snapshot] {
        const QString folder = sessionsDir();
        if (mayWrite(folder))
            saveOne(snapshot, folder);
    });
}

void SessionStore::saveOrderAsync(const QList<QUuid> &ids)
{
    ioQueue().async([ids] {
        const QString folder = sessionsDir();
        if (mayWrite(folder))
            writeOrder(ids, folder);
    });
}

void SessionStore::deleteSessionAsync(const QUuid &id)
{
    {
        StoreState &s = state();
        std::lock_guard guard(s.lock);
        s.deleted.insert(id);
    }
    ioQueue().async([id] {
        const QString folder = sessionsDir();
        if (mayWrite(folder))
            deleteFiles(id, folder);
    });
}

void SessionStore::saveAll(const QList<SessionSnapshot> &snapshots)
{
    ioQueue().sync([&snapshots] {
        const QString folder = sessionsDir();
        if (!mayWrite(folder))
            return;
        // Encoding and its check dominate a save and touch no file: batches
        // of snapshots are encoded side by side, the next batch while one
        // thread writes the previous one durably, one by one in order. Two
        // batches bound how many encodings are held at once.
        const qsizetype batch = std::max(2, QThread::idealThreadCount()) * 2;
        // The first round has nothing to write yet and only encodes.
        std::vector<std::optional<QByteArray>> encoded;
        for (qsizetype start = -batch; start < snapshots.size(); start += batch) {
            const qsizetype nextStart = start + batch;
            const qsizetype nextCount = std::clamp<qsizetype>(snapshots.size() - nextStart, 0, batch);
            std::vector<std::optional<QByteArray>> next(static_cast<size_t>(nextCount));
            // Index 0 writes the current batch, each other one encodes one
            // snapshot of the next.
            BlockingWork::forEachInParallel(nextCount + 1, [&](qsizetype i) {
                if (i > 0) {
                    next[static_cast<size_t>(i - 1)] = encodeForSave(snapshots[nextStart + i - 1]);
                    return;
                }
                for (size_t k = 0; k < encoded.size(); ++k)
                    writeChecked(snapshots[start + static_cast<qsizetype>(k)], encoded[k], folder);
            });
            encoded = std::move(next);
        }
        QList<QUuid> order;
        order.reserve(snapshots.size());
        for (const SessionSnapshot &snapshot : snapshots)
            order.push_back(snapshot.id);
        writeOrder(order, folder);
    });
}

void SessionStore::runInOrderAsync(std::function<void()> job)
{
    ioQueue().async(std::move(job));
}

void SessionStore::waitUntilIdle()
{
    ioQueue().waitUntilIdle();
}

} // namespace quelvar
