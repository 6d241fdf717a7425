/*
 * Looks for a usable agent by running candidates in order of preference and returning the first
 * that answers `--version` with exit code 0. candidates() turns a Places value into the ordered
 * list, resolve() probes the override, that list and finally the output of `which`, and works() is
 * the test applied to all three. The async forms hand the same blocking functions to Shell's
 * worker pool and await the future.
 */
#include "services/CodexLocator.h"

#include "services/Shell.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

namespace quelvar {

namespace {

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// Turns a pool future into a task. The future is a by-value parameter, so it lives in the
// coroutine's frame until the result is there.
QCoro::Task<std::optional<QString>> awaitPath(QFuture<std::optional<QString>> future)
{
    co_return co_await future;
}

} // namespace

CodexLocator::Places CodexLocator::systemPlaces()
{
    Places places;
    // applicationDirPath() needs an application object; without one the folder stays empty and
    // bundledCandidates() returns nothing.
    if (QCoreApplication::instance())
        places.resourcesDir = QCoreApplication::applicationDirPath();
    places.homeDir = QDir::homePath();
    return places;
}

QStringList CodexLocator::bundledCandidates(const Places &places)
{
    if (places.resourcesDir.isEmpty())
        return {};
    const QDir resources(places.resourcesDir);
    return {resources.filePath(QStringLiteral("runtime/codex")), resources.filePath(QStringLiteral("agent/codex"))};
}

QStringList CodexLocator::candidates(const Places &places)
{
    QStringList list = bundledCandidates(places);
    list << QStringLiteral("/home/linuxbrew/.linuxbrew/bin/codex")
         << QStringLiteral("/usr/local/bin/codex");
    if (!places.homeDir.isEmpty()) {
        // Each entry starts with "/" because it is appended directly to the home folder, which
        // QDir::homePath() gives without a trailing slash unless it is the root.
        for (const char *relative : {"/.local/bin/codex", "/.codex/bin/codex", "/.bun/bin/codex",
                                     "/.npm-global/bin/codex"})
            list << places.homeDir + QLatin1String(relative);
    }
    return list;
}

std::optional<QString> CodexLocator::resolve(const std::optional<QString> &overridePath, const Places &places)
{
    return resolve(overridePath, candidates(places), places.whichPath);
}

// Runs the probes one after another and stops at the first success, so the order of `candidates`
// decides which copy wins when several work.
std::optional<QString> CodexLocator::resolve(const std::optional<QString> &overridePath,
                                             const QStringList &candidates, const QString &whichPath)
{
    if (overridePath && !overridePath->isEmpty() && works(*overridePath))
        return *overridePath;
    for (const QString &candidate : candidates) {
        if (works(candidate))
            return candidate;
    }
    const Shell::Result which = Shell::runBlocking(whichPath, {QStringLiteral("codex")});
    // `which` ends its output with a line break, which would otherwise become part of the path.
    // Its answer still has to pass works() like any other candidate.
    const QString found = which.stdout.trimmed();
    if (which.status == 0 && !found.isEmpty() && works(found))
        return found;
    return std::nullopt;
}

bool CodexLocator::works(const QString &path)
{
    // The file check comes first, so no process is started for a path that does not exist or is a
    // folder.
    return isExecutableFile(path) && Shell::runBlocking(path, {QStringLiteral("--version")}).status == 0;
}

std::optional<QString> CodexLocator::version(const QString &path)
{
    const Shell::Result r = Shell::runBlocking(path, {QStringLiteral("--version")});
    if (r.status != 0)
        return std::nullopt;
    return r.stdout.trimmed();
}

QCoro::Task<std::optional<QString>> CodexLocator::resolveAsync(std::optional<QString> overridePath, Places places)
{
    // The arguments are moved into the lambda because the job runs on another thread, after this
    // function may have returned.
    return awaitPath(QtConcurrent::run(Shell::workerPool(), [overridePath = std::move(overridePath),
                                                             places = std::move(places)] {
        return resolve(overridePath, places);
    }));
}

QCoro::Task<std::optional<QString>> CodexLocator::versionAsync(QString path)
{
    return awaitPath(QtConcurrent::run(Shell::workerPool(), [path = std::move(path)] { return version(path); }));
}

} // namespace quelvar
