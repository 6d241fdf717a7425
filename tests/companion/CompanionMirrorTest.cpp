#include "CompanionFixture.h"

#include "core/BlockingWork.h"
#include "platform/SocketCounters.h"
#include "protocol/Wire.h"
#include "support/FakeAgent.h"
#include "support/TempGitRepo.h"

#include <QJsonDocument>
#include <QSemaphore>
#include <QThreadPool>
#include <QTcpSocket>

#include <atomic>

using namespace quelvar;
using namespace quelvar::test;

namespace {

QString idOf(const ChatSession &s)
{
    return s.id().toString(QUuid::WithoutBraces).toUpper();
}

// The messages a device received, opened, by type.
struct Received {
    QList<QJsonObject> all;
    QList<QJsonObject> ofType(const QString &type) const
    {
        QList<QJsonObject> out;
        for (const auto &m : all)
            if (m.value("type").toString() == type)
                out.append(m);
        return out;
    }
};

// Everything the host sent the device before it answers a ping: messages
// on one connection keep their order, so the pong closes the batch.
Received drain(CompanionClient &device)
{
    Received r;
    device.sendSealed({{"type", "ping"}});
    while (auto m = device.nextSealed(10000)) {
        if (m->value("type").toString() == "pong")
            break;
        r.all.append(*m);
    }
    return r;
}

QJsonObject entryNamed(const QJsonObject &delta, const QString &id)
{
    for (const auto &e : delta.value("entryUpserts").toArray())
        if (e.toObject().value("id").toString() == id)
            return e.toObject();
    return {};
}

// A device that authenticates over a bare TCP socket and then stops reading,
// like a phone asleep with its socket open: its socket buffers no more than
// one byte, so the host's side of the connection fills up.
class StalledDevice {
public:
    bool authenticate(quint16 port, const QString &secret)
    {
        // The host runs on this thread: every wait runs the event loop.
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        if (!waitUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }))
            return false;
        m_socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QByteArray response;
        while (!response.endsWith("\r\n\r\n")) {
            const QByteArray one = readExactly(1);
            if (one.isEmpty())
                return false;
            response += one;
        }
        sendText(R"({"type":"hello","v":3,"clientNonce":"stalled-nonce"})");
        const QJsonObject challenge = QJsonDocument::fromJson(readFrame()).object();
        m_cipher = std::make_unique<protocol::TransportCipher>(
            secret, "stalled-nonce", challenge.value("serverNonce").toString(), protocol::TransportRole::client);
        sendText(m_cipher->seal(R"({"type":"auth"})").bytes);
        const auto ok = m_cipher->open(readFrame());
        m_socket.setReadBufferSize(1);
        // A small kernel buffer too, so the host's side fills sooner.
        m_socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        return ok.ok();
    }
    bool isOpen() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

private:
    void sendText(const QByteArray &payload)
    {
        QByteArray frame;
        frame.append(char(0x81));
        if (payload.size() < 126) {
            frame.append(char(0x80 | payload.size()));
        } else {
            frame.append(char(0x80 | 126));
            frame.append(char(payload.size() >> 8));
            frame.append(char(payload.size() & 0xff));
        }
        const char mask[4] = {1, 2, 3, 4};
        frame.append(mask, 4);
        for (qsizetype i = 0; i < payload.size(); ++i)
            frame.append(char(payload[i] ^ mask[i % 4]));
        m_socket.write(frame);
    }
    QByteArray readExactly(qint64 n)
    {
        if (!waitUntil([&] { return m_socket.bytesAvailable() >= n; }))
            return {};
        return m_socket.read(n);
    }
    QByteArray readFrame()
    {
        const QByteArray head = readExactly(2);
        if (head.size() < 2)
            return {};
        qint64 length = quint8(head[1]) & 0x7f;
        if (length == 126) {
            const QByteArray ext = readExactly(2);
            length = (quint8(ext[0]) << 8) | quint8(ext[1]);
        } else if (length == 127) {
            const QByteArray ext = readExactly(8);
            length = 0;
            for (char c : ext)
                length = (length << 8) | quint8(c);
        }
        return readExactly(length);
    }

    QTcpSocket m_socket;
    std::unique_ptr<protocol::TransportCipher> m_cipher;
};

} // namespace

class CompanionMirror : public CompanionFixture {
protected:
    void SetUp() override { makeApp(true); }
};

TEST_F(CompanionMirror, UnchangedSessionsGoOutOnceAsTheFullList)
{
    for (const char *title : {"one", "two", "three"})
        newSession(title);
    CompanionClient &device = connect();
    ASSERT_TRUE(device.authenticate(host->token()));
    const auto full = device.nextSealed();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->value("type").toString(), "sessions");
    const QJsonArray sessions = full->value("sessions").toArray();
    ASSERT_EQ(sessions.size(), 3);
    // Newest first, as the model lists them.
    EXPECT_EQ(sessions[0].toObject().value("title").toString(), "three");
    EXPECT_TRUE(full->value("removed").toArray().isEmpty());
    for (int i = 0; i < 5; ++i)
        pass();
    EXPECT_TRUE(drain(device).all.isEmpty());
}

