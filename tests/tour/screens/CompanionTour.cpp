/*
 * Builds the pairing pane in its states (off, starting, waiting, connected, full, failed) and the
 * sidebar footer of a paired application. Each screen makes a real host with made-up credentials,
 * brings it to the wanted state and then puts a pane on it. Devices come either from a stored
 * registry or from test clients that connect over loopback. Starting, loading and pairing finish
 * later than the calls that begin them, so the helpers wait for each result before the pane is
 * built. On the pairing pages the host becomes a child of the page and goes away with it.
 */
#include "Tour.h"

#include "companion/CompanionHost.h"
#include "services/Keychain.h"
#include "state/AppModel.h"
#include "support/CompanionClient.h"
#include "views/companion/CompanionPairView.h"
#include "views/shell/SidebarView.h"

#include <QAbstractButton>
#include <QTcpServer>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

constexpr int paneMargin = 16;
// The pane's own width plus a margin of 16 on both sides, so 32 more than the pane.
constexpr QSize paneScreen(CompanionPairView::paneWidth + 2 * paneMargin, 580);

// A host whose secrets are made-up text (never a stored secret), offering
// one fixed address, on a free loopback port unless told another.
CompanionHost::Options tourOptions(quint16 port = 0)
{
    CompanionHost::Options options;
    options.port = port;
    options.address = QHostAddress::LocalHost;
    // No account has a stored value, so a host with these options begins without paired devices.
    options.readCredential = [](const QString &) { return std::optional<QString>(); };
    options.randomToken = [] {
        // The counter is shared by every host in the process, so no two tokens are alike. The
        // number is padded with zeros to 25 digits: the first token ends in 24 zeros and a 1, and
        // each has 43 characters.
        static int made = 0;
        return std::optional<QString>(QStringLiteral("tour-not-a-secret-%1").arg(++made, 25, 10, QLatin1Char('0')));
    };
    // The address offered is fixed and apart from the loopback address listened on, so the pane
    // looks the same whatever networks the machine has.
    options.interfaces = [] {
        return QList<CompanionHost::InterfaceAddress>{{true, false, true, QStringLiteral("192.168.1.20")}};
    };
    return options;
}

// The tour's options, with `devices` as the stored registry.
CompanionHost::Options withStoredDevices(const QList<protocol::PairedDevice> &devices)
{
    CompanionHost::Options options = tourOptions();
    // Only the account of the device registry gets an answer, in Base64. Any other account reads
    // as absent, as in the plain options. The list is captured by value because the host may read
    // it after this function has returned.
    options.readCredential = [devices](const QString &account) {
        if (account != QString::fromLatin1(Keychain::companionDevicesAccount))
            return std::optional<QString>();
        return std::optional<QString>(QString::fromLatin1(protocol::encodeRegistry(devices)->toBase64()));
    };
    return options;
}

// A host beside the tour's model, switched on or off as stored; listening
// when `listen`.
CompanionHost *makeHost(TourContext &c, bool enabled, bool listen, quint16 port = 0)
{
    // Stored before the host is made, so that the host finds the switch already in this state.
    c.app().defaults().setValue(QLatin1StringView(CompanionHost::enabledKey), enabled);
    auto *host = new CompanionHost(c.app(), tourOptions(port));
    if (listen) {
        host->start();
        // Either outcome ends the wait. The screen with a taken port never gets to listen, and
        // would otherwise wait in vain.
        c.waitFor([host] { return host->isListening() || host->listenError(); });
    }
    return host;
}

QWidget *pairingPage(CompanionHost *host)
{
    // The local variable hides the function of the same name, hence the qualified call.
    QWidget *page = tour::page(new CompanionPairView(*host), paneMargin);
    // The pane refers to the host, so the host is tied to the page and lives as long as it does.
    host->setParent(page);
    return page;
}

