/*
 * Checks the widgets that show changed files, the added/removed bar and the commit dialog by
 * building them and sending them real Qt input. For the row tests, a test repository yields
 * FileDiff values, and each becomes a FileDiffRow. Tests that only read text build the row on the
 * stack and never show it; tests that need hover, focus or clicks put it in an active window
 * through the fixture, whose callbacks record what the row reports. The bar and dialog tests need
 * no repository. Widgets are created throughout, so a QApplication must exist before any test
 * runs.
 */
#include "ChangesFixture.h"

#include "support/Wait.h"
#include "views/changes/CommitSheet.h"
#include "theme/ThemeController.h"
#include "theme/Motion.h"
#include "views/shell/Controls.h"
#include "views/changes/FileDiffRow.h"
#include "views/changes/ReviewTextField.h"
#include "views/changes/StatusBadge.h"
#include "ShownToolTip.h"

#include <QApplication>
#include <QEnterEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantAnimation>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// Holds one window per test and the records its row's callbacks write to. The layout hands the row
// and the line edit to the window, so both are deleted with it and tests must not delete them.
class ChangesRowsTest : public ::testing::Test {
protected:
    // A row in a window; clicks and revert requests are counted.
    FileDiffRow *show(const FileDiff &file, bool expanded)
    {
        // Both callbacks capture the fixture, so the row must not be used beyond the test that
        // made it.
        FileDiffRow::Actions actions;
        actions.onRevert = [this] { ++reverts; };
        actions.onExpandedChange = [this](bool open) { expansions.push_back(open); };
        auto *row = new FileDiffRow(file, expanded, {}, actions);
        // Installs the layout on the window itself. A widget takes only one layout, so call show()
        // at most once per test.
        auto *layout = new QVBoxLayout(&window);
        // The margin leaves a strip with no row in it; the revert test parks the pointer there at
        // (2, 2).
        layout->setContentsMargins(20, 20, 20, 20);
        // Something else holds the focus, as the panel's scroll area would.
        other = new QLineEdit;
        layout->addWidget(other);
        layout->addWidget(row);
        layout->addStretch(1);
        window.resize(520, 600);
        window.show();
        QApplication::setActiveWindow(&window);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this method
        // returns a pointer.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        // Focus inside the row also reveals its revert button, so tests about the pointer need the
        // focus to start elsewhere.
        other->setFocus();
        return row;
    }
    // Takes a point in the widget's own coordinates and maps it to the window's, since the move is
    // sent to the native window and Qt works out which widgets are entered or left. Processing
    // events lets the hover state settle before the caller checks it.
    void moveTo(QWidget *widget, QPoint local = QPoint(5, 5))
    {
        QTest::mouseMove(window.windowHandle(), widget->mapTo(&window, local));
        QCoreApplication::processEvents();
    }

    ChangesRepo changes;
    QWidget window;
    QLineEdit *other = nullptr;
    int reverts = 0;
    std::vector<bool> expansions;
};

} // namespace

TEST_F(ChangesRowsTest, HeadersShowStatusNameFolderAndCounts)
{
    // The folder is nullopt for files at the top of the repository. The deletion count is written
    // with U+2212, the true minus sign, so a plain hyphen would not match.
    const struct {
        QString path;
        QString letter;
        ColorRole tint;
        std::optional<QString> folder;
        QString plus;
        QString minus;
    } cases[] = {
        {QStringLiteral("src/app/main.c"), QStringLiteral("M"), ColorRole::accent, QStringLiteral("src/app"),
         QStringLiteral("+2"), QStringLiteral("\u22122")},
        {QStringLiteral("notes.txt"), QStringLiteral("A"), ColorRole::success, std::nullopt, QStringLiteral("+2"),
         QString()},
        {QStringLiteral("gone.txt"), QStringLiteral("D"), ColorRole::danger, std::nullopt, QString(),
         QStringLiteral("\u22121")},
        {QStringLiteral("new-name.txt"), QStringLiteral("R"), ColorRole::accentSecondary, std::nullopt, QString(),
         QString()},
        {QStringLiteral("logo.bin"), QStringLiteral("B"), ColorRole::textTertiary, std::nullopt, QString(), QString()},
    };
    const std::vector<FileDiff> diff = changes.diff();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const auto file = std::find_if(diff.begin(), diff.end(), [&](const FileDiff &f) { return f.path == c.path; });
        // Must stop the test here: the iterator is dereferenced below.
        ASSERT_NE(file, diff.end());
        FileDiffRow row(*file, false, {}, {});
        EXPECT_EQ(StatusBadge::letter(file->status), c.letter);
        EXPECT_EQ(StatusBadge::tint(file->status), c.tint);
        // Section -1 is the part after the last slash: "src/app/main.c" gives "main.c", and
        // "notes.txt", having no slash, gives itself.
        EXPECT_EQ(row.fileName(), c.path.section(QLatin1Char('/'), -1));
        EXPECT_EQ(row.folder(), c.folder);
        EXPECT_EQ(row.additionsText(), c.plus);
        EXPECT_EQ(row.deletionsText(), c.minus);
        EXPECT_TRUE(row.disclosureButton()->accessibleName().startsWith(row.fileName()));
    }
}

