/*
 * Loads a referenced file for preview and returns text, raw bytes or a failure message. read
 * checks the path, reads it under a size cap and decodes it as UTF-8; for files other than
 * Markdown it also prepares a numbered, coloured document with the focused lines. The other
 * functions derive facts from a reference or path, such as its subtitle or whether it lies in a
 * folder.
 */
#include "views/transcript/SourcePreview.h"

#include "views/transcript/SourceTextView.h"
#include "protocol/TextLimits.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelvar::SourcePreview {

namespace {

SourcePreview::Loaded failed(const QString &message)
{
    Loaded loaded;
    loaded.kind = Loaded::Kind::failed;
    loaded.message = message;
    return loaded;
}

// Reads at most sizeCap + 1 bytes of a regular file. Opened without
// waiting (a FIFO swapped in after the check cannot hold the thread), then
// checked on the open descriptor.
std::optional<QByteArray> readCapped(const QString &path, bool &tooLarge)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    if (info.st_size > sizeCap) {
        ::close(fd);
        tooLarge = true;
        return std::nullopt;
    }
    QByteArray bytes;
    // The extra byte lets end of file show without growing the buffer: a 10-byte file gets 11
    // bytes, the first full read fills 10 and the next returns 0.
    bytes.resize(std::min<qint64>(info.st_size, sizeCap) + 1);
    qint64 filled = 0;
    // The file may have grown since: never more than the cap and one byte.
    while (filled < sizeCap + 1) {
        // A full buffer doubles, but stops at one byte past the cap, which is enough to tell that
        // the file is too large.
        if (filled == bytes.size())
            bytes.resize(std::min<qint64>(bytes.size() * 2, sizeCap + 1));
        const ssize_t n = ::read(fd, bytes.data() + filled, size_t(bytes.size() - filled));
        // A read interrupted by a signal is tried again rather than counted as a failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        filled += n;
    }
    ::close(fd);
    if (filled > sizeCap) {
        tooLarge = true;
        return std::nullopt;
    }
    // Drops the unused tail, which would otherwise reach the decoder as part of the file.
    bytes.truncate(filled);
    return bytes;
}

} // namespace

std::function<void()> &readHook()
{
    static std::function<void()> hook;
    return hook;
}

Loaded read(const SourceReference &reference)
{
    // The hook runs on the calling thread before the file is touched; an empty one is skipped.
    if (const auto &hook = readHook())
        hook();
    const QString path = reference.fileURL.toLocalFile();
    // Only a regular file, links followed; nothing else is opened.
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return failed(unreadableMessage);
    if (info.st_size > sizeCap)
        return failed(tooLargeMessage);
    bool tooLarge = false;
    const std::optional<QByteArray> bytes = readCapped(path, tooLarge);
    if (!bytes)
        return failed(tooLarge ? tooLargeMessage : unreadableMessage);

    // Stateless makes a sequence cut off at the end of the data an error instead of holding it
    // back for a further call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(*bytes);
    Loaded loaded;
    // Bytes that are not valid UTF-8 are labelled an image without a look at their format, so
    // whoever displays them must cope with data that does not decode as one.
    if (decoder.hasError()) {
        loaded.kind = Loaded::Kind::image;
        loaded.bytes = *bytes;
        return loaded;
    }
    loaded.kind = Loaded::Kind::text;
    if (!isMarkdown(reference.fileURL)) {
        // Shown unwrapped: a line that goes on and on is shown by its first
        // screens, the lines where they are.
        loaded.numbered = SourceSyntax::fileText(text::withLongLinesCut(text), QFileInfo(path).suffix(),
                                                 focusedLines(reference));
        loaded.document = SourceTextView::prepareDocument(loaded.numbered->colored.text);
    }
    // Moved only now because the block above still reads it. It keeps long lines whole, unlike the
    // numbered version.
    loaded.text = std::move(text);
    return loaded;
}

bool isMarkdown(const QUrl &fileURL)
{
    static const QStringList extensions{QStringLiteral("md"), QStringLiteral("markdown"), QStringLiteral("mdown"),
                                        QStringLiteral("mkdn")};
    // Only the last suffix counts, in either case: "NOTES.MD" and "a.b.md" match, "a.md.txt" does
    // not.
    return extensions.contains(QFileInfo(fileURL.toLocalFile()).suffix().toLower());
}

std::optional<SourceSyntax::LineRange> focusedLines(const SourceReference &reference)
{
    if (!reference.startLine)
        return std::nullopt;
    // A missing end line gives a range of one line: start 12 alone becomes 12 to 12.
    return SourceSyntax::LineRange{*reference.startLine, reference.endLine.value_or(*reference.startLine)};
}

QString subtitle(const SourceReference &reference)
{
    if (reference.kind == SourceReference::Kind::directory)
        return QStringLiteral("Folder");
    if (!reference.startLine)
        return QStringLiteral("Full file");
    if (!reference.endLine || *reference.endLine == *reference.startLine)
        return QStringLiteral("Line %1").arg(*reference.startLine);
    return QStringLiteral("Lines %1–%2").arg(*reference.startLine).arg(*reference.endLine);
}

bool liesInside(const QString &path, const QString &folder)
{
    // Canonical paths have links and ".." resolved and are empty for a path that does not exist,
    // so a missing file or folder yields false.
    const QString real = QFileInfo(path).canonicalFilePath();
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (real.isEmpty() || root.isEmpty())
        return false;
    // The slash keeps "/src/app2" from counting as inside "/src/app"; the root "/" already ends in
    // one. The folder counts as inside itself.
    return real == root || real.startsWith(root.endsWith(u'/') ? root : root + u'/');
}

} // namespace quelvar::SourcePreview
