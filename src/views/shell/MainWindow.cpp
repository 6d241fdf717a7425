#include "views/shell/MainWindow.h"

#include "state/AppModel.h"
#include "platform/WindowSystem.h"
#include "state/AppUpdater.h"
#include "views/shell/MenuCommands.h"
#include "views/shell/UpdateCheckResult.h"
#include "views/components/QuelvarLogo.h"
#include "views/shell/RootView.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QPainter>
#include <QPixmap>
#include <QMenuBar>
#include <QMessageBox>
#include <QShowEvent>
#include <QTimer>

namespace quelvar {

namespace {
constexpr int aboutLogoSize = 64;
// Beside the About box's title: the title bar's buttons and margins.
constexpr int aboutTitleBarRoom = 140;
} // namespace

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
    m_commands->showAbout = [this] { showAbout(); };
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

QMessageBox *MainWindow::showAbout()
{
    // A child of this window, placed over it by the window manager or
    // compositor; wide enough that its title shows whole in a title bar the
    // toolkit draws itself, buttons included.
    auto *box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("About Quelvar"),
                                QStringLiteral("Quelvar %1").arg(QCoreApplication::applicationVersion()),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("about"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    const qreal ratio = devicePixelRatioF();
    QPixmap logo(QSize(aboutLogoSize, aboutLogoSize) * ratio);
    logo.setDevicePixelRatio(ratio);
    logo.fill(Qt::transparent);
    {
        QPainter p(&logo);
        QuelvarLogo::paint(p, QRectF(0, 0, aboutLogoSize, aboutLogoSize), false);
    }
    box->setIconPixmap(logo);
    QFont titleFont = box->font();
    titleFont.setBold(true);
    const int width = QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + aboutTitleBarRoom;
    if (auto *grid = qobject_cast<QGridLayout *>(box->layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
    box->open();
    return box;
}

void MainWindow::bringToFront(const QString &activationToken)
{
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    WindowSystem::activate(windowHandle(), activationToken);
}

} // namespace quelvar
