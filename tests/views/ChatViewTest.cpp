/*
 * Drives a chat screen the way a user would and reads back what it shows. A typical test prepares
 * the session or the fake agent, shows the screen, then sets flags, clicks or sends keys, and
 * checks flags, widgets, geometry and session state. Flag changes are mostly checked right after
 * the call, while results of Git, processes, animations and deferred deletion are polled with a
 * timeout. A few tests build the main view or main window instead, where session selection or the
 * least window size matters. Motion, the colour scheme, the clipboard and the user defaults
 * outlive a single screen, so preparation and restoring order matter.
 */
#include "ChatViewFixture.h"
#include "ColourChecks.h"

#include "core/UserDefaults.h"
#include "services/LocalReliabilityMonitor.h"
#include "services/ReliabilityTelemetry.h"
#include "state/ChatSession.h"
#include "state/SubagentRun.h"
#include "theme/Motion.h"
#include "theme/Symbols.h"
#include "theme/ThemeController.h"
#include "views/components/Card.h"
#include "views/components/DiffModeGlyph.h"
#include "views/shell/InAppNotifications.h"
#include "views/changes/ChangesFileList.h"
#include "views/changes/ChangesPanel.h"
#include "views/changes/FileDiffRow.h"
#include "views/activity/BackgroundActivityButton.h"
#include "views/activity/BackgroundActivityList.h"
#include "views/chat/ChatPieces.h"
#include "views/chat/ChatStrips.h"
#include "views/chat/composer/CompletionMenus.h"
#include "views/chat/composer/ComposerStack.h"
#include "views/chat/composer/ComposerInput.h"
#include "views/chat/composer/ComposerView.h"
#include "views/chat/composer/MentionController.h"
#include "views/chat/ChatView.h"
#include "views/chat/RenameDialog.h"
#include "views/chat/ToolbarButton.h"
#include "views/chat/ToolbarPanelMotion.h"
#include "views/chat/TranscriptSelectionView.h"
#include "views/ship/ShipCenter.h"
#include "views/components/SelectableTranscriptText.h"
#include "views/components/TranscriptSelectAllCatcher.h"
#include "views/sheets/DiffContainer.h"
#include "views/sheets/DiffSheets.h"
#include "views/sheets/ModelPickerLists.h"
#include "views/sheets/ModelPickerSheet.h"
#include "views/chat/controls/ControlLabel.h"
#include "views/sheets/SideThreadSheet.h"
#include "views/shell/ChatDetailView.h"
#include "views/shell/MainView.h"
#include "views/shell/MainWindow.h"
#include "views/shell/RootView.h"
#include "views/components/WorkspaceNotice.h"
#include "views/components/WorkspaceNoticeView.h"
#include "views/terminal/TerminalPanel.h"
#include "views/transcript/ConversationView.h"
#include "views/terminal/TerminalView.h"
#include "support/ScopedEnv.h"
#include "support/TempGitRepo.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QClipboard>
#include <QCursor>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPropertyAnimation>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVariantAnimation>

#include <algorithm>

using namespace quelvar;
using Flag = ChatView::Flag;

namespace {

using test::allFlags;

// Gives the shared chat screen fixture the suite name used here. Its constructor has already made
// `session` on `repo`, but `view` and `window` stay null until show() runs, so a test that touches
// the screen calls show() first and does its session set-up before that when the screen must open
// with it.
class ChatViewTest : public test::ChatScreenFixture {};

// The running animation of the effect `widget` is drawn through, if any.
QPropertyAnimation *runningFade(QWidget *widget)
{
    // The search goes through the whole tree below `widget`, so animations of nested children turn
    // up too. Comparing the target with the widget's own graphics effect leaves those out. An
    // animation parented outside this tree is not found, even if it drives the same effect.
    for (auto *motion : widget->findChildren<QPropertyAnimation *>())
        if (motion->state() == QAbstractAnimation::Running && motion->targetObject() == widget->graphicsEffect())
            return motion;
    // Null covers both a finished fade and one that was not started, so callers assert the result
    // before they read a duration or an easing curve from it.
    return nullptr;
}

} // namespace

// Pins down the starting state that the other tests build on: no flag is set and the optional
// parts do not exist yet.
TEST_F(ChatViewTest, FreshScreenShowsTheTranscriptAndNothingElse)
{
    show();
    // The list is written by hand in the fixture, so a flag added to the enum is checked here only
    // once it is added there as well.
    for (Flag flag : allFlags)
        EXPECT_FALSE(view->isSet(flag)) << int(flag);
    EXPECT_EQ(view->centre(), view->conversation());
    EXPECT_TRUE(view->conversation()->isVisible());
    // These accessors must return null. A part that was built early and merely hidden would fail
    // here, which keeps opening a chat from paying for panels nobody asked for.
    EXPECT_FALSE(view->terminal());
    EXPECT_FALSE(view->changesPanel());
    EXPECT_FALSE(view->selectionView());
    EXPECT_FALSE(view->toolbarPanel());
    EXPECT_FALSE(view->findChild<QDialog *>());
    EXPECT_FALSE(view->enteredViaSelectAll());
    ASSERT_TRUE(composer());
    EXPECT_TRUE(composer()->isVisible());
}

// Two centre flags may be set at once. The changes panel wins over the selection view, and closing
// it clears only its own flag, so the view underneath comes back without being asked for again.
TEST_F(ChatViewTest, ChangesPanelComesFirstAndClosingItRevealsTheSelectionUnderIt)
{
    show();
    // Held as a guarded pointer: if the column were destroyed while covered, data() would be null
    // at the end and the comparison with the centre would fail, even if a new column had been
    // built in its place.
    QPointer<ConversationView> column = view->conversation();
    view->set(Flag::showTranscriptSelection, true);
    view->set(Flag::showChanges, true);
    ASSERT_TRUE(view->changesPanel());
    EXPECT_EQ(view->centre(), view->changesPanel());
    EXPECT_TRUE(view->changesPanel()->isVisible());
    EXPECT_FALSE(view->selectionView()->isVisible());
    // The select-all catcher works for the plain transcript only. With another view in the centre
    // it has to be off, or Ctrl+A would be taken away from that view.
    EXPECT_FALSE(view->selectAllCatcher()->isEnabled());

    // The panel's own close goes through the screen's close action.
    auto *panel = qobject_cast<ChangesPanel *>(view->changesPanel());
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->objectName(), QStringLiteral("changes.panel"));
    // Clicking the real button tests the wiring from panel to screen. The flag must drop as part
    // of the click, because no events are processed before the next checks.
    panel->closeButton()->click();
    EXPECT_FALSE(view->isSet(Flag::showChanges));
    EXPECT_EQ(view->centre(), view->selectionView());
    EXPECT_TRUE(view->selectionView()->isVisible());

    view->set(Flag::showTranscriptSelection, false);
    EXPECT_EQ(view->centre(), column.data()) << "the same column, kept alive underneath";
    EXPECT_TRUE(view->selectAllCatcher()->isEnabled());
}

TEST_F(ChatViewTest, TheCentreCrossfadesBetweenItsViewsWhileMotionIsOn)
{
    show();
    // Switched on after show(), so the screen is already standing and the fades found below belong
    // to the steps.
    Motion::setEnabled(true);
    // A failed ASSERT leaves the test at once. The guard still turns the global motion setting
    // off, so later tests do not run with animations.
    const auto motionOff = qScopeGuard([] { Motion::setEnabled(false); });
    // The steps build on each other: each one starts from the centre the previous one left, so an
    // "off" step needs its "on" step directly before it.
    const struct {
        const char *what;
        Flag flag;
        bool on;
    } steps[] = {
        {"the selection view comes", Flag::showTranscriptSelection, true},
        {"the selection view goes", Flag::showTranscriptSelection, false},
        {"the changes panel comes", Flag::showChanges, true},
        {"the changes panel goes", Flag::showChanges, false},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        QWidget *leavingView = view->centre();
        // Taken before the flag changes, since the switch may hide or move the leaving view. The
        // picture must cover exactly this rectangle or the content would jump as the fade starts.
        const QRect leavingAt = leavingView->geometry();
        view->set(step.flag, step.on);
        QWidget *arriving = view->centre();
        ASSERT_NE(arriving, leavingView);
        ASSERT_TRUE(arriving->graphicsEffect()) << "the arriving view fades in";
        const QPropertyAnimation *fading = runningFade(arriving);
        ASSERT_TRUE(fading);
        EXPECT_EQ(fading->duration(), 150);
        EXPECT_EQ(fading->easingCurve().type(), QEasingCurve::OutCubic) << "an ease-out";
        // The leaving view, as a picture, fades out under it.
        const QPointer<QLabel> picture = view->findChild<QLabel *>(QStringLiteral("chat.leaving-view"));
        ASSERT_TRUE(picture) << "the leaving view stays on screen while it fades";
        EXPECT_TRUE(picture->isVisible());
        EXPECT_EQ(picture->geometry(), leavingAt);
        EXPECT_TRUE(picture->graphicsEffect());
        // Qt paints siblings in child order, later ones on top, so a lower index means underneath.
        // The check also proves that both share a parent: for a view outside this list indexOf()
        // gives -1, which no picture index is below.
        const QObjectList &stack = picture->parentWidget()->children();
        EXPECT_LT(stack.indexOf(picture.data()), stack.indexOf(arriving)) << "under the arriving view";
        EXPECT_TRUE(picture->testAttribute(Qt::WA_TransparentForMouseEvents));
        // The fade takes 150 ms; 30 s is only a ceiling for a slow machine. Both ends are awaited,
        // because a leftover effect would keep the view drawn through an extra buffer and a
        // leftover picture would stay as a ghost under it.
        EXPECT_TRUE(test::waitUntil([&] { return picture.isNull() && !arriving->graphicsEffect(); }, 30000))
            << "the fades end, the picture goes and the view is drawn directly";
    }
    Motion::setEnabled(false);

    // With motion off the same switch has to be complete when set() returns: no effect on the new
    // view and no picture of the old one.
    view->set(Flag::showTranscriptSelection, true);
    EXPECT_FALSE(view->selectionView()->graphicsEffect()) << "no fade while motion is off";
    EXPECT_FALSE(view->findChild<QLabel *>(QStringLiteral("chat.leaving-view")));
}