TEST_F(CompanionMirror, AStreamingAnswerSendsOneGrowingDeltaPerPass)
{
    auto session = newSession();
    CompanionClient &device = paired();
    auto answer = std::make_shared<AssistantEntry>(QStringLiteral("a1"), QString(), true);
    session->appendEntry(answer);

    QList<QJsonObject> deltas;
    for (int step = 1; step <= 20; ++step) {
        answer->setText(answer->text() + QStringLiteral("word "));
        clock.advance(Clock::Duration(100));
        deltas += drain(device).ofType("sessionDelta");
    }
    // The text's last growth goes out with the next pass.
    pass();
    deltas += drain(device).ofType("sessionDelta");
    ASSERT_GE(deltas.size(), 5);
    ASSERT_LE(deltas.size(), 7);
    qint64 rev = deltas.front().value("rev").toInteger();
    int lastLength = 0;
    for (const auto &delta : deltas) {
        EXPECT_EQ(delta.value("rev").toInteger(), rev++);
        const QJsonObject entry = entryNamed(delta, "a1");
        ASSERT_FALSE(entry.isEmpty());
        EXPECT_GT(entry.value("text").toString().size(), lastLength);
        lastLength = entry.value("text").toString().size();
    }

    // The flag alone, or the model alone: nothing on the wire.
    answer->setIsStreaming(false);
    pass();
    session->setModelID(QStringLiteral("vendor/other-model"));
    pass();
    EXPECT_TRUE(drain(device).all.isEmpty());
    // A covered change brings the model along.
    session->setTitle(QStringLiteral("Renamed"));
    pass();
    const auto next = drain(device).ofType("sessionDelta");
    ASSERT_EQ(next.size(), 1);
    EXPECT_EQ(next[0].value("meta").toObject().value("modelID").toString(), "vendor/other-model");
    EXPECT_EQ(next[0].value("rev").toInteger(), rev);
    EXPECT_TRUE(next[0].value("entryUpserts").toArray().isEmpty());
}

TEST_F(CompanionMirror, QuestionsRemovalsDeletionAndNewSessions)
{
    auto session = newSession();
    session->appendEntry(std::make_shared<UserEntry>(QStringLiteral("go")));
    auto out1 = std::make_shared<AssistantEntry>(QStringLiteral("out-1"), QStringLiteral("partial"), false);
    auto out2 = std::make_shared<NoteEntry>(QStringLiteral("note"), QStringLiteral("info.circle"));
    session->appendEntry(out1);
    session->appendEntry(out2);
    CompanionClient &device = paired();

    AgentQuestion question;
    question.id = QStringLiteral("q1");
    question.prompt = QStringLiteral("Which?");
    question.options = {{QStringLiteral("a"), QStringLiteral("A"), std::nullopt}};
    session->setPendingQuestions({question});
    pass();
    const Received got = drain(device);
    auto deltas = got.ofType("sessionDelta");
    ASSERT_EQ(deltas.size(), 1);
    EXPECT_EQ(deltas[0].value("meta").toObject().value("questions").toArray().size(), 1);
    session->respond(QStringLiteral("q1"), QStringLiteral("a"));
    pass();
    deltas = drain(device).ofType("sessionDelta");
    ASSERT_EQ(deltas.size(), 1);
    const QJsonObject meta = deltas[0].value("meta").toObject();
    ASSERT_TRUE(meta.contains("questions"));
    EXPECT_TRUE(meta.value("questions").toArray().isEmpty());

    // Output after the last prompt dropped: its ids are removals.
    const QList<TimelineEntry> all = session->entries();
    QStringList expected;
    for (qsizetype i = 1; i < all.size(); ++i)
        expected.append(all[i].id());
    ASSERT_EQ(expected.size(), 3); // the output, the note and the answer's note
    session->setEntries(all.mid(0, 1));
    pass();
    deltas = drain(device).ofType("sessionDelta");
    ASSERT_EQ(deltas.size(), 1);
    QStringList removals;
    for (const auto &v : deltas[0].value("entryRemovals").toArray())
        removals.append(v.toString());
    removals.sort();
    expected.sort();
    EXPECT_EQ(removals, expected);

    // A session made while connected: revision 1 with all its entries.
    auto fresh = newSession(QStringLiteral("fresh"));
    fresh->appendEntry(std::make_shared<UserEntry>(QStringLiteral("hi")));
    pass();
    deltas = drain(device).ofType("sessionDelta");
    ASSERT_EQ(deltas.size(), 1);
    EXPECT_EQ(deltas[0].value("id").toString(), idOf(*fresh));
    EXPECT_EQ(deltas[0].value("rev").toInteger(), 1);
    EXPECT_EQ(deltas[0].value("entryUpserts").toArray().size(), 1);

    // Deleted: a removal notice, no delta, and nothing after.
    const QString gone = idOf(*session);
    app->deleteSession(session);
    session.reset();
    pass();
    const Received afterDelete = drain(device);
    EXPECT_TRUE(afterDelete.ofType("sessionDelta").isEmpty());
    const auto notices = afterDelete.ofType("sessions");
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0].value("sessions").toArray().isEmpty());
    EXPECT_EQ(notices[0].value("removed").toArray(), QJsonArray{gone});
    pass();
    EXPECT_TRUE(drain(device).all.isEmpty());
}

