#include "services/git/ConfirmedRemovals.h"

#include "core/BlockingWork.h"
#include "core/Json.h"
#include "core/Uuid.h"
#include "services/Diagnostics.h"
#include "services/SessionStoreFiles.h"
#include "services/SupportFolder.h"
#include "services/git/GitTool.h"
#include "services/git/WorktreeDetail.h"
#include "services/git/WorktreeKeepRule.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <functional>

namespace quelvar::GitService {

using namespace worktreeDetail;

namespace {

const QLatin1String fileSuffix(".json");
// The start of the name of the file answerTime() makes, where the file
// system has no unnamed files.
const QLatin1String answerFilePrefix(".answer-");

// The record as it is stored.
struct StoredRemoval {
    ConfirmedRemoval removal;

    void toJson(JsonWriter &w) const
    {
        w.write("session", removal.session);
        w.write("repository", removal.repo);
        w.write("worktree", removal.worktree);
        w.write("mayLose", QList<QString>(removal.mayLose));
        w.write("acceptedAt", removal.acceptedAt);
    }
    static StoredRemoval fromJson(JsonReader &r)
    {
        StoredRemoval stored;
        stored.removal.session = r.required<QUuid>("session");
        stored.removal.repo = r.required<QString>("repository");
        stored.removal.worktree = r.required<QString>("worktree");
        stored.removal.mayLose = r.required<QList<QString>>("mayLose");
        stored.removal.acceptedAt = r.optional<Timestamp>("acceptedAt");
        return stored;
    }
};

QString recordPath(const QString &folder, const QUuid &session)
{
    return QDir(folder).filePath(uuidText(session) + fileSuffix);
}

bool late(const std::atomic<bool> *giveUp)
{
    return giveUp && giveUp->load();
}

// Whether the rule keeps a worktree for `why` for good: what keeps it is
// the user's (a change, a commit of its own, a lock, a part it cannot read,
// a submodule's Git folder, …). Git failing, a change under way, a lock not
// held, or a folder that could not be set aside (in use, or in a worktrees
// folder that cannot be changed) may pass: the removal is tried again at
// the next start.
bool keepsForGood(KeptBecause why)
{
    switch (why) {
    case KeptBecause::uncommittedWork:
    case KeptBecause::commitsOfItsOwn:
    case KeptBecause::locked:
    case KeptBecause::unreadable:
    case KeptBecause::brokenHead:
    case KeptBecause::notAWorktree:
    case KeptBecause::checkedOut:
    case KeptBecause::refused:
        return true;
    case KeptBecause::nothing:
    case KeptBecause::changedMeanwhile:
    case KeptBecause::gitFailed:
    case KeptBecause::lockNotHeld:
    case KeptBecause::notSetAside:
        break;
    }
    return false;
}

// Takes Git's entry for the worktree of `removal`, whose folder was set
// aside. Only the session's own worktree in the worktrees folder is looked
// for, and its entry is left alone when something is at its folder again
// (that is not this removal's) or the user locked it. True when nothing of
// the removal is left in Git's list.
bool removeEntryOfSetAside(const ConfirmedRemoval &removal, const std::atomic<bool> *giveUp)
{
    const std::optional<QString> safe =
        pathInWorktreesBase(removal.worktree, QLatin1Char('-') + shortID(removal.session));
    // A repository that is gone took its entries with it.
    if (!safe || folderState(removal.repo) == FolderState::absent)
        return true;
    const RepositoryLock lock(removal.repo, giveUp);
    if (!lock.held())
        return false;
    const auto entryAt = [&](const QList<ListedWorktree> &worktrees) {
        return std::any_of(worktrees.begin(), worktrees.end(),
                           [&](const ListedWorktree &w) { return sameLocation(w.path, *safe); });
    };
    const auto listed = listWorktrees(removal.repo);
    if (!listed)
        return false;
    if (!entryAt(*listed))
        return true;
    if (folderState(*safe) != FolderState::absent) {
        Diagnostics::record(QStringLiteral("left Git's entry for %1 alone: something is at its folder again").arg(*safe));
        return true;
    }
    // Without force: Git keeps the entry of a worktree its user locked.
    GitTool::run(removal.repo, {QStringLiteral("worktree"), QStringLiteral("remove"), QStringLiteral("--"), *safe});
    const auto after = listWorktrees(removal.repo);
    if (after && entryAt(*after)) {
        const bool locked = std::any_of(after->begin(), after->end(), [&](const ListedWorktree &w) {
            return w.locked && sameLocation(w.path, *safe);
        });
        Diagnostics::record(keptLine(locked ? KeptBecause::locked : KeptBecause::refused,
                                     QStringLiteral("entry of a removed worktree"), *safe));
        return locked;
    }
    return after.has_value();
}

// Deletes the folder set aside for `removal`, unless `giveUp` is set. True
// when nothing is there.
bool deleteSetAside(const ConfirmedRemoval &removal, const QString &aside, const std::atomic<bool> *giveUp)
{
    if (late(giveUp))
        return false;
    if (aside.isEmpty() || removeTree(aside))
        return true;
    Diagnostics::record(
        QStringLiteral("could not delete all of the removed worktree %1, set aside in %2").arg(removal.worktree, aside));
    return false;
}

// The rest of a removal that has begun: Git's entry, then the folder set
// aside. True when both are gone.
bool finishSetAside(const ConfirmedRemoval &removal, const QString &aside, const std::atomic<bool> *giveUp)
{
    const bool entryGone = removeEntryOfSetAside(removal, giveUp);
    return deleteSetAside(removal, aside, giveUp) && entryGone;
}

// The time a file made in `folder` now is stamped with, by the file system
// and its clock (a file server's own); nothing when none can be made there.
// The file is unnamed where the file system allows, else removed at once;
// nothing is synced.
std::optional<Timestamp> stampOfAFileMadeIn(const QString &folder)
{
    if (folder.isEmpty())
        return std::nullopt;
    int fd = -1;
#ifdef O_TMPFILE
    fd = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
#endif
    QTemporaryFile named(folder + QLatin1Char('/') + answerFilePrefix + QStringLiteral("XXXXXX"));
    if (fd < 0 && named.open())
        fd = ::dup(named.handle());
    if (fd < 0)
        return std::nullopt;
    // "Now" as the file system tells it: a file server sets its own time.
    ::futimens(fd, nullptr);
    struct stat info {};
    const bool stamped = ::fstat(fd, &info) == 0;
    ::close(fd);
    return stamped ? std::optional<Timestamp>(timeOf(info.st_mtim)) : std::nullopt;
}

} // namespace

Timestamp answerTime()
{
    // Stamped by the worktrees' own file system, as every change in them
    // is: with its clock and at its resolution (whole seconds on some).
    if (const std::optional<Timestamp> stamped = stampOfAFileMadeIn(worktreesBase()))
        return *stamped;
    // Else the clock local file systems stamp changes with, the kernel's
    // coarse one: read from it, the answer is never later than a change
    // written after it.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return timeOf(now);
}

QString confirmedRemovalsFolder()
{
    return SupportFolder::subfolder(QStringLiteral("worktree-removals"));
}

void removeStrayTemporaryFiles()
{
    const auto removeIn = [](const QString &folder, const std::function<bool(const QString &)> &isStray) {
        if (folder.isEmpty())
            return;
        const QDir dir(folder);
        for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::NoSymLinks)) {
            if (isStray(name))
                DurableFile::remove(dir.filePath(name));
        }
    };
    removeIn(worktreesBase(), [](const QString &name) { return name.startsWith(answerFilePrefix); });
    removeIn(confirmedRemovalsFolder(), &DurableFile::isTemporaryName);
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
        if (!stored->removal.acceptedAt)
            stored->removal.acceptedAt = Timestamp::fromDateTime(QFileInfo(path).lastModified());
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

