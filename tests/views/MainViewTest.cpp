#include "ShellFixture.h"

#include "services/agent/CodexAppServerEngine.h"
#include "state/ChatSession.h"
#include "views/shell/InAppNotifications.h"
#include "views/chat/ChatView.h"
#include "views/chat/RenameDialog.h"
#include "views/chat/composer/ComposerInput.h"
#include "views/shell/MainWindow.h"
#include "views/onboarding/FirstRunGuideView.h"
#include "views/shell/ChatDetailView.h"
#include "views/shell/HomeView.h"
#include "views/shell/RootView.h"
#include "views/shell/SidebarListModel.h"
#include "views/shell/SidebarView.h"
#include "views/components/QuelvarLogo.h"
#include "theme/Metrics.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSplitter>
#include <QTest>
#include <QToolBar>

using namespace quelvar;

namespace {

class MainViewTest : public test::ShellFixture {
protected:
    std::unique_ptr<MainView> makeView()
    {
        auto view = std::make_unique<MainView>(context());
        view->resize(1100, 720);
        view->show();
        return view;
    }
    static std::optional<QUuid> sessionOf(QWidget *page)
    {
        auto *chat = qobject_cast<ChatView *>(page);
        return chat ? std::optional(chat->session().id()) : std::nullopt;
    }
};

} // namespace

TEST_F(MainViewTest, DetailShowsTheHomeViewOrAFreshPageOfTheSelectedSession)
{
    const Repository repo = addFolder(QStringLiteral("alpha"));
    const auto first = app->createSession(repo, false, true);
    first->postSystemNote(QStringLiteral("first transcript line"), QStringLiteral("info.circle"));
    const auto second = app->createSession(repo, false, true);

    app->setSelectedSessionID(std::nullopt);
    auto view = makeView();
    ChatDetailView *detail = view->detail();
    EXPECT_TRUE(detail->homeView());

    // A selection that names no listed session is no selection.
    app->setSelectedSessionID(QUuid::createUuid());
    EXPECT_TRUE(detail->homeView());
    EXPECT_EQ(detail->shownSessionID(), std::nullopt);

    app->setSelectedSessionID(first->id());
    QPointer<QWidget> firstPage = detail->content();
    EXPECT_EQ(sessionOf(firstPage), first->id());

    app->setSelectedSessionID(second->id());
    EXPECT_NE(detail->content(), firstPage.data());
    EXPECT_EQ(detail->shownSessionID(), second->id());
    test::waitUntil([&] { return firstPage.isNull(); });
    EXPECT_TRUE(firstPage.isNull()) << "the old page is deleted";

    app->setSelectedSessionID(first->id());
    EXPECT_EQ(sessionOf(detail->content()), first->id());
    EXPECT_NE(detail->content(), firstPage.data());

    // Deleting the shown session brings the next one's page.
    app->deleteSession(first);
    EXPECT_EQ(detail->shownSessionID(), second->id());
}

// A chat marked done while it is open leaves the sidebar's inbox list, and
// its chat screen stays open on it.
TEST_F(MainViewTest, AChatMarkedDoneWhileOpenLeavesTheInboxListAndStaysOnScreen)
{
    const Repository repo = addFolder(QStringLiteral("alpha"));
    app->createSession(repo, false, true);
    const auto open = app->createSession(repo, false, true);
    auto view = makeView();
    ChatDetailView *detail = view->detail();
    ASSERT_EQ(detail->shownSessionID(), open->id());
    const QPointer<QWidget> page = detail->content();
    auto *sidebar = view->findChild<SidebarView *>();
    ASSERT_TRUE(sidebar);
    ASSERT_GE(sidebar->listModel()->rowOfSession(open->id()), 0);
    ASSERT_EQ(sidebar->countLabel()->text(), QStringLiteral("2"));

    open->setInboxDone(true);
    // The list and the count follow the session together.
    ASSERT_TRUE(test::waitUntil([&] { return sidebar->countLabel()->text() == QStringLiteral("1"); }));
    EXPECT_LT(sidebar->listModel()->rowOfSession(open->id()), 0) << "still listed under Inbox";
    EXPECT_EQ(app->selectedSessionID(), open->id());
    EXPECT_EQ(detail->shownSessionID(), open->id());
    EXPECT_EQ(detail->content(), page.data()) << "the chat screen was made again";
    EXPECT_TRUE(page && page->isVisible());
}

