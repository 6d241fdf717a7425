#include "CompanionFixture.h"
#include "LoopbackStranger.h"

#include "companion/PeerKey.h"
#include "platform/DescriptorLimit.h"
#include "protocol/WireJson.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTimer>

#include <sys/resource.h>
#include <ctime>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// A stranger in another process that opens `count` TCP connections from
// 127.0.0.1, sends each the start of a WebSocket upgrade and never the rest,
// and holds them until it is stopped.
class UnfinishedUpgrades {
public:
    UnfinishedUpgrades(quint16 port, int count)
        : m_stranger({port, LoopbackStranger::Act::unfinishedUpgrade, count, 1, 1, 0, 60, false})
    {
    }
    // Whether all of them were opened.
    bool opened(int count) { return m_stranger.openedSoFar() >= count; }

private:
    LoopbackStranger m_stranger;
};

// Lowers the soft limit on open files for one test.
class LoweredFileLimit {
public:
    explicit LoweredFileLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~LoweredFileLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }

private:
    rlimit m_saved{};
};

// The longest time the event loop went without running a 2 ms timer, from
// now on: in time on the clock, and in time the thread spent working, which
// a loaded machine's scheduler does not stretch.
class LongestPause {
public:
    LongestPause()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_since.restart());
            const qint64 cpu = threadCpuMs();
            m_longestWorking = std::max(m_longestWorking, cpu - m_cpuAt);
            m_cpuAt = cpu;
        });
        m_since.start();
        m_cpuAt = threadCpuMs();
        m_timer.start(2);
    }
    qint64 ms() const { return m_longest; }
    qint64 workingMs() const { return m_longestWorking; }

private:
    static qint64 threadCpuMs()
    {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
    qint64 m_cpuAt = 0;
    qint64 m_longestWorking = 0;
};

// A device that speaks WebSocket over a plain TCP socket, so that it can
// send part of a frame and stop.
class RawDevice {
public:
    ~RawDevice() { m_socket.abort(); }

    bool connectTo(quint16 port)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        // A refused connection may never show as connected.
        if (!waitUntil([&] { return m_socket.state() == QAbstractSocket::ConnectedState
                                    || m_socket.state() == QAbstractSocket::UnconnectedState; })
            || !isConnected())
            return false;
        m_socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        if (!waitUntil([&] { return read().contains("\r\n\r\n") || !isConnected(); }) || !isConnected())
            return false;
        const qsizetype end = m_buffer.indexOf("\r\n\r\n") + 4;
        const bool upgraded = m_buffer.left(end).contains(" 101 ");
        m_buffer.remove(0, end);
        return upgraded;
    }
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

    // A masked text frame holding `payload` (a mask of zeros).
    static QByteArray frame(const QByteArray &payload)
    {
        QByteArray bytes(1, char(0x81));
        if (payload.size() < 126) {
            bytes.append(char(0x80 | payload.size()));
        } else {
            bytes.append(char(0x80 | 126));
            bytes.append(char(payload.size() >> 8));
            bytes.append(char(payload.size() & 0xFF));
        }
        bytes.append(QByteArray(4, '\0'));
        return bytes + payload;
    }
    void send(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }

    // The next text message from the host, control frames skipped.
    std::optional<QByteArray> nextMessage()
    {
        std::optional<QByteArray> message;
        waitUntil([&] {
            read();
            while (!message && m_buffer.size() >= 2) {
                const int opcode = m_buffer[0] & 0x0F;
                qint64 length = m_buffer[1] & 0x7F;
                int header = 2;
                if (length == 126) {
                    if (m_buffer.size() < 4)
                        return false;
                    length = (quint8(m_buffer[2]) << 8) | quint8(m_buffer[3]);
                    header = 4;
                } else if (length == 127) {
                    if (m_buffer.size() < 10)
                        return false;
                    length = 0;
                    for (int i = 2; i < 10; ++i)
                        length = (length << 8) | quint8(m_buffer[i]);
                    header = 10;
                }
                if (m_buffer.size() < header + length)
                    return false;
                if (opcode == 1 || opcode == 2)
                    message = m_buffer.mid(header, length);
                m_buffer.remove(0, header + length);
            }
            return message.has_value() || !isConnected();
        });
        return message;
    }

    // hello, challenge and sealed auth with `secret`; the authOK message.
    std::optional<QJsonObject> authenticate(const QString &secret)
    {
        send(frame(R"({"type":"hello","v":3,"clientNonce":"raw-device-nonce"})"));
        const auto challenge = nextMessage();
        if (!challenge)
            return std::nullopt;
        m_cipher = std::make_unique<protocol::TransportCipher>(
            secret, QStringLiteral("raw-device-nonce"),
            QJsonDocument::fromJson(*challenge).object().value("serverNonce").toString(),
            protocol::TransportRole::client);
        send(frame(m_cipher->seal(R"({"type":"auth"})").bytes));
        const auto ok = nextMessage();
        if (!ok)
            return std::nullopt;
        const protocol::TransportResult opened = m_cipher->open(*ok);
        if (!opened.ok())
            return std::nullopt;
        return QJsonDocument::fromJson(opened.bytes).object();
    }

    bool waitForClose()
    {
        return waitUntil([&] {
            read();
            return !isConnected();
        });
    }