QString setAsideFolderOf(const QUuid &session)
{
    const QString base = QFileInfo(worktreesBase()).canonicalFilePath();
    return base.isEmpty() ? QString() : base + QLatin1Char('/') + QLatin1String(setAsidePrefix) + uuidText(session);
}

KeptLeftover finishConfirmedRemoval(const ConfirmedRemoval &removal, const std::atomic<bool> *giveUp)
{
    if (late(giveUp))
        return {};
    const QString aside = setAsideFolderOf(removal.session);
    const auto setAside = [&aside] { return !aside.isEmpty() && folderState(aside) != FolderState::absent; };
    bool settled = true;
    KeptLeftover left;
    if (setAside()) {
        // Begun before: Git's entry, then the folder.
        settled = finishSetAside(removal, aside, giveUp);
    } else if (folderState(removal.repo) == FolderState::absent) {
        // A repository that is gone took its entries with it, and no Git can
        // tell what the worktree holds: its folder stays as it is.
        Diagnostics::record(QStringLiteral("dropped the removal of worktree %1 from the record: its repository %2 is "
                                           "gone, and the folder stays as it is")
                                .arg(removal.worktree, removal.repo));
        if (folderState(removal.worktree) != FolderState::absent)
            left = {KeptBecause::gitFailed, removal.worktree, {}, {}, removal.worktree, {}, {}, false};
    } else {
        SessionWorktreeRemoval how;
        how.mayLose = removal.mayLose;
        how.acceptedAt = removal.acceptedAt;
        how.setAside = aside;
        how.giveUp = giveUp;
        const std::optional<KeptLeftover> taken =
            removeSessionWorktree(removal.repo, removal.worktree, removal.session, how);
        if (!taken) {
            Diagnostics::record(QStringLiteral("left the removal of worktree %1 on record: its repository was still "
                                               "busy when the quit's deadline passed")
                                    .arg(removal.worktree));
            return {};
        }
        left = *taken;
        if (left.kept == KeptBecause::nothing) {
            // Git's entry went after the rename: only the folder set aside is left.
            settled = deleteSetAside(removal, aside, giveUp);
        } else if (setAside()) {
            // Set aside, but Git kept its entry: what is there is what the
            // user agreed to lose.
            left = {};
            settled = finishSetAside(removal, aside, giveUp);
        } else if (!keepsForGood(left.kept)) {
            settled = false;
            Diagnostics::record(
                QStringLiteral("left the removal of worktree %1 on record for the next start").arg(removal.worktree) +
                (left.kept == KeptBecause::notSetAside ? QStringLiteral(": it could not be set aside (%1)").arg(left.where)
                                                       : QString()));
        }
    }
    if (settled)
        forgetConfirmedRemoval(removal.session);
    return left;
}

