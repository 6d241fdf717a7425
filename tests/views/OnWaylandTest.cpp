// Windows and pop-ups on a Wayland compositor. These run only on the wayland
// platform: the application tests start a headless compositor and run them
// there (WaylandSessionTest); elsewhere they skip.

#include "AppModelFixture.h"
#include "companion/CompanionFixture.h"
#include "companion/CompanionHost.h"
#include "core/Uuid.h"
#include "state/Notifier.h"
#include "support/EnvironmentWrites.h"
#include "support/Wait.h"
#include "theme/ThemeController.h"
#include "views/companion/CompanionPairView.h"
#include "views/settings/SettingsWindow.h"
#include "views/shell/MainWindow.h"
#include "views/shell/SidebarView.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QHostAddress>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <cstdio>

using namespace quelvar;

namespace {

// Counts the times a widget is shown.
class ShowCounter : public QObject {
public:
    int shows = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            ++shows;
        return false;
    }
};

class OnWaylandTest : public test::AppModelFixture {
protected:
    void SetUp() override
    {
        if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
            GTEST_SKIP() << "needs the wayland platform (the application tests run this on a compositor)";
        open();
    }
    void TearDown() override { window.reset(); }

    // The application, with its companion host on a free loopback port, and
    // its main window shown.
    void open()
    {
        window.reset();
        AppModelPorts ports = memoryPorts();
        ports.makeCompanion = [](AppModel &model) {
            CompanionHost::Options options;
            options.port = 0;
            options.address = QHostAddress::LocalHost;
            return std::make_unique<CompanionHost>(model, options);
        };
        remakeApp(std::move(ports), false);
        window = std::make_unique<MainWindow>(*app, updater.get());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), test::waitCeilingMs));
    }

    // A line the application test reads: where a window put `w`, relative to
    // the main window's top-left corner.
    void report(const char *what, const QWidget *w) const
    {
        const QPoint at = w->mapToGlobal(QPoint(0, 0)) - window->mapToGlobal(QPoint(0, 0));
        std::printf("placed %s %d %d %d %d\n", what, at.x(), at.y(), w->width(), w->height());
        std::fflush(stdout);
    }

    std::unique_ptr<MainWindow> window;
};

} // namespace

// Switching companion access on adds the code to the pairing pane: the
// popover grows upward, its bottom stays above the button that opened it and
// it stays inside the window, shown as a pop-up at its new size.
TEST_F(OnWaylandTest, ThePairingPopoverGrowsAboveItsButton)
{
    auto *sidebar = window->findChild<SidebarView *>();
    ASSERT_TRUE(sidebar);
    QToolButton *button = sidebar->pairButton();
    QTest::mouseClick(button, Qt::LeftButton);
    QWidget *popover = sidebar->pairingPopover();
    ASSERT_TRUE(popover);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popover, test::waitCeilingMs));
    auto *pane = popover->findChild<CompanionPairView *>(QStringLiteral("pair-device.detail"));
    ASSERT_TRUE(pane);
    const int closedHeight = popover->height();
    const int anchorTop = button->mapToGlobal(QPoint(0, 0)).y();
    const int gap = anchorTop - (popover->geometry().bottom() + 1);
    ShowCounter counter;
    popover->installEventFilter(&counter);

    QTest::mouseClick(pane->findChild<QCheckBox *>(QStringLiteral("pair-device.enable")), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return popover->isVisible() && popover->height() > closedHeight; }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popover, test::waitCeilingMs));
    EXPECT_EQ(popover->windowHandle()->height(), popover->height()) << "the shown pop-up has the new size";
    // The compositor ignores the move of a shown pop-up: it is shown anew
    // where it now lies.
    EXPECT_GE(counter.shows, 1) << "shown again at its new geometry";
    EXPECT_EQ(popover->geometry().bottom() + 1 + gap, anchorTop) << "the bottom stays above the button";
    const QRect inside(window->mapToGlobal(QPoint(0, 0)), window->size());
    EXPECT_TRUE(inside.contains(popover->geometry())) << "inside the window";
    report("popover", popover);
    report("button", button);
}

