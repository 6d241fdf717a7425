/*
 * Checks the menu actions against the application model: when they are enabled, and what
 * triggering them does to sessions, repositories and the notification centre. The fixture supplies
 * the model along with a folder picker, a storage and an updater that record what was asked of
 * them. A test changes the model or the updater, then reads the action at once without running the
 * event loop, so the enabled state has to follow each change directly. The shortcut test triggers
 * nothing and only compares key sequences.
 */
#include "views/shell/MenuCommands.h"

#include "AppModelFixture.h"
#include "views/shell/InAppNotifications.h"

#include <QAction>
#include <QSignalSpy>

using namespace quelvar;

namespace {

// Groups the actions by what enables them: routeItems need the main route, sessionItems need a
// listed, selected session as well. The update check is in neither group because it depends on the
// updater alone.
class MenuCommandsTest : public test::AppModelFixture {
protected:
    // Initialised after the base class but before SetUp, so the fixture's constructor must already
    // have made app and updater.
    MenuCommands commands{*app, updater.get()};

    QList<QAction *> routeItems() const
    {
        return {commands.newSessionAction(), commands.openRepositoryAction(), commands.commandPaletteAction()};
    }
    QList<QAction *> sessionItems() const
    {
        return {commands.renameSessionAction(), commands.forkSessionAction(), commands.deleteSessionAction()};
    }
};

} // namespace

TEST_F(MenuCommandsTest, ItemsFollowRouteAndSelection)
{
    const Repository repo = addFolder(QStringLiteral("alpha"));
    const auto session = app->createSession(repo, false, true);
    app->setSelectedSessionID(std::nullopt);

    struct Case {
        AppModel::Route route;
        bool selected;
        bool routeEnabled;
        bool sessionEnabled;
    };
    const Case cases[] = {
        {AppModel::Route::onboarding, true, false, false},
        {AppModel::Route::onboarding, false, false, false},
        {AppModel::Route::main, false, true, false},
        {AppModel::Route::main, true, true, true},
    };
    for (const Case &c : cases) {
        app->setRoute(c.route);
        app->setSelectedSessionID(c.selected ? std::optional(session->id()) : std::nullopt);
        for (QAction *a : routeItems())
            EXPECT_EQ(a->isEnabled(), c.routeEnabled) << a->text().toStdString();
        for (QAction *a : sessionItems())
            EXPECT_EQ(a->isEnabled(), c.sessionEnabled) << a->text().toStdString();
        // Stays enabled in all four cases, the onboarding ones included, because neither route nor
        // selection counts for it.
        EXPECT_TRUE(commands.checkForUpdatesAction()->isEnabled());
    }

    // A selection that names no listed session enables nothing.
    app->setSelectedSessionID(QUuid::createUuid());
    EXPECT_FALSE(commands.deleteSessionAction()->isEnabled());
    // The list changing under the selection is followed too.
    app->setSelectedSessionID(session->id());
    // The selected id is left as it was and only the list is emptied, so the actions must react to
    // the list as well as to the selection.
    app->setSessions({});
    EXPECT_FALSE(commands.renameSessionAction()->isEnabled());
}

TEST_F(MenuCommandsTest, CheckForUpdatesFollowsOnlyTheUpdater)
{
    app->setRoute(AppModel::Route::onboarding);
    EXPECT_TRUE(commands.checkForUpdatesAction()->isEnabled());
    manualUpdater.setCanCheck(false);
    EXPECT_FALSE(commands.checkForUpdatesAction()->isEnabled());
    // QAction ignores trigger() while disabled, so the count below stays at 0.
    commands.checkForUpdatesAction()->trigger();
    EXPECT_EQ(manualUpdater.userChecks, 0);
    manualUpdater.setCanCheck(true);
    commands.checkForUpdatesAction()->trigger();
    EXPECT_EQ(manualUpdater.userChecks, 1);

    // A null updater is allowed and leaves the action disabled.
    MenuCommands withoutUpdater(*app, nullptr);
    EXPECT_FALSE(withoutUpdater.checkForUpdatesAction()->isEnabled());
}

TEST_F(MenuCommandsTest, NewSessionPicksItsRepository)
{
    // No repository, no selection: the folder panel; cancelled, nothing.
    commands.newSessionAction()->trigger();
    // The picker has no answer set yet, which acts as a cancelled panel: it was asked once and no
    // session came of it.
    EXPECT_EQ(picker->asked, 1);
    EXPECT_TRUE(app->sessions().isEmpty());

    // The first registered repository.
    const Repository beta = addFolder(QStringLiteral("beta"));
    const Repository alpha = addFolder(QStringLiteral("alpha")); // listed first
    app->setSelectedSessionID(std::nullopt);
    commands.newSessionAction()->trigger();
    ASSERT_EQ(app->sessions().size(), 1);
    // Beta was added first, but the list puts alpha ahead of it, and the list decides.
    EXPECT_EQ(app->sessions().first()->repo().id, alpha.id);
    // Still 1: with a repository at hand the panel is not opened.
    EXPECT_EQ(picker->asked, 1);

    // The selected session's repository, even once it left the list.
    const auto onBeta = app->createSession(beta, false, true);
    app->removeRepository(beta);
    commands.newSessionAction()->trigger();
    // The session on alpha, onBeta and the new one. Removing the repository took no session away,
    // and the newest session stands first.
    ASSERT_EQ(app->sessions().size(), 3);
    EXPECT_EQ(app->sessions().first()->repo().id, beta.id);
    EXPECT_EQ(app->selectedSessionID(), app->sessions().first()->id());
}