TEST_F(ChangesRowsTest, BodiesWithoutLinesSayWhy)
{
    const struct {
        QString path;
        QString note;
    } cases[] = {
        {QStringLiteral("picture.bin"), QStringLiteral("Binary file")}, // an added binary file
        {QStringLiteral("logo.bin"), QStringLiteral("Binary file")},
        {QStringLiteral("script.sh"), QStringLiteral("No textual changes")}, // mode only
        {QStringLiteral("empty.txt"), QStringLiteral("No textual changes")}, // an empty new file
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const FileDiff file = changes.file(c.path);
        EXPECT_TRUE(file.lines.empty());
        FileDiffRow row(file, true, {}, {});
        EXPECT_EQ(row.bodyNote(), c.note);
        EXPECT_FALSE(row.hunkView());
    }
    // The status here is added, yet the loop above expects the binary note, so the note can't be
    // chosen from the status alone.
    EXPECT_EQ(changes.file(QStringLiteral("picture.bin")).status, FileDiff::Status::added);
}

TEST_F(ChangesRowsTest, OpeningAndClosingMakesAndDropsTheDiffText)
{
    FileDiffRow *row = show(changes.file(QStringLiteral("src/app/main.c")), false);
    EXPECT_FALSE(row->hunkView());
    // Looks through the child objects as well as the accessor, so a text view that was built but
    // not exposed would also fail.
    EXPECT_TRUE(row->findChildren<DiffTextView *>().isEmpty());

    QTest::mouseClick(row->disclosureButton(), Qt::LeftButton);
    EXPECT_TRUE(row->isExpanded());
    ASSERT_TRUE(row->hunkView());
    EXPECT_EQ(row->hunkView()->textView()->table().lineCount(), int(row->file().lines.size()));

    row->disclosureButton()->setFocus();
    QTest::keyClick(row->disclosureButton(), Qt::Key_Space);
    EXPECT_FALSE(row->isExpanded());
    // Waits, because the text view may still be a child of the row when the key press returns.
    EXPECT_TRUE(waitUntil([&] { return row->findChildren<DiffTextView *>().isEmpty(); }));
    EXPECT_EQ(expansions, (std::vector<bool>{true, false}));
}

TEST_F(ChangesRowsTest, WithMotionTheDiffGrowsIntoViewAndShrinksAway)
{
    Motion::setEnabled(true);
    // The motion setting is shared by the whole process. The guard turns it off even when a failed
    // ASSERT leaves the test early; otherwise later tests would run animated.
    const auto motionOff = qScopeGuard([] { Motion::setEnabled(false); });
    FileDiffRow *row = show(changes.file(QStringLiteral("src/app/main.c")), false);
    const int closedHeight = row->sizeHint().height();
    // Looks the animation up afresh on each call, because its absence is the sign that movement
    // has ended. Don't keep the pointer across a wait.
    const auto motion = [&] {
        return row->findChild<QVariantAnimation *>(QStringLiteral("disclosure"), Qt::FindDirectChildrenOnly);
    };
    // An animation of a few tenths of a second has long ended by then.
    const auto settled = [&] { return waitUntil([&] { return !motion(); }, 30000); };

    QTest::mouseClick(row->disclosureButton(), Qt::LeftButton);
    EXPECT_TRUE(row->isExpanded()) << "the state changes at once";
    ASSERT_TRUE(motion()) << "opening moves";
    EXPECT_EQ(motion()->duration(), 130);
    EXPECT_EQ(motion()->easingCurve().type(), QEasingCurve::OutQuad);
    ASSERT_TRUE(row->hunkView()) << "the diff is made first and grows into view";
    EXPECT_LT(row->sizeHint().height(), closedHeight + 4) << "it starts from nothing";
    ASSERT_TRUE(settled()) << "still moving after 30 s";
    ASSERT_TRUE(row->hunkView());
    EXPECT_TRUE(row->hunkView()->isVisible());
    const int openHeight = row->sizeHint().height();
    // Allows 4 pixels of slack: with a closed height of 40 and a text hint of 200, the open row
    // must be taller than 236.
    EXPECT_GT(openHeight, closedHeight + row->hunkView()->textView()->sizeHint().height() - 4)
        << "the whole diff shows once it stops";

    QTest::mouseClick(row->disclosureButton(), Qt::LeftButton);
    EXPECT_FALSE(row->isExpanded());
    ASSERT_TRUE(motion()) << "closing moves";
    EXPECT_EQ(motion()->duration(), 130);
    EXPECT_EQ(motion()->easingCurve().type(), QEasingCurve::OutQuad);
    ASSERT_TRUE(settled()) << "still moving after 30 s";
    EXPECT_TRUE(row->findChildren<DiffTextView *>().isEmpty()) << "the diff text goes once closed";
    EXPECT_EQ(row->sizeHint().height(), closedHeight);

    // Turned back while it moves, it ends where the last click sent it.
    for (bool open : {true, false, true}) {
        QTest::mouseClick(row->disclosureButton(), Qt::LeftButton);
        EXPECT_EQ(row->isExpanded(), open);
    }
    ASSERT_TRUE(settled()) << "still moving after 30 s";
    ASSERT_TRUE(row->hunkView());
    // Exactly one: reopening during a close must not leave a second text view beside the first.
    EXPECT_EQ(row->findChildren<DiffTextView *>().size(), 1);
    EXPECT_EQ(row->sizeHint().height(), openHeight);
    // Two reports from the settled open and close, then three from the quick clicks: one for each
    // click, even when a movement was cut short.
    EXPECT_EQ(expansions, (std::vector<bool>{true, false, true, false, true}));
}