TEST_F(CompanionMirror, DevicesShareRevisionsAndTrackingWaitsForADevice)
{
    auto session = newSession();
    CompanionClient &first = paired();
    host->setCapability(host->devices().last().id, protocol::DeviceCapability::viewOnly);
    CompanionClient &second = paired();
    host->setCapability(host->devices().last().id, protocol::DeviceCapability::viewOnly);
    for (const char *title : {"a", "b"}) {
        session->setTitle(title);
        pass();
    }
    const auto one = drain(first).ofType("sessionDelta");
    const auto two = drain(second).ofType("sessionDelta");
    ASSERT_EQ(one.size(), 2);
    ASSERT_EQ(two.size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(one[i].value("rev"), two[i].value("rev"));
        EXPECT_EQ(one[i].value("meta"), two[i].value("meta"));
    }
    EXPECT_EQ(one[1].value("rev").toInteger(), 2);

    // A late device gets the full list, then the host's count.
    CompanionClient &late = paired();
    session->setTitle("c");
    pass();
    const auto lateDeltas = drain(late).ofType("sessionDelta");
    ASSERT_EQ(lateDeltas.size(), 1);
    EXPECT_EQ(lateDeltas[0].value("rev").toInteger(), 3);
    drain(first);
    drain(second);

    // Nobody authenticated: passes keep the tracking as it was.
    host->setEnabled(false);
    host->setEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return host->isListening(); }));
    session->setTitle("d");
    pass();
    pass();
    CompanionClient &back = paired();
    pass();
    const auto caughtUp = drain(back).ofType("sessionDelta");
    ASSERT_EQ(caughtUp.size(), 1);
    EXPECT_EQ(caughtUp[0].value("rev").toInteger(), 4);
    EXPECT_EQ(caughtUp[0].value("meta").toObject().value("title").toString(), "d");
}

TEST_F(CompanionMirror, ADevicesPromptRunsATurnItWatchesToTheEnd)
{
    FakeAgent fake;
    // The answer streams, then the turn holds until the test lets it end.
    fake.setScenario(QByteArray(R"({"requests": {"turn/start": {"async": true,
        "result": {"turn": {"id": "fake-turn-${n}"}},
        "after": [
          {"out": {"method": "turn/started", "params": {"turn": {"id": "fake-turn-${n}"}}}},
          {"out": {"method": "item/started", "params": {"item": {"id": "msg-${n}", "type": "agentMessage", "text": ""}}}},
          {"out": {"method": "item/agentMessage/delta", "params": {"itemId": "msg-${n}", "delta": "echo: ${params.input.0.text}"}}},
          {"gate": "end"},
          {"out": {"method": "item/completed", "params": {"item": {"id": "msg-${n}", "type": "agentMessage", "text": "echo: ${params.input.0.text}"}}}},
          {"out": {"method": "turn/completed", "params": {"turn": {"id": "fake-turn-${n}"}}}}]}}})"));
    TempGitRepo git;
    app->setResolvedCodexPath(FakeAgent::executable());
    struct KeyInEnvironment {
        KeyInEnvironment() { qputenv("BRENVALDIUM_API_KEY", "bv-test-key"); }
        ~KeyInEnvironment() { qunsetenv("BRENVALDIUM_API_KEY"); }
    } key;
    auto session = app->createSession(app->addRepository(git.path()), false, true);
    CompanionClient &device = paired();
    device.sendSealed({{"type", "sendPrompt"}, {"sessionID", idOf(*session)}, {"text", "echo this"}});

    QList<QJsonObject> deltas;
    QStringList kinds;
    QString answer;
    const auto collect = [&] {
        clock.advance(Clock::Duration(50));
        for (const auto &d : drain(device).ofType("sessionDelta")) {
            deltas.append(d);
            for (const auto &e : d.value("entryUpserts").toArray()) {
                kinds.append(e.toObject().value("kind").toString());
                if (e.toObject().value("kind").toString() == "assistant")
                    answer = e.toObject().value("text").toString();
            }
        }
    };
    const auto statusOfLast = [&] {
        return deltas.isEmpty() ? QString() : deltas.last().value("meta").toObject().value("status").toString();
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            collect();
            return statusOfLast() == "running" && answer.contains("echo this");
        },
        quelvar::test::waitCeilingMs))
        << "last status " << statusOfLast().toStdString();
    EXPECT_TRUE(kinds.contains("user"));
    ASSERT_TRUE(fake.waitForRuns(1));
    EXPECT_TRUE(QJsonDocument(fake.runs().front().withMethod("turn/start").value(0)).toJson().contains("echo this"));

    fake.openGate(QStringLiteral("end"));
    EXPECT_TRUE(waitUntil(
        [&] {
            collect();
            return statusOfLast() == "idle";
        },
        quelvar::test::waitCeilingMs));
}

TEST_F(CompanionMirror, ADeviceKeepsTheRowsOfEveryExecTurn)
{
    // Every exec run of the fake answers with the item item_0, as each
    // process of the agent numbers its items from the start.
    FakeAgent fake;
    fake.setScenario(QByteArray("{}"));
    auto session = newSession();
    session->setEngineKind(EngineKind::exec);
    session->setSandbox(SandboxMode::readOnly);
    CompanionClient &device = paired();

    // The device's copy of the rows: an upsert replaces the row of its id.
    QHash<QString, QJsonObject> rows;
    const auto collect = [&] {
        pass();
        for (const auto &d : drain(device).ofType("sessionDelta")) {
            for (const auto &e : d.value("entryUpserts").toArray())
                rows.insert(e.toObject().value("id").toString(), e.toObject());
            for (const auto &id : d.value("entryRemovals").toArray())
                rows.remove(id.toString());
        }
    };
    const auto answers = [&] {
        QStringList out;
        for (const QJsonObject &row : std::as_const(rows))
            if (row.value("kind").toString() == "assistant")
                out.append(row.value("text").toString());
        out.sort();
        return out;
    };
    for (const QString &prompt : {QStringLiteral("first"), QStringLiteral("second")}) {
        session->send(prompt, {}, QStringLiteral("bv-test-key"), FakeAgent::executable());
        ASSERT_TRUE(waitUntil(
            [&] {
                collect();
                return session->status() == SessionStatus::idle && answers().contains("echo: " + prompt);
            },
            quelvar::test::waitCeilingMs))
            << answers().join(", ").toStdString();
    }
    EXPECT_EQ(answers(), (QStringList{"echo: first", "echo: second"}));
}

