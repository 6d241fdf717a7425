/*
 * Runs a live bash in a terminal panel and drives it with synthetic keys, mouse and wheel events,
 * reading results from the emulator's screen. The fixture sets the environment, shows a window and
 * then opens the panel, which starts the shell. Commands go through run(), which tags each line
 * with a fresh marker and waits for the prompt after it. Shell output arrives asynchronously, so
 * tests poll for a state before sending keys that depend on it. Closing the panel clears the
 * shared pointer, and the helpers work again only after open().
 */
#include "views/terminal/TerminalPanel.h"
#include "views/terminal/TerminalView.h"

#include "support/LiveTerminal.h"
#include "support/Wait.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "theme/ThemeController.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QInputMethodEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollBar>
#include <QShortcut>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <limits>
#include <memory>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// Sets an environment variable for the fixture's lifetime.
class EnvGuard {
public:
    // Whether the variable existed is stored apart from its value, since qgetenv gives an empty
    // result both for an unset variable and for one set to nothing. Both are read before the body
    // overwrites the variable.
    EnvGuard(const char *name, const QByteArray &value) : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~EnvGuard()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard. The fixture passes string
    // literals.
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

// A window laid out as the chat screen lays out the panel: a flexible area
// above it, the panel at the bottom, shown and hidden by the host.
class TerminalPanelTest : public ::testing::Test {
protected:
    TerminalPanelTest()
    {
        // Icons and colours are settled before open() creates the panel at the end of this
        // constructor.
        Symbols::forceBundledTheme();
        ThemeController::apply(ColorScheme::light);
        window.resize(1000, 900);
        auto *column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        transcript = new QWidget(&window);
        transcript->setFocusPolicy(Qt::StrongFocus);
        // The stretch factor gives this widget all spare height, so the panel below it gets the
        // height it asks for and a change of that height moves its top edge.
        column->addWidget(transcript, 1);
        window.show();
        open();
    }
    ~TerminalPanelTest() override
    {
        // Deleted while the folder and the environment guards still exist, as members go only
        // after this body. After a close the pointer is null and nothing happens here.
        delete panel;
        // Brings back the light scheme even if a test stopped early while the dark one was
        // applied.
        ThemeController::apply(ColorScheme::light);
    }

    void open()
    {
        // Overwrites the pointer, so an earlier panel must have been closed or deleted first. The
        // events are processed before focus is set, so that the new panel is laid out and shown by
        // then.
        panel = new TerminalPanel(folder.path(), [this] { close(); }, &window);
        window.layout()->addWidget(panel);
        QApplication::processEvents();
        view()->setFocus();
    }
    void close()
    {
        // This runs as the panel's own callback, while code of the panel may still be on the call
        // stack, so it cannot be deleted on the spot. Clearing the pointer at once gives tests
        // something to wait for.
        panel->deleteLater();
        panel = nullptr;
    }

    TerminalView *view() const { return panel->view(); }
    TerminalEmulator &screen() const { return view()->terminal().screen(); }
    // Restarting changes the result, so a test that compares shells has to save the old value
    // first.
    pid_t pid() const { return view()->terminal().process().pid(); }

    void type(const QString &text) { QTest::keyClicks(view(), text); }
    void enter() { QTest::keyClick(view(), Qt::Key_Return); }
    // Types a command line and waits for the prompt after it.
    bool run(const QString &line, int ms = waitCeilingMs)
    {
        // A new number for each command keeps the wait from being satisfied by the marker of an
        // earlier one still on the screen.
        ++marks;
        type(markedLine(line, marks));
        enter();
        return waitForPromptAfter(screen(), QStringLiteral("MARK%1").arg(marks), ms);
    }

