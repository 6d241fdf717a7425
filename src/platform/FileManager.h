#pragma once

#include <QString>

namespace quelvar {

// Shows a folder in the desktop's file manager. Only folders are handed on:
// a path naming a file shows the folder that holds it, and nothing is ever
// opened or run.
class FileManager {
public:
    virtual ~FileManager() = default;

    // Shows `folder`, selected in its parent where the file manager can.
    virtual void showFolder(const QString &folder) = 0;

    // The installed file manager, else the desktop's.
    static FileManager &shared();
    // Replaces the shared file manager (tests); null puts the desktop's back.
    static void install(FileManager *fileManager);
};

// The desktop's: the file manager's ShowItems call on the session bus
// (org.freedesktop.FileManager1), else the folder itself opened through the
// desktop's URL handler.
class DesktopFileManager final : public FileManager {
public:
    static constexpr const char *serviceName = "org.freedesktop.FileManager1";
    static constexpr const char *objectPath = "/org/freedesktop/FileManager1";

    void showFolder(const QString &folder) override;

    // The folder `path` stands for: itself unless it names a file, then the
    // folder holding it.
    static QString folderOf(const QString &path);
};

} // namespace quelvar
