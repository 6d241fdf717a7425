/*
 * Keeps a light-or-dark preference in step with the desktop portal over D-Bus. The constructor
 * subscribes to changes, then starts an asynchronous read; the reply and later signals both pass
 * through darkFromValue into apply, which stores and announces a value only when it differs.
 * settle marks the end of the first read, with or without a value, and takes effect once.
 */
#include "platform/DesktopAppearance.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcAppearance, "quelvar.platform.appearance")

namespace quelvar {

DesktopAppearance::DesktopAppearance(QDBusConnection bus, QObject *parent) : QObject(parent), m_bus(std::move(bus))
{
    if (!m_bus.isConnected()) {
        // This emits before a caller can connect, so check settled() after construction.
        settle();
        return;
    }
    // Only the portal's current owner is heard.
    // The slot's argument type must be known by name before D-Bus can match
    // the signal's signature against it.
    qRegisterMetaType<QDBusVariant>();
    const bool connected = m_bus.connect(QString::fromLatin1(serviceName), QString::fromLatin1(objectPath),
                  QString::fromLatin1(interfaceName), QStringLiteral("SettingChanged"), this,
                  SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    if (!connected)
        qCWarning(lcAppearance) << "cannot follow the desktop colour scheme:" << m_bus.lastError().message();
    // Reading after subscribing means a change made in between is not missed.
    read(false);
}

std::optional<bool> DesktopAppearance::darkFromValue(const QVariant &value)
{
    // A ReadOne reply takes one pass through the loop and a Read reply two.
    QVariant v = value;
    // `Read` wraps the value once more than `ReadOne`.
    while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
        v = qvariant_cast<QDBusVariant>(v).variant();
    bool ok = false;
    const uint scheme = v.toUInt(&ok);
    if (!ok)
        return std::nullopt;
    return scheme == 1;
}

void DesktopAppearance::read(bool legacy)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(serviceName), QString::fromLatin1(objectPath),
                                                       QString::fromLatin1(interfaceName),
                                                       legacy ? QStringLiteral("Read") : QStringLiteral("ReadOne"));
    call << QString::fromLatin1(appearanceNamespace) << QString::fromLatin1(colorSchemeKey);
    // A portal that stays silent yields an error reply after 5000 ms, so the read still settles.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, legacy](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusMessage reply = w->reply();
        if (reply.type() == QDBusMessage::ErrorMessage) {
            // Portals before version 2 have only `Read`.
            if (!legacy && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
                // Returns unsettled, since the second call's reply settles; legacy is then true,
                // so there is no third call.
                read(true);
                return;
            }
            qCDebug(lcAppearance) << "no desktop colour scheme:" << reply.errorName();
            settle();
            return;
        }
        if (!reply.arguments().isEmpty())
            apply(darkFromValue(reply.arguments().constFirst()));
        // Comes after apply, so listeners to settledChanged already see the preference.
        settle();
    });
}

void DesktopAppearance::onSettingChanged(const QString &nameSpace, const QString &key, const QDBusVariant &value)
{
    if (nameSpace != QLatin1String(appearanceNamespace) || key != QLatin1String(colorSchemeKey))
        return;
    apply(darkFromValue(value.variant()));
}

void DesktopAppearance::apply(std::optional<bool> dark)
{
    // An unreadable value keeps the last known preference. A first false differs from the empty
    // optional, so it is announced too.
    if (!dark || dark == m_prefersDark)
        return;
    m_prefersDark = dark;
    emit changed();
}

void DesktopAppearance::settle()
{
    if (m_settled)
        return;
    m_settled = true;
    emit settledChanged();
}

} // namespace quelvar
