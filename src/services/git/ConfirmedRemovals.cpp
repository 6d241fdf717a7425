#include "services/git/ConfirmedRemovals.h"

#include "core/Json.h"
#include "core/Uuid.h"
#include "services/Diagnostics.h"
#include "services/SessionStoreFiles.h"
#include "services/SupportFolder.h"

#include <QDir>

namespace quelvar::GitService {

namespace {

const QLatin1String fileSuffix(".json");

// The record as it is stored.
struct StoredRemoval {
    ConfirmedRemoval removal;

    void toJson(JsonWriter &w) const
    {
        w.write("session", removal.session);
        w.write("repository", removal.repo);
        w.write("worktree", removal.worktree);
        w.write("mayLose", QList<QString>(removal.mayLose));
    }
    static StoredRemoval fromJson(JsonReader &r)
    {
        StoredRemoval stored;
        stored.removal.session = r.required<QUuid>("session");
        stored.removal.repo = r.required<QString>("repository");
        stored.removal.worktree = r.required<QString>("worktree");
        stored.removal.mayLose = r.required<QList<QString>>("mayLose");
        return stored;
    }
};

QString recordPath(const QString &folder, const QUuid &session)
{
    return QDir(folder).filePath(uuidText(session) + fileSuffix);
}

} // namespace

QString confirmedRemovalsFolder()
{
    return SupportFolder::subfolder(QStringLiteral("worktree-removals"));
}

bool recordConfirmedRemoval(const ConfirmedRemoval &removal)
{
    const QString folder = confirmedRemovalsFolder();
    const std::optional<QByteArray> bytes = encodeJsonBytes(StoredRemoval{removal});
    QString why = QStringLiteral("no folder for it");
    if (!folder.isEmpty() && bytes && DurableFile::write(recordPath(folder, removal.session), *bytes, &why))
        return true;
    Diagnostics::record(QStringLiteral("could not put the removal of worktree %1 on record (%2)")
                            .arg(removal.worktree, bytes ? why : QStringLiteral("it could not be encoded")));
    return false;
}

QList<ConfirmedRemoval> confirmedRemovals()
{
    QList<ConfirmedRemoval> found;
    const QString folder = confirmedRemovalsFolder();
    if (folder.isEmpty())
        return found;
    const QDir dir(folder);
    for (const QString &name : dir.entryList(QDir::Files | QDir::NoSymLinks, QDir::Name)) {
        // The temporary files of a write that was cut short are not records.
        if (!name.endsWith(fileSuffix) || DurableFile::isTemporaryName(name))
            continue;
        const QString path = dir.filePath(name);
        const std::optional<QByteArray> bytes = DurableFile::read(path);
        JsonError error;
        std::optional<StoredRemoval> stored;
        if (bytes)
            stored = decodeJsonBytes<StoredRemoval>(*bytes, &error);
        if (!stored || path != recordPath(folder, stored->removal.session)) {
            Diagnostics::record(QStringLiteral("dropped the unreadable record of a confirmed worktree removal %1 (%2)")
                                    .arg(name, bytes ? error.toString() : QStringLiteral("it could not be read")));
            DurableFile::remove(path);
            continue;
        }
        found.push_back(std::move(stored->removal));
    }
    return found;
}

void forgetConfirmedRemoval(const QUuid &session)
{
    const QString folder = confirmedRemovalsFolder();
    if (!folder.isEmpty())
        DurableFile::remove(recordPath(folder, session));
}

KeptLeftover finishConfirmedRemoval(const ConfirmedRemoval &removal)
{
    KeptLeftover left = removeWorktree(removal.repo, removal.worktree, removal.session, removal.mayLose);
    forgetConfirmedRemoval(removal.session);
    return left;
}

} // namespace quelvar::GitService