// Measures the gaps between the visible cards at the foot of the screen, not between the widgets
// holding them, whose rectangles may be larger than the card drawn inside.
TEST_F(ChatViewTest, TheFootsCardsStandAtTheirDistances)
{
    show();
    auto *stack = qobject_cast<ComposerStack *>(view->composer());
    ASSERT_TRUE(stack);
    // A queued message, and both menus open (the controllers allow it).
    session->enqueue(QStringLiteral("queued while a turn runs"), {});
    // Typed text opens one menu and a direct call opens the other. The field holds "/re", which is
    // no mention, so the mention controller is handed "@" itself. It needs a file to offer first,
    // hence setFiles() before it.
    stack->mention().setFiles({QStringLiteral("docs/readme.md")});
    QTest::keyClicks(stack->composer().input(), QStringLiteral("/re"));
    stack->mention().update(QStringLiteral("@"));
    ASSERT_TRUE(test::waitUntil([&] { return stack->slashMenu().isVisible() && stack->mentionMenu().isVisible(); }));
    // Showing the menus leaves a layout pending. Activating it and then handling events gives
    // final positions; without this the gaps could be read from the arrangement before the menus
    // appeared.
    view->layout()->activate();
    QCoreApplication::processEvents();

    // Brings a rectangle from a widget's own coordinates into the screen's, so that cards with
    // different parents can be subtracted from each other.
    const auto inView = [&](const QWidget *w, const QRect &r) { return QRect(w->mapTo(view, r.topLeft()), r.size()); };
    const QRect composer = inView(&stack->composer(), stack->composer().cardRect());
    const QRect slash = inView(&stack->slashMenu(), stack->slashMenu().cardRect());
    const QRect mention = inView(&stack->mentionMenu(), stack->mentionMenu().cardRect());
    QWidget *queue = view->strips()->queueBar();
    QWidget *queued = queue->findChild<QWidget *>(QStringLiteral("queue.row"));
    ASSERT_TRUE(queued && queued->isVisible());
    const QRect row = inView(queued, queued->rect());
    const QRect bar = inView(queue, queue->rect());
    // QRect::bottom() and right() name the last pixel inside, hence the + 1 in the measurements.
    // In a view 760 high, a card with bottom() 745 ends at 746 and leaves 760 - 746 = 14. The rows
    // run through the whole stack, so one wrong margin shows up under its own name.
    const struct {
        const char *gap;
        int measured;
        int expected;
    } gaps[] = {
        {"the composer card's bottom to the screen's bottom", view->height() - (composer.bottom() + 1), 14},
        {"the screen's left edge to the composer card", composer.left(), 18},
        {"the composer card to the screen's right edge", view->width() - (composer.right() + 1), 18},
        {"the queue bar's top to its first row", row.top() - bar.top(), 0},
        {"the queued row to the slash menu's card", slash.top() - (row.bottom() + 1), 2},
        {"the slash menu's card to the mention menu's", mention.top() - (slash.bottom() + 1), 6},
        {"the mention menu's card to the composer card", composer.top() - (mention.bottom() + 1), 14},
        {"the screen's left edge to the menus' cards", slash.left(), 18},
    };
    for (const auto &g : gaps)
        EXPECT_EQ(g.measured, g.expected) << g.gap;

    // One menu alone stands as far above the composer card.
    stack->mention().close();
    // With the mention menu gone, the slash menu becomes the lowest one and must take over the 14
    // above the composer instead of keeping the 6 it had to its neighbour.
    ASSERT_TRUE(test::waitUntil([&] { return !stack->mentionMenu().isVisible(); }));
    view->layout()->activate();
    QCoreApplication::processEvents();
    const QRect alone = inView(&stack->slashMenu(), stack->slashMenu().cardRect());
    const QRect under = inView(&stack->composer(), stack->composer().cardRect());
    EXPECT_EQ(under.top() - (alone.bottom() + 1), 14) << "the slash menu's card to the composer card";
}

// Flags belong to the screen, not to the session: leaving a session with panels open and coming
// back gives a screen with none of them.
TEST_F(ChatViewTest, AnotherSessionAndBackGivesAFreshScreen)
{
    const auto other = app->createSession(repo, false, true);
    // Selected before the main view is built, so the detail opens on this session and not on
    // `other`, which was created last.
    app->setSelectedSessionID(session->id());
    MainView main(context());
    main.resize(1100, 720);
    main.show();
    auto *chat = qobject_cast<ChatView *>(main.detail()->content());
    ASSERT_TRUE(chat);
    EXPECT_EQ(&chat->session(), session.get());
    chat->set(Flag::showChanges, true);
    chat->set(Flag::showTranscriptSelection, true);
    chat->set(Flag::showContextDetail, true);
    // The old column may already be deleted when it is compared below. The guarded pointer then
    // reads null, which differs from the new column just as another live one would, while a raw
    // pointer could match by a reused address.
    QPointer<ConversationView> oldColumn = chat->conversation();

    // No events are handled between the two selections or before content() is read, so the detail
    // has to swap its screen inside the selection call.
    app->setSelectedSessionID(other->id());
    app->setSelectedSessionID(session->id());
    auto *fresh = qobject_cast<ChatView *>(main.detail()->content());
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->conversation(), oldColumn.data());
    for (Flag flag : allFlags)
        EXPECT_FALSE(fresh->isSet(flag)) << int(flag);
    EXPECT_EQ(fresh->centre(), fresh->conversation());
    EXPECT_FALSE(fresh->toolbarPanel());
}

// With isolation on, a new session's screen opens (and warms the agent)
// while its worktree is still being made: the command the agent runs lands
// in the worktree, never in the repository's checkout.
TEST_F(ChatViewTest, ANewIsolatedSessionsCommandRunsInItsWorktree)
{
    test::TempGitRepo git;
    const Repository gitRepo = app->addRepository(git.path());
    // The first session's background work is drained before the engine and isolation settings
    // change, so those settings meet only the session that newSession() makes below.
    app->setSelectedSessionID(app->createSession(gitRepo, false, true)->id());
    drainBackgroundWork();
    app->setEngineKind(EngineKind::appServer);
    app->setIsolateSessions(true);
    // The fake agent answers turn/start at once, announces the turn, asks for approval under id 50
    // and then blocks until a reply with id 50 arrives. Only then does it write listing.txt and
    // complete the turn. The path is relative, so the place where the file lands tells which
    // folder the command ran in.
    fake.setScenario(QByteArray(R"({"requests": {"turn/start": {"async": true,
        "result": {"turn": {"id": "fake-turn-${n}"}},
        "after": [
          {"out": {"method": "turn/started", "params": {"turn": {"id": "fake-turn-${n}"}}}},
          {"out": {"id": 50, "method": "item/commandExecution/requestApproval",
                   "params": {"itemId": "c1", "command": "ls > listing.txt", "reason": "list the files"}}},
          {"waitFor": {"id": 50}},
          {"writeFile": {"path": "listing.txt", "text": "README.md\n"}},
          {"out": {"method": "turn/completed", "params": {"turn": {"id": "fake-turn-${n}"}}}}]}}})"));
    MainView main(context());
    main.resize(1100, 720);
    main.show();

    commands->newSession();
    const std::shared_ptr<ChatSession> isolated = app->selectedSession();
    // The test is worth something only while the worktree is still being made. Nothing handles
    // events between newSession() and this check, and the assert stops the test if the preparation
    // is over already.
    ASSERT_TRUE(isolated && isolated->workspacePreparationInProgress());
    auto *chat = qobject_cast<ChatView *>(main.detail()->content());
    ASSERT_TRUE(chat && &chat->session() == isolated.get());

    // Sent during the preparation on purpose. The prompt has to wait for the worktree, not fall
    // back to the repository folder that exists already.
    isolated->send(QStringLiteral("Please run a command to list the files"), {}, QString::fromLatin1(testKey),
                   test::FakeAgent::executable());
    // isEmpty() comes first because back() on an empty list is undefined. The approval is looked
    // for as the last entry, since the agent says nothing more until it is answered.
    ASSERT_TRUE(test::waitUntil([&] { return !isolated->entries().isEmpty() && isolated->entries().back().as<ApprovalEntry>(); }));
    isolated->respond(isolated->entries().back().id(), ApprovalDecision::accept);
    // Waits for any end of the run and checks for idle afterwards. A run that failed then reports
    // its status at once instead of using up the whole timeout.
    ASSERT_TRUE(test::waitUntil([&] { return isolated->status() != SessionStatus::running; }));
    EXPECT_EQ(isolated->status(), SessionStatus::idle);

    ASSERT_TRUE(isolated->worktreePath());
    const QString worktree = *isolated->worktreePath();
    // Two checks are needed: the file in the worktree shows that the command ran, and its absence
    // from the checkout shows that it ran nowhere else.
    EXPECT_TRUE(QFileInfo::exists(QDir(worktree).filePath(QStringLiteral("listing.txt"))));
    EXPECT_FALSE(QFileInfo::exists(git.filePath(QStringLiteral("listing.txt"))));
    // Canonical paths, because a temporary folder may be reached through a symbolic link and the
    // same place would then compare unequal as text. Runs started merely to warm the agent are
    // covered as well.
    for (const test::FakeAgentRun &run : fake.runs())
        EXPECT_EQ(QFileInfo(run.cwd).canonicalFilePath(), QFileInfo(worktree).canonicalFilePath());
    // The scratch repository is a local and goes before the fixture's destructor does its own
    // drain, so the work still reading it has to end here.
    drainBackgroundWork();
}

// The screen warms the agent, which starts its thread ahead of the first
// prompt: the model stays the user's to choose until that prompt is sent.
TEST_F(ChatViewTest, AWarmedSessionTakesTheModelChosenBeforeItsFirstPromptThenLocksIt)
{
    // Engine, sandbox and scenario are set before show(), because opening the screen is what warms
    // the agent and the warm-up uses what is set at that moment.
    session->setEngineKind(EngineKind::appServer);
    session->setSandbox(SandboxMode::readOnly);
    fake.setScenario(QByteArray("{}"));
    show();
    ASSERT_TRUE(test::waitUntil([&] { return session->runtimeWarm(); }, quelvar::test::waitCeilingMs));
    // One process with one thread/start is the baseline. The count after the prompt is compared
    // with it to show that the warm agent was used and not replaced.
    ASSERT_EQ(fake.runs().size(), 1);
    ASSERT_EQ(fake.runs().at(0).withMethod(QStringLiteral("thread/start")).size(), 1);

    auto *modelButton = view->composer()->findChild<ControlLabel *>(QStringLiteral("composer.model"));
    ASSERT_TRUE(modelButton);
    // The trailing symbol tells the two states of the button apart: a chevron while the model can
    // be chosen, a lock once it cannot.
    EXPECT_EQ(modelButton->trailingSymbol(), QStringLiteral("chevron.up"));
    QTest::mouseClick(modelButton, Qt::LeftButton);
    EXPECT_TRUE(view->isSet(Flag::showModelPicker)) << "the picker opens, not the locked-model note";
    view->set(Flag::showModelPicker, false);
    BrenvaldiumModel chosen;
    chosen.id = QStringLiteral("acme/chosen-late");
    // A thread exists by now, so this fails if the lock is tied to the thread's existence instead
    // of to the first prompt.
    ASSERT_TRUE(ModelPickerLists::canChangeModel(*session));
    ModelPickerLists::choose(*app, *session, chosen);
    ASSERT_EQ(session->modelID(), chosen.id);

    // Goes through the composer's keys, so the whole path from typed text to turn/start is
    // covered, including the model that the send picks up.
    QTest::keyClicks(composer(), QStringLiteral("first prompt"));
    QTest::keyClick(composer(), Qt::Key_Return);
    // Idle alone would also describe the session before its turn has begun, so the thread id is
    // asked for too.
    ASSERT_TRUE(test::waitUntil([&] { return session->status() == SessionStatus::idle && session->threadId(); },
                                quelvar::test::waitCeilingMs));
    // The warm agent's thread carried the turn, asked with the chosen model.
    ASSERT_EQ(fake.runs().size(), 1);
    // The thread was started before the model was chosen, so the choice can reach the agent only
    // with the turn. The request itself is read, since the session's own modelID() would not prove
    // that it was sent.
    const QList<QJsonObject> turns = fake.runs().at(0).withMethod(QStringLiteral("turn/start"));
    ASSERT_EQ(turns.size(), 1);
    EXPECT_EQ(turns[0]["params"].toObject()["model"].toString(), chosen.id);

    // From the first prompt on the lock holds as before.
    EXPECT_EQ(modelButton->trailingSymbol(), QStringLiteral("lock.fill"));
    EXPECT_FALSE(ModelPickerLists::canChangeModel(*session));
    QTest::mouseClick(modelButton, Qt::LeftButton);
    EXPECT_FALSE(view->isSet(Flag::showModelPicker));
}