// A backlog limit of two megabytes: the stalled device is let go after a few
// megabytes have passed rather than tens.
class CompanionBacklog : public CompanionFixture {
protected:
    void SetUp() override
    {
        options.maxBacklogBytes = 2 * 1024 * 1024;
        makeApp(true);
    }
};

TEST_F(CompanionBacklog, ADeviceThatStopsReadingIsClosedWhileOthersKeepReceiving)
{
    auto session = newSession();
    auto big = std::make_shared<AssistantEntry>(QStringLiteral("big"), QString(), true);
    session->appendEntry(big);
    CompanionClient &reader = paired();
    StalledDevice stalled;
    ASSERT_TRUE(stalled.authenticate(host->serverPort(), host->token()));
    ASSERT_TRUE(waitUntil([&] { return host->clientCount() == 2; }));

    // Each pass sends a new text of a quarter of a megabyte (one character
    // longer each time, as a changed entry is told by its length), well under
    // the limit for a device that reads.
    int deltasRead = 0;
    int round = 0;
    const bool closed = waitUntil(
        [&] {
            ++round;
            big->setText(QString(256 * 1024 + round, QChar(u'a' + round % 26)));
            pass();
            deltasRead += drain(reader).ofType("sessionDelta").size();
            return host->clientCount() == 1;
        },
        waitCeilingMs);
    ASSERT_TRUE(closed);
    // Its socket reads nothing, so it cannot tell; the host has let it go.
    EXPECT_TRUE(waitUntil([&] { return host->connections().size() == 1; }));
    const int before = deltasRead;
    big->setText(big->text() + QStringLiteral("more"));
    pass();
    EXPECT_TRUE(waitUntil([&] { return (deltasRead += drain(reader).ofType("sessionDelta").size()) > before; }));
}

namespace {

// Every thread of the utility queue held until released: work queued
// behind them (a full state being sealed) waits.
class HeldUtilityQueue {
public:
    HeldUtilityQueue()
    {
        QThreadPool *pool = BlockingWork::utilityQueue();
        m_count = pool->maxThreadCount();
        for (int i = 0; i < m_count; ++i)
            pool->start([this] {
                m_started.release();
                m_gate.acquire();
            });
        EXPECT_TRUE(waitUntil([this] { return m_started.available() == m_count; }));
    }
    ~HeldUtilityQueue() { release(); }
    void release() { m_gate.release(std::exchange(m_count, 0)); }

private:
    int m_count = 0;
    QSemaphore m_started;
    QSemaphore m_gate;
};

} // namespace

// A full state larger than the backlog bound goes to a device that reads,
// and so do the changes made while it was being sealed: held and sent after
// it when they are small, covered by a second full state when they are not.
class CompanionBacklogWhileSealing : public CompanionFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(CompanionBacklogWhileSealing, ADeviceThatReadsGetsALargeFullStateAndTheChangesMadeMeanwhile)
{
    const bool largeChange = GetParam();
    options.maxBacklogBytes = 1024 * 1024;
    makeApp(true);
    auto session = newSession();
    auto big = std::make_shared<AssistantEntry>(QStringLiteral("big"), QString(6 * 1024 * 1024, 'b'), false);
    session->appendEntry(TimelineEntry(big));
    const QString token = pairedToken();
    clock.advance(CompanionHost::fullStatePeriod);

    HeldUtilityQueue held;
    CompanionClient &device = connect();
    ASSERT_TRUE(device.authenticate(token));
    ASSERT_TRUE(host->connections().back()->sealing) << "the full state was sealed before the change";
    if (largeChange)
        big->setText(big->text() + QStringLiteral("more"));
    else
        session->appendEntry(
            TimelineEntry(std::make_shared<AssistantEntry>(QStringLiteral("small"), QStringLiteral("small"), false)));
    pass();
    held.release();

