/*
 * Drives the command palette through the real main window with simulated keys and mouse, and
 * checks the effect on the widgets and on the model behind them. Tests usually create their
 * sessions, call open() once, then toggle() for each showing; the palette pointer is null when
 * nothing is shown, so it is fetched anew each time. Effects that must happen during the key press
 * are checked at once, while those that may arrive through the event loop are polled with
 * waitUntil. Focus matters throughout, since key() sends to whichever widget holds it.
 */
#include "views/palette/CommandPaletteOverlay.h"

#include "ShellFixture.h"
#include "core/Uuid.h"
#include "state/ChatSession.h"
#include "views/shell/InAppNotifications.h"
#include "views/shell/MainWindow.h"
#include "views/shell/ChatDetailView.h"
#include "views/shell/RootView.h"
#include "views/shell/SidebarView.h"
#include "views/shell/SidebarListView.h"
#include "views/chat/ChatView.h"
#include "views/terminal/TerminalPanel.h"
#include "views/terminal/TerminalView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>

using namespace quelvar;

namespace {

// A turn that holds until the gate "finish" opens.
const QByteArray heldTurn = R"({"exec": [
    {"out": {"type": "thread.started", "thread_id": "t-1"}},
    {"out": {"type": "turn.started"}},
    {"gate": "finish"},
    {"out": {"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}}}
]})";

// Counts every key event that reaches it.
class KeyRecorder : public QWidget {
public:
    explicit KeyRecorder(QWidget *parent) : QWidget(parent) { setFocusPolicy(Qt::StrongFocus); }
    // Tests set this back to 0 just before the key they care about.
    int keys = 0;

protected:
    // Overrides event() and not the key handlers, because ShortcutOverride, which Qt sends ahead
    // of a key press, must count too. The event is passed on, so the widget otherwise behaves like
    // a plain one.
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease ||
            event->type() == QEvent::ShortcutOverride)
            ++keys;
        return QWidget::event(event);
    }
};

// The real main window over the fixture's model: its menu commands, its
// sidebar and the palette over its main view.
class PaletteOverlayTest : public test::ShellFixture {
protected:
    // Only the repository is made here. The window waits for open(), so that a test can add
    // sessions first.
    PaletteOverlayTest()
    {
        repo = addFolder(QStringLiteral("alpha"));
    }
    // Opens the gate so that a turn still held by the fake agent can finish, closes leftover
    // message boxes, and drops the window while the model it refers to is still alive in the base
    // class.
    ~PaletteOverlayTest() override
    {
        fake.openGate(QStringLiteral("finish"));
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMessageBox *>(w))
                w->close();
        }
        window.reset();
    }

    // Waits until the window is active, since keyboard focus and shortcuts depend on it. It
    // returns void because ASSERT needs that; a failed ASSERT leaves this function but not the
    // calling test.
    void open()
    {
        window = std::make_unique<MainWindow>(*app, updater.get());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    MainView *mainView() const { return window->root().mainView(); }
    // Null while no palette is shown. The helpers below dereference the result, so they may be
    // used only during a showing.
    CommandPaletteOverlay *palette() const { return qobject_cast<CommandPaletteOverlay *>(mainView()->palette()); }
    // Ctrl+Shift+P, as the user presses it.
    void toggle()
    {
        // Another window, such as a message box from an earlier step, may have taken the
        // activation, and the shortcut works only in an active window.
        if (!window->isActiveWindow()) {
            window->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        }
        QTest::keyClick(window.get(), Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
    }
    // Goes straight to the search field, wherever the focus is.
    void type(const QString &text) { QTest::keyClicks(palette()->field(), text); }
    // Goes to the focused widget, so a test that uses it also depends on the palette having taken
    // the focus.
    void key(Qt::Key k) { QTest::keyClick(QApplication::focusWidget(), k); }
    // The ids left after filtering, in row order; value(0) is the top row and is an empty string
    // when nothing matches.
    QStringList visibleIds() const
    {
        QStringList ids;
        for (const PaletteItem &item : palette()->visible())
            ids << item.id;
        return ids;
    }
    // visualRect answers in viewport coordinates, so the point has to be used with
    // list()->viewport() and not with the list itself.
    QPoint rowCenter(int row) const
    {
        QListView *list = palette()->list();
        return list->visualRect(list->model()->index(row, 0)).center();
    }
    std::shared_ptr<ChatSession> session(const QString &title)
    {
        auto made = app->createSession(repo, false, true);
        made->setTitle(title);
        return made;
    }
    // The delete question if it is on screen, else null. Hidden boxes are passed over, so null
    // also means that the question was dismissed.
    QMessageBox *question() const
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *box = qobject_cast<QMessageBox *>(w);
                box && box->isVisible() && box->objectName() == QStringLiteral("session-delete-question"))
                return box;
        }
        return nullptr;
    }

    Repository repo;
    // Null until open() is called.
    std::unique_ptr<MainWindow> window;
};

} // namespace

