/*
 * Drives FreedesktopNotifications against a fake notification service on a private bus and checks
 * the traffic in both directions. A post goes from the backend's `client` connection to the fake,
 * which records it and answers with an id; the tests then send clicks and activation tokens back
 * as signals carrying that id. Calls, replies and signals cross the bus asynchronously, so results
 * are read after waitUntil has seen them arrive. One test gives the service name up on purpose,
 * and the last one runs with no bus at all.
 */
#include "platform/FreedesktopNotifications.h"

#include "support/PrivateBus.h"
#include "support/RunTask.h"
#include "support/Wait.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>

#include <gtest/gtest.h>

using quelvar::FreedesktopNotifications;
using quelvar::NotificationAuthorization;
using quelvar::UserNotification;

namespace {

// A stand-in for the desktop's notification service, on a private bus.
class FakeNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Received {
        QString appName, summary, body;
        QStringList actions;
        QVariantMap hints;
    };
    QList<Received> received;
    // "body-markup" is absent, which is how a backend that asks learns to send plain text.
    QStringList capabilities{QStringLiteral("body"), QStringLiteral("actions")};
    bool refuse = false;

public slots:
    QStringList GetCapabilities() { return capabilities; }
    // Exported slots are matched by name and argument types, so changing a parameter's type would
    // make the call miss this method. The id to replace, the icon and the timeout are accepted and
    // dropped.
    uint Notify(const QString &appName, uint, const QString &, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &hints, int)
    {
        received.append({appName, summary, body, actions, hints});
        // The size is taken after the append: the first notification gets 1 + 40 = 41, the second
        // 42.
        return uint(received.size() + 40);
    }
};

class BadgeListener : public QObject {
    Q_OBJECT
public:
    QList<QVariantMap> updates;
public slots:
    void onUpdate(const QString &, const QVariantMap &properties) { updates.append(properties); }
};

class FreedesktopNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running, so the tests may take both
        // connections as open.
        if (bus.address.isEmpty())
            GTEST_SKIP() << "dbus-daemon is not installed";
        service = bus.connect(QStringLiteral("service"));
        ASSERT_TRUE(service.isConnected());
        ASSERT_TRUE(service.registerObject(QString::fromLatin1(FreedesktopNotifications::objectPath), &fake,
                                           QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service.registerService(QString::fromLatin1(FreedesktopNotifications::serviceName)));
        client = bus.connect(QStringLiteral("client"));
        ASSERT_TRUE(client.isConnected());
    }

    // The connection is a parameter because the bus marks each message with its sender: the same
    // signal can come from the service or from a stranger.
    void sendActionInvoked(QDBusConnection &from, uint id)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(FreedesktopNotifications::objectPath),
                                                         QString::fromLatin1(FreedesktopNotifications::serviceName),
                                                         QStringLiteral("ActionInvoked"));
        signal << id << QStringLiteral("default");
        from.send(signal);
    }
    // For a click to carry the token, this goes out before ActionInvoked for the same id and on
    // the same connection, whose messages stay in order.
    void sendActivationToken(QDBusConnection &from, uint id, const QString &token)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(FreedesktopNotifications::objectPath),
                                                         QString::fromLatin1(FreedesktopNotifications::serviceName),
                                                         QStringLiteral("ActivationToken"));
        signal << id << token;
        from.send(signal);
    }

    quelvar::test::PrivateBus bus;
    FakeNotificationService fake;
    QDBusConnection service{QString()};
    QDBusConnection client{QString()};
};

// Title and body hold characters that markup would escape, so a test can tell which of them the
// backend escapes. The session also goes into userInfo, which a click hands back.
UserNotification sample(const QString &session, bool critical = false)
{
    UserNotification n;
    n.identifier = QStringLiteral("turn-%1-X").arg(session);
    n.title = QStringLiteral("Fix the <parser>");
    n.subtitle = critical ? QStringLiteral("Turn failed") : QStringLiteral("Agent finished");
    n.body = QStringLiteral("Done & dusted");
    n.critical = critical;
    n.userInfo.insert(QStringLiteral("sessionID"), session);
    n.badge = 1;
    return n;
}

} // namespace

