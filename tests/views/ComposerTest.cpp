/*
 * Types into the composer's input and checks how the session's draft, the visible field and the
 * agent's received prompts stay in step. The draft holds the full text; the chip, the field's
 * contents and the placeholder are derived from it, and edits in the field are written back. An
 * open slash or mention menu gets the arrows, Tab, Return and Escape first; otherwise Return
 * sends, or queues while a turn runs. Tests either type or set the draft directly, as another
 * writer would, and both routes must lead to the same state.
 */
#include "ComposerFixture.h"

#include "services/LocalReliabilityMonitor.h"
#include "theme/AppStyle.h"
#include "views/chat/composer/CommandChip.h"
#include "views/chat/composer/ComposerInput.h"
#include "views/chat/controls/ComposerControls.h"

#include <QApplication>
#include <QClipboard>
#include <QEnterEvent>
#include <QMimeData>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// The helpers dereference the composer, so a test calls showComposer() before using them.
class ComposerTest : public ComposerFixture {
protected:
    ComposerInput *input() const { return composer->input(); }
    QString field() const { return input()->text(); }
    // Visibility is measured relative to the card, so the answer does not depend on the card's
    // window being on screen.
    bool chipShown() const { return composer->chip()->isVisibleTo(composer.get()); }
    void caretToEnd() const { input()->moveCursor(QTextCursor::End); }
    void setCaret(int position) const
    {
        // textCursor() returns a copy, so moving it has no effect on the field until it is set
        // back.
        QTextCursor cursor = input()->textCursor();
        cursor.setPosition(position);
        input()->setTextCursor(cursor);
    }
};

} // namespace

TEST_F(ComposerTest, ChipAndFieldFollowTheDraft)
{
    struct Case {
        const char *draft;  // the draft as another writer set it
        const char *chip;   // the chip's name, empty for none
        const char *field;  // what the field shows
        const char *typed;  // typed at the end of the field
        const char *after;  // the draft afterwards
    };
    // A known command becomes a chip once one whitespace character follows it, and just that
    // character is taken: "/goal  two spaces" leaves " two spaces" in the field. An edit rebuilds
    // the draft from chip and field, so "  /goal x" plus "y" loses its leading spaces, and the
    // line feed in "/goal\nabc" turns into a space. The name keeps the case it was typed in.
    const Case cases[] = {
        {"/goal", "", "/goal", "", "/goal"},
        {"/Goal ship it", "Goal", "ship it", "!", "/Goal ship it!"},
        {"/goal  two spaces", "goal", " two spaces", "!", "/goal  two spaces!"},
        {"  /goal x", "goal", "x", "y", "/goal xy"},
        {"/goal\nabc", "goal", "abc", "d", "/goal abcd"},
        {"/btw note", "btw", "note", "", "/btw note"},
        {"/foo bar", "", "/foo bar", "!", "/foo bar!"},
    };
    showComposer();
    for (const Case &c : cases) {
        session->setDraft(QString::fromUtf8(c.draft));
        EXPECT_EQ(chipShown(), *c.chip != '\0') << c.draft;
        if (*c.chip) {
            EXPECT_EQ(composer->chip()->name(), QString::fromUtf8(c.chip)) << c.draft;
        }
        EXPECT_EQ(field(), QString::fromUtf8(c.field)) << c.draft;
        caretToEnd();
        QTest::keyClicks(input(), QString::fromUtf8(c.typed));
        // Where nothing is typed, the draft has to come back unchanged: showing the chip must not
        // rewrite it by itself.
        EXPECT_EQ(session->draft(), QString::fromUtf8(c.after)) << c.draft;
    }
    // "btw" shows the symbol of the side command.
    session->setDraft(QStringLiteral("/btw "));
    EXPECT_EQ(composer->chip()->systemImage(), QStringLiteral("bubble.left.and.bubble.right"));
    EXPECT_EQ(composer->placeholder(), QStringLiteral("Start an aside, or press Enter"));
}

