/*
 * Opens source reference sheets on files and folders in a temporary directory and checks what they
 * show, then tests the folder listing and the numbered text view by themselves. A sheet starts in
 * the loading state, reads on the utility queue and gets its result back through the event loop,
 * so the tests wait for the body to change before looking at it. The fixture owns the sheets and
 * takes them down ahead of the folder they read from. Links and folder rows open further sheets on
 * top, which the sheet below keeps track of.
 */
#include "views/components/MarkdownText.h"
#include "views/transcript/DirectoryPreview.h"
#include "views/transcript/SourceEmptyState.h"
#include "views/transcript/SourcePreview.h"
#include "views/transcript/SourceReferenceSheet.h"
#include "views/transcript/SourceTextView.h"

#include "core/BlockingWork.h"
#include "support/RecordingFileManager.h"
#include "support/Wait.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QPointer>
#include <QScrollBar>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quelvar::test {
namespace {

using Body = SourceReferenceSheet::Body;

// A PNG that claims 40,000 × 40,000 RGBA pixels (far beyond the image
// reader's allocation limit) and holds no pixel data.
QByteArray hugePngHeader()
{
    // The checksum PNG uses, computed bit by bit. The term 0u - (crc & 1u) is all ones when the
    // low bit is set and zero otherwise, so the polynomial is mixed in without a branch.
    const auto crc32 = [](const QByteArray &bytes) {
        quint32 crc = 0xFFFFFFFFu;
        for (const char c : bytes) {
            crc ^= quint8(c);
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    // PNG stores its integers with the most significant byte first, whatever the machine's own
    // order.
    const auto be32 = [](quint32 v) {
        const char bytes[] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        return QByteArray(bytes, 4);
    };
    // The length counts the data alone, while the checksum covers type and data. Both must be
    // right, or the reader could reject the file for being damaged instead of for its size.
    const auto chunk = [&](const QByteArray &type, const QByteArray &data) {
        return be32(quint32(data.size())) + type + data + be32(crc32(type + data));
    };
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    const QByteArray header = be32(40000) + be32(40000) + QByteArray("\x08\x06\x00\x00\x00", 5);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IEND", {});
}

// Gives each test a fresh root folder, used as the working folder of its sheets, and helpers that
// write files, build references and open sheets. Failures inside the helpers are recorded but do
// not stop the test.
class SourceReferenceSheetTest : public ::testing::Test {
protected:
    ~SourceReferenceSheetTest() override
    {
        // The order matters. The sheets go first, then the reads still queued are waited for, then
        // the results they posted are delivered, and last the deletions put off until later are
        // carried out, so nothing of this test runs into the next one.
        sheets.clear();
        BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QString path(const QString &relative) const { return root.filePath(relative); }
    // Creates missing parent folders first, so callers can pass a path such as "src/main.cpp", and
    // returns the full path for use in a reference.
    QString write(const QString &relative, const QByteArray &bytes)
    {
        const QString file = path(relative);
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        return file;
    }
    static SourceReference fileReference(const QString &file, std::optional<qint64> start = std::nullopt,
                                         std::optional<qint64> end = std::nullopt)
    {
        SourceReference reference;
        reference.fileURL = QUrl::fromLocalFile(file);
        reference.startLine = start;
        reference.endLine = end;
        return reference;
    }
    static SourceReference folderReference(const QString &folder)
    {
        SourceReference reference;
        reference.fileURL = QUrl::fromLocalFile(folder);
        reference.kind = SourceReference::Kind::directory;
        return reference;
    }
    // Each sheet is held through a unique_ptr, so the returned reference stays valid when the
    // vector grows as more sheets are opened.
    SourceReferenceSheet &open(const SourceReference &reference)
    {
        sheets.push_back(std::make_unique<SourceReferenceSheet>(reference, root.path(), nullptr));
        sheets.back()->show();
        return *sheets.back();
    }
    // Opens a sheet and spins the event loop until the read has ended, well or badly: a failed
    // read also leaves the loading state.
    SourceReferenceSheet &loaded(const SourceReference &reference)
    {
        SourceReferenceSheet &sheet = open(reference);
        EXPECT_TRUE(waitUntil([&] { return sheet.body() != Body::loading; }));
        return sheet;
    }
    static bool listed(DirectoryPreview *preview) { return waitUntil([preview] { return preview->isLoaded(); }); }
    // Finds the row by its shown name and clicks its middle. The row is scrolled to first, since
    // visualRect() gives a usable position only for a row inside the viewport.
    static void clickRow(DirectoryPreview *preview, const QString &name)
    {
        QListView *list = preview->listView();
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            const QModelIndex index = list->model()->index(row, 0);
            if (index.data().toString() == name) {
                list->scrollTo(index);
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
                return;
            }
        }
        ADD_FAILURE() << "no row " << name.toStdString();
    }

    // Declared before the sheets, so it is destroyed after them and the folder outlives its
    // readers.
    QTemporaryDir root;
    std::vector<std::unique_ptr<SourceReferenceSheet>> sheets;
};

TEST_F(SourceReferenceSheetTest, ChoosesTheBodyFromWhatTheFileHolds)
{
    QImage picture(4, 3, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(path("picture.png")));
    // 63 letters and a line feed make 64 bytes, repeated to reach exactly the cap: the largest
    // file that is still shown.
    write("exact.txt", QByteArray(63, 'a').append('\n').repeated(SourcePreview::sizeCap / 64));
    // Growing the file by resize() makes it one byte too large without writing that much data.
    QFile sparse(write("sparse.log", {}));
    ASSERT_TRUE(sparse.resize(SourcePreview::sizeCap + 1));
    write("empty.txt", {});
    write("README.MD", "# Title\n\nSome *text*.\n");
    write("icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n");
    static const char noise[] = "\xff\xfe\x00\x01\x80\x81 random bytes \xc3\x28";
    // The size of the array less one drops the literal's closing null but keeps the null inside
    // the noise.
    write("noise.bin", QByteArray(noise, sizeof noise - 1).repeated(40));
    write("huge.png", hugePngHeader());
    // Opening a pipe that has no writer for reading can block for good, so the sheet has to turn
    // down anything that is not a regular file before it reads.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("pipe")).constData(), 0600), 0);

    const struct {
        const char *file;
        Body body;
        QString message;
    } cases[] = {
        {"exact.txt", Body::source, {}},
        {"sparse.log", Body::failed, SourcePreview::tooLargeMessage},
        {"empty.txt", Body::source, {}},
        {"README.MD", Body::markdown, {}},
        {"icon.svg", Body::source, {}},
        {"picture.png", Body::image, {}},
        {"noise.bin", Body::failed, SourcePreview::notTextOrImageMessage},
        {"huge.png", Body::failed, SourcePreview::notTextOrImageMessage},
        {"missing.txt", Body::failed, SourcePreview::unreadableMessage},
        {"pipe", Body::failed, SourcePreview::unreadableMessage},
    };
    // One sheet is opened for each case, in table order, so sheets.at(i) below belongs to
    // cases[i]: 0 is exact.txt, 2 is empty.txt and 3 is README.MD.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        SourceReferenceSheet &sheet = loaded(fileReference(path(QString::fromLatin1(c.file))));
        EXPECT_EQ(sheet.body(), c.body);
        if (c.body == Body::failed) {
            EXPECT_EQ(sheet.failureView()->title(), "Unable to render file");
            EXPECT_EQ(sheet.failureView()->description(), c.message);
        }
    }
    EXPECT_EQ(sheets.at(0)->source()->size(), SourcePreview::sizeCap);
    EXPECT_EQ(sheets.at(2)->sourceView()->toPlainText(), "    1   ");
    EXPECT_EQ(sheets.at(3)->markdownView()->text(), "# Title\n\nSome *text*.\n");
    EXPECT_FALSE(sheets.at(3)->sourceView()) << "Markdown is never numbered";
}

TEST_F(SourceReferenceSheetTest, AReadThatEndsAfterTheSheetClosedChangesNothing)
{
    write("slow.txt", "text\n");
    // Shared by value with the hook, so the semaphore lives as long as any copy of the hook does.
    auto gate = std::make_shared<QSemaphore>();
    // Runs within the read and holds it there until the test releases the gate, which makes sure
    // that both sheets close first.
    SourcePreview::readHook() = [gate] { gate->acquire(); };
    // Two ways of owning a sheet: the one from present() deletes itself once closed, while the one
    // from open() belongs to the fixture and lives on.
    QPointer<SourceReferenceSheet> deleted = SourceReferenceSheet::present(fileReference(path("slow.txt")),
                                                                          root.path(), nullptr);
    SourceReferenceSheet &kept = open(fileReference(path("slow.txt")));
    deleted->close();
    kept.close();
    // Deferred deletions wait for an event loop to get round to them; sending them here makes the
    // sheet go before its read ends.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(deleted.isNull());
    // One permit for each of the two reads.
    gate->release(2);
    // The hook is cleared once the reads are over, so no worker uses it while it is being
    // replaced. The events processed next deliver any late result, which the surviving sheet must
    // ignore.
    BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs);
    SourcePreview::readHook() = nullptr;
    QCoreApplication::processEvents();
    EXPECT_EQ(kept.body(), Body::loading);
    EXPECT_FALSE(kept.source());
}

TEST_F(SourceReferenceSheetTest, RevealShowsTheFileInTheFileManagerAndDoneCloses)
{
    RecordingFileManager fileManager;
    const QString file = write("src/main.cpp", "int main() {}\n");
    SourceReferenceSheet &sheet = loaded(fileReference(file, 1));
    EXPECT_EQ(sheet.findChild<QLabel *>("source-reference-sheet.title")->text(), "main.cpp");
    EXPECT_EQ(sheet.findChild<QLabel *>("source-reference-sheet.subtitle")->accessibleName(), file + " · Line 1");
    QTest::mouseClick(sheet.findChild<QPushButton *>("source-reference-sheet.reveal"), Qt::LeftButton);
    // Revealing a file and showing a folder are recorded in separate lists, so the wrong kind of
    // request cannot pass for the right one.
    EXPECT_EQ(fileManager.revealed, QStringList{file}) << "the file itself is selected in its folder";
    EXPECT_TRUE(fileManager.shown.isEmpty());
    QTest::mouseClick(sheet.findChild<QPushButton *>("source-reference-sheet.done"), Qt::LeftButton);
    EXPECT_FALSE(sheet.isVisible());
}

TEST_F(SourceReferenceSheetTest, SubtitlesNameTheRange)
{
    // A start without an end and a range of one line read the same, in the singular. The longer
    // range is joined by an en dash, hence the conversion from UTF-8.
    const struct {
        std::optional<qint64> start, end;
        const char *subtitle;
    } cases[] = {{std::nullopt, std::nullopt, "Full file"}, {12, std::nullopt, "Line 12"}, {12, 12, "Line 12"},
                 {12, 20, "Lines 12–20"}};
    for (const auto &c : cases)
        EXPECT_EQ(SourcePreview::subtitle(fileReference("/x", c.start, c.end)), QString::fromUtf8(c.subtitle));
    EXPECT_EQ(SourcePreview::subtitle(folderReference("/x")), "Folder");
}

TEST_F(SourceReferenceSheetTest, MarkdownLinksAndFolderRowsOpenSheetsOnTop)
{
    write("outside.md", "out\n");
    write("docs/guide.md", "See [other](other.md#L3).\n");
    write("docs/other.md", "one\ntwo\nthree\n");
    SourceReferenceSheet &guide = loaded(fileReference(path("docs/guide.md")));
    ASSERT_EQ(guide.body(), Body::markdown);
    // outside.md exists in the working folder, yet a link that climbs out of the guide's own
    // folder is refused. The next one stays inside but names no file. Neither may open a sheet.
    EXPECT_FALSE(guide.markdownView()->onCodeReference(QStringLiteral("../outside.md")));
    EXPECT_FALSE(guide.markdownView()->onCodeReference(QStringLiteral("missing.md")));
    EXPECT_FALSE(guide.linkedSheet());
    // Handled, so it returns true; the fragment #L3 becomes the start line of the new sheet.
    EXPECT_TRUE(guide.markdownView()->onCodeReference(QStringLiteral("other.md#L3")));
    ASSERT_TRUE(guide.linkedSheet());
    EXPECT_EQ(guide.linkedSheet()->subtitle(), "Line 3");
    guide.linkedSheet()->close();

    // Folders: a row opens a sheet on top, a sub-folder row a third.
    QDir().mkpath(path("tree/sub/inner"));
    QTemporaryDir elsewhere;
    // The link itself lies in the listed folder while its target does not, so where the row leads
    // has to be judged by the resolved path.
    ASSERT_TRUE(QFile::link(elsewhere.path(), path("tree/escape")));
    SourceReferenceSheet &tree = open(folderReference(path("tree")));
    ASSERT_EQ(tree.body(), Body::directory);
    ASSERT_TRUE(listed(tree.directoryPreview()));
    clickRow(tree.directoryPreview(), "escape");
    EXPECT_FALSE(tree.linkedSheet()) << "a link leading out of the working folder opens nothing";
    clickRow(tree.directoryPreview(), "sub");
    SourceReferenceSheet *second = tree.linkedSheet();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->subtitle(), "Folder");
    ASSERT_TRUE(listed(second->directoryPreview()));
    clickRow(second->directoryPreview(), "inner");
    // Guarded, because the sheet is deleted once closed and the test then asks whether it is gone.
    QPointer<SourceReferenceSheet> third = second->linkedSheet();
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->isVisible());

    // Escape closes the top one only.
    QTest::keyClick(third, Qt::Key_Escape);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(third.isNull());
    EXPECT_TRUE(second->isVisible());
    // The sheet below must forget the closed one and not keep a pointer to it.
    EXPECT_FALSE(second->linkedSheet());
}

