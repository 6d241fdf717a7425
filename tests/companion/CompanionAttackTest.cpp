// The attack table: a stranger (or a paired device gone bad) in another
// process attacks the host in one shape after another while a paired device
// tries to sign in; each row prints the device's tries and the GUI thread's
// worst 100 ms.
#include "CompanionFixture.h"

#include "companion/ThreadTime.h"
#include "support/LoopbackStranger.h"
#include "support/RawDevice.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <cctype>
#include <iostream>

#include <sys/resource.h>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// The most working time the GUI thread took in a 100 ms, from now on, 100
// ms after 100 ms: the thread's own time, which a loaded machine's
// scheduler does not stretch.
//
// Under the address sanitizer it is the thread's user time alone. There
// every large buffer (a socket's reads of a flood, up to the largest frame)
// is memory the thread touches for the first time, and the kernel's time
// for those page faults is the machine's more than the host's: in a
// flood's first 100 ms the thread took 3,000 to 5,700 of them, 40 to 80 ms
// of system time beside 2 to 40 ms of its own, where the build without the
// sanitizer reuses the same buffers.
class WorkPerWindow {
public:
    static constexpr qint64 windowMs = 100;

    WorkPerWindow()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { sample(); });
        m_clock.start();
        m_cpuAtUs = threadCpuUs();
        m_timer.start(int(windowMs));
    }
    qint64 worstMs()
    {
        sample();
        return m_worstUs / 1000;
    }

private:
    qint64 threadCpuUs() const
    {
#ifdef __SANITIZE_ADDRESS__
        rusage usage{};
        if (::getrusage(RUSAGE_THREAD, &usage) != 0)
            return 0;
        return qint64(usage.ru_utime.tv_sec) * 1000000 + usage.ru_utime.tv_usec;
#else
        return m_thread.used().value_or(std::chrono::microseconds(0)).count();
#endif
    }
    void sample()
    {
        // A window the loop could not end in time counts as the share of
        // 100 ms its work took.
        const qint64 elapsedMs = m_clock.restart();
        const qint64 cpu = threadCpuUs();
        m_worstUs = std::max(m_worstUs, (cpu - m_cpuAtUs) * windowMs / std::max(windowMs, elapsedMs));
        m_cpuAtUs = cpu;
    }

#ifndef __SANITIZE_ADDRESS__
    ThreadTime m_thread = ThreadTime::ofThisThread();
#endif
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_cpuAtUs = 0;
    qint64 m_worstUs = 0;
};

// The most GUI-thread work in a 100 ms the host may do under attack, and the
// share of a row's tries the device must get in on. The sanitizers make the
// host's work several times dearer: a connection's upgrade and hello cost
// the GUI thread 3.7 ms against 1.2 ms, a sign-in 5 ms against 1.1 ms (on
// the machine where this was measured). The host lets in as many newcomers
// as the GUI thread's time allows, so there it lets in a few times fewer,
// and a device from a new address has that much less chance in the
// heaviest storms; what is asserted there is that no storm locks the
// device out or holds the GUI thread.
#ifdef __SANITIZE_ADDRESS__
constexpr qint64 guiWorkBudgetMs = 80;
constexpr int triesInDivisor = 3;
#else
constexpr qint64 guiWorkBudgetMs = 20;
constexpr int triesInDivisor = 1;
#endif

using Act = LoopbackStranger::Act;

// Where the device signs in from: the address it signed in from before
// (127.0.0.1), or one it never used, new for each try.
enum class DeviceFrom { itsAddress, newAddress };
// What happens once the storm is under way: nothing, the application
// restarts, or another device that signed in from the device's address is
// revoked.
enum class Event { none, restart, revokeSibling };

constexpr int perAddressRate = 16;
// The first of the addresses a storm rotates through: 127.1.0.0 on, never
// the device's.
constexpr int rotatingFrom = 1 << 16;
constexpr int rotatingPool = 1 << 20;

