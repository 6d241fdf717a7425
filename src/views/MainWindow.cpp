/*
 * Assembles the main window around one shared MenuCommands object, which both the root view and
 * the menu bar use. It is created before the root view because the shell context carries it.
 */
#include "views/MainWindow.h"

#include "state/AppUpdater.h"
#include "views/MenuCommands.h"
#include "views/UpdateCheckResult.h"
#include "views/shell/RootView.h"

#include <QCoreApplication>
#include <QMenuBar>
#include <QMessageBox>

namespace quelvar {

MainWindow::MainWindow(AppModel &app, AppUpdater *updater, QWidget *parent)
    : QMainWindow(parent), m_app(app), m_updater(updater), m_commands(new MenuCommands(app, updater, this)), m_root(nullptr)
{
    setWindowTitle(QStringLiteral("Quelvar"));
    setObjectName(QStringLiteral("mainWindow"));
    m_root = new RootView(ShellContext{app, updater, m_commands}, MainViewParts::standard(), this);
    setCentralWidget(m_root);
    setMinimumSize(minimumWidth, minimumHeight);
    resize(defaultWidth, defaultHeight);

    m_commands->installInto(menuBar());
    m_commands->showAbout = [this] {
        QMessageBox::about(this, QStringLiteral("About Quelvar"),
                           QStringLiteral("Quelvar %1").arg(QCoreApplication::applicationVersion()));
    };
    // The updater may be null, and then no check results are shown. Passing this window as context
    // ends the connection when it is destroyed.
    if (m_updater) {
        connect(m_updater, &AppUpdater::userCheckFinished, this,
                [this](const std::optional<UpdateInfo> &update, const QString &error) {
                    showUpdateCheckResult(this, QCoreApplication::applicationVersion(), update, error);
                });
    }
}

void MainWindow::bringToFront()
{
    // show() alone would leave a minimised window minimised. Raising and activating come last,
    // since a hidden window cannot take the focus.
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

} // namespace quelvar
