/*
 * Drives the slash and mention menus through their controllers and checks what the user would see.
 * The first fixture pairs bare controllers with a menu: an update to a controller decides whether
 * the menu shows and which rows it has, while hovering and clicking travel back as a selection or
 * a pick. Later tests put the same menus into a composer stack and a whole chat screen, typing
 * real keys and following them to the draft and to a sent run. Widgets are laid out through the
 * event loop, so geometry is read only after it has been settled or waited for.
 */
#include "ComposerFixture.h"

#include "views/chat/composer/CompletionMenus.h"
#include "views/chat/ChatView.h"
#include "views/chat/composer/ComposerStack.h"
#include "views/chat/composer/MentionController.h"
#include "views/chat/composer/SlashController.h"

#include "support/Wait.h"
#include "theme/Motion.h"

#include <QApplication>
#include <QMainWindow>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

using namespace quelvar;
using namespace quelvar::test;

namespace {

class CompletionMenuTest : public ::testing::Test {
protected:
    // The fixture never turns motion back on, so a later test that needs animation has to enable
    // it itself.
    CompletionMenuTest() { Motion::setEnabled(false); }

    SlashMenu &showSlash()
    {
        // A pick only adds the name to the list; the callback does not close the controller, so
        // its visible rows can still be read after a click.
        slashMenu = std::make_unique<SlashMenu>(slash, [this](const SlashCommand &c) { picked << c.name(); });
        // The controller shows and hides it.
        slashMenu->resize(420, 300);
        return *slashMenu;
    }

    // Row rectangles are in this content widget's coordinates, so mouse events aimed at a row must
    // be sent here and not to the menu.
    static QWidget *canvas(CompletionMenu &menu) { return menu.scrollArea()->widget(); }
    static int scrolled(CompletionMenu &menu) { return menu.scrollArea()->verticalScrollBar()->value(); }
    // The row's middle in the scroll area's viewport.
    static int shownMiddle(CompletionMenu &menu, int row)
    {
        // For example, a row centred at 400 in the content with the bar at 250 is shown at 150.
        return menu.rowRect(row).center().y() - scrolled(menu);
    }
    static void settle(CompletionMenu &menu)
    {
        // Pending events run first so that the size hint reflects the current rows; the second
        // pass lets the scroll range follow the new height.
        QApplication::processEvents();
        menu.resize(menu.width(), menu.sizeHint().height());
        QApplication::processEvents();
    }

    SlashController slash;
    MentionController mention;
    // Declared after the controllers, so it is destroyed before the one it was built on.
    std::unique_ptr<SlashMenu> slashMenu;
    QStringList picked;
};

} // namespace

TEST_F(CompletionMenuTest, ShowsOnlyAnOpenControllerWithRows)
{
    SlashMenu &menu = showSlash();
    EXPECT_TRUE(menu.isHidden());
    slash.update(QStringLiteral("/zzqq"));
    // Open and shown are separate states: a query that matches nothing keeps the controller open
    // but leaves the menu hidden.
    EXPECT_TRUE(slash.isOpen());
    EXPECT_TRUE(menu.isHidden());
    slash.update(QStringLiteral("/cop"));
    EXPECT_FALSE(menu.isHidden());
    ASSERT_EQ(menu.rows().size(), 3);
    EXPECT_EQ(menu.rows().at(0).title, QStringLiteral("/copy"));
    EXPECT_LE(menu.sizeHint().height(), CompletionMenu::maximumHeight + 8);
    slash.close();
    EXPECT_TRUE(menu.isHidden());
}

