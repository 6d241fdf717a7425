/*
 * Tests the whole arena sheet over a real chat window: its size, focus order, texts, buttons,
 * questions and errors, and what remains after it closes. The fixture's showChat() builds the
 * window, open() and openRace() bring up the sheet, prompt() starts a race and closed() waits
 * until the sheet object is gone. Scripted agents and lock or queue blockers hold the work at a
 * chosen point so that states in between can be checked. Motion is off by default, so size changes
 * can be read straight after a click. Tests that make worktrees mostly end by letting Git settle
 * and checking that none is left.
 */
#include "../state/ArenaTestSupport.h"
#include "QuitRequests.h"

#include "theme/Motion.h"
#include "views/arena/ArenaModelPicker.h"
#include "views/arena/ArenaPane.h"
#include "views/arena/ArenaSheet.h"
#include "views/chat/ChatView.h"
#include "views/sheets/PromptRow.h"
#include "views/transcript/ConversationView.h"
#include "views/shell/MenuCommands.h"
#include "views/shell/ThemedLabel.h"
#include "views/transcript/Spinner.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QVariantAnimation>
#include <QWindow>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace quelvar;
using namespace quelvar::test;

namespace {

using Flag = ChatView::Flag;

// The descriptions expected under the sheet's title. They depend on the mode and the number of
// competitors.
const QString isolatedTwo =
    QStringLiteral("Same prompt, two isolated worktrees. Compare the work, then merge one result.");
const QString readOnlyTwo =
    QStringLiteral("Same prompt, two read-only agents. Compare answers without changing files.");
const QString readOnlyThree =
    QStringLiteral("Same prompt, three read-only agents. Compare answers without changing files.");
// Used when the arena is read-only because the parent has uncommitted changes, as opposed to one
// the user asked to be read-only.
const QString withChangesTwo =
    QStringLiteral("Read-only because your current changes stay untouched. Compare two answers safely.");

// Each competitor starts a thread, writes its answer into a file named
// like markup and ends its turn.
const QByteArray kAnswers = R"({"exec": [
    {"out": {"type": "thread.started", "thread_id": "t-${pid}"}},
    {"writeFile": {"path": "<b>x</b>", "text": "from ${prompt}\n"}},
    {"out": {"type": "turn.completed", "usage": {"input_tokens": 10, "output_tokens": 5}}}]})";

// Each competitor starts a thread and then works until the gate opens.
const QByteArray kGated = R"({"exec": [
    {"out": {"type": "thread.started", "thread_id": "t-${pid}"}},
    {"gate": "end"},
    {"out": {"type": "turn.completed"}}]})";

// The arena sheet over a real chat screen of the parent session.
class ArenaSheetTest : public ArenaTest {
protected:
    void SetUp() override
    {
        ArenaTest::SetUp();
        // With motion off, a width reaches its new value within the click that changes it. Tests
        // of the easing switch it on and then off again.
        Motion::setEnabled(false);
        AppModel::Services services;
        // Both services answer at once with nothing, so the sheet's tests need no network.
        services.fetchPricing = [](QString) -> QCoro::Task<std::optional<ModelPricing>> { co_return std::nullopt; };
        services.fetchModels = [](bool) -> QCoro::Task<BrenvaldiumAPI::FetchModelsResult> { co_return {}; };
        app->setServices(services);
    }
    void TearDown() override
    {
        // The chat view is the window's central widget, so it goes with the window here, while the
        // app it was built on still exists.
        window.reset();
        ArenaTest::TearDown();
    }

    ChatView &showChat(const std::shared_ptr<ChatSession> &session)
    {
        drainBackgroundWork();
        // Replaces an earlier window together with its chat view. The old view pointer is dead
        // from this line until the next one sets it again.
        window = std::make_unique<QMainWindow>();
        view = new ChatView(session, *app, window.get());
        window->setCentralWidget(view);
        window->resize(1400, 800);
        window->show();
        // Shortcuts and keyboard focus need an active window. The wait is bounded and its result
        // is ignored, so a platform that does not activate windows costs two seconds here rather
        // than a failure.
        QApplication::setActiveWindow(window.get());
        waitUntil([&] { return window->isActiveWindow(); }, 2000);
        return *view;
    }
    // The sheet the chat screen shows now.
    ArenaSheet *shown() { return view ? qobject_cast<ArenaSheet *>(view->dialog(Flag::showArena)) : nullptr; }
    // Keeps a chat that is already on screen, so a test that needs its own parent or order of
    // steps calls showChat() first. The sheet is found through the chat view, as the user would
    // reach it, and remembered for closed() and prompt().
    ArenaSheet &open(ArenaMode mode)
    {
        if (!view)
            showChat(parent);
        view->openArena(mode);
        sheet = shown();
        // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns a reference.
        EXPECT_NE(sheet, nullptr);
        return *sheet;
    }
    // Opens the arena and waits for its race view.
    ArenaSheet &openRace(ArenaMode mode)
    {
        ArenaSheet &s = open(mode);
        // An isolated arena shows its preparing view until its worktrees exist, so tests that need
        // panes have to wait for the race view.
        EXPECT_TRUE(waitUntil([&] { return s.body() == s.raceView(); }, quelvar::test::waitCeilingMs));
        return s;
    }
    // Demands both that the chat screen has cleared its flag and that the sheet object has been
    // destroyed; a sheet that is merely hidden does not count. After this returns true, references
    // obtained from open() must not be used.
    bool closed()
    {
        return waitUntil([&] { return !view->isSet(Flag::showArena) && sheet.isNull(); }, quelvar::test::waitCeilingMs);
    }