TEST_F(ComposerTest, TypingACommandMakesTheChipAndBackspaceRemovesIt)
{
    showComposer();
    QTest::keyClicks(input(), QStringLiteral("/goal"));
    EXPECT_FALSE(chipShown());
    // The space completes the command. It stays in the draft as "/goal " while the field empties,
    // because the word has moved into the chip.
    QTest::keyClick(input(), Qt::Key_Space);
    EXPECT_TRUE(chipShown());
    EXPECT_EQ(field(), QString());
    EXPECT_EQ(session->draft(), QStringLiteral("/goal "));
    EXPECT_EQ(input()->placeholderText(), QStringLiteral("Set the session objective, or Enter to view"));

    QTest::keyClicks(input(), QStringLiteral("ab"));
    EXPECT_EQ(session->draft(), QStringLiteral("/goal ab"));
    // Two presses delete "b" and "a". The chip survives until a third press finds the field
    // already empty and removes the whole command from the draft.
    QTest::keyClick(input(), Qt::Key_Backspace);
    QTest::keyClick(input(), Qt::Key_Backspace);
    EXPECT_EQ(session->draft(), QStringLiteral("/goal "));
    EXPECT_TRUE(chipShown());
    QTest::keyClick(input(), Qt::Key_Backspace);
    EXPECT_EQ(session->draft(), QString());
    EXPECT_FALSE(chipShown());

    // Alt+Backspace on an empty argument clears it too.
    session->setDraft(QStringLiteral("/goal "));
    QTest::keyClick(input(), Qt::Key_Backspace, Qt::AltModifier);
    EXPECT_EQ(session->draft(), QString());

    // The chip's remove button shows a cross while the pointer is over the
    // chip, and keeps the arguments.
    session->setDraft(QStringLiteral("/goal ship it"));
    EXPECT_EQ(composer->chip()->shownSymbol(), QStringLiteral("target"));
    // The hover is simulated by sending the event straight to the chip, so the position of the
    // real pointer plays no part.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(composer->chip(), &enter);
    EXPECT_EQ(composer->chip()->shownSymbol(), QStringLiteral("xmark"));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(composer->chip(), &leave);
    EXPECT_EQ(composer->chip()->shownSymbol(), QStringLiteral("target"));
    // Entered again after the leave above, so the click happens in the hovered state that a user
    // would see.
    QApplication::sendEvent(composer->chip(), &enter);
    QTest::mouseClick(composer->chip()->removeButton(), Qt::LeftButton);
    EXPECT_EQ(session->draft(), QStringLiteral("ship it"));
    EXPECT_FALSE(chipShown());
}

TEST_F(ComposerTest, ShiftReturnBreaksTheLineWithALineFeed)
{
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char *after;
    };
    // The middle letter of "abc" is selected, so a line break replaces it and gives "a\nc". The
    // keypad's own modifier is ignored, but Ctrl or Alt on top of Shift leaves both the text and
    // the selection's letter alone.
    const Case cases[] = {
        {Qt::Key_Return, Qt::ShiftModifier, "a\nc"},
        {Qt::Key_Enter, Qt::ShiftModifier | Qt::KeypadModifier, "a\nc"},
        {Qt::Key_Return, Qt::ShiftModifier | Qt::ControlModifier, "abc"},
        {Qt::Key_Return, Qt::ShiftModifier | Qt::AltModifier, "abc"},
    };
    showComposer();
    for (const Case &c : cases) {
        session->setDraft(QStringLiteral("abc"));
        QTextCursor cursor = input()->textCursor();
        // The first call puts the anchor before "b" and the second extends the selection over it.
        cursor.setPosition(1);
        cursor.setPosition(2, QTextCursor::KeepAnchor);
        input()->setTextCursor(cursor);
        QTest::keyClick(input(), c.key, c.modifiers);
        EXPECT_EQ(session->draft(), QString::fromUtf8(c.after)) << int(c.modifiers);
    }
    // Checked once after the loop: none of the four combinations may have sent the draft.
    EXPECT_TRUE(fake.runs().isEmpty());
}

