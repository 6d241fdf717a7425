/*
 * Turns a link from a message into a file or folder inside a working folder, with an optional line
 * range. The resolve overloads narrow their input from variant to URL to text, and the text one
 * does the work. It has parse split off the range, builds candidate paths, and returns the first
 * that passes the containment checks and previewKind. Nothing is cached, so each call looks at the
 * disk again.
 */
#include "core/SourceReference.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <unistd.h>

namespace quelvar {

namespace {

// The decimal numbers of `rest` split at "-", leaving out empty pieces and
// pieces that do not fit a 64-bit integer.
QList<std::int64_t> readNumbers(const QString &rest)
{
    QList<std::int64_t> numbers;
    const auto pieces = rest.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    for (const QString &piece : pieces) {
        bool ok = false;
        const qlonglong value = piece.toLongLong(&ok, 10);
        if (ok)
            numbers.append(value);
    }
    return numbers;
}

// Applies one line-range pattern. Returns false when it did not match.
bool applyRange(const QString &text, const QRegularExpression &pattern, qsizetype prefixLength,
                SourceReference::Parsed &out)
{
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return false;
    // Dropping the prefix ("#L" is 2 long, ":" is 1) and turning "-L" into "-" brings both
    // notations to one form: "#L12-L20" becomes "12-20".
    QString rest = match.captured(0).mid(prefixLength);
    rest.replace(QStringLiteral("-L"), QStringLiteral("-"));
    const QList<std::int64_t> numbers = readNumbers(rest);
    // The pattern matched but no number fits 64 bits. The suffix then stays part of the path, and
    // returning true stops the next pattern from being tried.
    if (numbers.isEmpty()) {
        out.path = text;
        return true;
    }
    out.path = text.left(match.capturedStart(0));
    out.startLine = numbers.first();
    // A single number is both first and last, so "a.ts:12" gives 12 to 12.
    out.endLine = std::max(numbers.first(), numbers.last());
    return true;
}

bool isReadable(const QString &path)
{
    return ::access(QFile::encodeName(path).constData(), R_OK) == 0;
}

// The link as text, or none for a URL this cannot open.
std::optional<QString> linkText(const QUrl &link)
{
    // Keeps the fragment in the text, so parse can still read a range such as "#L12".
    if (link.scheme().isEmpty())
        return link.toString();
    if (link.scheme() != QLatin1String("file"))
        return std::nullopt;
    return link.path();
}

bool isInside(const QString &path, const QString &root)
{
    if (path == root)
        return true;
    // The closing slash keeps "/repo" from accepting "/repo2/a.ts". A root of "/" already ends in
    // one.
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return path.startsWith(prefix);
}

} // namespace

QString SourceReference::id() const
{
    const QString path = fileURL.path();
    if (kind == Kind::directory)
        return path + QStringLiteral(":directory");
    if (!startLine)
        return path + QStringLiteral(":full");
    return path + QLatin1Char(':') + QString::number(*startLine) + QLatin1Char('-')
           + QString::number(endLine.value_or(*startLine));
}

SourceReference::Parsed SourceReference::parse(const QString &input)
{
    static const QRegularExpression hashRange(QStringLiteral("#L(\\d+)(?:-L?(\\d+))?$"));
    static const QRegularExpression colonRange(QStringLiteral(":(\\d+)(?:-(\\d+))?$"));

    QString text = input;
    if (text.startsWith(QLatin1String("file://"))) {
        // path() decodes percent escapes, so "%20" becomes a space before the range is looked for.
        // An invalid URL is parsed as plain text.
        const QUrl url(text, QUrl::StrictMode);
        if (url.isValid())
            text = url.path();
    }
    Parsed out;
    if (applyRange(text, hashRange, 2, out) || applyRange(text, colonRange, 1, out))
        return out;
    out.path = text;
    return out;
}

std::optional<SourceReference::Kind> SourceReference::previewKind(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists() || !isReadable(path))
        return std::nullopt;
    return info.isDir() ? Kind::directory : Kind::file;
}

std::optional<SourceReference> SourceReference::resolve(const QString &link, const QUrl &folder)
{
    const Parsed parsed = parse(link);
    const QString root = QDir::cleanPath(folder.toLocalFile());
    // toLocalFile() is empty for a URL that is not a local file. A relative root would make the
    // checks below depend on the current directory.
    if (root.isEmpty() || !QDir::isAbsolutePath(root))
        return std::nullopt;

    QStringList candidates;
    if (parsed.path.startsWith(QLatin1Char('/'))) {
        candidates << QDir::cleanPath(parsed.path);
    } else {
        // The folder comes first, then the current directory, whose candidate counts only if it
        // also lies in the folder. With folder "/repo" and current directory "/repo/sub", "a.ts"
        // is tried as "/repo/a.ts", then "/repo/sub/a.ts".
        candidates << QDir::cleanPath(root + QLatin1Char('/') + parsed.path)
                   << QDir::cleanPath(QDir::currentPath() + QLatin1Char('/') + parsed.path);
    }

    // A candidate must lie inside the folder both as written (after "." and
    // ".." are resolved) and with symbolic links resolved, so a link inside
    // the folder cannot reach a file outside it.
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty())
        return std::nullopt;

    for (const QString &candidate : std::as_const(candidates)) {
        if (!isInside(candidate, root))
            continue;
        // Resolved paths are compared with the resolved root, since the folder may itself be
        // reached through a link. An empty result means the candidate does not exist.
        const QString canonical = QFileInfo(candidate).canonicalFilePath();
        if (canonical.isEmpty() || !isInside(canonical, canonicalRoot))
            continue;
        const std::optional<Kind> kind = previewKind(candidate);
        if (!kind)
            continue;
        // Uses the path as written, so a symbolic link keeps its own name in the reference.
        return SourceReference{QUrl::fromLocalFile(candidate), parsed.startLine, parsed.endLine, *kind};
    }
    return std::nullopt;
}

std::optional<SourceReference> SourceReference::resolve(const QUrl &link, const QUrl &folder)
{
    const std::optional<QString> text = linkText(link);
    if (!text)
        return std::nullopt;
    return resolve(*text, folder);
}

std::optional<SourceReference> SourceReference::resolve(const QVariant &link, const QUrl &folder)
{
    // Comparing exact types avoids QVariant's conversions, which would turn a number into text.
    if (link.metaType() == QMetaType::fromType<QUrl>())
        return resolve(link.toUrl(), folder);
    if (link.metaType() == QMetaType::fromType<QString>())
        return resolve(link.toString(), folder);
    return std::nullopt;
}

size_t qHash(const SourceReference &reference, size_t seed) noexcept
{
    // Hashing has_value() beside the value tells an unset line from a stored -1. The fields are
    // those operator== compares.
    return qHashMulti(seed, reference.fileURL, reference.startLine.value_or(-1),
                      reference.startLine.has_value(), reference.endLine.value_or(-1),
                      reference.endLine.has_value(), static_cast<int>(reference.kind));
}

} // namespace quelvar
