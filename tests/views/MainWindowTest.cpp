#include "views/shell/MainWindow.h"

#include "AppModelFixture.h"
#include "ColourChecks.h"
#include "ShadowWatch.h"
#include "QuitRequests.h"
#include "core/Uuid.h"
#include "platform/WindowSystem.h"
#include "support/EnvironmentWrites.h"
#include "views/shell/MenuCommands.h"
#include "views/components/ExternalLinks.h"
#include "views/settings/SettingsWindow.h"
#include "state/Notifier.h"
#include "views/shell/SidebarFooterFrame.h"
#include "views/shell/SidebarUpdateBanner.h"
#include "views/shell/SidebarView.h"
#include "support/Wait.h"
#include "theme/Fonts.h"
#include "theme/Motion.h"
#include "views/shell/MainView.h"

#include <QAbstractButton>
#include <QAction>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWindow>
#include <QFontMetrics>
#include <QTabWidget>
#include <QTest>

#include <functional>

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

    emit manualUpdater.updateFound(UpdateInfo{QStringLiteral("0.2.0"), QStringLiteral("0.2"), QUrl(), QUrl()}, false);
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
    emit manualUpdater.updateFound(UpdateInfo{QStringLiteral("0.3.0"), QStringLiteral("0.3"), QUrl(), QUrl()}, false);
    EXPECT_TRUE(banner->isVisible());
    EXPECT_TRUE(test::waitUntil([&] { return banner->maximumHeight() == QWIDGETSIZE_MAX; })) << "in all the way";
    emit manualUpdater.noUpdateFound(false);
    EXPECT_TRUE(banner->isVisible()) << "still leaving";
    EXPECT_TRUE(test::waitUntil([&] { return !banner->isVisible(); }));
    // Found again while it leaves: it stays.
    emit manualUpdater.updateFound(UpdateInfo{QStringLiteral("0.3.0"), QStringLiteral("0.3"), QUrl(), QUrl()}, false);
    test::waitUntil([&] { return banner->maximumHeight() == QWIDGETSIZE_MAX; });
    emit manualUpdater.noUpdateFound(false);
    emit manualUpdater.updateFound(UpdateInfo{QStringLiteral("0.3.0"), QStringLiteral("0.3"), QUrl(), QUrl()}, false);
    EXPECT_TRUE(test::waitUntil([&] {
        return !banner->graphicsEffect() && banner->maximumHeight() == QWIDGETSIZE_MAX;
    })) << "the arrival settles";
    QCoreApplication::processEvents();
    EXPECT_TRUE(banner->isVisible());
    Motion::setEnabled(false);
}

// In the sidebar the banner's card stands 6 above the footer, and its
// accent glow shows whole: over the list above it too.
TEST_F(MainWindowTest, TheBannersGlowShowsWholeSixAboveTheFooter)
{
    const test::ScopedScheme drawn(ColorScheme::light);
    SidebarView sidebar(*app, updater.get(), nullptr);
    sidebar.resize(300, 700);
    sidebar.show();
    emit manualUpdater.updateFound(UpdateInfo{QStringLiteral("0.2.0"), QStringLiteral("0.2"), QUrl(), QUrl()}, false);
    auto *banner = sidebar.findChild<SidebarUpdateBanner *>();
    // (The footer's frame is no QObject class of its own.)
    QWidget *footer = nullptr;
    for (QWidget *child : sidebar.findChildren<QWidget *>())
        if (dynamic_cast<SidebarFooterFrame *>(child))
            footer = child;
    ASSERT_TRUE(banner && footer);
    ASSERT_TRUE(banner->isVisible());
    QCoreApplication::processEvents();

    test::ShadowWatch watch;
    const auto shadows = watch.paintedBy(banner);
    ASSERT_EQ(shadows.size(), 1u);
    const QRectF card = shadows[0].shape.translated(banner->pos());
    EXPECT_EQ(footer->mapTo(&sidebar, QPoint()).y() - card.bottom(), 6) << "under the card";
    QColor glow = Brand::accent();
    glow.setAlphaF(0.35f);
    EXPECT_EQ(shadows[0].color, glow);

    // Just above the card the glow tints the list's empty end.
    const QImage image = sidebar.grab().toImage();
    const int x = qRound(card.center().x());
    const QColor above = image.pixelColor(x, qRound(card.top()) - 3);
    const QColor clear = image.pixelColor(x, qRound(card.top()) - 30);
    EXPECT_GT(std::abs(above.red() - clear.red()) + std::abs(above.green() - clear.green()) +
                  std::abs(above.blue() - clear.blue()),
              6)
        << "above " << above.name().toStdString() << ", clear " << clear.name().toStdString();
}