TEST_F(PaletteOverlayTest, ShortcutShowsAFreshPaletteAndHidesIt)
{
    session(QStringLiteral("Parser"));
    open();
    // The second round is the real check for freshness: the first one leaves "pars" in the field
    // when it closes.
    for (int showing = 0; showing < 2; ++showing) {
        toggle();
        ASSERT_TRUE(mainView()->paletteShown());
        ASSERT_TRUE(palette());
        EXPECT_EQ(QApplication::focusWidget(), palette()->field());
        EXPECT_EQ(palette()->field()->text(), QString()) << "every showing starts empty";
        EXPECT_EQ(palette()->field()->placeholderText(), QStringLiteral("Search sessions and actions…"));
        EXPECT_EQ(palette()->selectedIndex(), 0);
        EXPECT_TRUE(palette()->list()->isVisible());
        EXPECT_EQ(palette()->panel()->width(), CommandPaletteOverlay::panelWidth);
        EXPECT_EQ(palette()->panel()->y(), CommandPaletteOverlay::panelTop);
        // An upper limit only, since a short table may need less height.
        EXPECT_LE(palette()->list()->height(), CommandPaletteOverlay::listMaxHeight);
        type(QStringLiteral("pars"));
        // The same shortcut has to hide the palette while its own search field has the focus.
        toggle();
        EXPECT_FALSE(mainView()->paletteShown());
        EXPECT_FALSE(palette());
    }
}

TEST_F(PaletteOverlayTest, ArrowsWrapTypingResetsAndReturnWithoutMatchDoesNothing)
{
    session(QStringLiteral("One"));
    session(QStringLiteral("Two"));
    open();
    toggle();
    const int n = static_cast<int>(palette()->visible().size());
    // More than three rows guarantee that index 2, used below, is not the last one, so no wrap can
    // blur the result.
    ASSERT_GT(n, 3);

    key(Qt::Key_Up);
    EXPECT_EQ(palette()->selectedIndex(), n - 1) << "up on the first wraps to the last";
    key(Qt::Key_Down);
    EXPECT_EQ(palette()->selectedIndex(), 0) << "down on the last wraps to the first";
    key(Qt::Key_Down);
    key(Qt::Key_Down);
    EXPECT_EQ(palette()->selectedIndex(), 2);
    // The highlight stands at 2 here, so a return to 0 can only come from the typing.
    type(QStringLiteral("o"));
    EXPECT_EQ(palette()->selectedIndex(), 0) << "typing highlights the first row again";

    // Punctuation normalizes to nothing: everything, in table order.
    palette()->field()->clear();
    // Read after the field was cleared, so it holds the whole table to compare with.
    const QStringList all = visibleIds();
    type(QStringLiteral("-./"));
    EXPECT_EQ(visibleIds(), all);

    // No match: "No matches", keys consumed, Return does nothing.
    palette()->field()->clear();
    type(QStringLiteral("zzqqxx"));
    EXPECT_TRUE(palette()->visible().isEmpty());
    EXPECT_TRUE(palette()->noMatchesLabel()->isVisible());
    EXPECT_EQ(palette()->noMatchesLabel()->text(), QStringLiteral("No matches"));
    EXPECT_FALSE(palette()->list()->isVisible());
    // Down with no rows at all: the wrap-around has to cope with a count of zero.
    key(Qt::Key_Down);
    key(Qt::Key_Return);
    EXPECT_TRUE(mainView()->paletteShown());
    // Still the two sessions made at the start, so Return created or deleted none.
    EXPECT_EQ(app->sessions().size(), 2);
}