TEST_F(SourceReferenceSheetTest, TheListingPutsFoldersFirstAndSortsNamesAsPeopleDo)
{
    // The names .git and .hidden are written to be left out: neither appears in the expected
    // lists.
    for (const char *folder : {"list/Zeta", "list/A", "list/.git"})
        QDir().mkpath(path(QString::fromLatin1(folder)));
    for (const char *file : {"list/b.txt", "list/a.md", "list/.hidden", "numbers/file10", "numbers/file2",
                             "case/gamma", "case/Beta", "case/alpha"})
        write(QString::fromLatin1(file), "x");
    // Keeps the order of the listing and marks folders with a slash, so one comparison covers both
    // order and kind.
    const auto names = [](const QString &folder) {
        QStringList out;
        for (const auto &item : DirectoryPreview::list(folder))
            out.append(item.url.fileName() + (item.isDirectory ? "/" : ""));
        return out;
    };
    // Zeta comes before a.md although it sorts after it by letter: the folder rule goes first and
    // names decide within each group.
    EXPECT_EQ(names(path("list")), QStringList({"A/", "Zeta/", "a.md", "b.txt"}));
    // Digits compare as numbers, so 2 comes before 10; by single characters file10 would be first.
    EXPECT_EQ(names(path("numbers")), QStringList({"file2", "file10"}));
    // Case is ignored; by character code Beta would come before alpha.
    EXPECT_EQ(names(path("case")), QStringList({"alpha", "Beta", "gamma"}));

    QDir().mkpath(path("empty"));
    // The folder "gone" is never created. A folder that cannot be listed finishes loading too and
    // looks the same as an empty one.
    for (const QString &folder : {path("empty"), path("gone")}) {
        DirectoryPreview preview(QUrl::fromLocalFile(folder), {});
        preview.show();
        ASSERT_TRUE(listed(&preview));
        EXPECT_TRUE(preview.findChild<SourceEmptyState *>()->isVisible());
        EXPECT_EQ(preview.findChild<SourceEmptyState *>()->title(), "Empty folder");
    }

    QList<QUrl> opened;
    DirectoryPreview preview(QUrl::fromLocalFile(path("list")), [&](const QUrl &url) { opened.append(url); });
    preview.resize(600, 400);
    preview.show();
    ASSERT_TRUE(listed(&preview));
    clickRow(&preview, "a.md");
    clickRow(&preview, "Zeta");
    // Files and folders go through the same callback, in the order clicked; the preview opens
    // nothing by itself.
    EXPECT_EQ(opened, QList<QUrl>({QUrl::fromLocalFile(path("list/a.md")), QUrl::fromLocalFile(path("list/Zeta"))}));
}

