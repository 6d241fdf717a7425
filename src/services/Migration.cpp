/*
 * Brings folders and settings from an earlier layout into the current one, guarded by a marker in
 * the user defaults. The marker is read first; if unset, the folder moves run, then the settings
 * copy, and only the moves decide whether the marker is written. Each step skips what is already
 * at its destination, so a repeated run picks up where a failed one stopped.
 */
#include "services/Migration.h"

#include "core/UserDefaults.h"
#include "services/SupportFolder.h"

#include <QDir>
#include <QFileInfo>

namespace quelvar::Migration {

namespace {

const char *const settingsKeys[] = {
    "selectedModelID", "sandboxMode",  "wireAPI",           "approvalPolicy", "engineKind",
    "isolateSessions", "appearance",   "codexPathOverride", "repositories",
};

bool exists(const QString &path)
{
    // A plain path test: a file counts as much as a folder, and so does a
    // dangling symbolic link.
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

// Moves `from` to `to` when only `from` exists. False when the move was
// needed and failed.
bool moveIfOnlySourceExists(const QString &from, const QString &to)
{
    // With both present, the source stays where it is and the result is still true, so leftovers
    // never hold back the marker.
    if (exists(to) || !exists(from))
        return true;
    return QDir().rename(from, to);
}

} // namespace

Locations standardLocations()
{
    Locations l;
    l.current = SupportFolder::location();
    l.applicationSupport = QFileInfo(l.current).absolutePath();
    l.defaults = [] { return openUserDefaults(); };
    l.earlierSuite = []() -> std::unique_ptr<QSettings> {
        const QString home = qEnvironmentVariable("QUELVAR_HOME");
        if (!home.isEmpty()) {
            // The suite file sits beside the home folder: /tmp/q/home gives
            // /tmp/q/app.quelvar.desktop.ini. Without cleanPath a trailing slash would make
            // absolutePath return the home folder itself.
            const QString file = QFileInfo(QDir::cleanPath(home)).absolutePath() + QLatin1Char('/') +
                                 QLatin1String(earlierSuiteName) + QStringLiteral(".ini");
            return std::make_unique<QSettings>(file, QSettings::IniFormat);
        }
        return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                           QLatin1String(earlierSuiteName));
    };
    return l;
}

bool migrateAppSupport(const Locations &l)
{
    const QString earlier = QDir(l.applicationSupport).filePath(QLatin1String(earlierFolderName));
    bool ok = moveIfOnlySourceExists(earlier, l.current);
    // Checked after the first move, so a folder just brought over gets its inner rename in the
    // same run.
    if (exists(l.current)) {
        const QDir current(l.current);
        ok = moveIfOnlySourceExists(current.filePath(QStringLiteral("codex-home")),
                                    current.filePath(QStringLiteral("agent-home"))) &&
             ok;
    }
    return ok;
}

void migrateSettings(const Locations &l)
{
    auto earlier = l.earlierSuite ? l.earlierSuite() : nullptr;
    if (!earlier || earlier->status() != QSettings::NoError)
        return;
    auto defaults = l.defaults();
    for (const char *key : settingsKeys) {
        const QString k = QLatin1String(key);
        // A value already in the defaults wins, so a retry cannot overwrite a setting changed
        // since the last attempt.
        if (defaults->contains(k) || !earlier->contains(k))
            continue;
        defaults->setValue(k, earlier->value(k));
    }
}

bool runIfNeeded(const Locations &l)
{
    if (l.defaults()->value(QLatin1String(markerKey), false).toBool())
        return true;
    const bool moved = migrateAppSupport(l);
    migrateSettings(l);
    if (!moved)
        return false;
    l.defaults()->setValue(QLatin1String(markerKey), true);
    return true;
}

bool runIfNeeded()
{
    return runIfNeeded(standardLocations());
}

} // namespace quelvar::Migration
