/*
 * Runs SleepInhibitor against fake D-Bus services on a private bus and checks who ends up holding
 * the inhibition. The fixture opens separate connections for the login manager, the desktop and
 * the client, so calls cross the bus as they would between processes. The fakes record the calls
 * that reach them, and the tests read those records together with the inhibitor's holder and the
 * lines it reported. As requests and answers travel asynchronously, a test waits for a state
 * before it checks what depends on it. The last test uses no fixture and needs no bus daemon.
 */
#include "platform/SleepInhibitor.h"

#include "support/PrivateBus.h"
#include "support/Wait.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

using quelvar::SleepInhibitor;
using Holder = SleepInhibitor::Holder;

namespace {

// A stand-in for the login manager. Each lock it hands out is the write end
// of a pipe whose read end it keeps: the read end sees the end of the
// stream once every copy of the lock is closed.
class FakeLoginManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    struct Call {
        QString what, who, why, mode;
    };
    QList<Call> calls;
    // Owned here and closed in the destructor. Entries are added in the order the locks are handed
    // out and never removed, so an index stays valid for the life of the fake.
    QList<int> readEnds;

    ~FakeLoginManager() override
    {
        for (int fd : readEnds)
            ::close(fd);
    }

    // Whether the lock handed out `index`th is still held by someone.
    bool held(int index) const
    {
        // Nothing is ever written to the pipe, so the read has two ordinary outcomes: EAGAIN while
        // a write end is still open, and 0 once the last one is closed. This needs the read end to
        // be non-blocking; otherwise the call would hang for as long as the lock is held.
        char byte;
        const ssize_t n = ::read(readEnds.at(index), &byte, 1);
        return n < 0 && errno == EAGAIN;
    }

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode)
    {
        // Recorded before the pipe is made, so a call counts even if no lock comes of it. In that
        // case `readEnds` gets no entry, and the two lists no longer share indexes.
        calls.append({what, who, why, mode});
        int ends[2];
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
            return {};
        readEnds.append(ends[0]);
        QDBusUnixFileDescriptor lock(ends[1]); // a copy of the write end
        ::close(ends[1]);
        return lock;
    }
};

// A request object of the portal: closing it ends its inhibition.
class FakeRequest : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")
public:
    bool closed = false;
public slots:
    void Close() { closed = true; }
};

// A stand-in for the desktop's inhibit portal: each inhibition is a request
// object at the path the caller's handle token names, as the portal makes it.
class FakePortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Inhibit")
public:
    // Keeps a reference, not a copy: the fixture builds the portal before its desktop connection
    // is opened, and a later assignment to that connection is seen here.
    explicit FakePortal(QDBusConnection &bus) : m_bus(bus) {}

    struct Call {
        QString window;
        uint flags;
        QVariantMap options;
        QString handle;
    };
    QList<Call> calls;
    // Held by pointer because registered objects must keep their address while the vector grows.
    // Entries outlive `calls.clear()`, so the newest request is `back()`, not the one at the index
    // of its call.
    std::vector<std::unique_ptr<FakeRequest>> requests;
    // The desktop refuses each inhibition with this response, right after
    // the call's answer.
    uint refuseWith = 0;

    // Sends the request's Response signal, as the portal does when the
    // desktop refuses or drops the inhibition.
    void respond(const QString &handle, uint response)
    {
        QDBusMessage signal = QDBusMessage::createSignal(handle, QStringLiteral("org.freedesktop.portal.Request"),
                                                         QStringLiteral("Response"));
        // The arguments follow the Response signal's signature: an unsigned code, then a map of
        // results, empty here.
        signal << response << QVariantMap();
        m_bus.send(signal);
    }

public slots:
    QDBusObjectPath Inhibit(const QString &window, uint flags, const QVariantMap &options)
    {
        // Turns the caller's unique bus name into a path element: ":1.42" loses its colon and
        // becomes "1_42". With the token "abc" the handle ends in "/request/1_42/abc". `message()`
        // is only meaningful during a D-Bus call, so this slot can't be called directly from a
        // test.
        QString sender = message().service().mid(1);
        sender.replace(u'.', u'_');
        const QString handle = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                   .arg(sender, options.value(QStringLiteral("handle_token")).toString());
        calls.append({window, flags, options, handle});
        requests.push_back(std::make_unique<FakeRequest>());
        // Registered before the handle is returned, so a Close sent as soon as the answer arrives
        // finds its object.
        m_bus.registerObject(handle, requests.back().get(), QDBusConnection::ExportAllSlots);
        // Zero means no refusal. The signal is sent from inside the slot, before its return value
        // goes out.
        if (refuseWith)
            respond(handle, refuseWith);
        return QDBusObjectPath(handle);
    }

private:
    QDBusConnection &m_bus;
};

const QString reason = QStringLiteral("Quelvar companions stay connected while the computer is locked");

class SleepInhibitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty address means there is no daemon to talk to; skipping in SetUp keeps the test
        // body from running.
        if (bus.address.isEmpty())
            GTEST_SKIP() << "dbus-daemon is not installed";
        login = bus.connect(QStringLiteral("login-manager"));
        desktop = bus.connect(QStringLiteral("desktop"));
        client = bus.connect(QStringLiteral("client"));
        ASSERT_TRUE(login.isConnected() && desktop.isConnected() && client.isConnected());
        // The object goes up before the service name is claimed, so whoever sees the name can
        // already call the object.
        ASSERT_TRUE(login.registerObject(QString::fromLatin1(SleepInhibitor::logindPath), &logind,
                                         QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(login.registerService(QString::fromLatin1(SleepInhibitor::logindService)));
        // A lock is a file descriptor, so without descriptor passing on this connection the logind
        // path could not work.
        ASSERT_TRUE(client.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing);
    }

    // `withoutInhibit` claims the portal's name but exports no object, so the service exists while
    // a call to its path fails. `refuses` accepts the call and then sends a Response signal.
    enum class Portal { answers, absent, withoutInhibit, refuses };
    void setUpPortal(Portal kind)
    {
        if (kind == Portal::absent)
            return;
        if (kind != Portal::withoutInhibit) {
            ASSERT_TRUE(desktop.registerObject(QString::fromLatin1(SleepInhibitor::portalPath), &portal,
                                               QDBusConnection::ExportAllSlots));
        }
        // Set on every call that gets this far, so a refusal from an earlier case does not leak
        // into the next one.
        portal.refuseWith = kind == Portal::refuses ? 2 : 0;
        ASSERT_TRUE(desktop.registerService(QString::fromLatin1(SleepInhibitor::portalService)));
    }

    // The session and the system bus are one private bus here.
    std::unique_ptr<SleepInhibitor> make()
    {
        return std::make_unique<SleepInhibitor>(client, client, report);
    }

    // Declared first and so destroyed last, after the connections and fakes that use it. `desktop`
    // must likewise stay ahead of `portal`, which refers to it.
    quelvar::test::PrivateBus bus;
    QDBusConnection login{QString()};
    QDBusConnection desktop{QString()};
    QDBusConnection client{QString()};
    FakeLoginManager logind;
    FakePortal portal{desktop};
    QStringList reported;
    std::function<void(const QString &)> report = [this](const QString &line) { reported.append(line); };
};

} // namespace

TEST_F(SleepInhibitorTest, HoldsThroughThePortalWhereThereIsOneElseThroughLogindUntilSwitchedOff)
{
    struct Case {
        const char *name;
        Portal portal;
        Holder holder;
    };
    const Case cases[] = {
        {"a portal", Portal::answers, Holder::portal},
        {"no portal", Portal::absent, Holder::logind},
        {"a portal without the inhibit interface", Portal::withoutInhibit, Holder::logind},
        {"a portal whose desktop refuses", Portal::refuses, Holder::logind},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Takes down what the previous case set up, as the cases share one fixture. On the first
        // pass there is nothing to remove, and the results are ignored.
        desktop.unregisterService(QString::fromLatin1(SleepInhibitor::portalService));
        desktop.unregisterObject(QString::fromLatin1(SleepInhibitor::portalPath));
        portal.calls.clear();
        logind.calls.clear();
        setUpPortal(c.portal);

        auto inhibitor = make();
        inhibitor->setActive(true, reason);
        ASSERT_TRUE(quelvar::test::waitUntil([&] { return inhibitor->holder() == c.holder; }))
            << "held by " << int(inhibitor->holder());
        // A refusing portal is still asked first, exactly once; logind only comes in after its
        // refusal.
        if (c.portal == Portal::answers || c.portal == Portal::refuses) {
            ASSERT_EQ(portal.calls.size(), 1);
            EXPECT_EQ(portal.calls[0].window, QString());
            EXPECT_EQ(portal.calls[0].flags, 4u | 8u) << "suspend and idle";
            EXPECT_EQ(portal.calls[0].options.value(QStringLiteral("reason")).toString(), reason);
        }
        if (c.holder == Holder::portal) {
            EXPECT_TRUE(logind.calls.isEmpty());
            inhibitor->setActive(true, reason); // at most one inhibition
            EXPECT_EQ(portal.calls.size(), 1);
            inhibitor->setActive(false, reason);
            // The inhibitor counts as released at once, while the Close call still has to cross
            // the bus, hence the wait on the next line.
            EXPECT_FALSE(inhibitor->isHeld());
            EXPECT_TRUE(quelvar::test::waitUntil([&] { return portal.requests.back()->closed; }));
        } else {
            ASSERT_EQ(logind.calls.size(), 1);
            EXPECT_EQ(logind.calls[0].what, "sleep:idle");
            EXPECT_EQ(logind.calls[0].who, "Quelvar");
            EXPECT_EQ(logind.calls[0].why, reason);
            EXPECT_EQ(logind.calls[0].mode, "block");
            // `logind.calls` is cleared for each case but `readEnds` is not, so this case's lock
            // is the last entry: the third one handed out has index 2.
            const int lock = int(logind.readEnds.size()) - 1;
            ASSERT_TRUE(quelvar::test::waitUntil([&] { return logind.held(lock); }));
            inhibitor->setActive(true, reason);
            EXPECT_EQ(logind.calls.size(), 1);
            inhibitor->setActive(false, reason);
            EXPECT_FALSE(inhibitor->isHeld());
            EXPECT_TRUE(quelvar::test::waitUntil([&] { return !logind.held(lock); }));
        }
        // Falling back from the portal to logind is no failure, so it must not produce a line.
        EXPECT_TRUE(reported.isEmpty()) << reported.join(u'\n').toStdString();
    }
}

