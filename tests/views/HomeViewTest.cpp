/*
 * Checks the page shown while no session is selected, and the repository cards on it. Each test
 * changes the shared `app` or sends input to a widget, then reads the widgets back, so it is also
 * checked that a page already built follows the model. Tests of the page alone build it with
 * makeHome(), tests of a card's path or look build a single card, and one test goes through the
 * whole MainView to see what session a press starts. Session creation is followed by waits where
 * Git works in the background, while pointer events are delivered synchronously and can be checked
 * on the next line.
 */
#include "ShellFixture.h"

#include "LineSpacing.h"
#include "ShadowWatch.h"

#include "state/ChatSession.h"
#include "support/TempGitRepo.h"
#include "views/shell/ChatDetailView.h"
#include "views/shell/HomeView.h"
#include "views/shell/RepoCard.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>

using namespace quelvar;

namespace {

class HomeViewTest : public test::ShellFixture {
protected:
    HomeViewTest() { app->setSelectedSessionID(std::nullopt); }

    // The caller owns the page and must let it go before the fixture's `app`, which context()
    // hands to it.
    std::unique_ptr<HomeView> makeHome()
    {
        auto home = std::make_unique<HomeView>(context());
        home->resize(760, 700);
        home->show();
        return home;
    }
    // The pointer comes over the card (Enter) or leaves it.
    static void hover(RepoCard &card, QEvent::Type type)
    {
        if (type == QEvent::Enter) {
            // Enter needs its own event class, because a widget's enterEvent() takes a QEnterEvent
            // with positions; a plain QEvent does for Leave. sendEvent() returns after the card
            // has handled the event and takes no ownership, so an event on the stack is enough.
            QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), card.mapToGlobal(QPointF(10, 10)));
            QCoreApplication::sendEvent(&card, &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QCoreApplication::sendEvent(&card, &leave);
        }
    }
    static QStringList cardNames(const HomeView &home)
    {
        QStringList names;
        for (const RepoCard *card : home.cards())
            names << card->repository().name;
        return names;
    }
};

} // namespace

TEST_F(HomeViewTest, RecentRepositoriesAreTheFirstFiveOfTheList)
{
    auto home = makeHome();
    // isVisibleTo() asks whether the section would show with the page, so the answer does not hang
    // on the window really being on screen.
    EXPECT_FALSE(home->recentSection()->isVisibleTo(home.get()));
    EXPECT_TRUE(home->openRepositoryButton()->isVisibleTo(home.get()));
    ASSERT_EQ(home->hints().size(), 2);
    EXPECT_EQ(home->hints()[0]->keys(), QStringLiteral("Ctrl+N"));
    EXPECT_EQ(home->hints()[0]->label(), QStringLiteral("New session"));
    EXPECT_EQ(home->hints()[1]->keys(), QStringLiteral("Ctrl+O"));
    EXPECT_EQ(home->hints()[1]->label(), QStringLiteral("Open repository"));

    // Seven is two more than the page shows. The expected names come from the app's own list, so
    // the test does not depend on where a new repository is inserted.
    for (int i = 1; i <= 7; ++i)
        addFolder(QStringLiteral("repo-%1").arg(i));
    EXPECT_TRUE(home->recentSection()->isVisibleTo(home.get()));
    QStringList expected;
    for (const Repository &r : app->repositories().mid(0, 5))
        expected << r.name;
    EXPECT_EQ(cardNames(*home), expected);
    EXPECT_EQ(home->cards().first()->accessibleName(), QStringLiteral("New session in ") + expected.first());
}

TEST_F(HomeViewTest, OpenRepositoryCreatesASessionOnlyForAChosenFolder)
{
    auto home = makeHome();
    // No answer stands for a cancelled picker. The count proves that the picker was opened, so the
    // empty lists below are not just a click that missed.
    picker->answer = std::nullopt;
    QTest::mouseClick(home->openRepositoryButton(), Qt::LeftButton);
    EXPECT_EQ(picker->asked, 1);
    EXPECT_TRUE(app->sessions().isEmpty());
    EXPECT_TRUE(app->repositories().isEmpty());

    picker->answer = newFolder(QStringLiteral("chosen"));
    QTest::mouseClick(home->openRepositoryButton(), Qt::LeftButton);
    ASSERT_EQ(app->sessions().size(), 1);
    EXPECT_EQ(app->sessions().first()->repo().name, QStringLiteral("chosen"));
}

TEST_F(HomeViewTest, RuntimeWarningOnlyWhileTheAgentIsMissing)
{
    auto home = makeHome();
    // One page goes through all three states, with `ready` after `unavailable`, so the warning
    // must also go away again.
    const std::pair<AppModel::RuntimeStatus, bool> cases[] = {
        {AppModel::RuntimeStatus::checking, false},
        {AppModel::RuntimeStatus::unavailable, true},
        {AppModel::RuntimeStatus::ready, false},
    };
    for (const auto &[status, shown] : cases) {
        app->setRuntimeStatus(status);
        EXPECT_EQ(home->runtimeWarning()->isVisibleTo(home.get()), shown) << int(status);
    }
}

TEST_F(HomeViewTest, LongPathKeepsItsFolderName)
{
    QString path = newFolder(QStringLiteral("outer"));
    // Each level adds 28 characters, so the eight add 224, far more than a card 360 wide can show.
    for (int i = 0; i < 8; ++i)
        path += QStringLiteral("/a-rather-long-folder-name-%1").arg(i);
    path += QStringLiteral("/project-at-the-end");
    QDir().mkpath(path);
    const Repository repo = app->addRepository(path);
    RepoCard card(repo);
    card.resize(360, card.sizeHint().height());
    const QString shown = card.shownPath();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("project-at-the-end"))) << shown.toStdString();
    // With the end checked above, this leaves the cut in the middle of the path.
    EXPECT_TRUE(shown.startsWith(repo.displayPath().left(3))) << shown.toStdString();
}

