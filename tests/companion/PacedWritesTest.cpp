#include "companion/CountedSocket.h"
#include "companion/WorkPace.h"

#include "support/Wait.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

using namespace quelvar;
using namespace quelvar::test;
using namespace std::chrono_literals;

namespace {

// A clock and a reading of the GUI thread's work that move only when told.
struct Time {
    std::chrono::nanoseconds now{1'000'000'000};
    std::chrono::microseconds busy{0};

    WorkPace pace(double share, std::chrono::microseconds most, bool readsTheThread)
    {
        WorkPace::Busy reading;
        if (readsTheThread)
            reading = [this] { return std::optional(busy); };
        return WorkPace(share, most, reading, [this] { return now; });
    }
};

} // namespace

TEST(WorkPace, StepsGoWhileTimeIsHeldAndADebtIsWaitedOut)
{
    struct Case {
        const char *name;
        bool readsTheThread;
        // Bulk steps reported, and the thread's other work, before the look.
        std::chrono::microseconds steps;
        std::chrono::microseconds otherWork;
        std::chrono::milliseconds expectedWait;
    };
    // At an eighth of real time, holding at most 3 ms.
    const Case cases[] = {
        { "a fresh pace lets work go", false, 0us, 0us, 0ms },
        { "steps within what is held", false, 2900us, 0us, 0ms },
        { "steps beyond it leave a debt", false, 5000us, 0us, 16ms },
        { "without a reading other work is not seen", false, 0us, 10000us, 0ms },
        { "with a reading all the thread's work counts", true, 0us, 10000us, 56ms },
        { "steps and other work together", true, 2000us, 3000us, 16ms },
        { "a saturated thread still lets a step go now and then", true, 0us, 10s, WorkPace::longestWait },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Time time;
        WorkPace pace = time.pace(0.125, 3000us, c.readsTheThread);
        ASSERT_EQ(pace.wait(), 0ms);
        pace.worked(c.steps);
        time.busy += c.steps + c.otherWork;
        EXPECT_EQ(pace.wait(), c.expectedWait);
        // Waited out, the next step goes.
        time.now += c.expectedWait;
        EXPECT_EQ(pace.wait(), 0ms);
    }
}

TEST(WorkPace, WhatIsHeldStopsAtItsMostHoweverLongTheThreadRested)
{
    Time time;
    WorkPace pace = time.pace(0.125, 3000us, true);
    time.now += 3600s;
    int steps = 0;
    while (pace.wait() == 0ms && steps < 100) {
        pace.worked(800us);
        time.busy += 800us;
        ++steps;
    }
    // 3 ms held: three steps, and a fourth that starts with 0.6 ms left.
    EXPECT_EQ(steps, 4);
}

namespace {

// A connected pair on the loopback: the counted end as the host makes it
// (from the accepted descriptor), and a plain peer that reads.
class CountingServer : public QTcpServer {
public:
    std::unique_ptr<CountedSocket> accepted;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        accepted = std::make_unique<CountedSocket>();
        if (!accepted->setSocketDescriptor(descriptor))
            accepted.reset();
    }
};

struct Pair {
    CountingServer server;
    CountedSocket *counted = nullptr;
    QTcpSocket peer;
    QByteArray received;

    bool open()
    {
        if (!server.listen(QHostAddress::LocalHost))
            return false;
        peer.connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!waitUntil([&] { return server.accepted && peer.state() == QAbstractSocket::ConnectedState; }, 30000))
            return false;
        counted = server.accepted.get();
        QObject::connect(&peer, &QIODevice::readyRead, [this] { received += peer.readAll(); });
        return true;
    }
    void turn(int ms)
    {
        waitUntil([] { return false; }, ms);
    }
};

QByteArray pattern(qint64 size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(seed + i % 251);
    return bytes;
}

} // namespace

TEST(PacedWrites, ALargeWriteGoesASliceAtATimeAndWhatFollowsWaitsBehindIt)
{
    Time time;
    auto pace = std::make_shared<WorkPace>(time.pace(0.125, 1us, false));
    Pair pair;
    ASSERT_TRUE(pair.open());
    pair.counted->setPace(pace);

    const QByteArray header("header");
    const QByteArray large = pattern(8 * 1024 * 1024, 'a');
    const QByteArray after("after");
    ASSERT_EQ(pair.counted->write(header), header.size());
    ASSERT_TRUE(pair.counted->writeShared(large));
    ASSERT_EQ(pair.counted->write(after), after.size());
    const qint64 total = header.size() + large.size() + after.size();
    EXPECT_EQ(pair.counted->handed(), total);

    // The clock stands still: the first step reaches the peer, and after it
    // the pace lets nothing more go, however long the event loop turns.
    ASSERT_TRUE(waitUntil(
        [&] {
            return pair.received.size() > header.size()
                   && pair.received.size() + pair.counted->bytesToWrite() == total;
        },
        30000))
        << "received " << pair.received.size() << ", " << pair.counted->bytesToWrite() << " still to write";
    EXPECT_LT(pair.received.size(), header.size() + large.size() / 2);
    const qint64 firstStep = pair.received.size();
    pair.turn(300);
    EXPECT_EQ(pair.received.size(), firstStep);
    EXPECT_EQ(pair.counted->bytesToWrite(), total - pair.received.size());

    // Time passes: the rest goes, in the order it was handed over.
    time.now += 3600s;
    ASSERT_TRUE(waitUntil(
        [&] {
            time.now += 1s;
            return pair.received.size() >= total;
        },
        30000))
        << "received " << pair.received.size() << " of " << total;
    EXPECT_TRUE(pair.received == header + large + after) << "the bytes arrived out of order";
    EXPECT_EQ(pair.counted->bytesToWrite(), 0);
}

TEST(PacedWrites, ACloseWaitsForWhatIsHandedOverAndAnAbortDropsIt)
{
    for (const bool abort : { false, true }) {
        SCOPED_TRACE(abort ? "abort" : "close");
        Time time;
        auto pace = std::make_shared<WorkPace>(time.pace(0.125, 1us, false));
        Pair pair;
        ASSERT_TRUE(pair.open());
        pair.counted->setPace(pace);
        const QByteArray large = pattern(8 * 1024 * 1024, 'k');
        ASSERT_TRUE(pair.counted->writeShared(large));
        pair.turn(100);
        ASSERT_LT(pair.received.size(), large.size());

        if (abort) {
            pair.counted->abort();
            EXPECT_EQ(pair.counted->bytesToWrite(), 0);
        } else {
            pair.counted->close();
        }
        ASSERT_TRUE(waitUntil(
            [&] {
                time.now += 1s;
                return pair.peer.state() == QAbstractSocket::UnconnectedState;
            },
            30000))
            << "the peer is still connected, with " << pair.received.size() << " bytes";
        pair.received += pair.peer.readAll();
        if (abort)
            EXPECT_LT(pair.received.size(), large.size());
        else
            EXPECT_TRUE(pair.received == large) << "received " << pair.received.size() << " of " << large.size();
        EXPECT_EQ(pair.counted->state(), QAbstractSocket::UnconnectedState);
    }
}
