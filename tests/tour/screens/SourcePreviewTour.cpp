/*
 * Builds the tour's pictures of the sheet that opens for a source reference: code, Markdown, an
 * image, a folder, a file of binary noise, and one sheet on top of another. A screen first writes
 * its sample files into the "quelvar" repository, then wraps a path in a SourceReference and hands
 * it to sheet(), which waits until the content has loaded. The files must be on disk before the
 * sheet is made, since loading starts from the path.
 */
#include "Tour.h"

#include "views/transcript/DirectoryPreview.h"
#include "views/transcript/SourceReferenceSheet.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QLinearGradient>
#include <QPainter>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

constexpr int sheetWidth = 1000;
constexpr int sheetHeight = 680;

// Makes the missing parent folders first, because QFile does not create them, and replaces a file
// that is already there. The QFile closes when the function returns, so the bytes are written out
// before a sheet reads them. The path is returned even if the file could not be opened.
QString writeFile(TourContext &c, const QString &relative, const QByteArray &bytes)
{
    const QString path = QDir(c.repositoryPath(QStringLiteral("quelvar"))).filePath(relative);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
    return path;
}

// Without start and end the reference means the whole file or folder and names no lines.
SourceReference reference(const QString &path, SourceReference::Kind kind = SourceReference::Kind::file,
                          std::optional<qint64> start = std::nullopt, std::optional<qint64> end = std::nullopt)
{
    SourceReference r;
    r.fileURL = QUrl::fromLocalFile(path);
    r.kind = kind;
    r.startLine = start;
    r.endLine = end;
    return r;
}

// Returns only after the wait for the body to leave its loading state, so that the picture does
// not show a sheet still loading.
SourceReferenceSheet *sheet(TourContext &c, const SourceReference &r)
{
    auto *made = new SourceReferenceSheet(r, c.repositoryPath(QStringLiteral("quelvar")), nullptr);
    c.waitFor([made] { return made->body() != SourceReferenceSheet::Body::loading; });
    return made;
}

const QByteArray sampleSource = R"(#include "core/Clock.h"

#include <QString>

namespace quelvar {

// Counts the words of a line; a word is a run of letters or digits.
int wordCount(const QString &line)
{
    int count = 0;
    bool inWord = false;
    for (const QChar c : line) {
        const bool letter = c.isLetterOrNumber();
        if (letter && !inWord)
            ++count;
        inWord = letter;
    }
    return count;
}

// "3 words", "1 word"
QString wordLabel(int count)
{
    return QStringLiteral("%1 word%2").arg(count).arg(count == 1 ? "" : "s");
}

static const double ratio = 3.14; /* close enough */

} // namespace quelvar
)";

// Also serves as the README.md of the folder and stacked screens.
const QByteArray sampleMarkdown = R"(# Release checklist

Before tagging a release, walk through these steps:

1. Run the whole suite with the sanitizers on.
2. Update `CHANGELOG.md` and the version in `CMakeLists.txt`.
3. Render the screens tour and look at **every** changed picture.

See [the build notes](src/main.cpp#L1) for the entry point.

```sh
bash scripts/screenshots.sh /tmp/shots
```
)";

QUELVAR_TOUR_SCREEN("transcript", "source-sheet-code", sheetWidth, sheetHeight, [](TourContext &c) -> QWidget * {
    const QString path = writeFile(c, QStringLiteral("src/core/WordCount.cpp"), sampleSource);
    return sheet(c, reference(path, SourceReference::Kind::file, 12, 20));
});

QUELVAR_TOUR_SCREEN("transcript", "source-sheet-markdown", sheetWidth, sheetHeight, [](TourContext &c) -> QWidget * {
    return sheet(c, reference(writeFile(c, QStringLiteral("RELEASING.md"), sampleMarkdown)));
});

QUELVAR_TOUR_SCREEN("transcript", "source-sheet-image", sheetWidth, sheetHeight, [](TourContext &c) -> QWidget * {
    QImage image(640, 400, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient gradient(0, 0, 640, 400);
    gradient.setColorAt(0, QColor(59, 104, 242));
    gradient.setColorAt(1, QColor(13, 158, 181));
    p.fillRect(image.rect(), gradient);
    // The painter has to finish before the image is saved. The fill covers the whole image, whose
    // pixels start out uninitialised.
    p.end();
    const QString path = QDir(c.repositoryPath(QStringLiteral("quelvar"))).filePath(QStringLiteral("banner.png"));
    image.save(path);
    return sheet(c, reference(path));
});

QUELVAR_TOUR_SCREEN("transcript", "source-sheet-folder", sheetWidth, sheetHeight, [](TourContext &c) -> QWidget * {
    writeFile(c, QStringLiteral("README.md"), sampleMarkdown);
    // Writing this file also creates the docs folder, so the listing has a subfolder next to its
    // files.
    writeFile(c, QStringLiteral("docs/guide.md"), "# Guide\n");
    writeFile(c, QStringLiteral("CMakeLists.txt"), "project(quelvar)\n");
    return sheet(c, reference(c.repositoryPath(QStringLiteral("quelvar")), SourceReference::Kind::directory));
});

QUELVAR_TOUR_SCREEN("transcript", "source-sheet-failure", sheetWidth, sheetHeight, [](TourContext &c) -> QWidget * {
    // The array holds a zero byte, so its length is taken from sizeof, less the closing zero: 10
    // bytes, and 500 after repeating. The space after the last escape matters, because the "ca" of
    // "cache" would otherwise be read as more hex digits.
    static const char noise[] = "\xff\xfe\x00\x81 cache";
    const QString path = writeFile(c, QStringLiteral("build/cache.bin"), QByteArray(noise, sizeof noise - 1).repeated(50));
    return sheet(c, reference(path));
});

QUELVAR_TOUR_SCREEN("transcript", "source-sheet-stacked", sheetWidth, sheetHeight, [](TourContext &c) -> QWidget * {
    const QString readme = writeFile(c, QStringLiteral("README.md"), sampleMarkdown);
    SourceReferenceSheet *folder =
        sheet(c, reference(c.repositoryPath(QStringLiteral("quelvar")), SourceReference::Kind::directory));
    // The listing has a loaded flag of its own, so it is waited for separately before an item in
    // it is opened.
    c.waitFor([folder] { return folder->directoryPreview()->isLoaded(); });
    folder->openDirectoryItem(QUrl::fromLocalFile(readme));
    SourceReferenceSheet *top = folder->linkedSheet();
    if (!top)
        return folder;
    // The sheet on top, drawn inside the one below for the picture.
    c.waitFor([top] { return top->body() != SourceReferenceSheet::Body::loading; });
    // Qt::Widget makes the sheet a child drawn inside the folder sheet instead of a window.
    // setParent() also hides it, hence the show() below.
    top->setParent(folder, Qt::Widget);
    // Leaves 80 at the sides, 70 above and 40 below: a sheet of 840 by 570 at (80, 70), with the
    // lower one visible around it.
    top->setGeometry(QRect(QPoint(0, 0), QSize(sheetWidth, sheetHeight)).adjusted(80, 70, -80, -40));
    auto *shadow = new QGraphicsDropShadowEffect(top);
    shadow->setBlurRadius(40);
    shadow->setOffset(0, 8);
    shadow->setColor(QColor(0, 0, 0, 90));
    top->setGraphicsEffect(shadow);
    top->show();
    return folder;
});

} // namespace
