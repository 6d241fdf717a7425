#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>

namespace quelvar::test {

// A stand-in for the desktop portal's settings interface, serving
// `org.freedesktop.appearance` `color-scheme`. With `legacy`, only the older
// `Read` method exists (its answer wrapped once more).
class FakeAppearancePortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Registers the portal on `bus`; false when the bus refused.
    bool serve(QDBusConnection bus, bool legacy = false);
    void setColorScheme(uint value) { colorScheme = value; }
    // Emits SettingChanged for `color-scheme` (and sets the value).
    void changeColorScheme(uint value);
    // Emits SettingChanged for another key, which must be ignored.
    void changeOther(const QString &nameSpace, const QString &key, uint value);

    uint colorScheme = 0;
    int reads = 0;

public slots:
    QDBusVariant ReadOne(const QString &nameSpace, const QString &key);
    QDBusVariant Read(const QString &nameSpace, const QString &key);

private:
    QDBusVariant answer(const QString &nameSpace, const QString &key);

    QDBusConnection m_bus{QString()};
    bool m_legacy = false;
};

} // namespace quelvar::test
