#include "CompanionFixture.h"

#include "support/RawDevice.h"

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
        // Closed by the host, not by the WebSocket reader's own idle timer
        // (real time, with a close frame).
        EXPECT_TRUE(device.rest().isEmpty()) << "closed with " << device.rest().toHex().toStdString();
    }
}