    // The key reaches the widget directly, and the extra pass through the event loop handles
    // whatever it queued, such as a dialog being taken down.
    void press(QWidget *target, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(target, key, modifiers);
        QCoreApplication::processEvents();
    }
    // Types `text` into the arena's prompt and presses Return.
    void prompt(const QString &text)
    {
        QTest::keyClicks(sheet->field(), text);
        press(sheet->field(), Qt::Key_Return);
    }
    bool raceOver()
    {
        ArenaController &a = sheet->arena();
        // Checking that no session runs would already hold before the prompt has started anything,
        // so the race must also have begun.
        return waitUntil([&] { return a.hasRaceStarted() && !a.anySessionRunning(); }, quelvar::test::waitCeilingMs);
    }
    // Finds a button by its exact text and returns null when the box has none, which tests use to
    // check that a choice is offered.
    static QPushButton *button(QMessageBox *box, const QString &text)
    {
        for (QAbstractButton *b : box->buttons())
            if (b->text() == text)
                return qobject_cast<QPushButton *>(b);
        return nullptr;
    }
    static QString message(QMessageBox *box)
    {
        // Qt gives the informative text's label this object name itself. Reading the label shows
        // what is on screen, and a box without such a text yields an empty string.
        auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
        return label ? label->text() : QString();
    }

    std::unique_ptr<QMainWindow> window;
    // Owned by the window. A test that destroys the window must null this, because open() takes a
    // non-null view as a chat it can use.
    ChatView *view = nullptr;
    // Turns null by itself when the sheet is destroyed, which closed() relies on.
    QPointer<ArenaSheet> sheet;
};

TEST_F(ArenaSheetTest, FixedSizeWidensForAThirdCompetitor)
{
    ArenaSheet &s = openRace(ArenaMode::readOnly);
    EXPECT_EQ(s.size(), QSize(980, 640));
    EXPECT_EQ(s.objectName(), QStringLiteral("arena.sheet"));
    EXPECT_EQ(s.windowModality(), Qt::WindowModal);
    EXPECT_EQ(s.panes().size(), 2);
    EXPECT_EQ(s.description(), readOnlyTwo);

    // A read-only competitor needs no worktree, so the third pane and the new width are there as
    // soon as the click returns.
    QTest::mouseClick(s.thirdButton(), Qt::LeftButton);
    ASSERT_TRUE(s.arena().third());
    EXPECT_EQ(s.size(), QSize(1320, 640));
    EXPECT_EQ(s.panes().size(), 3);
    EXPECT_EQ(s.descriptionLabel()->text(), readOnlyThree);
    // One button serves both purposes. Its object name changes along with its text, so a lookup by
    // name depends on whether a third competitor is present.
    EXPECT_EQ(s.thirdButton()->objectName(), QStringLiteral("arena.remove-third"));
    EXPECT_EQ(s.thirdButton()->text(), QStringLiteral("Remove third"));
    EXPECT_EQ(s.thirdButton()->toolTip(), QStringLiteral("Remove the third model"));

    // Before the race it goes at once, and the sheet narrows back.
    QTest::mouseClick(s.thirdButton(), Qt::LeftButton);
    EXPECT_FALSE(s.arena().third());
    EXPECT_EQ(s.size(), QSize(980, 640));
    EXPECT_EQ(s.panes().size(), 2);
    EXPECT_EQ(s.thirdButton()->objectName(), QStringLiteral("arena.add-third"));
    EXPECT_EQ(s.thirdButton()->text(), QStringLiteral("Add model"));
    EXPECT_EQ(s.thirdButton()->toolTip(), QStringLiteral("Add a third model"));

    // With motion on the width eases to its new value.
    Motion::setEnabled(true);
    QTest::mouseClick(s.thirdButton(), Qt::LeftButton);
    // The target changes at once while the real width follows over time, so the target is read
    // directly and the width is waited for.
    EXPECT_EQ(s.targetWidth(), 1320);
    EXPECT_TRUE(waitUntil([&] { return s.width() == 1320; }));
    EXPECT_EQ(s.height(), 640);
    Motion::setEnabled(false);
}

