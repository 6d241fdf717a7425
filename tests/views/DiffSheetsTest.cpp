/*
 * Exercises the two diff sheets: DiffSheet, which loads a repository's working-tree diff in the
 * background, and DiffTextSheet, which is handed its text. Both show their state through a
 * DiffContainer, so the tests mostly read its body: spinner, diff, empty or error. A shown window
 * in the fixture is the parent of the sheets, and tests that need a finished load wait on
 * loading() while events run. Colours exist only once a line has been painted, so colour checks go
 * through lineFormat, which repaints first.
 */
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"

#include "core/BlockingWork.h"
#include "theme/Theme.h"
#include "views/sheets/DiffContainer.h"
#include "views/sheets/DiffSheets.h"

#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// The formats the highlighter gave the block holding `line` (0-based).
// Lines take their colours when painted: what is in view is painted first,
// as the screen would have by the time anyone looks.
QTextCharFormat lineFormat(QPlainTextEdit *view, int line)
{
    // repaint() paints before it returns, where update() would only queue a paint and the formats
    // read below could still be missing.
    view->viewport()->repaint();
    const QTextBlock block = view->document()->findBlockByNumber(line);
    const QList<QTextLayout::FormatRange> formats = block.layout()->formats();
    // Only the first range counts, which is enough for lines coloured as a whole. An unpainted
    // line gives a default format, whose brushes are Qt::NoBrush.
    return formats.isEmpty() ? QTextCharFormat() : formats.first().format;
}

// Tests create sheets on the heap with the window as parent, so a sheet that is not deleted
// earlier goes with the window.
class DiffSheetsTest : public ::testing::Test {
protected:
    DiffSheetsTest() { window.resize(900, 700); window.show(); }
    ~DiffSheetsTest() override
    {
        // Background loads end before their folders go.
        for (int i = 0; i < 3; ++i) {
            // Each round waits for the workers, then delivers what they queued for this thread,
            // then runs the deferred deletes that processEvents() leaves alone outside an event
            // loop. It repeats because a delivered event may queue more work.
            BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs);
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    Repository repoAt(const QString &path, const QString &name = QStringLiteral("demo"))
    {
        // The id is new on each call, so two calls with the same path still give different
        // repositories.
        Repository repo;
        repo.id = QUuid::createUuid();
        repo.path = path;
        repo.name = name;
        return repo;
    }

    // A presented working-tree sheet whose load has ended.
    DiffSheet *loaded(const QString &path)
    {
        // The wait uses EXPECT because the ASSERT macros need a function that returns void. After
        // a timeout the caller gets a sheet that is still loading.
        auto *sheet = new DiffSheet(repoAt(path), &window);
        sheet->present();
        EXPECT_TRUE(waitUntil([&] { return !sheet->loading(); }));
        return sheet;
    }

    // Declared before the window, so it is built first and destroyed last: the window and its
    // sheets go while the scratch home still exists.
    ScratchHome home;
    QWidget window;
};

// The spinner is checked straight after present(), before waitUntil runs the events that let the
// load end and replace it.
TEST_F(DiffSheetsTest, CleanRepositoryShowsTheSpinnerThenNoChanges)
{
    TempGitRepo repo;
    auto *sheet = new DiffSheet(repoAt(repo.path(), QStringLiteral("quelvar")), &window);
    EXPECT_EQ(sheet->container()->title(), QStringLiteral("quelvar \u2014 working tree"));
    EXPECT_EQ(sheet->size(), QSize(720, 600));
    sheet->present();
    EXPECT_TRUE(sheet->isModal());
    EXPECT_EQ(sheet->container()->body(), DiffContainer::Body::spinner);
    ASSERT_TRUE(waitUntil([&] { return !sheet->loading(); }));
    EXPECT_EQ(sheet->container()->body(), DiffContainer::Body::empty);
    EXPECT_EQ(sheet->container()->emptyTitle(), QStringLiteral("No changes"));
    EXPECT_EQ(sheet->container()->emptyDescription(), QStringLiteral("The working tree is clean."));
}

TEST_F(DiffSheetsTest, UntrackedFileShowsAsAddedLinesInSuccessColour)
{
    TempGitRepo repo;
    // The file is written but never added to the index, so the sheet has to list untracked files
    // too, as a diff against /dev/null.
    repo.write(QStringLiteral("notes.txt"), "first\nsecond\n");
    DiffSheet *sheet = loaded(repo.path());
    ASSERT_EQ(sheet->container()->body(), DiffContainer::Body::diff);
    QPlainTextEdit *view = sheet->container()->diffView();
    const QStringList lines = view->toPlainText().split(u'\n');
    ASSERT_TRUE(lines.contains(QStringLiteral("+first"))) << view->toPlainText().toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("--- /dev/null")));
    const int added = int(lines.indexOf(QStringLiteral("+first")));
    EXPECT_EQ(lineFormat(view, added).foreground().color(), Brand::success());
    // The file header also starts with a plus sign, yet it must have the plain text colour.
    // Colouring by the first character alone would fail here.
    const int header = int(lines.indexOf(QStringLiteral("+++ b/notes.txt")));
    ASSERT_GE(header, 0);
    EXPECT_EQ(lineFormat(view, header).foreground().color(), Theme::color(ColorRole::textPrimary));
    // Git's diff ends in a line feed: one blank last line.
    EXPECT_TRUE(lines.last().isEmpty());
    // split() keeps the empty part after the last line feed, as the document keeps a blank last
    // block, so both counts include it.
    EXPECT_EQ(view->document()->blockCount(), lines.size());
}

