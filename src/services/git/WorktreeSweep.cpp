#include "services/git/WorktreeSweep.h"

#include "core/BlockingWork.h"
#include "core/Json.h"
#include "core/SessionSnapshot.h"
#include "services/Diagnostics.h"
#include "services/SessionStore.h"
#include "services/git/ConfirmedRemovals.h"
#include "services/git/Worktree.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <exception>
#include <future>
#include <memory>

namespace quelvar::GitService {

namespace {

// Every string of a JSON value, keys included, at any depth.
void collectStrings(const QJsonValue &value, QStringList &out)
{
    if (value.isString()) {
        out << value.toString();
    } else if (value.isArray()) {
        for (const QJsonValue &item : value.toArray())
            collectStrings(item, out);
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            out << it.key();
            collectStrings(it.value(), out);
        }
    }
}

// The short ids (first 8 hexadecimal digits, lower case) of the UUIDs in
// `text`.
void collectShortIDs(const QString &text, QSet<QString> &out)
{
    static const QRegularExpression uuid(
        QStringLiteral("([0-9A-Fa-f]{8})-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}"));
    for (auto it = uuid.globalMatch(text); it.hasNext();)
        out.insert(it.next().captured(1).toLower());
}

// A session file as the sweep reads it: decoded, or why not.
struct ReadFile {
    std::optional<QString> why;   // set when it cannot be read or decoded
    std::optional<QUuid> decoded; // the id of the session it holds
    bool readable = true;         // false when it could not be read at all
};

ReadFile decodeSessionFile(const QString &name, const QByteArray &bytes, QStringList &strings)
{
    try {
        JsonError error;
        const std::optional<SessionSnapshot> snapshot = decodeJsonBytes<SessionSnapshot>(bytes, &error);
        if (!snapshot)
            return {QStringLiteral("session file %1 could not be decoded (%2)").arg(name, error.toString()), {}};
        const QJsonDocument document = QJsonDocument::fromJson(bytes);
        collectStrings(document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object()), strings);
        return {std::nullopt, snapshot->id};
    } catch (const std::exception &e) {
        return {QStringLiteral("session file %1 could not be decoded (%2)").arg(name, QString::fromLocal8Bit(e.what())),
                {}};
    }
}

ReadFile readSessionFile(const QString &path, const QString &name, QStringList &strings)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("session file %1 could not be read").arg(name), {}, false};
    QByteArray bytes;
    try {
        bytes = file.readAll();
    } catch (const std::exception &e) {
        return {QStringLiteral("session file %1 could not be read (%2)").arg(name, QString::fromLocal8Bit(e.what())), {},
                false};
    }
    if (file.error() != QFileDevice::NoError)
        return {QStringLiteral("session file %1 could not be read").arg(name), {}, false};
    return decodeSessionFile(name, bytes, strings);
}

// A session file that cannot be read or decoded.
struct DoubtfulFile {
    QString why;
    std::optional<SessionStore::SessionFile> role;
    QDateTime lastWrite; // invalid when unknown
};

// Whether the worktree folder `path` was made after `moment`: only a folder
// whose birth the file system records can tell.
bool madeAfter(const QString &path, const QDateTime &moment)
{
    const QDateTime born = QFileInfo(path).birthTime();
    return moment.isValid() && born.isValid() && born > moment;
}

bool endsInShortID(const QString &folderName, const QString &shortID)
{
    return folderName.contains(QLatin1Char('-')) && folderName.section(QLatin1Char('-'), -1) == shortID;
}

} // namespace

SessionFilesVerdict readSessionFiles(const QString &folder, const QStringList &worktrees)
{
    const QDir dir(folder);
    if (!dir.exists() || !dir.isReadable()) {
        SessionFilesVerdict verdict;
        const QString why = QStringLiteral("the sessions folder %1 could not be listed").arg(folder);
        for (const QString &path : worktrees)
            verdict.doubted.emplace_back(path, why);
        return verdict;
    }
    QStringList strings;
    QSet<QString> shortIDs;
    QList<DoubtfulFile> doubtful;
    // Sessions with a main file, and how the store loads each: from its
    // main file, or from its backup when the main file was read but does
    // not decode.
    QSet<QUuid> stored;
    QSet<QUuid> mainDecodes;
    QSet<QUuid> mainUnreadable;
    QSet<QUuid> backupDecodes;
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name)) {
        if (!name.endsWith(QLatin1String(".json")) || name == QLatin1String(SessionStore::orderFileName))
            continue;
        const std::optional<SessionStore::SessionFile> role = SessionStore::sessionFileOfName(name);
        if (role && role->role == SessionStore::FileRole::main)
            stored.insert(role->session);
        const QString path = dir.filePath(name);
        const qsizetype before = strings.size();
        const ReadFile read = readSessionFile(path, name, strings);
        if (role && role->role == SessionStore::FileRole::main && !read.readable)
            mainUnreadable.insert(role->session);
        if (read.why) {
            doubtful.push_back({*read.why, role, QFileInfo(path).lastModified()});
            continue;
        }
        if (role && read.decoded == role->session && role->role == SessionStore::FileRole::main)
            mainDecodes.insert(role->session);
        if (role && read.decoded == role->session && role->role == SessionStore::FileRole::backup)
            backupDecodes.insert(role->session);
        collectShortIDs(name, shortIDs);
        for (qsizetype i = before; i < strings.size(); ++i)
            collectShortIDs(strings[i], shortIDs);
    }
    // A file of a session that is loaded from another of its files, or that
    // is gone, names nothing a live session holds.
    const auto loadedOrGone = [&](const QUuid &session) {
        return !stored.contains(session) || mainDecodes.contains(session) ||
               (backupDecodes.contains(session) && !mainUnreadable.contains(session));
    };
    doubtful.removeIf([&](const DoubtfulFile &file) { return file.role && loadedOrGone(file.role->session); });

    SessionFilesVerdict verdict;
    for (const QString &path : worktrees) {
        const auto doubting = std::find_if(doubtful.cbegin(), doubtful.cend(), [&path](const DoubtfulFile &file) {
            return !madeAfter(path, file.lastWrite);
        });
        if (doubting != doubtful.cend()) {
            verdict.doubted.emplace_back(path, doubting->why);
            continue;
        }
        const QString name = QFileInfo(path).fileName();
        const bool ownedBySession =
            std::any_of(shortIDs.cbegin(), shortIDs.cend(), [&name](const QString &id) { return endsInShortID(name, id); }) ||
            std::any_of(doubtful.cbegin(), doubtful.cend(), [&name](const DoubtfulFile &file) {
                return file.role && endsInShortID(name, shortID(file.role->session));
            });
        if (ownedBySession ||
            std::any_of(strings.cbegin(), strings.cend(), [&name](const QString &s) { return s.contains(name); }))
            verdict.named << path;
    }
    return verdict;
}