    // Presses the handle, moves the pointer to each vertical offset from the
    // press (screen coordinates) and returns the heights after each move.
    std::vector<int> dragHandle(const std::vector<int> &offsets)
    {
        QWidget *handle = panel->handle();
        const QPoint pressLocal(handle->width() / 2, handle->height() / 2);
        // Taken once, before the handle moves. Every offset is added to this fixed screen point,
        // so the offsets are distances from the press and not from the previous move.
        const QPoint pressGlobal = handle->mapToGlobal(pressLocal);
        QMouseEvent press(QEvent::MouseButtonPress, pressLocal, pressGlobal, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(handle, &press);
        std::vector<int> heights;
        for (int dy : offsets) {
            const QPoint global = pressGlobal + QPoint(0, dy);
            // The handle travels with the panel's edge, so its local coordinates are worked out
            // anew for each move. A position computed once would be wrong after the first resize.
            const QPointF local = handle->mapFromGlobal(QPointF(global));
            QMouseEvent move(QEvent::MouseMove, local, QPointF(global), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(handle, &move);
            // Lets the layout apply the new height before it is read.
            QApplication::processEvents();
            heights.push_back(panel->height());
        }
        // The release is at the last offset, so the list must not be empty.
        const QPointF local = handle->mapFromGlobal(QPointF(pressGlobal + QPoint(0, offsets.back())));
        QMouseEvent release(QEvent::MouseButtonRelease, local, QPointF(pressGlobal + QPoint(0, offsets.back())), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(handle, &release);
        return heights;
    }

    // Declared before the guard that reads its path, and all the guards come before the window.
    // The shell starts in the constructor's body, after every member is in place, and so inherits
    // this environment.
    QTemporaryDir home;
    EnvGuard homeEnv{"HOME", home.path().toLocal8Bit()};
    EnvGuard shellEnv{"SHELL", "/bin/bash"};
    // Keeps the typed commands out of any history file and starts each shell without old entries,
    // which matters for the reverse search test.
    EnvGuard historyEnv{"HISTFILE", "/dev/null"};
    // A desktop session's locale, not the tests' plain C one.
    EnvGuard localeEnv{"LC_ALL", "C.UTF-8"};
    QTemporaryDir folder;
    QWidget window;
    QWidget *transcript = nullptr;
    TerminalPanel *panel = nullptr;
    int marks = 0;
};

bool alive(pid_t pid)
{
    // A zombie counts as ended: the process has exited and is only waiting to be reaped by its
    // parent.
    return stateOf(pid) != 0 && stateOf(pid) != 'Z';
}

TEST_F(TerminalPanelTest, HandleResizesByThePointersTravelWithinItsLimits)
{
    struct DragCase {
        const char *name;
        std::vector<int> offsets;
        std::vector<int> heights;
    };
    // The height is 300 minus the offset, held between 150 and 620. An offset of -330 asks for 630
    // and gets 620, and -300 gives 600 because the overshoot is not carried along. A move of -6 is
    // too small to start a drag, yet one of -40 gives the full 340.
    const std::vector<DragCase> cases = {
        {"up, further up, then down", {-40, -100, 150}, {340, 400, 150}},
        {"far up holds the maximum until the pointer is back at the edge", {-400, -330, -320, -300}, {620, 620, 620, 600}},
        {"far down holds the minimum", {400, 160, 150, 100}, {150, 150, 150, 200}},
        {"a small move is not a drag", {-6}, {300}},
    };
    for (const DragCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each drag starts from the default height, so the expected numbers do not depend on the
        // previous case.
        panel->setPanelHeight(TerminalPanel::defaultHeight);
        QApplication::processEvents();
        EXPECT_EQ(dragHandle(c.offsets), c.heights);
    }
    EXPECT_EQ(panel->handle()->cursor().shape(), Qt::SizeVerCursor);
}

TEST_F(TerminalPanelTest, TheHostsRoomCutsTheHeightAndTheDragAndGivesItBack)
{
    struct RoomCase {
        const char *name;
        int room;
        std::vector<int> offsets;
        std::vector<int> heights;
        int chosenAfter; // the chosen height once the drag ends
    };
    // The drag starts from the height shown, not the one chosen. With a room of 200 the panel
    // shows 200, so an offset of 30 gives 170 at once, and 60 asks for 140 and stops at 150. With
    // a room of 120 the drag leaves 150 as the choice while 120 is shown.
    const std::vector<RoomCase> cases = {
        {"a drag up stops at the room", 400, {-40, -300, -100}, {340, 400, 400}, 400},
        {"a drag down from a cut height moves at once", 200, {30, 60}, {170, 150}, 150},
        {"a room under the least the user may choose", 120, {-50, 50}, {120, 120}, 150},
        {"a room under the least the panel shows at", 40, {}, {}, 300},
    };
    for (const RoomCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The room is lifted before the height is reset, so that the limit of the previous case
        // cannot cut the default.
        panel->setRoom(std::numeric_limits<int>::max());
        panel->setPanelHeight(TerminalPanel::defaultHeight);
        panel->setRoom(c.room);
        QApplication::processEvents();
        // A room of 40 is below the least height, so the panel is taller than its room there. The
        // upper bound is the default because that is the height chosen just above.
        EXPECT_EQ(panel->height(), std::clamp(c.room, TerminalPanel::leastHeight, TerminalPanel::defaultHeight));
        // The case without offsets checks the cut alone, and dragHandle() needs at least one
        // offset. With no drag the chosen height stays at 300.
        if (!c.offsets.empty()) {
            EXPECT_EQ(dragHandle(c.offsets), c.heights);
        }
        EXPECT_EQ(panel->panelHeight(), c.chosenAfter);
        // More room gives back the chosen height, never more.
        panel->setRoom(1000);
        QApplication::processEvents();
        EXPECT_EQ(panel->height(), c.chosenAfter);
    }
}

TEST_F(TerminalPanelTest, RestartKeepsTheHeightAndStartsANewShellInTheSameFolder)
{
    // A prompt has come back, so the old shell is known to be running before it is replaced.
    ASSERT_TRUE(run(QStringLiteral(":")));
    panel->setPanelHeight(420);
    const pid_t before = pid();
    QTest::mouseClick(panel->restartButton(), Qt::LeftButton);
    EXPECT_EQ(panel->height(), 420);
    EXPECT_NE(pid(), before);
    // The new shell is there right after the click, but the old one may take a moment to end, so
    // its exit is polled for.
    EXPECT_TRUE(waitUntil([&] { return !alive(before); })) << "the old shell ends";
    view()->setFocus();
    ASSERT_TRUE(run(QStringLiteral("pwd")));
    // The canonical path is used because a temporary folder can lie behind a symbolic link, which
    // a shell started inside it reports resolved.
    EXPECT_GE(screenLine(screen(), QDir(folder.path()).canonicalPath()), 0) << screenText(screen()).toStdString();
}

TEST_F(TerminalPanelTest, CloseEndsTheShellAndReopeningStartsFresh)
{
    // Any height other than the default would do: it shows that the reopened panel does not take
    // over the height of the closed one.
    panel->setPanelHeight(500);
    ASSERT_TRUE(run(QStringLiteral(":")));
    const pid_t first = pid();
    QTest::mouseClick(panel->closeButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return panel == nullptr; }));
    // Deferred deletions are not carried out by ordinary event processing outside an event loop,
    // so they are sent explicitly. The panel has to be destroyed before its shell can be expected
    // to end.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(waitUntil([&] { return !alive(first); }));

    open();
    EXPECT_EQ(panel->height(), TerminalPanel::defaultHeight);
    EXPECT_NE(pid(), first);
}

TEST_F(TerminalPanelTest, TheFocusedTerminalOwnsCtrlLettersAndLeavesCtrlShiftToTheApplication)
{
    // The temporary object creates an empty file and closes it at the end of the statement. It is
    // the one name that completes "ls only" further down.
    QFile(folder.filePath(QStringLiteral("only-file.txt"))).open(QIODevice::WriteOnly);
    int renames = 0, palettes = 0, toggles = 0;
    // The window has shortcuts on keys the terminal could also use. Ctrl+R must go to the shell
    // and leave this counter at zero, while the other two must still reach the window with the
    // terminal focused.
    auto *rename = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), &window);
    QObject::connect(rename, &QShortcut::activated, [&] { ++renames; });
    auto *palette = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P), &window);
    QObject::connect(palette, &QShortcut::activated, [&] { ++palettes; });
    auto *toggle = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_QuoteLeft), &window);
    QObject::connect(toggle, &QShortcut::activated, [&] { ++toggles; });

    ASSERT_TRUE(run(QStringLiteral(":")));
    type(QStringLiteral("echo hi"));
    enter();
    EXPECT_TRUE(waitForLine(screen(), QStringLiteral("hi")));

    type(QStringLiteral("sleep 100"));
    enter();
    // The interrupt is sent only once sleep is in the foreground. Sent earlier, it would cancel
    // the input line and not the command.
    ASSERT_TRUE(waitUntil([&] { return commandInForeground(pid(), QStringLiteral("sleep")); }));
    QTest::keyClick(view(), Qt::Key_C, Qt::ControlModifier);
    // Well before the 100 s sleep would end on its own.
    ASSERT_TRUE(run(QStringLiteral(":"), 50000)) << screenText(screen()).toStdString();

    QTest::keyClick(view(), Qt::Key_R, Qt::ControlModifier);
    EXPECT_TRUE(waitUntil([&] { return lineContaining(screen(), QStringLiteral("reverse-i-search")) >= 0; }));
    // Checked after the search prompt has appeared, so the key has been handled by then and the
    // zero means something.
    EXPECT_EQ(renames, 0);
    QTest::keyClick(view(), Qt::Key_G, Qt::ControlModifier); // leaves the search

    type(QStringLiteral("ls only"));
    QTest::keyClick(view(), Qt::Key_Tab);
    EXPECT_TRUE(waitUntil([&] { return lineContaining(screen(), QStringLiteral("ls only-file.txt")) >= 0; }));
    EXPECT_TRUE(view()->hasFocus()) << "Tab stays in the terminal";
    enter();
    ASSERT_TRUE(run(QStringLiteral(":")));

    // The editor runs without startup files, so its behaviour does not depend on the machine's
    // settings. Its switch to the alternate screen shows that it is ready for keys.
    type(QStringLiteral("vi -u NONE f"));
    enter();
    ASSERT_TRUE(waitUntil([&] { return screen().alternateScreen(); }));
    type(QStringLiteral("ihello"));
    QTest::keyClick(view(), Qt::Key_Escape);
    type(QStringLiteral(":wq"));
    enter();
    // The next marked command may be typed only after the editor has left the alternate screen, or
    // it would go into the editor.
    ASSERT_TRUE(waitUntil([&] { return !screen().alternateScreen(); }));
    ASSERT_TRUE(run(QStringLiteral(":")));
    QFile written(folder.filePath(QStringLiteral("f")));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), QByteArray("hello\n"));

    // Text committed by an input method reaches the shell.
    QInputMethodEvent composed;
    // The shell turns $((1)) into 1, so a line reading "ça1" can only be output and not the echoed
    // input. The ç also needs the UTF-8 locale set by the fixture.
    composed.setCommitString(QStringLiteral("echo ça$((1))"));
    QApplication::sendEvent(view(), &composed);
    enter();
    EXPECT_TRUE(waitForLine(screen(), QStringLiteral("ça1")));

    QTest::keyClick(view(), Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(palettes, 1);
    QTest::keyClick(view(), Qt::Key_QuoteLeft, Qt::ControlModifier);
    EXPECT_EQ(toggles, 1);
}

