#include "views/shell/MainWindow.h"

#include "state/AppModel.h"
#include "state/AppUpdater.h"
#include "views/shell/MenuCommands.h"
#include "views/shell/UpdateCheckResult.h"
#include "views/shell/RootView.h"

#include <QCoreApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QShowEvent>
#include <QTimer>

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
    if (m_updater) {
        connect(m_updater, &AppUpdater::userCheckFinished, this,
                [this](const std::optional<UpdateInfo> &update, const QString &error) {
                    showUpdateCheckResult(this, QCoreApplication::applicationVersion(), update, error);
                });
    }
}

// The model's start-up work that the first screen does not need waits until
// that screen has been drawn once.
void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (m_painted || event->spontaneous())
        return;
    m_app.holdDeferredStartup();
    m_root->installEventFilter(this);
    // A window that is never drawn (minimised at once, say) holds nothing up
    // for long.
    QTimer::singleShot(deferredStartupCeilingMs, &m_app, &AppModel::releaseDeferredStartup);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_root && event->type() == QEvent::Paint && !m_painted) {
        m_painted = true;
        m_root->removeEventFilter(this);
        // After this paint and the rest of the frame.
        QMetaObject::invokeMethod(&m_app, &AppModel::releaseDeferredStartup, Qt::QueuedConnection);
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::bringToFront()
{
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

} // namespace quelvar
