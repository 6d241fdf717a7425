/*
 * Keeps the machine from going idle by holding a lock that logind hands out as a file descriptor.
 * setActive() records the wish and starts an asynchronous request if needed; the reply is checked
 * against the wish as it stands by then. The lock lasts while m_lock keeps the descriptor open,
 * and heldChanged() follows each gain or loss.
 */
#include "platform/LogindIdleInhibitor.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace quelvar {

LogindIdleInhibitor::LogindIdleInhibitor(QDBusConnection bus, std::function<void(const QString &)> report,
                                         QObject *parent)
    : QObject(parent), m_bus(std::move(bus)), m_report(std::move(report))
{
}

LogindIdleInhibitor::~LogindIdleInhibitor() = default; // the lock's descriptor closes with it

void LogindIdleInhibitor::setActive(bool active, const QString &reason)
{
    m_wanted = active;
    if (!active) {
        release();
        return;
    }
    // One request at a time: switching off and on again while one is pending lets its reply serve
    // the new wish, with the first reason.
    if (!isHeld() && !m_pending)
        request(reason);
}

void LogindIdleInhibitor::request(const QString &reason)
{
    if (!m_bus.isConnected()) {
        fail(QStringLiteral("no system bus"));
        return;
    }
    if (!(m_bus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing)) {
        fail(QStringLiteral("the system bus cannot pass file descriptors"));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(serviceName), QString::fromLatin1(objectPath),
                                                       QString::fromLatin1(interfaceName), QStringLiteral("Inhibit"));
    call << QStringLiteral("idle") << QString::fromLatin1(holderName) << reason << QStringLiteral("block");
    m_pending = true;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        // Cleared before the outcome is examined, so that after a failure the next setActive(true)
        // can ask again.
        m_pending = false;
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
        if (reply.isError()) {
            fail(reply.error().message());
            return;
        }
        // Switched off meanwhile: the descriptor closes with the reply.
        if (!m_wanted || !reply.value().isValid())
            return;
        m_lock = reply.value();
        emit heldChanged();
    });
}

void LogindIdleInhibitor::release()
{
    if (!isHeld())
        return;
    // Replacing the descriptor closes it, which is what ends the lock; there is no separate call
    // to logind.
    m_lock = QDBusUnixFileDescriptor();
    emit heldChanged();
}

void LogindIdleInhibitor::fail(const QString &why)
{
    if (m_report)
        m_report(QStringLiteral("keep-awake is unavailable (logind): ") + why);
}

} // namespace quelvar