TEST_F(TerminalPanelTest, EveryControlIsNamedAndCtrlTabLeavesTheTerminal)
{
    EXPECT_EQ(panel->objectName(), QStringLiteral("terminal.panel"));
    for (QWidget *control : {static_cast<QWidget *>(panel->restartButton()), static_cast<QWidget *>(panel->closeButton()),
                             panel->handle(), static_cast<QWidget *>(view())})
        EXPECT_FALSE(control->accessibleName().isEmpty()) << control->objectName().toStdString();
    EXPECT_EQ(panel->restartButton()->toolTip(), QStringLiteral("Restart shell"));
    EXPECT_EQ(panel->closeButton()->toolTip(), QStringLiteral("Close terminal"));
    EXPECT_EQ(panel->folderLabel()->text(), QDir(folder.path()).dirName());

    view()->setFocus();
    // Plain Tab belongs to the shell for completion, so this is the key that moves focus out by
    // keyboard.
    QTest::keyClick(view(), Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_FALSE(view()->hasFocus());
    bool reachedRestart = false, reachedClose = false;
    // Tabs on from wherever the focus landed until it returns to the terminal, where another Tab
    // would go to the shell. The limit ends the walk if the focus never comes back.
    for (int i = 0; i < 6; ++i) {
        QWidget *focus = QApplication::focusWidget();
        reachedRestart |= focus == panel->restartButton();
        reachedClose |= focus == panel->closeButton();
        if (focus == view())
            break;
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    EXPECT_TRUE(reachedRestart);
    EXPECT_TRUE(reachedClose);

    // A new folder waits for the next start: the shell and the header that
    // names its folder stay.
    const pid_t shell = pid();
    // The path need not exist, since nothing is started in it during this test.
    panel->setWorkingFolder(QStringLiteral("/tmp/elsewhere"));
    EXPECT_EQ(panel->folderLabel()->text(), QDir(folder.path()).dirName());
    EXPECT_EQ(panel->shellFolder(), folder.path());
    EXPECT_EQ(pid(), shell);
}

TEST_F(TerminalPanelTest, ResizingTheWidgetResizesTheTerminal)
{
    ASSERT_TRUE(run(QStringLiteral(":")));
    const int wide = screen().columns();
    EXPECT_LE(wide * view()->cellSize().width(), view()->viewport()->width());
    window.resize(700, 900);
    QApplication::processEvents();
    const int columns = screen().columns();
    EXPECT_LT(columns, wide);
    EXPECT_LE(columns * view()->cellSize().width(), view()->viewport()->width());
    // Together with the check above, this bounds the unused width: the columns fit, and three more
    // would not.
    EXPECT_GT((columns + 3) * view()->cellSize().width(), view()->viewport()->width()) << "the width is used";
    // Asks from the shell's side, which shows that the new size reached the process and not just
    // the emulator.
    ASSERT_TRUE(run(QStringLiteral("tput cols")));
    EXPECT_GE(screenLine(screen(), QString::number(columns)), 0) << screenText(screen()).toStdString();

    // The first line of scrollback brings the scroll bar and keeps every column.
    ASSERT_TRUE(run(QStringLiteral("seq 1 100")));
    ASSERT_GT(screen().scrollbackSize(), 0);
    // The view takes in new scrollback once per frame.
    EXPECT_TRUE(waitUntil([&] { return view()->verticalScrollBar()->isVisible(); }));
    // The scroll bar has appeared without costing a column, so a running program sees no resize
    // when scrollback begins.
    EXPECT_EQ(screen().columns(), columns);
}

TEST_F(TerminalPanelTest, DragSelectsCopiesAndPastes)
{
    // The typed line contains $((1)) and only the output reads "hel1lo", so the row found is the
    // output's.
    ASSERT_TRUE(run(QStringLiteral("echo hel$((1))lo")));
    const int row = screenLine(screen(), QStringLiteral("hel1lo"));
    ASSERT_GE(row, 0);
    const QSizeF cell = view()->cellSize();
    // Aims at the middle of a cell, so rounding cannot land on its neighbour: with cells 8 wide,
    // column 3 gives x = 28.
    const auto at = [&](int column) {
        return QPoint(static_cast<int>((column + 0.5) * cell.width()), static_cast<int>((row + 0.5) * cell.height()));
    };
    QTest::mousePress(view()->viewport(), Qt::LeftButton, Qt::NoModifier, at(0));
    QTest::mouseMove(view()->viewport(), at(3));
    // Built by hand to state that the left button is held during the move, which is what makes it
    // a drag. Ending on column 5 selects six characters, so the cell under the pointer is
    // included.
    QMouseEvent move(QEvent::MouseMove, QPointF(at(5)), view()->viewport()->mapToGlobal(QPointF(at(5))), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view()->viewport(), &move);
    QTest::mouseRelease(view()->viewport(), Qt::LeftButton, Qt::NoModifier, at(5));
    EXPECT_EQ(view()->selectedText(), QStringLiteral("hel1lo"));

    QTest::keyClick(view(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("hel1lo"));

    type(QStringLiteral("echo "));
    QTest::keyClick(view(), Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(waitUntil([&] { return lineContaining(screen(), QStringLiteral("echo hel1lo")) >= 0; }));
    enter();
    EXPECT_TRUE(waitUntil([&] {
        int n = 0;
        for (int r = 0; r < screen().rows(); ++r)
            n += screen().lineText(r) == QStringLiteral("hel1lo");
        // Whole lines are compared, so the typed "echo hel1lo" does not count. The two matches are
        // the first output and that of the pasted command.
        return n == 2;
    }));
}

TEST_F(TerminalPanelTest, SwitchingTheSchemeRecoloursTheRunningTerminal)
{
    ASSERT_TRUE(run(QStringLiteral(":")));
    const pid_t shell = pid();
    // The sleep keeps a command running while the scheme changes twice. "do0ne" differs from the
    // typed text, so seeing it shows that the same command ran on to its end.
    type(QStringLiteral("sleep 3; echo do$((0))ne"));
    enter();
    ThemeController::apply(ColorScheme::dark);
    EXPECT_EQ(screen().defaultBackground(), terminalRgb(0x1A, 0x1A, 0x1A));
    EXPECT_EQ(screen().defaultForeground(), terminalRgb(0xEB, 0xEB, 0xEB));
    ThemeController::apply(ColorScheme::light);
    const QPalette light = ThemeController::palette(ColorScheme::light);
    EXPECT_EQ(screen().defaultBackground(), light.color(QPalette::Base).rgb());
    EXPECT_EQ(screen().defaultForeground(), light.color(QPalette::Text).rgb());
    EXPECT_TRUE(waitForLine(screen(), QStringLiteral("do0ne")));
    EXPECT_EQ(pid(), shell);
}

TEST_F(TerminalPanelTest, TheWheelScrollsBackAndOutputReturnsToTheBottom)
{
    ASSERT_TRUE(run(QStringLiteral("seq 1 500")));
    ASSERT_GT(screen().scrollbackSize(), 400);
    const QPoint middle = view()->viewport()->rect().center();
    // Each event is one wheel notch of 120 units. The loop stops at the oldest line, and the count
    // keeps it finite if scrolling has no effect.
    for (int i = 0; i < 200 && view()->scrollOffset() < screen().scrollbackSize(); ++i) {
        QWheelEvent wheel(QPointF(middle), view()->viewport()->mapToGlobal(QPointF(middle)), QPoint(), QPoint(0, 120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view()->viewport(), &wheel);
    }
    EXPECT_EQ(view()->scrollOffset(), screen().scrollbackSize());
    // The first lines of output are in view.
    bool firstInView = false;
    // Lines of scrollback have negative numbers, so subtracting the offset turns a visible row
    // into a line: at offset 450, row 0 is line -450.
    for (int row = 0; row < screen().rows(); ++row)
        firstInView |= screen().lineText(row - view()->scrollOffset()) == QStringLiteral("1");
    EXPECT_TRUE(firstInView);

    ASSERT_TRUE(run(QStringLiteral(":")));
    EXPECT_EQ(view()->scrollOffset(), 0);
}

TEST_F(TerminalPanelTest, AFolderThatIsGoneShowsTheShellsMessageAndRestartTriesAgain)
{
    // Replaces the fixture's panel directly. No panel code is running here, so an immediate delete
    // does not need the deferral used in close().
    delete panel;
    panel = new TerminalPanel(folder.filePath(QStringLiteral("gone")), [this] { close(); }, &window);
    window.layout()->addWidget(panel);
    ASSERT_TRUE(waitUntil([&] { return !view()->exitMessage().isEmpty(); }));
    // The missing folder's name has to be on the screen, so the message stays readable after the
    // shell has ended.
    EXPECT_GE(lineContaining(screen(), QStringLiteral("gone")), 0) << screenText(screen()).toStdString();
    EXPECT_TRUE(view()->exitMessage().startsWith(QStringLiteral("[Process exited with status ")));
    EXPECT_TRUE(panel->isVisible());
    // Typing into an ended terminal sends nothing anywhere.
    QTest::keyClicks(view(), QStringLiteral("ls"));

    // The ended shell's number is still reported, so it can be compared with that of the shell the
    // restart creates. The folder is still missing, and the second attempt must end with a message
    // as well.
    const pid_t first = pid();
    QTest::mouseClick(panel->restartButton(), Qt::LeftButton);
    EXPECT_NE(pid(), first);
    ASSERT_TRUE(waitUntil([&] { return !view()->exitMessage().isEmpty(); }));
    EXPECT_TRUE(panel->isVisible());
}

} // namespace
