#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace quelvar::GitService::detail {

enum class Removal {
    removed, // the file was there and is gone now
    absent,  // there was nothing to remove
    failed,  // it could not be removed, or it is a folder
};

// Removes one file (a symbolic link itself, never its target) at an absolute
// path that safeFilePath() gave. Folders are never removed.
Removal removeSingleFile(const QString &absolutePath);
Removal removeSingleFile(const QByteArray &absolutePath);

// safeFilePath() for a path as Git names it, bytes that need not be UTF-8:
// each part a name (no empty part, "." or ".."). The answer is bytes too.
std::optional<QByteArray> safeFilePath(const QString &folder, const QByteArray &relative);

// The path of `folder`'s repository that reads as `shown`, a path that came
// from Git's output as text: `shown` itself when it holds no replacement
// character; else the one path of the index, HEAD or the untracked files whose
// name, not valid UTF-8, reads that way. Nothing when none does or several do.
std::optional<QByteArray> gitPathNamed(const QString &folder, const QString &shown);

} // namespace quelvar::GitService::detail
