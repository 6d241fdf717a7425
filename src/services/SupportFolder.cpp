/*
 * Works out the per-user folder and creates it on demand, resetting it to owner-only on each use;
 * subfolder() goes through path(), so the root is prepared before anything inside it.
 */
#include "services/SupportFolder.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace quelvar {

namespace {

bool ensurePrivateFolder(const QString &path)
{
    QDir dir(path);
    if (!dir.exists() && !QDir().mkpath(path))
        return false;
    // Owner-only, whether we made it or found it.
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

QString SupportFolder::location()
{
    const QString home = qEnvironmentVariable("QUELVAR_HOME");
    // An empty variable counts as unset; a relative one is resolved against the working directory.
    if (!home.isEmpty())
        return QDir::cleanPath(QDir(home).absolutePath());
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir::cleanPath(base + QStringLiteral("/Quelvar"));
}

QString SupportFolder::path()
{
    const QString p = location();
    return ensurePrivateFolder(p) ? p : QString();
}

QString SupportFolder::subfolder(const QString &name)
{
    const QString root = path();
    // An empty root would make QDir resolve the name against the working directory.
    if (root.isEmpty())
        return {};
    const QString p = QDir(root).filePath(name);
    return ensurePrivateFolder(p) ? p : QString();
}

} // namespace quelvar