// With more devices than the pane shows at its least, the pairing popover
// takes the room the window gives it: the compositor places the popover
// within the window, so that is its room, not the popover's own size.
TEST_F(OnWaylandTest, ThePairingPopoverGivesItsDevicesTheRoomTheWindowHas)
{
    QList<protocol::PairedDevice> devices;
    for (int i = 0; i < 8; ++i)
        devices.append({QStringLiteral("D%1").arg(i), QStringLiteral("Device %1").arg(i), QStringLiteral("t%1").arg(i),
                        protocol::DeviceCapability::full, {10}, {20}});
    test::storeRegistry(devices);
    open();
    auto *host = dynamic_cast<CompanionHost *>(app->companion());
    ASSERT_TRUE(host);
    ASSERT_TRUE(test::waitUntil([&] { return host->devices().size() == devices.size(); }));
    window->resize(window->width(), 900);
    ASSERT_TRUE(test::waitUntil([&] { return window->height() == 900; })) << "window height " << window->height();

    auto *sidebar = window->findChild<SidebarView *>();
    ASSERT_TRUE(sidebar);
    QTest::mouseClick(sidebar->pairButton(), Qt::LeftButton);
    QWidget *popover = sidebar->pairingPopover();
    ASSERT_TRUE(popover);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popover, test::waitCeilingMs));
    auto *pane = popover->findChild<CompanionPairView *>(QStringLiteral("pair-device.detail"));
    ASSERT_TRUE(pane);
    auto *list = pane->findChild<QScrollArea *>(QStringLiteral("pair-device.device-list"));
    ASSERT_TRUE(list);
    QWidget *rows = list->widget();
    ASSERT_TRUE(rows);
    EXPECT_GE(pane->minimumHeight(), 0);
    EXPECT_LE(popover->height(), window->height());
    // Eight rows and the controls fit in 900 pixels: every row shows, none
    // scrolls, once the layouts have settled.
    constexpr int settlingMs = 50000;
    EXPECT_TRUE(test::waitUntil([&] { return list->viewport()->height() >= rows->height(); }, settlingMs))
        << "the list shows " << list->viewport()->height() << " of " << rows->height() << " pixels of rows, the popover is "
        << popover->height() << " tall in a window " << window->height() << " tall";
    report("pairing-with-devices", popover);
}

// Settings opens as a child of the main window, which the compositor places.
TEST_F(OnWaylandTest, SettingsOpensAsAChildOfTheMainWindow)
{
    Notifier notifier(std::make_unique<ManualNotificationBackend>(), &activation);
    SettingsWindow settings(*app, notifier);
    settings.showNear(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&settings, test::waitCeilingMs));
    EXPECT_EQ(settings.windowHandle()->transientParent(), window->windowHandle());
    std::printf("placed settings-title %s\n", qPrintable(settings.windowTitle()));
    std::fflush(stdout);
}

// The desktop's platform theme asks for the icon theme's pictures on dialog
// buttons; the application's message boxes carry words only.
TEST_F(OnWaylandTest, MessageBoxButtonsCarryWordsOnly)
{
    ThemeController controller(*app, nullptr);
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Discard the arena?"), QStringLiteral("Discard the arena?"),
                    QMessageBox::Ok | QMessageBox::Cancel, window.get());
    box.addButton(QStringLiteral("Discard"), QMessageBox::DestructiveRole);
    box.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box, test::waitCeilingMs));
    for (QAbstractButton *button : box.buttons())
        EXPECT_TRUE(button->icon().isNull()) << button->text().toStdString();
}

// A notification click with a token on the compositor: the token goes to
// the compositor on the application's own connection (where it offers no
// way to take it, Qt asks for the window as without one), and the process
// environment, which worker threads copy, is never written.
TEST_F(OnWaylandTest, ANotificationClickLeavesTheEnvironmentAlone)
{
    auto backend = std::make_unique<ManualNotificationBackend>();
    ManualNotificationBackend &service = *backend;
    Notifier notifier(std::move(backend), &activation);
    MainWindow *shown = window.get();
    notifier.onActivateApplication = [shown](const QString &token) { shown->bringToFront(token); };
    const QVariantMap click{{QStringLiteral("sessionID"), uuidText(newUuid())}};
    test::EnvironmentWrites watch;
    service.click(click, QStringLiteral("click-token"));
    EXPECT_EQ(watch.calls(), QStringList());
}