// Where the compositor places windows (Wayland) the sheet cannot move its
// window: the window keeps the widest width from the start and the sheet
// widens about its centre inside it, taking input only where it is drawn.
// The application tests run this on a compositor; elsewhere it skips.
TEST_F(ArenaSheetTest, OnWaylandTheSheetWidensAboutItsCentreWhileItsWindowStaysPut)
{
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        GTEST_SKIP() << "needs the wayland platform (the application tests run this on a compositor)";
    ArenaSheet &s = openRace(ArenaMode::readOnly);
    ASSERT_TRUE(s.drawnCentred());
    // The native window's size is compared throughout the test, so it is read only once the window
    // is really on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&s, waitCeilingMs));
    const QSize windowSize = s.windowHandle()->size();
    EXPECT_EQ(windowSize.width(), ArenaSheet::wideSheetWidth);
    EXPECT_TRUE(s.windowFlags() & Qt::FramelessWindowHint) << "no title bar spans the see-through sides";

    // The card is centred, takes the input, and holds every pane.
    QString fault;
    // Notes a fault as text instead of failing on the spot, since it also runs from a timer many
    // times over. For example, a card 980 wide in a window 1320 wide spans x = 170 to 1149,
    // leaving 170 on the left and 1320 - 1 - 1149 = 170 on the right. One pixel of difference is
    // allowed for widths that do not halve evenly.
    auto check = [&] {
        const QRect card = s.cardRect();
        if (std::abs(card.left() - (s.width() - 1 - card.right())) > 1)
            fault = QStringLiteral("off centre at width %1").arg(card.width());
        else if (s.mask() != QRegion(card))
            fault = QStringLiteral("input outside the card at width %1").arg(card.width());
        else if (s.windowHandle()->size() != windowSize)
            fault = QStringLiteral("the window changed size");
        // Panes are mapped to the sheet's coordinates because the card's rectangle is given in
        // those.
        for (ArenaPane *pane : s.panes())
            if (!card.contains(QRect(pane->mapTo(&s, QPoint(0, 0)), pane->size())))
                fault = QStringLiteral("a pane outside the card at width %1").arg(card.width());
    };
    EXPECT_EQ(s.cardWidth(), ArenaSheet::sheetWidth);
    check();
    EXPECT_EQ(fault, QString());

    QList<int> widths;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        widths << s.cardWidth();
        // Stops checking after the first fault, so that a later one does not overwrite the text
        // that tells where it began.
        if (fault.isEmpty())
            check();
    });
    Motion::setEnabled(true);
    sampler.start(5);
    QTest::mouseClick(s.thirdButton(), Qt::LeftButton);
    // Hold the change at its middle once: on a loaded machine the first tick
    // of the animation's timer can come after the whole change, and the
    // widths between would never be drawn for the sampler to see.
    QVariantAnimation *widening = nullptr;
    // Other animations may live under the sheet, so the right one is picked by being in progress
    // and by ending at the wide width.
    for (QVariantAnimation *a : s.findChildren<QVariantAnimation *>())
        if (a->state() == QAbstractAnimation::Running && a->endValue() == QVariant(ArenaSheet::wideSheetWidth))
            widening = a;
    ASSERT_NE(widening, nullptr) << "no animation of the card's width runs after Add model";
    // While paused, the animation stays where it is put. Setting it to half its duration yields
    // one width between the ends whatever the machine's load, and it is recorded and checked by
    // hand before the rest plays out.
    widening->pause();
    widening->setCurrentTime(widening->duration() / 2);
    widths << s.cardWidth();
    check();
    widening->resume();
    // The widening has to finish before the next click, so that the narrowing starts from the full
    // width.
    EXPECT_TRUE(waitUntil([&] { return s.cardWidth() == ArenaSheet::wideSheetWidth; }));
    QTest::mouseClick(s.thirdButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return s.cardWidth() == ArenaSheet::sheetWidth; }));
    sampler.stop();
    Motion::setEnabled(false);
    check();
    EXPECT_EQ(fault, QString());
    // With both end widths removed, what remains was seen on the way. From 980, 1150, 1320 just
    // 1150 would be left, while a card that jumped would leave nothing.
    widths.removeAll(ArenaSheet::sheetWidth);
    widths.removeAll(ArenaSheet::wideSheetWidth);
    EXPECT_FALSE(widths.isEmpty()) << "the width eases through the widths between";
}

TEST_F(ArenaSheetTest, AnIsolatedThirdShowsASpinnerUntilItsWorktreeIsMade)
{
    ArenaSheet &s = openRace(ArenaMode::isolatedWorktrees);
    // Taken after the race view is up, since the first two worktrees need the repository as well.
    // While it is held the third worktree cannot be made, which keeps the adding state in place
    // for the checks.
    auto blocker = std::make_unique<RepositoryLockHolder>(repo.path());
    QTest::mouseClick(s.thirdButton(), Qt::LeftButton);
    EXPECT_TRUE(s.arena().addingThird());
    EXPECT_TRUE(s.thirdSpinner()->isVisible());
    EXPECT_EQ(s.thirdButton()->text(), QString());
    EXPECT_EQ(s.thirdButton()->accessibleName(), QStringLiteral("Adding a model"));
    EXPECT_FALSE(s.thirdButton()->isEnabled());
    // The sheet widens when the third competitor exists, not when it is asked for.
    EXPECT_EQ(s.width(), 980);

    blocker->release();
    ASSERT_TRUE(waitUntil([&] { return s.arena().third() && !s.arena().addingThird(); }, quelvar::test::waitCeilingMs));
    EXPECT_FALSE(s.thirdSpinner()->isVisible());
    EXPECT_EQ(s.thirdButton()->text(), QStringLiteral("Remove third"));
    EXPECT_EQ(s.panes().size(), 3);
    EXPECT_EQ(s.width(), 1320);
    EXPECT_EQ(s.panes().last()->session(), s.arena().third());
    // The repository's own checkout and one worktree for each of the three competitors.
    EXPECT_EQ(worktreeCount(repo.path()), 4);
}

TEST_F(ArenaSheetTest, TabGoesThroughTheHeaderThePanesAndTheComposerInReadingOrder)
{
    ArenaSheet &s = openRace(ArenaMode::readOnly);
    QTest::mouseClick(s.thirdButton(), Qt::LeftButton);
    ASSERT_EQ(s.panes().size(), 3);
    QList<QWidget *> visited;
    // Walks the focus chain from Done to the prompt. The chain is a ring, so the limit of 200 ends
    // the walk if the prompt is missing from it, and the check after the loop reports that.
    for (QWidget *w = s.doneButton()->nextInFocusChain(); w != s.field() && visited.size() < 200;
         w = w->nextInFocusChain())
        visited.append(w);
    ASSERT_LT(visited.size(), 200);
    // Each picker comes after the one to its left, and all before the prompt.
    qsizetype last = -1;
    for (ArenaPane *pane : s.panes()) {
        // indexOf() gives -1 for a picker that the walk did not meet. As last also starts at -1, a
        // missing picker fails the comparison just like one out of order.
        const qsizetype at = visited.indexOf(static_cast<QWidget *>(pane->picker()));
        EXPECT_GT(at, last);
        last = at;
    }
    // After the prompt, the send button (the stop button is hidden).
    QWidget *next = s.field()->nextInFocusChain();
    // The raw chain also holds hidden widgets and ones that Tab passes over, so these are skipped
    // to find where Tab would really land. Coming back to the prompt ends the loop.
    while (next != s.field() && !((next->focusPolicy() & Qt::TabFocus) && next->isVisible()))
        next = next->nextInFocusChain();
    EXPECT_EQ(next, s.sendButton());
}