TEST_F(PaletteOverlayTest, EscapeAnywhereClosesAndReachesNoOtherWidget)
{
    open();
    // Sits in the detail area behind the palette and is owned by it.
    auto *recorder = new KeyRecorder(mainView()->detail());
    // A child added to a window already on screen stays hidden until it is shown.
    recorder->show();
    toggle();
    ASSERT_TRUE(palette());
    QPointer<CommandPaletteOverlay> shown = palette();
    // Takes the focus out of the open palette, so that Escape is aimed at a widget other than the
    // search field.
    recorder->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), recorder);
    recorder->keys = 0;
    // Press and release are sent apart, so the count can be read before the release, which arrives
    // after the palette has closed.
    QTest::keyPress(recorder, Qt::Key_Escape);
    EXPECT_FALSE(mainView()->paletteShown());
    EXPECT_EQ(recorder->keys, 0) << "the Escape went to the palette only";
    QTest::keyRelease(recorder, Qt::Key_Escape);

    // Once closed, Escape reaches the focused widget again, and other keys
    // always did.
    recorder->keys = 0;
    // The reset above drops the earlier release, so only this click is counted. One click can give
    // several events, hence "more than 0".
    QTest::keyClick(recorder, Qt::Key_Escape);
    EXPECT_GT(recorder->keys, 0);
}

TEST_F(PaletteOverlayTest, EscapeGivesTheFocusBackToTheWidgetThatHadIt)
{
    const auto shown = session(QStringLiteral("Parser"));
    // The detail area shows a ChatView for the selected session, which the cast below needs.
    app->setSelectedSessionID(shown->id());
    open();
    auto *chat = qobject_cast<ChatView *>(mainView()->detail()->content());
    ASSERT_TRUE(chat);
    // Shows the terminal so that its view exists and can be one of the focus cases.
    chat->set(ChatView::Flag::showTerminal, true);
    ASSERT_TRUE(chat->terminal() && chat->terminal()->view());
    // Three different kinds of widget, so that giving the focus back is not tied to the composer.
    const struct {
        const char *name;
        QWidget *widget;
    } cases[] = {
        {"composer", chat->composer()->findChild<QPlainTextEdit *>(QStringLiteral("composer.input"))},
        {"terminal", chat->terminal()->view()},
        {"session list", mainView()->sidebarColumn()->findChild<SidebarListView *>()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // findChild gives null when the name or type no longer matches; stopping here tells that
        // apart from a focus failure.
        ASSERT_TRUE(c.widget);
        c.widget->setFocus(Qt::OtherFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), c.widget);
        toggle();
        ASSERT_TRUE(palette());
        ASSERT_EQ(QApplication::focusWidget(), palette()->field());
        key(Qt::Key_Escape);
        EXPECT_FALSE(mainView()->paletteShown());
        // Compared by pointer: the very same widget must have the focus, not just one in the same
        // area.
        EXPECT_EQ(QApplication::focusWidget(), c.widget);
    }

    // The next typing reaches the composer.
    QPlainTextEdit *input = chat->composer()->findChild<QPlainTextEdit *>(QStringLiteral("composer.input"));
    input->setFocus(Qt::OtherFocusReason);
    toggle();
    ASSERT_TRUE(palette());
    key(Qt::Key_Escape);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("next"));
    // Read from the session and not from the editor, so the keys have to go all the way from the
    // composer to the model.
    EXPECT_EQ(shown->draft(), QStringLiteral("next"));
}

TEST_F(PaletteOverlayTest, TabKeepsTheFocusInThePalette)
{
    session(QStringLiteral("Parser"));
    open();
    toggle();
    ASSERT_TRUE(palette());
    ASSERT_EQ(QApplication::focusWidget(), palette()->field());
    // Tab and Shift+Tab, three presses each with a check after every one, so that focus slipping
    // away at a later step is caught too.
    for (const Qt::KeyboardModifiers modifiers : {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::ShiftModifier)}) {
        for (int press = 0; press < 3; ++press) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, modifiers);
            ASSERT_EQ(QApplication::focusWidget(), palette()->field()) << int(modifiers) << " " << press;
        }
    }
    // Typing, Space and Return still reach the palette and nothing behind it.
    const qsizetype sessions = app->sessions().size();
    type(QStringLiteral("pars"));
    key(Qt::Key_Space);
    // The space must end up as text in the field.
    EXPECT_EQ(palette()->field()->text(), QStringLiteral("pars "));
    EXPECT_TRUE(mainView()->paletteShown());
    EXPECT_EQ(app->sessions().size(), sessions);
}

