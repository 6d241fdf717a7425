#include "services/git/WorktreeSweep.h"

#include "core/BlockingWork.h"
#include "core/Json.h"
#include "core/SessionSnapshot.h"
#include "services/Diagnostics.h"
#include "services/SessionStore.h"
#include "services/git/Worktree.h"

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

// Why the session file `bytes` (named `name`) leaves the verdict in doubt;
// nothing when it decodes, and then its strings are added to `strings`.
std::optional<QString> takeSessionFile(const QString &name, const QByteArray &bytes, QStringList &strings)
{
    try {
        JsonError error;
        if (!decodeJsonBytes<SessionSnapshot>(bytes, &error))
            return QStringLiteral("session file %1 could not be decoded (%2)").arg(name, error.toString());
        const QJsonDocument document = QJsonDocument::fromJson(bytes);
        collectStrings(document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object()), strings);
        return std::nullopt;
    } catch (const std::exception &e) {
        return QStringLiteral("session file %1 could not be decoded (%2)").arg(name, QString::fromLocal8Bit(e.what()));
    }
}

} // namespace

SessionFilesVerdict readSessionFiles(const QString &folder, const QStringList &names)
{
    const QDir dir(folder);
    if (!dir.exists() || !dir.isReadable())
        return {{}, QStringLiteral("the sessions folder %1 could not be listed").arg(folder)};
    QStringList strings;
    QSet<QString> shortIDs;
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name)) {
        if (!name.endsWith(QLatin1String(".json")) || name == QLatin1String(SessionStore::orderFileName))
            continue;
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            return {{}, QStringLiteral("session file %1 could not be read").arg(name)};
        QByteArray bytes;
        try {
            bytes = file.readAll();
        } catch (const std::exception &e) {
            return {{}, QStringLiteral("session file %1 could not be read (%2)")
                            .arg(name, QString::fromLocal8Bit(e.what()))};
        }
        if (file.error() != QFileDevice::NoError)
            return {{}, QStringLiteral("session file %1 could not be read").arg(name)};
        const qsizetype before = strings.size();
        if (std::optional<QString> doubt = takeSessionFile(name, bytes, strings))
            return {{}, std::move(doubt)};
        collectShortIDs(name, shortIDs);
        for (qsizetype i = before; i < strings.size(); ++i)
            collectShortIDs(strings[i], shortIDs);
    }

    SessionFilesVerdict verdict;
    for (const QString &name : names) {
        const QString suffix = name.section(QLatin1Char('-'), -1);
        const bool ownedBySession = name.contains(QLatin1Char('-')) && shortIDs.contains(suffix);
        if (ownedBySession ||
            std::any_of(strings.cbegin(), strings.cend(), [&name](const QString &s) { return s.contains(name); }))
            verdict.named << name;
    }
    return verdict;
}

void sweepLeftoverWorktrees(const QStringList &referenced, const QStringList &repositories)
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
    const QStringList leftovers = unreferencedWorktrees(referenced);
    if (leftovers.isEmpty())
        return;
    BlockingWork::utilityQueue()->start([leftovers, repositories] {
        QStringList names;
        for (const QString &path : leftovers)
            names << QFileInfo(path).fileName();
        const SessionFilesVerdict verdict = readSessionFiles(SessionStore::sessionsDir(), names);
        if (verdict.doubt) {
            // Whatever that file held may have named any of them.
            Diagnostics::record(QStringLiteral("kept every leftover worktree: ") + *verdict.doubt);
            for (const QString &path : leftovers)
                Diagnostics::record(QStringLiteral("kept leftover worktree while a session file cannot be decoded: ") +
                                    path);
            return;
        }
        for (const QString &path : leftovers) {
            if (verdict.named.contains(QFileInfo(path).fileName()))
                Diagnostics::record(QStringLiteral("kept leftover worktree named by a session file: ") + path);
            else
                removeLeftoverWorktree(path, repositories);
        }
    });
}

} // namespace quelvar::GitService
