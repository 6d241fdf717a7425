#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace quelvar::test {

// A private message bus for one test: its own dbus-daemon, stopped with the
// object. `address` stays empty when dbus-daemon is not installed.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // A new connection to the bus under `name`, closed with the bus.
    QDBusConnection connect(const QString &name);

    QString address;

private:
    QProcess m_daemon;
    QByteArray m_output;
    QStringList m_connections;
};

} // namespace quelvar::test