// A device that pairs with the host's pairing secret, or comes back as the
// paired device `again`; it lives as long as the host.
void connectDevice(TourContext &c, CompanionHost *host, const QString &name,
                   const std::optional<protocol::PairedDevice> &again = std::nullopt)
{
    auto *device = new test::CompanionClient(host);
    // A failed connection is passed over without a word, so a caller that needs the device looks
    // at the host's list afterwards.
    if (!device->connectTo(host->serverPort()))
        return;
    // With the stored token and id the client returns as the device already in the registry. With
    // the host's own token and no id it pairs as a new one.
    if (again)
        device->authenticate(again->token, again->id, name);
    else
        device->authenticate(host->token(), std::nullopt, name);
    // Waits for the first sealed message from the host, so that the next step finds the exchange
    // done.
    c.waitFor([device] { return device->nextSealed(50).has_value(); });
}

QUELVAR_TOUR_SCREEN("companion", "pairing-off", paneScreen.width(), 300,
                    [](TourContext &c) -> QWidget * { return pairingPage(makeHost(c, false, false)); });

// A host switched off since launch that reads two paired devices from the
// credential store.
CompanionHost *offWithDevices(TourContext &c)
{
    // Counted back from the tour's clock, so the devices were last seen three hours ago whenever
    // the tour runs.
    const double seen = double(c.clock().now().toSecsSinceEpoch() - 3 * 3600);
    const QList<protocol::PairedDevice> devices = {
        {QStringLiteral("P1"), QStringLiteral("Maya’s phone"), QStringLiteral("tour-token-1"),
         protocol::DeviceCapability::full, {seen}, {seen}},
        {QStringLiteral("T1"), QStringLiteral("Studio tablet"), QStringLiteral("tour-token-2"),
         protocol::DeviceCapability::viewOnly, {seen}, {seen}}};
    c.app().defaults().setValue(QLatin1StringView(CompanionHost::enabledKey), false);
    CompanionHost::Options options = withStoredDevices(devices);
    auto *host = new CompanionHost(c.app(), options);
    // The host is never started: making it is enough to begin reading the registry. The wait keeps
    // the pane from being built on an empty list.
    c.waitFor([host] { return !host->devices().isEmpty(); });
    return host;
}

QUELVAR_TOUR_SCREEN("companion", "pairing-off-devices", paneScreen.width(), 420,
                    [](TourContext &c) -> QWidget * { return pairingPage(offWithDevices(c)); });

QUELVAR_TOUR_SCREEN("companion", "pairing-off-revoked-all", paneScreen.width(), 300, [](TourContext &c) -> QWidget * {
    QWidget *page = pairingPage(offWithDevices(c));
    // Acts on the two devices loaded before the page was built, and leaves the pane of a
    // switched-off host with none.
    page->findChild<QAbstractButton *>(QStringLiteral("pair-device.revoke-all"))->click();
    return page;
});

// A listening host with `count` paired devices read from the credential
// store, in a pane as tall as a screen 900 pixels tall leaves it: the rows
// scroll inside a pane that fits.
QWidget *pairingWithDevices(TourContext &c, int count)
{
    const double seen = double(c.clock().now().toSecsSinceEpoch() - 3600);
    QList<protocol::PairedDevice> devices;
    // Ids count from 0 and names from 1, and every third device may only view. Among ten, P2, P5
    // and P8 are view-only, shown as Phone 3, Phone 6 and Phone 9.
    for (int i = 0; i < count; ++i)
        devices.append({QStringLiteral("P%1").arg(i), QStringLiteral("Phone %1").arg(i + 1),
                        QStringLiteral("tour-token-%1").arg(i),
                        i % 3 == 2 ? protocol::DeviceCapability::viewOnly : protocol::DeviceCapability::full,
                        {seen}, {seen}});
    c.app().defaults().setValue(QLatin1StringView(CompanionHost::enabledKey), true);
    CompanionHost::Options options = withStoredDevices(devices);
    auto *host = new CompanionHost(c.app(), options);
    host->start();
    // Both must hold: a host that listens may still be loading its devices, and the picture needs
    // the full count.
    c.waitFor([host, count] { return host->isListening() && host->devices().size() == count; });
    auto *pane = new CompanionPairView(*host);
    // 900 less the two margins leaves 868 for the pane.
    pane->setMaximumHeight(900 - 2 * paneMargin);
    QWidget *page = tour::page(pane, paneMargin);
    host->setParent(page);
    return page;
}

