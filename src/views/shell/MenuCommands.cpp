/*
 * Turns menu items and their shortcuts into calls on the application model or messages to the
 * views. The constructor builds the actions, installInto() places them in a menu bar, and
 * updateEnabled() keeps them in step with the model's route and selection and with the updater.
 * New, fork and delete work through the model, while palette, rename and sidebar only send a
 * signal that a listening view acts on. The handlers test their conditions again, so a direct call
 * is held to them too.
 */
#include "views/shell/MenuCommands.h"

#include "state/AppModel.h"
#include "state/AppUpdater.h"
#include "state/ChatSession.h"
#include "views/shell/InAppNotifications.h"
#include "views/shell/QuitRequest.h"
#include "views/shell/SessionDeletion.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

namespace quelvar {

namespace {

// Adds an action to each window when it is first shown, so its shortcut
// works in that window too. Popups and tooltips take no part: they are no
// windows of their own, and a menu would list the action as an item.
class ActionInEveryWindow final : public QObject {
public:
    // The action is the parent, so this filter goes away with it and m_action cannot dangle.
    explicit ActionInEveryWindow(QAction *action) : QObject(action), m_action(action)
    {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The application-wide filter sees events of plain objects too, so the widget test must
        // come before the cast below.
        if (event->type() != QEvent::Show || !watched->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        // Qt makes a window-modal message box a Qt::Sheet.
        const Qt::WindowType type = widget->windowType();
        if (widget->isWindow() && (type == Qt::Window || type == Qt::Dialog || type == Qt::Sheet) &&
            !widget->actions().contains(m_action))
            widget->addAction(m_action);
        // False lets the show event carry on to the window; true would swallow it.
        return false;
    }

private:
    QAction *m_action;
};

} // namespace

// The actions are children of this object. They must all exist before updateEnabled() runs, since
// it uses them without null checks.
MenuCommands::MenuCommands(AppModel &app, AppUpdater *updater, QObject *parent)
    : QObject(parent), m_app(app), m_updater(updater)
{
    m_checkForUpdates = makeAction(QStringLiteral("Check for Updates…"), &MenuCommands::checkForUpdates);
    m_newSession = makeAction(QStringLiteral("New Session"), &MenuCommands::newSession);
    m_newSession->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    m_openRepository = makeAction(QStringLiteral("Open Repository…"), &MenuCommands::openRepository);
    m_openRepository->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    m_commandPalette = makeAction(QStringLiteral("Command Palette…"), &MenuCommands::toggleCommandPalette);
    m_commandPalette->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P));
    m_renameSession = makeAction(QStringLiteral("Rename Session"), &MenuCommands::renameSession);
    m_renameSession->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    m_forkSession = makeAction(QStringLiteral("Fork Session"), &MenuCommands::forkSession);
    m_forkSession->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F));
    m_deleteSession = makeAction(QStringLiteral("Delete Session"), &MenuCommands::deleteSession);
    m_deleteSession->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Delete));
    m_toggleSidebar = makeAction(QStringLiteral("Hide Sidebar"), &MenuCommands::toggleSidebar);
    m_toggleSidebar->setShortcut(QKeySequence(Qt::Key_F9));

    m_settings = new QAction(QStringLiteral("Settings…"), this);
    m_settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    // On macOS, Qt uses the menu roles to move settings, quit and about into the application menu.
    m_settings->setMenuRole(QAction::PreferencesRole);
    // The callback is looked up when the action fires, so it can be set after construction; while
    // it is empty, the item does nothing.
    connect(m_settings, &QAction::triggered, this, [this] {
        if (openSettings)
            openSettings();
    });
    m_quit = new QAction(QStringLiteral("Quit Quelvar"), this);
    m_quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    m_quit->setMenuRole(QAction::QuitRole);
    connect(m_quit, &QAction::triggered, this, [] { QuitRequest::ask(); });
    m_about = new QAction(QStringLiteral("About Quelvar"), this);
    m_about->setMenuRole(QAction::AboutRole);
    connect(m_about, &QAction::triggered, this, [this] {
        if (showAbout)
            showAbout();
    });

    // These signals cover what updateEnabled() reads from the model: the route, the selected ID
    // and the session list it refers to.
    connect(&m_app, &AppModel::routeChanged, this, &MenuCommands::updateEnabled);
    connect(&m_app, &AppModel::selectedSessionIDChanged, this, &MenuCommands::updateEnabled);
    connect(&m_app, &AppModel::sessionsChanged, this, &MenuCommands::updateEnabled);
    if (m_updater)
        connect(m_updater, &AppUpdater::canCheckForUpdatesChanged, this, &MenuCommands::updateEnabled);
    // The signals report only later changes, so the starting state is set here.
    updateEnabled();
}

QAction *MenuCommands::makeAction(const QString &title, void (MenuCommands::*command)())
{
    auto *action = new QAction(title, this);
    connect(action, &QAction::triggered, this, command);
    return action;
}