// Shows 300 numbered lines in a view far too short for them, so that whether a line is in view
// depends on scrolling. Line numbers in the helpers start at 1.
class SourceTextViewTest : public ::testing::Test {
protected:
    SourceTextViewTest()
    {
        QStringList lines;
        for (int i = 1; i <= 300; ++i)
            lines.append(QStringLiteral("let value%1 = %1").arg(i));
        text = lines.join(u'\n');
        view.resize(600, 300);
        view.show();
    }
    // Sets the same text again with another focused line, or with none, and processes events so
    // that scrolling put off until later has happened before the checks.
    void focus(std::optional<qint64> line)
    {
        std::optional<SourceSyntax::LineRange> range;
        if (line)
            range = SourceSyntax::LineRange{*line, *line};
        view.setSource(SourceSyntax::fileText(text, "swift", range), line);
        QCoreApplication::processEvents();
    }
    // The block under the top left corner, counted from 0 by Qt and therefore raised by one.
    int firstVisible() const { return view.cursorForPosition(QPoint(0, 0)).blockNumber() + 1; }
    int lastVisible() const
    {
        // The viewport's height is already one pixel past its end, hence the -1.
        return view.cursorForPosition(QPoint(0, view.viewport()->height() - 1)).blockNumber() + 1;
    }
    bool inView(int line) const { return firstVisible() <= line && line <= lastVisible(); }