TEST_F(MenuCommandsTest, OpenRepositoryStartsASessionInTheChosenFolder)
{
    commands.openRepositoryAction()->trigger();
    EXPECT_TRUE(app->sessions().isEmpty());

    const Repository known = addFolder(QStringLiteral("known"));
    // The trailing slash makes the path differ as text from the stored one. It must still be
    // recognised as the known folder, so the number of repositories stays at 1.
    picker->answer = known.path + QLatin1Char('/');
    commands.openRepositoryAction()->trigger();
    ASSERT_EQ(app->sessions().size(), 1);
    EXPECT_EQ(app->sessions().first()->repo().id, known.id);
    EXPECT_EQ(app->repositories().size(), 1);

    // An unknown folder is registered first and then gets its session, which again stands first in
    // the list.
    picker->answer = newFolder(QStringLiteral("fresh"));
    commands.openRepositoryAction()->trigger();
    EXPECT_EQ(app->repositories().size(), 2);
    EXPECT_EQ(app->sessions().first()->repo().name, QStringLiteral("fresh"));
}

TEST_F(MenuCommandsTest, SessionCommandsActOnTheSelectedSession)
{
    const Repository repo = addFolder(QStringLiteral("alpha"));
    const auto first = app->createSession(repo, false, true);
    first->setTitle(QStringLiteral("Parser"));
    const auto second = app->createSession(repo, false, true);
    app->setSelectedSessionID(first->id());

    // Rename and the palette go out as signals of the shared notification centre, so the spies
    // take the place of the views that listen. The rename signal carries the session's id as its
    // first argument.
    QSignalSpy rename(&InAppNotifications::center(), &InAppNotifications::renameSession);
    QSignalSpy palette(&InAppNotifications::center(), &InAppNotifications::toggleCommandPalette);
    commands.renameSessionAction()->trigger();
    ASSERT_EQ(rename.count(), 1);
    EXPECT_EQ(rename.at(0).at(0).toUuid(), first->id());
    commands.commandPaletteAction()->trigger();
    EXPECT_EQ(palette.count(), 1);

    commands.forkSessionAction()->trigger();
    ASSERT_EQ(app->sessions().size(), 3);
    EXPECT_EQ(app->sessions().first()->title(), QStringLiteral("Parser (fork)"));
    EXPECT_EQ(app->selectedSessionID(), app->sessions().first()->id());

    // Forking moved the selection to the fork, so the original is selected again before deleting.
    app->setSelectedSessionID(first->id());
    commands.deleteSessionAction()->trigger();
    EXPECT_EQ(app->sessions().size(), 2);
    // The shared pointer held here keeps the session object alive after its deletion, so it can
    // still be compared and asked for its id.
    EXPECT_FALSE(app->sessions().contains(first));
    EXPECT_EQ(storage->deleted, QList<QUuid>{first->id()});

    // On the onboarding route a triggered command does nothing.
    app->setRoute(AppModel::Route::onboarding);
    app->setSelectedSessionID(second->id());
    // Called directly and not through the actions, where a disabled QAction would already stop
    // them. The methods therefore have to check the route themselves, as the second session is
    // listed and selected.
    commands.deleteSession();
    commands.renameSession();
    EXPECT_EQ(app->sessions().size(), 2);
    EXPECT_EQ(rename.count(), 1);
}

TEST_F(MenuCommandsTest, ShortcutsStayOffTextEditingKeys)
{
    const QKeySequence::StandardKey editing[] = {
        QKeySequence::SelectAll,     QKeySequence::DeleteStartOfWord, QKeySequence::DeleteEndOfWord,
        QKeySequence::DeleteEndOfLine, QKeySequence::DeleteCompleteLine, QKeySequence::Backspace,
        QKeySequence::Delete,        QKeySequence::Cut,               QKeySequence::Copy,
        QKeySequence::Paste,         QKeySequence::Undo,              QKeySequence::Redo,
        QKeySequence::MoveToStartOfLine, QKeySequence::MoveToEndOfLine, QKeySequence::Bold,
        QKeySequence::Italic,        QKeySequence::Underline,         QKeySequence::Find,
    };
    QList<QKeySequence> taken;
    // One standard key can have several bindings or none, depending on the platform, so this
    // collects what the running platform uses.
    for (QKeySequence::StandardKey key : editing)
        taken += QKeySequence::keyBindings(key);
    // Added by hand so that these three count as taken on every platform, whatever the standard
    // bindings are.
    taken += {QKeySequence(Qt::CTRL | Qt::Key_Backspace), QKeySequence(Qt::CTRL | Qt::Key_A),
              QKeySequence(Qt::CTRL | Qt::Key_K)};

    // The update check is left out, since it is not required to have a shortcut.
    const QList<QAction *> all = routeItems() + sessionItems();
    for (QAction *a : all) {
        EXPECT_FALSE(a->shortcut().isEmpty()) << a->text().toStdString();
        EXPECT_FALSE(taken.contains(a->shortcut())) << a->text().toStdString();
    }
    // The destructive command needs more than one modifier.
    const auto combo = commands.deleteSessionAction()->shortcut()[0];
    EXPECT_TRUE(combo.keyboardModifiers().testFlag(Qt::ShiftModifier));
    EXPECT_TRUE(combo.keyboardModifiers().testFlag(Qt::ControlModifier));
}