// The menus hold the same action objects the commands update, so a new title or enabled state
// shows without rebuilding a menu.
void MenuCommands::installInto(QMenuBar *menuBar)
{
    QMenu *file = menuBar->addMenu(QStringLiteral("&File"));
    file->addAction(m_newSession);
    file->addAction(m_openRepository);
    file->addSeparator();
    file->addAction(m_commandPalette);
    file->addSeparator();
    file->addAction(m_settings);
    file->addSeparator();
    file->addAction(m_quit);

    QMenu *view = menuBar->addMenu(QStringLiteral("&View"));
    view->addAction(m_toggleSidebar);

    QMenu *session = menuBar->addMenu(QStringLiteral("&Session"));
    session->addAction(m_renameSession);
    session->addAction(m_forkSession);
    session->addSeparator();
    session->addAction(m_deleteSession);

    QMenu *help = menuBar->addMenu(QStringLiteral("&Help"));
    help->addAction(m_about);
    help->addAction(m_checkForUpdates);

    // The quit goes through the windows' close requests as from the menu
    // (QCoreApplication::quit asks each window to close), so the arena may
    // still ask before it goes, and carries the quit on after the answer.
    if (!m_quit->findChild<ActionInEveryWindow *>(QString(), Qt::FindDirectChildrenOnly))
        new ActionInEveryWindow(m_quit);
}

// A disabled action ignores its shortcut as well as its menu item. On the main route with nothing
// selected, New Session is enabled but rename, fork and delete are not. Settings, quit and about
// are left alone, so they work on every route.
void MenuCommands::updateEnabled()
{
    const bool main = m_app.route() == AppModel::Route::main;
    const bool selected = main && m_app.selectedSession() != nullptr;
    m_checkForUpdates->setEnabled(m_updater && m_updater->canCheckForUpdates());
    m_newSession->setEnabled(main);
    m_openRepository->setEnabled(main);
    m_commandPalette->setEnabled(main);
    m_toggleSidebar->setEnabled(main);
    m_renameSession->setEnabled(selected);
    m_forkSession->setEnabled(selected);
    m_deleteSession->setEnabled(selected);
}

void MenuCommands::checkForUpdates()
{
    if (m_updater && m_updater->canCheckForUpdates())
        m_updater->checkForUpdates();
}

// Picks the repository in order: that of the selected session, then the first in the model's list,
// then one chosen in the folder dialog. With repositories A and B listed and a session of B
// selected, the new session goes to B; with none selected, to A.
void MenuCommands::newSession()
{
    if (m_app.route() != AppModel::Route::main)
        return;
    std::optional<Repository> repository;
    if (const auto selected = m_app.selectedSession())
        repository = selected->repo();
    else if (!m_app.repositories().isEmpty())
        repository = m_app.repositories().constFirst();
    else
        return openRepository();
    // The optional is filled here, because the branch without a repository has already returned.
    m_app.createSession(*repository, m_app.isolateSessions(), true);
}

void MenuCommands::openRepository()
{
    if (m_app.route() != AppModel::Route::main)
        return;
    // The folder dialog is modal: the commands, or the main route, may be
    // gone by the time it returns.
    QPointer<MenuCommands> self(this);
    // Taken before the dialog, so the model can be reached afterwards without touching this
    // object, which may be deleted by then.
    AppModel &app = m_app;
    const auto repository = app.addRepositoryViaPanel();
    // An empty result, as when no folder was chosen, ends the command without a session.
    if (!self || !repository || app.route() != AppModel::Route::main)
        return;
    app.createSession(*repository, app.isolateSessions(), true);
}

void MenuCommands::toggleCommandPalette()
{
    if (m_app.route() == AppModel::Route::main)
        InAppNotifications::center().postToggleCommandPalette();
}

// Only asks for the change. The main view flips the sidebar and reports back through
// setSidebarShown(), so the title follows the real state.
void MenuCommands::toggleSidebar()
{
    if (m_app.route() == AppModel::Route::main)
        emit sidebarToggleRequested();
}

// The title names what the next click does: a visible sidebar gives "Hide Sidebar".
void MenuCommands::setSidebarShown(bool shown)
{
    m_toggleSidebar->setText(shown ? QStringLiteral("Hide Sidebar") : QStringLiteral("Show Sidebar"));
}

void MenuCommands::renameSession()
{
    if (m_app.route() != AppModel::Route::main || !m_app.selectedSession())
        return;
    // The ID is dereferenced unchecked, which relies on the test above: a selected session implies
    // a selected ID.
    InAppNotifications::center().postRenameSession(*m_app.selectedSessionID());
}

void MenuCommands::forkSession()
{
    if (m_app.route() != AppModel::Route::main)
        return;
    // The whole entry list is handed over, so the branch is made from the full session, not from a
    // point within it.
    if (const auto selected = m_app.selectedSession())
        m_app.branch(*selected, selected->entries(), QStringLiteral("fork"));
}

void MenuCommands::deleteSession()
{
    if (m_app.route() != AppModel::Route::main)
        return;
    if (const auto selected = m_app.selectedSession()) {
        // The parent need not be a widget. Without one, the active window is used, and that is
        // null when no window of the application has the focus.
        auto *window = qobject_cast<QWidget *>(parent());
        requestSessionDelete(m_app, selected, window ? window->window() : QApplication::activeWindow());
    }
}

} // namespace quelvar
