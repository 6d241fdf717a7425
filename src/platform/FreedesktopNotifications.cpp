/*
 * Talks to the desktop's notification service over D-Bus without blocking: calls go out
 * asynchronously and their replies are handled in watchers or a coroutine. post() sends a
 * notification, and the id in the reply is stored with the caller's userInfo, so that a later
 * click signal can be turned back into clicked() with that data. m_posted, m_postedOrder and
 * m_tokens are keyed by this id and are trimmed together, on close or when the limit is passed.
 * The launcher badge is a broadcast signal, separate from this bookkeeping.
 */
#include "platform/FreedesktopNotifications.h"

#include "platform/DesktopHandOver.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QLoggingCategory>
#include <QPointer>
#include <QStandardPaths>

#include <QCoroDBusPendingReply>

namespace quelvar {

Q_LOGGING_CATEGORY(lcNotifications, "quelvar.notifications")

std::unique_ptr<NotificationBackend> NotificationBackend::createSystemDefault()
{
    return std::make_unique<FreedesktopNotifications>();
}

FreedesktopNotifications::FreedesktopNotifications(QDBusConnection bus, QObject *parent)
    : NotificationBackend(parent), m_bus(std::move(bus))
{
    if (!m_bus.isConnected()) {
        qCDebug(lcNotifications) << "no session bus: notifications are off";
        return;
    }
    const QString service = QString::fromLatin1(serviceName);
    const QString path = QString::fromLatin1(objectPath);
    // The slots are found by their text signature at run time, so the names and argument types
    // here must match the private slots in the header.
    m_bus.connect(service, path, service, QStringLiteral("ActivationToken"), this,
                  SLOT(onActivationToken(uint, QString)));
    m_bus.connect(service, path, service, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(service, path, service, QStringLiteral("NotificationClosed"), this,
                  SLOT(onNotificationClosed(uint, uint)));
}

void FreedesktopNotifications::requestAuthorization()
{
    // The service asks no permission; what matters is whether it reads
    // markup in the body.
    if (!m_bus.isConnected())
        return;
    const QString service = QString::fromLatin1(serviceName);
    QDBusMessage call = QDBusMessage::createMethodCall(service, QString::fromLatin1(objectPath), service,
                                                       QStringLiteral("GetCapabilities"));
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        QDBusPendingReply<QStringList> reply = *w;
        // A failed call leaves the flag as it was. Bodies posted before the reply arrives use the
        // initial value and are escaped.
        if (!reply.isError())
            m_serviceReadsMarkup = reply.value().contains(QStringLiteral("body-markup"));
        w->deleteLater();
    });
}

QCoro::Task<NotificationAuthorization> FreedesktopNotifications::authorizationStatus()
{
    if (!m_bus.isConnected())
        co_return NotificationAuthorization::unavailable;
    const QString dbus = QStringLiteral("org.freedesktop.DBus");
    // Two questions decide the status: whether the service is running now, and, if not, whether
    // the bus could start it on demand. A service that is merely idle therefore still counts as
    // authorized.
    QDBusMessage hasOwner = QDBusMessage::createMethodCall(dbus, QStringLiteral("/org/freedesktop/DBus"), dbus,
                                                           QStringLiteral("NameHasOwner"));
    hasOwner << QString::fromLatin1(serviceName);
    QPointer<FreedesktopNotifications> self = this;
    QDBusPendingReply<bool> owned = m_bus.asyncCall(hasOwner);
    co_await owned;
    // The object may be destroyed while the coroutine waits, and m_bus is used again below. After
    // the second wait only locals and constants are read, so no such check follows there.
    if (!self)
        co_return NotificationAuthorization::unavailable;
    if (!owned.isError() && owned.value())
        co_return NotificationAuthorization::authorized;

    QDBusMessage activatable = QDBusMessage::createMethodCall(dbus, QStringLiteral("/org/freedesktop/DBus"), dbus,
                                                              QStringLiteral("ListActivatableNames"));
    QDBusPendingReply<QStringList> names = m_bus.asyncCall(activatable);
    co_await names;
    if (!names.isError() && names.value().contains(QString::fromLatin1(serviceName)))
        co_return NotificationAuthorization::authorized;
    co_return NotificationAuthorization::unavailable;
}

QString FreedesktopNotifications::composeBody(const UserNotification &notification, bool serviceReadsMarkup)
{
    QString text = notification.subtitle;
    if (!notification.body.isEmpty()) {
        if (!text.isEmpty())
            text += QLatin1Char('\n');
        text += notification.body;
    }
    // Escaping covers the joined text, subtitle included: "Build" and "a < b" become "Build", a
    // line break and "a &lt; b". The newline is added only between two non-empty parts.
    return serviceReadsMarkup ? text.toHtmlEscaped() : text;
}