TEST_F(ArenaSheetTest, PreparingShowsTheHeaderAndDoneLeavesNoWorktree)
{
    // Held before the sheet opens, so set-up cannot get past its first Git step and the preparing
    // view stays.
    auto blocker = std::make_unique<RepositoryLockHolder>(repo.path());
    ArenaSheet &s = open(ArenaMode::isolatedWorktrees);
    EXPECT_EQ(s.body(), s.preparingView());
    EXPECT_EQ(s.body()->objectName(), QStringLiteral("arena.preparing"));
    EXPECT_TRUE(s.preparingView()->findChild<Spinner *>()->isVisible());
    QStringList texts;
    // Labels of views that are not on screen exist as well, so just the visible ones are gathered.
    for (QLabel *label : s.findChildren<QLabel *>())
        if (label->isVisible())
            texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Model Arena")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Preparing Model Arena")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Checking the Git baseline before creating either workspace.")));
    EXPECT_EQ(s.descriptionLabel()->text(), isolatedTwo);

    QTest::mouseClick(s.doneButton(), Qt::LeftButton);
    // The lock is still held here, so closing must not wait for the set-up to finish.
    EXPECT_TRUE(closed());
    blocker->release();
    // The interrupted set-up may go on once the lock is free, so Git is left to settle before the
    // check. A worktree made late would otherwise be missed.
    settleGit();
    expectNoArenaLeft(repo.path());
}

TEST_F(ArenaSheetTest, DescriptionFollowsTheModeAndTheParentsChanges)
{
    // A change the parent has not seen yet: the isolated opening falls back.
    parent->refreshRepoMeta();
    ASSERT_TRUE(waitUntil([&] { return parent->changedFileCount() == 0; }));
    showChat(parent);
    // Written after the parent has counted 0 changes. The chat therefore still asks for an
    // isolated arena, and the set-up itself has to find the change and fall back to read-only.
    repo.write(QStringLiteral("draft.txt"), "unsaved\n");
    ArenaSheet &s = open(ArenaMode::isolatedWorktrees);
    EXPECT_EQ(s.descriptionLabel()->text(), isolatedTwo);
    ASSERT_TRUE(waitUntil([&] { return s.body() == s.raceView(); }, quelvar::test::waitCeilingMs));
    EXPECT_EQ(s.arena().mode(), ArenaMode::readOnly);
    // The parent still counts no changes, so the plain read-only text stands. The text that blames
    // current changes comes once its count is refreshed below.
    EXPECT_EQ(s.descriptionLabel()->text(), readOnlyTwo);
    for (ArenaPane *pane : s.panes())
        EXPECT_TRUE(pane->readOnlyLabel()->isVisible());

    // The parent refreshes and sees the change.
    parent->refreshRepoMeta();
    EXPECT_TRUE(waitUntil([&] { return s.descriptionLabel()->text() == withChangesTwo; }));
    expectNoArenaLeft(repo.path());
}

TEST_F(ArenaSheetTest, ReturnSendsToEveryCompetitorAndShiftReturnBreaksTheLine)
{
    setScenario(kAnswers);
    ArenaSheet &s = openRace(ArenaMode::readOnly);
    PromptField *field = s.field();
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Prompt all models\u2026  (Enter to send)"));
    EXPECT_EQ(s.focusWidget(), field);

    // A blank prompt: nothing is sent and no line is added.
    QTest::keyClicks(field, QStringLiteral("   "));
    // Return is taken by the field even when there is nothing to send: the three spaces stay as
    // they are and no newline is added.
    press(field, Qt::Key_Return);
    EXPECT_EQ(field->toPlainText(), QStringLiteral("   "));
    field->clear();
    press(field, Qt::Key_Return);
    EXPECT_EQ(field->toPlainText(), QString());
    EXPECT_FALSE(s.arena().hasRaceStarted());
    EXPECT_EQ(fake.runs().size(), 0);

    QTest::keyClicks(field, QStringLiteral("first line"));
    press(field, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(field->toPlainText(), QStringLiteral("first line\n"));
    // The text ends in a newline, and the empty line after it counts, so the field grows before
    // anything is typed there.
    EXPECT_EQ(field->shownLines(), 2);
    QTest::keyClicks(field, QStringLiteral("second"));
    press(field, Qt::Key_Return);
    EXPECT_EQ(field->toPlainText(), QString());
    EXPECT_EQ(s.arena().draft(), QString());
    // One run for each of the two competitors. This waits for them to start, and raceOver() then
    // waits for them to end, so their recorded input is complete.
    ASSERT_TRUE(fake.waitForRuns(2));
    ASSERT_TRUE(raceOver());
    const QList<FakeAgentRun> runs = fake.runs();
    ASSERT_EQ(runs.size(), 2);
    for (const FakeAgentRun &run : runs) {
        // An agent may get its prompt as an argument or on standard input. Joining the two lets
        // the check hold for either way and still proves that the line break survived.
        const QString received = run.args.join(u'\n') + run.stdinText.value_or(QString());
        EXPECT_TRUE(received.contains(QStringLiteral("first line\nsecond"))) << received.toStdString();
    }

    // After the first prompt no model may join.
    EXPECT_FALSE(s.thirdButton()->isEnabled());
    EXPECT_EQ(s.thirdButton()->toolTip(), QStringLiteral("A model cannot join after the first prompt"));
}

TEST_F(ArenaSheetTest, SendAndStopButtonsFollowTheRuntimeAndTheRace)
{
    // The agents work until the gate opens, so the running state lasts as long as the checks need
    // it.
    setScenario(kGated);
    ArenaSheet &s = openRace(ArenaMode::readOnly);
    QTest::keyClicks(s.field(), QStringLiteral("go"));

    // Text but no usable runtime.
    app->setRuntimeStatus(AppModel::RuntimeStatus::unavailable);
    // Colour and enabled state follow different rules. The colour tells of the runtime alone,
    // while the button also needs text: a ready runtime with a blank field gives the accent colour
    // on a disabled button.
    EXPECT_EQ(s.sendRole(), ColorRole::textTertiary);
    EXPECT_FALSE(s.sendButton()->isEnabled());
    EXPECT_TRUE(s.sendButton()->isVisible());
    // A usable runtime and a blank field.
    app->setRuntimeStatus(AppModel::RuntimeStatus::ready);
    s.field()->clear();
    EXPECT_EQ(s.sendRole(), ColorRole::accent);
    EXPECT_FALSE(s.sendButton()->isEnabled());
    QTest::keyClicks(s.field(), QStringLiteral("go"));
    EXPECT_TRUE(s.sendButton()->isEnabled());
    EXPECT_EQ(s.sendButton()->accessibleName(), QStringLiteral("Send to all models"));

    QTest::mouseClick(s.sendButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return s.arena().anySessionRunning(); }));
    // The two buttons share one place, so exactly one of them is visible before, during and after
    // the race.
    EXPECT_TRUE(s.stopButton()->isVisible());
    EXPECT_FALSE(s.sendButton()->isVisible());
    EXPECT_EQ(s.stopButton()->toolTip(), QStringLiteral("Stop all models"));
    // The gate is still closed, so it is the stop and not the script's own end that finishes the
    // sessions.
    QTest::mouseClick(s.stopButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !s.arena().anySessionRunning(); }));
    EXPECT_TRUE(s.sendButton()->isVisible());
    EXPECT_FALSE(s.stopButton()->isVisible());
    // Opened at the end so that no agent is left waiting at it.
    fake.openGate(QStringLiteral("end"));
}

