#include "Tour.h"

#include "platform/Updater.h"
#include "views/shell/MainWindow.h"
#include "views/shell/SidebarUpdateBanner.h"
#include "views/shell/UpdateCheckResult.h"
#include "views/shell/WindowFrames.h"

#include <QMessageBox>

using namespace quelvar;
using namespace quelvar::tour;

QUELVAR_TOUR_SCREEN("app", "main-window", 1200, 780,
                    [](TourContext &c) -> QWidget * { return new MainWindow(c.app(), &c.updater()); });

// The main window where the compositor draws no frames: the application's
// own title strip and edges.
QUELVAR_TOUR_SCREEN("app", "main-window-own-frame", 1208, 816, [](TourContext &c) -> QWidget * {
    auto *window = new MainWindow(c.app(), &c.updater());
    WindowFrames::attach(window);
    return window;
});

// What "Install" on the banner leads to: the check's result with the
// update's download.
QUELVAR_TOUR_SCREEN("app", "update-check-result", 460, 200, [](TourContext &) -> QWidget * {
    QMessageBox *box = showUpdateCheckResult(
        nullptr, QStringLiteral("0.1.0"),
        UpdateInfo{QStringLiteral("0.2.0"), QStringLiteral("0.2"),
                   QUrl(QStringLiteral("https://example.org/notes/0.2")),
                   QUrl(QStringLiteral("https://example.org/quelvar_0.2_amd64.deb"))},
        QString());
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    return box;
});

QUELVAR_TOUR_SCREEN("app", "update-banner", 280, 80, [](TourContext &c) -> QWidget * {
    auto *banner = new SidebarUpdateBanner(c.updater());
    emit c.updateSource().updateFound(UpdateInfo{QStringLiteral("0.2.0"), QStringLiteral("0.2"), QUrl(), QUrl()},
                                      false);
    // Room above the banner for its glow, as the list above it gives in the sidebar.
    return page(banner, 8);
});