private:
    const QByteArray &read()
    {
        m_buffer.append(m_socket.readAll());
        return m_buffer;
    }

    QTcpSocket m_socket;
    QByteArray m_buffer;
    std::unique_ptr<protocol::TransportCipher> m_cipher;
};

PeerKey v4(quint32 last)
{
    return PeerKey::of(QHostAddress((127u << 24) | last));
}

} // namespace

TEST(PeerKeys, AnIPv6SlashSixtyFourIsOnePeerAndAMappedIPv4AddressItsIPv4Address)
{
    struct Case {
        const char *a;
        const char *b;
        bool same;
    };
    const Case cases[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"192.0.2.7", "::ffff:192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"::1", "::2", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PeerKey::of(QHostAddress(QString::fromLatin1(c.a))) == PeerKey::of(QHostAddress(QString::fromLatin1(c.b))),
                  c.same)
            << c.a << " " << c.b;
}

TEST(FairShare, APlaceGoesOnlyFromAPeerHoldingMoreThanTheNewcomerWould)
{
    const PeerKey a = v4(1), b = v4(2), c = v4(3);
    struct Case {
        const char *name;
        QList<HeldPlace> places;
        PeerKey newcomer;
        std::optional<PeerKey> donor;
    };
    const Case cases[] = {
        {"one peer holds all", {{a, true}, {a, true}, {a, true}}, b, a},
        {"even shares are kept", {{a, true}, {b, true}}, c, std::nullopt},
        {"two against one's one", {{a, true}, {a, true}, {b, true}}, b, std::nullopt},
        {"three against one's one", {{a, true}, {a, true}, {a, true}, {b, true}}, b, a},
        {"the peer holding most gives", {{a, true}, {a, true}, {b, true}, {b, true}, {b, true}}, c, b},
        {"nothing takeable from the largest", {{a, false}, {a, false}, {a, false}, {b, true}, {b, true}}, c, b},
        {"nothing takeable at all", {{a, false}, {a, false}, {a, false}}, c, std::nullopt},
        {"a peer never takes from itself", {{a, true}, {a, true}}, a, std::nullopt},
    };
    for (const Case &k : cases)
        EXPECT_EQ(fairShareDonor(k.places, k.newcomer), k.donor) << k.name;
}

class CompanionAdmission : public CompanionFixture {
protected:
    // A device whose token is known, paired now; its connection closed.
    QString pairedToken(const QString &name = QStringLiteral("Phone"))
    {
        CompanionClient &client = paired(name);
        client.socket().close();
        return host->devices().last().token;
    }

    int unauthenticatedCount() const
    {
        return int(std::count_if(host->connections().cbegin(), host->connections().cend(),
                                 [](const auto &c) { return !c->authed && !c->closing; }));
    }
};