TEST_F(ArenaSheetTest, EscapeClosesBeforeTheRaceAndAsksAfterIt)
{
    // Before the first prompt Escape closes at once.
    ArenaSheet &first = openRace(ArenaMode::readOnly);
    // Uses its own reference because this sheet is destroyed by the Escape; the race below runs in
    // a new one.
    press(first.field(), Qt::Key_Escape);
    EXPECT_TRUE(closed());

    setScenario(kAnswers);
    ArenaSheet &s = openRace(ArenaMode::isolatedWorktrees);
    prompt(QStringLiteral("race"));
    ASSERT_TRUE(raceOver());
    // The repository's own checkout and the two competitors' worktrees.
    EXPECT_EQ(worktreeCount(repo.path()), 3);

    press(s.field(), Qt::Key_Escape);
    QMessageBox *box = s.discardDialog();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text(), QStringLiteral("Discard arena results?"));
    EXPECT_EQ(message(box), QStringLiteral("No model's work will be merged into your current branch."));
    ASSERT_NE(button(box, QStringLiteral("Discard results")), nullptr);
    // The destructive choice must not be the default, or a stray Return would throw the results
    // away.
    EXPECT_NE(box->defaultButton(), button(box, QStringLiteral("Discard results")));
    // Cancel keeps the arena.
    button(box, QStringLiteral("Cancel"))->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(s.arena().showDiscardConfirmation());
    EXPECT_EQ(s.discardDialog(), nullptr);
    EXPECT_TRUE(s.isVisible());
    // The window's close button asks too; Escape on the question cancels.
    s.close();
    ASSERT_NE(s.discardDialog(), nullptr);
    // Escape on the question answers the question. It must not reach through to the sheet, which
    // would ask again or close.
    press(s.discardDialog(), Qt::Key_Escape);
    EXPECT_FALSE(s.arena().showDiscardConfirmation());
    EXPECT_TRUE(s.isVisible());

    press(s.field(), Qt::Key_Escape);
    ASSERT_NE(s.discardDialog(), nullptr);
    button(s.discardDialog(), QStringLiteral("Discard results"))->click();
    EXPECT_TRUE(closed());
    settleGit();
    expectNoArenaLeft(repo.path());
}