QUELVAR_TOUR_SCREEN("companion", "pairing-ten-devices", paneScreen.width(), 900,
                    [](TourContext &c) -> QWidget * { return pairingWithDevices(c, 10); });

// The most devices the registry keeps: no code, and why.
QUELVAR_TOUR_SCREEN("companion", "pairing-full-registry", paneScreen.width(), 900,
                    [](TourContext &c) -> QWidget * {
                        // Follows the host's own limit, so the screen still shows a full registry
                        // if that number changes.
                        return pairingWithDevices(c, CompanionHost::maxPairedDevices);
                    });

// The host is switched on but never started, so it can't move on from this state while the picture
// is taken.
QUELVAR_TOUR_SCREEN("companion", "pairing-starting", paneScreen.width(), paneScreen.height(),
                    [](TourContext &c) -> QWidget * {
                        // Switched on, credentials still loading.
                        return pairingPage(makeHost(c, true, false));
                    });

QUELVAR_TOUR_SCREEN("companion", "pairing-waiting", paneScreen.width(), paneScreen.height(),
                    [](TourContext &c) -> QWidget * { return pairingPage(makeHost(c, true, true)); });

QUELVAR_TOUR_SCREEN("companion", "pairing-connected", paneScreen.width(), paneScreen.height() + 120,
                    [](TourContext &c) -> QWidget * {
                        CompanionHost *host = makeHost(c, true, true);
                        connectDevice(c, host, QStringLiteral("Maya’s phone"));
                        connectDevice(c, host, QStringLiteral("Studio tablet"));
                        // Pairing can fail without notice, so the list is read by position only
                        // when both devices are in it. The first one then comes back with its
                        // stored token, and the second is cut down to viewing.
                        if (host->devices().size() == 2) {
                            connectDevice(c, host, QStringLiteral("Maya’s phone"), host->devices().at(0));
                            host->setCapability(host->devices().at(1).id, protocol::DeviceCapability::viewOnly);
                        }
                        // Moved on after the connections and before the pane is built, so the
                        // times noted by the tour's clock are five minutes old in the picture.
                        c.clock().advance(std::chrono::minutes(5));
                        return pairingPage(host);
                    });

QUELVAR_TOUR_SCREEN("companion", "pairing-copied", paneScreen.width(), paneScreen.height(),
                    [](TourContext &c) -> QWidget * {
                        QWidget *page = pairingPage(makeHost(c, true, true));
                        page->findChild<QAbstractButton *>(QStringLiteral("pair-device.copy"))->click();
                        return page;
                    });

QUELVAR_TOUR_SCREEN("companion", "pairing-listen-failure", paneScreen.width(), paneScreen.height(),
                    [](TourContext &c) -> QWidget * {
                        auto *taken = new QTcpServer;
                        // Without a port given, the system picks a free one, which the host is
                        // then told to use.
                        taken->listen(QHostAddress::LocalHost);
                        QWidget *page = pairingPage(makeHost(c, true, true, taken->serverPort()));
                        // The server has to hold the port for as long as the page is shown, so the
                        // page takes it over.
                        taken->setParent(page);
                        return page;
                    });

QUELVAR_TOUR_SCREEN("shell", "sidebar-footer-paired", 288, 420, [](TourContext &c) -> QWidget * {
    // The application is made anew with a host as its companion, so the rest works on the returned
    // model. The cast below holds because this factory makes nothing but a CompanionHost.
    AppModel &app = c.remakeAppWithCompanion(
        [](AppModel &model) { return std::make_unique<CompanionHost>(model, tourOptions()); });
    auto *host = static_cast<CompanionHost *>(app.companion());
    // Switching it on also starts it, so there is no call to start. The application owns this
    // host, and no page adopts it.
    host->setEnabled(true);
    c.waitFor([host] { return host->isListening(); });
    connectDevice(c, host, QStringLiteral("Maya’s phone"));
    return new SidebarView(app, &c.updater(), nullptr);
});

} // namespace
