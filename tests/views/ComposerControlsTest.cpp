/*
 * Drives the composer's row of controls with synthetic clicks and keys and checks what the widgets
 * show against what the session and the app then hold. The row is built once per test, and later
 * changes to the catalog, the engine, the thread or the turn have to reach the same widgets
 * without a rebuild. The menu tests bypass the session and run a standalone menu over integers
 * that logs its writes. Tests that send a prompt hold the agent's turn open first, look at the
 * running state, then open the gate or press stop before waiting for idle.
 */
#include "ComposerFixture.h"

#include "services/LocalReliabilityMonitor.h"
#include "views/chat/composer/ComposerInputs.h"
#include "views/chat/controls/ComposerControls.h"
#include "views/chat/controls/ComposerMenu.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

using namespace quelvar;
using namespace quelvar::test;

namespace {

using Caps = BrenvaldiumModel::Capabilities;

// Builds a catalog entry whose missing abilities are unset optionals rather than false flags. The
// capabilities object itself is assigned in either case, so a plain model has an empty one. For
// efforts {low, high} the low and high flags are set while medium and xhigh stay empty; for an
// empty list the whole effort capability stays unset.
BrenvaldiumModel catalogModel(const QString &id, bool images, std::vector<ReasoningEffort> efforts = {})
{
    BrenvaldiumModel m;
    m.id = id;
    Caps caps;
    if (images)
        caps.imageInput = Caps::Flag{true};
    if (!efforts.empty()) {
        caps.effort = Caps::EffortCapability();
        caps.effort->supported = true;
        // Turns membership in the list into an engaged flag or nullopt. The result depends on
        // presence alone, so the order in which a caller lists the efforts is lost.
        const auto flag = [&](ReasoningEffort e) {
            return std::find(efforts.begin(), efforts.end(), e) != efforts.end() ? std::optional<Caps::Flag>(Caps::Flag{true})
                                                                                 : std::nullopt;
        };
        caps.effort->low = flag(ReasoningEffort::low);
        caps.effort->medium = flag(ReasoningEffort::medium);
        caps.effort->high = flag(ReasoningEffort::high);
        caps.effort->xhigh = flag(ReasoningEffort::xhigh);
    }
    m.capabilities = caps;
    return m;
}

// The rows of an open menu's popup, in order.
QList<QAbstractButton *> rows(ComposerMenuButton &menu)
{
    QList<QAbstractButton *> out;
    // A null popup gives an empty list, so callers that index the rows must open the menu first.
    // The buttons belong to the popup through Qt's parent ownership and must not be kept beyond
    // its life.
    if (QFrame *popup = menu.popup())
        out = popup->findChildren<QAbstractButton *>(QStringLiteral("composer.menu.row"));
    return out;
}

// A menu over plain integers, counting what it writes.
struct IntMenu {
    // Declared ahead of the menu so that it is initialised first; the menu's getter reads it and
    // may be called as soon as the menu is constructed.
    int selection = 0;
    QList<int> writes;
    ComposerMenu<int> menu;

    // Both callbacks capture this, so an IntMenu has to stay at the address where it was built and
    // must not be copied or moved.
    explicit IntMenu(QList<ComposerMenu<int>::Option> options, int selected)
        : selection(selected)
        , menu([this] { return selection; },
               [this](const int &v) {
                   // The value is logged even when it equals the current selection, which makes a
                   // repeated pick visible as an extra entry in writes.
                   selection = v;
                   writes << v;
               },
               std::move(options))
    {
        menu.show();
    }
};

} // namespace

