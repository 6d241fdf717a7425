/*
 * Chooses between an INI file named by the environment and the platform's native store. The
 * variables are read again on each call, so a change to them affects the next open.
 */
#include "core/UserDefaults.h"

#include <QDir>

namespace quelvar {

namespace {

QString overrideFile()
{
    // Checked first, so it also works without QUELVAR_HOME; an empty value counts as unset.
    const QString explicitFile = qEnvironmentVariable("QUELVAR_SETTINGS");
    if (!explicitFile.isEmpty())
        return explicitFile;
    const QString home = qEnvironmentVariable("QUELVAR_HOME");
    if (!home.isEmpty())
        return QDir(home).filePath(QStringLiteral("settings.ini"));
    return {};
}

} // namespace

std::unique_ptr<QSettings> openUserDefaults()
{
    const QString file = overrideFile();
    if (!file.isEmpty())
        return std::make_unique<QSettings>(file, QSettings::IniFormat);
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("Quelvar"), QStringLiteral("Quelvar"));
}

QString userDefaultsLocation()
{
    return openUserDefaults()->fileName();
}

} // namespace quelvar