// A stranger on sixteen addresses keeps eight unfinished upgrades from each
// open and reopens every one the host drops or refuses, as fast as it can:
// a device on another address gets in on every try, the application keeps
// files to spare and its event loop keeps running.
TEST_F(CompanionAdmission, AStrangerCyclingUpgradesFromManyAddressesNeverKeepsADeviceOut)
{
    makeApp(true);
    const QString token = pairedToken();
    const int baseline = int(host->children().size());
    LoweredFileLimit limit(rlim_t(DescriptorLimit::openCount() + 150));
    long leastRoom = DescriptorLimit::room();
    {
        LoopbackStranger stranger({host->serverPort(), LoopbackStranger::Act::unfinishedUpgrade, 8 * 16, 2, 16, 0, 120});
        ASSERT_TRUE(waitUntil([&] { return host->upgradingCount() == CompanionHost::maxUpgrading; }))
            << host->upgradingCount();
        LongestPause pause;
        const int tries = 10;
        for (int i = 0; i < tries; ++i) {
            CompanionClient device;
            ASSERT_TRUE(device.connectTo(host->serverPort(), 20000)) << "try " << i;
            const auto ok = device.authenticate(token);
            ASSERT_TRUE(ok) << "try " << i;
            EXPECT_EQ(ok->value("type").toString(), "authOK");
            leastRoom = std::min(leastRoom, DescriptorLimit::room());
            EXPECT_LE(host->upgradingCount(), CompanionHost::maxUpgrading);
        }
        EXPECT_LT(pause.workingMs(), 100) << "the event loop was held; on the clock " << pause.ms() << " ms";
        EXPECT_GT(stranger.stop(), 10 * tries) << "the stranger kept reopening";
    }
    EXPECT_GT(leastRoom, CompanionHost::descriptorHeadroom / 2) << "the application ran short of files";
    // Nothing of the storm is left behind: sockets, timers and buffers go
    // with the connections.
    EXPECT_TRUE(waitUntil([&] { return host->upgradingCount() == 0 && int(host->children().size()) <= baseline + 2; }))
        << host->children().size() << " objects, " << baseline << " before";
}

// An upgrade that never finishes gives its connection back once the time an
// auth has is up; one a moment younger is still waited for.
TEST_F(CompanionAdmission, AnUpgradeThatNeverFinishesGivesItsConnectionBack)
{
    makeApp(true);
    UnfinishedUpgrades older(host->serverPort(), 2);
    ASSERT_TRUE(waitUntil([&] { return older.opened(2) && host->upgradingCount() == 2; }));
    clock.advance(Clock::Duration(100));
    UnfinishedUpgrades younger(host->serverPort(), 1);
    ASSERT_TRUE(waitUntil([&] { return younger.opened(1) && host->upgradingCount() == 3; }));

    // The strangers hold their connections: the host must close them.
    constexpr int withinMs = 20000;
    clock.advance(CompanionHost::authDeadline - Clock::Duration(100));
    EXPECT_TRUE(waitUntil([&] { return host->upgradingCount() == 1; }, withinMs)) << host->upgradingCount();
    clock.advance(Clock::Duration(100));
    EXPECT_TRUE(waitUntil([&] { return host->upgradingCount() == 0; }, withinMs)) << host->upgradingCount();
}

// Silent upgraded connections from many addresses take every place waiting
// for authentication; a device from another address takes one of them.
TEST_F(CompanionAdmission, SilentConnectionsFromManyAddressesCannotKeepADeviceOut)
{
    makeApp(true);
    const QString token = pairedToken();
    LoopbackStranger stranger({host->serverPort(), LoopbackStranger::Act::silent, 8 * 16, 2, 16, 0, 120});
    ASSERT_TRUE(waitUntil([&] { return unauthenticatedCount() == CompanionHost::maxUnauthenticated; }))
        << unauthenticatedCount();
    for (int i = 0; i < 3; ++i) {
        CompanionClient &device = connect();
        const auto ok = device.authenticate(token);
        ASSERT_TRUE(ok) << "try " << i;
        EXPECT_EQ(ok->value("type").toString(), "authOK");
        EXPECT_LE(unauthenticatedCount(), CompanionHost::maxUnauthenticated);
    }
}