// Ctrl+A has two owners. On the transcript the catcher takes it and opens the selection view; once
// that view shows, the key belongs to its text. The test passes from one owner to the other and
// back.
TEST_F(ChatViewTest, CtrlAOnTheTranscriptOpensTheSelectionWithEverythingSelected)
{
    // Posted before the screen opens, so the selectable text has known content and "everything
    // selected" cannot be met by an empty document.
    session->postSystemNote(QStringLiteral("Something worth copying."), QStringLiteral("info.circle"));
    show();
    focusTranscript();
    key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_TRUE(view->isSet(Flag::showTranscriptSelection));
    EXPECT_TRUE(view->enteredViaSelectAll());
    ASSERT_TRUE(view->selectionView());
    SelectableTranscriptText *text = view->selectionView()->text();
    // The view exists as soon as the flag is set, but its selection may come later, so it is
    // polled.
    ASSERT_TRUE(test::waitUntil([&] { return text->textCursor().hasSelection(); }));
    // Sizes are compared, not strings: selectedText() separates paragraphs with U+2029 where
    // toPlainText() has a line feed. Both are one character, so the lengths agree exactly when the
    // whole text is selected.
    EXPECT_EQ(text->textCursor().selectedText().size(), text->toPlainText().size());
    EXPECT_TRUE(text->toPlainText().contains(QStringLiteral("Something worth copying.")));

    // While the selection shows, Ctrl+A is the text's own.
    EXPECT_FALSE(view->selectAllCatcher()->isEnabled());
    // A fresh cursor at the start of the document drops the selection. Without that, the second
    // Ctrl+A would pass without doing anything.
    text->setTextCursor(QTextCursor(text->document()));
    key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_TRUE(view->isSet(Flag::showTranscriptSelection));
    EXPECT_EQ(text->textCursor().selectedText().size(), text->toPlainText().size());

    key(Qt::Key_Escape);
    EXPECT_FALSE(view->isSet(Flag::showTranscriptSelection));
    EXPECT_EQ(view->centre(), view->conversation());

    // Leaving the selection view may put the focus elsewhere, so the transcript gets it again
    // before the shortcut is tried. This round leaves by the Done button where the last one used
    // Escape.
    focusTranscript();
    key(Qt::Key_A, Qt::ControlModifier);
    ASSERT_TRUE(view->selectionView());
    view->selectionView()->doneButton()->click();
    EXPECT_FALSE(view->isSet(Flag::showTranscriptSelection));

    // Ctrl+Shift+A is never caught.
    focusTranscript();
    // The matching must look at the exact modifiers. A catcher that tested for Ctrl and A alone
    // would open the selection here.
    key(Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(view->isSet(Flag::showTranscriptSelection));
}

TEST_F(ChatViewTest, CtrlAInTheComposerSelectsItsText)
{
    show();
    // The key helper sends to the focus widget, so the focus decides who gets Ctrl+A. In the
    // composer it must select the field's five letters and leave the transcript alone.
    composer()->setFocus();
    QTest::keyClicks(composer(), QStringLiteral("hello"));
    // Typing reaches the session's draft key by key, with no send and no loss of focus in between.
    // The last check below covers the other direction.
    EXPECT_EQ(session->draft(), QStringLiteral("hello"));
    key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_FALSE(view->isSet(Flag::showTranscriptSelection));
    EXPECT_EQ(composer()->textCursor().selectedText(), QStringLiteral("hello"));

    // The field follows the draft too.
    session->setDraft(QStringLiteral("from elsewhere"));
    EXPECT_EQ(composer()->toPlainText(), QStringLiteral("from elsewhere"));
}

TEST_F(ChatViewTest, CopyAllReplacesTheClipboardWithTheSessionsTranscript)
{
    show();
    // A known old value makes the copy visible: if the button did nothing, the clipboard would
    // still hold it and both comparisons below would fail.
    QApplication::clipboard()->setText(QStringLiteral("old clipboard"));
    view->set(Flag::showTranscriptSelection, true);
    ASSERT_TRUE(view->selectionView());
    // Opened by its flag, not by Ctrl+A, so the view must not claim that it was entered with
    // everything selected.
    EXPECT_FALSE(view->enteredViaSelectAll());
    view->selectionView()->copyAllButton()->click();
    EXPECT_EQ(QApplication::clipboard()->text(), session->selectableTranscript());
    EXPECT_NE(QApplication::clipboard()->text(), QStringLiteral("old clipboard"));
    // The shortcut in the caption is built from the platform's own select-all key, as its spelling
    // differs between systems; a fixed "Ctrl+A" would fail on some of them.
    EXPECT_EQ(view->selectionView()->findChild<QLabel *>(QStringLiteral("transcript-selection.caption"))->text(),
              QStringLiteral("Drag across the conversation or press %1 to select everything.")
                  .arg(QKeySequence(QKeySequence::SelectAll).toString(QKeySequence::NativeText)));
}

// The subtitle is the repository name, then the branch if there is one, then the token count if
// one can be told. Each missing part disappears together with its separator.
TEST_F(ChatViewTest, SubtitleNamesRepositoryBranchAndUsedTokens)
{
    struct Case {
        const char *name;
        std::optional<QString> branch;
        std::optional<TokenUsage> usage;
        QString expected;
    };
    // Four usages cover the ways to a count. A stated total is taken as it is. Without one, input
    // and output are added, 500 + 20 = 520, but input alone gives no count, because half a sum
    // would mislead. A total of 1 needs the singular "token".
    TokenUsage total;
    total.totalTokens = 12345;
    TokenUsage inputOnly;
    inputOnly.inputTokens = 500;
    TokenUsage both;
    both.inputTokens = 500;
    both.outputTokens = 20;
    TokenUsage one;
    one.totalTokens = 1;
    const QString sep = ChatView::subtitleSeparator;
    const QList<Case> cases{
        {"branch and total", QStringLiteral("main"), total, QStringLiteral("demo") + sep + "main" + sep + "12345 tokens"},
        {"input only", QStringLiteral("main"), inputOnly, QStringLiteral("demo") + sep + "main"},
        {"total without input or output", QStringLiteral("main"), total,
         QStringLiteral("demo") + sep + "main" + sep + "12345 tokens"},
        {"input and output", std::nullopt, both, QStringLiteral("demo") + sep + "520 tokens"},
        {"no branch", std::nullopt, total, QStringLiteral("demo") + sep + "12345 tokens"},
        {"a total of one", std::nullopt, one, QStringLiteral("demo") + sep + "1 token"},
        {"neither", std::nullopt, std::nullopt, QStringLiteral("demo")},
    };
    show();
    // The screen stays open through the cases, so the label has to follow each change of the
    // session. The static function is checked beside it: if only the label is wrong, the update is
    // at fault and not the wording.
    for (const Case &c : cases) {
        session->setBranch(c.branch);
        session->setUsage(c.usage);
        EXPECT_EQ(ChatView::subtitleFor(*session), c.expected) << c.name;
        EXPECT_EQ(view->subtitleLabel()->text(), c.expected) << c.name;
    }
    // Two spaces stand on either side of the middle dot. The expected texts above are built from
    // the same constant and would not notice a change to it.
    EXPECT_EQ(sep, QStringLiteral("  \u00B7  "));
}

// The window is borrowed: while the screen lives it shows the session's title, and its destruction
// must take the toolbar along and put the earlier title back.
TEST_F(ChatViewTest, ToolbarAndTitleBelongToTheScreenWhileItLives)
{
    session->rename(QStringLiteral("Fix the parser"));
    show();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Fix the parser"));
    session->rename(QStringLiteral("Fix the lexer"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Fix the lexer"));
    QPointer<QToolBar> toolbar = view->toolbar();
    ASSERT_TRUE(toolbar);
    EXPECT_EQ(toolbar->parentWidget(), view);
    EXPECT_EQ(toolbar->geometry().topLeft(), QPoint(0, 0)) << "it heads the screen's column";
    EXPECT_TRUE(toolbar->isVisible());
    EXPECT_TRUE(toolbar->findChild<QLabel *>(QStringLiteral("chat.subtitle")));

    // From here on the fixture's `view` dangles, so the lines below use only the guarded toolbar
    // pointer and the window. The title expected is the one show() gave the window before it built
    // the screen.
    delete view;
    EXPECT_TRUE(toolbar.isNull());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Quelvar"));
}

TEST_F(ChatViewTest, RenameDialogRenamesOnlyThroughRename)
{
    session->rename(QStringLiteral("Old name"));
    show();
    struct Case {
        const char *name;
        QString typed;
        bool confirm; // Enter, else Escape
        QString expected;
    };
    const QString ninety = QString(90, u'x');
    // The order counts, as each case starts from the title the last one left. Blank input and
    // Escape both keep "Old name", 90 letters are cut to 80, and the plain rename then replaces
    // those 80.
    const QList<Case> cases{
        {"blank keeps the title", QStringLiteral("   "), true, QStringLiteral("Old name")},
        {"cancel does nothing", QStringLiteral("Other"), false, QStringLiteral("Old name")},
        {"90 characters keep 80", ninety, true, QString(80, u'x')},
        {"a plain rename", QStringLiteral("New name"), true, QStringLiteral("New name")},
    };
    for (const Case &c : cases) {
        view->beginRename();
        auto *dialog = qobject_cast<RenameDialog *>(view->dialog(Flag::showRename));
        ASSERT_TRUE(dialog) << c.name;
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Rename session"));
        // The field opens with the current title, so in the last case it holds the 80 letters left
        // by the cut, not the 90 that were typed.
        EXPECT_EQ(dialog->field()->text(), session->title()) << c.name;
        EXPECT_TRUE(dialog->renameButton()->isDefault());
        dialog->field()->setFocus();
        // Typing replaces a selection. Without selecting first, "New name" would be added to the
        // old title and the result would depend on where the cursor stood.
        dialog->field()->selectAll();
        QTest::keyClicks(dialog->field(), c.typed);
        QTest::keyClick(dialog->field(), c.confirm ? Qt::Key_Return : Qt::Key_Escape);
        QCoreApplication::processEvents();
        // The flag and the dialog are two sides of one state and must end together. A flag left
        // set would make the next beginRename() look as if it were already open.
        EXPECT_FALSE(view->isSet(Flag::showRename)) << c.name;
        EXPECT_FALSE(view->dialog(Flag::showRename)) << c.name;
        EXPECT_EQ(session->title(), c.expected) << c.name;
    }
}

// Each sheet is opened by its flag and then asked about something only the right session could
// have given it: a title, a repository path, or the focus.
TEST_F(ChatViewTest, TheModelPickerDiffAndSideSheetsAreForThisSession)
{
    show();
    view->set(Flag::showDiff, true);
    auto *diff = qobject_cast<DiffSheet *>(view->dialog(Flag::showDiff));
    ASSERT_NE(diff, nullptr);
    EXPECT_EQ(diff->container()->title(), session->repo().name + QStringLiteral(" \u2014 working tree"));
    view->set(Flag::showDiff, false);

    view->set(Flag::showSide, true);
    auto *side = qobject_cast<SideThreadSheet *>(view->dialog(Flag::showSide));
    ASSERT_NE(side, nullptr);
    ASSERT_NE(side->side(), nullptr);
    // A side thread works on the same folder but is a session of its own, so the paths must agree
    // and the ids must differ.
    EXPECT_EQ(side->side()->repo().path, session->repo().path);
    EXPECT_NE(side->side()->id(), session->id());
    view->set(Flag::showSide, false);

    view->set(Flag::showModelPicker, true);
    auto *picker = qobject_cast<ModelPickerSheet *>(view->dialog(Flag::showModelPicker));
    ASSERT_NE(picker, nullptr);
    // Asks the dialog which of its children would have the focus. Unlike
    // QApplication::focusWidget(), this holds even if the window system has not activated the
    // dialog yet.
    EXPECT_EQ(picker->focusWidget(), picker->searchField());
    view->set(Flag::showModelPicker, false);
}

// Five sheets times four ways of closing gives twenty rounds. Whichever way a sheet goes, its flag
// must drop too, or the next set(flag, true) would change nothing and the sheet could not be
// opened again.
TEST_F(ChatViewTest, SheetsOpenWindowModalAndEveryCloseClearsTheirFlag)
{
    show();
    const QList<Flag> sheets{Flag::showModelPicker, Flag::showDiff, Flag::showSide, Flag::showArena,
                             Flag::showShipCenter};
    enum class Close { escape, closeButton, windowClose, flagCleared };
    for (Flag flag : sheets) {
        for (Close how : {Close::escape, Close::closeButton, Close::windowClose, Close::flagCleared}) {
            view->set(flag, true);
            // Closing may delete the dialog, so it is held through a guarded pointer and can still
            // be asked about afterwards.
            QPointer<QDialog> dialog = view->dialog(flag);
            ASSERT_TRUE(dialog) << int(flag);
            EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
            EXPECT_TRUE(dialog->isVisible());
            switch (how) {
            case Close::escape:
                QTest::keyClick(dialog, Qt::Key_Escape);
                break;
            case Close::closeButton:
                // A stand-in's "Close", a real sheet's "Done".
                if (auto *done = dialog->findChild<QPushButton *>(QStringLiteral("ship-center.done"))) {
                    done->click();
                } else if (auto *box = dialog->findChild<QDialogButtonBox *>()) {
                    box->button(QDialogButtonBox::Close)->click();
                } else {
                    // Sheets offer their closing button in different forms. The search goes from
                    // the named one to a button box and finally to any button labelled "Done".
                    QPushButton *done = nullptr;
                    for (QPushButton *b : dialog->findChildren<QPushButton *>())
                        if (b->text() == QStringLiteral("Done"))
                            done = b;
                    ASSERT_NE(done, nullptr) << int(flag);
                    done->click();
                }
                break;
            case Close::windowClose:
                dialog->close();
                break;
            case Close::flagCleared:
                view->set(flag, false);
                break;
            }
            QCoreApplication::processEvents();
            EXPECT_FALSE(view->isSet(flag)) << int(flag) << int(how);
            EXPECT_FALSE(view->dialog(flag)) << int(flag) << int(how);
            // The wait's result is left unused on purpose: a dialog may be deleted or only hidden,
            // and the next line accepts either. What is ruled out is one that is still on screen.
            test::waitUntil([&] { return dialog.isNull(); }, 1000);
            EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
        }
    }
}

TEST_F(ChatViewTest, ShipCenterReviewChangesClosesTheSheetAndOpensTheChanges)
{
    // The scratch folder becomes a repository here. An untracked file then counts as a change, so
    // no commit and no Git identity are needed.
    ASSERT_EQ(QProcess::execute(QStringLiteral("git"), {QStringLiteral("-C"), repo.path, QStringLiteral("init"),
                                                        QStringLiteral("-q")}),
              0);
    QFile changed(QDir(repo.path).filePath(QStringLiteral("notes.txt")));
    ASSERT_TRUE(changed.open(QIODevice::WriteOnly));
    changed.write("a change to review\n");
    // Closing flushes the buffer. Until then the text may not be on disk, and the sheet could read
    // the folder too early.
    changed.close();
    show();
    view->set(Flag::showShipCenter, true);
    auto *sheet = qobject_cast<ShipCenter *>(view->dialog(Flag::showShipCenter));
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->model().session(), session.get());
    auto *review = sheet->findChild<QPushButton *>(QStringLiteral("ship-center.review-changes"));
    ASSERT_TRUE(review);
    // The sheet reads the repository in the background, and the button's state depends on what it
    // finds. Clicking before the readiness is there would test a button that is not settled yet.
    ASSERT_TRUE(test::waitUntil([&] { return sheet->model().readiness().has_value(); }, quelvar::test::waitCeilingMs));
    ASSERT_TRUE(review->isEnabled());
    QTest::mouseClick(review, Qt::LeftButton);
    QCoreApplication::processEvents();
    // One click has to do two things in turn: end the modal sheet, then set the changes flag on
    // the screen behind it. With the sheet still open, the panel would lie behind a modal window
    // out of reach.
    EXPECT_FALSE(view->isSet(Flag::showShipCenter));
    EXPECT_FALSE(view->dialog(Flag::showShipCenter));
    EXPECT_TRUE(view->isSet(Flag::showChanges));
    EXPECT_TRUE(view->changesPanel());
}

TEST_F(ChatViewTest, ToolbarPanelsShowOneAtATimeAndEscapeClosesThem)
{
    show();
    view->set(Flag::showContextDetail, true);
    ASSERT_TRUE(view->toolbarPanel());
    EXPECT_TRUE(view->toolbarPanel()->isVisible());
    // Setting the second flag must clear the first one by itself. The two panels share one place
    // under the toolbar, and toolbarPanel() can name only one of them.
    view->set(Flag::showActivity, true);
    EXPECT_FALSE(view->isSet(Flag::showContextDetail));
    ASSERT_TRUE(view->toolbarPanel());
    // Escape goes to the focus widget, so the panel needs the focus for the key to arrive there.
    view->toolbarPanel()->setFocus();
    key(Qt::Key_Escape);
    EXPECT_FALSE(view->isSet(Flag::showActivity));
    EXPECT_FALSE(view->toolbarPanel());

    // The toolbar's buttons toggle their flags.
    auto *changes = view->toolbar()->findChild<QToolButton *>(QStringLiteral("toolbar.changes"));
    ASSERT_TRUE(changes);
    changes->click();
    EXPECT_TRUE(view->isSet(Flag::showChanges));
    EXPECT_TRUE(changes->isChecked());
    changes->click();
    EXPECT_FALSE(view->isSet(Flag::showChanges));
}

TEST_F(ChatViewTest, CtrlBacktickTogglesTheTerminalInTheSessionsFolder)
{
    show();
    focusTranscript();
    key(Qt::Key_QuoteLeft, Qt::ControlModifier);
    ASSERT_TRUE(view->isSet(Flag::showTerminal));
    QPointer<TerminalPanel> panel = view->terminal();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->workingFolder(), session->workingURL().toLocalFile());
    // The slot is the panel's parent and the piece that the screen's layout sizes. Its height is
    // what the user sees, so it is measured instead of the height the panel was asked for.
    QWidget *slot = panel->parentWidget();
    EXPECT_EQ(slot->height(), TerminalPanel::defaultHeight);
    EXPECT_EQ(panel->width(), view->width());

    // The panel's height moves the slot with it, within 150 to 620 in a
    // window with room for that.
    window->resize(1000, 1100);
    QCoreApplication::processEvents();
    // One value below the range, one inside it and one above: 100 becomes 150, 400 stays, 900
    // becomes 620. At the window's first height of 760 the upper limit might not fit and the
    // screen, not the panel, would set the height.
    for (int asked : {100, 400, 900}) {
        panel->setPanelHeight(asked);
        QCoreApplication::processEvents();
        EXPECT_EQ(slot->height(), std::clamp(asked, TerminalPanel::minHeight, TerminalPanel::maxHeight)) << asked;
    }

    // Ctrl+` reaches the window from inside the terminal too.
    ASSERT_TRUE(test::waitUntil([&] { return panel->view()->hasFocus(); }));
    // Tried before the toggle key, to show that the terminal does not pass on each shortcut: it
    // keeps Ctrl+A and lets Ctrl+` through.
    key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_FALSE(view->isSet(Flag::showTranscriptSelection)) << "the terminal keeps its Ctrl+A";
    key(Qt::Key_QuoteLeft, Qt::ControlModifier);
    EXPECT_FALSE(view->isSet(Flag::showTerminal));
    // The flag drops at once, the widget later, so its deletion is awaited. Otherwise the next
    // opening could meet the old panel on its way out.
    EXPECT_TRUE(test::waitUntil([&] { return panel.isNull(); }));

    // The panel's own close clears the flag.
    view->set(Flag::showTerminal, true);
    ASSERT_TRUE(view->terminal());
    view->terminal()->closeButton()->click();
    EXPECT_FALSE(view->isSet(Flag::showTerminal));
    EXPECT_TRUE(test::waitUntil([&] { return !view->terminal(); }));
}

// Opening the terminal shortens the transcript's viewport and closing it lengthens it again. Both
// change the scroll range, and a reader who was at the end must stay there each time.
TEST_F(ChatViewTest, ATranscriptAtItsEndStaysThereWhileTheTerminalOpensAndCloses)
{
    QList<TimelineEntry> entries;
    // Forty prompts and forty replies make 80 entries, enough to overflow the viewport. With too
    // few there would be nothing to scroll and nothing to test.
    for (int i = 0; i < 40; ++i) {
        entries << TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("prompt %1").arg(i)));
        entries << TimelineEntry(
            std::make_shared<AssistantEntry>(QStringLiteral("a%1").arg(i), QStringLiteral("reply %1").arg(i), false));
    }
    session->setEntries(entries);
    show();
    ConversationView *column = view->conversation();
    QScrollBar *bar = column->scrollArea()->verticalScrollBar();
    // Rows are built bit by bit, so the range keeps growing for a while. Scrolling to the end
    // before the building is over would land somewhere in the middle.
    ASSERT_TRUE(test::waitUntil([&] { return !column->isBuildingRows() && bar->maximum() > 0; }));
    bar->setValue(bar->maximum());
    // The range must not be empty: with maximum() 0 the value equals it trivially and the check
    // would pass without any scrolling.
    const auto atEnd = [&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); };
    // A layout change can post further events, which one round may leave waiting, so a few rounds
    // are run before the bar is read.
    const auto settle = [] {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    };
    const auto replyArrives = [&](const QString &id) {
        session->appendEntry(TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("again"))));
        session->appendEntry(TimelineEntry(std::make_shared<AssistantEntry>(id, QStringLiteral("done"), false)));
        settle();
    };

    focusTranscript();
    key(Qt::Key_QuoteLeft, Qt::ControlModifier);
    ASSERT_TRUE(view->terminal());
    settle();
    // Kept to show later that the closing terminal really gave its room back. If the viewport did
    // not grow, staying at the end would prove nothing.
    const int openHeight = column->scrollArea()->viewport()->height();
    EXPECT_TRUE(atEnd()) << "the terminal opening";
    replyArrives(QStringLiteral("with-terminal"));
    EXPECT_TRUE(atEnd()) << "a reply with the terminal open";

    view->set(Flag::showTerminal, false);
    settle();
    EXPECT_GT(column->scrollArea()->viewport()->height(), openHeight);
    EXPECT_TRUE(atEnd()) << "the terminal closing";
    replyArrives(QStringLiteral("after-terminal"));
    EXPECT_TRUE(atEnd()) << "a reply after the terminal closed";
    ASSERT_TRUE(test::waitUntil([&] { return !view->terminal(); }));
}

