#include "CompanionFixture.h"

#include "support/RawDevice.h"

#include <functional>

using namespace quelvar;
using namespace quelvar::test;

namespace {

class CompanionIncoming : public CompanionFixture {
protected:
    // Connects `device`; with `signedIn`, it signs in with `token` (its
    // device's next sign-in due) and takes its first full state.
    void open(RawDevice &device, bool signedIn, const QString &token)
    {
        ASSERT_TRUE(device.connectTo(host->serverPort()));
        if (!signedIn)
            return;
        clock.advance(CompanionHost::signInPeriod);
        const auto ok = device.authenticate(token);
        ASSERT_TRUE(ok && ok->value("type").toString() == "authOK");
        clock.advance(CompanionHost::fullStatePeriod);
        ASSERT_TRUE(device.nextSealed(20000));
    }

    // The host's record of the newest connection.
    const CompanionHost::Client *newest() const { return host->connections().back().get(); }

    // Sends `bytes` and waits until the host has taken them from the system.
    void sendSeen(RawDevice &device, const QByteArray &bytes)
    {
        ASSERT_FALSE(host->connections().empty()) << "the host holds no connection";
        const CompanionHost::Client *client = newest();
        ASSERT_TRUE(client->incoming && client->incoming->following) << "the stream is not followed here";
        const qint64 expected = client->incoming->taken + bytes.size();
        device.send(bytes);
        ASSERT_TRUE(waitUntil([&] { return !device.isConnected() || client->incoming->taken >= expected; }, 20000));
    }
};

QByteArray ping()
{
    return RawDevice::frame({}, 9);
}

} // namespace