void sweepLeftoverWorktrees(const QList<HeldWorktree> &referenced, const QStringList &repositories,
                            std::shared_ptr<const std::atomic<bool>> giveUp)
{
    // Another instance that owns the store may be making a worktree its
    // sessions name at this moment: this one, about to quit, removes nothing.
    QString holder;
    switch (SessionStore::takeLock(&holder)) {
    case SessionStore::LockResult::held:
        break;
    case SessionStore::LockResult::otherInstance:
        Diagnostics::record(QStringLiteral("left leftover worktrees alone: the session store is not this instance's (") +
                            holder + QLatin1Char(')'));
        return;
    case SessionStore::LockResult::unwritable:
        Diagnostics::record(QStringLiteral("left leftover worktrees alone: the session store cannot be written (") +
                            holder + QLatin1Char(')'));
        return;
    }
    // Listed now, so that no worktree made after the start-up is taken for a
    // leftover.
    QStringList held;
    for (const HeldWorktree &worktree : referenced)
        held << worktree.path;
    const QStringList listed = unreferencedWorktrees(held);
    // Removals Delete Session's user confirmed and an earlier run did not
    // finish, first, on the queue the quit waits for; the rest of the sweep
    // waits for them, and leaves their folders alone.
    auto finished = std::make_shared<std::promise<QStringList>>();
    std::shared_future<QStringList> onRecord = finished->get_future().share();
    confirmedRemovalQueue()->start(
        [held, finished, giveUp] { finished->set_value(finishConfirmedRemovals(held, giveUp.get())); });
    BlockingWork::utilityQueue()->start([listed, referenced, repositories, onRecord] {
        const QStringList named = onRecord.get();
        const QSet<QString> theirs(named.begin(), named.end());
        QStringList leftovers;
        for (const QString &path : listed) {
            if (!theirs.contains(path))
                leftovers << path;
        }
        // A loaded session whose worktree is not there never makes it again:
        // the branch Git may have left for it is the sweep's.
        for (const HeldWorktree &worktree : referenced)
            removeBranchOfMissingWorktree(worktree.path, {worktree.repo});
        if (leftovers.isEmpty())
            return;
        const SessionFilesVerdict verdict = readSessionFiles(SessionStore::sessionsDir(), leftovers);
        // Why each file in doubt keeps what it keeps, once per file.
        QStringList reasons;
        for (const auto &[path, why] : verdict.doubted) {
            if (!reasons.contains(why))
                reasons << why;
        }
        for (const QString &why : std::as_const(reasons)) {
            const bool everyOne = std::all_of(verdict.doubted.cbegin(), verdict.doubted.cend(),
                                              [&why](const auto &doubt) { return doubt.second == why; }) &&
                                  verdict.doubted.size() == leftovers.size();
            Diagnostics::record((everyOne ? QStringLiteral("kept every leftover worktree: ")
                                          : QStringLiteral("kept the leftover worktrees made before its last write: ")) +
                                why);
        }
        for (const QString &path : leftovers) {
            const bool inDoubt = std::any_of(verdict.doubted.cbegin(), verdict.doubted.cend(),
                                             [&path](const auto &doubt) { return doubt.first == path; });
            if (inDoubt)
                Diagnostics::record(QStringLiteral("kept leftover worktree while a session file cannot be decoded: ") +
                                    path);
            else if (verdict.named.contains(path))
                Diagnostics::record(QStringLiteral("kept leftover worktree named by a session file: ") + path);
            else
                removeLeftoverWorktree(path, repositories);
        }
    });
}

} // namespace quelvar::GitService
