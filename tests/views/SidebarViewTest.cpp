/*
 * Drives a sidebar built over a real application model and compares the rows, labels and menus it
 * shows with the model's state. Tests add repositories and sessions, act through clicks, keys,
 * filters or model calls, and read the list back as the text lines of shown(). Changes to a
 * session reach the list after a gathering delay on the manual clock, so settle() or settleUntil()
 * comes before such a read, while filter, search and repository changes are read back directly.
 * The two tests with a companion replace the application model, and drop the view first because it
 * was built on the old one.
 */
#include "SidebarTestSupport.h"

#include "companion/CompanionHost.h"
#include "views/companion/CompanionPairView.h"
#include "theme/Motion.h"
#include "views/components/SymbolIcon.h"
#include "ShownToolTip.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QScopeGuard>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QToolButton>
#include <QVariantAnimation>

#include <gtest/gtest.h>

namespace quelvar::test {
namespace {

using Filter = SessionInboxFilter;

class SidebarViewTest : public SidebarFixture {};

// The count label and the list draw on different sets: a session outlives the removal of its
// repository and still counts, but has no group to be listed under.
TEST_F(SidebarViewTest, WithoutRepositoriesOnlyTheNoticeShowsWhileTheCountStillCounts)
{
    const Repository gone = addFolder(QStringLiteral("gone"));
    session(gone, QStringLiteral("Orphan"));
    app->removeRepository(gone);

    SidebarView &s = sidebar();
    EXPECT_TRUE(s.emptyNotice()->isVisible());
    const QList<QLabel *> labels = s.emptyNotice()->findChildren<QLabel *>();
    ASSERT_EQ(labels.size(), 2);
    EXPECT_EQ(labels[0]->text(), "No repositories yet");
    EXPECT_EQ(labels[1]->text(), "Add a folder to start a session.");
    EXPECT_EQ(shown(), QStringList());
    EXPECT_EQ(s.countLabel()->text(), "1");
    EXPECT_EQ(s.countLabel()->toolTip(), "1 session in Inbox");

    // No settle() is needed here, since a repository change shows at once. The header carries no
    // number because shown() leaves out a count of 0.
    addFolder(QStringLiteral("back"));
    EXPECT_FALSE(s.emptyNotice()->isVisible());
    EXPECT_EQ(shown(), QStringList({"v back", "  +"}));
}

// session() moves the clock on by a minute before it creates one, so the three have distinct ages
// and the order can't hinge on a tie.
TEST_F(SidebarViewTest, PinnedFirstThenNewestFirst)
{
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    auto oldPinned = session(repo, QStringLiteral("Old pinned"));
    session(repo, QStringLiteral("Middle"));
    session(repo, QStringLiteral("Newest"));
    oldPinned->setIsPinned(true);
    // Pinning is a session change, so the new order shows only once the gathering delay has
    // passed.
    settle();
    EXPECT_EQ(shown(), QStringList({"v quelvar 3", "  Old pinned", "  Newest", "  Middle", "  +"}));
    EXPECT_EQ(sidebar().countLabel()->toolTip(), "3 sessions in Inbox");
}

TEST_F(SidebarViewTest, SearchNarrowsGroupsOpensThemAndCarriesSnippets)
{
    // The repository added last is listed first, which puts beta above alpha in the expected rows.
    const Repository a = addFolder(QStringLiteral("alpha"));
    const Repository b = addFolder(QStringLiteral("beta"));
    auto parser = session(a, QStringLiteral("Parser fix"));
    parser->postSystemNote(QStringLiteral("The lexer now handles tabs"), QStringLiteral("info.circle"));
    auto titled = session(a, QStringLiteral("Lexer cleanup"));
    session(a, QStringLiteral("Docs"));
    session(b, QStringLiteral("Website"));
    clickRow(QStringLiteral("v alpha 3")); // collapse alpha
    ASSERT_EQ(shown(), QStringList({"v beta 1", "  Website", "  +", "> alpha 3"}));

    QLineEdit *search = sidebar().searchField();
    QTest::keyClicks(search, QStringLiteral("lexer"));
    // A query opens alpha although it is collapsed, drops beta because nothing in it matches, and
    // hides the new-session rows. "Lexer cleanup" matches by its title and has no snippet; "Parser
    // fix" matches only through its note, so the note is shown beside it. Case doesn't matter.
    EXPECT_EQ(shown(), QStringList({"v alpha 2", "  Lexer cleanup", "  Parser fix | The lexer now handles tabs"}));
    EXPECT_EQ(sidebar().countLabel()->text(), "4") << "the count ignores the query";

    // A query of blanks filters nothing out, yet the field isn't empty: all groups are open, alpha
    // included, and the new-session rows stay away.
    search->setText(QStringLiteral("   "));
    EXPECT_EQ(shown(), QStringList({"v beta 1", "  Website", "v alpha 3", "  Docs", "  Lexer cleanup",
                                    "  Parser fix"}));

    // An empty result must not be taken for an empty application, so the notice about missing
    // repositories stays hidden.
    search->setText(QStringLiteral("nothing like it"));
    EXPECT_EQ(shown(), QStringList());
    EXPECT_FALSE(sidebar().emptyNotice()->isVisible());

    // Searching opened alpha only for display. The collapsed state from the click above was kept
    // and applies again.
    search->clear();
    EXPECT_EQ(shown(), QStringList({"v beta 1", "  Website", "  +", "> alpha 3"}));
}

TEST_F(SidebarViewTest, AHeaderClickWhileSearchingIsKeptForLater)
{
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    session(repo, QStringLiteral("Parser"));
    QTest::keyClicks(sidebar().searchField(), QStringLiteral("pars"));
    clickRow(QStringLiteral("v quelvar 1"));
    // The open group is forced by the query, so the click changes only the stored state and the
    // rows stay until the field is cleared.
    EXPECT_EQ(shown(), QStringList({"v quelvar 1", "  Parser"}));
    EXPECT_TRUE(sidebar().collapsedRepositories().contains(repo.id));
    sidebar().searchField()->clear();
    EXPECT_EQ(shown(), QStringList({"> quelvar 1"}));
    const QModelIndex header = sidebar().listModel()->index(0);
    EXPECT_EQ(test::shownToolTip(header.data(Qt::ToolTipRole).toString()), "Expand quelvar");
}

// With motion on, a group closes and opens over a short ease-out: its
// rows shrink before they go and grow once they come, and the chevron
// turns. With motion off it happens at once (the tests above).
TEST_F(SidebarViewTest, AGroupClosesAndOpensOverAShortEaseOut)
{
    addFolder(QStringLiteral("other"));
    const Repository repo = addFolder(QStringLiteral("quelvar")); // listed first
    session(repo, QStringLiteral("First"));
    session(repo, QStringLiteral("Second"));
    SidebarView &s = sidebar();
    const QStringList open = {"v quelvar 2", "  Second", "  First", "  +", "v other", "  +"};
    const QStringList closed = {"> quelvar 2", "v other", "  +"};
    ASSERT_EQ(shown(), open);
    // Looks the row up by its text on each call, since its index may change between calls. The
    // line must be in the list at that moment.
    const auto heightOf = [&](const QString &line) {
        return s.listView()->visualRect(s.listModel()->index(rowOf(line))).height();
    };
    // Measured while motion is still off, so this is the full height the later checks compare
    // with.
    const int rowHeight = heightOf(QStringLiteral("  First"));
    // Searched for anew on each call: the animation is a child of the sidebar only while a group
    // moves, so null means that nothing is moving.
    const auto motion = [&] { return s.findChild<QVariantAnimation *>(QStringLiteral("sidebar.group-motion")); };

    Motion::setEnabled(true);
    // The switch is shared by the whole process. The guard turns it off again even when a failed
    // ASSERT leaves the test early, which would otherwise let later tests see moving rows.
    const auto motionOff = qScopeGuard([] { Motion::setEnabled(false); });
    clickRow(QStringLiteral("v quelvar 2"));
    ASSERT_TRUE(motion()) << "closing moves";
    EXPECT_EQ(motion()->duration(), 150);
    EXPECT_EQ(motion()->easingCurve().type(), QEasingCurve::OutQuad);
    EXPECT_TRUE(s.collapsedRepositories().contains(repo.id));
    // The header already reads as closed while the group's rows are still in the model, so for a
    // moment the list matches neither `open` nor `closed`.
    EXPECT_EQ(shown(), QStringList({"> quelvar 2", "  Second", "  First", "  +", "v other", "  +"}))
        << "the rows shrink before they go";
    // The animation runs on Qt's own time and not on the manual clock, so this waits with
    // waitUntil() and moves no clock.
    EXPECT_TRUE(waitUntil([&] { return shown() == closed; }, 30000)) << shown().join(u'|').toStdString();
    // The closing animation has to be gone before the next click, or motion() would find it and
    // pass for the opening one.
    EXPECT_TRUE(waitUntil([&] { return !motion(); }, 30000));

    clickRow(QStringLiteral("> quelvar 2"));
    ASSERT_TRUE(motion()) << "opening moves";
    EXPECT_EQ(shown(), open) << "the rows come at once, and grow";
    EXPECT_LT(heightOf(QStringLiteral("  First")), rowHeight);
    EXPECT_TRUE(waitUntil([&] { return !motion(); }, 30000));
    // Lets queued layout work run before the final height is measured.
    QCoreApplication::processEvents();
    EXPECT_EQ(heightOf(QStringLiteral("  First")), rowHeight);
    EXPECT_EQ(shown(), open);
}

TEST_F(SidebarViewTest, EachFilterListsItsStatesFromRealTurns)
{
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    addFolder(QStringLiteral("quiet")); // listed first, with no sessions
    // Rows follow the order of creation and not that of the turns: Running is made first and so
    // comes last in its group, though its turn starts after the others.
    auto running = session(repo, QStringLiteral("Running"));
    auto failed = session(repo, QStringLiteral("Failed"));
    auto approval = session(repo, QStringLiteral("Approval"));
    auto finished = session(repo, QStringLiteral("Finished"));
    runTurn(finished, finishedTurn(), SessionInboxState::done);
    runTurn(failed, failingTurn(), SessionInboxState::needsYou);
    runTurn(approval, approvalTurn(), SessionInboxState::needsYou);
    runTurn(running, heldTurn(), SessionInboxState::working);
    auto marked = session(repo, QStringLiteral("Marked done"));
    // Puts the session in Done without a turn, so that filter has one session marked by hand and
    // one whose turn ended.
    marked->setInboxDone(true);
    auto archived = session(repo, QStringLiteral("Archived"));
    // Archiving takes the session out of the inbox but not out of All: 4 in the inbox, 2 done and
    // 1 archived make the 7 there.
    archived->setArchivedAt(Timestamp::now());
    auto idle = session(repo, QStringLiteral("Idle"));
    settle();

    struct Case {
        Filter filter;
        QStringList rows;
        QString help;
    };
    // Repositories stay listed under each filter even with nothing to show, and a header has no
    // number at 0. New-session rows appear under Inbox and All only. Review is empty because the
    // fixture's turns are read-only.
    const QList<Case> cases = {
        {Filter::inbox,
         {"v quiet", "  +", "v quelvar 4", "  Idle", "  Approval", "  Failed", "  Running", "  +"},
         "4 sessions in Inbox"},
        {Filter::working, {"v quiet", "v quelvar 1", "  Running"}, "1 session in Working"},
        {Filter::needsYou, {"v quiet", "v quelvar 2", "  Approval", "  Failed"}, "2 sessions in Needs You"},
        {Filter::readyToReview, {"v quiet", "v quelvar"}, "0 sessions in Review"},
        {Filter::done, {"v quiet", "v quelvar 2", "  Marked done", "  Finished"}, "2 sessions in Done"},
        {Filter::archived, {"v quiet", "v quelvar 1", "  Archived"}, "1 session in Archived"},
        {Filter::all,
         {"v quiet", "  +", "v quelvar 7", "  Idle", "  Archived", "  Marked done", "  Finished", "  Approval",
          "  Failed", "  Running", "  +"},
         "7 sessions in All"},
    };
    // Choosing a filter rebuilds the list directly, so one settle() before the loop is enough for
    // all cases.
    for (const Case &c : cases) {
        chooseFilter(c.filter);
        EXPECT_EQ(sidebar().filterButton()->text(), filterTitle(c.filter));
        EXPECT_EQ(shown(), c.rows) << filterTitle(c.filter).toStdString();
        EXPECT_EQ(sidebar().countLabel()->toolTip(), c.help);
    }
}

TEST_F(SidebarViewTest, ATurnMovesItsSessionBetweenFiltersWithoutAClick)
{
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    auto s = session(repo, QStringLiteral("Busy"));
    session(repo, QStringLiteral("Other"));
    chooseFilter(Filter::working);
    EXPECT_EQ(shown(), QStringList({"v quelvar"}));
    runTurn(s, heldTurn(), SessionInboxState::working);
    // runTurn() returns once the session itself is working. The sidebar follows after its delay,
    // so the clock must keep moving until the rows change.
    ASSERT_TRUE(settleUntil([&] { return shown() == QStringList({"v quelvar 1", "  Busy"}); }));
    EXPECT_EQ(sidebar().countLabel()->text(), "1");

    // The agent holds back the end of the turn until this gate opens, so the session can't leave
    // Working before the checks above are done.
    agent.openGate(QStringLiteral("hold"));
    ASSERT_TRUE(settleUntil([&] { return shown() == QStringList({"v quelvar"}); }));
    chooseFilter(Filter::inbox);
    // Busy is still below Other after its turn: activity doesn't move a session up, only its age
    // counts.
    EXPECT_EQ(shown(), QStringList({"v quelvar 2", "  Other", "  Busy", "  +"}));
}

// Selection is no reason to be listed: a selected session the filter leaves
// out is not listed, stays selected, and is listed under a filter that lets
// it through.
TEST_F(SidebarViewTest, TheSelectedSessionIsListedOnlyWhereTheFilterLetsItThrough)
{
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    auto first = session(repo, QStringLiteral("First"));
    session(repo, QStringLiteral("Second"));
    auto held = session(repo, QStringLiteral("Held"));
    // Creating a session selects it, so Held is selected up to here and the click is what makes
    // First the selected one.
    clickRow(QStringLiteral("  First"));
    runTurn(first, finishedTurn(), SessionInboxState::done);
    settle();
    // Done while selected: it leaves the inbox, as the count says.
    EXPECT_EQ(shown(), QStringList({"v quelvar 2", "  Held", "  Second", "  +"}));
    EXPECT_EQ(sidebar().countLabel()->text(), "2");
    EXPECT_EQ(app->selectedSessionID(), first->id());
    chooseFilter(Filter::done);
    EXPECT_EQ(shown(), QStringList({"v quelvar 1", "  First"}));
    chooseFilter(Filter::inbox);

    // Selected elsewhere (the palette, a notification) while done: unlisted.
    clickRow(QStringLiteral("  Second"));
    // Goes through the model, as a selection made outside the list does. The row must not appear
    // as a side effect.
    app->setSelectedSessionID(first->id());
    EXPECT_EQ(shown(), QStringList({"v quelvar 2", "  Held", "  Second", "  +"}));
    EXPECT_EQ(app->selectedSessionID(), first->id());

    // Under another filter alike: the selected session's turn ends and it
    // leaves "Working".
    chooseFilter(Filter::working);
    runTurn(held, heldTurn(), SessionInboxState::working);
    ASSERT_TRUE(settleUntil([&] { return shown() == QStringList({"v quelvar 1", "  Held"}); }));
    clickRow(QStringLiteral("  Held"));
    agent.openGate(QStringLiteral("hold"));
    // Waits only for the state to change; which state follows doesn't matter, since any other one
    // is left out by this filter.
    ASSERT_TRUE(settleUntil([&] { return held->inboxState() != SessionInboxState::working; }));
    settle();
    EXPECT_EQ(shown(), QStringList({"v quelvar"}));
    EXPECT_EQ(sidebar().countLabel()->text(), "0");
    EXPECT_EQ(app->selectedSessionID(), held->id());
}

TEST_F(SidebarViewTest, SessionChangesAreGatheredAndKeepTheScrollPosition)
{
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    QList<std::shared_ptr<ChatSession>> made;
    // Forty rows don't fit into the 400 pixels set below, which gives the list a range to scroll
    // in.
    for (int i = 0; i < 40; ++i)
        made << session(repo, QStringLiteral("Session %1").arg(i));
    SidebarView &s = sidebar();
    s.resize(300, 400);
    // The scroll range is known only after the resized list has been laid out. Read earlier, the
    // maximum could be out of date.
    QCoreApplication::processEvents();
    QScrollBar *bar = s.listView()->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    const int position = bar->value();
    // A list at the top would keep position 0 whatever happened, so the check at the end needs a
    // position above it.
    ASSERT_GT(position, 0);

    // One change alters a row in place and the other moves a row to the top, and both must come
    // through in a single gathered update.
    made[5]->setTitle(QStringLiteral("Renamed"));
    made[30]->setIsPinned(true);
    // Row 0 is the header, so row 1 is the first session: number 39, the newest of 0 to 39, until
    // the pinned number 30 takes its place.
    EXPECT_EQ(shown()[1], "  Session 39") << "nothing moves before the gathering delay";
    settle();
    EXPECT_EQ(shown()[1], "  Session 30");
    EXPECT_TRUE(shown().contains("  Renamed"));
    EXPECT_EQ(bar->value(), position);
}

TEST_F(SidebarViewTest, RemovingTheSelectedSessionsRepositoryKeepsTheSelectionAndReAddingListsItAgain)
{
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    auto s = session(repo, QStringLiteral("Chosen"));
    sidebar();
    clickRow(QStringLiteral("  Chosen"));
    ASSERT_EQ(app->selectedSessionID(), s->id());

    // The menu is triggered without being shown, and the test deletes it itself once the action
    // has run.
    QMenu *menu = sidebar().repositoryMenu(repo, &sidebar());
    QStringList items;
    for (QAction *action : menu->actions())
        items << (action->isSeparator() ? QStringLiteral("-") : action->text());
    EXPECT_EQ(items, QStringList({"New session", "Show in File Manager", "-", "Remove"}));
    // Remove is the last entry, as the list above has just confirmed. The selection must survive
    // although the selected session is no longer listed.
    menu->actions().last()->trigger();
    delete menu;
    EXPECT_EQ(shown(), QStringList());
    EXPECT_EQ(app->selectedSessionID(), s->id());

    addFolder(QStringLiteral("other"));
    // Adding the same path again brings the session back under its repository, which now stands
    // first because it was added after "other".
    app->addRepository(repo.path);
    EXPECT_EQ(shown(), QStringList({"v quelvar 1", "  Chosen", "  +", "v other", "  +"}));
    EXPECT_EQ(sidebar().countLabel()->text(), "1");
}

TEST_F(SidebarViewTest, KeysMoveTheCurrentRowAndReturnSelects)
{
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    auto first = session(repo, QStringLiteral("First"));
    auto second = session(repo, QStringLiteral("Second"));
    QListView *list = sidebar().listView();
    EXPECT_EQ(list->objectName(), "sidebar.sessions");
    list->setFocus();
    // Starts on the header. The rows are header, Second, First, new session, so two steps down
    // reach First and two steps up return to the header.
    list->setCurrentIndex(list->model()->index(0, 0));
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(list->currentIndex().data(Qt::AccessibleTextRole).toString(), "First");
    // Second has been selected since its creation, so this shows that moving the current row left
    // the selection alone.
    EXPECT_EQ(app->selectedSessionID(), second->id()) << "arrows alone change no selection";
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(app->selectedSessionID(), first->id());

    QTest::keyClick(list, Qt::Key_Up);
    QTest::keyClick(list, Qt::Key_Up);
    QTest::keyClick(list, Qt::Key_Return); // on the header: closes the group
    EXPECT_EQ(shown(), QStringList({"> quelvar 2"}));
}

TEST_F(SidebarViewTest, NewSessionButtonsPickTheirRepository)
{
    SidebarView &s = sidebar();
    EXPECT_EQ(s.newSessionButton()->toolTip(), "New session");
    // No selection and no repository: the folder dialog, and a cancel
    // changes nothing.
    QTest::mouseClick(s.newSessionButton(), Qt::LeftButton);
    EXPECT_EQ(picker->asked, 1);
    EXPECT_TRUE(app->repositories().isEmpty());
    EXPECT_TRUE(app->sessions().isEmpty());

    const Repository a = addFolder(QStringLiteral("alpha"));
    const Repository b = addFolder(QStringLiteral("beta")); // listed first
    // With nothing selected, the button falls back to the repository listed first, which is beta.
    QTest::mouseClick(s.newSessionButton(), Qt::LeftButton);
    ASSERT_EQ(app->sessions().size(), 1);
    EXPECT_EQ(app->sessions().front()->repo().id, b.id);

    // The click above selected the session it made in beta. Clearing that leaves the next session,
    // in alpha, as the only thing that can decide where the button creates one.
    app->setSelectedSessionID(std::nullopt);
    auto inAlpha = session(a, QStringLiteral("In alpha"));
    QTest::mouseClick(s.newSessionButton(), Qt::LeftButton);
    EXPECT_EQ(app->sessions().front()->repo().id, a.id) << "the selected session's repository";

    // Both groups have such a row and rowOf() finds the first, which is beta's. Beta is used even
    // though a session of alpha is selected, and the total comes to 4: two in each.
    clickRow(QStringLiteral("  +"));
    EXPECT_EQ(app->sessions().size(), 4);
    EXPECT_EQ(app->sessions().front()->repo().id, b.id) << "the new-session row of the first group";

    // Sets the folder the next dialog returns. Adding a repository this way also creates a session
    // in it and selects that session.
    picker->answer = newFolder(QStringLiteral("gamma"));
    QTest::mouseClick(s.addRepositoryButton(), Qt::LeftButton);
    EXPECT_EQ(app->repositories().front().name, "gamma");
    EXPECT_EQ(app->sessions().front()->repo().id, app->repositories().front().id);
    EXPECT_EQ(app->selectedSessionID(), app->sessions().front()->id());
}

TEST_F(SidebarViewTest, ShowInFileManagerHandsOnTheRepositoryFolder)
{
    RecordingFileManager files;
    const Repository repo = addFolder(QStringLiteral("quelvar"));
    QMenu *menu = sidebar().repositoryMenu(repo, &sidebar());
    // Finds the entry by its text, so the test doesn't depend on its place in the menu.
    for (QAction *action : menu->actions()) {
        if (action->text() == "Show in File Manager")
            action->trigger();
    }
    delete menu;
    EXPECT_EQ(files.shown, QStringList({repo.path}));
}

TEST(DesktopFileManager, NeverHandsOnAFile)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("notes.txt"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // A file gives the folder that holds it, a folder gives itself, and a path that doesn't exist
    // comes back unchanged.
    EXPECT_EQ(DesktopFileManager::folderOf(file), dir.path());
    EXPECT_EQ(DesktopFileManager::folderOf(dir.path()), dir.path());
    EXPECT_EQ(DesktopFileManager::folderOf(QStringLiteral("/no/such/folder")), "/no/such/folder");
}

// ---- the pair button

class FakeCompanion final : public QObject, public CompanionService {
public:
    bool isEnabled() const override { return true; }
    void start() override {}
    qint64 clientCount() const override { return clients; }
    void observeClientCount(QObject *context, std::function<void()> observer) override
    {
        // Borrows the name-change signal that QObject already has, so the class needs none of its
        // own. With `context` as receiver, the connection ends when that object is destroyed.
        connect(this, &QObject::objectNameChanged, context, std::move(observer));
    }
    void setClients(qint64 count)
    {
        // The count must be stored before the name is set, because observers run inside
        // setObjectName() and read clientCount() there. QObject reports only a real change of
        // name: a first call with 0 turns the empty name into "0" and notifies, a second call with
        // 0 does not.
        clients = count;
        setObjectName(QString::number(count)); // the change notification
    }
    qint64 clients = 0;
};

TEST_F(SidebarViewTest, ThePairButtonFollowsTheCompanionHost)
{
    EXPECT_FALSE(sidebar().pairButton()->isVisibleTo(&sidebar())) << "no host, no button";
    // The view refers to the model it was built with, so it has to go before that model is
    // replaced.
    view.reset();

    FakeCompanion *companion = nullptr;
    AppModelPorts ports = memoryPorts();
    ports.makeCompanion = [&](AppModel &) {
        auto made = std::make_unique<FakeCompanion>();
        // The model owns the companion. This plain pointer is for steering it and is valid only as
        // long as that model lives.
        companion = made.get();
        return made;
    };
    app = std::make_unique<AppModel>(std::move(ports));
    ASSERT_TRUE(companion);

    // The view was dropped above, so this call builds a new one over the new model.
    QToolButton *pair = sidebar().pairButton();
    EXPECT_EQ(pair->objectName(), "sidebar.pair-device");
    EXPECT_TRUE(pair->isVisibleTo(&sidebar()));
    const struct {
        qint64 clients;
        const char *help;
        const char *symbol;
    } cases[] = {{0, "Pair your phone", "iphone"},
                 {1, "1 companion device connected", "iphone.radiowaves.left.and.right"},
                 {2, "2 companion devices connected", "iphone.radiowaves.left.and.right"},
                 {3, "3 companion devices connected", "iphone.radiowaves.left.and.right"}};
    // The counts cover the three forms of the text: none, singular and plural. No settling is
    // needed, since setClients() notifies its observers before it returns.
    for (const auto &c : cases) {
        companion->setClients(c.clients);
        EXPECT_EQ(pair->toolTip(), c.help);
        EXPECT_EQ(qobject_cast<SymbolButton *>(pair)->symbol(), c.symbol);
    }

    int made = 0;
    // The factory is shared by all sidebars and captures the local counter by reference, so it
    // must be cleared before this test returns. Nothing between here and the reset can leave the
    // test early.
    SidebarView::pairingPaneFactory() = [&](AppModel &, QWidget *parent) {
        ++made;
        return new QLabel(QStringLiteral("pane"), parent);
    };
    QTest::mouseClick(pair, Qt::LeftButton);
    SidebarView::pairingPaneFactory() = nullptr;
    EXPECT_EQ(made, 1);
    ASSERT_TRUE(sidebar().pairingPopover());
    EXPECT_TRUE(sidebar().pairingPopover()->isVisible());
    sidebar().pairingPopover()->close();
}

TEST_F(SidebarViewTest, ThePairButtonOpensAFreshPairingPaneThatEscapeCloses)
{
    view.reset();
    AppModelPorts ports = memoryPorts();
    ports.makeCompanion = [](AppModel &model) {
        CompanionHost::Options options;
        // Port 0 lets the system choose a free port, so the test can't collide with another
        // listener, and the loopback address keeps the host on this machine.
        options.port = 0;
        options.address = QHostAddress::LocalHost;
        return std::make_unique<CompanionHost>(model, options);
    };
    app = std::make_unique<AppModel>(std::move(ports));
    auto *host = dynamic_cast<CompanionHost *>(app->companion());
    ASSERT_TRUE(host);

    // Turns null by itself once the pane is destroyed, so the comparison in the second round never
    // reads a dangling pointer.
    QPointer<QWidget> first;
    for (int round = 0; round < 2; ++round) {
        QTest::mouseClick(sidebar().pairButton(), Qt::LeftButton);
        QWidget *popover = sidebar().pairingPopover();
        ASSERT_TRUE(popover);
        auto *pane = popover->findChild<CompanionPairView *>(QStringLiteral("pair-device.detail"));
        ASSERT_TRUE(pane);
        EXPECT_NE(pane, first.data()) << "made afresh";
        EXPECT_EQ(pane->code(), host->pairCode());
        if (round == 0) {
            // Switching access on grows the pane; the popover, fitted when
            // the pane's layout request reaches it, stays above the button.
            const int bottom = popover->geometry().bottom();
            const int height = popover->height();
            QTest::mouseClick(pane->findChild<QCheckBox *>(QStringLiteral("pair-device.enable")), Qt::LeftButton);
            // The click only posts the layout request, so the event loop has to run before the
            // popover takes its new height.
            EXPECT_TRUE(waitUntil([&] { return popover->height() > height; }))
                << "the popover stayed " << popover->height() << " high";
            // An unchanged bottom edge with a greater height means that the popover grew upwards,
            // away from the button.
            EXPECT_EQ(popover->geometry().bottom(), bottom);
            // The host outlives the pane, so access is switched off again to let the second round
            // open with it off.
            host->setEnabled(false);
        }
        first = pane;
        // Keys go to the focused widget in real use, so Escape has to close the popover from there
        // too. The popover itself takes the key when nothing in it has focus.
        QTest::keyClick(popover->focusWidget() ? popover->focusWidget() : popover, Qt::Key_Escape);
        // Objects given to deleteLater() are destroyed only when their delete event is delivered.
        // Sending those events here makes the popover disappear before the check instead of at
        // some later turn of the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(sidebar().pairingPopover());
    }
}

} // namespace
} // namespace quelvar::test