    const auto full = device.nextSealed();
    ASSERT_TRUE(full) << "no full state: " << device.closeCause().toStdString();
    ASSERT_EQ(full->value("type").toString(), "sessions");
    // What follows tells the device of the change: the delta, or a full
    // state once the device may have one again.
    clock.advance(CompanionHost::fullStatePeriod);
    const auto next = device.nextSealed();
    ASSERT_TRUE(next) << "nothing after the full state: " << device.closeCause().toStdString();
    const bool again = next->value("type").toString() == "sessions";
    const QJsonArray entries = again ? next->value("sessions").toArray().at(0).toObject().value("entries").toArray()
                                     : next->value("entryUpserts").toArray();
    QStringList ids;
    for (const auto &entry : entries)
        ids.append(entry.toObject().value("id").toString());
    EXPECT_TRUE(ids.contains(largeChange ? "big" : "small")) << next->value("type").toString().toStdString();
    // A change larger than the bound is not held: a second full state
    // covers it.
    EXPECT_EQ(again, largeChange);
    EXPECT_TRUE(device.isConnected()) << device.closeCause().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Changes, CompanionBacklogWhileSealing, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Large" : "Small"; });

// Connections that sign in while a full state is being made join it before
// its size is known: once it is, each is counted against the bound of all
// connections before its copy is sealed, and one that would go over it
// waits for room instead, then gets its full state.
class CompanionRoomForFullStates : public CompanionFixture {};

TEST_F(CompanionRoomForFullStates, ConnectionsThatJoinedAFullStateOfUnknownSizeWaitForRoom)
{
    options.maxTotalBacklogBytes = 12 * 1024 * 1024;
    makeApp(true);
    auto session = newSession();
    const QString first = pairedToken(QStringLiteral("First"));
    const QString second = pairedToken(QStringLiteral("Second"));
    // The last full state was small: about 8 MiB sealed now, two of which
    // go over the bound.
    session->appendEntry(TimelineEntry(
        std::make_shared<AssistantEntry>(QStringLiteral("big"), QString(6 * 1024 * 1024, 'b'), false)));
    clock.advance(CompanionHost::fullStatePeriod);

    HeldUtilityQueue held;
    const auto signIn = [&](const QString &token) {
        CompanionClient &device = connect();
        const auto ok = device.authenticate(token);
        EXPECT_TRUE(ok && ok->value("type").toString() == "authOK");
        return std::pair<CompanionClient *, const CompanionHost::Client *>(&device, host->connections().back().get());
    };
    CompanionClient *one = nullptr;
    CompanionClient *two = nullptr;
    const CompanionHost::Client *oneClient = nullptr;
    const CompanionHost::Client *twoClient = nullptr;
    std::tie(one, oneClient) = signIn(first);
    std::tie(two, twoClient) = signIn(second);
    ASSERT_TRUE(waitUntil([&] { return oneClient->sealing && twoClient->sealing; }, 30000))
        << "both join the full state under way";
    held.release();

    ASSERT_TRUE(waitUntil([&] { return twoClient->fullStateWaiting || twoClient->fullStateEnd > 0; }, 30000));
    EXPECT_TRUE(twoClient->fullStateWaiting) << "a second copy was sealed beyond the bound";
    const auto firstState = one->nextSealed(30000);
    ASSERT_TRUE(firstState && firstState->value("type").toString() == "sessions") << one->closeCause().toStdString();

    // With the first taken, the second goes.
    std::optional<QJsonObject> secondState;
    ASSERT_TRUE(waitUntil(
        [&] {
            clock.advance(CompanionHost::fullStatePeriod);
            secondState = two->nextSealed(50);
            return secondState.has_value() || !two->isConnected();
        },
        30000));
    ASSERT_TRUE(secondState) << two->closeCause().toStdString();
    EXPECT_EQ(secondState->value("type").toString(), "sessions");
    const QJsonArray entries = secondState->value("sessions").toArray().at(0).toObject().value("entries").toArray();
    ASSERT_FALSE(entries.isEmpty());
    EXPECT_EQ(entries.last().toObject().value("id").toString(), "big");
}

// While the GUI thread is busy the host hands large frames to the system
// slowly, and devices that read take what it was handed at once: bytes the
// host holds back for them are not theirs to answer for. Over the bound of
// all connections, the device that stopped reading gives way; readers keep
// their connections, and those whose full states do not fit wait for room.
TEST_F(CompanionRoomForFullStates, AReaderWhoseBytesTheHostHoldsBackIsNeverTakenForAStalledOne)
{
    // While `busy` is set, every reading of the GUI thread's time finds it
    // a second busier: bulk work waits.
    auto busy = std::make_shared<std::atomic<bool>>(false);
    options.guiThreadWork = [busy, worked = std::make_shared<std::atomic<qint64>>(0)] {
        if (*busy)
            *worked += 1000000;
        return std::optional(std::chrono::microseconds(worked->load()));
    };
    // Full states of about 2 MiB: two fit, a third does not.
    options.maxTotalBacklogBytes = 5 * 1024 * 1024;
    makeApp(true);
    auto session = newSession();
    session->appendEntry(TimelineEntry(
        std::make_shared<AssistantEntry>(QStringLiteral("big"), QString(1536 * 1024, 'b'), false)));

    // A device that stops reading once it has signed in: what it was sent
    // stays in the system.
    StalledDevice stalled;
    ASSERT_TRUE(stalled.authenticate(host->serverPort(), host->token()));
    const CompanionHost::Client *stalledClient = host->connections().back().get();
    const quint64 stalledSerial = stalledClient->serial;
    ASSERT_TRUE(waitUntil(
        [&] {
            return stalledClient->fullStateEnd > 0
                   && (stalledClient->transport->bytesInSocketBuffer() > 0
                       || SocketCounters::bytesUnsent(stalledClient->transport->socketDescriptor()).value_or(0) > 0);
        },
        60000))
        << "the stalled device's full state is not in the system: handed to it up to "
        << stalledClient->fullStateEnd;

    // Four devices that read sign in while the GUI thread is busy: the full
    // states that fit are handed over slowly, the others wait for room.
    *busy = true;
    std::vector<CompanionClient *> readers;
    std::vector<const CompanionHost::Client *> readerClients;
    for (int i = 0; i < 4; ++i) {
        CompanionClient &reader = connect();
        const auto ok = reader.authenticate(host->token(), std::nullopt, QStringLiteral("Reader %1").arg(i));
        ASSERT_TRUE(ok && ok->value("type").toString() == "authOK") << "reader " << i;
        readers.push_back(&reader);
        readerClients.push_back(host->connections().back().get());
    }
    // What the system was handed for them, they have taken.
    const auto tookAllTheSystemHolds = [](const CompanionHost::Client &client) {
        return client.fullStateEnd > 0 && client.transport->bytesInSocketBuffer() == 0
               && SocketCounters::bytesUnacknowledged(client.transport->socketDescriptor()) == 0;
    };
    int waiting = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            waiting = 0;
            for (const auto *client : readerClients) {
                if (client->fullStateWaiting)
                    ++waiting;
                else if (!tookAllTheSystemHolds(*client))
                    return false;
            }
            return true;
        },
        60000))
        << "a reader has not taken what the system was handed";
    ASSERT_GT(waiting, 0) << "every full state found room";
    ASSERT_LT(waiting, 4) << "no full state found room";
    ASSERT_GT(readerClients[0]->connection->bytesToWrite(), 0) << "the host held nothing back";

    // Long after the host last wrote to them, a waiting reader's pong lets
    // the others try for room again.
    std::vector<quint64> readerSerials;
    std::vector<qint64> heldBack;
    for (const auto *client : readerClients) {
        readerSerials.push_back(client->serial);
        heldBack.push_back(client->connection->bytesToWrite());
    }
    const auto closing = [&](quint64 serial) {
        return std::none_of(host->connections().cbegin(), host->connections().cend(), [&](const auto &client) {
            return client->serial == serial && !client->closing;
        });
    };
    const auto anyReaderClosing = [&] { return std::any_of(readerSerials.cbegin(), readerSerials.cend(), closing); };
    clock.advance(CompanionHost::stalledAfter + CompanionHost::broadcastPeriod);
    readers[3]->sendSealed({{"type", "ping"}});
    ASSERT_TRUE(waitUntil([&] { return closing(stalledSerial) || anyReaderClosing(); }, 60000))
        << "nobody gave way";
    for (int i = 0; i < 4; ++i)
        ASSERT_FALSE(closing(readerSerials[i]))
            << "reader " << i << " was closed, with nothing in the system for it and " << heldBack[i]
            << " bytes the host held back";
    ASSERT_TRUE(waitUntil([&] { return closing(stalledSerial); }, 60000))
        << "the device that stopped reading kept its connection";

    // Quiet again: every reader gets its full state and keeps its connection.
    *busy = false;
    for (int i = 0; i < 4; ++i) {
        std::optional<QJsonObject> message;
        while ((message = readers[i]->nextSealed(60000)) && message->value("type").toString() != "sessions") {
        }
        ASSERT_TRUE(message) << "reader " << i << " got no full state: " << readers[i]->closeCause().toStdString();
    }
    for (CompanionClient *reader : readers)
        EXPECT_TRUE(reader->isConnected()) << reader->closeCause().toStdString();
    EXPECT_EQ(host->clientCount(), 4);
}

