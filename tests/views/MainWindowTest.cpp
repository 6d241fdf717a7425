#include "views/shell/MainWindow.h"

#include "AppModelFixture.h"
#include "core/Uuid.h"
#include "platform/WindowSystem.h"
#include "support/EnvironmentWrites.h"
#include "views/shell/MenuCommands.h"
#include "views/settings/SettingsWindow.h"
#include "state/Notifier.h"
#include "views/shell/SidebarUpdateBanner.h"
#include "support/Wait.h"
#include "theme/Fonts.h"
#include "theme/Motion.h"
#include "views/shell/MainView.h"

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QWindow>
#include <QFontMetrics>
#include <QTabWidget>
#include <QTest>

using namespace quelvar;

namespace {

class MainWindowTest : public test::AppModelFixture {};

QStringList menuTitles(QMenuBar *bar)
{
    QStringList titles;
    for (QAction *a : bar->actions())
        titles << a->text();
    return titles;
}

} // namespace

TEST_F(MainWindowTest, IsSizedAndCarriesTheMenus)
{
    MainWindow window(*app, updater.get());
    window.show();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Quelvar"));
    EXPECT_EQ(window.minimumSize(), QSize(980, 640));
    EXPECT_EQ(window.size(), QSize(1200, 780));
    EXPECT_EQ(menuTitles(window.menuBar()),
              (QStringList{QStringLiteral("&File"), QStringLiteral("&View"), QStringLiteral("&Session"),
                           QStringLiteral("&Help")}));
    QMenu *help = window.menuBar()->actions().at(3)->menu();
    EXPECT_TRUE(help->actions().contains(window.commands().checkForUpdatesAction()));
    const QImage image = window.grab().toImage();
    EXPECT_FALSE(image.isNull());
    if (qEnvironmentVariableIsSet("QUELVAR_SAVE_RENDERS"))
        image.save(QStringLiteral("/tmp/main-window.png"));
}

TEST_F(MainWindowTest, SettingsWindowIsASecondTopLevelWindow)
{
    MainWindow window(*app, updater.get());
    Notifier notifier(std::make_unique<ManualNotificationBackend>(), &activation);
    SettingsWindow settings(*app, notifier);
    EXPECT_TRUE(settings.isWindow());
    EXPECT_EQ(&settings.app(), app.get());
    auto *tabs = settings.findChild<QTabWidget *>();
    ASSERT_TRUE(tabs);
    QStringList names;
    for (int i = 0; i < tabs->count(); ++i)
        names << tabs->tabText(i);
    EXPECT_EQ(names, (QStringList{QStringLiteral("General"), QStringLiteral("Account"), QStringLiteral("Usage"),
                                  QStringLiteral("Agent"), QStringLiteral("Defaults")}));
}

