#include "views/MainWindow.h"

#include "state/AppUpdater.h"
#include "views/MenuCommands.h"
#include "views/UpdateCheckResult.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>

namespace quelvar {

MainWindow::MainWindow(AppModel &app, AppUpdater *updater, QWidget *parent)
    : QMainWindow(parent), m_app(app), m_updater(updater), m_commands(new MenuCommands(app, updater, this))
{
    setWindowTitle(QStringLiteral("Quelvar"));
    setObjectName(QStringLiteral("mainWindow"));
    auto *label = new QLabel(QStringLiteral("Quelvar"), this);
    label->setAlignment(Qt::AlignCenter);
    QFont font = label->font();
    font.setPointSize(font.pointSize() * 2);
    label->setFont(font);
    setCentralWidget(label);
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