// "Install" on the banner leads to the update's download: the check it
// starts ends in a box whose default button opens the feed's download
// address in the web browser. Without a web address to download from there
// is no such button, and the box says how to install.
TEST_F(MainWindowTest, TheBannersInstallOffersTheUpdatesDownload)
{
    QList<QUrl> opened;
    ExternalLinks::ScopedOpener recorder([&](const QUrl &url) {
        opened << url;
        return true;
    });
    MainWindow window(*app, updater.get());
    window.show();
    auto *banner = window.findChild<SidebarUpdateBanner *>();
    ASSERT_TRUE(banner);
    struct Case {
        const char *name;
        QUrl download;
        bool offered;
    };
    const Case cases[] = {
        {"a download address", QUrl(QStringLiteral("https://example.org/quelvar_0.2.deb")), true},
        {"none", QUrl(), false},
        {"a file address", QUrl(QStringLiteral("file:///tmp/quelvar_0.2.deb")), false},
    };
    int checks = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const UpdateInfo update{QStringLiteral("0.2.0"), QStringLiteral("0.2"), QUrl(), c.download};
        emit manualUpdater.updateFound(update, false);
        ASSERT_TRUE(banner->isVisible());
        banner->click();
        EXPECT_EQ(manualUpdater.userChecks, ++checks);
        emit manualUpdater.updateFound(update, true);
        QPointer<QMessageBox> box = window.findChild<QMessageBox *>(QStringLiteral("updateCheckResult"));
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), QStringLiteral("Quelvar 0.2 is available."));
        QAbstractButton *download = nullptr;
        for (QAbstractButton *button : box->buttons()) {
            if (button->text() == QStringLiteral("Download"))
                download = button;
        }
        if (c.offered) {
            ASSERT_TRUE(download);
            EXPECT_EQ(static_cast<QAbstractButton *>(box->defaultButton()), download);
            download->click();
            EXPECT_EQ(opened, QList<QUrl>{c.download});
        } else {
            EXPECT_FALSE(download);
            EXPECT_TRUE(box->informativeText().contains(QStringLiteral("Install the new version the way")))
                << box->informativeText().toStdString();
            EXPECT_TRUE(opened.isEmpty());
        }
        if (box)
            box->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(box);
        opened.clear();
    }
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

// Ctrl+Q quits from each window of the application, not only over the main
// window's menus: from the settings window, a window of its own, and from a
// box window-modal over the main window, which blocks it. The quit closes
// every window.
TEST_F(MainWindowTest, CtrlQQuitsFromEveryWindow)
{
    Notifier notifier(std::make_unique<ManualNotificationBackend>(), &activation);
    struct Case {
        const char *name;
        std::function<QWidget *(MainWindow &)> open;
    };
    const Case cases[] = {
        {"the settings window",
         [&](MainWindow &window) -> QWidget * {
             auto *settings = new SettingsWindow(*app, notifier);
             settings->setAttribute(Qt::WA_DeleteOnClose);
             settings->showNear(&window);
             return settings;
         }},
        {"the About box", [](MainWindow &window) -> QWidget * { return window.showAbout(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MainWindow window(*app, updater.get());
        window.show();
        QPointer<QWidget> other = c.open(window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(other));

        test::QuitRequests requests;
        test::QuitRequests::insideEventLoop([&] {
            QTest::keyClick(other, Qt::Key_Q, Qt::ControlModifier);
            QCoreApplication::processEvents();
        });
        EXPECT_TRUE(requests.seen()) << "Ctrl+Q reached no quit";
        EXPECT_FALSE(other && other->isVisible());
        EXPECT_FALSE(window.isVisible());
        delete other.data();
    }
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