// Frames held for a reader while its full state is sealed wait on the
// host, not on the device: long after the host last wrote to it, with all
// connections over their bound, the reader keeps them and gets them after
// its full state, not a second full state in their place.
TEST_F(CompanionRoomForFullStates, FramesHeldWhileAReadersFullStateIsSealedNeverMakeItStalled)
{
    options.maxTotalBacklogBytes = 256 * 1024;
    makeApp(true);
    auto session = newSession();
    CompanionClient &other = paired(QStringLiteral("Other"));
    const QString token = pairedToken(QStringLiteral("Reader"));
    clock.advance(CompanionHost::fullStatePeriod);

    HeldUtilityQueue held;
    CompanionClient &reader = connect();
    ASSERT_TRUE(reader.authenticate(token));
    const CompanionHost::Client *readerClient = host->connections().back().get();
    ASSERT_TRUE(readerClient->sealing) << "the full state was sealed before the change";
    // A change larger than the bound of all connections: held for the
    // reader, sent to the other device.
    session->appendEntry(TimelineEntry(
        std::make_shared<AssistantEntry>(QStringLiteral("big"), QString(512 * 1024, 'b'), false)));
    pass();
    ASSERT_GT(readerClient->heldBytes, options.maxTotalBacklogBytes);
    EXPECT_EQ(drain(other).ofType("sessionDelta").size(), 1);

    // Long after the last write to the reader, the other device's pong makes
    // room for all connections.
    clock.advance(CompanionHost::stalledAfter + CompanionHost::broadcastPeriod);
    drain(other);
    EXPECT_GT(readerClient->heldBytes, 0) << "the frames held for the reader were dropped as a stalled device's";
    EXPECT_FALSE(readerClient->staleUntilFullState);
    held.release();

    const auto full = reader.nextSealed();
    ASSERT_TRUE(full) << "no full state: " << reader.closeCause().toStdString();
    ASSERT_EQ(full->value("type").toString(), "sessions");
    clock.advance(CompanionHost::fullStatePeriod);
    const auto next = reader.nextSealed();
    ASSERT_TRUE(next) << "nothing after the full state: " << reader.closeCause().toStdString();
    EXPECT_EQ(next->value("type").toString(), QStringLiteral("sessionDelta"));
    EXPECT_FALSE(entryNamed(*next, QStringLiteral("big")).isEmpty());
    EXPECT_TRUE(reader.isConnected()) << reader.closeCause().toStdString();
}

// A connection that reaches the sealing of its full state without its
// cipher cannot be sent anything: it is closed, and the others get theirs.
TEST_F(CompanionRoomForFullStates, AConnectionWithoutItsCipherAtTheSealIsClosed)
{
    makeApp(true);
    auto session = newSession();
    const QString first = pairedToken(QStringLiteral("First"));
    const QString second = pairedToken(QStringLiteral("Second"));
    session->appendEntry(
        TimelineEntry(std::make_shared<AssistantEntry>(QStringLiteral("new"), QStringLiteral("x"), false)));
    clock.advance(CompanionHost::fullStatePeriod);

    HeldUtilityQueue held;
    CompanionClient &lost = connect();
    ASSERT_TRUE(lost.authenticate(first));
    CompanionHost::Client *lostClient = host->connections().back().get();
    CompanionClient &kept = connect();
    ASSERT_TRUE(kept.authenticate(second));
    ASSERT_TRUE(lostClient->sealing && host->connections().back()->sealing) << "both join the full state under way";
    lostClient->cipher.reset();
    held.release();

    EXPECT_TRUE(lost.waitForClose()) << "the connection without a cipher stayed open";
    const auto state = kept.nextSealed();
    ASSERT_TRUE(state) << kept.closeCause().toStdString();
    EXPECT_EQ(state->value("type").toString(), "sessions");
    EXPECT_EQ(host->clientCount(), 1);
}

