/*
 * Exercises the diff view of the changes panel with simulated mouse and keyboard input, from
 * selecting text to copying it, reverting a hunk or saving a comment through the pill and the
 * composer. The fixture parses one file of a scratch repository, and show() builds the view from
 * it; view is null until then, so text() and the mouse helpers need show() first. Helpers find a
 * line by its text and turn it into a window point to drag over. Comments saved in the view end up
 * in `added`, where the tests read them. Bubbles and snippets are also checked on widgets built
 * without the view.
 */
#include "ChangesFixture.h"

#include "support/Wait.h"
#include "views/changes/CommentViews.h"
#include "views/changes/DiffHunkView.h"
#include "views/changes/ReviewTextField.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// Separators become "|", so the order and grouping of a whole menu can be compared with one list
// of strings.
QStringList menuTexts(QMenu *menu)
{
    QStringList texts;
    for (const QAction *action : menu->actions())
        texts << (action->isSeparator() ? QStringLiteral("|") : action->text());
    return texts;
}

// Gives the first action with exactly this text, or null if there is none.
QAction *menuAction(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// A diff view in a window, fed with the two-hunk file of the fixture.
class DiffTextViewTest : public ::testing::Test {
protected:
    // `changes` is declared before `file`, so the repository exists by the time the file is read
    // from it.
    DiffTextViewTest() : file(changes.file(QStringLiteral("src/app/main.c"))) {}

    void show(DiffTextView::RevertHunkHandler revert = {}, bool withComments = true)
    {
        // The view is given the lines as they are now, so a test that wants another diff must
        // replace `file` before it calls show(). Without comments the view gets an empty
        // AddComment, which is how it learns that no comment can be added.
        view = new DiffHunkView(
            file.lines, {}, std::move(revert),
            withComments ? DiffHunkView::AddComment([this](const DiffSelection &s, const QString &text) {
                added.push_back({s, text});
            })
                         : DiffHunkView::AddComment(),
            {});
        // In a panel right of a sidebar, as the changes panel shows it.
        auto *row = new QHBoxLayout(&window);
        // With no margins or spacing the panel starts exactly sidebarWidth from the window's left
        // edge.
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        sidebar = new QWidget(&window);
        sidebar->setFixedWidth(sidebarWidth);
        row->addWidget(sidebar);
        panel = new QWidget(&window);
        panel->setObjectName(QStringLiteral("changes.panel"));
        row->addWidget(panel, 1);
        auto *layout = new QVBoxLayout(panel);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view);
        // The stretch takes the height left over, so the view keeps the height it asks for.
        layout->addStretch(1);
        window.resize(sidebarWidth + 520, 700);
        window.show();
        // Key input and focus need an active window; the composer test waits for its field to have
        // the focus.
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    DiffTextView *text() const { return view->textView(); }
    // The text must match in full, with its leading "+", "-" or space. A missing line is reported
    // as a failure and gives 0, so the caller goes on with the first line.
    int lineOf(const QString &lineText) const
    {
        for (int i = 0; i < text()->table().lineCount(); ++i)
            if (text()->table().line(i).text == lineText)
                return i;
        ADD_FAILURE() << "no line " << lineText.toStdString();
        return 0;
    }
    // A point of the window over `column` of `line`.
    QPoint at(int line, int column) const
    {
        // Goes from line and column to a position in the whole text, then to a point. One pixel to
        // the right and half a line down puts it inside the line, not on an edge shared with its
        // neighbour.
        const QPointF p = text()->pointOf(text()->table().lineStart(line) + column);
        return text()->mapTo(&window, QPoint(int(p.x()) + 1, int(p.y()) + text()->lineHeight() / 2));
    }
    // The events go to the window and not to the text view, so Qt picks the widget under the point
    // as it does for a real mouse. Both points are in window coordinates.
    void drag(QPoint from, QPoint to)
    {
        QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, from);
        QTest::mouseMove(window.windowHandle(), to);
        QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, {}, to);
    }
    // Selects the whole text of `line` but its line end, by mouse.
    void selectLine(int line)
    {
        // lineLength() counts the line end too: "+line three" has 11 characters and a length of
        // 12, so the drag ends at column 11.
        const int length = text()->table().lineLength(line) - 1;
        // Taking off one pixel cancels the one at() adds, so the drag starts on the left edge of
        // the first character. Two pixels more at the end carry it past the last one.
        drag(at(line, 0) - QPoint(1, 0), at(line, length) + QPoint(2, 0));
    }

    static constexpr int sidebarWidth = 240;
    ChangesRepo changes;
    FileDiff file;
    QWidget window;
    // These three are set by show(). The widgets belong to the window through their parents, so
    // nothing here deletes them.
    QWidget *sidebar = nullptr;
    QWidget *panel = nullptr;
    DiffHunkView *view = nullptr;
    std::vector<std::pair<DiffSelection, QString>> added;
};

} // namespace

