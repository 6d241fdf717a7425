/*
 * Drives the sidebar's session rows with simulated mouse, key and context-menu events and checks
 * what follows in the model, the dialogs, the painting, the clipboard, the disk and Git. Tests
 * name a row by the line it shows: "v" or ">" starts an open or closed group with its count, and
 * two spaces start a session. The fixture's helpers turn such a line into a row, open its menu,
 * pick an item and find the rename field or message box that results. Work that finishes later is
 * awaited before it is checked.
 */
#include "SidebarTestSupport.h"

#include "ColourChecks.h"
#include "ShadowWatch.h"

#include "core/BlockingWork.h"
#include "services/git/GitService.h"
#include "services/git/Worktree.h"
#include "support/RepositoryLockHolder.h"
#include "support/TempGitRepo.h"
#include "theme/Fonts.h"
#include "views/shell/InAppNotifications.h"
#include "views/shell/MenuCommands.h"
#include "views/shell/SessionRowDelegate.h"
#include "views/shell/SessionRowExport.h"

#include <QApplication>
#include <QClipboard>
#include <QScreen>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

namespace quelvar::test {
namespace {

// Answers the save dialog with a scripted path and records what it proposed.
class ScriptedSaveChooser final : public SaveFileChooser {
public:
    // The chooser is one process-wide slot. The object fills it for its own lifetime and empties
    // it afterwards, so two of these must not overlap.
    ScriptedSaveChooser() { SaveFileChooser::install(this); }
    ~ScriptedSaveChooser() override { SaveFileChooser::install(nullptr); }
    void chooseSaveFile(QWidget *, const QString &proposedName,
                        std::function<void(std::optional<QString>)> done) override
    {
        proposed << proposedName;
        // Answers before returning, so an export started from a menu has its path without any
        // dialog or wait.
        done(answer);
    }
    QStringList proposed;
    // No value means the user cancelled the dialog.
    std::optional<QString> answer;
};

class SessionRowTest : public SidebarFixture {
protected:
    // The labels of a row's menu, "-" for a divider, hints left out.
    QStringList menuOf(const QString &line)
    {
        // The row has to exist: the menu is used here without a null check, unlike in choose.
        QMenu *menu = openMenu(line);
        QStringList items;
        // A label and its key hint share the action's text, split by a tab. Section 0 to 0 keeps
        // the part before the tab, and a text without a tab stays whole.
        for (QAction *action : menu->actions())
            items << (action->isSeparator() ? QStringLiteral("-") : action->text().section(QLatin1Char('\t'), 0, 0));
        menu->close();
        return items;
    }
    // Opens the row's context menu and returns it.
    QMenu *openMenu(const QString &line)
    {
        QMenu *opened = nullptr;
        // The menu is picked up from the signal. The lambda writes to a local variable, so the
        // connection has to be cut before this method returns.
        auto connection = QObject::connect(&sidebar(), &SidebarView::menuOpened, [&](QMenu *m) { opened = m; });
        const int row = rowOf(line);
        EXPECT_GE(row, 0) << line.toStdString();
        QContextMenuEvent event(QContextMenuEvent::Mouse, rowCenter(row),
                                sidebar().listView()->viewport()->mapToGlobal(rowCenter(row)));
        // sendEvent delivers the event before it returns, so the menu is expected to be known by
        // the check below.
        QApplication::sendEvent(sidebar().listView()->viewport(), &event);
        QObject::disconnect(connection);
        EXPECT_TRUE(opened);
        return opened;
    }
    // Triggers the item whose label, without its hint, equals the given text, then lets the
    // resulting work settle. A missing item fails the test and names the label.
    void choose(const QString &line, const QString &item)
    {
        QMenu *menu = openMenu(line);
        ASSERT_TRUE(menu);
        bool found = false;
        for (QAction *action : menu->actions()) {
            if (action->text().section(QLatin1Char('\t'), 0, 0) == item) {
                found = true;
                action->trigger();
            }
        }
        menu->close();
        EXPECT_TRUE(found) << item.toStdString();
        settle();
    }
    // The open rename field (a closed one lingers, hidden, until deleted).
    QLineEdit *editor()
    {
        for (QLineEdit *field : sidebar().listView()->viewport()->findChildren<QLineEdit *>()) {
            if (field->isVisible())
                return field;
        }
        return nullptr;
    }
    // Finds a message box that is showing, first among the top-level windows and then under the
    // sidebar. Null means that no question is open, which the tests use both as a condition to
    // wait for and as an expected result.
    QMessageBox *question()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
                return box;
        }
        for (QMessageBox *box : sidebar().findChildren<QMessageBox *>()) {
            if (box->isVisible())
                return box;
        }
        return nullptr;
    }
    // A session titled `title` of the repository `git`, and a worktree
    // made for it in `made` (not yet the session's).
    std::shared_ptr<ChatSession> sessionWithWorktree(const TempGitRepo &git, const char *title,
                                                     std::optional<GitService::ManagedWorktree> &made)
    {
        // The worktree starts from the repository's HEAD. On failure the optional is empty, so
        // callers assert it before using the path.
        auto s = session(app->addRepository(git.path()), QString::fromLatin1(title));
        made = GitService::createManagedWorktree(git.path(), s->id(), QStringLiteral("HEAD"));
        return s;
    }
    void answer(QMessageBox *box, const QString &button)
    {
        // Buttons are matched by their exact text. The loop ends at the first match, since the
        // click may close the box whose buttons it walks.
        for (QAbstractButton *b : box->buttons()) {
            if (b->text() == button) {
                b->click();
                return;
            }
        }
        ADD_FAILURE() << "no button " << button.toStdString();
    }
};