// Connects the model and stop buttons to the real submission and session, while attaching is
// reduced to a counter so that no file dialog is involved.
class ComposerControlsTest : public ComposerFixture {
protected:
    // Builds a fresh composer, so references to controls obtained before a second call would
    // dangle. Tests that use controls() call this first, because that helper dereferences the
    // composer unchecked.
    ComposerControls &showControls()
    {
        showComposer();
        // Starts from the actions showComposer() has just installed. Starting from an empty set
        // would drop the submit handler, and the send button could no longer start a turn.
        ComposerView::Actions actions = composer->actions();
        actions.pickModel = [this] { submission->pickModel(); };
        actions.stop = [this] { session->stop(); };
        actions.attach = [this] { ++attachClicks; };
        composer->setActions(actions);
        return *composer->controls();
    }
    ComposerControls &controls() { return *composer->controls(); }
    // Asks whether the widget is hidden relative to its parent, not whether its window is on
    // screen. A null widget counts as not shown.
    static bool shown(QWidget *w) { return w && w->isVisibleTo(w->parentWidget()); }

    int attachClicks = 0;
};

TEST_F(ComposerControlsTest, MenuShowsTheCurrentOptionAndChecksEveryEqualRow)
{
    // No option matches: "circle", no text, no check.
    IntMenu none({{1, QStringLiteral("One"), QStringLiteral("eye")}, {2, QStringLiteral("Two"), QStringLiteral("bolt")}},
                 7);
    EXPECT_EQ(none.menu.symbol(), QStringLiteral("circle"));
    EXPECT_EQ(none.menu.text(), QString());
    none.menu.click();
    ASSERT_TRUE(none.menu.isOpen());
    for (QAbstractButton *row : rows(none.menu))
        EXPECT_FALSE(row->isChecked()) << row->text().toStdString();
    none.menu.close();

    // Two options of equal value: both checked, the button shows the first.
    IntMenu twins({{1, QStringLiteral("One"), QStringLiteral("eye")},
                   {2, QStringLiteral("Two"), QStringLiteral("bolt")},
                   {2, QStringLiteral("Deux"), QStringLiteral("hand.raised")}},
                  2);
    EXPECT_EQ(twins.menu.text(), QStringLiteral("Two"));
    EXPECT_EQ(twins.menu.symbol(), QStringLiteral("bolt"));
    twins.menu.click();
    const auto twinRows = rows(twins.menu);
    ASSERT_EQ(twinRows.size(), 3);
    EXPECT_FALSE(twinRows[0]->isChecked());
    EXPECT_TRUE(twinRows[1]->isChecked());
    EXPECT_TRUE(twinRows[2]->isChecked());

    // Picking the selected option writes it once more and closes.
    QTest::mouseClick(twinRows[1], Qt::LeftButton);
    EXPECT_EQ(twins.writes, QList<int>{2});
    // Polls instead of checking at once, so a close that completes in a later pass of the event
    // loop is accepted too.
    EXPECT_TRUE(waitUntil([&] { return !twins.menu.isOpen(); }));

    // An empty list opens an empty popup of the minimum width.
    IntMenu empty({}, 0);
    empty.menu.click();
    ASSERT_TRUE(empty.menu.isOpen());
    EXPECT_TRUE(rows(empty.menu).isEmpty());
    // With no row to set a width, the lower bound alone decides the popup's size.
    EXPECT_EQ(empty.menu.popup()->width(), ComposerMenuButton::popupMinimumWidth);
}

TEST_F(ComposerControlsTest, MenuKeysMoveAndPickAndEscapeCloses)
{
    IntMenu m({{1, QStringLiteral("One"), QStringLiteral("eye")},
               {2, QStringLiteral("Two"), QStringLiteral("bolt")},
               {3, QStringLiteral("Three"), QStringLiteral("bolt")}},
              1);
    // The space key activates a button through the keyboard path, so this opens the menu
    // differently from the click() used elsewhere.
    m.menu.setFocus();
    QTest::keyClick(&m.menu, Qt::Key_Space);
    ASSERT_TRUE(m.menu.isOpen());
    QFrame *popup = m.menu.popup();
    // The focus starts on the checked row.
    ASSERT_NE(popup->focusWidget(), nullptr);
    EXPECT_EQ(qobject_cast<QAbstractButton *>(popup->focusWidget())->text(), QStringLiteral("One"));
    // From the first row, Down moves the focus to the second, whose value is 2, and Return then
    // picks it. The focus widget is read anew for the second key because the first one has moved
    // it.
    QTest::keyClick(popup->focusWidget(), Qt::Key_Down);
    QTest::keyClick(popup->focusWidget(), Qt::Key_Return);
    EXPECT_EQ(m.writes, QList<int>{2});
    EXPECT_EQ(m.menu.text(), QStringLiteral("Two"));
    EXPECT_TRUE(waitUntil([&] { return !m.menu.isOpen(); }));

    m.menu.click();
    ASSERT_TRUE(m.menu.isOpen());
    QTest::keyClick(m.menu.popup(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !m.menu.isOpen(); }));
    // The count is still the one write from the earlier pick, so leaving with Escape wrote
    // nothing.
    EXPECT_EQ(m.writes.size(), 1);
}