// The arena holds the main window, whose menus carry Quit: Ctrl+Q on the
// arena asks the application to quit, and the quit asks the arena to close
// first, which after the race asks the user. The quit goes on once the
// user answers to go on, and ends with Cancel; one asked while a result is
// merged waits for the merge, then the arena closes or asks as usual.
TEST_F(ArenaSheetTest, CtrlQOnTheArenaAsksThenGoesOnAsAnswered)
{
    // The ways a quit can go on or end. The two merge values ask for the quit while a result is
    // being adopted: one merge succeeds, the other meets a conflicting file.
    enum class Answer { discard, cancel, escapeOnTheQuestion, mergeEnds, mergeFails };
    for (const Answer answer :
         {Answer::discard, Answer::cancel, Answer::escapeOnTheQuestion, Answer::mergeEnds, Answer::mergeFails}) {
        SCOPED_TRACE(int(answer));
        const bool merging = answer == Answer::mergeEnds || answer == Answer::mergeFails;
        // Several rows end with the window closed by the quit, so each row starts with a fresh
        // window and chat.
        showChat(parent);
        MenuCommands commands(*app, nullptr);
        // Quit lives in the main window's menus, so Ctrl+Q on the sheet has something to reach
        // only once these are installed.
        commands.installInto(window->menuBar());
        setScenario(kAnswers);
        // In worktrees of their own, so the checkout stays clean from row
        // to row.
        ArenaSheet &s = openRace(ArenaMode::isolatedWorktrees);
        prompt(QStringLiteral("race"));
        ASSERT_TRUE(raceOver());
        // A shortcut is looked up for the active window, so the sheet has to be that window for
        // the key press to mean what the test says.
        ASSERT_EQ(QApplication::activeWindow(), &s);
        // Whether the step asked the application to quit, and what it then
        // showed; the step runs in the event loop, the only place a quit
        // is sent at all.
        const auto quitDuring = [](const std::function<void()> &step) {
            // Watches for as long as it lives, which is this one step. A request made in an
            // earlier step is therefore not counted again.
            QuitRequests requests;
            QuitRequests::insideEventLoop(step);
            return requests.seen();
        };

        // Declared outside the branch because it is made before the quit is asked and released in
        // a later step.
        std::unique_ptr<PromptQueueBlocker> blocker;
        if (merging) {
            if (answer == Answer::mergeFails) {
                // The checkout gets its own version of the file the models
                // wrote.
                repo.write(QStringLiteral("<b>x</b>"), "mine\n");
                // Committed rather than left as a change, so the checkout is clean and it is the
                // clash over the same path that makes the merge fail.
                repo.commitAll(QStringLiteral("mine"));
            }
            ArenaPane *left = s.panes().first();
            ASSERT_TRUE(waitUntil([&] { return left->useButton()->isEnabled(); }));
            // Holds back the queued work, so the merge is still pending when Ctrl+Q arrives.
            // Without it the merge could be over first.
            blocker = std::make_unique<PromptQueueBlocker>();
            QTest::mouseClick(left->useButton(), Qt::LeftButton);
            ASSERT_TRUE(s.arena().selectingSessionID());
        }

        // The request must be made, yet both windows stay: the arena holds the quit back until the
        // user or the merge decides.
        EXPECT_TRUE(quitDuring([&] { press(s.field(), Qt::Key_Q, Qt::ControlModifier); }))
            << "Ctrl+Q on the arena reached no quit";
        EXPECT_TRUE(s.isVisible());
        EXPECT_TRUE(window->isVisible()) << "the quit goes no further while the arena asks or merges";
        if (merging) {
            EXPECT_EQ(s.discardDialog(), nullptr) << "nothing is discarded during a merge";
            // The merge ends within the event loop, where the quit it
            // waited for goes on.
            const bool quit = quitDuring([&] {
                // Released inside the watched step, so a quit that goes on as soon as the merge
                // ends is still recorded.
                blocker->release();
                if (answer == Answer::mergeEnds) {
                    waitUntil([&] { return !window->isVisible(); }, quelvar::test::waitCeilingMs);
                    return;
                }
                // The failure is shown first; once it is read the arena
                // asks as for any quit after the race.
                ASSERT_TRUE(waitUntil([&] { return s.alert() != nullptr; }, quelvar::test::waitCeilingMs));
                EXPECT_EQ(s.discardDialog(), nullptr);
                button(s.alert(), QStringLiteral("OK"))->click();
                QCoreApplication::processEvents();
            });
            // A successful merge leaves no results to lose, so the arena closes without a question
            // and the waiting quit goes through. This row is done here.
            if (answer == Answer::mergeEnds) {
                EXPECT_TRUE(quit) << "the quit was dropped after the merge";
                EXPECT_FALSE(window->isVisible()) << "the application did not quit after the merge";
                EXPECT_TRUE(closed());
                settleGit();
                expectNoArenaLeft(repo.path());
                continue;
            }
            // After a failed merge the results are still there. The quit is taken up again but
            // stops at the discard question, where this row joins the others.
            EXPECT_TRUE(quit) << "the quit did not go on once the failure was read";
            EXPECT_TRUE(window->isVisible());
        }
        ASSERT_NE(s.discardDialog(), nullptr) << "the arena did not ask before it went";
        EXPECT_TRUE(s.discardDialog()->isVisible());

        if (answer == Answer::discard) {
            // On the question itself, Ctrl+Q asks again rather than going
            // past it.
            EXPECT_TRUE(quitDuring([&] { press(s.discardDialog(), Qt::Key_Q, Qt::ControlModifier); }));
            ASSERT_NE(s.discardDialog(), nullptr);
            EXPECT_TRUE(s.isVisible());
            EXPECT_TRUE(window->isVisible());
        }
        if (answer == Answer::discard || answer == Answer::mergeFails) {
            // Answering the question is what lets the held quit continue, so the request is seen
            // during the click and the main window closes as well.
            EXPECT_TRUE(quitDuring([&] { button(s.discardDialog(), QStringLiteral("Discard results"))->click(); }))
                << "the quit did not go on after \"Discard results\"";
            EXPECT_TRUE(closed());
            EXPECT_FALSE(window->isVisible()) << "the application did not quit after \"Discard results\"";
            settleGit();
            expectNoArenaLeft(repo.path());
            continue;
        }

        // Cancel, or Escape on the question: the application stays, and
        // nothing ends it later on that quit's account.
        EXPECT_FALSE(quitDuring([&] {
            if (answer == Answer::cancel)
                button(s.discardDialog(), QStringLiteral("Cancel"))->click();
            else
                press(s.discardDialog(), Qt::Key_Escape);
        }));
        EXPECT_EQ(s.discardDialog(), nullptr);
        EXPECT_TRUE(s.isVisible());
        // Closes the arena later by the ordinary way, through Done and the question. If the
        // cancelled quit were still remembered, this discard would set it off and end the
        // application.
        EXPECT_FALSE(quitDuring([&] {
            s.doneButton()->click();
            ASSERT_NE(s.discardDialog(), nullptr);
            button(s.discardDialog(), QStringLiteral("Discard results"))->click();
        })) << "a quit the user cancelled went on later";
        EXPECT_TRUE(closed());
        EXPECT_TRUE(window->isVisible());
    }
}

