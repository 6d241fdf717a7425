#pragma once

#include <QMainWindow>

class QMessageBox;

namespace quelvar {

class AppModel;
class AppUpdater;
class MenuCommands;
class RootView;

// The application's main window: the menu commands and the root view, which
// shows onboarding or the main screen.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int minimumWidth = 980;
    static constexpr int minimumHeight = 640;
    static constexpr int defaultWidth = 1200;
    static constexpr int defaultHeight = 780;
    // The longest the model's deferred start-up work waits for the first
    // paint.
    static constexpr int deferredStartupCeilingMs = 3000;

    // `updater` may be null (no update checks).
    MainWindow(AppModel &app, AppUpdater *updater, QWidget *parent = nullptr);

    AppModel &app() const { return m_app; }
    AppUpdater *updater() const { return m_updater; }
    MenuCommands &commands() const { return *m_commands; }
    RootView &root() const { return *m_root; }

    // Brings the window to the front.
    // `activationToken`: the one a notification click came with, if any.
    void bringToFront(const QString &activationToken = {});
    // The About box, window-modal over this window; it deletes itself when closed.
    QMessageBox *showAbout();

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    AppModel &m_app;
    AppUpdater *m_updater;
    MenuCommands *m_commands;
    RootView *m_root;
    bool m_painted = false;
};

} // namespace quelvar
