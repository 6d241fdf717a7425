#include "support/ScratchHome.h"

#include "core/UserDefaults.h"

#include <QDir>

namespace quelvar::test {

ScratchHome::ScratchHome()
    : m_previousHome(qgetenv("QUELVAR_HOME")), m_previousSettings(qgetenv("QUELVAR_SETTINGS"))
{
    qputenv("QUELVAR_HOME", path().toLocal8Bit());
    qunsetenv("QUELVAR_SETTINGS");
}

ScratchHome::~ScratchHome()
{
    qputenv("QUELVAR_HOME", m_previousHome);
    if (m_previousSettings.isEmpty())
        qunsetenv("QUELVAR_SETTINGS");
    else
        qputenv("QUELVAR_SETTINGS", m_previousSettings);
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