TEST_F(PaletteOverlayTest, HoverClickAndBackdrop)
{
    const auto first = session(QStringLiteral("First"));
    const auto second = session(QStringLiteral("Second"));
    open();

    // Hovering a row highlights it; Return runs it.
    toggle();
    // The session made later is at row 0, so the first one is at row 1, the row to hover.
    ASSERT_EQ(visibleIds().value(1), QStringLiteral("session-") + uuidText(first->id()));
    QTest::mouseMove(palette()->list()->viewport(), rowCenter(1));
    // The hover is handled through the event loop, so the highlight may follow a little later.
    EXPECT_TRUE(test::waitUntil([&] { return palette()->selectedIndex() == 1; }));
    key(Qt::Key_Return);
    EXPECT_FALSE(mainView()->paletteShown());
    EXPECT_EQ(app->selectedSessionID(), first->id());

    // A click runs its row.
    toggle();
    // Row 0 is still the second session, although the first has just been selected.
    QTest::mouseClick(palette()->list()->viewport(), Qt::LeftButton, {}, rowCenter(0));
    EXPECT_FALSE(mainView()->paletteShown());
    EXPECT_EQ(app->selectedSessionID(), second->id());

    // A click beside the panel dismisses; one inside does not.
    toggle();
    // The point is relative to the panel, so (20, 10) lies inside it.
    QTest::mouseClick(palette()->panel(), Qt::LeftButton, {}, QPoint(20, 10));
    EXPECT_TRUE(mainView()->paletteShown());
    // The point is relative to the whole overlay, so (10, 10) lies beside the panel.
    QTest::mouseClick(palette(), Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_FALSE(mainView()->paletteShown());
}

TEST_F(PaletteOverlayTest, SelectedTitleFindsTheSessionThenItsActions)
{
    session(QStringLiteral("Other work"));
    // Made last and expected to be the selected session, since only the selected session's title
    // appears on the rename, fork and delete rows.
    const auto chosen = session(QStringLiteral("Tokenizer"));
    open();
    toggle();
    type(QStringLiteral("Tokenizer"));
    EXPECT_EQ(visibleIds(), (QStringList{QStringLiteral("session-") + uuidText(chosen->id()), "rename-session",
                                         "fork-session", "delete-session"}));
}

TEST_F(PaletteOverlayTest, RenameRunsAfterThePaletteIsGone)
{
    const auto chosen = session(QStringLiteral("Lexer"));
    open();
    // Empty means that the signal did not come at all, which a plain bool could not tell from
    // "palette hidden".
    std::optional<bool> shownWhenRenamed;
    QObject::connect(&InAppNotifications::center(), &InAppNotifications::renameSession, window.get(),
                     [&] { shownWhenRenamed = mainView()->paletteShown(); });
    toggle();
    type(QStringLiteral("Rename Session"));
    ASSERT_EQ(visibleIds().value(0), QStringLiteral("rename-session"));
    key(Qt::Key_Return);
    // Checked without waiting, so the rename signal has to be sent while Return is being handled.
    ASSERT_TRUE(shownWhenRenamed.has_value());
    EXPECT_FALSE(*shownWhenRenamed);
    auto *sidebar = mainView()->findChild<SidebarView *>();
    ASSERT_TRUE(sidebar);
    QLineEdit *editor = nullptr;
    // Item views put their editors inside the viewport, and this one may open only after a pass
    // through the event loop.
    EXPECT_TRUE(test::waitUntil([&] {
        for (QLineEdit *field : sidebar->listView()->viewport()->findChildren<QLineEdit *>()) {
            if (field->isVisible())
                editor = field;
        }
        return editor != nullptr;
    }));
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->text(), QStringLiteral("Lexer"));
    // The editor keeps the focus: closing the palette must not hand it back to the widget that had
    // it before.
    EXPECT_EQ(QApplication::focusWidget(), editor);
}

