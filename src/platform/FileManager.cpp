#include "platform/FileManager.h"

#include "platform/DesktopHandOver.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace quelvar {

namespace {

FileManager *installed = nullptr;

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

DesktopFileManager::DesktopFileManager(QDBusConnection bus, UrlOpener openUrl)
    : m_bus(std::move(bus)), m_openUrl(std::move(openUrl))
{
    if (!m_openUrl)
        m_openUrl = [](const QUrl &url) { return DesktopHandOver::openUrl(url); };
}

QString DesktopFileManager::folderOf(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists() && !info.isDir())
        return info.absolutePath();
    return path;
}

bool DesktopFileManager::isOpenableDocument(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    // The link's target decides: a link to a program is a program.
    const QFileInfo target(info.canonicalFilePath());
    if (!target.exists() || !target.isFile() || target.isExecutable())
        return false;
    // A launcher runs the program it names whatever its own mode.
    return target.suffix().compare(QLatin1String("desktop"), Qt::CaseInsensitive) != 0;
}

std::function<void()> DesktopFileManager::folderOpener(const QString &folder) const
{
    // Only a folder: a file URL of anything else could open or run it. The
    // opener is copied: the call may end after this object went.
    return [open = m_openUrl, folder] {
        if (QFileInfo(folder).isDir())
            open(QUrl::fromLocalFile(folder));
    };
}

void DesktopFileManager::showItems(const QString &url, std::function<void()> fallback)
{
    if (!m_bus.isConnected()) {
        fallback();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(serviceName), QLatin1String(objectPath),
                                                       QLatin1String(serviceName), QStringLiteral("ShowItems"));
    call << QStringList{url} << QString();
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [fallback = std::move(fallback)](QDBusPendingCallWatcher *w) {
                         if (w->isError())
                             fallback();
                         w->deleteLater();
                     });
}

void DesktopFileManager::showFolder(const QString &path)
{
    const QString folder = folderOf(path);
    if (folder.isEmpty())
        return;
    showItems(QUrl::fromLocalFile(folder).toString(), folderOpener(folder));
}

void DesktopFileManager::revealItem(const QString &path)
{
    if (path.isEmpty())
        return;
    const QString item = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // Selecting an item never opens it; without a file manager the folder
    // holding it opens instead.
    const QString holder = QFileInfo(item).absolutePath();
    showItems(QUrl::fromLocalFile(item).toString(), folderOpener(holder));
}

bool DesktopFileManager::openFile(const QString &path)
{
    if (!isOpenableDocument(path))
        return false;
    return m_openUrl(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
}

} // namespace quelvar
