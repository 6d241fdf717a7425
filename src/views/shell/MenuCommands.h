#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

class QAction;
class QMenuBar;

namespace quelvar {

class AppModel;
class AppUpdater;

// The application's menu commands and their enabling rules. Every command
// acts on the application model; items follow the route, the selection and
// the session list as they change, and "Check for Updates…" follows only the
// update controller.
//
// Shortcuts use Control as their modifier, except where that would take a
// standard text-editing key: the command palette moves off Control-K (a line
// editor's kill-to-end) to Control-Shift-P, and Delete Session off
// Control-Backspace (delete a word) to Control-Shift-Delete. Hide Sidebar /
// Show Sidebar is F9 alone, without a modifier.
//
// Quit's shortcut works in every window of the application, not only over
// the menus: see installInto().
class MenuCommands : public QObject {
    Q_OBJECT
public:
    // `updater` may be null: then "Check for Updates…" stays disabled.
    MenuCommands(AppModel &app, AppUpdater *updater, QObject *parent = nullptr);

    // Adds the File, View, Session and Help menus, and gives every window
    // shown from then on (a sheet, a message box, the settings window) the
    // Quit action, so that Ctrl+Q asks to quit wherever the keyboard is: a
    // window-modal sheet blocks the main window, and the menus' shortcuts
    // with it. A focused terminal still keeps Ctrl+Q for its shell.
    void installInto(QMenuBar *menuBar);

    // Opens the settings window; set by the application entry.
    std::function<void()> openSettings;
    // Shows the application's About box; set by the window.
    std::function<void()> showAbout;

    // The commands, also for the command palette.
    void checkForUpdates();
    void newSession();
    void openRepository();
    void toggleCommandPalette();
    void renameSession();
    void forkSession();
    void deleteSession();
    // Asks the main view to hide or show its sidebar.
    void toggleSidebar();

    QAction *checkForUpdatesAction() const { return m_checkForUpdates; }
    QAction *newSessionAction() const { return m_newSession; }
    QAction *openRepositoryAction() const { return m_openRepository; }
    QAction *commandPaletteAction() const { return m_commandPalette; }
    QAction *renameSessionAction() const { return m_renameSession; }
    QAction *forkSessionAction() const { return m_forkSession; }
    QAction *deleteSessionAction() const { return m_deleteSession; }
    QAction *toggleSidebarAction() const { return m_toggleSidebar; }
    QAction *settingsAction() const { return m_settings; }
    QAction *quitAction() const { return m_quit; }
    QAction *aboutAction() const { return m_about; }

    // The main view tells whether its sidebar shows; the item's title
    // follows ("Hide Sidebar" / "Show Sidebar").
    void setSidebarShown(bool shown);

signals:
    void sidebarToggleRequested();

private:
    void updateEnabled();
    QAction *makeAction(const QString &title, void (MenuCommands::*command)());

    AppModel &m_app;
    QPointer<AppUpdater> m_updater;
    QAction *m_checkForUpdates;
    QAction *m_newSession;
    QAction *m_openRepository;
    QAction *m_commandPalette;
    QAction *m_renameSession;
    QAction *m_forkSession;
    QAction *m_deleteSession;
    QAction *m_toggleSidebar;
    QAction *m_settings;
    QAction *m_quit;
    QAction *m_about;
};

} // namespace quelvar
