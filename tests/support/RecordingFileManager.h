#pragma once

#include "platform/FileManager.h"

#include <QStringList>

namespace quelvar::test {

// Records what is handed to the file manager, installed as the shared one
// while it lives; nothing reaches the desktop.
class RecordingFileManager final : public FileManager {
public:
    RecordingFileManager() { FileManager::install(this); }
    ~RecordingFileManager() override { FileManager::install(nullptr); }
    void showFolder(const QString &folder) override { shown.append(folder); }
    void revealItem(const QString &path) override { revealed.append(path); }
    bool openFile(const QString &path) override
    {
        opened.append(path);
        return true;
    }
    QStringList shown, revealed, opened;
};

} // namespace quelvar::test
