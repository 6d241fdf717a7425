#include "CompanionFixture.h"

#include "companion/ArrivalShare.h"
#include "companion/PeerKey.h"
#include "companion/ThreadTime.h"
#include "platform/DescriptorLimit.h"
#include "protocol/WireJson.h"
#include "support/LoopbackStranger.h"
#include "support/RawDevice.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QRandomGenerator>
#include <QSet>
#include <QTimer>

#include <sys/resource.h>
#include <cctype>
#include <iostream>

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
    qint64 threadCpuMs() const { return m_thread.used().value_or(std::chrono::microseconds(0)).count() / 1000; }

    ThreadTime m_thread = ThreadTime::ofThisThread();
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
    qint64 m_cpuAt = 0;
    qint64 m_longestWorking = 0;
};


} // namespace

class CompanionAdmission : public CompanionFixture {
protected:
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
        // The storm under way: every place taken at least once over.
        ASSERT_TRUE(waitUntil([&] { return stranger.openedSoFar() >= 2 * 8 * 16; })) << stranger.openedSoFar();
        LongestPause pause;
        const int tries = 10;
        for (int i = 0; i < tries; ++i) {
            // The device's sign-ins are rate-limited.
            clock.advance(CompanionHost::signInPeriod);
            CompanionClient device;
            ASSERT_TRUE(device.connectTo(host->serverPort(), 20000)) << "try " << i;
            const auto ok = device.authenticate(token);
            ASSERT_TRUE(ok) << "try " << i;
            EXPECT_EQ(ok->value("type").toString(), "authOK");
            leastRoom = std::min(leastRoom, DescriptorLimit::room());
            EXPECT_LE(host->upgradingCount(), CompanionHost::maxUnauthenticated);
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
// for authentication, and reopen each one they lose; a device from another
// address takes one of them.
TEST_F(CompanionAdmission, SilentConnectionsFromManyAddressesCannotKeepADeviceOut)
{
    makeApp(true);
    const QString token = pairedToken();
    LoopbackStranger stranger({host->serverPort(), LoopbackStranger::Act::silent, 8 * 16, 2, 16, 0, 120});
    // The places taken over and over.
    ASSERT_TRUE(waitUntil([&] { return stranger.openedSoFar() >= 4 * 8 * 16; })) << stranger.openedSoFar();
    for (int i = 0; i < 3; ++i) {
        RawDevice device(QHostAddress(QStringLiteral("127.0.3.%1").arg(i + 1)));
        ASSERT_TRUE(device.connectTo(host->serverPort())) << "try " << i;
        const auto ok = device.authenticate(token);
        ASSERT_TRUE(ok) << "try " << i;
        EXPECT_EQ(ok->value("type").toString(), "authOK");
        EXPECT_LE(unauthenticatedCount(), CompanionHost::maxUnauthenticated);
    }
    EXPECT_GT(stranger.stop(), 8 * 16) << "the stranger kept reopening";
}

// A connection that ends without authenticating costs its address: an
// address whose silent connections ran out of time holds one place, each
// newcomer from it taking the place of the one before, until minutes have
// passed; a device's address beside it keeps its places.
TEST_F(CompanionAdmission, AConnectionThatEndsWithoutAuthenticatingCostsItsAddress)
{
    makeApp(true);
    const QString token = pairedToken();
    const QHostAddress stranger(QStringLiteral("127.0.0.5"));
    const auto fromStranger = [&] {
        return int(std::count_if(host->connections().cbegin(), host->connections().cend(), [&](const auto &c) {
            return !c->authed && !c->closing && c->peer == PeerKey::of(stranger);
        }));
    };
    const auto openSilent = [&](int count) {
        std::vector<std::unique_ptr<RawDevice>> opened;
        for (int i = 0; i < count; ++i) {
            opened.push_back(std::make_unique<RawDevice>(stranger));
            EXPECT_TRUE(opened.back()->connectTo(host->serverPort())) << i;
        }
        return opened;
    };

    auto first = openSilent(CompanionHost::maxUnauthenticatedPerAddress);
    EXPECT_EQ(fromStranger(), CompanionHost::maxUnauthenticatedPerAddress);
    clock.advance(CompanionHost::authDeadline);
    for (auto &device : first)
        EXPECT_TRUE(device->waitForClose()) << "a silent connection outlived its time";

    // Eight penalties: one place left, which each newcomer takes over.
    auto second = openSilent(3);
    EXPECT_TRUE(waitUntil([&] { return fromStranger() == 1; })) << fromStranger();
    EXPECT_TRUE(second[0]->waitForClose());
    EXPECT_TRUE(second[1]->waitForClose());
    EXPECT_TRUE(second.back()->isConnected());

    // The device's address is not the stranger's.
    std::vector<std::unique_ptr<RawDevice>> devices;
    for (int i = 0; i < CompanionHost::maxUnauthenticatedPerAddress - 1; ++i) {
        devices.push_back(std::make_unique<RawDevice>());
        ASSERT_TRUE(devices.back()->connectTo(host->serverPort())) << i;
    }
    RawDevice device;
    ASSERT_TRUE(device.connectTo(host->serverPort()));
    const auto ok = device.authenticate(token);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->value("type").toString(), "authOK");
    for (auto &held : devices)
        EXPECT_TRUE(held->isConnected());

    // Minutes later the address has its places back.
    second.clear();
    ASSERT_TRUE(waitUntil([&] { return fromStranger() == 0; }));
    clock.advance(10 * CompanionHost::penaltyHalfLife);
    auto third = openSilent(CompanionHost::maxUnauthenticatedPerAddress);
    EXPECT_TRUE(waitUntil([&] { return fromStranger() == CompanionHost::maxUnauthenticatedPerAddress; }))
        << fromStranger();
}

// Short of open files, a newcomer takes the place of a connection that has
// not authenticated instead of being refused.
TEST_F(CompanionAdmission, ShortOfFilesANewcomerTakesAnUnauthenticatedPlace)
{
    makeApp(true);
    const QString token = pairedToken();
    std::vector<std::unique_ptr<RawDevice>> strangers;
    for (int i = 0; i < 8; ++i) {
        strangers.push_back(std::make_unique<RawDevice>(QHostAddress(QStringLiteral("127.0.4.%1").arg(i + 1))));
        ASSERT_TRUE(strangers.back()->connectTo(host->serverPort())) << i;
    }
    // Fewer files left than the application keeps for itself, once the host
    // has counted them again (at most once a second, on its clock).
    LoweredFileLimit limit(rlim_t(DescriptorLimit::openCount() + CompanionHost::descriptorHeadroom - 4));
    clock.advance(Clock::Duration(1000));
    for (int i = 0; i < 3; ++i) {
        RawDevice device;
        ASSERT_TRUE(device.connectTo(host->serverPort(), 20000)) << "try " << i;
        const auto ok = device.authenticate(token);
        ASSERT_TRUE(ok) << "try " << i;
        EXPECT_EQ(ok->value("type").toString(), "authOK");
    }
    EXPECT_LT(std::count_if(strangers.cbegin(), strangers.cend(), [](const auto &s) { return s->isConnected(); }), 8);
}

// An address that opens connections faster than its rate is refused at once,
// at no cost to it: once its newcomers slow down it gets in again, and has
// all its places.
TEST_F(CompanionAdmission, AnAddressOpeningConnectionsTooFastIsRefusedAtNoCost)
{
    options.newcomersPerSecondPerAddress = 10;
    makeApp(true);
    const QHostAddress from(QStringLiteral("127.0.0.9"));
    const int share = int(10 * ArrivalShare::window.count() / 1000);
    int in = 0;
    std::vector<std::unique_ptr<RawDevice>> held;
    for (int i = 0; i < 20; ++i) {
        held.push_back(std::make_unique<RawDevice>(from));
        in += held.back()->connectTo(host->serverPort()) ? 1 : 0;
    }
    // The first ones of a quiet address go on, at most one and a half
    // times its share in one window.
    EXPECT_GE(in, share);
    EXPECT_LE(in, share * 3 / 2 + 1);
    std::erase_if(held, [](const auto &device) { return !device->isConnected(); });

    // A window apart, each gets in, up to all the address's places: the
    // refusals cost it nothing.
    clock.advance(2 * ArrivalShare::window);
    while (int(held.size()) < CompanionHost::maxUnauthenticatedPerAddress) {
        clock.advance(ArrivalShare::window);
        held.push_back(std::make_unique<RawDevice>(from));
        EXPECT_TRUE(held.back()->connectTo(host->serverPort())) << held.size();
    }
    ASSERT_TRUE(waitUntil([&] { return int(host->connections().size()) == CompanionHost::maxUnauthenticatedPerAddress; }));
    for (const auto &device : held)
        EXPECT_TRUE(device->isConnected());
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
            // A device's full states come a second apart.
            clock.advance(CompanionHost::fullStatePeriod);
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
                           [](const auto &c) { return c->messageStartedAt.has_value(); });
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
                             [](const auto &c) { return c->messageStartedAt.has_value(); })
               == 1;
    }));
    clock.advance(CompanionHost::frameDeadline - Clock::Duration(10));
    waitUntil([] { return false; }, 100);
    EXPECT_TRUE(slow.isConnected());
    clock.advance(Clock::Duration(10));
    EXPECT_TRUE(slow.waitForClose());
    EXPECT_TRUE(oldest.isConnected());
}