// Control frames cost the host like any other: a stranger gets a few pings
// answered before it signs in, a device its share after, and a flood closes
// the connection before the host answers it.
TEST_F(CompanionIncoming, PingsCountTowardTheConnectionsBudget)
{
    makeApp(true);
    const QString token = pairedToken();
    struct Case {
        const char *name;
        bool signedIn;
        int pings;
        bool oneByOne;
        bool closes;
        int mostAnswered;
    };
    const Case cases[] = {
        {"a few before signing in, answered", false, 4, true, false, 4},
        {"more one by one before signing in", false, 12, true, true, 8},
        {"a burst before signing in", false, 40, false, true, 8},
        {"a device's pings within its share, answered", true, 32, false, false, 32},
        {"a device's flood", true, 2000, false, true, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawDevice device;
        ASSERT_NO_FATAL_FAILURE(open(device, c.signedIn, token));
        if (c.oneByOne) {
            for (int i = 0; i < c.pings && device.isConnected(); ++i) {
                sendSeen(device, ping());
                waitUntil([&] {
                    device.readPongs();
                    return device.pongs() > i || !device.isConnected();
                }, 20000);
            }
        } else {
            QByteArray burst;
            for (int i = 0; i < c.pings; ++i)
                burst += ping();
            sendSeen(device, burst);
        }
        if (c.closes) {
            EXPECT_TRUE(waitUntil([&] {
                device.readPongs();
                return !device.isConnected();
            }, 20000)) << device.pongs() << " pongs, still open";
        } else {
            EXPECT_TRUE(waitUntil([&] {
                device.readPongs();
                return device.pongs() >= c.pings;
            }, 20000)) << device.pongs() << " pongs";
            EXPECT_TRUE(device.isConnected());
        }
        EXPECT_LE(device.pongs(), c.mostAnswered);
    }
}

// A message that never ends has its few seconds however many empty
// fragments it is cut into: they add nothing to its time, and a flood of
// them closes the connection at once.
TEST_F(CompanionIncoming, EmptyFragmentsNeitherExtendAMessageNorGoUncounted)
{
    makeApp(true);
    const QString token = pairedToken();
    struct Case {
        const char *name;
        bool signedIn;
        int fragments;
        int thenMs;
    };
    const Case cases[] = {
        {"before signing in, a few", false, 6, int(CompanionHost::frameDeadline.count())},
        {"after signing in, a few dozen", true, 40, int(CompanionHost::frameDeadline.count())},
        {"after signing in, a flood", true, 5000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawDevice device;
        ASSERT_NO_FATAL_FAILURE(open(device, c.signedIn, token));
        QByteArray fragments = RawDevice::frame({}, 1, false);
        for (int i = 1; i < c.fragments; ++i)
            fragments += RawDevice::frame({}, 0, false);
        sendSeen(device, fragments);
        clock.advance(Clock::Duration(c.thenMs));
        EXPECT_TRUE(device.waitForClose(20000)) << "still open " << c.thenMs << " ms after the first fragment";
        // Closed by the host for the message's time or its budget, not by
        // the WebSocket reader's own idle timer (real time).
        const auto close = device.closeAmongRest();
        ASSERT_TRUE(close) << "closed without a close frame";
        EXPECT_EQ(close->code, 1008);
        EXPECT_EQ(close->reason, c.thenMs > 0 ? "a message took too long" : "over the frame budget");
    }
}

namespace {

// A sealed ping carrying `padding` bytes of text.
QByteArray paddedPing(RawDevice &device, qsizetype padding)
{
    return device.sealed(R"({"type":"ping","text":")" + QByteArray(padding, 'p') + R"("})");
}

// Pongs among the next messages, until `expected` came or none comes.
int pongsAnswered(RawDevice &device, int expected)
{
    int pongs = 0;
    while (pongs < expected) {
        const auto message = device.nextSealed(20000);
        if (!message)
            break;
        if (message->value("type").toString() == "pong")
            ++pongs;
    }
    return pongs;
}

} // namespace

// Whatever a device may send arrives and is answered: a message within the
// size limit however it is cut into fragments, a few of the largest in a
// row, and the taps of a hurried user.
TEST_F(CompanionIncoming, EveryMessageADeviceMaySendIsAnswered)
{
    makeApp(true);
    const QString token = pairedToken();
    struct Case {
        const char *name;
        int messages;
        qsizetype padding;
        int fragments;
        int everyMs;
    };
    const Case cases[] = {
        {"100 KiB in 65 fragments", 1, 100 * 1024, 65, 0},
        {"100 KiB in 200 fragments", 1, 100 * 1024, 200, 0},
        {"three of 760 KiB back to back", 3, 760 * 1024, 1, 0},
        {"66 small ones at once", 66, 16, 1, 0},
        {"30 a second for 5 s", 150, 16, 1, 33},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawDevice device;
        ASSERT_NO_FATAL_FAILURE(open(device, true, token));
        QByteArray atOnce;
        for (int i = 0; i < c.messages; ++i) {
            const QByteArray message = RawDevice::fragmented(paddedPing(device, c.padding), c.fragments);
            if (c.everyMs == 0) {
                atOnce += message;
                continue;
            }
            ASSERT_NO_FATAL_FAILURE(sendSeen(device, message));
            clock.advance(Clock::Duration(c.everyMs));
        }
        if (!atOnce.isEmpty()) {
            ASSERT_NO_FATAL_FAILURE(sendSeen(device, atOnce));
        }
        EXPECT_EQ(pongsAnswered(device, c.messages), c.messages)
            << (device.isConnected() ? "still open" : "closed") << ", close code "
            << (device.closeAmongRest() ? device.closeAmongRest()->code : 0);
        EXPECT_TRUE(device.isConnected());
    }
}

// A connection closed for what it sends is told why: what was handled
// before is answered first, then a close frame says 1008 (policy) or 1009
// (a message over the size limit) with a reason.
TEST_F(CompanionIncoming, AConnectionOverItsBudgetIsToldWhy)
{
    makeApp(true);
    const QString token = pairedToken();
    struct Case {
        const char *name;
        bool signedIn;
        // Of the device's cipher: what it sends at once, and the pongs
        // that answer what came before the bound.
        std::function<QByteArray(RawDevice &)> flood;
        int leastPongs;
        int code;
    };
    const Case cases[] = {
        {"pings before signing in", false,
         [](RawDevice &) {
             QByteArray burst;
             for (int i = 0; i < 40; ++i)
                 burst += ping();
             return burst;
         },
         0, 1008},
        {"a device's ping flood", true,
         [](RawDevice &) {
             QByteArray burst;
             for (int i = 0; i < 2000; ++i)
                 burst += ping();
             return burst;
         },
         0, 1008},
        {"a device's largest messages without end", true,
         [](RawDevice &device) {
             QByteArray burst;
             for (int i = 0; i < 8; ++i)
                 burst += RawDevice::frame(paddedPing(device, 760 * 1024));
             return burst;
         },
         3, 1008},
        {"a message over the size limit", true,
         [](RawDevice &) { return RawDevice::frame(QByteArray(1536 * 1024, 'x')); }, 0, 1009},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawDevice device;
        ASSERT_NO_FATAL_FAILURE(open(device, c.signedIn, token));
        device.send(c.flood(device));
        if (c.leastPongs > 0) {
            EXPECT_GE(pongsAnswered(device, c.leastPongs), c.leastPongs);
        }
        ASSERT_TRUE(device.waitForClose(20000)) << "still open";
        const auto close = device.closeAmongRest();
        ASSERT_TRUE(close) << "closed without a close frame";
        EXPECT_EQ(close->code, c.code);
        EXPECT_FALSE(close->reason.isEmpty());
    }
}