QStringList finishConfirmedRemovals(const QStringList &held, const std::atomic<bool> *giveUp)
{
    QStringList named;
    QSet<QString> setAside;
    for (const ConfirmedRemoval &removal : confirmedRemovals()) {
        named << QDir::cleanPath(removal.worktree);
        if (const QString canonical = QFileInfo(removal.worktree).canonicalFilePath(); !canonical.isEmpty())
            named << canonical;
        setAside.insert(setAsideFolderOf(removal.session));
        // Its session's file is still there: the removal was never carried
        // out, and the session keeps its worktree.
        if (std::any_of(held.begin(), held.end(), [&](const QString &h) { return sameLocation(h, removal.worktree); })) {
            forgetConfirmedRemoval(removal.session);
            continue;
        }
        finishConfirmedRemoval(removal, giveUp);
    }
    // A folder set aside holds only what a confirmed removal had begun to
    // delete, also when its record could not be read.
    const QString base = QFileInfo(worktreesBase()).canonicalFilePath();
    const QString records = confirmedRemovalsFolder();
    const QDir folder(base);
    const QStringList stray = base.isEmpty() ? QStringList()
                                             : folder.entryList({QLatin1String(setAsidePrefix) + QLatin1Char('*')},
                                                                QDir::AllEntries | QDir::Hidden | QDir::System);
    for (const QString &name : stray) {
        const QString path = folder.filePath(name);
        const std::optional<QUuid> session = parseUuid(name.mid(int(qstrlen(setAsidePrefix))));
        if (!session || setAside.contains(path) || late(giveUp))
            continue;
        // A removal confirmed since the records were read has its record.
        if (!records.isEmpty() && DurableFile::exists(recordPath(records, *session)))
            continue;
        if (removeTree(path))
            Diagnostics::record(QStringLiteral("deleted a removed worktree set aside without its record: ") + path);
    }
    return named;
}

QThreadPool *confirmedRemovalQueue()
{
    // The quit waits for it within its deadline; what is left then does not
    // hold up the process's end.
    static QThreadPool *const pool = BlockingWork::makeQueue(".worktree-removals", 8);
    return pool;
}

} // namespace quelvar::GitService