// However a message is cut into frames and bytes, once it has begun it has
// its time and no more: a lone frame header, a payload stopped short and
// fragments sent one by one end the connection when it is up; pings between
// messages, fragments that end in time and a large message arriving over
// more time in proportion to its size do not.
TEST_F(CompanionAdmission, AMessageUnderWayHasItsTimeWhateverItsFrames)
{
    makeApp(true);
    const QString token = pairedToken();
    const QByteArray bigPing = QByteArray(R"({"type":"ping","text":")") + QByteArray(40 * 1024, 'p') + "\"}";
    struct Step {
        QByteArray bytes;
        int thenMs; // advanced on the clock after the host has seen them
    };
    struct Case {
        const char *name;
        // Made once the device has authenticated (a sealed message needs its
        // cipher).
        std::function<QList<Step>(RawDevice &)> steps;
        bool closes;
    };
    const auto fragments = [](const QByteArray &payload, int pieces, int everyMs, bool last) {
        QList<Step> steps;
        const qsizetype size = payload.size() / pieces + 1;
        for (int i = 0; i < pieces; ++i) {
            const bool final = last && i == pieces - 1;
            steps.append({RawDevice::frame(payload.mid(i * size, size), i == 0 ? 1 : 0, final), everyMs});
        }
        return steps;
    };
    const Case cases[] = {
        {"a lone frame header", [](RawDevice &) { return QList<Step>{{RawDevice::frame(QByteArray(100, 'x')).left(6), 3000}}; },
         true},
        {"a payload stopped short",
         [](RawDevice &) { return QList<Step>{{RawDevice::frame(QByteArray(100, 'x')).left(16), 3000}}; }, true},
        {"fragments one by one, never the last",
         [&](RawDevice &) { return fragments(QByteArray(60, 'x'), 4, 1000, false); }, true},
        {"fragments that end in time",
         [&](RawDevice &d) { return fragments(d.sealed(R"({"type":"ping"})"), 3, 900, true); }, false},
        {"pings between messages",
         [](RawDevice &) {
             return QList<Step>{{RawDevice::frame({}, 9), 3000}, {RawDevice::frame({}, 9), 3000}};
         },
         false},
        {"a large message over more time, in proportion",
         [&](RawDevice &d) {
             const QByteArray whole = RawDevice::frame(d.sealed(bigPing));
             const qsizetype quarter = whole.size() / 4 + 1;
             QList<Step> steps;
             for (int i = 0; i < 4; ++i)
                 steps.append({whole.mid(i * quarter, quarter), 1300});
             return steps;
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawDevice device;
        ASSERT_TRUE(device.connectTo(host->serverPort()));
        const auto ok = device.authenticate(token);
        ASSERT_TRUE(ok && ok->value("type").toString() == "authOK");
        // The full state, a second after the device's last one.
        clock.advance(CompanionHost::fullStatePeriod);
        ASSERT_TRUE(device.nextSealed(20000));
        const CompanionHost::Client *client = host->connections().back().get();
        ASSERT_TRUE(client->authed);
        ASSERT_TRUE(client->incoming && client->incoming->following) << "the stream is not followed here";
        qint64 expected = client->incoming->taken;
        for (const Step &step : c.steps(device)) {
            device.send(step.bytes);
            // Seen by the host before its clock moves on.
            expected += step.bytes.size();
            ASSERT_TRUE(waitUntil([&] { return client->incoming->taken >= expected; }, 20000));
            clock.advance(Clock::Duration(step.thenMs));
            if (!device.isConnected())
                break;
        }
        if (c.closes) {
            EXPECT_TRUE(device.waitForClose(20000));
        } else {
            device.send(RawDevice::frame(device.sealed(R"({"type":"ping"})")));
            QStringList replies;
            while (auto reply = device.nextSealed(20000)) {
                replies.append(reply->value("type").toString());
                if (replies.size() == (c.name == std::string("pings between messages") ? 1 : 2))
                    break;
            }
            EXPECT_EQ(replies, QStringList(replies.size(), QStringLiteral("pong")));
            EXPECT_FALSE(replies.isEmpty());
            EXPECT_TRUE(device.isConnected());
        }
    }
}

// A paired device signing in over and over is held to its sign-ins (beyond
// them its connection closes without a word, so it keeps its token) and,
// however many connections it opens, to one full state a second.
TEST_F(CompanionAdmission, APairedDeviceSigningInOverAndOverIsHeldToItsRate)
{
    makeApp(true);
    const QString token = pairedToken();
    std::vector<std::unique_ptr<RawDevice>> open;
    const auto signIn = [&]() -> std::optional<bool> {
        auto device = std::make_unique<RawDevice>();
        if (!device->connectTo(host->serverPort()))
            return std::nullopt;
        device->hello();
        if (!device->takeChallenge(token))
            return std::nullopt;
        device->send(RawDevice::frame(device->sealed(R"({"type":"auth"})")));
        const auto reply = device->nextMessage();
        if (!reply) {
            EXPECT_TRUE(device->waitForClose());
            return false;
        }
        const auto ok = device->open(*reply);
        EXPECT_TRUE(ok && ok->value("type").toString() == "authOK") << "refused with " << reply->toStdString();
        open.push_back(std::move(device));
        return true;
    };
    for (int i = 0; i < CompanionHost::signInBurst; ++i)
        EXPECT_EQ(signIn(), true) << i;

    // The device's open connections (at most four) wait for their full
    // states: one a second.
    std::erase_if(open, [](const auto &d) { return !d->isConnected(); });
    ASSERT_EQ(open.size(), size_t(CompanionHost::maxConnectionsPerDevice));
    int fullStates = 0;
    std::vector<bool> served(open.size(), false);
    const auto take = [&](int waitMs) {
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (served[i])
                continue;
            const auto message = open[i]->nextSealed(waitMs);
            if (message && message->value("type").toString() == "sessions") {
                served[i] = true;
                ++fullStates;
            }
        }
    };
    for (int second = 1; second <= CompanionHost::maxConnectionsPerDevice; ++second) {
        clock.advance(CompanionHost::fullStatePeriod);
        waitUntil([&] {
            take(1);
            return fullStates >= second;
        }, 20000);
        take(50);
        EXPECT_EQ(fullStates, second) << "after " << second << " s";
    }
}

// A device over its sign-in rate waits its turn, one a period, as long as
// its turn comes within the time a connection has to authenticate; one
// whose turn would come later is closed without a word (its token stays
// good).
TEST_F(CompanionAdmission, ADeviceOverItsSignInRateWaitsItsTurn)
{
    makeApp(true);
    const QString token = pairedToken();
    // Pairing is not a sign-in: these are all the device has at once.
    for (int i = 0; i < CompanionHost::signInBurst; ++i) {
        RawDevice device;
        ASSERT_TRUE(device.connectTo(host->serverPort()));
        ASSERT_TRUE(device.authenticate(token)) << i;
    }
    const auto proved = [&](RawDevice &device) {
        EXPECT_TRUE(device.connectTo(host->serverPort()));
        device.hello();
        EXPECT_TRUE(device.takeChallenge(token));
        device.send(RawDevice::frame(device.sealed(R"({"type":"auth"})")));
        // A sync sent at once follows the sign-in.
        device.send(RawDevice::frame(device.sealed(R"({"type":"sync"})")));
    };
    RawDevice next;
    RawDevice after;
    RawDevice tooLate;
    proved(next);
    proved(after);
    proved(tooLate);
    EXPECT_TRUE(tooLate.waitForClose());
    EXPECT_FALSE(tooLate.rest().contains("authFail")) << "its token was refused";
    const auto waiting = [&] {
        return std::count_if(host->connections().cbegin(), host->connections().cend(),
                             [](const auto &c) { return c->waitingTurn != nullptr && !c->closing; });
    };
    ASSERT_TRUE(waitUntil([&] { return waiting() == 2; }));

    for (RawDevice *device : {&next, &after}) {
        clock.advance(CompanionHost::signInPeriod);
        const auto ok = device->nextSealed();
        ASSERT_TRUE(ok && ok->value("type").toString() == "authOK");
        const auto sessions = device->nextSealed();
        ASSERT_TRUE(sessions && sessions->value("type").toString() == "sessions");
    }
    EXPECT_EQ(waiting(), 0);
    // The sync waited for the sign-in: it is answered by a full state at
    // the end of the device's second.
    clock.advance(CompanionHost::fullStatePeriod);
    const auto synced = after.nextSealed();
    EXPECT_TRUE(synced && synced->value("type").toString() == "sessions");
}

// Devices that stop reading ask for full state after full state: each gets
// no new one while the one before has not gone to the system, so what waits
// for them stays within one full state each, and a device that reads gets
// every one it asks for and keeps its connection.
TEST_F(CompanionAdmission, ADeviceThatStopsReadingHoldsOneFullStateAndAReaderKeepsItsOwn)
{
    options.maxBacklogBytes = 256 * 1024 * 1024;
    options.maxTotalBacklogBytes = 8 * 1024 * 1024;
    makeApp(true);
    auto session = newSession();
    session->appendEntry(
        TimelineEntry(std::make_shared<AssistantEntry>(QStringLiteral("big"), QString(2 * 1024 * 1024, 'w'), false)));
    // Three devices: each may have a full state a second.
    CompanionClient &reader = connect();
    ASSERT_TRUE(reader.authenticate(pairedToken(QStringLiteral("Reader"))));
    std::vector<std::unique_ptr<RawDevice>> stalled;
    for (int i = 0; i < 2; ++i) {
        const QString token = pairedToken(QStringLiteral("Stalled %1").arg(i));
        stalled.push_back(std::make_unique<RawDevice>());
        ASSERT_TRUE(stalled.back()->connectTo(host->serverPort()));
        ASSERT_TRUE(stalled.back()->authenticate(token));
        stalled.back()->stopReading();
    }
    // A round ends when the reader has its full state.
    int readerStates = 0;
    for (int round = 0; round < 12 && reader.isConnected(); ++round) {
        clock.advance(CompanionHost::fullStatePeriod);
        for (auto &device : stalled)
            if (device->isConnected())
                device->send(RawDevice::frame(device->sealed(R"({"type":"sync"})")));
        reader.sendSealed({{"type", "sync"}});
        waitUntil([&] { return reader.pending() > 0 || !reader.isConnected(); }, 20000);
        while (reader.pending() > 0)
            if (const auto message = reader.nextSealed(1); message && message->value("type").toString() == "sessions")
                ++readerStates;
    }
    EXPECT_GE(readerStates, 12);
    // What waits in the host: at most one full state for each device.
    qint64 waiting = 0;
    for (const auto &client : host->connections())
        if (!client->closing)
            waiting += client->connection->bytesToWrite();
    constexpr qint64 fullStateBytes = 4 * 1024 * 1024;
    EXPECT_LE(waiting, 2 * fullStateBytes);
    EXPECT_TRUE(reader.isConnected()) << reader.closeCause().toStdString();
    reader.sendSealed({{"type", "ping"}});
    std::optional<QJsonObject> reply;
    while ((reply = reader.nextSealed()) && reply->value("type").toString() != "pong") {
    }
    EXPECT_TRUE(reply) << "the reading device lost its connection";
}

// The address a device signs in from is kept with it in the stored
// registry, so that it is trusted after a restart; an old registry without
// addresses reads as devices that have none yet.
TEST_F(CompanionAdmission, TheAddressADeviceSignsInFromIsKeptWithItInTheRegistry)
{
    storeRegistry({{QStringLiteral("Old"), QStringLiteral("Old phone"), QStringLiteral("old-device-token-0123456789"),
                    protocol::DeviceCapability::full, {1}, {2}}});
    makeApp(true);
    ASSERT_TRUE(waitUntil([&] { return host->devices().size() == 1; }));
    EXPECT_TRUE(host->devices().at(0).addresses.isEmpty());

    RawDevice device;
    ASSERT_TRUE(device.connectTo(host->serverPort()));
    ASSERT_TRUE(device.authenticate(QStringLiteral("old-device-token-0123456789")));
    EXPECT_EQ(host->devices().at(0).addresses, QList<QString>{QStringLiteral("127.0.0.1")});
    EXPECT_TRUE(waitUntil([] {
        const auto stored = storedRegistry();
        return stored && stored->size() == 1 && stored->at(0).addresses == QList<QString>{QStringLiteral("127.0.0.1")};
    })) << "the registry on disk lacks the address";
}
