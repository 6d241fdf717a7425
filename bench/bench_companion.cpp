// The companion host's hot paths, against a real application model and
// devices connected over loopback: authentication facing a large registry,
// broadcast passes over many sessions, one streaming session mirrored to
// four devices, the full list, a device signing in over and over, and
// devices that stop reading.

#include "BenchSupport.h"
#include "support/LoopbackStranger.h"
#include "support/RawDevice.h"

#include "companion/CompanionHost.h"
#include "core/Clock.h"
#include "platform/FreeMemory.h"
#include "protocol/WireJson.h"
#include "services/Keychain.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QWebSocket>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <unistd.h>

using namespace quelvar;
using namespace quelvar::protocol;

namespace {

class NoStorage final : public SessionStorage {
public:
    QList<SessionSnapshot> load() override { return {}; }
    void saveSession(const SessionSnapshot &) override {}
    void saveOrder(const QList<QUuid> &) override {}
    void deleteSession(const QUuid &) override {}
    void deleteOutputs(const QUuid &) override {}
    void saveAll(const QList<SessionSnapshot> &) override {}
    void waitUntilIdle() override {}
};

bool runUntil(const std::function<bool()> &done, int ms = 20000)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// As runUntil, but the GUI thread sleeps between looks at `done`, every
// 5 ms: the thread's work is far less the bench's than with runUntil, though
// not none (for benches that measure memory, not the thread's work).
bool sleepUntil(const std::function<bool()> &done, int ms)
{
    QDeadlineTimer deadline(ms);
    QTimer tick;
    tick.start(5);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A wait of the thread that makes it for something another thread tells it
// of: the waiting thread's event loop sleeps while nothing is due, as the
// application's does, and wakes for its own work (the host's) and when the
// other thread calls wake(); it never looks on a timer of its own.
class Waiter {
public:
    // From any thread, once `done` of the wait may have come to hold.
    void wake()
    {
        QMetaObject::invokeMethod(
            &m_context,
            [this] {
                if (m_loop)
                    m_loop->quit();
            },
            Qt::QueuedConnection);
    }
    // Until `done` holds (true) or `ms` have passed (false).
    bool until(const std::function<bool()> &done, int ms)
    {
        QDeadlineTimer deadline(ms);
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            // A wake posted since `done` was read quits this loop: it runs
            // on this thread, so only inside the loop.
            QEventLoop loop;
            m_loop = &loop;
            QTimer::singleShot(std::max<qint64>(0, deadline.remainingTime()), &loop, &QEventLoop::quit);
            loop.exec();
            m_loop = nullptr;
        }
        return true;
    }

private:
    QObject m_context; // on the waiting thread
    QEventLoop *m_loop = nullptr;
};

// The registry of one paired device whose token is "device-token".
QList<PairedDevice> oneDevice()
{
    return {{QStringLiteral("D"), QStringLiteral("Device"), QStringLiteral("device-token"), DeviceCapability::full,
             {1}, {2}}};
}

// A device on loopback that authenticates and then counts what it gets.
class Device {
public:
    Device()
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived,
                         [this](const QString &m) { received.append(m.toUtf8()); });
    }
    bool authenticate(quint16 port, const QString &secret)
    {
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        if (!runUntil([this] { return socket.state() == QAbstractSocket::ConnectedState; }))
            return false;
        sendHello();
        if (!runUntil([this] { return !received.isEmpty(); }))
            return false;
        return finishAuth(secret);
    }
    void sendHello()
    {
        received.clear();
        socket.sendTextMessage(QStringLiteral(R"({"type":"hello","v":3,"clientNonce":"bench-nonce"})"));
    }
    // After the challenge arrived: auth, then authOK.
    bool finishAuth(const QString &secret)
    {
        const QJsonObject challenge = QJsonDocument::fromJson(received.takeFirst()).object();
        cipher = std::make_unique<TransportCipher>(secret, QStringLiteral("bench-nonce"),
                                                   challenge.value("serverNonce").toString(), TransportRole::client);
        socket.sendTextMessage(QString::fromLatin1(cipher->seal(R"({"type":"auth"})").bytes));
        if (!runUntil([this] { return !received.isEmpty(); }))
            return false;
        return cipher->open(received.takeFirst()).ok();
    }
    // After authOK: waits for the full state, the first frame the host
    // sends, and forgets it.
    bool takeFullState(int ms)
    {
        if (!runUntil([this] { return !received.isEmpty(); }, ms))
            return false;
        const TransportResult opened = cipher->open(received.takeFirst());
        received.clear();
        return opened.ok() && QJsonDocument::fromJson(opened.bytes).object().value("type").toString() == "sessions";
    }

    QWebSocket socket;
    QList<QByteArray> received;
    std::unique_ptr<TransportCipher> cipher;
};

