/*
 * Points the application's support folder into a temporary directory for the life of the object.
 * The destructor body runs before m_dir is destroyed, so the environment is changed back while the
 * folder is still there.
 */
#include "support/ScratchHome.h"

#include "core/UserDefaults.h"
#include "support/Environment.h"

#include <QDir>

namespace quelvar::test {

ScratchHome::ScratchHome()
    : m_previousHome(qgetenv("QUELVAR_HOME")), m_previousSettings(qgetenv("QUELVAR_SETTINGS"))
{
    changeEnvironment("QUELVAR_HOME", path().toLocal8Bit());
    changeEnvironment("QUELVAR_SETTINGS", std::nullopt);
}

ScratchHome::~ScratchHome()
{
    changeEnvironment("QUELVAR_HOME", m_previousHome);
    // qgetenv gives an empty array for an unset variable, so an empty former value is passed on as
    // nullopt.
    changeEnvironment("QUELVAR_SETTINGS",
                      m_previousSettings.isEmpty() ? std::nullopt : std::optional(m_previousSettings));
}

QString ScratchHome::path() const
{
    return QDir(m_dir.path()).filePath(QStringLiteral("support"));
}

QString ScratchHome::filePath(const QString &relative) const
{
    return QDir(path()).filePath(relative);
}

std::unique_ptr<QSettings> ScratchHome::settings() const
{
    return openUserDefaults();
}

} // namespace quelvar::test
