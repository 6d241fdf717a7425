/*
 * Clicks through the companion pairing pane as a user would and checks the outcome on several
 * sides: the widgets, the host, the stored registry and settings, and the text read back from the
 * QR code. A test first fills the stored data and `options`, then calls makeApp() to launch, then
 * open() to build the pane on the running host; what the launch reads must be in place before
 * makeApp(). Widgets are found by object name, so those names are part of what is tested. Clicks
 * act at once, while the listener, sockets and deferred deletions need waitUntil(), waitForClose()
 * or settle(). The last test checks the wording of seenTime() without a pane.
 */
#include "companion/CompanionFixture.h"

#include "ShownToolTip.h"

#include "views/companion/CompanionPairView.h"
#include "views/companion/QrCodeView.h"
#include "views/companion/SeenTime.h"
#include "views/components/StatusDot.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSemaphore>
#include <QTcpServer>
#include <QTest>
#include <QVBoxLayout>

#include <zbar.h>

namespace quelvar::test {
namespace {

using protocol::DeviceCapability;
using protocol::PairedDevice;

// A made-up pairing secret for these tests only.
const QString fakeSecret = QStringLiteral("test-pairing-secret-0123456789-abcdefghijkl");

// Stands in for the system's keep-awake request. It holds the last state asked for and counts the
// requests, repeated ones included, so a test can tell one request from two that end in the same
// state.
class RecordingAwake final : public AwakeAssertion {
public:
    void setActive(bool on, const QString &) override
    {
        active = on;
        ++calls;
    }
    bool active = false;
    int calls = 0;
};

// The text of the QR code in `image` (with a quiet zone added, as the
// pane's white square gives it), or none.
std::optional<QString> decodeQr(const QImage &image)
{
    // A QR code needs a light border four modules wide to be found. With a module scale of 5, say,
    // that is 20 pixels on each side, and the padded image is 40 pixels wider and taller than the
    // code.
    const int margin = 4 * QrCodeView::moduleScale;
    QImage padded(image.width() + 2 * margin, image.height() + 2 * margin, QImage::Format_Grayscale8);
    padded.fill(255);
    {
        // The painter lives in its own block so that drawing has ended before the pixels are read
        // below.
        QPainter p(&padded);
        p.drawImage(margin, margin, image.convertToFormat(QImage::Format_Grayscale8));
    }
    // QImage pads each scan line to a multiple of four bytes, while the scanner takes rows with no
    // gaps. A row 150 pixels wide takes 152 bytes in the image, so 150 are copied from each;
    // copying the whole buffer at once would slant the picture.
    QByteArray pixels;
    for (int y = 0; y < padded.height(); ++y)
        pixels.append(reinterpret_cast<const char *>(padded.constScanLine(y)), padded.width());

    zbar::zbar_image_scanner_t *scanner = zbar::zbar_image_scanner_create();
    // ZBAR_NONE stands for no one kind of code, so this setting applies to every kind the scanner
    // knows.
    zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::zbar_image_t *zimage = zbar::zbar_image_create();
    // Y800 is plain 8-bit grey, one byte a pixel, which is how the rows were copied above.
    zbar::zbar_image_set_format(zimage, zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(zimage, unsigned(padded.width()), unsigned(padded.height()));
    // The null cleanup handler leaves the bytes with `pixels`, which must stay alive and unchanged
    // until the image is destroyed.
    zbar::zbar_image_set_data(zimage, pixels.constData(), unsigned(pixels.size()), nullptr);
    std::optional<QString> text;
    // The scan gives the number of symbols found, 0 for none and a negative number on failure, so
    // the last two both leave `text` without a value.
    if (zbar::zbar_scan_image(scanner, zimage) > 0) {
        const zbar::zbar_symbol_t *symbol = zbar::zbar_image_first_symbol(zimage);
        // The symbol and its bytes belong to the image, so the text is copied into a QString
        // before the image goes. Only the first symbol is read.
        text = QString::fromUtf8(zbar::zbar_symbol_get_data(symbol), int(zbar::zbar_symbol_get_data_length(symbol)));
    }
    zbar::zbar_image_destroy(zimage);
    zbar::zbar_image_scanner_destroy(scanner);
    return text;
}

// The pairing secret a link carries.
QString linkToken(const QString &link)
{
    // Drops the prefix by its length without checking that it is there, then decodes the URL form
    // of Base64 with no padding. A link that doesn't hold a JSON object with a string `token`
    // gives an empty string, which is why a test that compares two tokens for difference also
    // checks that one isn't empty.
    const QByteArray payload = QByteArray::fromBase64(link.mid(QStringLiteral("quelvar-pair:").size()).toLatin1(),
                                                      QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QJsonDocument::fromJson(payload).object().value("token").toString();
}

// Ties the pane to the host of the base fixture. The constructor only prepares `options` and the
// stored secret; a test may still change them before it calls makeApp(), and open() needs the host
// that makeApp() leaves.
class CompanionPairViewTest : public CompanionFixture {
protected:
    CompanionPairViewTest()
    {
        // Stored before any launch, so that the host finds this secret when it starts and a test
        // can tell it from a random one.
        Keychain::saveValue(fakeSecret, QString::fromLatin1(Keychain::pairingSecretAccount));
        options.awake = awake;
        // Reads the member at each call instead of copying the list, so a test can change the
        // computer's addresses while the host runs.
        options.interfaces = [this] { return interfaces; };
    }
    // The pane was built on `*host`, so it goes before the base fixture is taken down.
    ~CompanionPairViewTest() override { pane.reset(); }

    // Builds a new pane and drops an earlier one. `host` must exist already, so makeApp() comes
    // first.
    CompanionPairView &open()
    {
        pane = std::make_unique<CompanionPairView>(*host);
        pane->show();
        return *pane;
    }

    // Finds a widget at any depth of the pane. A missing name is recorded as a failure and gives
    // null; the test isn't stopped here, since an ASSERT can't be used in a function that returns
    // a value.
    template <typename T = QWidget>
    T *child(const char *name) const
    {
        T *found = pane->findChild<T *>(QLatin1StringView(name));
        EXPECT_TRUE(found) << name;
        return found;
    }
    // Asks whether the widget would show if the pane did, so a hidden parent inside the pane
    // counts but the state of the pane's own window doesn't.
    bool shown(const char *name) const { return child(name)->isVisibleTo(pane.get()); }
    QString status() const { return child<QLabel>("pair-device.status-text")->text(); }
    // The device rows on show, in the order of the widget tree. The tests take row 0 for the
    // host's device 0, so this order has to follow the registry. Hidden rows are left out.
    QList<QWidget *> rows() const
    {
        QList<QWidget *> visible;
        for (QWidget *row : pane->findChildren<QWidget *>(QStringLiteral("pair-device.device")))
            if (row->isVisibleTo(pane.get()))
                visible.append(row);
        return visible;
    }
    // Looks the row up afresh at each call, so it can be used after rows were removed. The index
    // must be below rows().size(), and an unknown name gives null with no failure recorded.
    template <typename T = QAbstractButton>
    T *inRow(int row, const char *name) const
    {
        return rows().at(row)->findChild<T *>(QLatin1StringView(name));
    }
    // The status line as laid out: on one line when that fits beside the
    // dot, wrapped to show every line otherwise, and inside the pane.
    testing::AssertionResult statusLaidOut() const
    {
        // Layout changes wait in the event queue. They are delivered here first, or the geometry
        // read below would be that of an earlier text.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        auto *text = child<QLabel>("pair-device.status-text");
        auto *dot = child("pair-device.status-dot");
        const QRect content = pane->contentsRect().marginsRemoved(pane->layout()->contentsMargins());
        const QRect placed(text->mapTo(pane.get(), QPoint(0, 0)), text->size());
        const QFontMetrics metrics(text->font());
        // What is left for the text on the line it shares with the dot. With 300 pixels of
        // content, a dot of 8 and a spacing of 6, that is 286, and a text of exactly 286 pixels
        // still counts as fitting.
        const int room = content.width() - dot->width() - child("pair-device.status")->layout()->spacing();
        const bool oneLine = metrics.horizontalAdvance(text->text()) <= room;
        // Describes the geometry for a failure message, and is called only when one of the checks
        // below fails.
        auto seen = [&] {
            return QStringLiteral("\"%1\" at %2,%3 %4x%5 in %6..%7, one line %8 px")
                .arg(text->text())
                .arg(placed.x())
                .arg(placed.y())
                .arg(placed.width())
                .arg(placed.height())
                .arg(content.left())
                .arg(content.right())
                .arg(metrics.horizontalAdvance(text->text()))
                .toStdString();
        };
        if (!content.contains(placed))
            return testing::AssertionFailure() << "reaches past the pane: " << seen();
        // Two line spacings mark a wrapped label. With a spacing of 16 pixels, a label 31 high
        // passes as one line with some slack and one 32 high fails.
        if (oneLine && placed.height() >= 2 * metrics.lineSpacing())
            return testing::AssertionFailure() << "wrapped although it fits on one line: " << seen();
        // Asks how high the label must be at the width it was given. More than it got means that
        // the last lines don't show.
        if (text->heightForWidth(placed.width()) > placed.height())
            return testing::AssertionFailure() << "lines cut off: " << seen();
        return testing::AssertionSuccess();
    }
    // Sends the press and the release before it returns, so what the button's handlers do directly
    // can be checked on the next line.
    void click(QAbstractButton *button) { QTest::mouseClick(button, Qt::LeftButton); }
    // An object passed to deleteLater() stays in the widget tree until its posted event is
    // delivered. This delivers those events at once; tests call it after a revoke, before they
    // count rows.
    void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    // The host gets this same object through `options`, so the tests see its requests here.
    std::shared_ptr<RecordingAwake> awake = std::make_shared<RecordingAwake>();
    QList<CompanionHost::InterfaceAddress> interfaces{{true, false, true, QStringLiteral("192.168.1.20")}};
    std::unique_ptr<CompanionPairView> pane;
};

TEST_F(CompanionPairViewTest, AccessOffHidesTheCodeAndKeepsDevicesRevocable)
{
    // Stored before makeApp(), since the registry is read at launch. The two devices differ in
    // capability, so each of the two buttons is seen checked once.
    storeRegistry({{"A", "Desk phone", "ta", DeviceCapability::full, {10}, {20}},
                   {"B", "Tablet", "tb", DeviceCapability::viewOnly, {10}, {20}}});
    makeApp(true);
    open();
    EXPECT_EQ(pane->objectName(), "pair-device.detail");
    EXPECT_EQ(pane->width(), CompanionPairView::paneWidth);
    EXPECT_TRUE(shown("pair-device.qr"));
    EXPECT_TRUE(shown("pair-device.status"));

    auto *enable = child<QCheckBox>("pair-device.enable");
    ASSERT_TRUE(enable->isChecked());
    click(enable);
    EXPECT_FALSE(host->isEnabled());
    // The choice must reach the settings as well as the running host, or the next launch would
    // bring access back.
    EXPECT_FALSE(home.settings()->value("companionEnabled").toBool());
    EXPECT_FALSE(shown("pair-device.qr"));
    EXPECT_FALSE(shown("pair-device.status"));
    for (const char *name : {"pair-device.keep-awake", "pair-device.copy", "pair-device.new-code"})
        EXPECT_FALSE(child(name)->isEnabled()) << name;
    EXPECT_EQ(child<QLabel>("pair-device.note")->text(),
              "Off by default. Enabling opens an end-to-end encrypted companion listener on this computer.");

    // The devices stay listed and changeable.
    ASSERT_EQ(rows().size(), 2);
    EXPECT_TRUE(shown("pair-device.revoke-all"));
    EXPECT_TRUE(inRow(0, "pair-device.capability-full")->isChecked());
    EXPECT_TRUE(inRow(1, "pair-device.capability-view")->isChecked());
    // Access is off at this point, so this shows that a device's rights can be cut without opening
    // the listener again.
    click(inRow(0, "pair-device.capability-view"));
    EXPECT_EQ(host->devices().at(0).capability, DeviceCapability::viewOnly);
    click(inRow(0, "pair-device.revoke"));
    settle();
    ASSERT_EQ(rows().size(), 1);
    EXPECT_EQ(rows().at(0)->property("deviceId").toString(), "B");
    EXPECT_FALSE(shown("pair-device.revoke-all")) << "one device: no revoke-all";
    // The changed capability and the removal must both be in the store, not just in the host's
    // memory.
    EXPECT_TRUE(storedRegistry() == host->devices());
}

TEST_F(CompanionPairViewTest, StatusFollowsTheListenerAndTheStoredSecretShowsOnceAdopted)
{
    // Starts with no permits, so the read of the secret blocks until the test releases one. That
    // holds the host in its starting state for as long as the checks need. The reader holds its
    // own share of the semaphore, which therefore lasts as long as either side uses it.
    auto gate = std::make_shared<QSemaphore>();
    // Only the start reads the secret; the registry is also read at launch.
    options.readCredential = [gate](const QString &account) {
        // Only the pairing secret waits at the gate. Were the registry's read held too, the launch
        // could not finish it. One release lets one read through.
        if (account == QString::fromLatin1(Keychain::pairingSecretAccount))
            gate->acquire();
        return Keychain::readValue(account);
    };
    makeApp(false);
    open();
    auto *enable = child<QCheckBox>("pair-device.enable");
    EXPECT_FALSE(enable->isChecked());
    EXPECT_FALSE(shown("pair-device.status"));

    click(enable);
    EXPECT_TRUE(shown("pair-device.status"));
    EXPECT_EQ(status(), "Starting up…");
    EXPECT_EQ(child<StatusDot>("pair-device.status-dot")->color(), ThemeColor(ColorRole::warning));
    // The pane shows a link before the stored secret is known. The check for a token comes first,
    // because an empty one would also differ from the stored secret.
    EXPECT_FALSE(linkToken(pane->code()).isEmpty());
    EXPECT_FALSE(linkToken(pane->code()) == fakeSecret) << "still the random secret";

    // The stored secret arrives after the pane built its link.
    gate->release();
    ASSERT_TRUE(waitUntil([&] { return host->isListening(); }));
    EXPECT_EQ(host->token(), fakeSecret);
    // The pane must rebuild its link when the host takes over the stored secret; a device that
    // scanned the earlier link would hold a secret the host has dropped.
    EXPECT_TRUE(linkToken(pane->code()) == fakeSecret) << "the link carries the adopted secret";
    EXPECT_EQ(status(), "Waiting for a device");
    EXPECT_TRUE(statusLaidOut());
    EXPECT_EQ(child<StatusDot>("pair-device.status-dot")->color(), ThemeColor(ColorRole::success));

    paired(QStringLiteral("Phone 1"));
    ASSERT_TRUE(waitUntil([&] { return status() == "1 device connected"; }));
    paired(QStringLiteral("Phone 2"));
    paired(QStringLiteral("Phone 3"));
    // Waits for the final count only, so a passing \"2 devices connected\" is neither needed nor a
    // failure. One device and three cover the singular and the plural.
    ASSERT_TRUE(waitUntil([&] { return status() == "3 devices connected"; }));
    EXPECT_TRUE(statusLaidOut());
    EXPECT_EQ(rows().size(), 3);
}

TEST_F(CompanionPairViewTest, ATakenPortShowsItsReason)
{
    QTcpServer taken;
    // With no port given, the system picks a free one. The socket stays open until the test ends,
    // so the host can't take that port.
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost));
    options.port = taken.serverPort();
    makeApp(false);
    open();
    click(child<QCheckBox>("pair-device.enable"));
    ASSERT_TRUE(waitUntil([&] { return host->listenError().has_value(); }));
    EXPECT_EQ(status(), QStringLiteral("Could not open port %1: %2").arg(taken.serverPort()).arg(*host->listenError()));
    EXPECT_EQ(child<StatusDot>("pair-device.status-dot")->color(), ThemeColor(ColorRole::danger));
    EXPECT_TRUE(statusLaidOut());
    // Nothing listens on the port the link names.
    EXPECT_FALSE(child<QrCodeView>("pair-device.qr")->isVisible());
    EXPECT_FALSE(child<QPushButton>("pair-device.copy")->isEnabled());
    // A new code needs no listener, so this button stays usable while the copy button doesn't.
    EXPECT_TRUE(child<QPushButton>("pair-device.new-code")->isEnabled());
}

TEST_F(CompanionPairViewTest, TheCodeDecodesToTheLinkAndCopyingResetsAfterTheFirstPress)
{
    makeApp(true);
    open();
    const QString link = pane->code();
    ASSERT_TRUE(link.startsWith("quelvar-pair:"));
    // Reads the picture back with an independent decoder, so a code that is drawn but can't be
    // scanned fails here. A failed scan has no value and so can't equal the link.
    EXPECT_EQ(decodeQr(child<QrCodeView>("pair-device.qr")->currentImage()), std::optional<QString>(link));
    EXPECT_TRUE(QrCodeView::image(QString()).isNull());

    auto *copy = child<QPushButton>("pair-device.copy");
    EXPECT_EQ(copy->text(), "Copy code");
    EXPECT_EQ(copy->property("symbol").toString(), "doc.on.doc");
    click(copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
    EXPECT_EQ(copy->text(), "Copied");
    EXPECT_EQ(copy->property("symbol").toString(), "checkmark");
    // The second press comes 800 ms after the first and must not restart the countdown. At 800 +
    // 799 = 1599 ms the button still says it copied, and one more millisecond resets it at 1600.
    // Counted from the second press, the reset would come at 2400. The clock is moved by hand, so
    // no real time passes.
    clock.advance(std::chrono::milliseconds(800));
    click(copy);
    clock.advance(std::chrono::milliseconds(799));
    EXPECT_TRUE(pane->isCopied());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(copy->text(), "Copy code") << "1.6 s after the first press";
    EXPECT_EQ(copy->property("symbol").toString(), "doc.on.doc");
}

TEST_F(CompanionPairViewTest, TheCodeButtonsSayWhatTheyDo)
{
    makeApp(true);
    open();
    const struct {
        const char *button;
        const char *tip;
    } cases[] = {
        {"pair-device.copy", "Paste into the companion's “enter code” field (e.g. in a browser)"},
        {"pair-device.new-code", "Rotates the pairing code. Already-paired devices keep working — revoke them below. "
                                 "Revoking a device or setting it to View makes a new code too."},
    };
    // The expected texts hold curly quotes and dashes, so their bytes are read as UTF-8.
    for (const auto &c : cases)
        EXPECT_EQ(test::shownToolTip(child<QPushButton>(c.button)->toolTip()), QString::fromUtf8(c.tip)) << c.button;
}

TEST_F(CompanionPairViewTest, NewCodeAndSwitchingOffAndOnRebuildTheLink)
{
    makeApp(true);
    paired(QStringLiteral("Phone"));
    open();
    const QString first = pane->code();
    const QImage firstImage = child<QrCodeView>("pair-device.qr")->currentImage();

    click(child<QPushButton>("pair-device.new-code"));
    EXPECT_NE(pane->code(), first);
    EXPECT_NE(child<QrCodeView>("pair-device.qr")->currentImage(), firstImage);
    // After a rotation the pane, the host and the stored secret must agree, or the code on show
    // would stop working now or at the next launch. The paired device keeps its row.
    EXPECT_EQ(pane->code(), host->pairCode());
    // EXPECT_TRUE prints the expression on failure and not its values, so the random secret stays
    // out of the test's output.
    EXPECT_TRUE(Keychain::readValue(QString::fromLatin1(Keychain::pairingSecretAccount)) == host->token());
    EXPECT_EQ(rows().size(), 1);
    // Copies again after the rotation, to show that the button takes the present link and not the
    // one the pane opened with.
    click(child<QPushButton>("pair-device.copy"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), pane->code());

    // A changed address shows up after off and on.
    interfaces = {{true, false, true, QStringLiteral("10.0.0.7")}};
    // The host can see the new address from here on, yet the link has to stay as it is through
    // switching off and change when access comes back on.
    const QString beforeToggle = pane->code();
    click(child<QCheckBox>("pair-device.enable"));
    EXPECT_EQ(pane->code(), beforeToggle) << "off keeps the link";
    click(child<QCheckBox>("pair-device.enable"));
    EXPECT_NE(pane->code(), beforeToggle);
    EXPECT_EQ(pane->code(), host->pairCode());
    EXPECT_EQ(rows().size(), 1);
}

TEST_F(CompanionPairViewTest, DeviceRowsChangeAndRevokeOpenConnections)
{
    makeApp(true);
    CompanionClient &first = paired(QStringLiteral("Desk phone"));
    CompanionClient &second = paired(QStringLiteral("A tablet with a name far too long to fit in the row"));
    open();
    ASSERT_EQ(rows().size(), 2);
    EXPECT_TRUE(shown("pair-device.revoke-all"));
    auto *name = rows().at(1)->findChild<QLabel *>("pair-device.device-name");
    // The name comes from the device, so it is shown as plain text and any markup in it stays
    // literal.
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    // The label shows a shortened name, while screen readers still get the whole one.
    EXPECT_EQ(name->accessibleName(), host->devices().at(1).name);
    // Too long for the row: it keeps its start and loses its end.
    EXPECT_TRUE(name->text().startsWith(QStringLiteral("A tablet"))) << name->text().toStdString();
    EXPECT_TRUE(name->text().endsWith(QChar(0x2026))) << name->text().toStdString();
    EXPECT_EQ(rows().at(0)->findChild<QLabel *>("pair-device.device-seen")->text(), "seen 0 sec. ago");

    const QString firstId = host->devices().at(0).id;
    click(inRow(0, "pair-device.capability-view"));
    EXPECT_EQ(host->devices().at(0).capability, DeviceCapability::viewOnly);
    EXPECT_EQ(storedRegistry()->at(0).capability, DeviceCapability::viewOnly);
    const auto &connections = host->connections();
    // Looks the connection up by device id, so the test doesn't depend on the order of the
    // connections.
    const auto onLine = std::find_if(connections.cbegin(), connections.cend(),
                                     [&](const auto &c) { return c->deviceId == firstId; });
    ASSERT_NE(onLine, connections.cend());
    // The new right must reach the connection that is already open, besides the host's list and
    // the store. Otherwise the device would keep full access until it connects again.
    EXPECT_EQ((*onLine)->capability, DeviceCapability::viewOnly);
    settle();
    EXPECT_TRUE(inRow(0, "pair-device.capability-view")->isChecked());

    click(inRow(0, "pair-device.revoke"));
    settle();
    ASSERT_EQ(rows().size(), 1);
    // Revoking must also end the open connection; removing the device from the registry alone
    // would leave it connected.
    EXPECT_TRUE(first.waitForClose());
    EXPECT_FALSE(shown("pair-device.revoke-all"));

    click(inRow(0, "pair-device.revoke"));
    settle();
    EXPECT_TRUE(second.waitForClose());
    // With the last device gone, the whole device section is hidden, not just its rows.
    EXPECT_FALSE(shown("pair-device.devices"));
}

TEST_F(CompanionPairViewTest, RevokeAllRemovesEveryDevice)
{
    makeApp(true);
    CompanionClient &first = paired(QStringLiteral("One"));
    CompanionClient &second = paired(QStringLiteral("Two"));
    open();
    click(child<QPushButton>("pair-device.revoke-all"));
    settle();
    EXPECT_TRUE(host->devices().isEmpty());
    EXPECT_FALSE(shown("pair-device.devices"));
    // Both sockets must close, which tells revoking the whole list from revoking its first entry.
    EXPECT_TRUE(first.waitForClose());
    EXPECT_TRUE(second.waitForClose());
}

TEST_F(CompanionPairViewTest, AReconnectChangesOnlyThatDevicesRow)
{
    makeApp(true);
    CompanionClient &first = paired(QStringLiteral("Desk phone"));
    paired(QStringLiteral("Tablet"));
    // A copy, since the loop below signs in again with this token, id and name after the first
    // connection has closed.
    const PairedDevice phone = host->devices().at(0);
    open();
    ASSERT_EQ(rows().size(), 2);
    // A QPointer turns null when its widget is deleted. A rebuilt row is thus noticed even if the
    // new widget lands at the old address.
    const QPointer<QWidget> phoneRow = rows().at(0);
    const QPointer<QWidget> tabletRow = rows().at(1);
    const QPointer<QLabel> tabletSeen = tabletRow->findChild<QLabel *>("pair-device.device-seen");
    // Counts every object under the pane. A row or layout left behind by each reconnect would
    // raise the number even if the pane looked the same.
    const qsizetype widgets = pane->findChildren<QObject *>().size();

    first.socket().close();
    for (int i = 0; i < 3; ++i) {
        // Three rounds move the clock on by six minutes in total. The phone is seen anew in each
        // round and the tablet isn't.
        clock.advance(std::chrono::minutes(2));
        CompanionClient &again = connect();
        ASSERT_TRUE(again.authenticate(phone.token, phone.id, phone.name));
        again.socket().close();
        settle();
    }
    ASSERT_EQ(rows().size(), 2);
    EXPECT_EQ(rows().at(0), phoneRow.data()) << "the reconnecting device's row is changed in place";
    EXPECT_EQ(rows().at(1), tabletRow.data()) << "the other row is left alone";
    ASSERT_TRUE(tabletSeen);
    // The tablet's label keeps its text although the clock has moved on six minutes, in line with
    // a change that touches the phone's row alone.
    EXPECT_EQ(tabletSeen->text(), "seen 0 sec. ago");
    EXPECT_EQ(phoneRow->findChild<QLabel *>("pair-device.device-seen")->text(), "seen 0 sec. ago");
    EXPECT_EQ(pane->findChildren<QObject *>().size(), widgets);
}

TEST_F(CompanionPairViewTest, RevokingOrSettingViewShowsTheNewCodeAtOnce)
{
    makeApp(true);
    paired(QStringLiteral("One"));
    paired(QStringLiteral("Two"));
    open();
    const QString first = pane->code();
    click(inRow(1, "pair-device.capability-view"));
    const QString second = pane->code();
    EXPECT_NE(second, first);
    // The link must carry the host's present secret. Being different from the earlier link isn't
    // enough, as a changed link could still hold a wrong one.
    EXPECT_TRUE(linkToken(second) == host->token());
    EXPECT_EQ(decodeQr(child<QrCodeView>("pair-device.qr")->currentImage()), std::optional<QString>(second));
    click(inRow(0, "pair-device.revoke"));
    EXPECT_NE(pane->code(), second);
    EXPECT_TRUE(linkToken(pane->code()) == host->token());
    EXPECT_TRUE(child<QPushButton>("pair-device.new-code")->toolTip().contains("Revoking a device or setting it to "
                                                                               "View makes a new code too."));
}

TEST_F(CompanionPairViewTest, DevicesAreListedWithAccessOffSinceLaunch)
{
    storeRegistry({{"A", "Desk phone", "ta", DeviceCapability::full, {10}, {20}},
                   {"B", "Tablet", "tb", DeviceCapability::viewOnly, {10}, {20}}});
    makeApp(false);
    open();
    // With access off the stored devices may reach the pane after it opens, so the test waits for
    // both rows before it clicks.
    ASSERT_TRUE(waitUntil([&] { return rows().size() == 2; }));
    click(inRow(0, "pair-device.revoke"));
    settle();
    ASSERT_EQ(rows().size(), 1);
    EXPECT_EQ(storedRegistry()->size(), 1);
}

TEST_F(CompanionPairViewTest, AfterRevokeAllThePopoverFitsWhatIsLeft)
{
    makeApp(true);
    paired(QStringLiteral("One"));
    paired(QStringLiteral("Two"));
    // Held as the sidebar holds it: a popup whose layout holds the pane.
    const auto popover = [this] {
        // The frame owns the layout and the pane, so the returned pointer deletes the three
        // together. This pane isn't the fixture's `pane`, so child() and rows() can't be used in
        // this test.
        auto *frame = new QFrame(nullptr, Qt::Popup);
        auto *layout = new QVBoxLayout(frame);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new CompanionPairView(*host, frame));
        frame->adjustSize();
        frame->show();
        return std::unique_ptr<QFrame>(frame);
    };
    const auto open = popover();
    const int withDevices = open->height();
    QTest::mouseClick(open->findChild<QPushButton *>("pair-device.revoke-all"), Qt::LeftButton);
    settle();
    // A second popover, built after the devices are gone, gives the height that the first one must
    // shrink to.
    const auto fresh = popover();
    // Makes sure that there is something to shrink: with equal heights the wait below would pass
    // at once and prove nothing.
    EXPECT_LT(fresh->height(), withDevices);
    // The change reaches the popover through posted layout requests.
    EXPECT_TRUE(waitUntil([&] { return open->height() == fresh->height(); }))
        << open->height() << " against " << fresh->height();
}

// With many devices, up to the most the registry keeps, the pane fits the
// room it has: the device rows scroll, every row, "Revoke all devices" and
// the note can be reached, and nothing lies over a row.
TEST_F(CompanionPairViewTest, ManyDevicesScrollInsideAPaneThatFits)
{
    for (const int count : {10, CompanionHost::maxPairedDevices}) {
        SCOPED_TRACE(count);
        QList<PairedDevice> devices;
        for (int i = 0; i < count; ++i)
            devices.append({QStringLiteral("D%1").arg(i), QStringLiteral("Device %1").arg(i),
                            QStringLiteral("t%1").arg(i), DeviceCapability::full, {10}, {20}});
        // Ends the app of the previous round before the registry is replaced, so the next launch
        // reads the new list.
        app.reset();
        storeRegistry(devices);
        makeApp(true);
        ASSERT_TRUE(waitUntil([&] { return host->devices().size() == devices.size(); }));

        struct Case {
            const char *name;
            bool inPopover;
            int room;
        };
        // The popover's room of 0 is only a filler, replaced below by the height available on its
        // screen.
        for (const Case &c : {Case{"a pane 900 pixels tall at most", false, 900},
                              Case{"a popover on the screen", true, 0}}) {
            SCOPED_TRACE(c.name);
            // Owns the outermost widget: the frame, which in turn owns the pane, or the pane
            // itself. `view` only points into it.
            std::unique_ptr<QWidget> holder;
            CompanionPairView *view = nullptr;
            int room = c.room;
            if (c.inPopover) {
                auto *frame = new QFrame(nullptr, Qt::Popup);
                auto *layout = new QVBoxLayout(frame);
                layout->setContentsMargins(0, 0, 0, 0);
                view = new CompanionPairView(*host, frame);
                layout->addWidget(view);
                holder.reset(frame);
                room = frame->screen()->availableGeometry().height();
            } else {
                view = new CompanionPairView(*host);
                view->setMaximumHeight(room);
                holder.reset(view);
            }
            holder->adjustSize();
            holder->show();
            QCoreApplication::processEvents();
            // Sized a second time, because the events handled after showing can change the height
            // the layout asks for.
            holder->adjustSize();
            QCoreApplication::processEvents();
            EXPECT_LE(holder->height(), room);

            auto *list = view->findChild<QScrollArea *>(QStringLiteral("pair-device.device-list"));
            ASSERT_TRUE(list);
            const auto rowsShown = view->findChildren<QWidget *>(QStringLiteral("pair-device.device"));
            ASSERT_EQ(rowsShown.size(), devices.size());
            // Puts rectangles into the holder's coordinates. Widgets with different parents can't
            // be compared by their own geometry.
            const auto inHolder = [&](QWidget *w) { return QRect(w->mapTo(holder.get(), QPoint(0, 0)), w->size()); };
            const QRect viewport = inHolder(list->viewport());
            QWidget *revokeAll = view->findChild<QWidget *>(QStringLiteral("pair-device.revoke-all"));
            ASSERT_TRUE(revokeAll);
            for (QWidget *row : rowsShown) {
                // Scrolls with no extra margin, just far enough to bring the row in. The check
                // that follows then needs the entire row inside the viewport, so a row that is too
                // wide or too tall fails too.
                list->ensureWidgetVisible(row, 0, 0);
                const QRect inViewport(row->mapTo(list->viewport(), QPoint(0, 0)), row->size());
                EXPECT_TRUE(list->viewport()->rect().contains(inViewport))
                    << row->property("deviceId").toString().toStdString();
                // What shows of the row lies clear of the controls below.
                const QRect shown = inHolder(row) & viewport;
                // Only the visible part of the row counts. Rectangles that merely touch don't
                // intersect: a viewport covering y 0 to 399 and a button starting at 400 pass.
                EXPECT_FALSE(shown.intersects(inHolder(revokeAll)))
                    << "\"Revoke all devices\" lies over " << row->property("deviceId").toString().toStdString();
            }
            for (const char *name : {"pair-device.revoke-all", "pair-device.note", "pair-device.enable"}) {
                QWidget *w = view->findChild<QWidget *>(QLatin1StringView(name));
                ASSERT_TRUE(w) << name;
                EXPECT_TRUE(w->isVisible()) << name;
                EXPECT_TRUE(holder->rect().contains(inHolder(w))) << name << " lies outside the pane";
                // These controls sit outside the scrolling part, so they can be reached however
                // far the list is scrolled.
                EXPECT_FALSE(inHolder(w).intersects(viewport)) << name << " lies over the device list";
            }
        }
    }
}

// At the most devices the registry keeps, no device can pair: the pane
// shows no code to scan or copy, says why and what to do, and waits for no
// device; revoking one brings the code back.
TEST_F(CompanionPairViewTest, AtTheDeviceLimitThePaneShowsNoCodeAndSaysWhy)
{
    QList<PairedDevice> full;
    for (int i = 0; i < CompanionHost::maxPairedDevices; ++i)
        full.append({QStringLiteral("D%1").arg(i), QStringLiteral("Device %1").arg(i), QStringLiteral("t%1").arg(i),
                     DeviceCapability::full, {10}, {20}});
    storeRegistry(full);
    makeApp(true);
    // The limit shows only once the whole registry is loaded, so the pane is opened after that.
    ASSERT_TRUE(waitUntil([&] { return host->devices().size() == full.size(); }));
    open();
    EXPECT_FALSE(shown("pair-device.qr"));
    EXPECT_FALSE(shown("pair-device.copy"));
    EXPECT_FALSE(shown("pair-device.new-code"));
    ASSERT_TRUE(shown("pair-device.limit"));
    const QString why = child<QLabel>("pair-device.limit")->text();
    // The number is written out here, so a change to maxPairedDevices must be followed in this
    // text.
    EXPECT_TRUE(why.contains(QStringLiteral("32 devices are paired"))) << why.toStdString();
    EXPECT_TRUE(why.contains(QStringLiteral("Revoke a device"))) << why.toStdString();
    EXPECT_EQ(status(), QStringLiteral("No device connected"));
    EXPECT_EQ(child<StatusDot>("pair-device.status-dot")->color(), ThemeColor(ColorRole::textTertiary))
        << "no green: nothing can pair";
    EXPECT_TRUE(statusLaidOut());

    // One device fewer puts the count below the limit, which is enough to bring back the code, its
    // buttons and the waiting status without reopening the pane.
    click(inRow(0, "pair-device.revoke"));
    settle();
    EXPECT_TRUE(shown("pair-device.qr"));
    EXPECT_TRUE(shown("pair-device.copy"));
    EXPECT_TRUE(shown("pair-device.new-code"));
    EXPECT_FALSE(shown("pair-device.limit"));
    EXPECT_EQ(status(), QStringLiteral("Waiting for a device"));
    EXPECT_EQ(child<StatusDot>("pair-device.status-dot")->color(), ThemeColor(ColorRole::success));
    EXPECT_EQ(decodeQr(child<QrCodeView>("pair-device.qr")->currentImage()), pane->code());
}

TEST_F(CompanionPairViewTest, KeepAwakeHoldsTheAssertionUntilAccessGoesOff)
{
    makeApp(true);
    open();
    auto *keepAwake = child<QCheckBox>("pair-device.keep-awake");
    EXPECT_FALSE(awake->active);
    click(keepAwake);
    EXPECT_TRUE(awake->active);
    EXPECT_TRUE(home.settings()->value("companionKeepAwake").toBool());
    click(keepAwake);
    EXPECT_FALSE(awake->active);
    click(keepAwake);
    EXPECT_TRUE(awake->active);

    // Switching access off must release the assertion and clear both the checkbox and the stored
    // setting. If the setting stayed, switching on again or the next launch could take the
    // assertion up once more.
    click(child<QCheckBox>("pair-device.enable"));
    EXPECT_FALSE(awake->active);
    EXPECT_FALSE(keepAwake->isChecked());
    EXPECT_FALSE(keepAwake->isEnabled());
    EXPECT_FALSE(home.settings()->value("companionKeepAwake").toBool());
    click(child<QCheckBox>("pair-device.enable"));
    EXPECT_FALSE(awake->active) << "on again leaves keep-awake off";
}

TEST_F(CompanionPairViewTest, AStoredKeepAwakeHoldsFromLaunchWithAccessOff)
{
    // Written before makeApp(), since this is about what a launch finds. Access being off at
    // launch doesn't clear the setting, unlike switching it off in the pane.
    openUserDefaults()->setValue(QStringLiteral("companionKeepAwake"), true);
    makeApp(false);
    EXPECT_TRUE(awake->active);
    // One request at launch and no repeat. The pane isn't open yet, so the host has to act on the
    // setting by itself.
    EXPECT_EQ(awake->calls, 1);
    open();
    EXPECT_TRUE(child<QCheckBox>("pair-device.keep-awake")->isChecked());
}

TEST(SeenTime, ShortEnglishUnits)
{
    // A fixed time in UTC keeps the results free of the test machine's clock, time zone and
    // daylight saving.
    const QDateTime now(QDate(2026, 3, 14), QTime(10, 30), Qt::UTC);
    const struct {
        qint64 secondsAgo;
        // Some ages don't fill their unit evenly: 15 days are two weeks and a day and read \"2
        // wk.\", and 400 days read \"1 yr.\". A negative age lies in the future, as when two
        // clocks disagree: -12 puts the time 12 seconds after `now` and reads \"in 12 sec.\".
        const char *text;
    } cases[] = {{0, "0 sec. ago"},          {12, "12 sec. ago"},       {5 * 60, "5 min. ago"},
                 {2 * 3600, "2 hr. ago"},    {3 * 86400, "3 days ago"}, {15 * 86400, "2 wk. ago"},
                 {125 * 86400, "4 mo. ago"}, {400 * 86400, "1 yr. ago"}, {-12, "in 12 sec."}};
    for (const auto &c : cases)
        EXPECT_EQ(seenTime(now.addSecs(-c.secondsAgo), now), c.text) << c.secondsAgo;
}

} // namespace
} // namespace quelvar::test
