#include "companion/CompanionHost.h"

#include "services/Diagnostics.h"

#include <QJsonObject>
#include <QTimer>
#include <QWebSocket>

namespace quelvar {

using namespace protocol;

void CompanionHost::signIn(Client &client, QString secret, std::unique_ptr<TransportCipher> cipher,
                           const std::optional<QString> &deviceId, const QString &name)
{
    const Clock::Duration now = Clock::current()->monotonic();
    auto waiting = std::make_unique<Client::SignIn>();
    waiting->secret = std::move(secret);
    waiting->cipher = std::move(cipher);
    waiting->deviceId = deviceId;
    waiting->name = name;
    // Which device it is, without changing anything yet: a new device's
    // pairing is not counted against any device's sign-ins.
    const AuthResolution preview =
        resolveAuth(waiting->secret, deviceId, name, m_devices, m_token, 0, [] { return QString(); });
    Clock::Duration due = now;
    if (preview.outcome == AuthResolution::Outcome::known && preview.device) {
        // A paired device signing in over and over would keep the host busy
        // with its registry and full states: beyond its sign-ins it waits
        // its turn, within the time a connection has to authenticate; when
        // its turn would come later the connection closes without a word
        // (an authFail would tell it its token is bad).
        const std::optional<Clock::Duration> turn =
            m_signIns.take(preview.device->id, now, client.acceptedAt + authDeadline);
        if (!turn) {
            closeConnection(client);
            return;
        }
        due = *turn;
        waiting->tookTurn = true;
        client.deviceId = preview.device->id;
    }
    if (client.deadline) {
        Clock::current()->cancel(client.deadline);
        client.deadline = 0;
    }
    client.waitingTurn = std::move(waiting);
    goOnWhenDue(client, due);
}

void CompanionHost::goOnWhenDue(Client &client, Clock::Duration due)
{
    const Clock::Duration now = Clock::current()->monotonic();
    client.steppedAt = now;
    QWebSocket *socket = client.connection;
    if (due > now) {
        // Its device's turn.
        client.waitingTurn->turn = Clock::current()->schedule(due - now, socket, [this, socket, due] {
            Client *c = clientFor(socket);
            if (!c || c->closing || !c->waitingTurn)
                return;
            c->waitingTurn->turn = 0;
            goOnWhenDue(*c, due);
        });
        return;
    }
    // A sign-in costs the GUI thread its registry, its authOK and its full
    // state: once its device's turn has come, it goes when the GUI thread
    // has time in its window, after a few windows at the latest.
    const std::chrono::milliseconds wait = m_workWindow.wait(guiWork());
    if (wait.count() > 0 && client.waitingTurn->windowsWaited < maxSignInWindowsWaited) {
        ++client.waitingTurn->windowsWaited;
        QTimer::singleShot(wait, socket, [this, socket, due] {
            Client *c = clientFor(socket);
            if (c && !c->closing && c->waitingTurn)
                goOnWhenDue(*c, due);
        });
        return;
    }
    const std::unique_ptr<Client::SignIn> going = std::move(client.waitingTurn);
    completeSignIn(client, going->secret, std::move(going->cipher), going->deviceId, going->name);
}

std::optional<std::chrono::microseconds> CompanionHost::guiWork() const
{
    return m_options.guiThreadWork ? m_options.guiThreadWork() : std::nullopt;
}

void CompanionHost::completeSignIn(Client &client, const QString &secret, std::unique_ptr<TransportCipher> cipher,
                                   const std::optional<QString> &deviceId, const QString &name)
{
    const auto minted = freshToken();
    if (!minted) {
        reject(client);
        return;
    }
    // The registry as it stands now: a device revoked while it waited its
    // turn is refused.
    const double now = Clock::current()->now().toMSecsSinceEpoch() / 1000.0;
    AuthResolution resolution = resolveAuth(secret, deviceId, name, m_devices, m_token, now, [&minted] { return *minted; });
    if (resolution.outcome == AuthResolution::Outcome::rejected || !resolution.device) {
        reject(client);
        return;
    }
    // The registry is full: a device already paired gets in, a new one is
    // refused (the pane says why).
    if (resolution.outcome == AuthResolution::Outcome::paired && m_devices.size() >= maxPairedDevices) {
        Diagnostics::record(QStringLiteral("companion: a new device was not paired: %1 devices are paired already")
                                .arg(m_devices.size()));
        reject(client);
        return;
    }
    if (client.deadline) {
        Clock::current()->cancel(client.deadline);
        client.deadline = 0;
    }
    client.deviceId = resolution.device->id;
    if (!makeAuthenticatedRoom(client))
        return;
    // The address it signed in from is kept with it, and trusted while it
    // (or another device that used it) is paired.
    for (PairedDevice &device : resolution.registry) {
        if (device.id == resolution.device->id) {
            AddressTrust::record(device, client.peer);
            resolution.device = device;
            break;
        }
    }
    store(m_devices, std::move(resolution.registry), &CompanionHost::devicesChanged);
    // A new device's token is on disk before it is handed out; a known
    // device's sign-in changes only when it was seen (its name, an
    // address), written off the GUI thread.
    saveDevices(resolution.outcome == AuthResolution::Outcome::paired ? SaveMode::now : SaveMode::soon);

    const PairedDevice &device = *resolution.device;
    client.authed = true;
    client.cipher = std::move(cipher);
    client.capability = device.capability;
    client.steppedAt = Clock::current()->monotonic();
    if (client.incoming)
        client.incoming->budget.signedIn(client.steppedAt);
    client.connection->setMaxAllowedIncomingMessageSize(messageLimit);
    client.connection->setMaxAllowedIncomingFrameSize(messageLimit);
    if (client.transport)
        client.transport->setReadBufferSize(qint64(messageLimit) + maxFrameHeader);
    refreshClientCount();

    QJsonObject ok{{"type", "authOK"},
                   {"hostName", hostName()},
                   {"v", qint64(protocolVersion)},
                   {"capability", rawValue(device.capability)}};
    if (resolution.outcome == AuthResolution::Outcome::paired || secret == m_token)
        ok.insert(QLatin1StringView("deviceToken"), device.token);
    if (!sendSealed(compactJson(ok), client))
        return;
    // At once, unless the device had one within the period.
    requestFullState(client);
    // What it sent while it waited its turn.
    while (!client.sealing && !client.closing && !client.heldMessages.isEmpty())
        handleCommand(client.heldMessages.takeFirst(), client);
}

CompanionHost::Client *CompanionHost::connectionToClose(const QString &deviceId, const Client *except) const
{
    Client *oldest = nullptr;
    Client *stalled = nullptr;
    for (const auto &other : m_connections) {
        if (other.get() == except || !other->authed || other->closing || other->deviceId != deviceId)
            continue;
        if (!oldest)
            oldest = other.get();
        if (other->messageStartedAt && (!stalled || *other->messageStartedAt < *stalled->messageStartedAt))
            stalled = other.get();
    }
    return stalled ? stalled : oldest;
}

bool CompanionHost::makeAuthenticatedRoom(Client &client)
{
    // A device that reconnects (a new network, a woken phone) may leave
    // connections behind: its stalled one, else its oldest, gives way.
    QHash<QString, int> perDevice;
    int authenticated = 0;
    for (const auto &other : m_connections) {
        if (other.get() == &client || !other->authed || other->closing || !other->deviceId)
            continue;
        ++authenticated;
        ++perDevice[*other->deviceId];
    }
    const QString device = client.deviceId.value_or(QString());
    if (perDevice.value(device) >= maxConnectionsPerDevice) {
        if (Client *gone = connectionToClose(device, &client)) {
            closeConnection(*gone);
            --perDevice[device];
            --authenticated;
        }
    }
    if (authenticated < maxAuthenticated)
        return true;
    // All places taken: the device with the most connections (this one
    // counted with its newcomer) gives up an extra one; a device's only
    // connection stays.
    ++perDevice[device];
    QString most;
    int mostCount = 1;
    for (auto it = perDevice.cbegin(); it != perDevice.cend(); ++it) {
        if (it.value() > mostCount) {
            most = it.key();
            mostCount = it.value();
        }
    }
    if (mostCount > 1) {
        if (Client *gone = connectionToClose(most, &client)) {
            closeConnection(*gone);
            return true;
        }
    }
    closeConnection(client);
    return false;
}


} // namespace quelvar