// An application model in a scratch home whose host listens on loopback,
// with a clock that never moves (so no pass runs unasked). Unless a storm is
// what is measured, newcomers are not held to the rates that keep strangers
// out: with the clock still, those would never let more in.
enum class Admission { unbounded, asShipped };
struct Rig {
    explicit Rig(const QList<PairedDevice> &devices = {}, Admission admission = Admission::unbounded)
    {
        qputenv("QUELVAR_HOME", home.path().toLocal8Bit());
        if (!devices.isEmpty())
            Keychain::saveValue(QString::fromLatin1(encodeRegistry(devices)->toBase64()),
                                QString::fromLatin1(Keychain::companionDevicesAccount));
        AppModelPorts ports;
        ports.runMigration = [] {};
        ports.startReliabilityMonitor = [] {};
        ports.markCleanExit = [] {};
        ports.setTelemetryEnabled = [](bool) {};
        ports.onTermination = [](std::function<void()>) {};
        ports.storage = std::make_shared<NoStorage>();
        ports.makeCompanion = [this, admission](AppModel &model) {
            CompanionHost::Options options;
            options.port = 0;
            options.address = QHostAddress::LocalHost;
            if (admission == Admission::unbounded) {
                options.newcomersPerSecond = options.newcomersPerSecondAtLeast = 1e9;
                options.newcomersPerSecondPerAddress = options.trustedNewcomersPerSecondPerAddress = 1e9;
                options.guiThreadWork = [] { return std::optional<std::chrono::microseconds>(); };
            }
            auto made = std::make_unique<CompanionHost>(model, options);
            host = made.get();
            return made;
        };
        app = std::make_unique<AppModel>(std::move(ports));
        host->setEnabled(true);
        runUntil([this, &devices] { return host->isListening() && host->devices().size() == devices.size(); });
    }

    std::shared_ptr<ChatSession> session(int entries)
    {
        auto s = std::make_shared<ChatSession>(Repository::fromPath(home.path()), QStringLiteral("model"),
                                               SandboxMode::readOnly, WireAPI::providerDefault,
                                               ApprovalPolicy::never, EngineKind::exec, std::nullopt);
        QList<TimelineEntry> list;
        list.reserve(entries);
        for (int i = 0; i < entries; ++i) {
            if (i % 2 == 0)
                list.append(TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("prompt number %1").arg(i))));
            else
                list.append(TimelineEntry(std::make_shared<AssistantEntry>(
                    QStringLiteral("a%1").arg(i), QStringLiteral("An answer of modest length, entry %1.").arg(i), false)));
        }
        s->setEntries(std::move(list));
        return s;
    }

    // Signed-in devices, each with its full state taken: until the first
    // one is made, a pass has no base to compare the sessions with and
    // does nothing. None when one did not get that far.
    std::vector<std::unique_ptr<Device>> devices(int n)
    {
        std::vector<std::unique_ptr<Device>> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(std::make_unique<Device>());
            if (!out.back()->authenticate(host->serverPort(), host->token()) || !out.back()->takeFullState(120000))
                return {};
        }
        return out;
    }

    QTemporaryDir home;
    ManualClock clock;
    ScopedClock scoped{&clock};
    std::unique_ptr<AppModel> app;
    CompanionHost *host = nullptr;
};

// Whether the rig's devices signed in; the benchmark is skipped, saying so,
// when they did not.
bool devicesReady(benchmark::State &state, const std::vector<std::unique_ptr<Device>> &devices)
{
    if (devices.empty())
        state.SkipWithError("a device did not sign in and take its full state");
    return !devices.empty();
}

void HelloAndAuthFacing1000Devices(benchmark::State &state)
{
    QList<PairedDevice> registry;
    for (int i = 0; i < 1000; ++i)
        registry.append({QStringLiteral("D%1").arg(i), QStringLiteral("Device"), *randomToken(), DeviceCapability::full,
                         {1}, {2}});
    Rig rig(registry);
    int next = int(registry.size());
    for (auto _ : state) {
        // The devices at the end of the registry are among its last
        // candidates: nearly every device cipher is made and tried first.
        // Each round is a new connection and a device of its own (a full
        // registry pairs no new device, and a device's sign-ins are
        // rate-limited).
        const QString token = registry.at(--next).token;
        Device device;
        device.socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(rig.host->serverPort())));
        state.PauseTiming();
        runUntil([&] { return device.socket.state() == QAbstractSocket::ConnectedState; });
        state.ResumeTiming();
        device.sendHello();
        runUntil([&] { return !device.received.isEmpty(); });
        if (!device.finishAuth(token)) {
            state.SkipWithError("authentication failed");
            break;
        }
        state.PauseTiming();
        device.socket.abort();
        runUntil([&] { return rig.host->connections().empty(); });
        state.ResumeTiming();
    }
}
BENCHMARK(HelloAndAuthFacing1000Devices)->Unit(benchmark::kMillisecond)->Iterations(20);