TEST_F(DiffSheetsTest, AFolderGitCannotReadShowsAnErrorNotNoChanges)
{
    // An empty folder with no repository in it: Git's failure must reach the error body and not
    // pass for an empty diff.
    QTemporaryDir plain;
    DiffSheet *sheet = loaded(plain.path());
    EXPECT_EQ(sheet->container()->body(), DiffContainer::Body::error);
    EXPECT_FALSE(sheet->container()->errorText().isEmpty());
}

TEST_F(DiffSheetsTest, EmptyAndBlankTextsShowNoChangesWithoutASpinner)
{
    // A null string and a text of nothing but white space both count as no changes. The body is
    // right before open(), so it is settled when the sheet is built.
    for (const QString &text : {QString(), QStringLiteral("\n\n   \n\t\n")}) {
        auto *sheet = new DiffTextSheet(QStringLiteral("Changes"), text, &window);
        EXPECT_EQ(sheet->container()->body(), DiffContainer::Body::empty);
        sheet->open();
        EXPECT_EQ(sheet->container()->body(), DiffContainer::Body::empty);
        EXPECT_EQ(sheet->container()->emptyTitle(), QStringLiteral("No changes"));
        sheet->dismiss();
    }
}

TEST_F(DiffSheetsTest, TextSheetNeverShowsTheSpinner)
{
    auto *sheet = new DiffTextSheet(QStringLiteral("Changes"), QStringLiteral("@@ -1 +1 @@\n-a\n+b"), &window);
    // The body is sampled after construction, after open() and after a round of events, so a
    // spinner present at one of these points would be caught.
    QList<DiffContainer::Body> seen{sheet->container()->body()};
    sheet->open();
    seen << sheet->container()->body();
    QCoreApplication::processEvents();
    seen << sheet->container()->body();
    for (DiffContainer::Body body : seen)
        EXPECT_EQ(body, DiffContainer::Body::diff);
    QPlainTextEdit *view = sheet->container()->diffView();
    EXPECT_EQ(lineFormat(view, 0).foreground().color(), Brand::accent());
    EXPECT_EQ(lineFormat(view, 1).foreground().color(), Brand::danger());
    EXPECT_EQ(lineFormat(view, 2).foreground().color(), Brand::success());
}

TEST_F(DiffSheetsTest, LongLinesScrollSidewaysAndDirectionControlsAreTinted)
{
    const QString longLine = u'+' + QString(600, u'x');
    // Gives five blocks: 0 the hunk header, 1 the long line of 601 characters, 2 the line with
    // direction controls, 3 the plain line, 4 the blank end.
    const QString diff = QStringLiteral("@@ -1 +1 @@\n") + longLine + QStringLiteral("\n+if (admin) {\u202E } \u2066\n+plain\n");
    auto *sheet = new DiffTextSheet(QStringLiteral("Changes"), diff, &window);
    sheet->open();
    QCoreApplication::processEvents();
    QPlainTextEdit *view = sheet->container()->diffView();
    EXPECT_EQ(view->document()->findBlockByNumber(1).text(), longLine) << "one block, never wrapped";
    EXPECT_EQ(view->document()->findBlockByNumber(1).layout()->lineCount(), 1);
    EXPECT_GT(view->horizontalScrollBar()->maximum(), 0);

    // U+202E and U+2066 change the order in which text is displayed. The warning is a background,
    // so the line keeps the foreground of an added line.
    const QTextCharFormat tinted = lineFormat(view, 2);
    EXPECT_EQ(tinted.background().color(), Theme::color(ColorRole::warning, 0.22));
    EXPECT_EQ(tinted.foreground().color(), Brand::success());
    EXPECT_EQ(view->document()->findBlockByNumber(2).text(), QStringLiteral("+if (admin) {\u202E } \u2066"))
        << "the text itself is unchanged";
    EXPECT_EQ(lineFormat(view, 3).background().style(), Qt::NoBrush);

    // A trailing line feed leaves one blank last line.
    EXPECT_EQ(view->document()->blockCount(), 5);
    EXPECT_TRUE(view->document()->lastBlock().text().isEmpty());
}