TEST_F(ArenaSheetTest, TheHostEndingTheSheetMidRaceLeavesNoAgentOrWorktree)
{
    enum class Ending { flagCleared, windowDestroyed };
    for (const Ending ending : {Ending::flagCleared, Ending::windowDestroyed}) {
        SCOPED_TRACE(int(ending));
        setScenario(kGated);
        // Recorded runs add up over the rows, so this row's agents are those after the count so
        // far. With 2 runs from the first row, the second waits for 4 and looks at the last two.
        const qsizetype before = fake.runs().size();
        ArenaSheet &s = openRace(ArenaMode::isolatedWorktrees);
        prompt(QStringLiteral("long work"));
        ASSERT_TRUE(fake.waitForRuns(int(before) + 2));
        ASSERT_TRUE(waitUntil([&] { return s.arena().anySessionRunning(); }));
        if (ending == Ending::flagCleared) {
            view->set(Flag::showArena, false);
        } else {
            // Destroys the chat view and the sheet along with the window, so the view pointer is
            // cleared by hand. The sheet gets no chance to ask or to close in the usual way.
            window.reset();
            view = nullptr;
        }
        EXPECT_TRUE(waitUntil([&] { return sheet.isNull(); }));
        const QList<FakeAgentRun> runs = fake.runs().mid(before);
        // The gate is not opened in this test, so the agents have no end of their own to reach.
        // Their processes are gone only if closing the sheet stopped them.
        EXPECT_TRUE(waitUntil([&] {
            return std::none_of(runs.begin(), runs.end(), [](const FakeAgentRun &r) { return r.process().alive(); });
        }));
        settleGit();
        expectNoArenaLeft(repo.path());
        if (!window)
            showChat(parent);
    }
}

TEST_F(ArenaSheetTest, AnAdoptionLocksTheSheetUntilItEnds)
{
    setScenario(kAnswers);
    ArenaSheet &s = openRace(ArenaMode::isolatedWorktrees);
    prompt(QStringLiteral("adopt me"));
    ASSERT_TRUE(raceOver());
    ArenaPane *left = s.panes().first();
    ASSERT_TRUE(waitUntil([&] { return left->useButton()->isEnabled(); }));
    // Text in the field makes the disabled send button mean something: with a blank prompt it
    // would be disabled anyway.
    QTest::keyClicks(s.field(), QStringLiteral("more"));

    // Keeps the adoption pending, so the locked state lasts until the release below.
    auto blocker = std::make_unique<PromptQueueBlocker>();
    QTest::mouseClick(left->useButton(), Qt::LeftButton);
    EXPECT_EQ(s.arena().selectingSessionID(), left->session()->id());
    EXPECT_TRUE(left->useSpinner()->isVisible());
    EXPECT_FALSE(s.sendButton()->isEnabled());
    EXPECT_FALSE(s.doneButton()->isEnabled());
    EXPECT_FALSE(s.thirdButton()->isEnabled());
    // Tries the ways out one after another, then the third-model button. reject() is called
    // directly because it goes past the disabled buttons, so the sheet itself has to refuse. None
    // of them may close it, ask a question or add a pane.
    press(s.field(), Qt::Key_Escape);
    s.reject();
    s.doneButton()->click();
    QTest::mouseClick(s.thirdButton(), Qt::LeftButton);
    EXPECT_EQ(s.discardDialog(), nullptr);
    EXPECT_TRUE(s.isVisible());
    EXPECT_EQ(s.panes().size(), 2);

    // Nothing is clicked after this; a finished adoption closes the sheet by itself.
    blocker->release();
    EXPECT_TRUE(closed());
    settleGit();
    // The agents wrote this file in their worktrees, so its presence in the main checkout shows
    // that the result was merged.
    EXPECT_EQ(QFile(QDir(repo.path()).filePath(QStringLiteral("<b>x</b>"))).exists(), true);
    expectNoArenaLeft(repo.path());
}

TEST_F(ArenaSheetTest, AFailedAdoptionShowsItsTextLiterallyAndTheArenaStays)
{
    setScenario(kAnswers);
    ArenaSheet &s = openRace(ArenaMode::isolatedWorktrees);
    prompt(QStringLiteral("conflict"));
    ASSERT_TRUE(raceOver());
    // The checkout gets its own version of the file the models wrote.
    repo.write(QStringLiteral("<b>x</b>"), "mine\n");
    // The main branch now adds the same path with other content than the model's result, so
    // adopting it must conflict.
    repo.commitAll(QStringLiteral("mine"));
    ArenaPane *left = s.panes().first();
    ASSERT_TRUE(waitUntil([&] { return left->useButton()->isEnabled(); }));
    QTest::mouseClick(left->useButton(), Qt::LeftButton);

    ASSERT_TRUE(waitUntil([&] { return s.alert() != nullptr; }, quelvar::test::waitCeilingMs));
    QMessageBox *alert = s.alert();
    EXPECT_EQ(alert->text(), QStringLiteral("Model Arena"));
    EXPECT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons().first()->text(), QStringLiteral("OK"));
    // The file name looks like markup. Shown as rich text, its tags would vanish and leave a bold
    // x, so the message must hold the name in full and its label must be plain text.
    EXPECT_TRUE(message(alert).contains(QStringLiteral("<b>x</b>"))) << message(alert).toStdString();
    EXPECT_TRUE(message(alert).endsWith(QStringLiteral("both arena results are still available.")));
    auto *label = alert->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(s.arena().selectingSessionID(), std::nullopt);
    EXPECT_TRUE(s.doneButton()->isEnabled());

    // Qt lets Escape press the button of a message box that has just one, so this counts as
    // reading the error and clears it in the arena.
    press(alert, Qt::Key_Escape);
    EXPECT_EQ(s.arena().arenaError(), std::nullopt);
    EXPECT_EQ(s.alert(), nullptr);
    EXPECT_TRUE(s.isVisible());
    // The main checkout and both worktrees are still there, so a failed adoption has cost no
    // result.
    EXPECT_EQ(worktreeCount(repo.path()), 3);

    // An error without text still says something.
    s.arena().setArenaError(QString());
    ASSERT_NE(s.alert(), nullptr);
    EXPECT_EQ(message(s.alert()), QStringLiteral("Something went wrong."));
    button(s.alert(), QStringLiteral("OK"))->click();
    EXPECT_EQ(s.arena().arenaError(), std::nullopt);
}