// Decoding the largest command a device may send (1 MiB, the limit of an
// authenticated message), on the GUI thread as the host does: a prompt of
// escaped characters, which is parsed, and one of as many small keys as fit,
// which the structure count refuses unparsed.
void DecodeAMegabyteCommand(benchmark::State &state)
{
    const bool manyKeys = state.range(0) == 1;
    QByteArray json;
    if (manyKeys) {
        json = R"({"type":"send","sessionID":"S")";
        for (int i = 0; json.size() < 1024 * 1024 - 16; ++i)
            json += ",\"k" + QByteArray::number(i) + "\":1";
        json += '}';
    } else {
        json = R"({"type":"send","sessionID":"S","text":")";
        while (json.size() < 1024 * 1024 - 16)
            json += R"(\u00e9\n\"x)";
        json += R"("})";
    }
    for (auto _ : state) {
        const auto in = CompanionHost::Inbound::decode(json);
        if (in.has_value() == manyKeys)
            state.SkipWithError("decoded what it should have refused, or the reverse");
        benchmark::DoNotOptimize(in);
    }
    state.SetLabel(manyKeys ? "many keys, refused" : "escaped prompt, parsed");
}
BENCHMARK(DecodeAMegabyteCommand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void PassOver500UnchangedSessions(benchmark::State &state)
{
    Rig rig;
    QList<std::shared_ptr<ChatSession>> sessions;
    for (int i = 0; i < 500; ++i)
        sessions.append(rig.session(1000));
    rig.app->setSessions(sessions);
    auto devices = rig.devices(1);
    if (!devicesReady(state, devices))
        return;
    rig.host->broadcastChanges();
    for (auto _ : state)
        rig.host->broadcastChanges();
}
BENCHMARK(PassOver500UnchangedSessions)->Unit(benchmark::kMillisecond);

// The reference beside it: fingerprinting every session, which is what
// telling the unchanged sessions apart costs without their change counts.
void FingerprintOf500Sessions(benchmark::State &state)
{
    Rig rig;
    QList<std::shared_ptr<ChatSession>> sessions;
    for (int i = 0; i < 500; ++i)
        sessions.append(rig.session(1000));
    for (auto _ : state) {
        qint64 all = 0;
        for (const auto &session : sessions)
            all ^= CompanionHost::fingerprint(*session);
        benchmark::DoNotOptimize(all);
    }
}
BENCHMARK(FingerprintOf500Sessions)->Unit(benchmark::kMillisecond);

void StreamingSessionOf5000EntriesTo4Devices(benchmark::State &state)
{
    Rig rig;
    auto session = rig.session(5000);
    auto streaming = std::make_shared<AssistantEntry>(QStringLiteral("live"), QString(), true);
    session->appendEntry(streaming);
    rig.app->setSessions({session});
    auto devices = rig.devices(4);
    if (!devicesReady(state, devices))
        return;
    int n = 0;
    for (auto _ : state) {
        streaming->setText(streaming->text() + QStringLiteral("more words "));
        rig.host->broadcastChanges();
        if (++n % 50 == 0) {
            state.PauseTiming();
            QCoreApplication::processEvents();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(StreamingSessionOf5000EntriesTo4Devices)->Unit(benchmark::kMillisecond);

void OneEntryDeltasTo4Devices(benchmark::State &state)
{
    Rig rig;
    auto session = rig.session(0);
    auto entry = std::make_shared<AssistantEntry>(QStringLiteral("live"), QString(), true);
    session->appendEntry(entry);
    rig.app->setSessions({session});
    auto devices = rig.devices(4);
    if (!devicesReady(state, devices))
        return;
    int n = 0;
    for (auto _ : state) {
        entry->setText(QStringLiteral("x").repeated(1 + n % 200));
        rig.host->broadcastChanges();
        if (++n % 500 == 0) {
            state.PauseTiming();
            QCoreApplication::processEvents();
            for (auto &d : devices)
                d->received.clear();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OneEntryDeltasTo4Devices);

// CPU time of the whole process, in seconds.
double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The GUI thread's longest pause from now on: on the clock, and in its own
// working time (a 2 ms timer's gaps). Its beats are the bench's own work on
// that thread: heartbeatAloneCpuSeconds() tells how much.
class Heartbeat {
public:
    Heartbeat()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_since.restart());
            const double cpu = bench::threadCpuSeconds();
            m_longestWorking = std::max(m_longestWorking, cpu - m_cpuAt);
            m_cpuAt = cpu;
            m_samples.append({m_wall.elapsed(), cpu});
        });
        m_since.start();
        m_wall.start();
        m_cpuAt = bench::threadCpuSeconds();
        m_samples.append({0, m_cpuAt});
        m_timer.start(2);
    }
    void stop() { m_timer.stop(); }
    qint64 longestMs() const { return m_longest; }
    double longestWorkingMs() const { return m_longestWorking * 1000.0; }
    // The GUI thread's most working time in any 100 ms, in ms: between two
    // beats further apart than that, the share of it that falls in 100 ms.
    double worstWorkingMsPer100Ms() const
    {
        double worst = 0;
        qsizetype from = 0;
        for (qsizetype i = 1; i < m_samples.size(); ++i) {
            const auto &[at, cpu] = m_samples[i];
            const auto &[lastAt, lastCpu] = m_samples[i - 1];
            if (at - lastAt >= 100)
                worst = std::max(worst, (cpu - lastCpu) * 100.0 / double(at - lastAt));
            while (at - m_samples[from].first > 100)
                ++from;
            worst = std::max(worst, cpu - m_samples[from].second);
        }
        return worst * 1000.0;
    }

private:
    QElapsedTimer m_wall;
    QList<std::pair<qint64, double>> m_samples;
    QTimer m_timer;
    QElapsedTimer m_since;
    double m_cpuAt = 0;
    qint64 m_longest = 0;
    double m_longestWorking = 0;
};

// What the heartbeat costs on its own over `ms` of wall time: the GUI
// thread's CPU time while it has nothing else to do than beat, measured over
// at most five seconds and scaled to `ms`.
double heartbeatAloneCpuSeconds(double ms)
{
    const int sample = int(std::clamp(ms, 1.0, 5000.0));
    Heartbeat heartbeat;
    const double start = bench::threadCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(sample, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    const double used = bench::threadCpuSeconds() - start;
    heartbeat.stop();
    return used * ms * 1e6 / double(std::max<qint64>(1, wall.nsecsElapsed()));
}

// A device on a thread of its own, as a phone is a machine of its own: it
// signs in, takes its first full state and then counts the frames it
// receives. What it does to take them is not the GUI thread's work; it
// wakes the GUI thread when it has signed in and at each frame.
class DeviceOnItsThread {
public:
    DeviceOnItsThread(quint16 port, const QString &secret)
    {
        m_context.moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(&m_context, [this, port, secret] {
            m_device = std::make_unique<Device>();
            const bool in = m_device->authenticate(port, secret) && m_device->takeFullState(120000);
            QObject::connect(&m_device->socket, &QWebSocket::textMessageReceived, &m_context,
                             [this](const QString &message) {
                                 m_device->received.clear();
                                 m_lastFrameBytes = message.toUtf8().size();
                                 ++m_frames;
                                 m_waiter.wake();
                             });
            m_signedIn = in ? 1 : -1;
            m_waiter.wake();
        });
    }
    ~DeviceOnItsThread()
    {
        QMetaObject::invokeMethod(&m_context, [this] { m_device.reset(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    // Whether it signed in and took its first full state; the GUI thread
    // runs the host meanwhile.
    bool signedIn(int ms)
    {
        m_waiter.until([this] { return m_signedIn != 0; }, ms);
        return m_signedIn == 1;
    }
    int frames() const { return m_frames; }
    // Whether a frame beyond the first `before` came within `ms`; the GUI
    // thread runs the host meanwhile, and sleeps while the host has nothing
    // due.
    bool frameAfter(int before, int ms)
    {
        return m_waiter.until([&] { return m_frames > before; }, ms);
    }
    qint64 lastFrameBytes() const { return m_lastFrameBytes; }

private:
    Waiter m_waiter;
    QThread m_thread;
    QObject m_context;
    std::unique_ptr<Device> m_device;
    std::atomic<int> m_signedIn{0};
    std::atomic<int> m_frames{0};
    std::atomic<qint64> m_lastFrameBytes{0};
};

// One full state of `sessions` for the rig's device on its own thread: from
// the call until the device holds the frame, the GUI thread sleeping while
// the host has nothing due (the device's thread wakes it at the frame). With
// `state.range(0)` 1 each round follows a change to one session, so that the
// list is mapped and encoded anew; with 0 nothing changed, and the last
// encoding is sealed again. The time is wall time to the device's frame, the
// CPU time the GUI thread's work for it: the host's alone.
// Each timed round is followed by an untimed one, the same, with the
// heartbeat that finds the GUI thread's longest hold (its most working time
// between two beats of a 2 ms timer, the worst of those rounds):
// `gui_longest_hold_ms`. Counters also: the frame's size, the untimed
// rounds' wall time and GUI thread CPU time, and what the heartbeat costs
// alone over that wall time (`heartbeat_alone_cpu_ms`).
void fullStateToDevice(benchmark::State &state, Rig &rig, const QList<std::shared_ptr<ChatSession>> &sessions)
{
    const bool changed = state.range(0) == 1;
    state.SetLabel(changed ? "mapped anew" : "last encoding");
    rig.app->setSessions(sessions);
    DeviceOnItsThread device(rig.host->serverPort(), rig.host->token());
    if (!device.signedIn(120000)) {
        state.SkipWithError("the device did not sign in and take its full state");
        return;
    }
    CompanionHost::Client &client = *rig.host->connections().front();
    int round = 0;
    // The next round's change, then its full state.
    const auto fullState = [&](const std::function<void()> &beforeTheCall) {
        if (changed)
            sessions.front()->setTitle(QStringLiteral("Round %1").arg(++round));
        const int before = device.frames();
        beforeTheCall();
        rig.host->sendFullState(client);
        return device.frameAfter(before, 60000);
    };
    double longestHoldMs = 0;
    double heldWallMs = 0;
    double heldCpuMs = 0;
    int heldRounds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!fullState([&] { state.ResumeTiming(); })) {
            state.SkipWithError("no full state arrived");
            break;
        }
        state.PauseTiming();
        std::optional<Heartbeat> heartbeat;
        QElapsedTimer wall;
        double cpuAt = 0;
        const bool arrived = fullState([&] {
            heartbeat.emplace();
            wall.start();
            cpuAt = bench::threadCpuSeconds();
        });
        heldCpuMs += (bench::threadCpuSeconds() - cpuAt) * 1000.0;
        heldWallMs += double(wall.nsecsElapsed()) / 1e6;
        heartbeat->stop();
        ++heldRounds;
        longestHoldMs = std::max(longestHoldMs, heartbeat->longestWorkingMs());
        state.ResumeTiming();
        if (!arrived) {
            state.SkipWithError("no full state arrived");
            break;
        }
    }
    state.counters["frame_MiB"] = double(device.lastFrameBytes()) / (1024.0 * 1024.0);
    state.counters["gui_longest_hold_ms"] = longestHoldMs;
    if (heldRounds > 0) {
        state.counters["with_heartbeat_ms"] = heldWallMs / heldRounds;
        state.counters["with_heartbeat_cpu_ms"] = heldCpuMs / heldRounds;
        state.counters["heartbeat_alone_cpu_ms"] =
            heartbeatAloneCpuSeconds(heldWallMs / heldRounds) * 1000.0;
    }
}

// The full state of 100 sessions of 1,000 entries (a frame of about 10.7
// MiB) for a device.
void FullListOf100SessionsOf1000Entries(benchmark::State &state)
{
    Rig rig;
    QList<std::shared_ptr<ChatSession>> sessions;
    for (int i = 0; i < 100; ++i)
        sessions.append(rig.session(1000));
    fullStateToDevice(state, rig, sessions);
}
BENCHMARK(FullListOf100SessionsOf1000Entries)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// 200 sessions of 95 entries of a few hundred bytes each: a full list of
// about 4.4 MiB.
QList<std::shared_ptr<ChatSession>> syncSessions(Rig &rig, int count = 200)
{
    const QString prompt = QStringLiteral("Please look at the parser and explain why the third case fails. ").repeated(2);
    const QString answer =
        QStringLiteral("The third case fails because the tokenizer keeps the trailing space; trimming it first fixes "
                       "it, and the other cases stay as they are. ")
            .repeated(2);
    QList<std::shared_ptr<ChatSession>> sessions;
    for (int i = 0; i < count; ++i) {
        auto s = rig.session(0);
        QList<TimelineEntry> list;
        for (int e = 0; e < 95; ++e) {
            if (e % 2 == 0)
                list.append(TimelineEntry(std::make_shared<UserEntry>(prompt + QString::number(e))));
            else
                list.append(TimelineEntry(
                    std::make_shared<AssistantEntry>(QStringLiteral("a%1").arg(e), answer + QString::number(e), false)));
        }
        s->setEntries(std::move(list));
        sessions.append(s);
    }
    return sessions;
}

// One device's sync of that list, as fullStateToDevice() measures it: the
// CPU time is the GUI thread's whole work for the sync (the call, the
// mapping's paced steps, the hand-over of the sealed frame and its paced
// slices to the system; encoding and sealing run on the utility queue).
void OneSyncOf200SessionsOf95Entries(benchmark::State &state)
{
    Rig rig;
    fullStateToDevice(state, rig, syncSessions(rig));
}
BENCHMARK(OneSyncOf200SessionsOf95Entries)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

// The reference beside it: the same full state made, encoded and sealed on
// one thread, as a sync answered wholly on the GUI thread costs it.
void OneSyncOnOneThreadOf200SessionsOf95Entries(benchmark::State &state)
{
    Rig rig;
    const auto sessions = syncSessions(rig);
    TransportCipher cipher(QStringLiteral("secret"), QStringLiteral("client"), QStringLiteral("server"),
                           TransportRole::server);
    for (auto _ : state) {
        QList<WireSession> wire;
        for (const auto &session : sessions)
            wire.append(CompanionHost::wireSession(*session));
        const auto bytes = encodeWire(SessionsFrame(wire, {}));
        benchmark::DoNotOptimize(cipher.seal(*bytes));
    }
}
BENCHMARK(OneSyncOnOneThreadOf200SessionsOf95Entries)->Unit(benchmark::kMillisecond)->Iterations(10);

// The process's resident memory, in MiB.
double residentMiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * double(getpagesize()) / (1024.0 * 1024.0) : 0;
}

// A storm that needs no secret: a stranger on sixteen loopback addresses
// keeps 128 unfinished WebSocket upgrades open and opens a new connection
// for every one the host closes or refuses, as fast as it can, for five
// seconds, while a paired device on 127.0.0.1 connects and authenticates
// again and again. Counters: connections the stranger opened a second
// (beyond the 128 it holds, each one the host closed or refused), the
// event loop's longest pause on the clock and in the GUI thread's own
// working time, the device's tries and how many got in, and the resident
// memory before the storm, at its end, and two seconds after.
void UpgradeStormFrom16Addresses(benchmark::State &state)
{
    for (auto _ : state) {
        Rig rig(oneDevice(), Admission::asShipped);
        // Real time from here on: the host's accept rate per address refills
        // as it would.
        ScopedClock realTime(Clock::system());
        runUntil([] { return false; }, 500);
        const double before = residentMiB();

        QElapsedTimer since;
        double cpuAt = bench::threadCpuSeconds();
        qint64 longest = 0;
        double longestWorking = 0;
        QTimer heartbeat;
        heartbeat.setTimerType(Qt::PreciseTimer);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            longest = std::max(longest, since.restart());
            const double cpu = bench::threadCpuSeconds();
            longestWorking = std::max(longestWorking, cpu - cpuAt);
            cpuAt = cpu;
        });
        since.start();
        heartbeat.start(2);

        constexpr int seconds = 5;
        test::LoopbackStranger stranger(
            {rig.host->serverPort(), test::LoopbackStranger::Act::unfinishedUpgrade, 128, 2, 16, 0, seconds + 30});
        QElapsedTimer storm;
        storm.start();
        int tries = 0;
        int inside = 0;
        while (storm.elapsed() < seconds * 1000) {
            ++tries;
            Device device;
            device.socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(rig.host->serverPort())));
            if (!runUntil([&] { return device.socket.state() == QAbstractSocket::ConnectedState; }, 2000))
                continue;
            device.sendHello();
            if (!runUntil([&] { return !device.received.isEmpty(); }, 2000))
                continue;
            inside += device.finishAuth(QStringLiteral("device-token")) ? 1 : 0;
            device.socket.abort();
        }
        const double stormSeconds = double(storm.elapsed()) / 1000.0;
        const long opened = stranger.stop();
        const double atEnd = residentMiB();
        heartbeat.stop();
        runUntil([] { return false; }, 2000);
        const double after = residentMiB();

        state.counters["refused_per_s"] = double(std::max(0L, opened - 128)) / stormSeconds;
        state.counters["worst_pause_ms"] = double(longest);
        state.counters["worst_working_pause_ms"] = longestWorking * 1000.0;
        state.counters["device_tries"] = tries;
        state.counters["device_in"] = inside;
        state.counters["rss_before_MiB"] = before;
        state.counters["rss_storm_end_MiB"] = atEnd;
        state.counters["rss_after_MiB"] = after;
    }
}
BENCHMARK(UpgradeStormFrom16Addresses)->Unit(benchmark::kSecond)->Iterations(1);


