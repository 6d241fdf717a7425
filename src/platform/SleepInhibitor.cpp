/*
 * Holds off sleep through one of two D-Bus services, tried in order. setActive() records the wish
 * and starts the portal call; an error, a refusal or a later drop by the portal leads on to
 * requestLogind(), whose failure ends the attempt with a report. Answers arrive on later turns of
 * the event loop, so a granted inhibition is checked against m_wanted before it is kept. m_pending
 * stops setActive() from starting a second call, and m_followed names the one request path being
 * listened to.
 */
#include "platform/SleepInhibitor.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace quelvar {

namespace {

QString refusal(uint response) { return QStringLiteral("the desktop refused (response %1)").arg(response); }

// Where the portal puts the request object of the call with `token`: it is
// known before the call, so its Response is heard from the start.
QString requestPath(const QDBusConnection &bus, const QString &token)
{
    // A unique bus name such as :1.42 becomes 1_42, so the first token gives a path ending in
    // request/1_42/quelvar_awake_1.
    QString sender = bus.baseService();
    if (sender.startsWith(u':'))
        sender.remove(0, 1);
    sender.replace(u'.', u'_');
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

} // namespace

SleepInhibitor::SleepInhibitor(QDBusConnection sessionBus, QDBusConnection systemBus,
                               std::function<void(const QString &)> report, QObject *parent)
    : QObject(parent), m_session(std::move(sessionBus)), m_system(std::move(systemBus)), m_report(std::move(report))
{
}

SleepInhibitor::~SleepInhibitor()
{
    // Logind's lock closes with its descriptor; the portal's request is
    // closed, and the portal drops it anyway once this connection goes.
    if (m_holder == Holder::portal)
        closePortalRequest(m_request);
}

void SleepInhibitor::setActive(bool active, const QString &reason)
{
    // Set even while a call is under way: its callback reads this to decide whether to keep what
    // arrived.
    m_wanted = active;
    if (!active) {
        release();
        return;
    }
    m_reason = reason;
    // An inhibition already held keeps the reason it was taken with; a pending portal call that
    // fails passes the newer one to logind.
    if (!isHeld() && !m_pending)
        requestPortal();
}

void SleepInhibitor::requestPortal()
{
    if (!m_session.isConnected()) {
        requestLogind(QStringLiteral("no session bus"));
        return;
    }
    const QString token = QStringLiteral("quelvar_awake_%1").arg(++m_tokens);
    // Cleared for each call, or an old refusal would make the next granted request look refused.
    m_portalRefused = false;
    follow(requestPath(m_session, token), true);
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
                                       QString::fromLatin1(portalInterface), QStringLiteral("Inhibit"));
    const QVariantMap options{{QStringLiteral("handle_token"), token}, {QStringLiteral("reason"), m_reason}};
    call << QString() << uint(portalFlags) << options;
    m_pending = true;
    // A child of this object, so destroying the inhibitor drops the callback with it.
    auto *watcher = new QDBusPendingCallWatcher(m_session.asyncCall(call, portalTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *finished;
        if (reply.isError() || m_portalRefused) {
            // Does nothing after a refusal, since onPortalResponse() has already emptied
            // m_followed.
            follow(m_followed, false);
            // Cleared first, because requestLogind() sets it again once its own call is out.
            m_pending = false;
            if (m_wanted)
                requestLogind(reply.isError() ? reply.error().message() : refusal(m_portalRefused));
            return;
        }
        m_pending = false;
        const QDBusObjectPath request = reply.value();
        // release() found no holder while the call was pending, so the request that has now
        // arrived must be closed here.
        if (!m_wanted) {
            follow(m_followed, false);
            closePortalRequest(request);
            return;
        }
        // A portal older than the handle token chooses its own path.
        if (request.path() != m_followed) {
            follow(m_followed, false);
            follow(request.path(), true);
        }
        m_request = request;
        // Comes last: receivers of heldChanged() may call setActive() at once and need m_request
        // and m_pending settled.
        hold(Holder::portal);
    });
}