// Needs no composer: the inputs are computed straight from the app and the session, so a row of
// the table sets those up and then asks for a new value.
TEST_F(ComposerControlsTest, InputsFollowTheCatalogModelTheAgentAndTheWorkspace)
{
    const QString id = session->modelID();
    const std::vector<ReasoningEffort> lowHigh{ReasoningEffort::low, ReasoningEffort::high};
    // The expectations separate two concerns. Sending needs a ready agent and a finished
    // workspace, while images and efforts come from the catalog entry with the session's model id.
    // With the worktree in preparation canSend is false, yet the images and {low, high} remain.
    // The "vendor/else" entry has both abilities, but they do not count because its id differs.
    const struct {
        const char *name;
        QList<BrenvaldiumModel> catalog;
        bool agentReady, preparing;
        bool canSend, images;
        std::vector<ReasoningEffort> efforts;
    } cases[] = {
        {"images and efforts", {catalogModel(id, true, lowHigh)}, true, false, true, true, lowHigh},
        {"no image input, one effort", {catalogModel(id, false, {ReasoningEffort::medium})}, true, false, true, false,
         {ReasoningEffort::medium}},
        {"no capabilities", {catalogModel(id, false)}, true, false, true, false, {}},
        {"not in the catalog", {catalogModel(QStringLiteral("vendor/else"), true, lowHigh)}, true, false, true, false,
         {}},
        {"worktree being prepared", {catalogModel(id, true, lowHigh)}, true, true, false, true, lowHigh},
        {"no agent", {catalogModel(id, true, lowHigh)}, false, false, false, true, lowHigh},
    };
    for (const auto &c : cases) {
        app->setModels(c.catalog);
        // Readiness is expressed by the path and the runtime status together. Both are set again
        // for each case, as are the catalog and the preparation flag, so nothing carries over from
        // the previous row.
        app->setResolvedCodexPath(c.agentReady ? std::optional(FakeAgent::executable()) : std::nullopt);
        app->setRuntimeStatus(c.agentReady ? AppModel::RuntimeStatus::ready : AppModel::RuntimeStatus::unavailable);
        session->setWorkspacePreparationInProgress(c.preparing);
        const ComposerInputs inputs = ComposerInputs::of(*app, *session);
        EXPECT_EQ(inputs.canSend, c.canSend) << c.name;
        EXPECT_EQ(inputs.modelSupportsImages, c.images) << c.name;
        EXPECT_EQ(inputs.supportedEfforts, c.efforts) << c.name;
    }
}

