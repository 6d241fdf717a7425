#include "platform/FileManager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace quelvar {

namespace {

FileManager *installed = nullptr;

void openFolderURL(const QString &folder)
{
    // Only a folder: a file URL of anything else could open or run it.
    if (QFileInfo(folder).isDir())
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

} // namespace

FileManager &FileManager::shared()
{
    static DesktopFileManager desktop;
    return installed ? *installed : desktop;
}

void FileManager::install(FileManager *fileManager)
{
    installed = fileManager;
}

QString DesktopFileManager::folderOf(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists() && !info.isDir())
        return info.absolutePath();
    return path;
}

void DesktopFileManager::showFolder(const QString &path)
{
    const QString folder = folderOf(path);
    if (folder.isEmpty())
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolderURL(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(serviceName), QLatin1String(objectPath),
                                                       QLatin1String(serviceName), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(folder).toString()} << QString();
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [folder](QDBusPendingCallWatcher *w) {
        if (w->isError())
            openFolderURL(folder);
        w->deleteLater();
    });
}

} // namespace quelvar