struct AttackShape {
    const char *name;
    Act act;
    // Connections held at once, from how many addresses, from which on (1:
    // 127.0.0.1, the device's own), rotating or each place its own.
    int places;
    int addresses;
    int firstAddress;
    bool rotate;
    // New connections a second in all; 0: each reopened at once.
    int opensPerSecond;
    // Whether the stranger is a paired device that signs in first.
    bool signsIn;
    DeviceFrom deviceFrom;
    Event event;
    // The device's time between its hello and its proof.
    int proofAfterMs;
    int tries;
    int attemptsPerTry;
    int triesIn;
};

std::ostream &operator<<(std::ostream &out, const AttackShape &shape)
{
    return out << shape.name;
}

const AttackShape attackShapes[] = {
    {"64 addresses, one bare connection each", Act::bare, 64, 64, 2, false, 64 * perAddressRate, false,
     DeviceFrom::newAddress, Event::none, 0, 10, 5, 9},
    {"256 addresses, one bare connection each", Act::bare, 256, 256, 2, false, 256 * perAddressRate, false,
     DeviceFrom::newAddress, Event::none, 0, 10, 5, 9},
    {"8 addresses, eight greeted handshakes each", Act::hello, 64, 8, 2, false, 8 * perAddressRate, false,
     DeviceFrom::newAddress, Event::none, 0, 10, 5, 9},
    {"eight idle connections on the device's own address", Act::silent, 8, 1, 1, false, perAddressRate, false,
     DeviceFrom::itsAddress, Event::none, 0, 10, 5, 9},
    {"a slow device beside two hellos a second on its own address", Act::hello, 32, 1, 1, false, 2, false,
     DeviceFrom::itsAddress, Event::none, 2500, 3, 5, 3},
    {"pings on one connection before signing in", Act::pings, 1, 1, 2, false, 0, false, DeviceFrom::newAddress,
     Event::none, 0, 10, 5, 9},
    {"pings on eight connections before signing in", Act::pings, 8, 8, 2, false, 0, false, DeviceFrom::newAddress,
     Event::none, 0, 10, 5, 9},
    {"empty fragments on one connection before signing in", Act::emptyFragments, 1, 1, 2, false, 0, false,
     DeviceFrom::newAddress, Event::none, 0, 10, 5, 9},
    {"empty fragments on eight connections before signing in", Act::emptyFragments, 8, 8, 2, false, 0, false,
     DeviceFrom::newAddress, Event::none, 0, 10, 5, 9},
    {"pings on one connection after signing in", Act::pings, 1, 1, 2, false, 0, true, DeviceFrom::newAddress,
     Event::none, 0, 10, 5, 9},
    {"pings on eight connections after signing in", Act::pings, 8, 8, 2, false, 0, true, DeviceFrom::newAddress,
     Event::none, 0, 10, 5, 9},
    {"empty fragments on one connection after signing in", Act::emptyFragments, 1, 1, 2, false, 0, true,
     DeviceFrom::newAddress, Event::none, 0, 10, 5, 9},
    {"empty fragments on eight connections after signing in", Act::emptyFragments, 8, 8, 2, false, 0, true,
     DeviceFrom::newAddress, Event::none, 0, 10, 5, 9},
    {"greeted handshakes from rotating addresses at 20 a second", Act::hello, 256, rotatingPool, rotatingFrom, true,
     20, false, DeviceFrom::newAddress, Event::none, 0, 10, 5, 9},
    {"greeted handshakes from rotating addresses at 50 a second", Act::hello, 256, rotatingPool, rotatingFrom, true,
     50, false, DeviceFrom::newAddress, Event::none, 0, 10, 5, 9},
    {"greeted handshakes from rotating addresses at 500 a second", Act::hello, 256, rotatingPool, rotatingFrom, true,
     500, false, DeviceFrom::newAddress, Event::none, 0, 10, 5, 9},
    {"across a restart, rotating addresses at 20 a second", Act::hello, 256, rotatingPool, rotatingFrom, true, 20,
     false, DeviceFrom::itsAddress, Event::restart, 0, 10, 5, 9},
    {"across a restart, rotating addresses at 50 a second", Act::hello, 256, rotatingPool, rotatingFrom, true, 50,
     false, DeviceFrom::itsAddress, Event::restart, 0, 10, 5, 9},
    {"across a restart, rotating addresses at 500 a second", Act::hello, 256, rotatingPool, rotatingFrom, true, 500,
     false, DeviceFrom::itsAddress, Event::restart, 0, 10, 5, 9},
    {"greeted handshakes on the device's own address at 100 a second", Act::hello, 256, 1, 1, false, 100, false,
     DeviceFrom::itsAddress, Event::none, 0, 10, 5, 9},
    {"another device on its address revoked, rotating addresses at 500 a second", Act::hello, 256, rotatingPool,
     rotatingFrom, true, 500, false, DeviceFrom::itsAddress, Event::revokeSibling, 0, 10, 5, 9},
};