TEST_F(SessionRowTest, ClickSelectsAndDoubleClickRenames)
{
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    auto parser = session(repo, QStringLiteral("Parser"));
    auto lexer = session(repo, QStringLiteral("Lexer"));
    // A new session is selected on creation, so the selection is cleared to make sure that the
    // click is what sets it.
    app->setSelectedSessionID(std::nullopt);
    clickRow(QStringLiteral("  Parser"));
    EXPECT_EQ(app->selectedSessionID(), parser->id());

    // One double-click has two effects: it selects the row and opens its rename field.
    QTest::mouseDClick(sidebar().listView()->viewport(), Qt::LeftButton, {}, rowCenter(rowOf("  Lexer")));
    EXPECT_EQ(app->selectedSessionID(), lexer->id());
    ASSERT_TRUE(editor());
    EXPECT_EQ(editor()->text(), "Lexer");
    EXPECT_EQ(editor()->placeholderText(), "Session name");
    editor()->selectAll();
    // Two spaces, 90 letters and two spaces are typed, and the title becomes 80 letters: the ends
    // are trimmed and the rest is cut to 80.
    QTest::keyClicks(editor(), QStringLiteral("  ") + QString(90, QLatin1Char('x')) + QStringLiteral("  "));
    QTest::keyClick(editor(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(lexer->title(), QString(80, QLatin1Char('x')));
    EXPECT_FALSE(editor());
}

TEST_F(SessionRowTest, EscapeKeepsTheTitleAndClickingAwayKeepsTheNewName)
{
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    auto a = session(repo, QStringLiteral("Alpha"));
    auto b = session(repo, QStringLiteral("Beta"));
    SidebarListView *list = sidebar().listView();
    // F2 acts on the list's current row, so the list needs both the focus and a current index.
    list->setFocus();
    list->setCurrentIndex(list->model()->index(rowOf("  Alpha"), 0));
    QTest::keyClick(list, Qt::Key_F2);
    ASSERT_TRUE(editor());
    QTest::keyClicks(editor(), QStringLiteral(" changed"));
    QTest::keyClick(editor(), Qt::Key_Escape);
    // Losing the focus normally keeps a typed name. Moving it after Escape shows that a cancelled
    // field does not save its text late.
    list->setFocus();
    QCoreApplication::processEvents();
    EXPECT_EQ(a->title(), "Alpha");

    // A blank name keeps the title and still ends renaming.
    InAppNotifications::center().postRenameSession(a->id());
    ASSERT_TRUE(editor());
    editor()->clear();
    QTest::keyClick(editor(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(a->title(), "Alpha");
    EXPECT_FALSE(editor());

    InAppNotifications::center().postRenameSession(a->id());
    ASSERT_TRUE(editor());
    editor()->setText(QStringLiteral("Alpha two"));
    // Streaming and a refilter while the field is open leave it open.
    b->setTitle(QStringLiteral("Beta streaming"));
    settle();
    QTest::keyClicks(sidebar().searchField(), QStringLiteral("a"));
    ASSERT_TRUE(editor());
    EXPECT_EQ(editor()->text(), "Alpha two");
    sidebar().searchField()->clear();
    // The click does two things at once: the field loses the focus and saves its text, and the
    // clicked row is still selected.
    clickRow(QStringLiteral("  Beta streaming"));
    QCoreApplication::processEvents();
    EXPECT_EQ(a->title(), "Alpha two");
    EXPECT_EQ(app->selectedSessionID(), b->id());
}

TEST_F(SessionRowTest, RenameNotificationsReachOnlyTheirOwnSession)
{
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    auto a = session(repo, QStringLiteral("Alpha"));
    session(repo, QStringLiteral("Beta"));
    // Called for its effect alone, so that the sidebar is there to hear the notifications posted
    // next.
    sidebar();
    // An id that belongs to no session and a null id are both ignored, and no field opens on
    // another row.
    InAppNotifications::center().postRenameSession(QUuid::createUuid());
    InAppNotifications::center().postRenameSession(QUuid());
    EXPECT_FALSE(editor());
    // The list runs from the newest session to the oldest, so Beta, created second, comes first.
    EXPECT_EQ(shown(), QStringList({"v quelvar 2", "  Beta", "  Alpha", "  +"}));

    MenuCommands commands(*app, nullptr);
    app->setSelectedSessionID(a->id());
    commands.renameSessionAction()->trigger();
    ASSERT_TRUE(editor());
    EXPECT_EQ(editor()->text(), "Alpha");
}

// A rename of a session the list leaves out (its state under the filter, a
// search it does not match, its group closed) shows its row where it
// belongs for as long as the field is open, however the field closes; then
// the list is as it was.
TEST_F(SessionRowTest, ARenameShowsTheRowTheListHidesUntilItsFieldCloses)
{
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    auto a = session(repo, QStringLiteral("Alpha"));
    session(repo, QStringLiteral("Beta"));
    MenuCommands commands(*app, nullptr);
    SidebarView &s = sidebar();
    s.activateWindow();
    // A widget reports the focus only while its window is active, and the hasFocus check below
    // relies on that.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&s));

    // One way for a row to be hidden, with the step that undoes it and the list expected before
    // and during the rename.
    struct Hide {
        const char *name;
        std::function<void()> hide;
        std::function<void()> undo;
        QStringList hidden;
        QStringList renaming;
    };
    // The revealed row does not change the group's count: with Alpha done the header still reads 1
    // while both rows show. A closed group stays closed and shows Alpha alone beneath it.
    const Hide hides[] = {
        {"done under Inbox", [&] { a->setInboxDone(true); }, [&] { a->setInboxDone(false); },
         {"v quelvar 1", "  Beta", "  +"}, {"v quelvar 1", "  Beta", "  Alpha", "  +"}},
        {"a search it does not match", [&] { QTest::keyClicks(s.searchField(), QStringLiteral("Beta")); },
         [&] { s.searchField()->clear(); }, {"v quelvar 1", "  Beta"}, {"v quelvar 1", "  Beta", "  Alpha"}},
        {"its group closed", [&] { clickRow(QStringLiteral("v quelvar 2")); },
         [&] { clickRow(QStringLiteral("> quelvar 2")); }, {"> quelvar 2"}, {"> quelvar 2", "  Alpha"}},
    };
    // One way for the field to close, and whether the typed name is kept.
    struct End {
        const char *name;
        std::function<void(QLineEdit *)> end;
        bool renames;
    };
    const End ends[] = {
        {"Return", [](QLineEdit *field) { QTest::keyClick(field, Qt::Key_Return); }, true},
        {"Escape", [](QLineEdit *field) { QTest::keyClick(field, Qt::Key_Escape); }, false},
        {"the focus going", [&](QLineEdit *) { s.searchField()->setFocus(Qt::MouseFocusReason); }, true},
    };
    // Three ways to hide and three ways to end make nine runs over the same session, so each run
    // has to leave the list as it found it.
    for (const Hide &h : hides) {
        for (const End &e : ends) {
            SCOPED_TRACE(std::string(h.name) + ", ended by " + e.name);
            app->setSelectedSessionID(a->id());
            h.hide();
            settle();
            // An assertion rather than an expectation: if the row were not hidden, the rest of the
            // run would prove nothing.
            ASSERT_EQ(shown(), h.hidden);

            commands.renameSessionAction()->trigger();
            EXPECT_EQ(shown(), h.renaming);
            QLineEdit *field = editor();
            ASSERT_TRUE(field) << "no rename field";
            EXPECT_EQ(field->text(), "Alpha");
            EXPECT_TRUE(field->hasFocus());
            // The revealed row is also the list's current row, not merely visible.
            EXPECT_EQ(s.listView()->currentIndex().row(), rowOf("  Alpha"));
            // The list keeps the row while the field is open.
            settle();
            EXPECT_EQ(shown(), h.renaming);

            field->setText(QStringLiteral("Renamed"));
            e.end(field);
            settle();
            EXPECT_FALSE(editor());
            EXPECT_EQ(a->title(), e.renames ? "Renamed" : "Alpha");
            EXPECT_EQ(shown(), h.hidden);

            // Puts the name back for the next run, whichever way this one ended, since the
            // expected lists all say Alpha.
            a->setTitle(QStringLiteral("Alpha"));
            h.undo();
            settle();
        }
    }
}

TEST_F(SessionRowTest, TheMenuFollowsTheSessionsState)
{
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    auto s = session(repo, QStringLiteral("Work"));
    // Under the filter for all sessions a done or archived row stays listed, so its menu can still
    // be opened.
    chooseFilter(SessionInboxFilter::all);
    const QStringList ordinary = {"Pin to top", "Rename", "Fork session", "-", "Copy as Markdown",
                                  "Export Markdown\u2026", "Show in File Manager", "-", "Mark Done", "Archive",
                                  "Delete session"};
    EXPECT_EQ(menuOf("  Work"), ordinary);

    choose("  Work", "Pin to top");
    EXPECT_TRUE(s->isPinned());
    EXPECT_EQ(menuOf("  Work")[0], "Unpin");
    choose("  Work", "Archive");
    EXPECT_FALSE(s->isPinned()) << "archiving unpins";
    EXPECT_EQ(s->inboxState(), SessionInboxState::archived);
    // An archived session has one item fewer: Mark Done is gone and Restore from Archive takes the
    // place of Archive.
    EXPECT_EQ(menuOf("  Work"), QStringList({"Pin to top", "Rename", "Fork session", "-", "Copy as Markdown",
                                              "Export Markdown\u2026", "Show in File Manager", "-",
                                              "Restore from Archive", "Delete session"}));
    choose("  Work", "Restore from Archive");
    EXPECT_EQ(menuOf("  Work"), ordinary);

    choose("  Work", "Mark Done");
    EXPECT_EQ(s->inboxState(), SessionInboxState::done);
    EXPECT_TRUE(menuOf("  Work").contains("Keep in Inbox"));
    choose("  Work", "Keep in Inbox");
    EXPECT_EQ(s->inboxState(), SessionInboxState::inbox);

    // The hints name the Session menu's keys without registering them.
    QMenu *menu = openMenu("  Work");
    QStringList hints;
    for (QAction *action : menu->actions()) {
        // Qt treats a key registered on two active actions as ambiguous and triggers neither, so a
        // real shortcut here could disable the Session menu's own.
        EXPECT_TRUE(action->shortcut().isEmpty());
        if (action->text().contains(QLatin1Char('\t')))
            hints << action->text().section(QLatin1Char('\t'), 1);
    }
    menu->close();
    EXPECT_EQ(hints, QStringList({"Ctrl+R", "Ctrl+Shift+F", "Ctrl+Shift+Del"}));
}

TEST_F(SessionRowTest, TheActionButtonShowsOnTheSelectedRowAndElsewhereClicksSelect)
{
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    auto first = session(repo, QStringLiteral("First"));
    auto second = session(repo, QStringLiteral("Second"));
    QMenu *opened = nullptr;
    QObject::connect(&sidebar(), &SidebarView::menuOpened, [&](QMenu *m) { opened = m; });
    // Works out the button's place from the row's current rectangle with the delegate's own
    // geometry, so the test follows changes in layout.
    auto actionPoint = [&](const QString &line) {
        const QRect cell = sidebar().listView()->visualRect(sidebar().listModel()->index(rowOf(line)));
        return SessionRowDelegate::actionRect(cell, static_cast<int>(SessionListingRow::Kind::session)).center();
    };
    ASSERT_EQ(app->selectedSessionID(), second->id());
    // The same point is clicked twice. The first click lands on an unselected row and only selects
    // it, and the second finds the button there and opens the menu.
    QTest::mouseClick(sidebar().listView()->viewport(), Qt::LeftButton, {}, actionPoint("  First"));
    EXPECT_FALSE(opened) << "hidden on an unselected row: the click selects";
    EXPECT_EQ(app->selectedSessionID(), first->id());

    QTest::mouseClick(sidebar().listView()->viewport(), Qt::LeftButton, {}, actionPoint("  First"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->objectName(), "sidebar.session-menu");
    opened->close();
}

// The selected row lies on a soft black shadow, in either scheme; the other
// rows cast none.
TEST_F(SessionRowTest, OnlyTheSelectedRowCastsASoftBlackShadow)
{
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    session(repo, QStringLiteral("First"));
    auto second = session(repo, QStringLiteral("Second"));
    ASSERT_EQ(app->selectedSessionID(), second->id());
    const QRect cell = sidebar().listView()->visualRect(sidebar().listModel()->index(rowOf("  Second")));
    // The shadow follows the box drawn inside the cell, not the whole cell, so the expected shape
    // comes from contentRect.
    const QRectF row(SessionRowDelegate::contentRect(cell, static_cast<int>(SessionListingRow::Kind::session)));
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const ScopedScheme drawn(scheme);
        const char *name = scheme == ColorScheme::dark ? "dark" : "light";
        ShadowWatch watch;
        const auto shadows = watch.paintedBy(sidebar().listView()->viewport());
        // Exactly one shadow in the whole viewport shows both that the selected row casts one and
        // that the other row does not.
        ASSERT_EQ(shadows.size(), 1u) << name;
        EXPECT_EQ(shadows[0].shape, row);
        EXPECT_EQ(shadows[0].color.rgb(), QColor(Qt::black).rgb()) << name;
        // The tolerance covers rounding to 8 bits: 0.08 of 255 is 20.4, and a stored 20 reads back
        // as about 0.078.
        EXPECT_NEAR(shadows[0].color.alphaF(), 0.08, 0.003);
        EXPECT_EQ(shadows[0].radius, 5);
        EXPECT_EQ(shadows[0].offsetY, 1);
    }
}

// The shadow falls on the row below; when that row alone is repainted (its
// spinner turns, the pointer comes over it), the shadow on it stays.
TEST_F(SessionRowTest, TheSelectedRowsShadowOutlastsARepaintOfTheRowBelow)
{
    const ScopedScheme drawn(ColorScheme::light);
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    session(repo, QStringLiteral("First"));
    auto second = session(repo, QStringLiteral("Second"));
    ASSERT_EQ(app->selectedSessionID(), second->id());
    SidebarListView *list = sidebar().listView();
    QWidget *viewport = list->viewport();
    const QRect below = list->visualRect(sidebar().listModel()->index(rowOf("  First")));
    // QRect's bottom is its last row of pixels, so one more is where a directly adjoining
    // rectangle starts. Were there a gap, the band would not measure the shadow on the next row.
    ASSERT_EQ(below.top(), list->visualRect(sidebar().listModel()->index(rowOf("  Second"))).bottom() + 1);
    // What the window's backing store holds where the shadow falls.
    const QRect band = QRect(viewport->mapTo(&sidebar(), below.topLeft()), QSize(below.width(), 6));
    auto shown = [&] {
        // Pending paint events have to run first, or the grab would show the state before the
        // update.
        QCoreApplication::processEvents();
        const QImage window = sidebar().screen()->grabWindow(sidebar().winId()).toImage();
        return window.copy(band);
    };
    viewport->repaint();
    const QImage whole = shown();
    // Two null images compare equal, so without this check a failed grab would let the test pass.
    ASSERT_FALSE(whole.isNull());
    // Only the lower row is marked for painting. Updating the whole viewport would redraw the
    // selected row as well and hide the loss this test looks for.
    viewport->update(below);
    EXPECT_TRUE(shown() == whole) << "the band under the selected row lost its shadow";
}

TEST_F(SessionRowTest, MetaLineSnippetAndAge)
{
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    auto s = session(repo, QStringLiteral("Work"));
    s->setModelID(QString());
    // The searched word stands between two runs of 400 letters, so the snippet has to be cut out
    // of a text far too long for the row.
    s->postSystemNote(QString(400, QLatin1Char('w')) + QStringLiteral(" needle ") + QString(400, QLatin1Char('w')),
                      QStringLiteral("info.circle"));
    const QModelIndex row = sidebar().listModel()->index(rowOf("  Work"));
    EXPECT_EQ(row.data(SidebarListModel::MetaRole).toString(), "Select model \u00B7 now");
    // Measured before the search, as the base for the height the snippet adds.
    const int plain = sidebar().listView()->visualRect(row).height();

    QTest::keyClicks(sidebar().searchField(), QStringLiteral("needle"));
    const QModelIndex found = sidebar().listModel()->index(rowOf(shown().value(1)));
    ASSERT_FALSE(found.data(SidebarListModel::SnippetRole).isNull());
    const int lineHeight = QFontMetrics(Fonts::system(11)).height();
    // Together the two bounds ask for more than one added line and at most two, with one pixel to
    // spare. For a line height of 15 the row must grow by 16 to 31 pixels.
    EXPECT_LE(sidebar().listView()->visualRect(found).height(), plain + 1 + 2 * lineHeight)
        << "a snippet adds at most two lines";
    EXPECT_GT(sidebar().listView()->visualRect(found).height(), plain + lineHeight);

    sidebar().searchField()->clear();
    // Moves the test's clock, not real time. At 61 seconds the age has passed the first whole
    // minute, and the row has to refresh without any change to the session.
    clock.advance(std::chrono::seconds(61));
    QCoreApplication::processEvents();
    EXPECT_EQ(sidebar().listModel()->index(rowOf("  Work")).data(SidebarListModel::MetaRole).toString(),
              "Select model \u00B7 1 min. ago");
}

TEST_F(SessionRowTest, MarkdownExportAndCopy)
{
    ScriptedSaveChooser chooser;
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    // A slash separates folders in a path, so the proposed file name must replace it: a/b becomes
    // a-b.md.
    auto s = session(repo, QStringLiteral("a/b"));
    s->postSystemNote(QStringLiteral("Built it"), QStringLiteral("info.circle"));
    QTemporaryDir out;
    chooser.answer = out.filePath(QStringLiteral("chosen.md"));
    choose("  a/b", "Export Markdown\u2026");
    EXPECT_EQ(chooser.proposed, QStringList({"a-b.md"}));
    QFile written(*chooser.answer);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(written.readAll()), s->exportMarkdown());

    // A folder that vanished: the failure is reported.
    chooser.answer = out.filePath(QStringLiteral("gone/chosen.md"));
    choose("  a/b", "Export Markdown\u2026");
    QMessageBox *failure = question();
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->text().contains(QStringLiteral("could not be exported")));
    // Closed so that the check after the cancelled export cannot find this box.
    failure->close();

    // Cancelled: nothing happens.
    chooser.answer.reset();
    choose("  a/b", "Export Markdown\u2026");
    EXPECT_FALSE(question());

    choose("  a/b", "Copy as Markdown");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), s->exportMarkdown());
}