void FreedesktopNotifications::post(const UserNotification &notification)
{
    if (!m_bus.isConnected())
        return;
    const QString service = QString::fromLatin1(serviceName);
    QDBusMessage call = QDBusMessage::createMethodCall(service, QString::fromLatin1(objectPath), service,
                                                       QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(desktopEntry));
    // The service expects urgency as a single byte; a plain int would travel as another D-Bus
    // type. 2 is critical, 1 is normal.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(notification.critical ? 2 : 1));
    hints.insert(QStringLiteral("sound-name"),
                 notification.critical ? QStringLiteral("dialog-error") : QStringLiteral("complete"));
    // Actions are pairs of key and label. The key "default" is the one onActionInvoked() accepts.
    const QStringList actions{QStringLiteral("default"), QStringLiteral("Open Session")};
    // The order and types of these arguments form the call's D-Bus signature. The 0 asks for a new
    // notification instead of replacing one, and -1 leaves the display time to the service.
    call << QStringLiteral("Quelvar") << uint(0) << QString() << notification.title
         << composeBody(notification, m_serviceReadsMarkup) << actions << hints << int(-1);

    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    // Copied because the reply arrives after post() has returned, when the caller's notification
    // may be gone.
    const QVariantMap userInfo = notification.userInfo;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, userInfo](QDBusPendingCallWatcher *w) {
        QDBusPendingReply<uint> reply = *w;
        if (reply.isError())
            emit postFailed(reply.error().message());
        else
            remember(reply.value(), userInfo);
        w->deleteLater();
    });
}

void FreedesktopNotifications::remember(uint id, const QVariantMap &userInfo)
{
    // An id the service hands out again gets the new userInfo but keeps its place in the order, so
    // the list holds no duplicates and stays as long as the hash. The 257th distinct id pushes out
    // the oldest one.
    if (!m_posted.contains(id))
        m_postedOrder.append(id);
    m_posted.insert(id, userInfo);
    while (m_postedOrder.size() > rememberedLimit) {
        const uint oldest = m_postedOrder.takeFirst();
        m_posted.remove(oldest);
        m_tokens.remove(oldest);
    }
}

void FreedesktopNotifications::onActivationToken(uint id, const QString &token)
{
    // Signals may concern other programs' notifications; without this test their tokens would pile
    // up here.
    if (m_posted.contains(id))
        m_tokens.insert(id, token);
}

void FreedesktopNotifications::onActionInvoked(uint id, const QString &actionKey)
{
    // Taken out before the checks, so a token serves one action at most, whatever its key. Without
    // a token the string is empty, and the click is still reported.
    const QString token = m_tokens.take(id);
    if (actionKey != QLatin1String("default"))
        return;
    const auto it = m_posted.constFind(id);
    if (it == m_posted.constEnd())
        return;
    emit clicked(*it, token);
}

void FreedesktopNotifications::onNotificationClosed(uint id, uint /*reason*/)
{
    // The click (ActionInvoked) comes before the close, so forgetting here
    // loses nothing.
    m_tokens.remove(id);
    // The list is searched only when the hash knew the id.
    if (m_posted.remove(id))
        m_postedOrder.removeOne(id);
}

void FreedesktopNotifications::setBadgeCount(int count)
{
    if (!m_bus.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(launcherEntryPath),
                                                     QString::fromLatin1(launcherEntryInterface),
                                                     QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("count"), qint64(count));
    // A count of zero or less hides the badge instead of showing the number.
    properties.insert(QStringLiteral("count-visible"), count > 0);
    signal << QStringLiteral("application://%1.desktop").arg(QString::fromLatin1(desktopEntry)) << properties;
    m_bus.send(signal);
}

void FreedesktopNotifications::openSystemSettings()
{
    // Each desktop has its own settings program; fixed arguments only.
    const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toUpper();
    QString program;
    QStringList arguments;
    // The variable can hold several names, as in "ubuntu:GNOME", so it is searched rather than
    // compared. On other desktops nothing opens.
    if (desktop.contains(QLatin1String("GNOME"))) {
        program = QStringLiteral("gnome-control-center");
        arguments = {QStringLiteral("notifications")};
    } else if (desktop.contains(QLatin1String("KDE"))) {
        program = QStringLiteral("systemsettings");
        arguments = {QStringLiteral("kcm_notifications")};
    } else {
        return;
    }
    // startDetached() does no search of its own, so it needs the full path.
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty())
        return;
    DesktopHandOver::startDetached(path, arguments);
}

} // namespace quelvar