// A device's tries, each of up to so many attempts: connect, hello, the
// proof after the shape's delay; in when authOK comes.
class DeviceTries : public QThread {
public:
    DeviceTries(quint16 port, const AttackShape &shape, QStringList tokens)
        : m_port(port), m_shape(shape), m_tokens(std::move(tokens))
    {
    }

    int in = 0;
    QStringList attempts;

protected:
    void run() override
    {
        for (int t = 0; t < m_shape.tries; ++t) {
            // A device signs in now and then, not over and over.
            if (t > 0)
                QThread::msleep(250);
            // A device on a new network keeps its address while it tries.
            const QHostAddress from = m_shape.deviceFrom == DeviceFrom::newAddress
                                          ? QHostAddress(QStringLiteral("127.0.5.%1").arg(t + 1))
                                          : QHostAddress(QHostAddress::LocalHost);
            bool inside = false;
            int attempt = 0;
            while (!inside && attempt < m_shape.attemptsPerTry) {
                // After a failure a device waits a moment before it tries
                // again.
                if (attempt > 0)
                    QThread::msleep(300);
                ++attempt;
                RawDevice device(from);
                if (!device.connectTo(m_port, 10000))
                    continue;
                device.hello();
                if (!device.takeChallenge(m_tokens.at(t), 10000))
                    continue;
                if (m_shape.proofAfterMs > 0 && waitUntil([&] { return !device.isConnected(); }, m_shape.proofAfterMs))
                    continue;
                const auto ok = device.finishAuth(10000);
                inside = ok && ok->value("type").toString() == "authOK";
            }
            attempts.append(inside ? QString::number(attempt) : QStringLiteral("-"));
            in += inside ? 1 : 0;
        }
    }

private:
    quint16 m_port;
    AttackShape m_shape;
    QStringList m_tokens;
};

// Runs the event loop (the host's) for `ms`, or until `done` holds.
void runFor(int ms, const std::function<bool()> &done = [] { return false; })
{
    QEventLoop waiting;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &waiting, [&] {
        if (done())
            waiting.quit();
    });
    look.start(20);
    QTimer::singleShot(ms, &waiting, &QEventLoop::quit);
    waiting.exec();
}

} // namespace

// A paired device gets in whatever shape a stranger's attack takes: from
// many addresses or ever new ones, in handshakes, floods of pings or of
// empty fragments before or after signing in, on the device's own address,
// across a restart of the application, or after another device on its
// address was revoked. Every try gets in within a few attempts, and the GUI
// thread keeps its time.
class CompanionUnderAttack : public CompanionFixture, public ::testing::WithParamInterface<AttackShape> {
protected:
    ScopedClock realTime{Clock::system()};
};