TEST_F(ComposerControlsTest, WhichControlsShowFollowsTheModelAndTheEngine)
{
    const QString id = session->modelID();
    // Attach follows the image flag, effort follows the model's levels, and approval disappears on
    // the exec engine. The exec row uses a model without levels, which accounts for its missing
    // effort menu.
    const struct {
        const char *name;
        QList<BrenvaldiumModel> catalog;
        EngineKind engine;
        bool attach, effort, approval;
    } cases[] = {
        {"images and efforts on app-server", {catalogModel(id, true, {ReasoningEffort::low, ReasoningEffort::high})},
         EngineKind::appServer, true, true, true},
        {"no image input", {catalogModel(id, false, {ReasoningEffort::low})}, EngineKind::appServer, false, true, true},
        {"not in the catalog", {catalogModel(QStringLiteral("vendor/else"), true, {ReasoningEffort::low})},
         EngineKind::appServer, false, false, true},
        {"exec engine", {catalogModel(id, true)}, EngineKind::exec, true, false, false},
    };
    // Shown once, ahead of the loop, so the cases also prove that visible controls follow a change
    // of catalog or engine while they are on screen.
    showControls();
    for (const auto &c : cases) {
        app->setModels(c.catalog);
        session->setEngineKind(c.engine);
        EXPECT_EQ(shown(controls().attachButton()), c.attach) << c.name;
        EXPECT_EQ(shown(controls().effortMenu()), c.effort) << c.name;
        EXPECT_EQ(shown(controls().approvalMenu()), c.approval) << c.name;
        EXPECT_TRUE(shown(controls().modelButton())) << c.name;
        EXPECT_TRUE(shown(controls().sandboxMenu())) << c.name;
        EXPECT_TRUE(shown(controls().sendButton())) << c.name;
        // No turn has been started in this test, so the stop button stays hidden in all four
        // cases.
        EXPECT_FALSE(shown(controls().stopButton())) << c.name;
    }
    // The efforts offered are "Auto" and the model's own levels, in order.
    app->setModels({catalogModel(id, true, {ReasoningEffort::high, ReasoningEffort::low})});
    QStringList labels;
    for (const auto &o : controls().effortMenu()->options())
        labels << o.label;
    // The catalog entry was given high before low, yet the labels run upwards, because the levels
    // are stored as separate flags and not as a list.
    EXPECT_EQ(labels, (QStringList{"Auto", "Low", "High"}));

    // The button can be clicked here because the model set just above accepts images.
    QTest::mouseClick(controls().attachButton(), Qt::LeftButton);
    EXPECT_EQ(attachClicks, 1);
}

TEST_F(ComposerControlsTest, PickersWriteTheSessionsSettings)
{
    const QString id = session->modelID();
    app->setModels({catalogModel(id, false, {ReasoningEffort::low, ReasoningEffort::medium})});
    // The fixture starts on the exec engine, where the approval menu is hidden; this test has to
    // click that menu.
    session->setEngineKind(EngineKind::appServer);
    // The model offers low and medium, so this level matches no option and puts the effort menu
    // into its unmatched state from the start.
    session->setReasoningEffort(ReasoningEffort::xhigh);
    showControls();

    // An effort the model lacks: "circle" and no text; "Auto" clears it.
    auto *effort = controls().effortMenu();
    EXPECT_EQ(effort->symbol(), QStringLiteral("circle"));
    EXPECT_EQ(effort->text(), QString());
    QTest::mouseClick(effort, Qt::LeftButton);
    ASSERT_TRUE(effort->isOpen());
    // The rows are "Auto", "Low" and "Medium", so index 0 is "Auto", stored as no effort at all,
    // and index 2 further down is medium.
    QTest::mouseClick(rows(*effort).at(0), Qt::LeftButton);
    EXPECT_EQ(session->reasoningEffort(), std::nullopt);
    EXPECT_EQ(effort->text(), QStringLiteral("Auto"));
    effort->click();
    QTest::mouseClick(rows(*effort).at(2), Qt::LeftButton);
    EXPECT_EQ(session->reasoningEffort(), ReasoningEffort::medium);

    auto *sandbox = controls().sandboxMenu();
    // The starting value is the read-only sandbox that the fixture gave the session.
    EXPECT_EQ(sandbox->text(), QStringLiteral("Read only"));
    sandbox->click();
    QStringList sandboxRows;
    for (QAbstractButton *row : rows(*sandbox))
        sandboxRows << row->text();
    EXPECT_EQ(sandboxRows, (QStringList{"Read only", "Workspace write", "Full access"}));
    QTest::mouseClick(rows(*sandbox).at(1), Qt::LeftButton);
    EXPECT_EQ(session->sandbox(), SandboxMode::workspaceWrite);
    EXPECT_EQ(sandbox->text(), QStringLiteral("Workspace write"));

    // All four approval policies are offered, "Ask on failure" included.
    auto *approval = controls().approvalMenu();
    approval->click();
    QStringList approvalRows;
    for (QAbstractButton *row : rows(*approval))
        approvalRows << row->text();
    EXPECT_EQ(approvalRows, (QStringList{"Ask every time", "Ask when needed", "Ask on failure", "Never ask"}));
    QTest::mouseClick(rows(*approval).at(2), Qt::LeftButton);
    EXPECT_EQ(session->approvalPolicy(), ApprovalPolicy::onFailure);
    EXPECT_EQ(approval->text(), QStringLiteral("Ask on failure"));
}

