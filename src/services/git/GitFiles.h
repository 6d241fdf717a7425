#pragma once

#include <QString>

namespace quelvar::GitService::detail {

enum class Removal {
    removed, // the file was there and is gone now
    absent,  // there was nothing to remove
    failed,  // it could not be removed, or it is a folder
};

// Removes one file (a symbolic link itself, never its target) at an absolute
// path that safeFilePath() gave. Folders are never removed.
Removal removeSingleFile(const QString &absolutePath);

} // namespace quelvar::GitService::detail