TEST_P(CompanionUnderAttack, APairedDeviceGetsIn)
{
    const AttackShape &shape = GetParam();
    // Each try signs in as a device of its own (a device's sign-ins are
    // rate-limited); the last device is the one that first signs in from
    // the device's address; a sibling shares that address, and the
    // stranger may be a device of its own.
    const auto deviceRecord = [](const QString &id) {
        return protocol::PairedDevice{id, id, QStringLiteral("device-token-%1-0123456789-abcdefghijklmnop").arg(id),
                                      protocol::DeviceCapability::full, {1}, {2}};
    };
    QList<protocol::PairedDevice> registry;
    for (int i = 0; i < shape.tries; ++i)
        registry.append(deviceRecord(QStringLiteral("D%1").arg(i)));
    const protocol::PairedDevice sibling = deviceRecord(QStringLiteral("Sibling"));
    const protocol::PairedDevice strangerDevice = deviceRecord(QStringLiteral("Stranger"));
    registry += {sibling, strangerDevice};
    storeRegistry(registry);
    options = CompanionHost::Options{};
    options.port = 0;
    options.address = QHostAddress::LocalHost;
    makeApp(true);
    ASSERT_TRUE(waitUntil([&] { return host->devices().size() == registry.size(); }));
    // The device's own address is one it signed in from: the last of the
    // tries' devices, then the sibling, signed in there.
    for (const auto &signer : {registry.at(shape.tries - 1), sibling}) {
        RawDevice first;
        ASSERT_TRUE(first.connectTo(host->serverPort()));
        ASSERT_TRUE(first.authenticate(signer.token));
    }

    if (shape.event == Event::restart) {
        // The registry that goes with the restart holds the address.
        ASSERT_TRUE(waitUntil([&] {
            const auto stored = storedRegistry();
            return stored && stored->at(shape.tries - 1).addresses.contains(QStringLiteral("127.0.0.1"));
        }));
    }

    // Once the stranger has been forked the GUI thread is the host's: the
    // test waits in an event loop, and the device tries on a thread of its
    // own.
    LoopbackStranger stranger({host->serverPort(), shape.act, shape.places, shape.firstAddress, shape.addresses,
                               shape.opensPerSecond, 300, true, shape.rotate,
                               shape.signsIn ? strangerDevice.token.toStdString() : std::string()});
    const int underWay = std::min(shape.places, shape.opensPerSecond > 0 ? shape.opensPerSecond : shape.places);
    runFor(60000, [&] { return stranger.openedSoFar() >= underWay; });
    ASSERT_GE(stranger.openedSoFar(), underWay);
    if (shape.event == Event::restart) {
        // The application quits and starts again on the same port while the
        // storm goes on.
        options.port = host->serverPort();
        clients.clear();
        app.reset();
        Keychain::resetCacheForTesting();
        makeApp(true);
        ASSERT_TRUE(waitUntil([&] { return host->devices().size() == registry.size(); }));
    } else if (shape.event == Event::revokeSibling) {
        host->revokeDevice(sibling.id);
    }
    WorkPerWindow work;
    // Some time for the host to answer the storm.
    runFor(1500);

    QStringList tokens;
    for (int i = 0; i < shape.tries; ++i)
        tokens.append(registry.at(i).token);
    DeviceTries tries(host->serverPort(), shape, tokens);
    QEventLoop waiting;
    QObject::connect(&tries, &QThread::finished, &waiting, &QEventLoop::quit);
    tries.start();
    waiting.exec();
    const int in = tries.in;
    const QStringList &attempts = tries.attempts;
    const qint64 worst = work.worstMs();
    const long opened = stranger.stop();
    std::cout << "[ shape    ] " << shape.name << ": in " << in << " of " << shape.tries << " (attempts "
              << attempts.join(' ').toStdString() << "), GUI thread at most " << worst
              << " ms a 100 ms, stranger opened " << opened << '\n';
    EXPECT_GE(in, (shape.triesIn + triesInDivisor - 1) / triesInDivisor)
        << "attempts per try: " << attempts.join(' ').toStdString();
    EXPECT_LT(worst, guiWorkBudgetMs) << "ms of GUI-thread work in 100 ms";
    EXPECT_GE(opened, underWay) << "the stranger kept opening";
}

INSTANTIATE_TEST_SUITE_P(Shapes, CompanionUnderAttack, ::testing::ValuesIn(attackShapes),
                         [](const auto &info) {
                             std::string name;
                             for (const char *c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });
