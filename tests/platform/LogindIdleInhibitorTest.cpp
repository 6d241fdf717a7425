/*
 * Checks when LogindIdleInhibitor takes its idle lock and lets it go, against a fake login manager
 * on a private bus. Switching it on sends an Inhibit call; the reply carries a file descriptor,
 * and the lock lasts as long as a copy of that is open. The fake watches the other end of the
 * pipe, so a test sees the release itself and not just what isHeld() says. Failures reach the
 * `report` callback as text lines, gathered in `reported`.
 */
#include "platform/LogindIdleInhibitor.h"

#include "support/PrivateBus.h"
#include "support/Wait.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using quelvar::LogindIdleInhibitor;

namespace {

// A stand-in for the login manager on a private bus. Each lock it hands out
// is the write end of a pipe whose read end it keeps: the read end sees the
// end of the stream once every copy of the lock is closed.
class FakeLoginManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    struct Call {
        QString what, who, why, mode;
    };
    QList<Call> calls;
    // Entry i belongs to call i as long as pipe2 succeeds: a call whose pipe fails is kept in
    // `calls` but adds nothing here. The fake owns these descriptors until its destructor closes
    // them.
    QList<int> readEnds;

    ~FakeLoginManager() override
    {
        for (int fd : readEnds)
            ::close(fd);
    }

    // Whether the lock handed out `index`th is still held by someone.
    bool held(int index) const
    {
        char byte;
        // Nothing is written to the pipe, so the read tells two states apart: -1 with EAGAIN while
        // a write end is open (held), and 0 at the end of the stream (let go). Without O_NONBLOCK
        // the first would block.
        const ssize_t n = ::read(readEnds.at(index), &byte, 1);
        return n < 0 && errno == EAGAIN;
    }

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode)
    {
        calls.append({what, who, why, mode});
        int ends[2];
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
            return {};
        readEnds.append(ends[0]);
        // The constructor duplicates the descriptor, so ends[1] has to be closed as well; left
        // open, it would keep held() true after the application lets go.
        QDBusUnixFileDescriptor lock(ends[1]); // a copy of the write end
        ::close(ends[1]);
        return lock;
    }
};

class LogindIdleInhibitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (bus.address.isEmpty())
            GTEST_SKIP() << "dbus-daemon is not installed";
        service = bus.connect(QStringLiteral("login-manager"));
        ASSERT_TRUE(service.isConnected());
        ASSERT_TRUE(service.registerObject(QString::fromLatin1(LogindIdleInhibitor::objectPath), &fake,
                                           QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service.registerService(QString::fromLatin1(LogindIdleInhibitor::serviceName)));
        client = bus.connect(QStringLiteral("client"));
        ASSERT_TRUE(client.isConnected());
        // The lock travels as a descriptor inside the reply, which a connection without this
        // capability could not receive.
        ASSERT_TRUE(client.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing);
    }

    quelvar::test::PrivateBus bus;
    FakeLoginManager fake;
    QDBusConnection service{QString()};
    QDBusConnection client{QString()};
    QStringList reported;
    std::function<void(const QString &)> report = [this](const QString &line) { reported.append(line); };
};

const QString reason = QStringLiteral("Quelvar companions stay connected while the computer is locked");

} // namespace

TEST_F(LogindIdleInhibitorTest, HoldsAnIdleLockUntilSwitchedOff)
{
    LogindIdleInhibitor inhibitor(client, report);
    inhibitor.setActive(true, reason);
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return inhibitor.isHeld(); }));
    ASSERT_EQ(fake.calls.size(), 1);
    EXPECT_EQ(fake.calls.at(0).what, "idle");
    EXPECT_EQ(fake.calls.at(0).who, "Quelvar");
    EXPECT_EQ(fake.calls.at(0).why, reason);
    EXPECT_EQ(fake.calls.at(0).mode, "block");
    // Only the application holds the lock now.
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return fake.held(0); }));

    inhibitor.setActive(true, reason); // at most one lock
    EXPECT_EQ(fake.calls.size(), 1);

    inhibitor.setActive(false, reason);
    // The inhibitor's own state changes at once, while the closed pipe is waited for below.
    EXPECT_FALSE(inhibitor.isHeld());
    EXPECT_TRUE(quelvar::test::waitUntil([&] { return !fake.held(0); }));
    EXPECT_TRUE(reported.isEmpty());
}

TEST_F(LogindIdleInhibitorTest, SwitchedOffBeforeTheLockArrivesLetsItGo)
{
    LogindIdleInhibitor inhibitor(client, report);
    inhibitor.setActive(true, reason);
    // The test runs no event loop between the two calls, so the reply is still to come: the lock
    // arrives after the switch-off and has to be closed then.
    inhibitor.setActive(false, reason);
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return fake.readEnds.size() == 1; }));
    EXPECT_TRUE(quelvar::test::waitUntil([&] { return !fake.held(0); }));
    EXPECT_FALSE(inhibitor.isHeld());
}

TEST_F(LogindIdleInhibitorTest, WithoutTheLoginManagerItReportsOneLine)
{
    service.unregisterService(QString::fromLatin1(LogindIdleInhibitor::serviceName));
    LogindIdleInhibitor inhibitor(client, report);
    inhibitor.setActive(true, reason);
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return !reported.isEmpty(); }));
    // The prefix is fixed; the rest of the line is left open and printed if the check fails.
    EXPECT_TRUE(reported.at(0).startsWith("keep-awake is unavailable (logind): ")) << reported.at(0).toStdString();
    EXPECT_FALSE(inhibitor.isHeld());
    quelvar::test::waitUntil([] { return false; }, 100);
    EXPECT_EQ(reported.size(), 1);
}

TEST(LogindIdleInhibitor, WithoutABusNothingIsHeld)
{
    QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                         QStringLiteral("no-system-bus"));
    // Declared outside the block so that the inhibitor is destroyed before the check: switching
    // on, switching off and destruction together may leave just the one line.
    QStringList reported;
    {
        LogindIdleInhibitor inhibitor(none, [&](const QString &line) { reported.append(line); });
        inhibitor.setActive(true, QStringLiteral("why"));
        EXPECT_FALSE(inhibitor.isHeld());
        inhibitor.setActive(false, QStringLiteral("why"));
    }
    EXPECT_EQ(reported, QStringList{"keep-awake is unavailable (logind): no system bus"});
    QDBusConnection::disconnectFromBus(QStringLiteral("no-system-bus"));
}

#include "LogindIdleInhibitorTest.moc"
