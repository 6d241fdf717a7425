/*
 * Drives the mention controller without widgets: setFiles gives it the paths, update gives it the
 * whole draft, and the tests read back the open state, the rows and the highlight. The mention is
 * the word beginning with "@" at the very end of the draft. Files have to be set before the update
 * that should list them, since a later list counts only once that word changes.
 */
#include "views/chat/composer/MentionController.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

// Pads the number to three digits, so 7 becomes "z/file007.txt" and text order equals number
// order. The pattern must contain %1.
QStringList numberedFiles(int count, const QString &pattern)
{
    QStringList files;
    for (int i = 0; i < count; ++i)
        files << pattern.arg(i, 3, 10, QLatin1Char('0'));
    return files;
}

} // namespace

TEST(MentionControllerTest, RanksByFileNameBonusThenPath)
{
    struct Case {
        QStringList files;
        const char *draft;
        QStringList expected;
    };
    const Case cases[] = {
        // src/App.c 1549 (its name), src/app/main.c 992 (its path); README.md dropped.
        {{"README.md", "src/app/main.c", "src/App.c"}, "look at @app", {"src/App.c", "src/app/main.c"}},
        // Equal scores in code-point order: upper case first.
        {{"b/x.txt", "a/x.txt", "B/x.txt"}, "@x", {"B/x.txt", "a/x.txt", "b/x.txt"}},
        // A query that normalises to nothing: every file, in path order.
        {{"zeta", "Alpha", "beta"}, "@.", {"Alpha", "beta", "zeta"}},
        // A bare "@": the files as loaded.
        {{"zeta", "Alpha", "beta"}, "@", {"zeta", "Alpha", "beta"}},
    };
    // A new controller for each case, so no word or highlight carries over from the draft before.
    for (const Case &c : cases) {
        MentionController mention;
        mention.setFiles(c.files);
        mention.update(QString::fromUtf8(c.draft));
        EXPECT_TRUE(mention.isOpen()) << c.draft;
        EXPECT_EQ(mention.visible(), c.expected) << c.draft << ": " << mention.visible().join(u' ').toStdString();
    }
}

TEST(MentionControllerTest, ListsAtMostFiftyRows)
{
    MentionController mention;
    QStringList files = numberedFiles(80, QStringLiteral("z/file%1.txt"));
    // This makes 81 files, of which 31 must be cut. They are already in path order, so the loaded
    // order and the sorted order give the same fifty rows.
    files.prepend(QStringLiteral("a/file.txt"));
    mention.setFiles(files);
    mention.update(QStringLiteral("@"));
    EXPECT_EQ(mention.visible(), files.mid(0, 50));
    mention.update(QStringLiteral("@."));
    QStringList sorted = files;
    sorted.sort(Qt::CaseSensitive);
    EXPECT_EQ(mention.visible(), sorted.mid(0, 50));
}

TEST(MentionControllerTest, OpensOnlyOnAMentionAtTheEnd)
{
    MentionController mention;
    mention.update(QStringLiteral("@src"));
    EXPECT_FALSE(mention.isOpen()) << "no files, never open";

    mention.setFiles({QStringLiteral("src/main.c"), QStringLiteral("docs/readme.md")});
    // In turn: an "@" inside a word, a mention already ended by a space, no "@" at all, and an
    // empty draft.
    for (const char *draft : {"mail me at me@src.org", "@src ", "plain text", ""}) {
        mention.update(QString::fromUtf8(draft));
        EXPECT_FALSE(mention.isOpen()) << draft;
    }
    // A line break before the "@" starts a word just as a space does.
    mention.update(QStringLiteral("see\n@do"));
    EXPECT_TRUE(mention.showsMenu());
    EXPECT_EQ(mention.selected(), QStringLiteral("docs/readme.md"));
    // A query matching nothing: open, no rows, no menu.
    mention.update(QStringLiteral("see @qqqq"));
    // Being open and showing a menu are separate states: an open mention without rows has no menu
    // and no selected file.
    EXPECT_TRUE(mention.isOpen());
    EXPECT_FALSE(mention.showsMenu());
    EXPECT_FALSE(mention.selected().has_value());
    mention.close();
    EXPECT_FALSE(mention.isOpen());
    EXPECT_TRUE(mention.visible().isEmpty());
}

TEST(MentionControllerTest, KeepsOrMovesTheHighlight)
{
    MentionController mention;
    mention.setFiles({QStringLiteral("a1.txt"), QStringLiteral("a2.txt"), QStringLiteral("a3.txt"),
                      QStringLiteral("b1.txt")});
    mention.update(QStringLiteral("@a"));
    ASSERT_EQ(mention.visible().size(), 3);
    // Moving wraps at both ends: up from row 0 goes to row 2, and down from there returns to row
    // 0.
    mention.move(-1);
    EXPECT_EQ(mention.selectedIndex(), 2);
    mention.move(1);
    EXPECT_EQ(mention.selectedIndex(), 0);
    mention.move(1);
    // Still three rows: the highlight stays.
    mention.update(QStringLiteral("@atxt"));
    // The letters a, t, x, t occur in this order in all three "a" files, while b1.txt has no "a".
    EXPECT_EQ(mention.selectedIndex(), 1);
    // Now on row 2, which the next, one-row list does not have.
    mention.move(1);
    // One row left: the highlight moves to it.
    mention.update(QStringLiteral("@a3"));
    EXPECT_EQ(mention.visible(), QStringList{QStringLiteral("a3.txt")});
    EXPECT_EQ(mention.selectedIndex(), 0);

    // Closing and reopening starts at the first row.
    mention.update(QStringLiteral("@a"));
    mention.move(1);
    // The trailing space ends the mention and closes the menu.
    mention.update(QStringLiteral("@a "));
    mention.update(QStringLiteral("@a"));
    EXPECT_EQ(mention.selectedIndex(), 0);
}

TEST(MentionControllerTest, AnUnchangedWordNeitherReranksNorMoves)
{
    MentionController mention;
    mention.setFiles({QStringLiteral("a1.txt"), QStringLiteral("a2.txt")});
    mention.update(QStringLiteral("x @a"));
    mention.move(1);
    // The spies start after the move above, so its signal is not counted.
    QSignalSpy visible(&mention, &MentionController::visibleChanged);
    QSignalSpy selected(&mention, &MentionController::selectedIndexChanged);
    // A new file list does not re-rank the open menu until the word changes.
    mention.setFiles({QStringLiteral("a9.txt")});
    // The draft differs but the word is still "@a", so the old two rows stay.
    mention.update(QStringLiteral("y @a"));
    EXPECT_EQ(visible.count(), 0);
    EXPECT_EQ(selected.count(), 0);
    EXPECT_EQ(mention.selectedIndex(), 1);
    EXPECT_EQ(mention.visible().size(), 2);
    mention.update(QStringLiteral("y @a9"));
    EXPECT_EQ(mention.visible(), QStringList{QStringLiteral("a9.txt")});
}