// A handshake in progress keeps its place: newcomers from its address are
// refused, never it.
TEST_F(CompanionAdmission, AHandshakeInProgressKeepsItsPlace)
{
    makeApp(true);
    const QString token = pairedToken();

    // Silent connections from the device's address (everything here comes
    // from 127.0.0.1) while its handshake runs: those beyond the address's
    // places are refused before their upgrade.
    CompanionClient &device = connect();
    device.hello();
    ASSERT_TRUE(device.takeChallenge(token));
    std::vector<std::unique_ptr<RawDevice>> silent;
    int upgraded = 0;
    for (int i = 0; i < 3 * CompanionHost::maxUnauthenticatedPerAddress; ++i) {
        silent.push_back(std::make_unique<RawDevice>());
        upgraded += silent.back()->connectTo(host->serverPort()) ? 1 : 0;
    }
    EXPECT_EQ(upgraded, CompanionHost::maxUnauthenticatedPerAddress - 1);
    ASSERT_TRUE(device.isConnected()) << "the device's handshake was broken off";
    device.sendSealed({{"type", "auth"}});
    const auto ok = device.nextSealed();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->value("type").toString(), "authOK");

    // Every place of the address in a handshake: a newcomer is refused and
    // every handshake finishes.
    silent.clear();
    ASSERT_TRUE(waitUntil([&] { return unauthenticatedCount() == 0; }));
    std::vector<CompanionClient *> greeted;
    for (int i = 0; i < CompanionHost::maxUnauthenticatedPerAddress; ++i) {
        greeted.push_back(&connect());
        greeted.back()->hello();
        ASSERT_TRUE(greeted.back()->takeChallenge(token)) << i;
    }
    RawDevice late;
    EXPECT_FALSE(late.connectTo(host->serverPort()));
    for (CompanionClient *c : greeted) {
        c->sendSealed({{"type", "auth"}});
        const auto authOK = c->nextSealed();
        ASSERT_TRUE(authOK);
        EXPECT_EQ(authOK->value("type").toString(), "authOK");
    }
}

// An address that opens connections faster than its rate is refused at once,
// and gets in again as time passes.
TEST_F(CompanionAdmission, AnAddressOpeningConnectionsTooFastIsRefused)
{
    options.acceptBurstPerAddress = 3;
    options.acceptsPerSecondPerAddress = 2;
    makeApp(true);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(connect().isConnected()) << i;
    clients.push_back(std::make_unique<CompanionClient>());
    EXPECT_FALSE(clients.back()->connectTo(host->serverPort(), 2000));
    clock.advance(Clock::Duration(500));
    EXPECT_TRUE(connect().isConnected());
}

// A paired device's connection waits for nobody: with every place held by
// other devices' connections, an extra connection of another device gives
// way, never a device's only one.
TEST_F(CompanionAdmission, APairedDeviceGetsInWhenOtherDevicesHoldEveryPlace)
{
    makeApp(true);
    const int devices = CompanionHost::maxAuthenticated / CompanionHost::maxConnectionsPerDevice;
    std::vector<std::vector<CompanionClient *>> held(devices);
    for (int d = 0; d < devices; ++d) {
        held[d].push_back(&paired(QStringLiteral("Device %1").arg(d)));
        const QString token = host->devices().last().token;
        for (int i = 1; i < CompanionHost::maxConnectionsPerDevice; ++i) {
            held[d].push_back(&connect());
            ASSERT_TRUE(held[d].back()->authenticate(token)) << d << " " << i;
            ASSERT_TRUE(held[d].back()->nextSealed());
        }
    }
    ASSERT_EQ(host->clientCount(), CompanionHost::maxAuthenticated);

    // A new device pairs and gets in; so does a second connection of it.
    CompanionClient &newcomer = paired(QStringLiteral("Newcomer"));
    const QString token = host->devices().last().token;
    CompanionClient &second = connect();
    const auto ok = second.authenticate(token);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->value("type").toString(), "authOK");
    EXPECT_TRUE(waitUntil([&] { return host->clientCount() == CompanionHost::maxAuthenticated; }));
    EXPECT_TRUE(newcomer.isConnected());
    // Two extra connections gave way; every device keeps at least one.
    int closed = 0;
    for (int d = 0; d < devices; ++d) {
        const auto open = std::count_if(held[d].cbegin(), held[d].cend(), [](auto *c) { return c->isConnected(); });
        EXPECT_GE(open, 1) << "device " << d;
        closed += int(held[d].size()) - int(open);
    }
    EXPECT_EQ(closed, 2);
}