TEST_F(HomeViewTest, ACardStartsAnIsolatedSessionByClickOrKey)
{
    test::TempGitRepo git;
    app->addRepository(git.path());
    app->setIsolateSessions(true);
    MainView view(context());
    view.resize(1100, 720);
    view.show();
    HomeView *home = view.detail()->homeView();
    ASSERT_TRUE(home);
    ASSERT_EQ(home->cards().size(), 1);

    QTest::mouseClick(home->cards().first(), Qt::LeftButton);
    ASSERT_EQ(app->sessions().size(), 1);
    const auto session = app->sessions().first();
    EXPECT_EQ(view.detail()->shownSessionID(), session->id());
    // The session is already on screen at this point; its worktree follows later, so it has to be
    // waited for.
    ASSERT_TRUE(test::waitUntil([&] { return session->worktreePath().has_value(); }, quelvar::test::waitCeilingMs));
    EXPECT_NE(*session->worktreePath(), git.path()) << "in its own worktree";

    // Return and Space press a focused card too.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
        app->setIsolateSessions(false);
        // Clearing the selection brings the home page back in place of the session just made. The
        // page is asked for again, as the earlier pointer may not outlive that change.
        app->setSelectedSessionID(std::nullopt);
        HomeView *again = view.detail()->homeView();
        ASSERT_TRUE(again);
        const int before = app->sessions().size();
        again->cards().first()->setFocus();
        QTest::keyClick(again->cards().first(), key);
        // The result is dropped on purpose: the assertion after it reports a timeout with both
        // counts.
        test::waitUntil([&] { return app->sessions().size() == before + 1; });
        ASSERT_EQ(app->sessions().size(), before + 1);
        EXPECT_FALSE(app->sessions().first()->workspacePreparationInProgress());
    }
}

TEST_F(HomeViewTest, CardHoverEasesInAndOut)
{
    const Repository repo = addFolder(QStringLiteral("alpha"));
    RepoCard card(repo);
    card.resize(360, card.sizeHint().height());
    card.show();
    // The local name hides the fixture's function, so the call inside has to be qualified.
    auto hover = [&](QEvent::Type type) { HomeViewTest::hover(card, type); };

    // Motion off: the look changes at once.
    hover(QEvent::Enter);
    EXPECT_EQ(card.hoverProgress(), 1.0);
    hover(QEvent::Leave);
    EXPECT_EQ(card.hoverProgress(), 0.0);

    // Motion on: it eases in over 0.12 s, and out again from where it is.
    Motion::setEnabled(true);
    QElapsedTimer timer;
    timer.start();
    hover(QEvent::Enter);
    EXPECT_LT(card.hoverProgress(), 1.0) << "not at once";
    EXPECT_TRUE(test::waitUntil([&] { return card.hoverProgress() == 1.0; }));
    // The limit is a little under the 120 ms of the animation, to allow for timer granularity. The
    // clock starts before the pointer enters, so a slow machine can only lengthen the measured
    // time.
    EXPECT_GE(timer.elapsed(), 100);
    hover(QEvent::Leave);
    EXPECT_GT(card.hoverProgress(), 0.0);
    EXPECT_TRUE(test::waitUntil([&] { return card.hoverProgress() == 0.0; }));
    // The switch is global to the process, so it is put back for the tests that follow. The checks
    // above are all EXPECTs, which do not return early, so a failed one still gets here.
    Motion::setEnabled(false);
}

// A card lies on a faint black shadow, and on a deeper one under the pointer.
TEST_F(HomeViewTest, ACardsShadowDeepensUnderThePointer)
{
    const Repository repo = addFolder(QStringLiteral("alpha"));
    RepoCard card(repo);
    card.resize(360, card.sizeHint().height());
    card.show();
    struct Case {
        const char *state;
        QEvent::Type pointer;
        qreal opacity, radius, down;
    };
    // Hovered comes first, so the second case checks that the shadow returns to its resting look
    // after the pointer leaves.
    const Case cases[] = {{"hovered", QEvent::Enter, 0.08, 10, 4}, {"at rest", QEvent::Leave, 0.04, 6, 2}};
    test::ShadowWatch watch;
    for (const Case &c : cases) {
        hover(card, c.pointer);
        const auto shadows = watch.paintedBy(&card);
        ASSERT_EQ(shadows.size(), 1u) << c.state;
        EXPECT_EQ(shadows[0].color.rgb(), QColor(Qt::black).rgb()) << c.state;
        // The tolerance covers an alpha rounded to 8 bits: 0.08 becomes 20/255, about 0.0784,
        // which is 0.0016 off.
        EXPECT_NEAR(shadows[0].color.alphaF(), c.opacity, 0.003) << c.state;
        EXPECT_EQ(shadows[0].radius, c.radius) << c.state;
        EXPECT_EQ(shadows[0].offsetY, c.down) << c.state;
    }
}

TEST_F(HomeViewTest, TheIntroductionsLinesLieTwoApart)
{
    auto home = makeHome();
    QLabel *intro = test::labelShowing(*home, QStringLiteral("Pick a repository and describe a task."));
    ASSERT_TRUE(intro);
    // The helper gives nothing when the text does not break into two lines, and that fails here
    // too. With a line spacing of 16, for example, the second line must add 18 to the label's
    // height.
    EXPECT_EQ(test::extraLineSpacing(*intro), std::optional<int>(2));
}