TEST_F(SessionRowTest, ShowInFileManagerHandsOnTheWorkingFolder)
{
    RecordingFileManager files;
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    auto s = session(repo, QStringLiteral("Work"));
    const QString worktree = newFolder(QStringLiteral("worktree"));
    // The session now has both a repository folder and a worktree, and the worktree is the one
    // handed on.
    s->setWorktreePath(worktree);
    choose("  Work", "Show in File Manager");
    EXPECT_EQ(files.shown, QStringList({worktree}));
}

TEST_F(SessionRowTest, ForkGoesFirstAndIsSelected)
{
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    auto s = session(repo, QStringLiteral("Parser"));
    // Created after Parser and therefore ahead of it, which shows that the fork goes before all
    // sessions and not just before its source.
    session(repo, QStringLiteral("Newer"));
    choose("  Parser", "Fork session");
    EXPECT_EQ(app->sessions().front()->title(), "Parser (fork)");
    EXPECT_EQ(app->selectedSessionID(), app->sessions().front()->id());
    EXPECT_EQ(shown()[1], "  Parser (fork)");
}

// ---- the guarded delete

TEST_F(SessionRowTest, DeleteAsksOnlyForLiveWork)
{
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    // Idle, no worktree: at once.
    auto idle = session(repo, QStringLiteral("Idle"));
    choose("  Idle", "Delete session");
    EXPECT_FALSE(app->sessions().contains(idle));
    EXPECT_FALSE(question());

    // Running: asks; Cancel keeps it, Delete Session removes it.
    auto running = session(repo, QStringLiteral("Running"));
    // The turn is held open, so the session is still working when the delete is chosen.
    runTurn(running, heldTurn(), SessionInboxState::working);
    choose("  Running", "Delete session");
    QMessageBox *box = question();
    ASSERT_TRUE(box);
    // Cancel is both the default and the escape button, so neither Return nor Escape deletes by
    // accident.
    EXPECT_EQ(box->defaultButton()->text(), "Cancel");
    EXPECT_EQ(box->escapeButton()->text(), "Cancel");
    EXPECT_TRUE(box->informativeText().contains(QStringLiteral("still working")));
    QTest::keyClick(box, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_TRUE(app->sessions().contains(running));
    choose("  Running", "Delete session");
    ASSERT_TRUE(question());
    answer(question(), QStringLiteral("Delete Session"));
    QCoreApplication::processEvents();
    EXPECT_FALSE(app->sessions().contains(running));
}

TEST_F(SessionRowTest, DeleteCountsTheWorktreesChangesAfresh)
{
    TempGitRepo git;
    const Repository repo = app->addRepository(git.path());
    auto s = session(repo, QStringLiteral("Changed"));
    const QString worktree = newFolder(QStringLiteral("wt"));
    // The folder is taken away again and only its path kept, so that Git creates the worktree
    // there itself.
    QDir().rmdir(worktree);
    git.git({QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-b"), QStringLiteral("wt"), worktree});
    s->setWorktreePath(worktree);
    // The session's own count has to reach 0 while the worktree is clean. The 1 in the question
    // can then only come from a new count.
    ASSERT_TRUE(settleUntil([&] { return s->changedFileCount() == 0; }));
    QFile change(QDir(worktree).filePath(QStringLiteral("new.txt")));
    ASSERT_TRUE(change.open(QIODevice::WriteOnly));
    change.write("work in progress\n");
    change.close();
    ASSERT_EQ(s->changedFileCount(), 0) << "the session has not looked again";

    // Through the Session menu, as through the row.
    MenuCommands commands(*app, nullptr);
    app->setSelectedSessionID(s->id());
    commands.deleteSessionAction()->trigger();
    // The fresh count may take a while, so the question is awaited and not expected at once.
    ASSERT_TRUE(waitUntil([&] { return question() != nullptr; }));
    EXPECT_TRUE(question()->informativeText().contains(QStringLiteral("1 uncommitted change,")));
    answer(question(), QStringLiteral("Cancel"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(app->sessions().contains(s));

    // After Cancel the same delete through the row has to ask again and not act on the earlier
    // question.
    choose("  Changed", "Delete session");
    ASSERT_TRUE(waitUntil([&] { return question() != nullptr; }));
    answer(question(), QStringLiteral("Delete Session"));
    QCoreApplication::processEvents();
    EXPECT_FALSE(app->sessions().contains(s));
    // A single entry shows that the cancelled attempt never reached the storage.
    EXPECT_EQ(storage->deleted, QList<QUuid>{s->id()});
}

// Delete answers at once while another chat's Git work holds the
// repository (its worktree's post-checkout hook, say): the question, or
// the deletion of a session that needs none, comes without waiting, and
// the session leaves the list; only the removal of its worktree waits.
TEST_F(SessionRowTest, DeleteAnswersAtOnceWhileTheRepositoryIsBusy)
{
    struct Row {
        const char *title;
        bool edited; // its worktree holds an uncommitted change: the question comes
    };
    const Row rows[] = {{"Clean worktree", false}, {"Edited worktree", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.title);
        // Each case has its own repository, so a lock or worktree from one cannot affect the next.
        TempGitRepo git;
        std::optional<GitService::ManagedWorktree> made;
        auto s = sessionWithWorktree(git, row.title, made);
        ASSERT_TRUE(made);
        if (row.edited) {
            QFile readme(made->path + QStringLiteral("/README.md"));
            ASSERT_TRUE(readme.open(QIODevice::Append));
            readme.write("an edit\n");
        }
        s->setWorktreePath(made->path);
        // Held in an optional so that the lock can be released in the middle of the case with
        // reset.
        std::optional<RepositoryLockHolder> busy(std::in_place, git.path());

        QElapsedTimer asked;
        asked.start();
        choose(QStringLiteral("  ") + QString::fromLatin1(row.title), "Delete session");
        // Waits for either outcome, a question or the session's removal, and the check below
        // decides which one was right. The timer serves only the failure message.
        ASSERT_TRUE(waitUntil([&] { return question() != nullptr || !app->sessions().contains(s); }, 30000))
            << "Delete showed nothing for " << asked.elapsed() << " ms while the repository was busy";
        EXPECT_EQ(question() != nullptr, row.edited);
        if (question())
            answer(question(), QStringLiteral("Delete Session"));
        QCoreApplication::processEvents();
        EXPECT_FALSE(app->sessions().contains(s));
        // The lock is still held here, so a missing folder would mean that the removal did not
        // wait for it.
        EXPECT_TRUE(QFileInfo::exists(made->path)) << "removed without the repository's lock";

        busy.reset();
        // The removal runs on a queue of its own. It can go ahead only after the lock is released
        // above, so the order of these two lines matters.
        ASSERT_TRUE(AppModel::worktreeRemovalQueue()->waitForDone(waitCeilingMs));
        EXPECT_FALSE(QFileInfo::exists(made->path)) << "the worktree stayed once the repository was free";
    }
}

// A worktree whose HEAD only it holds stays when its session is deleted:
// the question says so, names the folder and calls lost only what goes. A
// worktree that goes takes its uncommitted changes with it, and the
// question says that instead, and which branch keeps the session's
// commits. What the deletion does is what the question said: a folder it
// said stays is left as it is, also when the reason went before the
// confirmation, and a change that came after it keeps the worktree.
TEST_F(SessionRowTest, DeleteSaysWhichWorktreeFolderStaysAndWhatIsLost)
{
    // One starting state of the worktree, what the question should promise about it and what
    // should be left afterwards. The last two differ when something changes while the question is
    // open.
    struct Row {
        const char *title;
        bool ownCommit;      // the worktree is detached at a commit only it holds
        bool branchCommit;   // a commit on the session's own branch
        bool edited;         // an uncommitted change in it
        bool saysItStays;    // the question says the folder stays
        bool folderStays;    // after the deletion
        // Between the question and its confirmation.
        std::function<void(const QString &folder)> meanwhile = {};
    };
    // Opening for append creates a missing file and extends an existing one, so the same helper
    // edits README.md and adds late.txt.
    const auto write = [](const QString &file, const QByteArray &text) {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::Append));
        out.write(text);
    };
    // The last two cases change the folder after the question. A new branch removes the reason to
    // keep it, yet the promise to keep it holds. A new file gives a reason to keep it, and the
    // folder stays although the question had said otherwise.
    const Row rows[] = {
        {"Own commit", true, false, false, true, true},
        {"Own commit and an edit", true, false, true, true, true},
        {"Edited", false, false, true, false, false},
        {"A commit on its branch and an edit", false, true, true, false, false},
        {"Own commit given a branch before the confirmation", true, false, true, true, true,
         [](const QString &folder) { gitIn(folder, {QStringLiteral("branch"), QStringLiteral("mine")}); }},
        {"A file written after the question", false, false, true, false, true,
         [&](const QString &folder) { write(folder + QStringLiteral("/late.txt"), "late\n"); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.title);
        TempGitRepo git;
        std::optional<GitService::ManagedWorktree> made;
        auto s = sessionWithWorktree(git, row.title, made);
        ASSERT_TRUE(made);
        // The question is compared with the resolved path, which differs from the given one where
        // the temporary folder lies behind a symbolic link.
        const QString folder = QFileInfo(made->path).canonicalFilePath();
        QString commit;
        if (row.ownCommit || row.branchCommit) {
            // Detaching first keeps the new commit off the session's branch, so that only the
            // worktree's HEAD refers to it.
            if (row.ownCommit)
                gitIn(folder, {QStringLiteral("switch"), QStringLiteral("-q"), QStringLiteral("--detach")});
            // An empty commit changes no file, so it does not add to the count of uncommitted
            // changes checked below.
            gitIn(folder, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("--allow-empty"),
                           QStringLiteral("-m"), QStringLiteral("only here")});
            commit = gitIn(folder, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")});
        }
        if (row.edited)
            write(folder + QStringLiteral("/README.md"), "an edit\n");
        s->setWorktreePath(made->path);

        choose(QStringLiteral("  ") + QString::fromLatin1(row.title), "Delete session");
        // Either the question shows or the session goes without one.
        waitUntil([&] { return question() != nullptr || !app->sessions().contains(s); });
        ASSERT_TRUE(question()) << "deleted with no question";
        const QString said = question()->informativeText();
        // When the folder stays, nothing in it is lost, so the question must not mention
        // uncommitted changes even where the case has made an edit.
        if (row.saysItStays) {
            EXPECT_TRUE(said.contains(QStringLiteral("Quelvar keeps its worktree folder \u201C") + folder +
                                      QStringLiteral("\u201D with everything in it: it holds commits of yours that "
                                                     "no other branch has.")))
                << said.toStdString();
            EXPECT_FALSE(said.contains(QStringLiteral("uncommitted"))) << said.toStdString();
        } else {
            EXPECT_TRUE(said.contains(QStringLiteral("1 uncommitted change, which will be lost with it.")))
                << said.toStdString();
        }
        // Compared with the flag in both directions: the sentence has to appear for a commit on
        // the session's branch and be absent otherwise.
        EXPECT_EQ(said.contains(QStringLiteral("Its commits stay on the branch \u201Cbrenvaldium/") +
                                GitService::shortID(s->id()) + QStringLiteral("\u201D.")),
                  row.branchCommit)
            << said.toStdString();
        // Runs while the question is still open, between what it said and the answer.
        if (row.meanwhile)
            row.meanwhile(folder);
        answer(question(), QStringLiteral("Delete Session"));
        QCoreApplication::processEvents();
        EXPECT_FALSE(app->sessions().contains(s));
        // The session leaves the list before its folder is dealt with, so the state on disk is
        // final only once the queue is empty.
        ASSERT_TRUE(AppModel::worktreeRemovalQueue()->waitForDone(waitCeilingMs));
        // README.md stands for the folder's contents; a folder left behind but emptied would not
        // count as kept.
        EXPECT_EQ(QFileInfo::exists(folder + QStringLiteral("/README.md")), row.folderStays);
        // Whatever becomes of the folder, the commit must still be reachable in the repository.
        if (!commit.isEmpty())
            EXPECT_TRUE(git.holds(commit)) << "the commit was left on no reference, HEAD or index";
        if (row.ownCommit && row.folderStays)
            EXPECT_EQ(gitIn(folder, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")}), commit);
        // The folder is gone in this case, so the branch is looked up from the main repository and
        // has to point at the same commit.
        if (row.branchCommit)
            EXPECT_EQ(gitIn(git.path(), {QStringLiteral("rev-parse"), made->branch}), commit);
        // A folder that stays has to keep its uncommitted text as well, not just a README.md reset
        // to the committed version.
        if (row.edited && row.folderStays) {
            QFile readme(folder + QStringLiteral("/README.md"));
            ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
            EXPECT_TRUE(readme.readAll().endsWith("an edit\n")) << "the edit went";
        }
    }
}

} // namespace
} // namespace quelvar::test