// A connection that waits for room is tried again when its timer comes.
// Making room hands the other sockets' bytes to the system at once, and the
// sockets report what they wrote while the room is still being made: the
// waiting connection gets one full state, whether or not the others had
// frames of a change in their buffers at that moment.
class CompanionWaitingFullState : public CompanionFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(CompanionWaitingFullState, IsSentOnceWhenOthersFlushWhileRoomIsMade)
{
    const bool changeWithTheTimer = GetParam();
    options.maxTotalBacklogBytes = 100 * 1024;
    makeApp(true);
    auto session = newSession();
    const QString tokens[] = {pairedToken(QStringLiteral("One")), pairedToken(QStringLiteral("Two")),
                              pairedToken(QStringLiteral("Three"))};
    // The last full state was small: each copy is counted as small when it
    // is joined, and as about 40 KiB once made, so two fit and the third
    // waits.
    session->appendEntry(TimelineEntry(
        std::make_shared<AssistantEntry>(QStringLiteral("base"), QString(30000, 'b'), false)));
    clock.advance(CompanionHost::fullStatePeriod);

    std::vector<CompanionClient *> devices;
    std::vector<const CompanionHost::Client *> clients;
    {
        HeldUtilityQueue held;
        for (const QString &token : tokens) {
            CompanionClient &device = connect();
            const auto ok = device.authenticate(token);
            ASSERT_TRUE(ok && ok->value("type").toString() == "authOK");
            devices.push_back(&device);
            clients.push_back(host->connections().back().get());
        }
        ASSERT_TRUE(std::all_of(clients.begin(), clients.end(), [](const auto *c) { return c->sealing; }))
            << "all three join the full state under way";
    }
    ASSERT_TRUE(waitUntil([&] { return clients[2]->fullStateWaiting; }))
        << "the third found room: " << clients[2]->sealing;
    for (int i = 0; i < 2; ++i) {
        const auto state = devices[i]->nextSealed();
        ASSERT_TRUE(state && state->value("type").toString() == "sessions") << devices[i]->closeCause().toStdString();
    }
    ASSERT_TRUE(waitUntil(
        [&] { return clients[0]->connection->bytesToWrite() == 0 && clients[1]->connection->bytesToWrite() == 0; }));

    // The third is due a period after it joined; passes run every
    // broadcast period from the host's start.
    const Clock::Duration due = *clients[2]->lastFullStateAt + CompanionHost::fullStatePeriod;
    const Clock::Duration lastPass =
        (due - Clock::Duration(1)) / CompanionHost::broadcastPeriod * CompanionHost::broadcastPeriod;
    ASSERT_GT(lastPass, clock.monotonic());
    clock.advance(lastPass - Clock::Duration(1) - clock.monotonic());
    const auto change = [&] {
        session->appendEntry(TimelineEntry(
            std::make_shared<AssistantEntry>(QStringLiteral("change"), QString(30000, 'c'), false)));
    };
    // With the timer: the pass leaves the change's frames in the first two
    // sockets' buffers, and the third's timer finds too little room.
    if (changeWithTheTimer)
        change();
    clock.advance(due - clock.monotonic());
    if (!changeWithTheTimer) {
        const auto state = devices[2]->nextSealed();
        ASSERT_TRUE(state && state->value("type").toString() == "sessions") << devices[2]->closeCause().toStdString();
        change();
    }
    pass();

    // Each device gets the change once: the first two as a delta, the third
    // in its full state or as a delta after it.
    for (int i = 0; i < 3; ++i) {
        bool seen = false;
        while (!seen) {
            const auto next = devices[i]->nextSealed();
            ASSERT_TRUE(next) << "device " << i << ": " << devices[i]->closeCause().toStdString();
            const QJsonArray entries =
                next->value("type").toString() == "sessions"
                    ? next->value("sessions").toArray().at(0).toObject().value("entries").toArray()
                    : next->value("entryUpserts").toArray();
            for (const auto &entry : entries)
                seen = seen || entry.toObject().value("id").toString() == "change";
        }
    }
    const Received after = drain(*devices[2]);
    EXPECT_TRUE(after.ofType("sessions").isEmpty()) << "a second full state followed";
    for (CompanionClient *device : devices)
        EXPECT_TRUE(device->isConnected()) << device->closeCause().toStdString();
    EXPECT_EQ(host->clientCount(), 3);
}

INSTANTIATE_TEST_SUITE_P(Changes, CompanionWaitingFullState, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "WithTheTimer" : "AfterTheTimer"; });

class CompanionPairing : public CompanionFixture {};