TEST_F(FreedesktopNotificationsTest, PostsAndHandsBackTheClickedSession)
{
    FreedesktopNotifications backend(client);
    QSignalSpy clicked(&backend, &FreedesktopNotifications::clicked);
    backend.post(sample(QStringLiteral("AAAA"), true));
    backend.post(sample(QStringLiteral("BBBB")));
    // This shows that the calls arrived, not that their replies did. A click can be matched to its
    // session once the backend knows the id, hence the later wait on rememberedCount.
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return fake.received.size() == 2; }));

    const auto &first = fake.received.at(0);
    EXPECT_EQ(first.appName, QStringLiteral("Quelvar"));
    EXPECT_EQ(first.summary, QStringLiteral("Fix the <parser>"));
    EXPECT_EQ(first.body, QStringLiteral("Turn failed\nDone &amp; dusted")); // markup assumed until known
    EXPECT_TRUE(first.actions.contains(QStringLiteral("default")));
    EXPECT_EQ(first.hints.value(QStringLiteral("urgency")).toInt(), 2);
    EXPECT_EQ(fake.received.at(1).hints.value(QStringLiteral("urgency")).toInt(), 1);

    // The service hands out ids 41 and 42.
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return backend.rememberedCount() == 2; }));
    // The service's activation token comes ahead of the click and goes with
    // it; a stranger's token for the other notification is not taken.
    QDBusConnection stranger = bus.connect(QStringLiteral("stranger"));
    sendActivationToken(stranger, 41, QStringLiteral("forged"));
    sendActivationToken(service, 42, QStringLiteral("token-42"));
    sendActionInvoked(service, 42);
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return clicked.count() == 1; }));
    EXPECT_EQ(clicked.at(0).at(0).toMap().value(QStringLiteral("sessionID")).toString(), QStringLiteral("BBBB"));
    EXPECT_EQ(clicked.at(0).at(1).toString(), QStringLiteral("token-42"));

    // Unknown ids, and the same signal from anyone but the service, are ignored.
    sendActionInvoked(service, 7);
    // 41 is remembered and not yet clicked, so the sender is the one thing that can rule this
    // signal out.
    sendActionInvoked(stranger, 41);
    // The condition stays false, so this waits out its limit and gives a wrongly accepted click
    // time to show.
    quelvar::test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(clicked.count(), 1);

    // A click without a token of its own has none, also after another click had one.
    sendActionInvoked(service, 41);
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return clicked.count() == 2; }));
    // Empty rules out both earlier tokens: "forged", which the stranger sent for this very id, and
    // "token-42", which went with the other click.
    EXPECT_EQ(clicked.at(1).at(1).toString(), QString());
}

TEST_F(FreedesktopNotificationsTest, SendsPlainTextToAServiceWithoutMarkup)
{
    FreedesktopNotifications backend(client);
    backend.requestAuthorization(); // learns the capabilities
    // Until the answer is in, markup is assumed and the body would go out escaped, so the post has
    // to come after this wait.
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return !backend.serviceReadsMarkup(); }));
    backend.post(sample(QStringLiteral("AAAA")));
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return fake.received.size() == 1; }));
    EXPECT_EQ(fake.received.at(0).body, QStringLiteral("Agent finished\nDone & dusted"));
}

TEST_F(FreedesktopNotificationsTest, ReportsTheServiceAndItsAbsence)
{
    FreedesktopNotifications backend(client);
    EXPECT_EQ(quelvar::test::runTask(backend.authorizationStatus()), NotificationAuthorization::authorized);

    // Gives up the name but leaves the connection open: the same backend has to notice the change
    // instead of repeating its first answer.
    service.unregisterService(QString::fromLatin1(FreedesktopNotifications::serviceName));
    EXPECT_EQ(quelvar::test::runTask(backend.authorizationStatus()), NotificationAuthorization::unavailable);

    QSignalSpy failed(&backend, &FreedesktopNotifications::postFailed);
    backend.post(sample(QStringLiteral("AAAA")));
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return failed.count() == 1; }));
    EXPECT_FALSE(failed.at(0).at(0).toString().isEmpty());
}

TEST_F(FreedesktopNotificationsTest, AnnouncesTheBadgeCount)
{
    BadgeListener listener;
    // The empty service name accepts the signal from any sender. The slot is looked up by its text
    // at run time, so the types in SLOT have to match onUpdate.
    ASSERT_TRUE(service.connect(QString(), QString::fromLatin1(FreedesktopNotifications::launcherEntryPath),
                                QString::fromLatin1(FreedesktopNotifications::launcherEntryInterface),
                                QStringLiteral("Update"), &listener, SLOT(onUpdate(QString, QVariantMap))));
    FreedesktopNotifications backend(client);
    backend.setBadgeCount(2);
    backend.setBadgeCount(0);
    // Both calls have to produce an update of their own, 2 first and then 0, which hides the badge
    // through count-visible.
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return listener.updates.size() == 2; }));
    EXPECT_EQ(listener.updates.at(0).value(QStringLiteral("count")).toLongLong(), 2);
    EXPECT_TRUE(listener.updates.at(0).value(QStringLiteral("count-visible")).toBool());
    EXPECT_FALSE(listener.updates.at(1).value(QStringLiteral("count-visible")).toBool());
}

TEST(FreedesktopNotifications, WithoutABusEverythingIsQuiet)
{
    QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                         QStringLiteral("nowhere"));
    ASSERT_FALSE(none.isConnected());
    FreedesktopNotifications backend(none);
    QSignalSpy failed(&backend, &FreedesktopNotifications::postFailed);
    backend.requestAuthorization();
    backend.post(sample(QStringLiteral("AAAA")));
    backend.setBadgeCount(3);
    EXPECT_EQ(quelvar::test::runTask(backend.authorizationStatus()), NotificationAuthorization::unavailable);
    // Unlike a missing service on a working bus, a missing bus is not reported as a failed post.
    EXPECT_EQ(failed.count(), 0);
    QDBusConnection::disconnectFromBus(QStringLiteral("nowhere"));
}

#include "FreedesktopNotificationsTest.moc"
