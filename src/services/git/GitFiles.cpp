#include "services/git/GitFiles.h"
#include "services/git/GitService.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace quelvar::GitService {

std::optional<QString> safeFilePath(const QString &folder, const QString &relative)
{
    if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')) || relative.contains(QChar(u'\0')))
        return std::nullopt;
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty())
        return std::nullopt;
    const QString rootPrefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');

    // Lexically inside the folder, and not the folder itself.
    const QString cleaned = QDir::cleanPath(rootPrefix + relative);
    if (!cleaned.startsWith(rootPrefix) || cleaned.size() == rootPrefix.size())
        return std::nullopt;

    const QFileInfo info(cleaned);
    const QString name = info.fileName();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return std::nullopt;

    // The parent, with symbolic links resolved, must stay inside the folder:
    // a link inside the repository must not lead a deletion out of it.
    const QString parent = QFileInfo(info.path()).canonicalFilePath();
    if (parent.isEmpty()) {
        // The parent folder is gone, so the file is gone too: the lexical
        // path names nothing that could be removed.
        return cleaned;
    }
    if (parent != root && !parent.startsWith(rootPrefix))
        return std::nullopt;
    return (parent.endsWith(QLatin1Char('/')) ? parent : parent + QLatin1Char('/')) + name;
}

namespace detail {

Removal removeSingleFile(const QString &absolutePath)
{
    const QByteArray path = QFile::encodeName(absolutePath);
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return (errno == ENOENT || errno == ENOTDIR) ? Removal::absent : Removal::failed;
    if (S_ISDIR(st.st_mode))
        return Removal::failed;
    if (::unlink(path.constData()) != 0)
        return errno == ENOENT ? Removal::absent : Removal::failed;
    return Removal::removed;
}

} // namespace detail

} // namespace quelvar::GitService