TEST_F(ComposerControlsTest, ModelButtonShowsAutoChangeableOrLocked)
{
    showControls();
    ControlLabel *model = controls().modelButton();
    // The session's model is "vendor/big"; the label drops what precedes the slash.
    EXPECT_EQ(model->text(), QStringLiteral("big"));
    EXPECT_EQ(model->symbol(), QStringLiteral("cpu"));
    EXPECT_EQ(model->trailingSymbol(), QStringLiteral("chevron.up"));
    EXPECT_EQ(model->toolTip(),
              QStringLiteral("Change model — pick “Auto” to let the router choose from your first prompt"));

    // An empty id stands for no chosen model. The old id is put back straight away because the
    // steps below start from a session with a model.
    session->setModelID(QString());
    EXPECT_EQ(model->text(), QStringLiteral("Select model"));
    session->setModelID(QStringLiteral("vendor/big"));

    // Auto-routing before the thread: "Auto" in the accent, the wand and the chevron.
    session->setAutoRoute(true);
    EXPECT_EQ(model->text(), QStringLiteral("Auto"));
    EXPECT_EQ(model->symbol(), QStringLiteral("wand.and.stars"));
    EXPECT_EQ(model->trailingSymbol(), QStringLiteral("chevron.up"));
    EXPECT_EQ(model->tint(), Brand::accent());

    // After the fake agent's first turn starts: the routed model's short name and the lock.
    app->setModels({catalogModel(QStringLiteral("vendor/big"), false),
                    catalogModel(QStringLiteral("vendor/x-mini"), false)});
    // Must precede the send. Without the gate the turn could finish before the running state and
    // the locked label are looked at.
    holdTurns();
    QTest::keyClicks(composer->input(), QStringLiteral("hi"));
    QTest::mouseClick(controls().sendButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return session->status() == SessionStatus::running; }));
    // The session began on "vendor/big", so the new name shows that the prompt was routed to the
    // other catalog entry before the turn ran.
    EXPECT_EQ(model->text(), QStringLiteral("x-mini"));
    EXPECT_EQ(model->symbol(), QStringLiteral("cpu"));
    EXPECT_EQ(model->trailingSymbol(), QStringLiteral("lock.fill"));
    EXPECT_EQ(model->toolTip(), QStringLiteral("Model is fixed for this thread — start a new session to change it"));
    fake.openGate(QStringLiteral("go"));
    ASSERT_TRUE(waitForIdle());

    // Auto-routing with a thread: the lock, not "Auto".
    ASSERT_TRUE(session->threadId());
    session->setAutoRoute(true);
    EXPECT_EQ(model->text(), QStringLiteral("x-mini"));
    EXPECT_EQ(model->trailingSymbol(), QStringLiteral("lock.fill"));
}