TEST_F(CompanionAdmission, AuthenticatedConnectionsArePerDeviceBounded)
{
    makeApp(true);
    const QString token = pairedToken();
    std::vector<CompanionClient *> same;
    for (int i = 0; i <= CompanionHost::maxConnectionsPerDevice; ++i) {
        same.push_back(&connect());
        const auto ok = same.back()->authenticate(token);
        ASSERT_TRUE(ok && ok->value("type").toString() == "authOK") << i;
    }
    // The device's oldest connection gave way; its newest ones stay.
    EXPECT_TRUE(same.front()->waitForClose());
    ASSERT_TRUE(waitUntil([&] { return host->clientCount() == CompanionHost::maxConnectionsPerDevice; }));
    for (std::size_t i = 1; i < same.size(); ++i)
        EXPECT_TRUE(same[i]->isConnected()) << i;
}

// A frame that stops arriving closes its connection after the frame's time;
// before that, a device's fifth connection closes the stalled one rather
// than its oldest healthy one.
TEST_F(CompanionAdmission, AStalledFrameClosesItsConnectionAndGivesWayFirst)
{
    makeApp(true);
    const QString token = pairedToken();
    CompanionClient &oldest = connect();
    ASSERT_TRUE(oldest.authenticate(token));
    RawDevice stalled;
    ASSERT_TRUE(stalled.connectTo(host->serverPort()));
    const auto ok = stalled.authenticate(token);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->value("type").toString(), "authOK");
    // A frame of 300 bytes of which the first twenty come, then nothing.
    stalled.send(RawDevice::frame(QByteArray(300, 'x')).left(20));
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(host->connections().cbegin(), host->connections().cend(),
                           [](const auto &c) { return c->frameStartedAt.has_value(); });
    })) << "the frame in progress was not seen";

    for (int i = 0; i < CompanionHost::maxConnectionsPerDevice - 1; ++i) {
        CompanionClient &more = connect();
        ASSERT_TRUE(more.authenticate(token)) << i;
    }
    EXPECT_TRUE(stalled.waitForClose());
    EXPECT_TRUE(oldest.isConnected()) << "the oldest healthy connection gave way";

    // Alone, a stalled frame lasts its time and no longer.
    RawDevice slow;
    ASSERT_TRUE(slow.connectTo(host->serverPort()));
    slow.send(RawDevice::frame(R"({"type":"hello","v":3,"clientNonce":"slow"})").left(10));
    ASSERT_TRUE(waitUntil([&] {
        return std::count_if(host->connections().cbegin(), host->connections().cend(),
                             [](const auto &c) { return c->frameStartedAt.has_value(); })
               == 1;
    }));
    clock.advance(CompanionHost::frameDeadline - Clock::Duration(10));
    waitUntil([] { return false; }, 100);
    EXPECT_TRUE(slow.isConnected());
    clock.advance(Clock::Duration(10));
    EXPECT_TRUE(slow.waitForClose());
    EXPECT_TRUE(oldest.isConnected());
}

// A stranger opening two connections a second from the device's own address,
// each sending a hello and never its auth: a device whose sealed auth takes
// 2.5 seconds still gets in within three tries.
class CompanionAdmissionInRealTime : public CompanionAdmission {
protected:
    ScopedClock realTime{Clock::system()};
};

TEST_F(CompanionAdmissionInRealTime, ACyclingHelloStrangerOnADevicesOwnAddressLetsASlowDeviceIn)
{
    makeApp(true);
    const QString token = pairedToken();
    LoopbackStranger stranger({host->serverPort(), LoopbackStranger::Act::hello, 32, 1, 1, 2, 60});
    // Long enough for the stranger's handshakes to fill what they can.
    waitUntil([] { return false; }, 3500);
    int tries = 0;
    bool inside = false;
    while (!inside && tries < 3) {
        ++tries;
        CompanionClient &device = connect();
        device.hello();
        if (!device.takeChallenge(token, 10000))
            continue;
        waitUntil([] { return false; }, 2500);
        if (!device.isConnected())
            continue;
        device.sendSealed({{"type", "auth"}});
        const auto ok = device.nextSealed(10000);
        inside = ok && ok->value("type").toString() == "authOK";
    }
    EXPECT_TRUE(inside) << "the device did not get in within " << tries << " tries";
    EXPECT_GT(stranger.stop(), 6) << "the stranger kept sending hellos";
}