TEST_F(MainWindowTest, UpdateBannerShowsOnlyWhileAnUpdateIsKnown)
{
    QWidget host;
    auto *banner = new SidebarUpdateBanner(*updater, &host);
    host.resize(280, 80);
    host.show();
    EXPECT_FALSE(banner->isVisible());

    emit manualUpdater.updateFound(UpdateInfo{QStringLiteral("0.2.0"), QStringLiteral("0.2"), QUrl()}, false);
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->toolTip(), QStringLiteral("Download and install the update"));
    EXPECT_TRUE(banner->text().contains(QStringLiteral("0.2")));
    // The narrowest sidebar still shows "Update available" and "Install" in full.
    EXPECT_LE(banner->minimumSizeHint().width(), MainView::sidebarMinimumWidth);
    const QFontMetrics title(Fonts::style(TextStyle::callout, QFont::DemiBold));
    EXPECT_GT(banner->minimumSizeHint().width(), title.horizontalAdvance(QStringLiteral("Update available")));
    banner->resize(280, banner->sizeHint().height());
    const QImage image = banner->grab().toImage();
    EXPECT_FALSE(image.isNull());
    if (qEnvironmentVariableIsSet("QUELVAR_SAVE_RENDERS"))
        image.save(QStringLiteral("/tmp/update-banner.png"));

    banner->click();
    EXPECT_EQ(manualUpdater.userChecks, 1);

    emit manualUpdater.noUpdateFound(false);
    EXPECT_FALSE(banner->isVisible());

    // With motion on it moves in from the bottom edge and leaves the same way.
    Motion::setEnabled(true);
    emit manualUpdater.updateFound(UpdateInfo{QStringLiteral("0.3.0"), QStringLiteral("0.3"), QUrl()}, false);
    EXPECT_TRUE(banner->isVisible());
    EXPECT_TRUE(test::waitUntil([&] { return banner->maximumHeight() == QWIDGETSIZE_MAX; })) << "in all the way";
    emit manualUpdater.noUpdateFound(false);
    EXPECT_TRUE(banner->isVisible()) << "still leaving";
    EXPECT_TRUE(test::waitUntil([&] { return !banner->isVisible(); }));
    // Found again while it leaves: it stays.
    emit manualUpdater.updateFound(UpdateInfo{QStringLiteral("0.3.0"), QStringLiteral("0.3"), QUrl()}, false);
    test::waitUntil([&] { return banner->maximumHeight() == QWIDGETSIZE_MAX; });
    emit manualUpdater.noUpdateFound(false);
    emit manualUpdater.updateFound(UpdateInfo{QStringLiteral("0.3.0"), QStringLiteral("0.3"), QUrl()}, false);
    EXPECT_TRUE(test::waitUntil([&] {
        return !banner->graphicsEffect() && banner->maximumHeight() == QWIDGETSIZE_MAX;
    })) << "the arrival settles";
    QCoreApplication::processEvents();
    EXPECT_TRUE(banner->isVisible());
    Motion::setEnabled(false);
}

// The About box opens over the main window as its child, and is wide enough
// that a title bar the toolkit draws itself (on Wayland) shows its whole title
// beside the window buttons.
TEST_F(MainWindowTest, TheAboutBoxIsAChildOfTheWindowWideEnoughForItsTitle)
{
    MainWindow window(*app, updater.get());
    window.show();
    QPointer<QMessageBox> box = window.showAbout();
    ASSERT_TRUE(box);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    EXPECT_EQ(box->windowHandle()->transientParent(), window.windowHandle());
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("About Quelvar"));
    QFont bold = box->font();
    bold.setBold(true);
    EXPECT_GE(box->width(), QFontMetrics(bold).horizontalAdvance(box->windowTitle()) + 100);
    box->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(box);
}

// A notification click brings the window forward with the click's token:
// the token goes to the activation request for the main window, and a click
// without one asks without. Neither writes to the process environment,
// which worker threads copy for the commands they start.
TEST_F(MainWindowTest, ANotificationClickHandsItsTokenToTheWindowWithoutTouchingTheEnvironment)
{
    MainWindow window(*app, updater.get());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto backend = std::make_unique<ManualNotificationBackend>();
    ManualNotificationBackend &service = *backend;
    Notifier notifier(std::move(backend), &activation);
    notifier.onActivateApplication = [&window](const QString &token) { window.bringToFront(token); };

    QList<std::pair<QWindow *, QString>> handedOver;
    WindowSystem::setTokenActivation([&](QWindow *target, const QString &token) {
        handedOver.append({target, token});
        return true;
    });
    const QVariantMap click{{QStringLiteral("sessionID"), uuidText(newUuid())}};
    QStringList writes;
    {
        test::EnvironmentWrites watch;
        service.click(click, QStringLiteral("click-token"));
        service.click(click);
        writes = watch.calls();
    }
    WindowSystem::setTokenActivation({});

    EXPECT_EQ(writes, QStringList());
    ASSERT_EQ(handedOver.size(), 1);
    EXPECT_EQ(handedOver[0].first, window.windowHandle());
    EXPECT_EQ(handedOver[0].second, QStringLiteral("click-token"));
}