TEST_F(CompanionPairing, CandidateAddresses)
{
    using IA = CompanionHost::InterfaceAddress;
    struct Case {
        const char *name;
        QList<IA> interfaces;
        QStringList expected;
    };
    const Case cases[] = {
        {"the usual machine",
         {{true, false, true, "192.168.1.20"}, {true, false, false, "fe80::1"}, {true, false, true, "100.101.102.103"},
          {true, false, true, "169.254.3.4"}, {false, false, true, "10.0.0.5"}, {true, true, true, "127.0.0.1"}},
         {"192.168.1.20", "100.101.102.103"}},
        {"100. addresses last, each list in order",
         {{true, false, true, "100.1.2.3"}, {true, false, true, "100.64.0.1"}, {true, false, true, "10.0.0.1"},
          {true, false, true, "172.16.0.2"}},
         {"10.0.0.1", "172.16.0.2", "100.1.2.3", "100.64.0.1"}},
        {"duplicates kept", {{true, false, true, "10.0.0.1"}, {true, false, true, "10.0.0.1"}}, {"10.0.0.1", "10.0.0.1"}},
        {"nothing usable", {{true, true, true, "127.0.0.1"}, {false, false, true, "10.0.0.5"}}, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CompanionHost::candidateIPs(c.interfaces), c.expected) << c.name;
}

TEST_F(CompanionPairing, TheLinkCarriesNameSecretAndEndpoints)
{
    using IA = CompanionHost::InterfaceAddress;
    QList<IA> interfaces = {{true, false, true, "192.168.1.20"}, {true, false, true, "100.101.102.103"}};
    options.interfaces = [&interfaces] { return interfaces; };
    makeApp(true);
    const QString port = QString::number(host->serverPort());

    const auto payloadOf = [](const QString &link) {
        return QJsonDocument::fromJson(QByteArray::fromBase64(link.mid(13).toLatin1(), QByteArray::Base64UrlEncoding))
            .object();
    };
    const QString link = host->pairCode();
    EXPECT_TRUE(link.startsWith("quelvar-pair:"));
    EXPECT_FALSE(link.mid(13).contains(QRegularExpression("[=+/]")));
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]+$").match(link.mid(13)).hasMatch());
    const QJsonObject payload = payloadOf(link);
    EXPECT_EQ(payload.value("v").toInt(), 3);
    EXPECT_EQ(payload.value("name").toString(), CompanionHost::hostName());
    EXPECT_TRUE(payload.value("token").toString() == host->token());
    EXPECT_EQ(payload.value("token").toString().size(), 43);
    EXPECT_EQ(payload.value("endpoints").toArray(),
              (QJsonArray{"192.168.1.20:" + port, "100.101.102.103:" + port, "127.0.0.1:" + port}));

    interfaces.clear();
    EXPECT_EQ(payloadOf(host->pairCode()).value("endpoints").toArray(), QJsonArray{"127.0.0.1:" + port});
    EXPECT_EQ(CompanionHost::hostName(QString()), "Computer");
    EXPECT_EQ(CompanionHost::hostName("desk"), "desk");
}

TEST_F(CompanionPairing, RevokingClosesThatDevicesConnectionsOnly)
{
    makeApp(true);
    CompanionClient &a1 = paired("A");
    const QString aID = host->devices().last().id;
    const QString aToken = host->devices().last().token;
    CompanionClient &a2 = connect();
    ASSERT_TRUE(a2.authenticate(aToken));
    CompanionClient &b = paired("B");
    CompanionClient &waiting = connect();
    ASSERT_TRUE(waitUntil([&] { return host->clientCount() == 3 && host->connections().size() == 4; }));

    host->revokeDevice(aID);
    EXPECT_EQ(host->clientCount(), 1);
    EXPECT_TRUE(a1.waitForClose());
    EXPECT_TRUE(a2.waitForClose());
    EXPECT_TRUE(b.isConnected());
    EXPECT_TRUE(waiting.isConnected());
    ASSERT_EQ(host->devices().size(), 1);
    EXPECT_EQ(host->devices()[0].name, "B");
    const auto stored = Keychain::readValue(QString::fromLatin1(Keychain::companionDevicesAccount));
    ASSERT_TRUE(stored);
    EXPECT_EQ(protocol::decodeRegistry(QByteArray::fromBase64(stored->toUtf8())), host->devices());
    CompanionClient &revoked = connect();
    EXPECT_FALSE(revoked.authenticate(aToken));

    // An unknown id is saved anyway; an unknown capability change is not.
    QFile::remove(Keychain::url(QString::fromLatin1(Keychain::companionDevicesAccount)));
    host->setCapability(QStringLiteral("nobody"), protocol::DeviceCapability::viewOnly);
    EXPECT_FALSE(Keychain::readValue(QString::fromLatin1(Keychain::companionDevicesAccount)));
    host->revokeDevice(QStringLiteral("nobody"));
    EXPECT_TRUE(Keychain::readValue(QString::fromLatin1(Keychain::companionDevicesAccount)));
    EXPECT_EQ(host->devices().size(), 1);
}

TEST_F(CompanionPairing, RevokeAllAndANewCodeRetireTheOldSecret)
{
    makeApp(true);
    CompanionClient &device = paired();
    const QString deviceToken = host->devices().last().token;

    // New code: the old secret no longer pairs; the device's token still works.
    const QString first = host->token();
    const QString firstLink = host->pairCode();
    host->rotatePairingSecret();
    EXPECT_TRUE(host->token() != first);
    EXPECT_TRUE(Keychain::readValue(QString::fromLatin1(Keychain::pairingSecretAccount)) == host->token());
    EXPECT_TRUE(host->pairCode() != firstLink);
    EXPECT_TRUE(device.isConnected());
    EXPECT_FALSE(connect().authenticate(first));
    const auto again = connect().authenticate(deviceToken);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->contains("deviceToken"));

    // Revoke all: every connection closes, the mid-handshake one too, and
    // the code changes.
    CompanionClient &midway = connect();
    midway.hello();
    ASSERT_TRUE(midway.takeChallenge(host->token()));
    const QString second = host->token();
    host->revokeAllDevices();
    EXPECT_EQ(host->clientCount(), 0);
    EXPECT_TRUE(host->devices().isEmpty());
    EXPECT_TRUE(device.waitForClose());
    EXPECT_TRUE(midway.waitForClose());
    EXPECT_TRUE(host->token() != second);
    EXPECT_FALSE(connect().authenticate(second));
    EXPECT_FALSE(connect().authenticate(deviceToken));
    EXPECT_TRUE(connect().authenticate(host->token()));
}