TEST_F(CompletionMenuTest, TheSelectionScrollsToTheMiddle)
{
    SlashMenu &menu = showSlash();
    slash.update(QStringLiteral("/"));
    settle(menu);
    // Without overflow the scroll value would stay 0 and the checks below would prove nothing.
    ASSERT_GT(menu.scrollArea()->verticalScrollBar()->maximum(), 0) << "sixteen rows must scroll";
    EXPECT_EQ(scrolled(menu), 0);
    // Nine steps from row 0 reach row 9, far enough from both ends of sixteen rows that the scroll
    // range does not stop it from being centred.
    for (int i = 0; i < 9; ++i)
        slash.move(1);
    const int middle = menu.scrollArea()->viewport()->height() / 2;
    EXPECT_GT(scrolled(menu), 0);
    // One pixel of slack covers the rounding when heights are halved to whole numbers.
    EXPECT_NEAR(shownMiddle(menu, 9), middle, 1);

    // Out of range: nothing highlighted, nothing scrolled.
    const int before = scrolled(menu);
    // One index below and one above the valid range of 0 to 15.
    for (const int index : {-1, 40}) {
        slash.setSelectedIndex(index);
        EXPECT_EQ(menu.selectedIndex(), index);
        EXPECT_EQ(scrolled(menu), before);
    }

    // Closed and shown again: at the top.
    slash.close();
    slash.update(QStringLiteral("/"));
    EXPECT_EQ(scrolled(menu), 0);
}

TEST_F(CompletionMenuTest, HoverSelectsAndAClickPicksItsOwnRow)
{
    SlashMenu &menu = showSlash();
    slash.update(QStringLiteral("/"));
    settle(menu);
    QTest::mouseMove(canvas(menu), menu.rowRect(2).center());
    ASSERT_TRUE(waitUntil([&] { return slash.selectedIndex() == 2; }));
    // Leaving the card keeps the row; the next arrow starts there.
    QTest::mouseMove(menu.scrollArea(), QPoint(-10, -10));
    EXPECT_EQ(slash.selectedIndex(), 2);
    slash.move(1);
    EXPECT_EQ(slash.selectedIndex(), 3);

    // The selection is on row 3 by now, so a pick of row 1 shows that the click's position decides
    // and not the highlighted row.
    QTest::mouseClick(canvas(menu), Qt::LeftButton, {}, menu.rowRect(1).center());
    EXPECT_EQ(picked, QStringList{slash.visible().at(1).name()});
}

TEST_F(CompletionMenuTest, RowsShowTitlesSubtitlesAndBadges)
{
    const auto builtin = [](const char *name) {
        // The lookup is dereferenced unchecked, so these names must exist among the built-in
        // commands.
        return *SlashRegistry::command(QString::fromUtf8(name), SlashRegistry::builtins());
    };
    // Both are custom commands that differ in their source, which is what the badge text follows.
    const SlashCommand claude(QStringLiteral("triage"), QStringLiteral("Triage the bug"), QStringLiteral("doc.text"),
                              SlashCommand::Custom{QStringLiteral("Triage")}, SlashCommand::Source::claudeCommands);
    const SlashCommand codex(QStringLiteral("ship"), QStringLiteral("Ship"), QStringLiteral("doc.text"),
                             SlashCommand::Custom{QStringLiteral("Ship")}, SlashCommand::Source::codexPrompts);
    EXPECT_TRUE(SlashMenu::rowFor(builtin("review")).promptPill);
    EXPECT_TRUE(SlashMenu::rowFor(builtin("plan")).promptPill);
    const CompletionMenu::Row model = SlashMenu::rowFor(builtin("model"));
    EXPECT_FALSE(model.promptPill);
    EXPECT_EQ(model.badgeText, QString());
    EXPECT_EQ(model.title, QStringLiteral("/model"));
    EXPECT_EQ(model.symbol, QStringLiteral("cpu"));
    EXPECT_EQ(SlashMenu::rowFor(claude).badgeText, QStringLiteral(".claude/commands"));
    EXPECT_EQ(SlashMenu::rowFor(codex).badgeText, QStringLiteral(".codex/prompts"));

    // A long path: the file name as title, the path cut in the middle.
    const QString path = QStringLiteral("src/views/chat/composer/some/deeply/nested/folder/of/the/repository/"
                                        "CompletionMenuFinalName.cpp");
    mention.setFiles({path});
    MentionMenu menu(mention, nullptr);
    // Narrow on purpose, so that the path cannot fit and has to be shortened.
    menu.resize(240, 100);
    mention.update(QStringLiteral("@final"));
    settle(menu);
    ASSERT_FALSE(menu.isHidden());
    EXPECT_EQ(menu.rows().at(0).title, QStringLiteral("CompletionMenuFinalName.cpp"));
    const QString shown = menu.shownSubtitle(0);
    // U+2026 is the ellipsis; finding it along with both ends of the path proves that the cut is
    // in the middle.
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("src/"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral(".cpp"))) << shown.toStdString();
}