// A device that signs in, takes its authOK (or sees its connection closed)
// and goes, over and over, on a thread of its own, so that its own work is
// not the host's.
class SignInLoop : public QObject {
public:
    // With `takeFullState`, each sign-in also waits for the full state that
    // follows its authOK.
    SignInLoop(quint16 port, QString token, int attempts, bool takeFullState = false)
        : m_port(port), m_token(std::move(token)), m_left(attempts), m_takeFullState(takeFullState)
    {
    }

    // Runs on its thread; returns when every attempt is made.
    void run()
    {
        const double cpuStart = bench::threadCpuSeconds();
        // Wakes the waits below now and then.
        QTimer tick;
        tick.start(5);
        while (m_left-- > 0) {
            QWebSocket socket;
            QList<QByteArray> received;
            QObject::connect(&socket, &QWebSocket::textMessageReceived,
                             [&](const QString &m) { received.append(m.toUtf8()); });
            socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_port)));
            const auto until = [&](const std::function<bool()> &done, int ms = 10000) {
                QDeadlineTimer deadline(ms);
                while (!done() && !deadline.hasExpired()
                       && socket.state() != QAbstractSocket::UnconnectedState)
                    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
                return done();
            };
            ++attempts;
            if (!until([&] { return socket.state() == QAbstractSocket::ConnectedState; }))
                continue;
            socket.sendTextMessage(QStringLiteral(R"({"type":"hello","v":3,"clientNonce":"loop-nonce"})"));
            if (!until([&] { return !received.isEmpty(); }))
                continue;
            const QJsonObject challenge = QJsonDocument::fromJson(received.takeFirst()).object();
            TransportCipher cipher(m_token, QStringLiteral("loop-nonce"), challenge.value("serverNonce").toString(),
                                   TransportRole::client);
            socket.sendTextMessage(QString::fromLatin1(cipher.seal(R"({"type":"auth"})").bytes));
            // A sign-in beyond the device's rate waits its turn; this device
            // does not wait for it.
            if (until([&] { return !received.isEmpty(); }, m_takeFullState ? 10000 : 200)
                && cipher.open(received.takeFirst()).ok())
                ++signedIn;
            QElapsedTimer waited;
            waited.start();
            if (m_takeFullState && until([&] { return !received.isEmpty(); }, 60000)) {
                fullStateBytes = received.takeFirst().size();
                fullStateSeconds = double(waited.elapsed()) / 1000.0;
            }
            socket.abort();
        }
        cpuSeconds = bench::threadCpuSeconds() - cpuStart;
    }

    int attempts = 0;
    int signedIn = 0;
    qint64 fullStateBytes = 0;
    // From the authOK to the full state's arrival.
    double fullStateSeconds = 0;
    double cpuSeconds = 0;