TEST_F(ChangesRowsTest, RevertButtonShowsAndTakesClicksOnlyWhileThePointerIsOverTheRow)
{
    FileDiffRow *row = show(changes.file(QStringLiteral("src/app/main.c")), true);
    QTest::mouseMove(window.windowHandle(), QPoint(2, 2)); // outside the row
    QCoreApplication::processEvents();
    EXPECT_FALSE(row->revertShown());
    EXPECT_TRUE(row->revertButton()->testAttribute(Qt::WA_TransparentForMouseEvents));
    // The pointer's target where the button is, is the row beneath it.
    const QPoint buttonCentre = row->revertButton()->mapToGlobal(row->revertButton()->rect().center());
    EXPECT_NE(QApplication::widgetAt(buttonCentre), row->revertButton());

    // Over the diff body the row counts as hovered.
    ASSERT_TRUE(row->hunkView());
    moveTo(row->hunkView()->textView(), QPoint(30, 30));
    EXPECT_TRUE(row->hovering());
    EXPECT_TRUE(row->revertShown());
    EXPECT_FALSE(row->revertButton()->testAttribute(Qt::WA_TransparentForMouseEvents));
    // Sent to the window rather than to the button, so Qt picks the target by position. A click
    // sent straight to the button would skip the mouse transparency being tested.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {},
                      row->revertButton()->mapTo(&window, row->revertButton()->rect().center()));
    EXPECT_EQ(reverts, 1);
    EXPECT_EQ(QApplication::widgetAt(buttonCentre), row->revertButton());

    QTest::mouseMove(window.windowHandle(), QPoint(2, 2));
    QCoreApplication::processEvents();
    EXPECT_FALSE(row->revertShown());

    // The keyboard reaches it: it shows while the row has the focus.
    row->disclosureButton()->setFocus();
    // The pointer is outside the row by now, so only the focus can be what shows the button.
    EXPECT_TRUE(waitUntil([&] { return row->revertShown(); }));
    QTest::keyClick(row->disclosureButton(), Qt::Key_Tab);
    EXPECT_TRUE(row->revertButton()->hasFocus());
    QTest::keyClick(row->revertButton(), Qt::Key_Space);
    EXPECT_EQ(reverts, 2);
}

TEST_F(ChangesRowsTest, NamesAreShownAsPlainText)
{
    // Write the file before asking for its diff. The angle brackets make both the folder and the
    // name look like markup.
    changes.repo.write(QStringLiteral("dir<b>/a<i>.txt"), "hello\n");
    FileDiffRow row(changes.file(QStringLiteral("dir<b>/a<i>.txt")), true, {}, {});
    EXPECT_EQ(row.fileName(), QStringLiteral("a<i>.txt"));
    EXPECT_EQ(row.folder(), QStringLiteral("dir<b>"));
    // Qt guesses whether a tooltip is rich text, so a path holding tags could lose them on
    // display. The comparison is therefore with the text as shown.
    EXPECT_EQ(test::shownToolTip(row.disclosureButton()->toolTip()), QStringLiteral("dir<b>/a<i>.txt"));
}

