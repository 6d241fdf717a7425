/*
 * Answers D-Bus reads of the desktop's colour scheme and announces changes to it. Both read slots
 * go through answer(), which counts the read and refuses other settings; both kinds of change go
 * out through changeOther(). serve() comes first, as it stores the connection the signals are sent
 * on.
 */
#include "support/FakeAppearancePortal.h"

namespace quelvar::test {

namespace {
constexpr auto path = "/org/freedesktop/portal/desktop";
constexpr auto interface = "org.freedesktop.portal.Settings";
} // namespace

bool FakeAppearancePortal::serve(QDBusConnection bus, bool legacy)
{
    m_bus = bus;
    m_legacy = legacy;
    // The object is registered before the name, so a client that sees the name appear finds the
    // object already there.
    return m_bus.registerObject(QString::fromLatin1(path), this, QDBusConnection::ExportAllSlots) &&
           m_bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
}

QDBusVariant FakeAppearancePortal::answer(const QString &nameSpace, const QString &key)
{
    ++reads;
    if (nameSpace != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) {
        sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("no such setting"));
        // Qt sends no second reply after sendErrorReply, so this value is dropped.
        return {};
    }
    return QDBusVariant(colorScheme);
}

QDBusVariant FakeAppearancePortal::ReadOne(const QString &nameSpace, const QString &key)
{
    // Refused before answer() is reached, so `reads` does not count it.
    if (m_legacy) {
        sendErrorReply(QDBusError::UnknownMethod, QStringLiteral("No such method ReadOne"));
        return {};
    }
    return answer(nameSpace, key);
}

QDBusVariant FakeAppearancePortal::Read(const QString &nameSpace, const QString &key)
{
    const QDBusVariant inner = answer(nameSpace, key);
    // Wraps the answer a second time: a scheme of 1 goes out as a variant holding a variant
    // holding 1.
    return QDBusVariant(QVariant::fromValue(inner));
}

void FakeAppearancePortal::changeColorScheme(uint value)
{
    colorScheme = value;
    changeOther(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), value);
}

void FakeAppearancePortal::changeOther(const QString &nameSpace, const QString &key, uint value)
{
    QDBusMessage signal =
        QDBusMessage::createSignal(QString::fromLatin1(path), QString::fromLatin1(interface), QStringLiteral("SettingChanged"));
    // The QDBusVariant makes the argument a D-Bus variant; a bare QVariant would be sent as a
    // plain unsigned integer.
    signal << nameSpace << key << QVariant::fromValue(QDBusVariant(value));
    m_bus.send(signal);
}

} // namespace quelvar::test