private:
    quint16 m_port;
    QString m_token;
    int m_left;
    bool m_takeFullState;
};

// Runs a sign-in loop on a thread of its own, from start() until it has
// made its attempts; it wakes the starting thread when it is done.
class LoopOnThread {
public:
    explicit LoopOnThread(SignInLoop &loop)
    {
        loop.moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::started, &loop, [this, &loop] {
            loop.run();
            m_done = true;
            m_waiter.wake();
            m_thread.quit();
        });
    }
    void start() { m_thread.start(); }
    // Until the loop is done, at most `ms`, and its thread has ended; the
    // calling thread runs the host meanwhile, sleeping while the host has
    // nothing due.
    void waitUntilDone(int ms)
    {
        m_waiter.until([this] { return m_done.load(); }, ms);
        m_thread.wait();
    }

private:
    Waiter m_waiter;
    QThread m_thread;
    std::atomic<bool> m_done{false};
};

// A paired device that signs in again and again, 200 times, while 200
// sessions are open (a full list of about 4.4 MiB): the host's CPU time per
// sign-in (the process's, less the device's own thread and less what the
// heartbeat costs alone over the loop's wall time, which is counted apart),
// the GUI thread's worst pause, and resident memory before and after. The
// GUI thread sleeps while the host has nothing due; the device's thread
// wakes it when the loop is done.
void SignInLoopOver200Sessions(benchmark::State &state)
{
    for (auto _ : state) {
        Rig rig(oneDevice());
        ScopedClock realTime(Clock::system());
        rig.app->setSessions(syncSessions(rig));
        runUntil([] { return false; }, 500);
        const double before = residentMiB();

        SignInLoop loop(rig.host->serverPort(), QStringLiteral("device-token"), 200);
        LoopOnThread thread(loop);
        Heartbeat heartbeat;
        const double cpuStart = processCpuSeconds();
        QElapsedTimer wall;
        wall.start();
        thread.start();
        thread.waitUntilDone(600000);
        const double cpu = processCpuSeconds() - cpuStart - loop.cpuSeconds;
        const double wallMs = double(wall.elapsed());
        heartbeat.stop();
        runUntil([] { return false; }, 2000);
        const double heartbeatCpu = heartbeatAloneCpuSeconds(wallMs);
        const double hostCpu = cpu - heartbeatCpu;

        state.counters["attempts"] = loop.attempts;
        state.counters["signed_in"] = loop.signedIn;
        state.counters["host_cpu_ms_per_sign_in"] = hostCpu * 1000.0 / std::max(1, loop.attempts);
        state.counters["heartbeat_alone_cpu_ms_per_sign_in"] = heartbeatCpu * 1000.0 / std::max(1, loop.attempts);
        state.counters["host_cpu_share_of_a_core"] = hostCpu / (wallMs / 1000.0);
        state.counters["worst_pause_ms"] = double(heartbeat.longestMs());
        state.counters["worst_working_pause_ms"] = heartbeat.longestWorkingMs();
        state.counters["rss_before_MiB"] = before;
        state.counters["rss_after_MiB"] = residentMiB();
    }
}
BENCHMARK(SignInLoopOver200Sessions)->Unit(benchmark::kSecond)->Iterations(1);