TEST_F(DiffTextViewTest, ShowsEveryLineOfTheParsedDiffWithItsHunk)
{
    show();
    const DiffLineTable &table = text()->table();
    // The table keeps hunk headers as lines of their own, so its count equals that of the parsed
    // lines.
    ASSERT_EQ(table.lineCount(), int(file.lines.size()));
    ASSERT_EQ(file.lines.front().kind, DiffLine::Kind::hunk);
    EXPECT_TRUE(table.text().startsWith(file.lines.front().text + QLatin1Char('\n')));
    EXPECT_TRUE(table.text().contains(QStringLiteral("\n-line 30\n+line thirty\n")));
    // As tall as its text: the text view shows every line without a scroll of its own.
    EXPECT_GE(text()->height(), table.lineCount() * text()->lineHeight());
    EXPECT_EQ(view->scroller()->verticalScrollBar()->maximum(), 0);
}

TEST_F(DiffTextViewTest, MouseAndKeyboardSelectionsReportTheSelectionAndCopy)
{
    show();
    const int line = lineOf(QStringLiteral("+line three"));
    selectLine(line);
    ASSERT_TRUE(view->selection());
    EXPECT_EQ(view->selection()->text, QStringLiteral("+line three"));
    // The context equals the text here because a whole line is selected. The keyboard case below
    // is where the two differ.
    EXPECT_EQ(view->selection()->context, QStringLiteral("+line three"));
    EXPECT_EQ(view->selection()->hunkHeader, file.lines.front().text);
    EXPECT_EQ(view->selection()->rect, text()->selectionRect());
    QTest::keyClick(text(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("+line three"));

    // Keyboard: from the start of the line, Shift+Down takes the line and its end.
    QTest::keyClick(text(), Qt::Key_Home);
    // Home without Shift moves the caret to the start of the line and drops the selection made by
    // the drag.
    EXPECT_FALSE(view->selection());
    QTest::keyClick(text(), Qt::Key_Down, Qt::ShiftModifier);
    ASSERT_TRUE(view->selection());
    // Shift+Down ends at the start of the next line, so the text takes in the line feed while the
    // context leaves it out.
    EXPECT_EQ(view->selection()->text, QStringLiteral("+line three\n"));
    EXPECT_EQ(view->selection()->context, QStringLiteral("+line three"));

    QTest::keyClick(text(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(text()->selectedText(), text()->table().text());
}

TEST_F(DiffTextViewTest, SameLinesKeepTheSelectionAndChangedLinesDropIt)
{
    show();
    selectLine(lineOf(QStringLiteral("+line thirty")));
    ASSERT_TRUE(view->selection());
    // A copy, since setLines() may change or clear the selection the view holds.
    const DiffSelection before = *view->selection();

    // A reload of the same diff: the same texts, so nothing changes.
    view->setLines(changes.file(QStringLiteral("src/app/main.c")).lines);
    EXPECT_EQ(view->selection(), before);
    EXPECT_EQ(text()->selectedText(), QStringLiteral("+line thirty"));

    // Only now do the texts differ. The old selection no longer stands for anything in the new
    // diff, so both the view and its text widget must drop it.
    changes.repo.write(QStringLiteral("src/app/main.c"), "line 1\nchanged\n");
    view->setLines(changes.file(QStringLiteral("src/app/main.c")).lines);
    EXPECT_FALSE(view->selection());
    EXPECT_EQ(text()->selectedText(), QString());
    EXPECT_TRUE(text()->table().text().contains(QStringLiteral("+changed\n")));
}

TEST_F(DiffTextViewTest, ContextMenuOffersCommentFirstAndTheHunkUnderThePointerLast)
{
    std::vector<std::pair<QString, QStringList>> reverts;
    show([&](const QString &header, const QStringList &lines) { reverts.push_back({header, lines}); });
    // A line in the second hunk, so that hunk can be told apart from the first one, where the
    // selection is made.
    const int second = lineOf(QStringLiteral("+line thirty"));

    // No selection: the standard items and the hunk.
    std::unique_ptr<QMenu> menu(text()->createContextMenu(text()->pointOf(text()->table().lineStart(second))));
    EXPECT_EQ(menuTexts(menu.get()),
              (QStringList{QStringLiteral("Copy"), QStringLiteral("Select All"), QStringLiteral("|"),
                           QStringLiteral("Revert This Hunk")}));

    // A selection in the first hunk, the menu over the second: the revert is
    // for the hunk under the pointer.
    selectLine(lineOf(QStringLiteral("+line three")));
    // The offset moves the point from the corner of the line to just inside it, away from the
    // selected text.
    menu.reset(text()->createContextMenu(text()->pointOf(text()->table().lineStart(second)) + QPointF(3, 3)));
    const QStringList texts = menuTexts(menu.get());
    ASSERT_GE(texts.size(), 4);
    EXPECT_EQ(texts.first(), QStringLiteral("Comment on Selection…"));
    EXPECT_EQ(texts[1], QStringLiteral("|"));
    EXPECT_EQ(texts.last(), QStringLiteral("Revert This Hunk"));
    // trigger() runs the action without the menu being shown, so the handler has been called when
    // it returns.
    menuAction(menu.get(), QStringLiteral("Revert This Hunk"))->trigger();
    ASSERT_EQ(reverts.size(), 1u);
    EXPECT_EQ(reverts[0].first, text()->table().hunkOf(second));
    EXPECT_TRUE(reverts[0].second.contains(QStringLiteral("+line thirty")));
    EXPECT_FALSE(reverts[0].second.contains(QStringLiteral("+line three")));
    // The hunk handed over is exactly what Git reverts: the first hunk stays.
    EXPECT_TRUE(GitService::revertHunk(changes.repo.path(), file.path, reverts[0].first, reverts[0].second));
    const QByteArray after = changes.repo.read(file.path);
    EXPECT_TRUE(after.contains("line 30\n"));
    EXPECT_TRUE(after.contains("line three\n"));

    // "Comment on Selection…" opens the composer.
    menuAction(menu.get(), QStringLiteral("Comment on Selection…"))->trigger();
    EXPECT_TRUE(view->composing());
    ASSERT_TRUE(view->composer());
}

TEST_F(DiffTextViewTest, TheMenuKeyAndShiftF10OpenTheMenuUnderTheSelection)
{
    show();
    const int line = lineOf(QStringLiteral("+line three"));
    const struct {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } cases[] = {
        {"the Menu key", Qt::Key_Menu, Qt::NoModifier},
        {"Shift+F10", Qt::Key_F10, Qt::ShiftModifier},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Selected afresh in each round, so both keys start from the same selection and caret.
        selectLine(line);
        ASSERT_TRUE(view->selection());
        QTest::keyClick(text(), c.key, c.modifiers);
        // The key press returns while the menu is open, so the menu must not block in a loop of
        // its own; otherwise the test would never get here.
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        ASSERT_TRUE(menu) << "a menu opened";
        EXPECT_EQ(menuTexts(menu).value(0), QStringLiteral("Comment on Selection…"));
        // Under the selected line, from its caret at the line's end.
        const QRectF lineRect = text()->lineRect(line);
        // The caret lies after the last character and before the line end, hence the length less
        // one: column 11 of "+line three".
        const QPoint caret = text()->mapToGlobal(text()->pointOf(text()->table().lineStart(line) +
                                                                 text()->table().lineLength(line) - 1)
                                                     .toPoint());
        // Only the y of this point is used: the foot of the selected line on the screen. The x
        // comes from the caret above.
        const QPoint under = text()->mapToGlobal(QPoint(0, qRound(lineRect.bottom())));
        EXPECT_NEAR(menu->geometry().top(), under.y(), 3) << "the menu's top at the line's foot";
        EXPECT_NEAR(menu->geometry().left(), caret.x(), 3) << "the menu's edge at the caret";

        // A platform that also turns the key into a request finds it open.
        QContextMenuEvent request(QContextMenuEvent::Keyboard, QPoint());
        QApplication::sendEvent(text(), &request);
        int menus = 0;
        // Only visible menus count, so one from an earlier round that is closed but not yet
        // deleted does not add to the sum.
        for (QWidget *w : QApplication::topLevelWidgets())
            menus += qobject_cast<QMenu *>(w) && w->isVisible() ? 1 : 0;
        EXPECT_EQ(menus, 1);
        menu->close();
        // Lets the closing of this menu finish before the next round opens another.
        QCoreApplication::processEvents();
    }
}

TEST_F(DiffTextViewTest, ContextMenuLeavesOutTheRevertBeforeAnyHeaderOrWithoutAHandler)
{
    show();
    std::unique_ptr<QMenu> menu(text()->createContextMenu(text()->pointOf(text()->table().lineStart(1))));
    EXPECT_EQ(menuTexts(menu.get()), (QStringList{QStringLiteral("Copy"), QStringLiteral("Select All")}));

    int reverts = 0;
    DiffTextView preamble;
    preamble.setOnRevertHunk([&](const QString &, const QStringList &) { ++reverts; });
    preamble.setLines({{DiffLine::Kind::context, QStringLiteral(" before")}, file.lines[0], file.lines[1]});
    std::unique_ptr<QMenu> before(preamble.createContextMenu(preamble.pointOf(2)));
    EXPECT_FALSE(menuTexts(before.get()).contains(QStringLiteral("Revert This Hunk")));
    std::unique_ptr<QMenu> inHunk(preamble.createContextMenu(preamble.pointOf(preamble.table().lineStart(2))));
    EXPECT_TRUE(menuTexts(inHunk.get()).contains(QStringLiteral("Revert This Hunk")));
}

TEST_F(DiffTextViewTest, PillSitsAboveASelectionOrBelowOneNearTheTop)
{
    show();
    EXPECT_FALSE(view->commentPill());

    struct Case {
        const char *what;
        QString line;
        bool below;
    } cases[] = {
        {"the first line", file.lines.front().text, true},
        {"a line further down", QStringLiteral("+line thirty"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        selectLine(lineOf(c.line));
        ASSERT_TRUE(view->selection());
        const QRectF rect = view->selection()->rect;
        // Checks that each case is what it claims to be: a selection whose top is at 28 or less
        // has its pill below, one further down has it above.
        EXPECT_EQ(rect.top() <= 28, c.below);
        CommentPill *pill = view->commentPill();
        ASSERT_TRUE(pill);
        // Takes the pill's centre into the view and subtracts the scroller's origin, to compare it
        // with what pillCentre() works out from the selection's rectangle alone.
        const QPointF centre = pill->mapTo(view, pill->rect().center()) - view->scroller()->mapTo(view, QPoint(0, 0))
                               + QPointF(0, 4); // the padded area starts 4 above the text
        const QPointF expected = DiffHunkView::pillCentre(rect);
        EXPECT_NEAR(centre.y(), expected.y(), 1.5);
        EXPECT_NEAR(centre.x(), expected.x(), 1.5);
        EXPECT_EQ(centre.y() > rect.bottom(), c.below);
    }
    // Escape in the text view drops the selection, and the pill goes with it.
    QTest::keyClick(text(), Qt::Key_Escape);
    EXPECT_FALSE(view->selection());
    EXPECT_FALSE(view->commentPill());
}

TEST_F(DiffTextViewTest, ComposerTrimsRefusesBlankTextAndSavesOnce)
{
    show();
    selectLine(lineOf(QStringLiteral("+line three")));
    // Kept as a copy, as the selection is gone from the view once the comment is saved and is
    // still needed for comparison then.
    const DiffSelection selection = *view->selection();
    QTest::mouseClick(view->commentPill(), Qt::LeftButton);
    ASSERT_TRUE(view->composing());
    CommentComposer *composer = view->composer();
    ASSERT_TRUE(composer);
    EXPECT_EQ(composer->shownSnippet(), QStringLiteral("+line three"));
    ASSERT_TRUE(waitUntil([&] { return composer->field()->hasFocus(); }));

    // Blank text: the button stays disabled and Return does nothing.
    QTest::keyClicks(composer->field(), QStringLiteral("  "));
    // Shift+Return adds a line break and does not save, so the field now holds two spaces and a
    // line feed, which still counts as blank.
    QTest::keyClick(composer->field(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_FALSE(composer->addButton()->isEnabled());
    QTest::keyClick(composer->field(), Qt::Key_Return);
    EXPECT_TRUE(added.empty());
    EXPECT_TRUE(view->composing());

    // Escape closes the popup unsaved: back to "selected".
    QTest::keyClick(composer->field(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !view->composer(); }));
    EXPECT_FALSE(view->composing());
    // Cancelling keeps the selection and the pill, so a comment can be started again without
    // selecting the line a second time.
    EXPECT_EQ(view->selection(), selection);
    EXPECT_TRUE(view->commentPill());

    // Again, with text: Return saves the trimmed text once.
    QTest::mouseClick(view->commentPill(), Qt::LeftButton);
    // Fetched again, because the first composer went away with Escape and the old pointer must not
    // be used.
    composer = view->composer();
    ASSERT_TRUE(composer);
    QTest::keyClicks(composer->field(), QStringLiteral("  Name it three"));
    QTest::keyClick(composer->field(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(composer->field(), QStringLiteral("please.  "));
    EXPECT_TRUE(composer->addButton()->isEnabled());
    QTest::keyClick(composer->field(), Qt::Key_Return);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].first, selection);
    // Only white space at the two ends is trimmed: the leading and trailing spaces go, the line
    // break in the middle stays.
    EXPECT_EQ(added[0].second, QStringLiteral("Name it three\nplease."));
    // Saved: the popup, the pill and the text view's selection are gone.
    EXPECT_TRUE(waitUntil([&] { return !view->composer(); }));
    EXPECT_FALSE(view->composing());
    EXPECT_FALSE(view->selection());
    EXPECT_FALSE(view->commentPill());
    EXPECT_EQ(text()->selectedText(), QString());
    // One cancelled round and one saved comment end at 1.
    EXPECT_EQ(view->clearToken(), 1);
}

// A comment on a short line at the diff's left edge: the composer centred on
// the pill would reach over the sidebar; it stays inside the changes panel,
// below the pill.
TEST_F(DiffTextViewTest, ComposerOpensInsideTheChangesPanel)
{
    show();
    selectLine(lineOf(QStringLiteral("+line three")));
    ASSERT_TRUE(view->commentPill());
    QTest::mouseClick(view->commentPill(), Qt::LeftButton);
    ASSERT_TRUE(view->composer());
    // The popup is a window of its own, so its geometry is in screen coordinates. The pill and the
    // panel are mapped to the screen to match.
    const QRect popup = view->composer()->window()->geometry();
    const QRect pill(view->commentPill()->mapToGlobal(QPoint(0, 0)), view->commentPill()->size());
    const QRect inside(panel->mapToGlobal(QPoint(0, 0)), panel->size());
    // Makes sure the case tests something. If the pill's centre were 60 pixels right of the
    // panel's edge, a popup wider than 120 centred on it would start left of the panel.
    EXPECT_GT(popup.width(), 2 * (pill.center().x() - inside.left())); // centred, it would overlap the sidebar
    EXPECT_GE(popup.left(), inside.left());
    EXPECT_LE(popup.right(), inside.right());
    EXPECT_GT(popup.top(), pill.bottom());
}

TEST_F(DiffTextViewTest, WithoutAnAddActionNoPillIsShown)
{
    show({}, false);
    selectLine(lineOf(QStringLiteral("+line three")));
    EXPECT_TRUE(view->selection());
    EXPECT_FALSE(view->commentPill());
    // Asking for the composer directly must do nothing either, as there would be no handler to
    // take the comment.
    view->startComposing();
    EXPECT_FALSE(view->composer());
    std::unique_ptr<QMenu> menu(text()->createContextMenu(text()->pointOf(text()->table().lineStart(1))));
    EXPECT_FALSE(menuTexts(menu.get()).contains(QStringLiteral("Comment on Selection…")));
}

TEST_F(DiffTextViewTest, BubblesShowTheSnippetOnOneLineAndRemoveOnlyWithAnAction)
{
    show();
    DiffComment comment{QUuid::createUuid(), file.path, file.lines.front().text, QStringLiteral("-line 3\n+line three"),
                        QStringLiteral("-line 3\n+line three"), QStringLiteral("Say <b>why</b>")};
    EXPECT_EQ(CommentBubble::snippetLine(comment.snippet), QStringLiteral("-line 3 \u23CE +line three"));

    std::vector<DiffComment> deleted;
    CommentBubble removable(comment, [&](const DiffComment &c) { deleted.push_back(c); });
    // Given a real size and shown, so that the click below lands on a laid-out button.
    removable.resize(460, removable.sizeHint().height());
    removable.show();
    EXPECT_EQ(removable.shownSnippet(), QStringLiteral("-line 3 \u23CE +line three"));
    EXPECT_EQ(removable.shownText(), QStringLiteral("Say <b>why</b>"));
    ASSERT_TRUE(removable.deleteButton());
    QTest::mouseClick(removable.deleteButton(), Qt::LeftButton);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0], comment);

    // With an empty handler the bubble has no delete button at all, not a disabled one.
    CommentBubble fixed(comment, {});
    EXPECT_FALSE(fixed.deleteButton());

    // The view shows one bubble per queued comment, in order.
    DiffComment second = comment;
    // Starts as a copy of the first comment, so it needs an id of its own to be a separate one.
    second.id = QUuid::createUuid();
    second.text = QStringLiteral("And here");
    view->setComments({comment, second});
    ASSERT_EQ(view->bubbles().size(), 2);
    EXPECT_EQ(view->bubbles()[1]->shownText(), QStringLiteral("And here"));
    // setComments() replaces the whole list. The bubble that remains must show the second comment
    // and not keep the first one's content.
    view->setComments({second});
    ASSERT_EQ(view->bubbles().size(), 1);
    EXPECT_EQ(view->bubbles()[0]->comment(), second);
}

// The composer's snippet gives no line of its three to a blank or
// white-space-only line (an empty context line is a space); the bubble keeps
// every line end as " ⏎ ". Neither shows the carriage return of a CR-LF.
TEST(CommentSnippets, BlankLinesTakeNoLineAndCrLfIsOneLineEnd)
{
    struct Case {
        const char *name;
        QString snippet;
        QString composer;
        QString bubble;
    };
    // In the blank gap the composer drops the empty lines and has four lines left for three
    // places, so the last two share one: "+int c; +int d;". The bubble turns each line feed into
    // the sign with a space on both sides, so three in a row give three signs. A snippet that ends
    // in a line end ends at the sign, without the space after it.
    const Case cases[] = {
        {"a leading blank line", QStringLiteral("\n\n+Request failed: rate limit"),
         QStringLiteral("+Request failed: rate limit"), QStringLiteral(" \u23CE  \u23CE +Request failed: rate limit")},
        {"a blank gap", QStringLiteral("-int a;\n\n\n+int b;\n+int c;\n+int d;"),
         QStringLiteral("-int a;\n+int b;\n+int c; +int d;"),
         QStringLiteral("-int a; \u23CE  \u23CE  \u23CE +int b; \u23CE +int c; \u23CE +int d;")},
        {"a white-space-only line", QStringLiteral("+int a;\n \n\t+int b;"), QStringLiteral("+int a;\n\t+int b;"),
         QStringLiteral("+int a; \u23CE   \u23CE \t+int b;")},
        {"CR-LF", QStringLiteral("+int a;\r\n \r\n+int b;\r\n"), QStringLiteral("+int a;\n+int b;"),
         QStringLiteral("+int a; \u23CE   \u23CE +int b; \u23CE")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Composer and bubble are built from the same snippet and never shown: the shown texts can
        // be read without a window.
        CommentComposer composer(c.snippet, [](const QString &) {});
        EXPECT_EQ(composer.shownSnippet(), c.composer);
        const DiffComment comment{QUuid::createUuid(), QStringLiteral("src/app/main.c"), QString(), c.snippet,
                                  c.snippet, QStringLiteral("Name it")};
        CommentBubble bubble(comment, {});
        EXPECT_EQ(bubble.shownSnippet(), c.bubble);
    }
}

TEST_F(DiffTextViewTest, DirectionControlsTintTheLineAndNameThemInItsTooltip)
{
    // Changes the file on disk and reads its diff again before show(), which passes on whatever
    // `file` holds at that moment.
    changes.repo.write(QStringLiteral("src/app/main.c"), QStringLiteral("line 1\nif (ok) { /* \u202E } */\n").toUtf8());
    file = changes.file(QStringLiteral("src/app/main.c"));
    show();
    const int line = lineOf(QStringLiteral("+if (ok) { /* \u202E } */"));
    EXPECT_TRUE(text()->toolTipAt(text()->lineRect(line).center()).contains(QStringLiteral("U+202E")));
    EXPECT_EQ(text()->toolTipAt(text()->lineRect(0).center()), QString());
    // The warning does not alter the diff: the character is still in the text, so a copy or a
    // comment would carry it.
    EXPECT_TRUE(text()->table().text().contains(QStringLiteral("\u202E")));
}