TEST_F(ArenaSheetTest, RemovingAThirdAfterTheRaceAsksFirst)
{
    setScenario(kAnswers);
    ArenaSheet &s = openRace(ArenaMode::readOnly);
    QTest::mouseClick(s.thirdButton(), Qt::LeftButton);
    ASSERT_EQ(s.panes().size(), 3);
    prompt(QStringLiteral("three"));
    ASSERT_TRUE(raceOver());
    // After the first prompt no model may join, but one may still leave. With a third present the
    // button means removal and therefore stays enabled.
    ASSERT_TRUE(s.thirdButton()->isEnabled());
    QTest::mouseClick(s.thirdButton(), Qt::LeftButton);
    QMessageBox *box = s.removeThirdDialog();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Remove the third model?"));
    EXPECT_EQ(message(box), QStringLiteral("The third model's transcript and isolated workspace will be discarded. "
                                           "The other two results stay available."));
    // Cancelling takes back the arena's request as well as the box, so that the next click can ask
    // again.
    button(box, QStringLiteral("Cancel"))->click();
    EXPECT_FALSE(s.arena().showRemoveThirdConfirmation());
    EXPECT_EQ(s.panes().size(), 3);

    QTest::mouseClick(s.thirdButton(), Qt::LeftButton);
    button(s.removeThirdDialog(), QStringLiteral("Remove and discard result"))->click();
    // The removal is done within the click, so the pane and the extra width are gone without a
    // wait.
    EXPECT_EQ(s.panes().size(), 2);
    EXPECT_EQ(s.width(), 980);
    EXPECT_FALSE(s.arena().showRemoveThirdConfirmation());
}

TEST_F(ArenaSheetTest, SetUpErrorOffersAReadOnlyArena)
{
    QTemporaryDir plain;
    // A directory of its own with no repository in it. The parent is replaced before the chat is
    // built, because the arena starts from the chat's session.
    parent = makeParent(plain.path());
    showChat(parent);
    // Leaves the error view in its two ways: first by going on read-only, then by closing. The
    // second round also shows that the isolated opening fails again after the first arena has
    // closed.
    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly);
        ArenaSheet &s = open(ArenaMode::isolatedWorktrees);
        ASSERT_TRUE(waitUntil([&] { return s.body() == s.setupErrorView(); }, quelvar::test::waitCeilingMs));
        EXPECT_EQ(s.body()->objectName(), QStringLiteral("arena.setup-error"));
        EXPECT_EQ(s.setupErrorLabel()->text(),
                  QStringLiteral("Model Arena needs a Git repository with at least one commit."));
        EXPECT_EQ(s.setupErrorLabel()->textFormat(), Qt::PlainText);
        EXPECT_LE(s.setupErrorLabel()->width(), 480);
        // Every wrapped line shows.
        EXPECT_GE(s.setupErrorLabel()->height(), s.setupErrorLabel()->heightForWidth(s.setupErrorLabel()->width()));
        auto *openReadOnly = s.findChild<QPushButton *>(QStringLiteral("arena.open-read-only"));
        auto *close = s.findChild<QPushButton *>(QStringLiteral("arena.close"));
        ASSERT_TRUE(openReadOnly && close);
        EXPECT_EQ(openReadOnly->text(), QStringLiteral("Open Read-Only Arena"));
        if (readOnly) {
            QTest::mouseClick(openReadOnly, Qt::LeftButton);
            // A read-only arena makes no worktrees, so the race view replaces the error in the
            // same click, in the same sheet.
            EXPECT_EQ(s.body(), s.raceView());
            EXPECT_EQ(s.panes().size(), 2);
            EXPECT_EQ(s.descriptionLabel()->text(), readOnlyTwo);
            s.doneButton()->click();
        } else {
            QTest::mouseClick(close, Qt::LeftButton);
        }
        EXPECT_TRUE(closed());
    }
}

TEST_F(ArenaSheetTest, TheChatScreenOpensItIsolatedOrReadOnly)
{
    showChat(parent);
    auto *arenaButton = view->toolbar()->findChild<QToolButton *>(QStringLiteral("toolbar.arena"));
    ASSERT_NE(arenaButton, nullptr);
    // Taken from the button's own menu, so triggering it goes the way a user's choice would.
    QAction *readOnlyItem = arenaButton->menu()->actions().first();
    struct Case {
        const char *name;
        int changed;
        bool fromMenu;
        ArenaMode mode;
        QString description;
    };
    // The shortcut asks for isolation but gives a read-only arena when the parent has changes, and
    // the description then says why. The menu item asks for read-only outright, so its description
    // does not mention changes.
    const Case cases[] = {
        {"clean, Ctrl+Shift+A", 0, false, ArenaMode::isolatedWorktrees, isolatedTwo},
        {"changes, Ctrl+Shift+A", 2, false, ArenaMode::readOnly, withChangesTwo},
        {"clean, menu item", 0, true, ArenaMode::readOnly, readOnlyTwo},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the parent's count directly and leaves the repository untouched, so the second row
        // tests the decision made from that count and not the fallback during set-up.
        parent->setChangedFileCount(c.changed);
        QApplication::setActiveWindow(window.get());
        // The shortcut is sent to whichever widget has focus, and closing the sheet of the row
        // before may have left the focus elsewhere.
        view->conversation()->setFocus();
        if (c.fromMenu)
            readOnlyItem->trigger();
        else
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
        // These sheets are opened without the fixture's open(), so the pointer that closed()
        // watches has to be set here.
        sheet = shown();
        ASSERT_NE(sheet, nullptr);
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(sheet->arena().mode(), c.mode);
        EXPECT_EQ(sheet->descriptionLabel()->text(), c.description);
        sheet->doneButton()->click();
        EXPECT_TRUE(closed());
    }
    // The isolated row closes its arena without waiting for its worktrees, so Git work may still
    // be under way at this point.
    settleGit();
    expectNoArenaLeft(repo.path());
}

} // namespace