// One paired device, on a thread of its own, signs in to a host whose full
// state is `state.range(0)` MiB and takes that full state: the GUI thread's
// most working time in any 100 ms meanwhile, its longest single stretch of
// work, the full state's size as sent and the seconds from the sign-in to
// its arrival. The host reads the GUI thread's working time, as the
// application's does.
void SignInWithALargeFullState(benchmark::State &state)
{
    for (auto _ : state) {
        Rig rig(oneDevice(), Admission::asShipped);
        ScopedClock realTime(Clock::system());
        // 200 sessions of 95 entries are about 4.4 MiB on the wire.
        rig.app->setSessions(syncSessions(rig, int(double(state.range(0)) * 200 / 4.4)));
        runUntil([] { return false; }, 500);

        SignInLoop loop(rig.host->serverPort(), QStringLiteral("device-token"), 1, true);
        LoopOnThread thread(loop);
        Heartbeat heartbeat;
        thread.start();
        // The GUI thread sleeps while the host has nothing due: what it
        // works is the host's, and the heartbeat's beats.
        thread.waitUntilDone(120000);
        heartbeat.stop();

        state.counters["signed_in"] = loop.signedIn;
        state.counters["sealed_full_state_MiB"] = double(loop.fullStateBytes) / (1024.0 * 1024.0);
        state.counters["s_to_full_state"] = loop.fullStateSeconds;
        state.counters["gui_work_ms_per_100ms"] = heartbeat.worstWorkingMsPer100Ms();
        state.counters["worst_working_pause_ms"] = heartbeat.longestWorkingMs();
    }
}
BENCHMARK(SignInWithALargeFullState)->Arg(42)->Unit(benchmark::kSecond)->Iterations(1);