TEST_F(ComposerTest, ReturnSendsWhatTheAgentReceives)
{
    showComposer();
    QTest::keyClicks(input(), QStringLiteral("hello agent"));
    QTest::keyClick(input(), Qt::Key_Return);
    // The draft and the field are empty right after the key, before the agent's run has been
    // waited for.
    EXPECT_EQ(session->draft(), QString());
    EXPECT_EQ(field(), QString());
    ASSERT_TRUE(fake.waitForRuns(1));
    ASSERT_TRUE(waitForIdle());
    EXPECT_EQ(LocalReliabilityMonitor::shared()->lastAction(), QStringLiteral("composer.send"));

    QTest::keyClicks(input(), QStringLiteral("second one"));
    // Ctrl with Return sends as well, unlike the combinations with Shift.
    QTest::keyClick(input(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(fake.waitForRuns(2));
    ASSERT_TRUE(waitForIdle());
    // A run can be listed before its input has been read and then appears as an empty prompt, so
    // the second text is waited for explicitly.
    ASSERT_TRUE(waitUntil([&] { return prompts().size() == 2 && !prompts().at(1).isEmpty(); }));
    EXPECT_EQ(prompts(), (QStringList{QStringLiteral("hello agent"), QStringLiteral("second one")}));
}

TEST_F(ComposerTest, ReturnThatCannotSendIsConsumed)
{
    showComposer();
    session->setDraft(QStringLiteral("   "));
    caretToEnd();
    QTest::keyClick(input(), Qt::Key_Return);
    // Blank text is not sendable. The unchanged draft also shows that the key did not fall through
    // to the editor as a line break.
    EXPECT_EQ(session->draft(), QStringLiteral("   "));

    session->setWorkspacePreparationInProgress(true);
    // A placeholder is visible only in an empty field, so the blanks are cleared before the hint
    // is read.
    session->setDraft(QString());
    EXPECT_EQ(input()->placeholderText(), QStringLiteral("Preparing isolated workspace…"));
    session->setDraft(QStringLiteral("hi"));
    caretToEnd();
    QTest::keyClick(input(), Qt::Key_Return);
    EXPECT_EQ(session->draft(), QStringLiteral("hi"));
    // Leaves a moment for an unwanted run to be recorded; without it the check for no runs could
    // pass too early.
    QTest::qWait(50);
    EXPECT_TRUE(fake.runs().isEmpty());
}

TEST_F(ComposerTest, TheShownHintFollowsTheSessionAsItChanges)
{
    // What the screen shows, as last painted: nothing else is redrawn meanwhile.
    showComposer();
    input()->clearFocus(); // no blinking caret
    // Reads the pixels from the screen. Grabbing the widget would render it afresh and so hide a
    // missing repaint, which is what this test looks for.
    const auto onScreen = [&] {
        QWidget *field = input()->viewport();
        const QPoint origin = field->mapTo(field->window(), QPoint(0, 0));
        return QGuiApplication::primaryScreen()
            ->grabWindow(field->window()->winId(), origin.x(), origin.y(), field->width(), field->height())
            .toImage();
    };
    // The steps run in sequence and build on one another. Neighbouring steps have different hints,
    // so the picture has to change each time; a failed turn goes back to the "send" wording.
    const struct {
        const char *name;
        std::function<void()> change;
        const char *hint;
    } steps[] = {
        {"a turn runs", [&] { session->setStatus(SessionStatus::running); },
         "Message the agent…  (Enter to queue · Shift+Enter for new line)"},
        {"the turn failed", [&] { session->setStatus(SessionStatus::failed); },
         "Message the agent…  (Enter to send · Shift+Enter for new line)"},
        {"the worktree is being made", [&] { session->setWorkspacePreparationInProgress(true); },
         "Preparing isolated workspace…"},
        {"the worktree exists", [&] { session->setWorkspacePreparationInProgress(false); },
         "Message the agent…  (Enter to send · Shift+Enter for new line)"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        // Delivers pending paint events first, so that a late repaint from the previous step is
        // not taken for this step's change.
        QCoreApplication::processEvents();
        const QImage before = onScreen();
        step.change();
        EXPECT_EQ(input()->placeholderText(), QString::fromUtf8(step.hint));
        // The property above can be right while the old text is still on screen, so the pixels are
        // compared until they differ.
        EXPECT_TRUE(waitUntil([&] { return onScreen() != before; }, quelvar::test::waitCeilingMs))
            << "the field still shows the old hint";
    }
}

TEST_F(ComposerTest, SlashMenuKeys)
{
    showComposer();
    QTest::keyClicks(input(), QStringLiteral("/"));
    ASSERT_TRUE(slash.showsMenu());
    QTest::keyClick(input(), Qt::Key_Down);
    EXPECT_EQ(slash.selectedIndex(), 1);
    QTest::keyClick(input(), Qt::Key_Up);
    // The first Up returns from row 1 to row 0 and the second wraps round to the last row.
    QTest::keyClick(input(), Qt::Key_Up);
    EXPECT_EQ(slash.selectedIndex(), static_cast<int>(slash.visible().size()) - 1);
    QTest::keyClick(input(), Qt::Key_Escape);
    EXPECT_FALSE(slash.isOpen());
    // Escape closes the menu but leaves the typed text alone.
    EXPECT_EQ(session->draft(), QStringLiteral("/"));

    // Tab accepts the highlighted row and keeps the focus.
    session->setDraft(QStringLiteral("/go"));
    ASSERT_EQ(slash.selected()->name(), QStringLiteral("goal"));
    QTest::keyClick(input(), Qt::Key_Tab);
    EXPECT_EQ(session->draft(), QStringLiteral("/goal "));
    EXPECT_TRUE(chipShown());
    EXPECT_TRUE(input()->hasFocus());

    // Return accepts too; the review template fills the draft.
    session->setDraft(QStringLiteral("/revi"));
    QTest::keyClick(input(), Qt::Key_Return);
    EXPECT_TRUE(session->draft().startsWith(QStringLiteral("Review my current working-tree changes.")));
    // Neither acceptance reached the agent; the template waits in the draft for a Return of its
    // own.
    EXPECT_TRUE(fake.runs().isEmpty());

    // Shift+Return breaks the line and accepts nothing.
    session->setDraft(QStringLiteral("/re"));
    caretToEnd();
    QTest::keyClick(input(), Qt::Key_Return, Qt::ShiftModifier);
    // The line feed ends the bare command word, and with it the menu.
    EXPECT_EQ(session->draft(), QStringLiteral("/re\n"));
    EXPECT_FALSE(slash.isOpen());

    // No rows: arrows move the caret and Return submits the word as typed.
    session->setDraft(QStringLiteral("/zzqq"));
    ASSERT_TRUE(slash.isOpen());
    // From position 2, Left has to arrive at 1. An open menu without rows must let the arrow
    // through to the editor.
    setCaret(2);
    QTest::keyClick(input(), Qt::Key_Left);
    EXPECT_EQ(input()->textCursor().position(), 1);
    QTest::keyClick(input(), Qt::Key_Return);
    ASSERT_TRUE(fake.waitForRuns(1));
    ASSERT_TRUE(waitForIdle());
    EXPECT_EQ(prompts(), QStringList{QStringLiteral("/zzqq")});
}

TEST_F(ComposerTest, MentionMenuKeys)
{
    // The query "do" matches the two files under docs, which gives the menu two rows to move
    // between.
    mention.setFiles({QStringLiteral("docs/readme.md"), QStringLiteral("docs/guide.md"), QStringLiteral("src/a.c")});
    showComposer();
    QTest::keyClicks(input(), QStringLiteral("see @do"));
    ASSERT_TRUE(mention.showsMenu());
    QTest::keyClick(input(), Qt::Key_Down);
    EXPECT_EQ(mention.selectedIndex(), 1);
    QTest::keyClick(input(), Qt::Key_Up);
    QTest::keyClick(input(), Qt::Key_Up);
    // From row 1, the first Up goes to row 0 and the second wraps to the last of the two rows,
    // which is row 1 again.
    EXPECT_EQ(mention.selectedIndex(), 1);
    // Read before Return closes the menu. Comparing with the selected path keeps the test
    // independent of how the matches are ordered.
    const QString chosen = *mention.selected();
    QTest::keyClick(input(), Qt::Key_Return);
    // The path replaces the whole "@do", the sign included, and a space follows so that typing can
    // go on.
    EXPECT_EQ(session->draft(), QStringLiteral("see ") + chosen + u' ');
    EXPECT_FALSE(mention.isOpen());
    EXPECT_TRUE(fake.runs().isEmpty());

    // Nothing highlighted: Tab does nothing and keeps the focus.
    QTest::keyClicks(input(), QStringLiteral("@src"));
    ASSERT_TRUE(mention.showsMenu());
    // An index of -1 means no row is highlighted, so there is nothing for Tab to accept although
    // the menu is open.
    mention.setSelectedIndex(-1);
    QTest::keyClick(input(), Qt::Key_Tab);
    EXPECT_TRUE(input()->hasFocus());
    EXPECT_TRUE(session->draft().endsWith(QStringLiteral("@src")));
    QTest::keyClick(input(), Qt::Key_Escape);
    EXPECT_FALSE(mention.isOpen());
    EXPECT_TRUE(session->draft().endsWith(QStringLiteral("@src")));
}

TEST_F(ComposerTest, TabWithoutAMenuMovesTheFocusOn)
{
    // Uses a window of its own because the focus needs somewhere to go after the card. The
    // fixture's composer stays null here, so the input() helper must not be used. The window owns
    // the card and the button through Qt's parent links.
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *card = new ComposerView(*session, *app, slash, mention);
    layout->addWidget(card);
    auto *after = new QToolButton(&window);
    after->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(after);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(waitUntil([&] { return card->input()->hasFocus(); }));
    QTest::keyClicks(card->input(), QStringLiteral("x"));
    QTest::keyClick(card->input(), Qt::Key_Tab);
    EXPECT_EQ(session->draft(), QStringLiteral("x"));
    // On to the card's controls row (its model button), then past the card.
    EXPECT_TRUE(card->controls()->modelButton()->hasFocus());
    // The number of focusable controls in the row is left open; eight presses are the limit, so a
    // focus trap fails the test instead of looping for ever.
    for (int i = 0; i < 8 && !after->hasFocus(); ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_TRUE(after->hasFocus());
}

TEST_F(ComposerTest, TypingInsideALongDraftKeepsCaretAndUndo)
{
    showComposer();
    const QString original = QStringLiteral("line one of a long draft\nline two\nline three");
    session->setDraft(original);
    // Position 5 lies just after "line ", so two typed letters must leave the caret at 7. If the
    // draft were written back by resetting the field's text, the caret would jump and the undo
    // history would be lost.
    setCaret(5);
    QTest::keyClicks(input(), QStringLiteral("XY"));
    EXPECT_EQ(input()->textCursor().position(), 7);
    EXPECT_EQ(session->draft(), QStringLiteral("line XYone of a long draft\nline two\nline three"));
    // One undo takes back both letters, and the restored text must reach the draft as well.
    QTest::keyClick(input(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(session->draft(), original);
}

TEST_F(ComposerTest, PlaceholdersAndTheQueueBreadcrumb)
{
    showComposer();
    EXPECT_EQ(input()->placeholderText(), QStringLiteral("Message the agent…  (Enter to send · Shift+Enter for new line)"));
    // The trailing space turns the word into a chip with an empty argument, which lets the
    // placeholder show. Commands without a hint of their own get a general one, such as
    // "Arguments…" for "/plan ".
    const struct {
        const char *draft;
        const char *hint;
    } hints[] = {
        {"/model ", "Press Enter to run"},
        {"/compact ", "Press Enter to compact this conversation"},
        {"/fork ", "Press Enter to fork this session"},
        {"/agent ", "agent name, then the task…"},
        {"/plan ", "Arguments…"},
        {"/review ", "Press Enter to run"},
    };
    for (const auto &h : hints) {
        session->setDraft(QString::fromUtf8(h.draft));
        EXPECT_EQ(input()->placeholderText(), QString::fromUtf8(h.hint)) << h.draft;
    }

    // The first turn must stay open, or the second Return would start a turn of its own instead of
    // queueing.
    holdTurns();
    session->setDraft(QStringLiteral("first"));
    QTest::keyClick(input(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return session->status() == SessionStatus::running; }));
    EXPECT_EQ(input()->placeholderText(), QStringLiteral("Message the agent…  (Enter to queue · Shift+Enter for new line)"));
    QTest::keyClicks(input(), QStringLiteral("next"));
    QTest::keyClick(input(), Qt::Key_Return);
    EXPECT_EQ(LocalReliabilityMonitor::shared()->lastAction(), QStringLiteral("composer.queue"));
    ASSERT_EQ(session->queue().size(), 1);
    EXPECT_EQ(session->queue().at(0).text, QStringLiteral("next"));
    EXPECT_EQ(session->draft(), QString());
    fake.openGate(QStringLiteral("go"));
    // One run is enough here: it belongs to the first prompt, and the queued one is not waited
    // for.
    ASSERT_TRUE(fake.waitForRuns(1));
}

TEST_F(ComposerTest, PasteAsksTheImagePasteFirst)
{
    // Carries the session's model id so that adding it to the catalog later switches image input
    // on for this very session.
    BrenvaldiumModel model;
    model.id = session->modelID();
    model.capabilities = BrenvaldiumModel::Capabilities();
    model.capabilities->imageInput = BrenvaldiumModel::Capabilities::Flag{true};
    int asked = 0;
    bool attach = false;
    showComposer();
    ComposerView::Actions actions = composer->actions();
    // The return value says whether the hook took the paste. It captures locals by reference, so
    // nothing may trigger a paste after the test body has ended.
    actions.pasteImages = [&](const QMimeData *) {
        ++asked;
        return attach;
    };
    composer->setActions(actions);
    QApplication::clipboard()->setText(QStringLiteral("pasted"));

    // No image input: the hook is not asked.
    QTest::keyClick(input(), Qt::Key_V, Qt::ControlModifier);
    // The session's model is not yet in the catalog, so it has no known image input and the text
    // goes straight in.
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(session->draft(), QStringLiteral("pasted"));

    app->setModels({model});
    // The hook is asked but declines, so the clipboard's text is still inserted and "pasted"
    // appears twice.
    QTest::keyClick(input(), Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(session->draft(), QStringLiteral("pastedpasted"));
    attach = true;
    // Now the hook accepts, and the text must not be inserted as well. The three pastes also cover
    // three different key combinations.
    QTest::keyClick(input(), Qt::Key_Insert, Qt::ShiftModifier);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(session->draft(), QStringLiteral("pastedpasted"));
}

TEST_F(ComposerTest, TheFieldGrowsToTenLinesThenScrolls)
{
    showComposer();
    // Measured while the field is empty, as the height it has to return to at the end.
    const int oneLine = input()->height();
    EXPECT_EQ(input()->verticalScrollBar()->maximum(), 0);
    QStringList lines;
    for (int i = 1; i <= 12; ++i)
        lines << QStringLiteral("line %1").arg(i);
    session->setDraft(lines.join(u'\n'));
    // Lets the layout settle before lines and scroll range are read.
    QApplication::processEvents();
    EXPECT_EQ(input()->visibleLines(), 10);
    // Ten whole lines show; the scroll bar reaches the other two. It is a
    // thin thumb over the field's edge, with no trough at rest.
    QScrollBar *bar = input()->verticalScrollBar();
    // The range counts lines, not pixels: twelve lines less the ten visible ones leave 2.
    EXPECT_EQ(bar->maximum(), 2);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_TRUE(bar->property(AppStyle::overlayScrollBarProperty).toBool());
    AppStyle style;
    // The style picks its thin extent from the property set on this scroll bar, so the bar is
    // passed along as the widget.
    EXPECT_EQ(style.pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, bar), AppStyle::overlayScrollBarExtent);
    session->setDraft(QString());
    EXPECT_EQ(input()->height(), oneLine);
}
