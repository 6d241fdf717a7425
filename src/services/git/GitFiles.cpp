#include "services/git/GitFiles.h"
#include "services/git/GitService.h"
#include "services/git/GitTool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QSet>

#include <cerrno>
#include <cstdlib>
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
    return removeSingleFile(QFile::encodeName(absolutePath));
}

Removal removeSingleFile(const QByteArray &path)
{
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return (errno == ENOENT || errno == ENOTDIR) ? Removal::absent : Removal::failed;
    if (S_ISDIR(st.st_mode))
        return Removal::failed;
    if (::unlink(path.constData()) != 0)
        return errno == ENOENT ? Removal::absent : Removal::failed;
    return Removal::removed;
}

namespace {

// The path with every symbolic link resolved; nothing when it does not exist.
std::optional<QByteArray> resolved(const QByteArray &path)
{
    char *real = ::realpath(path.constData(), nullptr);
    if (!real)
        return std::nullopt;
    QByteArray answer(real);
    std::free(real);
    return answer;
}

QByteArray withSlash(const QByteArray &folder)
{
    return folder.endsWith('/') ? folder : folder + '/';
}

} // namespace

std::optional<QByteArray> safeFilePath(const QString &folder, const QByteArray &relative)
{
    if (relative.isEmpty() || relative.startsWith('/') || relative.contains('\0'))
        return std::nullopt;
    for (const QByteArray &part : relative.split('/')) {
        if (part.isEmpty() || part == "." || part == "..")
            return std::nullopt;
    }
    const std::optional<QByteArray> root = resolved(QFile::encodeName(folder));
    if (!root)
        return std::nullopt;
    const QByteArray rootPrefix = withSlash(*root);
    const qsizetype slash = relative.lastIndexOf('/');
    if (slash < 0)
        return rootPrefix + relative;
    // The parent, with symbolic links resolved, must stay inside the folder.
    const std::optional<QByteArray> parent = resolved(rootPrefix + relative.left(slash));
    if (!parent) {
        // The parent folder is gone, so the file is gone too.
        return rootPrefix + relative;
    }
    if (*parent != *root && !parent->startsWith(rootPrefix))
        return std::nullopt;
    return withSlash(*parent) + relative.mid(slash + 1);
}

std::optional<QByteArray> gitPathNamed(const QString &folder, const QString &shown)
{
    if (!shown.contains(QChar::ReplacementCharacter))
        return shown.toUtf8();
    QSet<QByteArray> matches;
    const QList<QList<QByteArray>> listings{
        {"ls-files", "-z", "--cached", "--others", "--exclude-standard"},
        {"ls-tree", "-r", "-z", "--name-only", "HEAD"},
    };
    for (const QList<QByteArray> &listing : listings) {
        const Shell::RawResult r = GitTool::runRaw(folder, listing);
        if (r.status != 0)
            continue;
        for (const QByteArray &path : GitTool::nulSeparated(r.stdout)) {
            if (GitTool::displayPath(path) == shown)
                matches.insert(path);
        }
    }
    if (matches.size() != 1)
        return std::nullopt;
    return *matches.cbegin();
}

} // namespace detail

} // namespace quelvar::GitService