// Sixteen paired devices with four connections each sign in to a host whose
// full state is `state.range(0)` MiB, stop reading, and ask for a sync every
// 100 ms for ten seconds; then they go. Counters: the full state's
// size, resident memory before they came, at its highest while they were
// there, and 5 s and 10 s after they went.
void SixteenNonReadingDevices(benchmark::State &state)
{
    for (auto _ : state) {
        QList<PairedDevice> registry;
        for (int d = 0; d < 16; ++d)
            registry.append({QStringLiteral("D%1").arg(d), QStringLiteral("Device %1").arg(d),
                             QStringLiteral("stalled-token-%1").arg(d), DeviceCapability::full, {1}, {2}});
        Rig rig(registry, Admission::asShipped);
        ScopedClock realTime(Clock::system());
        // 200 sessions of 95 entries are about 4.4 MiB on the wire.
        const auto sessions = syncSessions(rig, int(double(state.range(0)) * 200 / 4.4));
        rig.app->setSessions(sessions);
        qint64 fullState = 0;
        {
            QList<WireSession> wire;
            for (const auto &session : sessions)
                wire.append(CompanionHost::wireSession(*session));
            fullState = encodeWire(SessionsFrame(wire, {})).value_or(QByteArray()).size();
        }
        sleepUntil([] { return false; }, 500);
        const double before = residentMiB();

        // Each signs in and then stops reading: what the host sends it
        // piles up.
        std::vector<std::unique_ptr<test::RawDevice>> devices;
        int signedIn = 0;
        for (int d = 0; d < 16; ++d) {
            for (int c = 0; c < 4; ++c) {
                auto device = std::make_unique<test::RawDevice>();
                if (!device->connectTo(rig.host->serverPort(), 10000)
                    || !device->authenticate(registry[d].token, 10000))
                    continue;
                ++signedIn;
                device->stopReading();
                devices.push_back(std::move(device));
            }
        }
        double peak = residentMiB();
        QElapsedTimer wall;
        wall.start();
        while (wall.elapsed() < 10000) {
            for (auto &device : devices)
                if (device->isConnected())
                    device->send(test::RawDevice::frame(device->sealed(R"({"type":"sync"})")));
            sleepUntil([] { return false; }, 100);
            peak = std::max(peak, residentMiB());
        }
        const int stillOpen = int(std::count_if(devices.cbegin(), devices.cend(), [](const auto &d) {
            return d->isConnected();
        }));
        devices.clear();
        QElapsedTimer gone;
        gone.start();
        sleepUntil([&] { return rig.host->connections().empty(); }, 20000);
        sleepUntil([] { return false; }, int(std::max<qint64>(0, 5000 - gone.elapsed())));
        const double after5s = residentMiB();
        sleepUntil([] { return false; }, int(std::max<qint64>(0, 10000 - gone.elapsed())));

        state.counters["full_state_MiB"] = double(fullState) / (1024.0 * 1024.0);
        state.counters["signed_in"] = signedIn;
        state.counters["open_at_end"] = stillOpen;
        state.counters["rss_before_MiB"] = before;
        state.counters["rss_peak_MiB"] = peak;
        state.counters["rss_5s_after_drop_MiB"] = after5s;
        state.counters["rss_10s_after_drop_MiB"] = residentMiB();
    }
}
BENCHMARK(SixteenNonReadingDevices)->Arg(3)->Arg(12)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    test::LoopbackStranger::runIfAsked(argc, argv);
    // As the application does, first thing.
    FreeMemory::mapLargeBlocksApart();
    return bench::runBenchmarks<QCoreApplication>(argc, argv);
}