    QString text;
    SourceTextView view;
};

TEST_F(SourceTextViewTest, ScrollsToANewFocusedLineOnly)
{
    focus(150);
    EXPECT_TRUE(inView(150));
    EXPECT_EQ(view.lastFocusedLine(), 150);

    view.verticalScrollBar()->setValue(0);
    focus(150);
    EXPECT_EQ(firstVisible(), 1) << "the same line again leaves the user's scrolling alone";
    // No focused line clears what the view remembers, so the same number counts as new afterwards.
    focus(std::nullopt);
    focus(150);
    EXPECT_TRUE(inView(150)) << "cleared and set again scrolls";

    // Lines outside 1 to 300 are clamped for scrolling: 100000 goes to the end and -4 to the
    // start.
    focus(100000);
    EXPECT_TRUE(inView(300)) << "past the end: the end";
    focus(1);
    EXPECT_EQ(view.verticalScrollBar()->value(), 0);
    focus(-4);
    EXPECT_EQ(view.verticalScrollBar()->value(), 0);
}

TEST_F(SourceTextViewTest, IsReadOnlyUnwrappedAndCopiesTheGutter)
{
    focus(12);
    EXPECT_TRUE(view.isReadOnly());
    EXPECT_EQ(view.lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_TRUE(inView(12));
    view.selectAll();
    view.copy();
    // The numbers are part of the document's text and not painted beside it, which is why copying
    // takes them along.
    EXPECT_TRUE(QApplication::clipboard()->text().startsWith("    1  let value1 = 1\n    2  "));
    QTest::keyClick(&view, Qt::Key_X);
    EXPECT_EQ(view.toPlainText(), view.fileText().colored.text) << "nothing can be typed";
}

} // namespace
} // namespace quelvar::test