TEST_F(PaletteOverlayTest, DeleteIsGuardedCopyWritesMarkdownOpenRegistersNothing)
{
    const auto idle = session(QStringLiteral("Idle"));
    const auto running = session(QStringLiteral("Running"));
    open();

    // A running session asks first.
    fake.setScenario(heldTurn);
    running->send(QStringLiteral("go"), {}, QStringLiteral("key"), test::FakeAgent::executable());
    ASSERT_TRUE(test::waitUntil([&] { return running->status() == SessionStatus::running; }));
    toggle();
    type(QStringLiteral("Running"));
    ASSERT_EQ(visibleIds().value(0), QStringLiteral("session-") + uuidText(running->id()));
    EXPECT_EQ(palette()->visible().value(0).icon, QStringLiteral("bubble.left.and.text.bubble.right.fill"));
    palette()->field()->clear();
    type(QStringLiteral("Delete Session"));
    ASSERT_EQ(visibleIds().value(0), QStringLiteral("delete-session"));
    key(Qt::Key_Return);
    QMessageBox *box = nullptr;
    // The lambda stores the box it finds, so that the Escape below can be sent to it.
    ASSERT_TRUE(test::waitUntil([&] { return (box = question()) != nullptr; }));
    EXPECT_TRUE(app->sessions().contains(running));
    // The question has the keyboard: its Escape cancels it.
    QTest::keyClick(box, Qt::Key_Escape);
    EXPECT_TRUE(test::waitUntil([&] { return question() == nullptr; }));
    // Cancelling must leave the running session in place, and the copy step below still uses it.
    EXPECT_TRUE(app->sessions().contains(running));

    // Copy puts the Markdown on the clipboard, as plain text.
    running->postSystemNote(QStringLiteral("a note to copy"), QStringLiteral("info.circle"));
    // The question had the keyboard, so toggle() may first have to activate the main window again.
    toggle();
    type(QStringLiteral("Copy Session"));
    ASSERT_EQ(visibleIds().value(0), QStringLiteral("copy-md"));
    key(Qt::Key_Return);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), running->exportMarkdown());

    // An idle session without a worktree goes at once.
    app->setSelectedSessionID(idle->id());
    // The delete row acts on the selected session, which is now the idle one.
    toggle();
    type(QStringLiteral("Delete Session"));
    ASSERT_EQ(visibleIds().value(0), QStringLiteral("delete-session"));
    key(Qt::Key_Return);
    // Checked at once and not polled: no question may be open when Return has been handled, and
    // the session must be gone already.
    EXPECT_FALSE(question());
    EXPECT_FALSE(app->sessions().contains(idle));

    // "Open Repository…" on a registered folder adds a session, not a repository.
    picker->answer = repo.path;
    // Counted afresh, because the delete step above has already removed one session.
    const auto sessionsBefore = app->sessions().size();
    toggle();
    type(QStringLiteral("Open Repository"));
    key(Qt::Key_Return);
    EXPECT_EQ(app->repositories().size(), 1);
    EXPECT_EQ(app->sessions().size(), sessionsBefore + 1);
}

TEST_F(PaletteOverlayTest, ListFollowsTheModelWhileShown)
{
    const auto doomed = session(QStringLiteral("Doomed"));
    session(QStringLiteral("Kept"));
    open();
    toggle();
    // Taken before the deletion, so that the row can still be looked for once the session is gone.
    const QString doomedId = QStringLiteral("session-") + uuidText(doomed->id());
    ASSERT_TRUE(visibleIds().contains(doomedId));
    // Deletes through the model, not through the palette, so the open list has to notice the
    // change by itself.
    app->deleteSession(doomed);
    EXPECT_TRUE(test::waitUntil([&] { return !visibleIds().contains(doomedId); }));

    // A title change shows too; the highlight keeps its place.
    key(Qt::Key_Down);
    // Only "Kept" is left, so this is the session in row 0.
    app->sessions().constFirst()->setTitle(QStringLiteral("Renamed"));
    EXPECT_TRUE(test::waitUntil([&] { return palette()->visible().value(0).title == QStringLiteral("Renamed"); }));
    // The refresh must not put the highlight back to 0 as typing does.
    EXPECT_EQ(palette()->selectedIndex(), 1);

    // A highlight left outside a list that shrank runs nothing.
    type(QStringLiteral("Renamed"));
    key(Qt::Key_Down);
    key(Qt::Key_Down);
    ASSERT_GE(palette()->selectedIndex(), 0);
    // The title matches the session row and its three actions, so two Downs should leave the
    // highlight at 2.
    const int at = palette()->selectedIndex();
    // Relies on deleteSession removing the session at once; otherwise the loop would not end.
    while (app->sessions().size() > 0)
        app->deleteSession(app->sessions().constFirst());
    // With at = 2 this waits for two rows or fewer, so that index 2 lies past the end of the list.
    EXPECT_TRUE(test::waitUntil([&] { return palette()->visible().size() <= at; }));
    key(Qt::Key_Return);
    EXPECT_TRUE(mainView()->paletteShown()) << "Return outside the list does nothing";
}