TEST_F(ComposerControlsTest, LockedModelOpensThePopupAndOtherwiseThePicker)
{
    showControls();
    ControlLabel *model = controls().modelButton();
    // The monitor is shared, so a marker is written first. Otherwise an action left over from
    // earlier could pass for the one this click should record.
    LocalReliabilityMonitor::shared()->noteAction(QStringLiteral("other"));
    QTest::mouseClick(model, Qt::LeftButton);
    EXPECT_EQ(LocalReliabilityMonitor::shared()->lastAction(), QStringLiteral("composer.model"));
    EXPECT_TRUE(showModelPicker);
    EXPECT_EQ(controls().lockedModelPopup(), nullptr);

    // Cleared so that the check after the second click speaks for that click alone.
    showModelPicker = false;
    // Giving the session a thread id is enough to lock the model; no turn has to run.
    session->setThreadId(QStringLiteral("t-9"));
    LocalReliabilityMonitor::shared()->noteAction(QStringLiteral("other"));
    QTest::mouseClick(model, Qt::LeftButton);
    EXPECT_EQ(LocalReliabilityMonitor::shared()->lastAction(), QStringLiteral("composer.model"));
    EXPECT_FALSE(showModelPicker);
    QFrame *popup = controls().lockedModelPopup();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->objectName(), QStringLiteral("locked-model.detail"));
    EXPECT_EQ(popup->width(), 300);
    auto *text = popup->findChild<QLabel *>(QStringLiteral("locked-model.text"));
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->text().contains(QStringLiteral("Start a new session (Ctrl+N) or /fork to use a different model")))
        << text->text().toStdString();
    EXPECT_EQ(session->modelID(), QStringLiteral("vendor/big"));
    QTest::keyClick(popup, Qt::Key_Escape);
    // The accessor turns null once the popup is gone, so the popup and text pointers must not be
    // used after this point.
    EXPECT_TRUE(waitUntil([&] { return controls().lockedModelPopup() == nullptr; }));
}

TEST_F(ComposerControlsTest, SendAndStopFollowTheTurn)
{
    showControls();
    CircleSymbolButton *send = controls().sendButton();
    EXPECT_FALSE(send->isEnabled());
    EXPECT_EQ(send->toolTip(), QStringLiteral("Send"));
    QTest::keyClicks(composer->input(), QStringLiteral("first"));
    EXPECT_TRUE(send->isEnabled());

    // Set before the click so that the turn stays open for the queue and stop checks below.
    holdTurns();
    QTest::mouseClick(send, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return session->status() == SessionStatus::running; }));
    EXPECT_EQ(LocalReliabilityMonitor::shared()->lastAction(), QStringLiteral("composer.send"));
    EXPECT_TRUE(shown(controls().stopButton()));
    // Sending emptied the draft, and with nothing to queue the button goes off although the turn
    // is running.
    EXPECT_FALSE(send->isEnabled());

    // A running turn with a draft: the send button queues.
    QTest::keyClicks(composer->input(), QStringLiteral("next"));
    EXPECT_TRUE(send->isEnabled());
    EXPECT_EQ(send->toolTip(), QStringLiteral("Queue — runs after this turn"));

    // A workspace being prepared: disabled, and the tooltip says why.
    session->setWorkspacePreparationInProgress(true);
    // The draft "next" is still there, so preparation outranks the queue state for both the button
    // and its tooltip.
    EXPECT_FALSE(send->isEnabled());
    EXPECT_EQ(send->toolTip(), QStringLiteral("Preparing this session's isolated Git worktree"));
    session->setWorkspacePreparationInProgress(false);

    // Stop ends the fake agent's turn.
    QTest::mouseClick(controls().stopButton(), Qt::LeftButton);
    // The gate is not opened in this test, so the stop button is what brings the session back to
    // idle.
    ASSERT_TRUE(waitForIdle());
    EXPECT_FALSE(shown(controls().stopButton()));
    EXPECT_EQ(send->toolTip(), QStringLiteral("Send"));

    // Without a key nothing can start, and the tooltip says what is missing.
    app->setRuntimeStatus(AppModel::RuntimeStatus::unavailable);
    // Just the runtime status has changed; the key in the environment and the agent path from the
    // fixture are still in place.
    EXPECT_FALSE(send->isEnabled());
    EXPECT_EQ(send->toolTip(), QStringLiteral("Add the agent runtime and an API key in Settings"));
}