TEST_F(SleepInhibitorTest, ThePortalDroppingTheInhibitionFallsBackToLogind)
{
    setUpPortal(Portal::answers);
    auto inhibitor = make();
    inhibitor->setActive(true, reason);
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return inhibitor->holder() == Holder::portal; }));
    portal.respond(portal.calls[0].handle, 2);
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return inhibitor->holder() == Holder::logind; }));
    EXPECT_EQ(logind.calls.size(), 1);
    EXPECT_TRUE(reported.isEmpty());
}

TEST_F(SleepInhibitorTest, SwitchedOffBeforeTheAnswerLetsWhatItBringsGo)
{
    // The portal's request is closed once its answer arrives.
    setUpPortal(Portal::answers);
    auto inhibitor = make();
    inhibitor->setActive(true, reason);
    // There is no wait between the two calls, so the inhibition is switched off while the portal's
    // answer is still outstanding.
    inhibitor->setActive(false, reason);
    // The emptiness check comes first because `back()` on an empty vector is undefined, and the
    // request may not have reached the portal yet.
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return !portal.requests.empty() && portal.requests.back()->closed; }));
    EXPECT_FALSE(inhibitor->isHeld());

    // Without a session bus logind is asked at once; its lock closes with
    // its answer.
    QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                         QStringLiteral("no-session-bus"));
    {
        SleepInhibitor direct(none, client, report);
        direct.setActive(true, reason);
        direct.setActive(false, reason);
        // The portal took the first half's request, so logind's first lock is this one, at index
        // 0. Waiting for the entry also keeps `held(0)` from reading past the end of the list.
        ASSERT_TRUE(quelvar::test::waitUntil([&] { return logind.readEnds.size() == 1; }));
        EXPECT_TRUE(quelvar::test::waitUntil([&] { return !logind.held(0); }));
        EXPECT_FALSE(direct.isHeld());
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("no-session-bus"));
    EXPECT_TRUE(reported.isEmpty());
}

TEST_F(SleepInhibitorTest, WithNeitherItReportsOneLine)
{
    // SetUp claimed logind's name and no portal was set up, so with this both routes fail.
    login.unregisterService(QString::fromLatin1(SleepInhibitor::logindService));
    auto inhibitor = make();
    inhibitor->setActive(true, reason);
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return !reported.isEmpty(); }));
    EXPECT_TRUE(reported.at(0).startsWith("keep-awake is unavailable: the desktop portal: "))
        << reported.at(0).toStdString();
    EXPECT_TRUE(reported.at(0).contains("; logind: ")) << reported.at(0).toStdString();
    EXPECT_FALSE(inhibitor->isHeld());
    // Nothing is under way any more, so no other line can follow.
    EXPECT_FALSE(inhibitor->awaitsAnswer());
    EXPECT_EQ(reported.size(), 1);
}

// A plain TEST rather than a fixture test, so it also runs where dbus-daemon is missing. Both
// connections point at a socket that doesn't exist and are never connected.
TEST(SleepInhibitor, WithoutABusNothingIsHeld)
{
    QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                         QStringLiteral("no-bus"));
    QStringList reported;
    {
        SleepInhibitor inhibitor(none, none, [&](const QString &line) { reported.append(line); });
        inhibitor.setActive(true, QStringLiteral("why"));
        EXPECT_FALSE(inhibitor.isHeld());
        inhibitor.setActive(false, QStringLiteral("why"));
    }
    // Nothing waits here, so the line must have been reported by the time the inhibitor is gone.
    // Comparing the whole list also shows that switching off adds no second line.
    EXPECT_EQ(reported,
              QStringList{"keep-awake is unavailable: the desktop portal: no session bus; logind: no system bus"});
    QDBusConnection::disconnectFromBus(QStringLiteral("no-bus"));
}

#include "SleepInhibitorTest.moc"