namespace {

class ComposerStackTest : public ComposerFixture {};

} // namespace

TEST_F(ComposerStackTest, MenusStandAboveTheComposerAndPickIntoTheDraft)
{
    ComposerStack stack(session, *app);
    stack.resize(640, 700);
    stack.show();
    // Key clicks follow at once, so wait until the input has the focus.
    ASSERT_TRUE(waitUntil([&] { return stack.composer().input()->hasFocus(); }));
    stack.mention().setFiles({QStringLiteral("docs/readme.md"), QStringLiteral("src/main.c")});

    QTest::keyClicks(stack.composer().input(), QStringLiteral("/re"));
    ASSERT_TRUE(waitUntil([&] { return stack.slashMenu().isVisible(); }));
    EXPECT_FALSE(stack.mentionMenu().isVisible());
    // Both open (the controllers allow it): the slash menu is on top.
    stack.mention().update(QStringLiteral("@"));
    // Being visible is not enough: a menu just shown may not have been placed yet, and its top
    // would still be 0.
    ASSERT_TRUE(waitUntil([&] {
        return stack.mentionMenu().isVisible() && stack.mentionMenu().geometry().top() > 0;
    }));
    EXPECT_LT(stack.slashMenu().geometry().bottom(), stack.mentionMenu().geometry().top());
    EXPECT_LT(stack.mentionMenu().geometry().bottom(), stack.composer().geometry().top());
    EXPECT_LE(stack.slashMenu().width(), CompletionMenu::maximumWidth);
    EXPECT_EQ(stack.slashMenu().x(), 0);

    // A click picks its own row.
    stack.mention().close();
    // Taken before the click, because picking closes the controller.
    const QString second = stack.slash().visible().at(1).name();
    QWidget *rows = stack.slashMenu().scrollArea()->widget();
    QTest::mouseClick(rows, Qt::LeftButton, {}, stack.slashMenu().rowRect(1).center());
    EXPECT_FALSE(stack.slash().isOpen());
    EXPECT_NE(session->draft(), QStringLiteral("/re"));
    EXPECT_EQ(second, QStringLiteral("review"));
    // The typed command has been replaced by its prompt text. Picking only fills the draft; no run
    // starts.
    EXPECT_TRUE(session->draft().startsWith(QStringLiteral("Review my current")));
    EXPECT_TRUE(fake.runs().isEmpty());
}

TEST_F(ComposerStackTest, TheChatScreenSendsFromItsComposer)
{
    QMainWindow window;
    auto *view = new ChatView(session, *app);
    window.setCentralWidget(view);
    window.resize(900, 700);
    window.show();
    window.activateWindow();
    auto *input = view->composer()->findChild<ComposerInput *>();
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(waitUntil([&] { return input->hasFocus(); }));

    QTest::keyClicks(input, QStringLiteral("/"));
    auto *menu = view->findChild<SlashMenu *>();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    const auto *card = view->composer()->findChild<ComposerView *>();
    // Both are mapped to the chat view, since positions relative to different parents could not be
    // compared.
    EXPECT_LT(menu->mapTo(view, QPoint(0, 0)).y(), card->mapTo(view, QPoint(0, 0)).y());
    QTest::keyClick(input, Qt::Key_Escape);
    EXPECT_FALSE(menu->isVisible());

    // Starts from an empty draft, so the slash typed above cannot end up in front of the message.
    session->setDraft(QString());
    QTest::keyClicks(input, QStringLiteral("hello from the screen"));
    QTest::keyClick(input, Qt::Key_Return);
    ASSERT_TRUE(fake.waitForRuns(1));
    ASSERT_TRUE(waitForIdle());
    // value(0) gives an empty string while no prompt has been recorded, so polling early does no
    // harm.
    ASSERT_TRUE(waitUntil([&] { return prompts().value(0) == QStringLiteral("hello from the screen"); }));
    EXPECT_EQ(session->draft(), QString());
}