// Renaming the open chat while the sidebar's Inbox leaves it out (it is
// done): Ctrl+R and the palette's item give the name to the chat's row,
// shown for the edit, not to the composer; once renamed the row goes again.
// /rename asks for the name in the chat's own prompt.
TEST_F(MainViewTest, RenameReachesAChatTheInboxDoesNotList)
{
    const Repository repo = addFolder(QStringLiteral("alpha"));
    app->createSession(repo, false, true)->setTitle(QStringLiteral("Other"));
    const auto chat = app->createSession(repo, false, true);
    MainWindow window(*app, updater.get());
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    MainView *view = window.root().mainView();
    ASSERT_TRUE(view);
    auto *sidebar = view->findChild<SidebarView *>();
    ASSERT_TRUE(sidebar);
    ASSERT_EQ(view->detail()->shownSessionID(), chat->id());
    auto *page = qobject_cast<ChatView *>(view->detail()->content());
    ASSERT_TRUE(page);
    auto *composer = page->findChild<ComposerInput *>();
    ASSERT_TRUE(composer);
    chat->setInboxDone(true);
    const auto listed = [&] { return sidebar->listModel()->rowOfSession(chat->id()) >= 0; };
    ASSERT_TRUE(test::waitUntil([&] { return !listed(); }, 30000)) << "still listed under Inbox";

    const auto typeInto = [](const QString &text) {
        QWidget *focused = QApplication::focusWidget();
        ASSERT_TRUE(focused);
        QTest::keyClicks(focused, text);
    };
    struct Way {
        const char *name;
        std::function<void()> open;
    };
    const Way ways[] = {
        {"Ctrl+R", [] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_R, Qt::ControlModifier); }},
        {"the palette",
         [&] {
             InAppNotifications::center().postToggleCommandPalette();
             ASSERT_TRUE(view->paletteShown());
             typeInto(QStringLiteral("Rename Session"));
             QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
         }},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        const QString name = QStringLiteral("Named through ") + QString::fromLatin1(way.name);
        composer->setFocus();
        ASSERT_TRUE(composer->hasFocus());
        way.open();
        QWidget *focused = QApplication::focusWidget();
        auto *field = qobject_cast<QLineEdit *>(focused);
        ASSERT_TRUE(field && field->objectName() == QStringLiteral("sidebar.rename"))
            << "the keys go to " << (focused ? focused->objectName().toStdString() : "nobody");
        EXPECT_TRUE(listed());
        field->selectAll();
        typeInto(name);
        QTest::keyClick(field, Qt::Key_Return);
        QCoreApplication::processEvents();
        EXPECT_EQ(chat->title(), name);
        EXPECT_EQ(window.windowTitle(), name);
        EXPECT_TRUE(test::waitUntil([&] { return !listed(); }, 30000)) << "the row stays";
        EXPECT_EQ(chat->inboxState(), SessionInboxState::done);
        EXPECT_EQ(composer->toPlainText(), QString());
        EXPECT_TRUE(fake.runs().empty()) << "a prompt went to the agent";
    }

    composer->setFocus();
    QTest::keyClicks(composer, QStringLiteral("/rename"));
    QTest::keyClick(composer, Qt::Key_Return);
    auto *prompt = qobject_cast<RenameDialog *>(page->dialog(ChatView::Flag::showRename));
    ASSERT_TRUE(prompt);
    prompt->field()->setFocus();
    prompt->field()->selectAll();
    QTest::keyClicks(prompt->field(), QStringLiteral("Named in the prompt"));
    QTest::keyClick(prompt->field(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(chat->title(), QStringLiteral("Named in the prompt"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Named in the prompt"));
    EXPECT_TRUE(fake.runs().empty()) << "a prompt went to the agent";
}

TEST_F(MainViewTest, PaletteTogglesAndItsDismissClearsTheFlag)
{
    auto view = makeView();
    EXPECT_FALSE(view->paletteShown());
    InAppNotifications &center = InAppNotifications::center();

    center.postToggleCommandPalette();
    ASSERT_TRUE(view->paletteShown());
    ASSERT_TRUE(view->palette());
    EXPECT_TRUE(view->palette()->isVisible());
    EXPECT_EQ(view->palette()->geometry(), view->rect()) << "over the whole main view";
    center.postToggleCommandPalette();
    EXPECT_FALSE(view->paletteShown());
    EXPECT_FALSE(view->palette());

    center.postToggleCommandPalette();
    ASSERT_TRUE(view->palette());
    QTest::keyClick(view->palette(), Qt::Key_Escape);
    EXPECT_FALSE(view->paletteShown());
    center.postToggleCommandPalette();
    EXPECT_TRUE(view->paletteShown());

    // With motion on the closing palette fades, then goes.
    Motion::setEnabled(true);
    QPointer<QWidget> fading = view->palette();
    center.postToggleCommandPalette();
    EXPECT_FALSE(view->paletteShown());
    EXPECT_TRUE(test::waitUntil([&] { return fading.isNull(); }));
    Motion::setEnabled(false);

    // A factory's overlay is what shows, and its dismiss closes it.
    MainViewParts parts = MainViewParts::standard();
    std::function<void()> dismissPalette;
    parts.makePalette = [&](const ShellContext &, std::function<void()> dismiss, QWidget *parent) -> QWidget * {
        dismissPalette = dismiss;
        return new QWidget(parent);
    };
    MainView custom(context(), parts);
    center.postToggleCommandPalette();
    ASSERT_TRUE(custom.paletteShown());
    dismissPalette();
    EXPECT_FALSE(custom.paletteShown());
}

TEST_F(MainViewTest, GuideInsetTakesSpaceOnlyWhileTheGuideIsOn)
{
    app->setFirstRunGuideActive(false);
    auto view = makeView();
    QWidget *detail = view->detail();
    EXPECT_FALSE(view->guide());
    EXPECT_EQ(detail->mapTo(view.get(), QPoint(0, 0)).y(), 0);

    app->setFirstRunGuideActive(true);
    ASSERT_TRUE(view->guide());
    QApplication::processEvents();
    EXPECT_TRUE(view->guide()->isVisible());
    EXPECT_GE(detail->mapTo(view.get(), QPoint(0, 0)).y(), view->guide()->height());

    app->setFirstRunGuideActive(false);
    EXPECT_FALSE(view->guide());
    QApplication::processEvents();
    EXPECT_EQ(detail->mapTo(view.get(), QPoint(0, 0)).y(), 0);

    // With motion on it leaves through the top edge: its room shrinks, then
    // it is gone.
    app->setFirstRunGuideActive(true);
    test::waitUntil([&] { return detail->mapTo(view.get(), QPoint(0, 0)).y() > 0; });
    Motion::setEnabled(true);
    QPointer<QWidget> leaving = view->guide();
    const int before = detail->mapTo(view.get(), QPoint(0, 0)).y();
    app->setFirstRunGuideActive(false);
    EXPECT_FALSE(view->guide());
    EXPECT_TRUE(leaving) << "still on screen while it leaves";
    EXPECT_TRUE(test::waitUntil([&] {
        const int y = detail->mapTo(view.get(), QPoint(0, 0)).y();
        return y > 0 && y < before;
    }));
    EXPECT_TRUE(test::waitUntil([&] { return leaving.isNull(); }));
    QApplication::processEvents();
    EXPECT_EQ(detail->mapTo(view.get(), QPoint(0, 0)).y(), 0);
    Motion::setEnabled(false);
}

TEST_F(MainViewTest, FirstShowingFetchesAnEmptyCatalogAlwaysAndAFreshOneNever)
{
    struct Case {
        const char *name;
        bool emptyCatalog;
        int fetches;
    };
    const Case cases[] = {
        {"empty, fetched a moment ago", true, 1},
        {"filled and fresh", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BrenvaldiumModel model;
        model.id = QStringLiteral("vendor/model-1");
        app->setModels(c.emptyCatalog ? QList<BrenvaldiumModel>{} : QList<BrenvaldiumModel>{model});
        app->setModelsLastUpdatedAt(Timestamp::now());
        *catalogFetches = 0;
        MainView view(context());
        EXPECT_EQ(*catalogFetches, 0) << "nothing before the view shows";
        view.show();
        EXPECT_EQ(*catalogFetches, c.fetches);
        view.hide();
        view.show();
        EXPECT_EQ(*catalogFetches, c.fetches) << "only the first showing";
    }
}

TEST_F(MainViewTest, SidebarColumnIsHeldInItsRangeAndF9HidesItAlone)
{
    MainWindow window(*app, updater.get());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    MainView *view = window.root().mainView();
    ASSERT_TRUE(view);
    QWidget *sidebar = view->sidebarColumn();
    EXPECT_EQ(sidebar->width(), MainView::sidebarIdealWidth);

    const int total = view->splitter()->width();
    view->splitter()->setSizes({100, total - 100});
    EXPECT_EQ(sidebar->width(), MainView::sidebarMinimumWidth);
    view->splitter()->setSizes({700, total - 700});
    EXPECT_EQ(sidebar->width(), MainView::sidebarMaximumWidth);

    QWidget *content = view->detail()->content();
    QAction *toggle = window.commands().toggleSidebarAction();
    EXPECT_EQ(toggle->text(), QStringLiteral("Hide Sidebar"));
    EXPECT_EQ(toggle->shortcut(), QKeySequence(Qt::Key_F9));
    QTest::keyClick(&window, Qt::Key_F9);
    EXPECT_FALSE(sidebar->isVisible());
    EXPECT_EQ(toggle->text(), QStringLiteral("Show Sidebar"));
    EXPECT_EQ(view->detail()->content(), content) << "the detail keeps its content";
    QTest::keyClick(&window, Qt::Key_F9);
    EXPECT_TRUE(sidebar->isVisible());
    QTest::keyClick(&window, Qt::Key_F9);

    // Off the main route the item is off, and a new main view starts shown.
    app->setRoute(AppModel::Route::onboarding);
    EXPECT_FALSE(toggle->isEnabled());
    app->setRoute(AppModel::Route::main);
    EXPECT_TRUE(window.root().mainView()->sidebarVisible());
    EXPECT_EQ(toggle->text(), QStringLiteral("Hide Sidebar"));
}

TEST_F(MainViewTest, TheSidebarStaysPutWhenASessionOpensAndTheToolbarHeadsTheDetail)
{
    const auto opened = app->createSession(addFolder(QStringLiteral("alpha")), false, true);
    app->setSelectedSessionID(std::nullopt);
    MainWindow window(*app, updater.get());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    MainView *view = window.root().mainView();
    ASSERT_TRUE(view && view->detail()->homeView());
    auto *logo = view->sidebarColumn()->findChild<QuelvarLogo *>();
    ASSERT_TRUE(logo);
    const auto placed = [&](QWidget *w) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        return QRect(w->mapTo(&window, QPoint(0, 0)), w->size());
    };
    const QRect sidebar = placed(view->sidebarColumn());
    const QRect logoAt = placed(logo);

    for (const bool session : {true, false, true}) {
        SCOPED_TRACE(session ? "a session" : "home");
        app->setSelectedSessionID(session ? std::optional(opened->id()) : std::nullopt);
        EXPECT_EQ(placed(view->sidebarColumn()), sidebar);
        EXPECT_EQ(placed(logo), logoAt);
        if (!session)
            continue;
        auto *chat = qobject_cast<ChatView *>(view->detail()->content());
        ASSERT_TRUE(chat);
        // The toolbar stands at the top of the detail column, right of the
        // sidebar, the screen under it.
        QToolBar *bar = chat->toolbar();
        ASSERT_TRUE(bar && bar->isVisible());
        const QRect barAt = placed(bar);
        EXPECT_EQ(barAt.topLeft(), placed(view->splitter()->widget(1)).topLeft());
        EXPECT_GE(barAt.left(), sidebar.right() + 1);
        EXPECT_EQ(placed(chat).top(), barAt.bottom() + 1);
    }

    // The guide card stands between the toolbar and the screen.
    app->setFirstRunGuideActive(true);
    ASSERT_TRUE(view->guide());
    auto *chat = qobject_cast<ChatView *>(view->detail()->content());
    ASSERT_TRUE(chat);
    const QRect guideAt = placed(view->guide());
    EXPECT_EQ(guideAt.top(), placed(chat->toolbar()).bottom() + 1);
    EXPECT_GE(placed(chat).top(), guideAt.bottom() + 1);
    EXPECT_EQ(placed(view->sidebarColumn()), sidebar);
}

TEST_F(MainViewTest, BandsAcrossTheDetailMeetTheSidebarsEdgeAndTheLineStillDrags)
{
    app->createSession(addFolder(QStringLiteral("alpha")), false, true);
    setAgentReady(false); // the runtime banner spans the chat screen
    MainWindow window(*app, updater.get());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    MainView *view = window.root().mainView();
    auto *chat = qobject_cast<ChatView *>(view->detail()->content());
    ASSERT_TRUE(chat);
    auto *banner = chat->findChild<QWidget *>(QStringLiteral("chat.banner"));
    ASSERT_TRUE(banner && banner->isVisible());
    const auto placed = [&](QWidget *w, const QRect &r) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        return QRect(w->mapTo(&window, r.topLeft()), r.size());
    };
    const QRect sidebar = placed(view->sidebarColumn(), view->sidebarColumn()->rect());
    QSplitterHandle *handle = view->splitter()->handle(1);
    const QRect line = placed(handle, handle->contentsRect());
    EXPECT_EQ(line.left(), sidebar.right() + 1);
    EXPECT_EQ(line.width(), int(Metrics::hairline)) << "only the hairline between the columns";
    for (QWidget *band : {static_cast<QWidget *>(banner), static_cast<QWidget *>(chat->toolbar())}) {
        SCOPED_TRACE(band->objectName().toStdString());
        EXPECT_EQ(placed(band, band->rect()).left(), line.right() + 1);
    }

    // The pointer takes the line a little either side of it.
    const int before = sidebar.width();
    const QPoint grab = handle->mapFrom(&window, QPoint(line.left() - 1, line.center().y()));
    ASSERT_TRUE(handle->rect().contains(grab)) << "the handle reaches over the sidebar's edge";
    QTest::mousePress(handle, Qt::LeftButton, Qt::NoModifier, grab);
    QTest::mouseMove(handle, grab + QPoint(30, 0));
    QTest::mouseRelease(handle, Qt::LeftButton, Qt::NoModifier, grab + QPoint(30, 0));
    EXPECT_NEAR(view->sidebarColumn()->width(), before + 30, 2) << "the line follows the pointer";
}

TEST_F(MainViewTest, ClickingThroughSessionsKeepsOnlyAFewIdleAgentsWarm)
{
    fake.setScenario(QByteArray(R"({"requests": {"turn/start": {"async": true, "result": {"turn": {"id": "t1"}},
      "after": [{"out": {"method": "turn/started", "params": {"turn": {"id": "t1"}}}}, {"gate": "finish"},
                {"out": {"method": "turn/completed", "params": {"turn": {"id": "t1"}}}}]}}})"));
    app->setEngineKind(EngineKind::appServer);
    const Repository repo = addFolder(QStringLiteral("alpha"));
    auto view = makeView();
    const auto showNew = [&] {
        const auto session = app->createSession(repo, false, true);
        EXPECT_EQ(view->detail()->shownSessionID(), session->id());
        EXPECT_TRUE(test::waitUntil([&] { return session->appServer() && session->appServer()->processId() > 0; }));
        return session;
    };
    const auto liveAgents = [&] {
        int live = 0;
        for (const test::FakeAgentRun &run : fake.runs())
            live += run.process().alive() ? 1 : 0;
        return live;
    };

    // The first session runs a turn, then the user clicks through six more.
    const auto busy = showNew();
    busy->send(QStringLiteral("long job"), {}, QString::fromLatin1(testKey), test::FakeAgent::executable());
    ASSERT_TRUE(test::waitUntil([&] { return busy->turnPhase() == ChatSession::TurnPhase::waitingForModel; }));
    const qint64 busyAgent = busy->appServer()->processId();
    QList<std::shared_ptr<ChatSession>> shown;
    for (int i = 0; i < 6; ++i)
        shown.push_back(showNew());

    // The three shown last keep their agents; the running turn keeps its own.
    for (int i = 0; i < shown.size(); ++i)
        EXPECT_EQ(shown[i]->appServer() != nullptr, i >= 3) << "session " << i;
    EXPECT_EQ(busy->status(), SessionStatus::running);
    EXPECT_EQ(busy->appServer()->processId(), busyAgent);
    EXPECT_TRUE(test::waitUntil([&] { return liveAgents() == 4; }, quelvar::test::waitCeilingMs)) << liveAgents();

    // Once its turn is over, the busy session is the idle one shown longest ago.
    fake.openGate(QStringLiteral("finish"));
    ASSERT_TRUE(test::waitUntil([&] { return busy->status() == SessionStatus::idle; }, quelvar::test::waitCeilingMs));
    EXPECT_TRUE(test::waitUntil([&] { return busy->appServer() == nullptr; }));
    EXPECT_TRUE(test::waitUntil([&] { return liveAgents() == 3; }, quelvar::test::waitCeilingMs)) << liveAgents();
    for (int i = 3; i < shown.size(); ++i)
        EXPECT_TRUE(shown[i]->appServer()) << "session " << i;
}
