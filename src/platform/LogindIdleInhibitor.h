#pragma once

#include "platform/AwakeAssertion.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <functional>

namespace quelvar {

// Keeps the computer from idle sleep through logind: an "idle" inhibitor
// lock in "block" mode, taken with the login manager's Inhibit call on the
// system bus and held as the file descriptor it returns; closing it lets
// go. The call is asynchronous: switching off while it is under way drops
// the lock as soon as it arrives. Without logind (no system bus, no login
// manager, or the call refused) nothing is held and `report` is given one
// line for each failed attempt.
class LogindIdleInhibitor final : public QObject, public AwakeAssertion {
    Q_OBJECT
public:
    static constexpr const char *serviceName = "org.freedesktop.login1";
    static constexpr const char *objectPath = "/org/freedesktop/login1";
    static constexpr const char *interfaceName = "org.freedesktop.login1.Manager";
    // Who holds the lock, as the login manager lists it.
    static constexpr const char *holderName = "Quelvar";

    explicit LogindIdleInhibitor(QDBusConnection bus = QDBusConnection::systemBus(),
                                 std::function<void(const QString &line)> report = {}, QObject *parent = nullptr);
    ~LogindIdleInhibitor() override;

    void setActive(bool active, const QString &reason) override;

    // Whether the lock is held now.
    bool isHeld() const { return m_lock.isValid(); }

signals:
    // The lock was taken or let go.
    void heldChanged();

private:
    void request(const QString &reason);
    void release();
    void fail(const QString &why);

    QDBusConnection m_bus;
    std::function<void(const QString &)> m_report;
    QDBusUnixFileDescriptor m_lock;
    bool m_wanted = false;
    bool m_pending = false;
};

} // namespace quelvar