void SleepInhibitor::onPortalResponse(uint response, const QVariantMap &, const QDBusMessage &message)
{
    // The portal answers an inhibition only to say that the desktop refused
    // it or dropped it.
    if (message.path() != m_followed || response == 0)
        return;
    follow(m_followed, false);
    if (m_holder != Holder::portal) {
        // Before the call's answer: the answer goes on to logind.
        m_portalRefused = response;
        return;
    }
    m_request = QDBusObjectPath();
    m_holder = Holder::none;
    emit heldChanged();
    // Read after the signal, as a receiver may have switched the inhibitor off.
    if (m_wanted)
        requestLogind(refusal(response));
}

void SleepInhibitor::requestLogind(const QString &portalFailure)
{
    // Copies the portal's failure text, because the lambda is kept in the callback and outlives
    // the reference parameter.
    const auto fail = [this, portalFailure](const QString &why) {
        m_pending = false;
        if (m_report)
            m_report(QStringLiteral("keep-awake is unavailable: the desktop portal: %1; logind: %2")
                         .arg(portalFailure, why));
    };
    if (!m_system.isConnected()) {
        fail(QStringLiteral("no system bus"));
        return;
    }
    // The lock is the descriptor in the answer, so a bus that cannot carry one makes the call
    // pointless.
    if (!(m_system.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing)) {
        fail(QStringLiteral("the system bus cannot pass file descriptors"));
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(logindService), QString::fromLatin1(logindPath),
                                       QString::fromLatin1(logindInterface), QStringLiteral("Inhibit"));
    call << QString::fromLatin1(logindWhat) << QString::fromLatin1(holderName) << m_reason << QStringLiteral("block");
    m_pending = true;
    auto *watcher = new QDBusPendingCallWatcher(m_system.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, fail](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
        if (reply.isError()) {
            fail(reply.error().message());
            return;
        }
        m_pending = false;
        // Switched off meanwhile: the descriptor closes with the reply.
        if (!m_wanted || !reply.value().isValid())
            return;
        m_lock = reply.value();
        hold(Holder::logind);
    });
}

void SleepInhibitor::hold(Holder holder)
{
    m_holder = holder;
    emit heldChanged();
}

void SleepInhibitor::release()
{
    switch (m_holder) {
    case Holder::none:
        return;
    case Holder::portal:
        // Stops listening before closing, so that no Response to this request is taken for a drop
        // by the desktop.
        follow(m_followed, false);
        closePortalRequest(m_request);
        m_request = QDBusObjectPath();
        break;
    case Holder::logind:
        m_lock = QDBusUnixFileDescriptor();
        break;
    }
    m_holder = Holder::none;
    emit heldChanged();
}

void SleepInhibitor::closePortalRequest(const QDBusObjectPath &request)
{
    if (request.path().isEmpty())
        return;
    m_session.send(QDBusMessage::createMethodCall(QString::fromLatin1(portalService), request.path(),
                                                  QString::fromLatin1(requestInterface), QStringLiteral("Close")));
}

void SleepInhibitor::follow(const QString &request, bool on)
{
    if (request.isEmpty())
        return;
    const QString service = QString::fromLatin1(portalService);
    const QString interface = QString::fromLatin1(requestInterface);
    const char *slot = SLOT(onPortalResponse(uint, QVariantMap, QDBusMessage));
    if (on) {
        m_session.connect(service, request, interface, QStringLiteral("Response"), this, slot);
        m_followed = request;
    } else {
        // Must repeat the arguments of the connect above exactly, or the subscription is not
        // removed.
        m_session.disconnect(service, request, interface, QStringLiteral("Response"), this, slot);
        // Callers pass m_followed itself as the request, so clearing it has to be the last use of
        // both.
        if (m_followed == request)
            m_followed.clear();
    }
}

} // namespace quelvar