TEST_F(DiffSheetsTest, LinesAreColouredAsTheyComeIntoViewAndAgainForANewScheme)
{
    // Block 0 is the header, "+added i" lies in block i + 1, and the context line is block 2001.
    // Block 1900 is far below the first screenful.
    QStringList lines{QStringLiteral("@@ -1,2000 +1,2000 @@")};
    for (int i = 0; i < 2000; ++i)
        lines << QStringLiteral("+added %1").arg(i);
    lines << QStringLiteral(" context at the end");
    auto *sheet = new DiffTextSheet(QStringLiteral("Changes"), lines.join(u'\n'), &window);
    sheet->open();
    QCoreApplication::processEvents();
    QPlainTextEdit *view = sheet->container()->diffView();
    EXPECT_EQ(lineFormat(view, 1).foreground().color(), Brand::success());
    EXPECT_TRUE(view->document()->findBlockByNumber(1900).layout()->formats().isEmpty())
        << "a line never shown is not coloured";
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    view->viewport()->repaint();
    EXPECT_EQ(lineFormat(view, 1990).foreground().color(), Brand::success());
    EXPECT_EQ(lineFormat(view, 2001).foreground().color(), Theme::color(ColorRole::textPrimary, ColorScheme::light));

    Theme::setScheme(ColorScheme::dark);
    // sendEvent() delivers the palette change before it returns, so the repaint after it already
    // uses the new scheme.
    QEvent change(QEvent::PaletteChange);
    QCoreApplication::sendEvent(view, &change);
    view->viewport()->repaint();
    EXPECT_EQ(lineFormat(view, 2001).foreground().color(), Theme::color(ColorRole::textPrimary, ColorScheme::dark));
    // The scheme is shared by the whole process, so it is put back for later tests. The check
    // above is an EXPECT, so a failure there still reaches this line.
    Theme::setScheme(ColorScheme::light);
}

TEST_F(DiffSheetsTest, CtrlCCopiesTheSelectionAndEscapeOrDoneCloses)
{
    auto *sheet = new DiffTextSheet(QStringLiteral("Changes"), QStringLiteral("+one\n+two"), &window);
    // Becomes null when the sheet is destroyed. Escape dismisses the sheet at once, but its
    // deletion comes later, from the event loop.
    QPointer<DiffTextSheet> guard(sheet);
    sheet->open();
    QPlainTextEdit *view = sheet->container()->diffView();
    view->setFocus();
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("+one\n+two"));
    QTest::keyClick(view, Qt::Key_Escape);
    EXPECT_TRUE(sheet->isDismissed());
    EXPECT_TRUE(waitUntil([&] { return guard.isNull(); })) << "the sheet goes away";

    auto *second = new DiffTextSheet(QStringLiteral("Changes"), QString(), &window);
    second->open();
    QTest::mouseClick(second->container()->doneButton(), Qt::LeftButton);
    EXPECT_TRUE(second->isDismissed());
}

TEST_F(DiffSheetsTest, ClosingAtOnceReturnsAtOnceAndTheLateResultTouchesNothing)
{
    TempGitRepo repo;
    // 400 files of 50 lines make a diff of 20,000 added lines.
    for (int i = 0; i < 400; ++i)
        repo.write(QStringLiteral("new/file-%1.txt").arg(i), QByteArray("line\n").repeated(50));
    auto *sheet = new DiffSheet(repoAt(repo.path()), &window);
    // Kept after closing, so the late result could still reach it.
    sheet->setAttribute(Qt::WA_DeleteOnClose, false);
    QSignalSpy loaded(sheet, &DiffSheet::loaded);
    // Every thread of the queue the sheet loads on is held until the sheet
    // has closed, so its Git work cannot begin before: a close that waited
    // for it would return only once the holds gave up.
    QThreadPool *queue = BlockingWork::utilityQueue();
    // One holder for each thread the pool may use: once holding equals this number, no thread is
    // left for the sheet's load.
    const int threads = queue->maxThreadCount();
    QSemaphore closed;
    std::atomic<int> holding = 0;
    std::atomic<bool> gaveUp = false;
    for (int i = 0; i < threads; ++i) {
        queue->start([&] {
            ++holding;
            // The time limit keeps a close that waits for the pool from hanging the test: the
            // holders give up, the close returns, and gaveUp records it.
            if (!closed.tryAcquire(1, quelvar::test::waitCeilingMs))
                gaveUp = true;
        });
    }
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return holding == threads; }));
    sheet->present();
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_FALSE(gaveUp) << "closing waited for the Git work";
    EXPECT_FALSE(sheet->isVisible());
    // One permit for each holder. The sheet's own work can run from here on, after the close.
    closed.release(threads);
    queue->waitForDone(quelvar::test::waitCeilingMs);
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    // No signal, the spinner still in place and no text: the sheet is as it was when it closed.
    EXPECT_EQ(loaded.count(), 0);
    EXPECT_EQ(sheet->container()->body(), DiffContainer::Body::spinner);
    EXPECT_TRUE(sheet->container()->diffView()->toPlainText().isEmpty());
    // Closing does not delete this sheet, as the attribute was turned off above.
    delete sheet;
}

} // namespace
