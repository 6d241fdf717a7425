#pragma once

#include "platform/AwakeAssertion.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <functional>

class QDBusMessage;

namespace quelvar {

// Keeps the computer from sleeping while active. First through the
// desktop's inhibit portal on the session bus (suspend and idle), which the
// desktop's power manager follows for automatic suspend; held as the
// portal's request object and let go by closing it. Where there is no such
// portal, or it refuses, through logind on the system bus: a "sleep:idle"
// inhibitor lock in "block" mode, held as the file descriptor the login
// manager returns and let go by closing it.
//
// The calls are asynchronous: switching off while one is under way lets go
// of what it brings as soon as it arrives. When neither holds, nothing is
// held and `report` is given one line for the attempt.
class SleepInhibitor final : public QObject, public AwakeAssertion {
    Q_OBJECT
public:
    static constexpr const char *portalService = "org.freedesktop.portal.Desktop";
    static constexpr const char *portalPath = "/org/freedesktop/portal/desktop";
    static constexpr const char *portalInterface = "org.freedesktop.portal.Inhibit";
    static constexpr const char *requestInterface = "org.freedesktop.portal.Request";
    // The portal's flags: suspend and idle.
    static constexpr uint portalFlags = 4 | 8;
    // How long the portal (which the bus may have to start) may take to answer.
    static constexpr int portalTimeoutMs = 5000;

    static constexpr const char *logindService = "org.freedesktop.login1";
    static constexpr const char *logindPath = "/org/freedesktop/login1";
    static constexpr const char *logindInterface = "org.freedesktop.login1.Manager";
    static constexpr const char *logindWhat = "sleep:idle";
    // Who holds the lock, as the login manager lists it.
    static constexpr const char *holderName = "Quelvar";

    enum class Holder { none, portal, logind };

    SleepInhibitor(QDBusConnection sessionBus, QDBusConnection systemBus,
                   std::function<void(const QString &line)> report = {}, QObject *parent = nullptr);
    ~SleepInhibitor() override;

    void setActive(bool active, const QString &reason) override;

    // What keeps the computer awake now.
    Holder holder() const { return m_holder; }
    bool isHeld() const { return m_holder != Holder::none; }
    // Whether a call is under way or the portal may still answer: only then
    // can the inhibitor take, drop or report anything by itself.
    bool awaitsAnswer() const { return m_pending || !m_followed.isEmpty(); }

signals:
    // The inhibition was taken or let go.
    void heldChanged();

private slots:
    void onPortalResponse(uint response, const QVariantMap &results, const QDBusMessage &message);

private:
    void requestPortal();
    void requestLogind(const QString &portalFailure);
    void hold(Holder holder);
    void release();
    void closePortalRequest(const QDBusObjectPath &request);
    void follow(const QString &request, bool on);

    QDBusConnection m_session;
    QDBusConnection m_system;
    std::function<void(const QString &)> m_report;
    QString m_reason;
    Holder m_holder = Holder::none;
    QDBusObjectPath m_request;        // the portal's, while it holds
    QString m_followed;               // the request path whose Response is heard
    QDBusUnixFileDescriptor m_lock;   // logind's, while it holds
    bool m_wanted = false;
    bool m_pending = false;
    uint m_portalRefused = 0; // the portal's refusal of the call under way
    quint64 m_tokens = 0;
};

} // namespace quelvar