TEST(DiffStatBarTest, SquaresFollowTheShareOfAddedLines)
{
    using R = ColorRole;
    // The expected squares fit five times the added share, rounded: 3 of 4 gives 3.75, so 4; 1 of
    // 2 gives 2.5, so 3. Any addition earns at least one square, as 1 of 100 gives only 0.05.
    // Deletions have no such minimum: 99 of 100 gives 4.95, so all 5 are added. With no changes
    // there is no share, and the border colour fills the bar.
    const struct {
        int additions;
        int deletions;
        std::vector<R> squares;
    } cases[] = {
        {3, 1, {R::success, R::success, R::success, R::success, R::danger}},
        {1, 1, {R::success, R::success, R::success, R::danger, R::danger}},
        {1, 99, {R::success, R::danger, R::danger, R::danger, R::danger}},
        {99, 1, {R::success, R::success, R::success, R::success, R::success}},
        {0, 7, {R::danger, R::danger, R::danger, R::danger, R::danger}},
        {0, 0, {R::border, R::border, R::border, R::border, R::border}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.additions << " added, " << c.deletions << " removed");
        EXPECT_EQ(DiffStatBar::squareColors(c.additions, c.deletions, 5), c.squares);
    }
    EXPECT_TRUE(DiffStatBar::squareColors(4, 2, 0).empty());
    EXPECT_EQ(DiffStatBar(1, 1, 5).sizeHint(), QSize(43, 7));
}

TEST(CommitSheetTest, CancelIsNoWiderThanCommitBesideIt)
{
    // The application's style sizes the buttons.
    ThemeController::apply(ColorScheme::light);
    QWidget window;
    window.resize(600, 400);
    window.show();
    auto *sheet = new CommitSheet(3, QStringLiteral("Fix it"), [] {}, &window);
    // Closing deletes the sheet and its buttons, so it must be on the heap and none of these
    // pointers may be used after close().
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    // Sizes and positions are read below, and they are only settled once the sheet has been laid
    // out and shown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    QPushButton *cancel = sheet->cancelButton();
    QPushButton *commit = sheet->commitButton();
    EXPECT_LE(cancel->width(), commit->width());
    EXPECT_EQ(cancel->height(), commit->height());
    EXPECT_EQ(cancel->y(), commit->y());
    sheet->close();

    // Bordered or filled, a label takes the same width.
    for (const QString &label : {QStringLiteral("OK"), QStringLiteral("Cancel"), QStringLiteral("Commit changes")}) {
        QPushButton bordered(label);
        QPushButton filled(label);
        makeProminent(&filled);
        EXPECT_EQ(bordered.sizeHint(), filled.sizeHint()) << label.toStdString();
    }
}

TEST(CommitSheetTest, SummaryCountsFilesAndCommitWaitsForAMessage)
{
    // Only 1 takes the singular wording; 0 is worded like the larger counts.
    EXPECT_EQ(CommitSheet::summary(1), QStringLiteral("Stages and commits the 1 changed file in the working tree."));
    EXPECT_EQ(CommitSheet::summary(0), QStringLiteral("Stages and commits all 0 changed files in the working tree."));
    EXPECT_EQ(CommitSheet::summary(3), QStringLiteral("Stages and commits all 3 changed files in the working tree."));

    QWidget window;
    window.resize(600, 400);
    window.show();
    int commits = 0;
    auto *sheet = new CommitSheet(3, QString(), [&] { ++commits; }, &window);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    QSignalSpy rejected(sheet, &QDialog::rejected);
    QStringList messages;
    QObject::connect(sheet, &CommitSheet::messageChanged, [&](const QString &m) { messages << m; });
    sheet->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(sheet->commitButton()->isDefault());
    EXPECT_EQ(sheet->summaryText(), CommitSheet::summary(3));

    // Spaces and line breaks only: disabled, and neither the button nor Return commits.
    ReviewTextField *field = sheet->messageField();
    // The field now holds a space, and Shift+Return adds a line break instead of committing. The
    // plain Return further down must neither commit nor add a break, or the final message would
    // hold two.
    QTest::keyClicks(field, QStringLiteral(" "));
    QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_FALSE(sheet->commitButton()->isEnabled());
    QTest::keyClick(field, Qt::Key_Return);
    QTest::mouseClick(sheet->commitButton(), Qt::LeftButton);
    EXPECT_EQ(commits, 0);

    QTest::keyClicks(field, QStringLiteral("Fix it"));
    EXPECT_TRUE(sheet->commitButton()->isEnabled());
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(commits, 1);
    EXPECT_TRUE(sheet->isVisible()) << "the panel closes the sheet, not the sheet itself";
    // The blank start is kept: whitespace is ignored when deciding whether to enable the button,
    // but the message is passed on untrimmed.
    EXPECT_EQ(messages.last(), QStringLiteral(" \nFix it"));

    // Escape cancels and leaves the message as typed.
    QTest::keyClick(field, Qt::Key_Escape);
    // Rejecting a dialog that deletes itself on close may destroy it, so from here only the spy
    // and the local records are read.
    EXPECT_EQ(rejected.count(), 1);
    EXPECT_EQ(messages.last(), QStringLiteral(" \nFix it"));
    EXPECT_EQ(commits, 1);
}