// The open changes toggle: its red and green glyph stays plain on the
// toggle's fill, in either scheme.
TEST_F(ChatViewTest, AtTheLeastWindowSizeTheTerminalGivesWayAndNeverRunsUnderTheComposer)
{
    // A repository with one changed file, for the changes panel's list.
    const auto git = [&](const QStringList &args) { test::gitIn(repo.path, args); };
    // The branch is named outright, so the result does not depend on the machine's default. One
    // line is committed and a second one added afterwards, which leaves exactly one modified file.
    git({QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")});
    const auto write = [&](const QString &text) {
        QFile file(QDir(repo.path).filePath(QStringLiteral("notes.txt")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
    };
    write(QStringLiteral("one\n"));
    git({QStringLiteral("add"), QStringLiteral(".")});
    git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("first")});
    write(QStringLiteral("one\ntwo\n"));

    MainWindow main(*app, updater.get());
    // The least size the window allows is the tightest case for the centre, terminal, strips and
    // composer, which share the height. What fits here has room in a larger window.
    main.resize(main.minimumSize());
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    auto *chat = qobject_cast<ChatView *>(main.root().mainView()->detail()->content());
    ASSERT_TRUE(chat);
    const auto placed = [&](QWidget *w) {
        // Gives a widget's rectangle in window coordinates, so that parts with different parents
        // can be compared. Waiting layout requests are delivered first; without them the rectangle
        // could predate the last flag or drag.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        return QRect(w->mapTo(&main, QPoint(0, 0)), w->size());
    };

    // `clean`: the change is committed first, so the panel shows its "No
    // changes yet" page, whose lines wrap by the width.
    struct Case {
        const char *name;
        bool changes;
        bool banner;
        bool clean;
    };
    // The clean case has to come last. It commits the one change, and the two cases with a file
    // list before it need that change to be there.
    for (const Case c : {Case{"transcript", false, false, false}, Case{"changes", true, false, false},
                         Case{"changes under a banner", true, true, false},
                         Case{"no changes", true, false, true}}) {
        SCOPED_TRACE(c.name);
        if (c.clean) {
            git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-am"), QStringLiteral("second")});
            // The panel is closed and opened again around the commit, so it loads the clean tree
            // afresh instead of showing the list from the case before.
            chat->set(Flag::showChanges, false);
        }
        app->setRuntimeStatus(c.banner ? AppModel::RuntimeStatus::unavailable : AppModel::RuntimeStatus::ready);
        chat->set(Flag::showChanges, c.changes);
        chat->set(Flag::showTerminal, true);
        ASSERT_TRUE(chat->terminal());
        const ChangesPanel::Content shown = c.clean ? ChangesPanel::Content::empty : ChangesPanel::Content::list;
        if (c.changes) {
            auto *changes = qobject_cast<ChangesPanel *>(chat->changesPanel());
            ASSERT_TRUE(changes);
            // The wait depends on the case: a clean tree is ready when the empty page shows, a
            // changed one when the list has a row. The load runs in the background, and measuring
            // earlier would catch an interim state.
            ASSERT_TRUE(test::waitUntil([&] {
                return c.clean ? changes->content() == shown : !changes->fileList()->rows().isEmpty();
            })) << "the changed file is listed, or no change";
        }
        // What stands between the terminal and the composer (the banner, the
        // starter chips of a session without a transcript) is never drawn
        // over the terminal's last rows.
        ASSERT_TRUE(chat->session().entries().isEmpty());
        ASSERT_TRUE(chat->strips()->starterPrompts()->isVisible()) << "the starter chips stand under the terminal";
        // Checks the order from top to bottom: terminal rows, terminal slot, strips, composer. It
        // runs twice per case, after opening and after the drag, and `when` tells the two apart in
        // a failure.
        const auto expectAboveTheStrips = [&](const char *when) {
            const QRect rows = placed(chat->terminal()->view());
            const QRect strips = placed(chat->strips());
            EXPECT_LE(rows.bottom(), strips.top()) << when << ": the terminal's last rows run under the strips";
            EXPECT_LE(placed(chat->terminal()->parentWidget()).bottom(), strips.top()) << when;
            EXPECT_LE(strips.bottom(), placed(chat->composer()).top()) << when;
        };
        expectAboveTheStrips("opened");
        if (c.changes) {
            // The two toggles, both on, stand apart, both in view.
            auto *terminalToggle = main.findChild<QToolButton *>(QStringLiteral("toolbar.terminal"));
            auto *changesToggle = main.findChild<QToolButton *>(QStringLiteral("toolbar.changes"));
            ASSERT_TRUE(terminalToggle && changesToggle);
            EXPECT_TRUE(terminalToggle->isChecked() && changesToggle->isChecked());
            EXPECT_TRUE(terminalToggle->isVisible() && changesToggle->isVisible());
            // right() names the last pixel inside, hence the - 1. With the terminal toggle's
            // right() at 199 and the changes toggle starting at 206, 206 - 199 - 1 = 6 pixels lie
            // between them, which is just enough.
            EXPECT_GE(placed(changesToggle).left() - placed(terminalToggle).right() - 1, 6);
        }

        // The handle dragged as far up as the screen allows.
        QWidget *handle = chat->terminal()->handle();
        // The grip is taken in its middle. The global point is kept as the base for the moves,
        // because the handle itself travels along with the panel.
        const QPoint pressLocal(handle->width() / 2, handle->height() / 2);
        const QPoint pressGlobal = handle->mapToGlobal(pressLocal);
        QMouseEvent press(QEvent::MouseButtonPress, pressLocal, pressGlobal, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(handle, &press);
        // Offsets are counted from the press, so the steps do not add up. The last one, 700 up,
        // asks for more than the window can give and forces the limit to act.
        for (const int dy : {-40, -200, -700}) {
            const QPoint global = pressGlobal + QPoint(0, dy);
            // The local position is worked out anew for each move, since the handle has moved
            // under the pointer. A move event reports no changed button but lists the left one as
            // held, as a real drag does.
            QMouseEvent move(QEvent::MouseMove, handle->mapFromGlobal(QPointF(global)), QPointF(global), Qt::NoButton,
                             Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(handle, &move);
            QCoreApplication::processEvents();
        }
        QMouseEvent release(QEvent::MouseButtonRelease, handle->mapFromGlobal(QPointF(pressGlobal)),
                            QPointF(pressGlobal), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(handle, &release);

        if (c.changes) {
            // Its first load has the session count its files, and a new
            // count loads the list again: measured once the two agree.
            auto *changes = qobject_cast<ChangesPanel *>(chat->changesPanel());
            ASSERT_TRUE(test::waitUntil([&] {
                return changes->content() == shown
                    && chat->session().changedFileCount() == qsizetype(changes->diffLoader().files().size());
            }));
        }
        const QRect screen = placed(chat);
        const QRect terminal = placed(chat->terminal());
        const QRect rows = placed(chat->terminal()->view());
        const QRect composer = placed(chat->composer());
        const QRect centre = placed(chat->centre());
        EXPECT_GT(terminal.height(), TerminalPanel::defaultHeight - 100) << "the drag took the terminal up";
        // Slot and panel must coincide. If the slot were smaller, the panel would be cut off at an
        // edge although its own height looked right.
        EXPECT_EQ(placed(chat->terminal()->parentWidget()), terminal) << "the terminal is shown whole";
        EXPECT_LE(rows.bottom(), composer.top()) << "its last rows are above the composer";
        expectAboveTheStrips("dragged up");
        EXPECT_LE(composer.bottom(), screen.bottom()) << "the composer is on screen";
        EXPECT_LE(centre.bottom(), terminal.top());
        // The centre's least height is what stops the drag. However far the terminal is pulled up,
        // some lines of the transcript or the changes stay readable.
        EXPECT_GE(centre.height(), ChatView::centreMinimumHeight) << "the centre keeps some lines";
        if (c.changes && !c.clean) {
            auto *changes = qobject_cast<ChangesPanel *>(chat->changesPanel());
            const QRect list = placed(changes->fileList()->viewport());
            EXPECT_GE(list.height(), changes->fileList()->rows().first()->height()) << "a file row is in view";
            EXPECT_LE(list.bottom(), centre.bottom());
        }

        // Each case starts with a new terminal at its default height; the dragged one would
        // otherwise carry its height into the next case.
        chat->set(Flag::showTerminal, false);
        ASSERT_TRUE(test::waitUntil([&] { return !chat->terminal(); }));
    }
    // Puts the status back from what the banner case changed, so the model does not leave the test
    // in a state that depends on the last case.
    app->setRuntimeStatus(AppModel::RuntimeStatus::ready);
}

// Needs neither session nor screen: the button is built alone, drawn into an image and judged by
// its pixels, once per colour scheme.
TEST(ChatToolbarToggle, TheOpenChangesGlyphStandsClearOfTheToggleFill)
{
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        const test::ScopedScheme drawn(scheme);
        ToolbarButton toggle(QStringLiteral("Changes (3)"), QStringLiteral("toolbar.changes"), QString());
        toggle.setCheckable(true);
        toggle.setChecked(true);
        // The icon comes from a function, not from a fixed picture, so it is drawn with the
        // colours of the scheme that is in force at that time.
        toggle.setIconSource([] { return DiffModeGlyph::icon(ToolbarButton::iconSide); });
        toggle.resize(toggle.sizeHint());
        const QImage image = toggle.grab().toImage();
        // The fill is the colour most of the button shows.
        QHash<QRgb, int> counts;
        // Counts how often each pixel colour occurs. Glyph, text and border cover less of the
        // button than its background does, so the most frequent colour is the fill, without this
        // test having to know its value.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                ++counts[image.pixel(x, y)];
        const QRgb fill = std::max_element(counts.cbegin(), counts.cend()).key();
        // Contrast is taken between the glyph's colours and the measured fill. A ratio of 1 would
        // mean the same brightness; 2.5 is the least accepted here for both the red and the green.
        EXPECT_GE(test::contrast(Brand::success(), QColor(fill)), 2.5);
        EXPECT_GE(test::contrast(Brand::danger(), QColor(fill)), 2.5);
        // The contrast lines compare colours only and would pass with no glyph at all. This one
        // proves that the green was painted unchanged into the image.
        EXPECT_TRUE(test::holdsColour(image, Brand::success()));
    }
}

// The title counts the files the session last measured; the changes panel
// measuring a folder that changed outside any turn brings the count along.
TEST_F(ChatViewTest, TheChangesTitleFollowsTheChangedFileCount)
{
    test::TempGitRepo git;
    const auto measured = app->createSession(app->addRepository(git.path()), false, true);
    drainBackgroundWork();
    // Shows this session and not the fixture's own, because the files below are changed in its
    // repository.
    show(measured);
    auto *toggle = view->toolbar()->findChild<QToolButton *>(QStringLiteral("toolbar.changes"));
    ASSERT_TRUE(toggle);
    EXPECT_EQ(toggle->text(), QStringLiteral("Changes"));

    // Written behind the session's back, so nothing has counted them yet. Opening the panel starts
    // the measuring, and the title reaches 3 only if the panel hands its count to the session.
    for (const char *file : {"a.txt", "b.txt", "c.txt"})
        git.write(QString::fromLatin1(file), "edited outside\n");
    toggle->click();
    EXPECT_TRUE(test::waitUntil([&] { return toggle->text() == QStringLiteral("Changes (3)"); }))
        << toggle->text().toStdString();
    EXPECT_EQ(toggle->accessibleName(), toggle->text());

    // Each new count the session measures reaches the title, down to none.
    git.remove(QStringLiteral("a.txt"));
    // No panel action this time: the session measures again on request. Removing one of three
    // files gives 2, and removing the rest gives none, where the brackets have to vanish instead
    // of showing a 0.
    measured->refreshRepoMeta();
    EXPECT_TRUE(test::waitUntil([&] { return toggle->text() == QStringLiteral("Changes (2)"); }))
        << toggle->text().toStdString();
    git.remove(QStringLiteral("b.txt"));
    git.remove(QStringLiteral("c.txt"));
    measured->refreshRepoMeta();
    EXPECT_TRUE(test::waitUntil([&] { return toggle->text() == QStringLiteral("Changes"); }))
        << toggle->text().toStdString();
}

// An isolated session's terminal never runs a shell in the user's checkout:
// while the worktree is being made it says so in the shell's place, and the
// shell starts in the worktree once it is there.
TEST_F(ChatViewTest, TheTerminalWaitsForTheWorktreeAndStartsThere)
{
    // A login shell with a home of its own, so no start-up file of the
    // machine's runs.
    QTemporaryDir home;
    test::ScopedEnv homeEnv{"HOME", home.path().toLocal8Bit()};
    test::ScopedEnv shellEnv{"SHELL", QByteArray("/bin/bash")};
    // The isolated worktree is held back by the checkout hook until the
    // gate file exists.
    test::TempGitRepo git;
    // The gate lies in the home folder, outside the repository, so it does not show up as a change
    // there.
    const QString gate = home.filePath(QStringLiteral("gate"));
    const QString hook = git.path() + QStringLiteral("/.git/hooks/post-checkout");
    QFile script(hook);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // Git runs this hook when it checks out the new worktree, and the worktree is not ready until
    // the hook returns. The loop sleeps 0.05 s at most 1200 times, so it gives up after about 60 s
    // even if the gate is never opened.
    script.write(QStringLiteral("#!/bin/sh\ni=0\nwhile [ ! -e '%1' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n")
                     .arg(gate)
                     .toUtf8());
    script.close();
    // Git skips a hook that is not executable. Without this bit the worktree would be ready almost
    // at once and the waiting state could not be observed.
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    // Opens the gate on any way out of the test. If an ASSERT failed first, the hook would
    // otherwise hold the background work that the fixture drains at the end.
    const auto openGate = qScopeGuard([&] { QFile(gate).open(QIODevice::WriteOnly); });
    const auto isolated = app->createSession(app->addRepository(git.path()), true, true);
    ASSERT_TRUE(isolated->workspacePreparationInProgress());
    show(isolated);

    auto *toggle = view->toolbar()->findChild<QToolButton *>(QStringLiteral("toolbar.terminal"));
    ASSERT_TRUE(toggle);
    toggle->click();
    QPointer<TerminalPanel> panel = view->terminal();
    ASSERT_TRUE(panel);
    // Where a shell runs: its process's current folder.
    const auto shellFolder = [&]() -> QString {
        // There is no view, and so no process to ask, while the notice shows. The empty result
        // lets the failure message below be built in either state.
        if (!panel->view())
            return {};
        // Asks the kernel for the process's current folder through /proc, which ties the test to
        // Linux. That is stronger than reading the panel's label, which could name a folder the
        // shell is not in.
        const pid_t pid = panel->view()->terminal().process().pid();
        return QFileInfo(QStringLiteral("/proc/%1/cwd").arg(pid)).canonicalFilePath();
    };
    EXPECT_EQ(panel->view(), nullptr) << "a shell runs in " << shellFolder().toStdString();
    ASSERT_TRUE(panel->noticeView()->isVisible());
    // The notice is compared with what WorkspaceNotice says of this session, title and detail on
    // two lines, so the wording can change in one place.
    EXPECT_EQ(panel->noticeView()->text(), WorkspaceNotice::of(*isolated)->title + u'\n'
                                               + WorkspaceNotice::of(*isolated)->detail);
    EXPECT_TRUE(panel->folderLabel()->text().isEmpty());
    // "Restart shell" while the worktree is being made starts nothing either.
    QTest::mouseClick(panel->restartButton(), Qt::LeftButton);
    EXPECT_EQ(panel->view(), nullptr);

    // The worktree is ready: the shell starts there, in the panel already open.
    QFile(gate).open(QIODevice::WriteOnly);
    // The checkout still has to finish after the gate opens, so the path is awaited with the long
    // ceiling. Only then is there a folder to compare with.
    ASSERT_TRUE(test::waitUntil([&] { return isolated->worktreePath().has_value(); }, quelvar::test::waitCeilingMs));
    const QString worktree = QDir(*isolated->worktreePath()).canonicalPath();
    ASSERT_TRUE(test::waitUntil([&] { return panel->view() != nullptr; }));
    // The same panel must pass from notice to shell. A replacement would mean that the user's open
    // terminal was torn down and built again.
    EXPECT_EQ(view->terminal(), panel.data());
    EXPECT_FALSE(panel->noticeView()->isVisible());
    EXPECT_TRUE(test::waitUntil([&] { return shellFolder() == worktree; })) << shellFolder().toStdString();
    EXPECT_EQ(panel->folderLabel()->text(), QDir(worktree).dirName());
    const pid_t first = panel->view()->terminal().process().pid();

    // "Restart shell" starts a new one in the same folder.
    QTest::mouseClick(panel->restartButton(), Qt::LeftButton);
    // The restart happens within the click. A different process id shows a new shell, and
    // shellFolder() asks the current view each time, so it follows the new process by itself.
    ASSERT_TRUE(panel->view());
    EXPECT_NE(panel->view()->terminal().process().pid(), first);
    EXPECT_TRUE(test::waitUntil([&] { return shellFolder() == worktree; })) << shellFolder().toStdString();
    // Closed while the home folder and the changed environment still exist, since both are locals
    // and go before the fixture takes the window down.
    view->set(Flag::showTerminal, false);
    EXPECT_TRUE(test::waitUntil([&] { return panel.isNull(); }));
}

// A shortcut must end in the same state as its button, tooltip included, and has to give way where
// the focused widget needs the key for itself.
TEST_F(ChatViewTest, ChangesAndArenaShortcutsActLikeTheirButtons)
{
    show();
    auto *changes = view->toolbar()->findChild<QToolButton *>(QStringLiteral("toolbar.changes"));
    ASSERT_TRUE(changes);
    const QString ctrlD = ChatView::changesShortcut.toString(QKeySequence::NativeText);
    EXPECT_EQ(changes->text(), QStringLiteral("Changes"));
    EXPECT_EQ(changes->toolTip(), QStringLiteral("Review the diff \u2014 replaces the chat while open (%1)").arg(ctrlD));
    // The count is set by hand, without Git, and the title has to follow within the call.
    // "Changes" becomes "Changes (1)".
    session->setChangedFileCount(1);
    EXPECT_EQ(changes->text(), QStringLiteral("Changes (1)"));

    focusTranscript();
    key(Qt::Key_D, Qt::ControlModifier);
    EXPECT_TRUE(view->isSet(Flag::showChanges));
    EXPECT_EQ(changes->toolTip(), QStringLiteral("Back to the conversation (%1)").arg(ctrlD));
    key(Qt::Key_D, Qt::ControlModifier);
    EXPECT_FALSE(view->isSet(Flag::showChanges));

    // With changes the arena opens read-only; on a clean tree isolated.
    struct Case {
        int changed;
        ArenaMode mode;
    };
    // The arena's mode follows from the changed file count when it is opened. With 1 changed file
    // it is read-only, with 0 it may use isolated worktrees.
    for (const Case c : {Case{1, ArenaMode::readOnly}, Case{0, ArenaMode::isolatedWorktrees}}) {
        session->setChangedFileCount(c.changed);
        focusTranscript();
        // The same chord must not count as Ctrl+A on the transcript, which is why the selection
        // flag is looked at as well.
        key(Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
        ASSERT_TRUE(view->isSet(Flag::showArena)) << c.changed;
        EXPECT_EQ(view->arenaLaunchMode(), c.mode) << c.changed;
        EXPECT_FALSE(view->isSet(Flag::showTranscriptSelection));
        view->set(Flag::showArena, false);
    }

    // A focused terminal keeps Ctrl+D for the shell.
    focusTranscript();
    view->set(Flag::showTerminal, true);
    // The order matters: the shortcut is tried only after the terminal has the focus, otherwise
    // the screen would get Ctrl+D and open the changes.
    ASSERT_TRUE(test::waitUntil([&] { return view->terminal() && view->terminal()->view()->hasFocus(); }));
    key(Qt::Key_D, Qt::ControlModifier);
    EXPECT_FALSE(view->isSet(Flag::showChanges));
    // ... but not Ctrl+Shift+A.
    key(Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(view->isSet(Flag::showArena));
}

TEST_F(ChatViewTest, ActivityButtonOpensTheListAndARevealClosesIt)
{
    const auto other = app->createSession(repo, false, true);
    drainBackgroundWork();
    // The agent reports a started turn and then waits at the gate "end". This keeps the other
    // session running for as long as the test needs a row in the list, without depending on time.
    fake.setScenario(QJsonObject{{"exec", QJsonArray{QJsonObject{{"out", QJsonObject{{"type", "turn.started"}}}},
                                                     QJsonObject{{"gate", "end"}},
                                                     QJsonObject{{"out", QJsonObject{{"type", "turn.completed"}}}}}}});
    other->send(QStringLiteral("work elsewhere"), {}, QString::fromLatin1(testKey), test::FakeAgent::executable());
    ASSERT_TRUE(test::waitUntil([&] { return other->status() == SessionStatus::running; }));
    app->setSelectedSessionID(session->id());
    show();
    auto *button = view->toolbar()->findChild<BackgroundActivityButton *>(QStringLiteral("toolbar.background-activity"));
    ASSERT_TRUE(button);
    button->click();
    ASSERT_TRUE(view->isSet(Flag::showActivity));
    ASSERT_TRUE(view->toolbarPanel());
    auto *list = view->toolbarPanel()->findChild<BackgroundActivityList *>();
    ASSERT_TRUE(list);
    ASSERT_TRUE(test::waitUntil([&] { return !list->rows().isEmpty(); }));
    list->rows().first()->revealButton()->click();
    // The reveal switches the selection to the row's session and closes the list in the same
    // click, so the list does not stay open over a screen the user is leaving.
    EXPECT_EQ(app->selectedSessionID(), other->id());
    EXPECT_FALSE(view->isSet(Flag::showActivity));
    // Lets the held turn finish, so the agent's run can end before the fixture drains the
    // background work.
    fake.openGate(QStringLiteral("end"));
}

TEST_F(ChatViewTest, ToolbarItemsLeaveTheirBreadcrumbsBeforeActing)
{
    show();
    auto *bar = view->toolbar();
    // Reads the last recorded action, with an empty text when there is none yet, so that a missing
    // breadcrumb shows as a plain mismatch.
    auto crumb = [] { return LocalReliabilityMonitor::shared()->lastAction().value_or(QString()); };
    // The keys leave the same breadcrumbs as the buttons.
    focusTranscript();
    key(Qt::Key_D, Qt::ControlModifier);
    EXPECT_EQ(crumb(), QStringLiteral("toolbar.changes"));
    key(Qt::Key_D, Qt::ControlModifier);
    EXPECT_FALSE(view->isSet(Flag::showChanges));
    struct Case {
        const char *button;
        int changed;
        const char *breadcrumb;
        Flag flag;
    };
    // The arena appears twice because its breadcrumb carries the mode: 1 changed file gives the
    // read-only name, 0 the plain one. The clean case is last, which the check of the launch mode
    // after the loop relies on.
    for (const Case c : {Case{"toolbar.terminal", 0, "toolbar.terminal", Flag::showTerminal},
                         Case{"toolbar.changes", 0, "toolbar.changes", Flag::showChanges},
                         Case{"toolbar.arena", 1, "toolbar.arena.read-only", Flag::showArena},
                         Case{"toolbar.arena", 0, "toolbar.arena", Flag::showArena}}) {
        session->setChangedFileCount(c.changed);
        auto *button = bar->findChild<QToolButton *>(QString::fromLatin1(c.button));
        ASSERT_TRUE(button) << c.button;
        button->click();
        EXPECT_EQ(crumb(), QString::fromLatin1(c.breadcrumb)) << c.button;
        EXPECT_TRUE(view->isSet(c.flag)) << c.button;
        // Toggles stay pressed while their part is open. The arena button only launches a sheet,
        // so it must not be checkable.
        EXPECT_EQ(button->isCheckable(), c.flag != Flag::showArena) << c.button;
        if (button->isCheckable()) {
            EXPECT_TRUE(button->isChecked());
        }
        view->set(c.flag, false);
    }
    EXPECT_EQ(view->arenaLaunchMode(), ArenaMode::isolatedWorktrees);

    // The menu's item opens read-only even on a clean tree.
    auto *menu = bar->findChild<QToolButton *>(QStringLiteral("toolbar.arena"))->menu();
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().first()->text(), QStringLiteral("Open Read-Only Arena"));
    // The tree counts as clean at this point, so a read-only mode can come only from the menu
    // item, which overrides the automatic choice.
    menu->actions().first()->trigger();
    EXPECT_EQ(view->arenaLaunchMode(), ArenaMode::readOnly);
    EXPECT_EQ(crumb(), QStringLiteral("toolbar.arena.read-only"));
    view->set(Flag::showArena, false);
}

TEST_F(ChatViewTest, TheArenaDropDownOpensFromTheKeyboard)
{
    show();
    auto *arena = view->toolbar()->findChild<QToolButton *>(QStringLiteral("toolbar.arena"));
    ASSERT_TRUE(arena && arena->menu());
    struct Case {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool opens;
    };
    for (const Case &c : {Case{"Down", Qt::Key_Down, {}, true}, Case{"Alt+Down", Qt::Key_Down, Qt::AltModifier, true},
                          Case{"F4", Qt::Key_F4, {}, true}, Case{"Up", Qt::Key_Up, {}, false}}) {
        SCOPED_TRACE(c.name);
        view->set(Flag::showArena, false);
        // The closed sheet gives the activation back, as a window manager does.
        QApplication::setActiveWindow(window.get());
        arena->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(arena->hasFocus());
        // The user answers the open menu with Return alone: its first item
        // is highlighted as it opens.
        bool opened = false;
        // The reply is scheduled before the key, because an open menu can run its own event loop
        // and keep keyClick() from returning. The second timer starts inside the first, which
        // gives the menu a turn to come up. If no popup is there, it returns and `opened` stays
        // false.
        QTimer::singleShot(0, arena, [&] {
            QTimer::singleShot(0, arena, [&] {
                auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
                if (!menu)
                    return;
                opened = true;
                QTest::keyClick(menu, Qt::Key_Return);
            });
        });
        QTest::keyClick(arena, c.key, c.modifiers);
        // For a key that opens nothing, neither timer has to have run yet. Two rounds let the
        // outer and then the inner one fire while `opened`, which they hold by reference, is still
        // alive.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        EXPECT_EQ(opened, c.opens);
        EXPECT_FALSE(QApplication::activePopupWidget());
        // Return alone has to trigger the first item. If the menu opened without a highlighted
        // item, the popup would stay or close with no arena behind it.
        EXPECT_EQ(view->isSet(Flag::showArena), c.opens);
        if (c.opens) {
            EXPECT_EQ(view->arenaLaunchMode(), ArenaMode::readOnly);
        }
    }
    view->set(Flag::showArena, false);
}

TEST_F(ChatViewTest, ShipButtonEndsTheGuideAndRecordsTelemetryOnlyWhenOptedIn)
{
    show();
    auto *ship = view->toolbar()->findChild<QToolButton *>(QStringLiteral("toolbar.ship-center"));
    ASSERT_TRUE(ship);
    EXPECT_EQ(ship->toolTip(), QStringLiteral("Review, commit, push, and create a pull request"));
    using Name = ReliabilityTelemetry::EventName;
    // Runs without consent first and with it afterwards. The guide has to end in both rounds; only
    // the queued events may differ.
    for (const bool optedIn : {false, true}) {
        auto defaults = openUserDefaults();
        // An empty queue at the start means that what is read after the click was put there by it,
        // and not by an earlier test or round.
        defaults->remove(QLatin1String(ReliabilityTelemetry::queueKey));
        defaults->setValue(QLatin1String(ReliabilityTelemetry::enabledKey), optedIn);
        app->setFirstRunGuideActive(true);
        ship->click();
        // The sheet opens after the click has been handled.
        EXPECT_FALSE(view->isSet(Flag::showShipCenter));
        EXPECT_EQ(LocalReliabilityMonitor::shared()->lastAction(), QStringLiteral("toolbar.ship-center"));
        EXPECT_FALSE(app->firstRunGuideActive());
        ASSERT_TRUE(test::waitUntil([&] { return view->isSet(Flag::showShipCenter); }));
        // The events are queued before any attempt to send them.
        std::vector<Name> names;
        // The stored queue is read, not what was sent, so no network takes part. Other events may
        // stand in it too, which is why the two names are searched for and their order does not
        // matter.
        for (const auto &event : ReliabilityTelemetry::shared()->loadQueue())
            names.push_back(event.name);
        if (optedIn) {
            EXPECT_NE(std::find(names.begin(), names.end(), Name::shipCenterOpened), names.end());
            EXPECT_NE(std::find(names.begin(), names.end(), Name::firstRunCompleted), names.end());
        } else {
            EXPECT_TRUE(names.empty());
        }
        view->set(Flag::showShipCenter, false);
        // Consent and queue are put back, since the stored defaults outlast this test's screen.
        defaults->setValue(QLatin1String(ReliabilityTelemetry::enabledKey), false);
        defaults->remove(QLatin1String(ReliabilityTelemetry::queueKey));
    }

    // The guide's request for this session's ship center goes the same way.
    app->setFirstRunGuideActive(true);
    // A request carrying another session's id must be ignored. The guide stays active, which shows
    // that the screen compares the id before it acts.
    InAppNotifications::center().postOpenGuidedShipCenter(QUuid::createUuid());
    QCoreApplication::processEvents();
    EXPECT_TRUE(app->firstRunGuideActive());
    InAppNotifications::center().postOpenGuidedShipCenter(session->id());
    EXPECT_FALSE(app->firstRunGuideActive());
    EXPECT_TRUE(test::waitUntil([&] { return view->isSet(Flag::showShipCenter); }));
}

TEST_F(ChatViewTest, ToolbarPanelStandsUnderItsAnchorAndTwelveInsideTheScreen)
{
    show();
    // The screen's left edge in window coordinates: anchors are in the window's.
    const auto left = [&] { return qreal(view->mapTo(window.get(), QPoint(0, 0)).x()); };
    // The panel's card, without the room its shadow takes.
    const auto cardRect = [&] {
        auto *card = qobject_cast<CardFrame *>(view->toolbarPanel());
        return card ? card->geometry().marginsRemoved(Card::shadowMargins(card->style().elevated)) : QRect();
    };
    // The panel is centred under its anchor and then held 12 inside the screen. In a screen 1000
    // wide the 280 panel goes from 500 to 500 - 140 = 360. At 30 it would start at -110 and is
    // held at 12; at 1000 it would start at 860 and is held at 1000 - 280 - 12 = 708.
    struct Case {
        const char *name;
        int windowWidth;
        Flag panel;
        // From the screen's left edge; none for a panel opened without an anchor.
        std::optional<qreal> anchor;
        // The panel's left edge in the screen, from its width W.
        std::function<int(int W)> expectedX;
    };
    const QList<Case> cases{
        {"anchor 30 from the left", 1000, Flag::showContextDetail, 30, [](int) { return 12; }},
        {"anchor at the right edge", 1000, Flag::showContextDetail, 1000, [](int W) { return W - 280 - 12; }},
        {"centred under the anchor", 1000, Flag::showContextDetail, 500, [](int) { return 500 - 140; }},
        {"the activity list under its anchor", 1000, Flag::showActivity, 600, [](int) { return 600 - 172; }},
        {"the activity list without an anchor, 24 in from the right", 1000, Flag::showActivity, std::nullopt,
         [](int W) { return W - 344 - 12; }},
    };
    for (const Case &c : cases) {
        window->resize(c.windowWidth, 760);
        QCoreApplication::processEvents();
        // Anchors are given in window coordinates and the results are checked in the screen's, so
        // the screen's left edge is added here. In the main window, where a sidebar may come
        // first, mixing up the two would shift the panel.
        view->setToolbarDetailAnchorWindowX(c.anchor ? std::optional<qreal>(left() + *c.anchor) : std::nullopt);
        // As the activity slash command does: the flag, not a button.
        view->set(c.panel, true);
        ASSERT_TRUE(view->toolbarPanel()) << c.name;
        const QRect panel = cardRect();
        EXPECT_EQ(panel.width(), c.panel == Flag::showContextDetail ? 280 : 344) << c.name;
        EXPECT_EQ(panel.x(), c.expectedX(view->width())) << c.name;
        EXPECT_EQ(panel.y(), view->toolbar()->geometry().bottom() + 1 + 8) << c.name << ": 8 under the toolbar";
        view->set(c.panel, false);
        EXPECT_FALSE(view->toolbarPanel()) << c.name;
    }

    // The panel follows the screen's size while it shows.
    view->presentToolbarDetail(Flag::showContextDetail, left() + 700);
    ASSERT_TRUE(view->toolbarPanel());
    EXPECT_EQ(cardRect().x(), 700 - 140);
    window->resize(800, 760);
    QCoreApplication::processEvents();
    EXPECT_EQ(cardRect().right() + 1, view->width() - 12);
    view->set(Flag::showContextDetail, false);

    // Without an anchor the pointer's position is the anchor, a closing
    // request's too.
    for (const int x : {320, 450}) {
        QCursor::setPos(window->mapToGlobal(QPoint(x, 10)));
        view->presentToolbarDetail(Flag::showActivity, std::nullopt);
        ASSERT_TRUE(view->toolbarDetailAnchorWindowX());
        EXPECT_EQ(qRound(*view->toolbarDetailAnchorWindowX()), x);
    }
    EXPECT_FALSE(view->isSet(Flag::showActivity));

    // A screen narrower than the panel and 24 more (the main window keeps
    // its screen wider, a screen of its own need not): 12 from the left.
    ChatView alone(session, *app);
    alone.setMinimumWidth(1);
    alone.resize(290, 600);
    alone.show();
    QCoreApplication::processEvents();
    ASSERT_EQ(alone.width(), 290);
    // Needs 280 + 24 = 304 but has 290, so both margins cannot be kept. Centring gives 145 - 140 =
    // 5 and the right limit gives 290 - 292 = -2; the left margin wins, and the panel starts at 12
    // and runs closer to the right edge.
    alone.presentToolbarDetail(Flag::showContextDetail, 145);
    auto *card = qobject_cast<CardFrame *>(alone.toolbarPanel());
    ASSERT_TRUE(card);
    EXPECT_EQ(card->geometry().marginsRemoved(Card::shadowMargins(card->style().elevated)).x(), 12);
}

TEST_F(ChatViewTest, ChangesIconAndHelpFollowThePanelHoweverItOpens)
{
    show();
    auto *changes = view->toolbar()->findChild<QToolButton *>(QStringLiteral("toolbar.changes"));
    ASSERT_TRUE(changes);
    const int side = changes->iconSize().width();
    const QString ctrlD = ChatView::changesShortcut.toString(QKeySequence::NativeText);
    // Icons cannot be compared with each other, so each is drawn at the button's size and the
    // pixels are compared.
    const auto shows = [&](const QPixmap &expected) {
        return changes->icon().pixmap(changes->iconSize()).toImage() == expected.toImage();
    };
    const QPixmap glyph = DiffModeGlyph::pixmap(side);
    const QPixmap symbol = Symbols::pixmap(QString::fromLatin1(DiffModeGlyph::symbol), side, ColorRole::textSecondary);
    // If both pictures were equal, the checks below would hold whatever the button showed.
    ASSERT_NE(glyph.toImage(), symbol.toImage());

    struct Case {
        const char *name;
        std::function<void()> open;
    };
    auto *input = composer();
    ASSERT_TRUE(input);
    // Four ways in, one way out. Each must set the same flag, and icon, tooltip and checked state
    // must follow from the flag and not from the button's click handler.
    const QList<Case> cases{
        {"the button", [&] { changes->click(); }},
        {"Ctrl+D",
         [&] {
             focusTranscript();
             key(Qt::Key_D, Qt::ControlModifier);
         }},
        {"the slash command",
         [&] {
             session->setDraft(QStringLiteral("/changes"));
             input->setFocus();
             key(Qt::Key_Return);
         }},
        {"the first-run guide", [&] { InAppNotifications::center().postOpenGuidedChanges(session->id()); }},
    };
    for (const Case &c : cases) {
        // Checked at the start of each round, so it also proves that the close at the end of the
        // round before brought back the symbol and the tooltip.
        EXPECT_TRUE(shows(symbol)) << c.name;
        EXPECT_EQ(changes->toolTip(), QStringLiteral("Review the diff \u2014 replaces the chat while open (%1)").arg(ctrlD))
            << c.name;
        c.open();
        ASSERT_TRUE(view->isSet(Flag::showChanges)) << c.name;
        EXPECT_TRUE(changes->isChecked()) << c.name;
        EXPECT_TRUE(shows(glyph)) << c.name;
        EXPECT_EQ(changes->toolTip(), QStringLiteral("Back to the conversation (%1)").arg(ctrlD)) << c.name;
        changes->click();
        EXPECT_FALSE(view->isSet(Flag::showChanges)) << c.name;
    }

    // The icons follow the colour scheme.
    const auto light = qScopeGuard([] { ThemeController::apply(ColorScheme::light); });
    // The panel is closed here, so the symbol is expected again, in its dark version. The guard
    // above returns the application to the light scheme even when a check fails.
    ThemeController::apply(ColorScheme::dark);
    const QPixmap darkSymbol =
        Symbols::pixmap(QString::fromLatin1(DiffModeGlyph::symbol), side, ColorRole::textSecondary);
    EXPECT_NE(darkSymbol.toImage(), symbol.toImage());
    EXPECT_TRUE(shows(darkSymbol));
}

TEST_F(ChatViewTest, ToolbarButtonsShowTheirSymbols)
{
    show();
    struct Case {
        const char *button;
        const char *symbol;
    };
    for (const Case c : {Case{"toolbar.arena", "square.split.2x1"}, Case{"toolbar.terminal", "terminal"},
                         Case{"toolbar.changes", "plus.forwardslash.minus"}, Case{"toolbar.ship-center", "paperplane"}}) {
        auto *button = view->toolbar()->findChild<QToolButton *>(QString::fromLatin1(c.button));
        ASSERT_TRUE(button) << c.button;
        // Button and expectation draw through the same lookup, so a name that is unknown to both
        // could still compare equal. This line makes sure that the name stands for a real symbol.
        EXPECT_TRUE(Symbols::resolves(QString::fromLatin1(c.symbol))) << c.symbol;
        EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonTextBesideIcon) << c.button;
        const QSize size = button->iconSize();
        EXPECT_EQ(button->icon().pixmap(size).toImage(),
                  Symbols::pixmap(QString::fromLatin1(c.symbol), size.width(), ColorRole::textSecondary).toImage())
            << c.button;
        EXPECT_FALSE(button->accessibleName().isEmpty()) << c.button;
    }
}

TEST_F(ChatViewTest, TheChangesGlyphCrossfadesWithThePanelWhileMotionIsOn)
{
    show();
    auto *toggle = view->toolbar()->findChild<ToolbarButton *>(QStringLiteral("toolbar.changes"));
    ASSERT_TRUE(toggle);
    // Both pictures are brought into one pixel format, because images in different formats compare
    // as unequal even when they look the same.
    const auto picture = [&](const QIcon &icon) {
        return icon.pixmap(toggle->iconSize()).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    };
    const QImage plain = picture(toggle->icon());
    const QImage glyph = picture(DiffModeGlyph::icon(ToolbarButton::iconSide));
    ASSERT_NE(plain, glyph);
    Motion::setEnabled(true);
    const auto motionOff = qScopeGuard([] { Motion::setEnabled(false); });
    const auto crossfade = [&] {
        // Looked up by name each time and not kept, as the animation is gone once it has ended.
        // Null therefore means that no crossfade is under way.
        return toggle->findChild<QVariantAnimation *>(QStringLiteral("toolbar.icon-crossfade"));
    };
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "opening" : "closing");
        view->set(Flag::showChanges, on);
        ASSERT_TRUE(crossfade()) << "the icon swaps with the panel";
        EXPECT_EQ(crossfade()->duration(), 150);
        EXPECT_EQ(crossfade()->easingCurve().type(), QEasingCurve::OutCubic);
        // Read before events are handled, so the animation is still at its beginning. Opening
        // starts from the plain symbol and closing from the glyph; a jump to the target would show
        // the other picture here.
        EXPECT_EQ(picture(toggle->icon()), on ? plain : glyph) << "from the icon shown until then";
        ASSERT_TRUE(test::waitUntil([&] { return !crossfade(); }, 30000)) << "still crossfading after 30 s";
        EXPECT_EQ(picture(toggle->icon()), on ? glyph : plain);
        // Another flag changing leaves the icon as it is.
        view->set(Flag::showActivity, true);
        // Flag changes share one notification, so the button has to notice that its own state is
        // unchanged. Without that, an unrelated panel would restart the crossfade.
        view->set(Flag::showActivity, false);
        EXPECT_FALSE(crossfade());
    }
}

TEST_F(ChatViewTest, APanelUnderTheToolbarClosesAsTheWayItWasClosedSays)
{
    // A running subagent gives the activity list a row to reveal.
    auto run = std::make_shared<SubagentRun>(QStringLiteral("reviewer"), QStringLiteral("Read the logs"));
    run->setStatus(SubagentStatus::running);
    session->setActiveSubagents({run});
    show();
    Motion::setEnabled(true);
    const auto motionOff = qScopeGuard([] { Motion::setEnabled(false); });
    // Acts like a click on the button: a request for the panel already open closes it, one for the
    // other panel switches over. The anchor is fixed, so the pointer's position plays no part.
    const auto click = [&](Flag flag) { view->presentToolbarDetail(flag, 400.0); };
    // How the panel goes depends on who closes it. Through a button request it takes 120 ms,
    // through Escape 100 ms, and after a reveal it goes at once, since the user has moved on to
    // something else.
    const struct {
        const char *how;
        Flag open;
        std::function<void()> close;
        int duration; // 0: at once
    } cases[] = {
        {"a second click on the meter", Flag::showContextDetail, [&] { click(Flag::showContextDetail); }, 120},
        {"a second click on the activity button", Flag::showActivity, [&] { click(Flag::showActivity); }, 120},
        {"a click on the other button", Flag::showContextDetail, [&] { click(Flag::showActivity); }, 120},
        {"Escape", Flag::showActivity, [&] { key(Qt::Key_Escape); }, 100},
        {"the activity list's own close", Flag::showActivity,
         [&] {
             auto *list = view->toolbarPanel()->findChild<BackgroundActivityList *>();
             ASSERT_TRUE(list && !list->rows().isEmpty());
             QTest::mouseClick(list->rows().first()->revealButton(), Qt::LeftButton);
         },
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        click(c.open);
        ASSERT_TRUE(view->isSet(c.open));
        const QPointer<QWidget> panel = view->toolbarPanel();
        ASSERT_TRUE(panel);
        // The arrival has to be over first. It uses the same kind of effect and animation, and the
        // search after the close could otherwise find the arriving fade.
        ASSERT_TRUE(test::waitUntil([&] { return !panel->graphicsEffect(); })) << "still arriving after a minute";
        c.close();
        // The screen must have let go of the panel at once, although the widget may still be
        // fading. The accessor then gives null or, after a click on the other button, the new
        // panel.
        ASSERT_TRUE(view->toolbarPanel() != panel.data());
        if (c.duration == 0) {
            EXPECT_TRUE(panel.isNull() || panel->isHidden()) << "it goes at once";
            EXPECT_FALSE(panel && runningFade(panel));
        } else {
            ASSERT_TRUE(panel && panel->isVisible());
            QPropertyAnimation *motion = runningFade(panel);
            ASSERT_TRUE(motion) << "it shrinks and fades out";
            EXPECT_EQ(motion->duration(), c.duration);
            EXPECT_EQ(motion->easingCurve().type(), QEasingCurve::OutCubic);
        }
        ASSERT_TRUE(test::waitUntil([&] { return panel.isNull(); })) << "still there after a minute";
        // The panel a click on the other button opened goes too.
        view->set(Flag::showContextDetail, false);
        view->set(Flag::showActivity, false);
        // Leaving cards no longer count as the toolbar panel, so they are looked for by name. The
        // next case starts only when both are gone, with nothing left over from this one.
        ASSERT_TRUE(test::waitUntil([&] {
            return !view->findChild<QWidget *>(QStringLiteral("token-usage.card"))
                && !view->findChild<QWidget *>(QStringLiteral("background-activity.card"));
        }));
    }
}

TEST_F(ChatViewTest, ToolbarPanelGrowsAndFadesInAndOutWhileMotionIsOn)
{
    show();
    Motion::setEnabled(true);
    const auto motionOff = qScopeGuard([] { Motion::setEnabled(false); });
    view->set(Flag::showContextDetail, true);
    const QPointer<QWidget> usage = view->toolbarPanel();
    ASSERT_TRUE(usage);
    // In from 98 % of its size about its top centre, transparent, with an ease-out.
    const auto *arriving = qobject_cast<PanelPopEffect *>(usage->graphicsEffect());
    ASSERT_TRUE(arriving) << "growing and fading in";
    // No events have been handled since the flag was set, so the effect still holds its first
    // values. A panel shown at full size for one frame would be seen here.
    EXPECT_DOUBLE_EQ(arriving->scale(), 0.98);
    EXPECT_EQ(arriving->opacity(), 0.0);
    ASSERT_TRUE(runningFade(usage));
    EXPECT_EQ(runningFade(usage)->duration(), 120);
    EXPECT_EQ(runningFade(usage)->easingCurve().type(), QEasingCurve::OutCubic);

    // The activity list takes its place at once while the usage panel goes
    // back the way it came, faster.
    view->set(Flag::showActivity, true);
    ASSERT_TRUE(view->toolbarPanel());
    EXPECT_NE(view->toolbarPanel(), usage.data());
    ASSERT_TRUE(usage);
    EXPECT_TRUE(usage->isVisible());
    ASSERT_TRUE(qobject_cast<PanelPopEffect *>(usage->graphicsEffect())) << "shrinking and fading out";
    ASSERT_TRUE(runningFade(usage));
    EXPECT_EQ(runningFade(usage)->duration(), 100);
    // The leaving fade ends at zero opacity, which tells it apart from an arriving one that
    // happens to be running.
    EXPECT_EQ(runningFade(usage)->endValue().toReal(), 0.0);
    EXPECT_TRUE(usage->testAttribute(Qt::WA_TransparentForMouseEvents)) << "no clicks while it goes";
    EXPECT_TRUE(test::waitUntil([&] { return usage.isNull(); }, 30000)) << "gone once faded out";
    // An effect left in place would have the panel painted through it from then on, so its removal
    // is part of a finished arrival.
    EXPECT_TRUE(test::waitUntil([&] { return !view->toolbarPanel()->graphicsEffect(); }, 30000))
        << "the arrived panel ends drawn as it is";
}
