#pragma once

#include <QDBusConnection>
#include <QString>
#include <QUrl>

#include <functional>

namespace quelvar {

// The desktop's file manager and default applications. Nothing handed here
// is ever run: folders are shown, items are selected in their folder, and a
// file opens only in the application the desktop picks for documents of its
// kind.
class FileManager {
public:
    virtual ~FileManager() = default;

    // Shows `folder`, selected in its parent where the file manager can. A
    // path naming a file shows the folder that holds it.
    virtual void showFolder(const QString &folder) = 0;

    // Selects `path` (a file or a folder) in a file manager window; where no
    // file manager answers, opens the folder that holds it. A replacement
    // that leaves this out ignores it.
    virtual void revealItem(const QString &path) { (void)path; }

    // Opens the local file `path` with the desktop's default application for
    // its kind. False, and nothing opened, for anything but an existing
    // regular file that cannot run: a folder, a program (executable bit) or
    // a desktop launcher.
    virtual bool openFile(const QString &path)
    {
        (void)path;
        return false;
    }

    // The installed file manager, else the desktop's.
    static FileManager &shared();
    // Replaces the shared file manager (tests); null puts the desktop's back.
    static void install(FileManager *fileManager);
};

// The desktop's: the file manager's ShowItems call on the session bus
// (org.freedesktop.FileManager1), else a folder opened through the desktop's
// URL handler; files through the same handler.
class DesktopFileManager final : public FileManager {
public:
    static constexpr const char *serviceName = "org.freedesktop.FileManager1";
    static constexpr const char *objectPath = "/org/freedesktop/FileManager1";

    // Hands a URL to the desktop (DesktopHandOver::openUrl by default).
    using UrlOpener = std::function<bool(const QUrl &)>;

    explicit DesktopFileManager(QDBusConnection bus = QDBusConnection::sessionBus(), UrlOpener openUrl = {});

    void showFolder(const QString &folder) override;
    void revealItem(const QString &path) override;
    bool openFile(const QString &path) override;

    // The folder `path` stands for: itself unless it names a file, then the
    // folder holding it.
    static QString folderOf(const QString &path);
    // Whether `path` is a file that opening cannot run (see openFile).
    static bool isOpenableDocument(const QString &path);

private:
    // ShowItems for `url`; `fallback` runs when the call fails.
    void showItems(const QString &url, std::function<void()> fallback);
    // Opens `folder` through the URL handler when it is one.
    std::function<void()> folderOpener(const QString &folder) const;

    QDBusConnection m_bus;
    UrlOpener m_openUrl;
};

} // namespace quelvar
