/*
 * Builds the pairing link from the host's network addresses and its current secret, and edits the
 * registry of paired devices. An edit changes m_devices first, then announces and saves it, and
 * then brings the live connections into line. Where a device loses rights, the pairing secret in
 * m_token is renewed last, so that a link the device has seen no longer carries the current one.
 */
#include "companion/CompanionHost.h"

#include "services/Diagnostics.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QWebSocket>

namespace quelvar {

using namespace protocol;

QStringList CompanionHost::candidateIPs(const QList<InterfaceAddress> &interfaces)
{
    QStringList first;
    QStringList last;
    for (const InterfaceAddress &entry : interfaces) {
        if (!entry.isUp || entry.isLoopback || !entry.isIPv4 || entry.address.isEmpty())
            continue;
        if (entry.address.startsWith(QLatin1StringView("169.254.")))
            continue; // link-local
        (entry.address.startsWith(QLatin1StringView("100.")) ? last : first).append(entry.address);
    }
    return first + last;
}

QStringList CompanionHost::candidateIPs()
{
    return candidateIPs(systemInterfaces());
}

QList<CompanionHost::InterfaceAddress> CompanionHost::systemInterfaces()
{
    QList<InterfaceAddress> addresses;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        const auto flags = interface.flags();
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            addresses.append({flags.testFlag(QNetworkInterface::IsUp), flags.testFlag(QNetworkInterface::IsLoopBack),
                              ip.protocol() == QAbstractSocket::IPv4Protocol, ip.toString()});
        }
    }
    return addresses;
}

QString CompanionHost::pairCode() const
{
    // A serverPort() of 0 falls back to the configured port.
    const quint16 port = serverPort() ? serverPort() : m_options.port;
    QStringList addresses = candidateIPs(m_options.interfaces ? m_options.interfaces() : systemInterfaces());
    // candidateIPs() has left loopback out, so it is added here, behind the others; the link thus
    // has at least one endpoint.
    addresses.append(QStringLiteral("127.0.0.1"));
    QJsonArray endpoints;
    for (const QString &address : std::as_const(addresses))
        endpoints.append(address + QLatin1Char(':') + QString::number(port));
    const QJsonObject payload{{"v", qint64(protocolVersion)},
                              {"name", hostName()},
                              {"token", m_token},
                              {"endpoints", endpoints}};
    return QStringLiteral("quelvar-pair:")
        + QString::fromLatin1(
               compactJson(payload).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

void CompanionHost::revokeDevice(const QString &deviceId)
{
    QList<PairedDevice> remaining = m_devices;
    // An unknown id removes nothing: the list is still announced and saved, but the pairing secret
    // is not renewed.
    const bool removed = remaining.removeIf([&deviceId](const PairedDevice &d) { return d.id == deviceId; }) > 0;
    m_devices = std::move(remaining);
    emit devicesChanged();
    saveDevices();
    m_signIns.forget(deviceId);
    m_deviceFullStates.remove(deviceId);
    for (auto &client : m_connections)
        if (client->authed && client->deviceId == deviceId)
            closeConnection(*client);
    refreshClientCount();
    // The revoked device has seen the pairing code: with it, it would pair
    // again at once as a new device.
    if (removed)
        rotatePairingSecret();
}

void CompanionHost::revokeAllDevices()
{
    m_devices.clear();
    emit devicesChanged();
    saveDevices();
    m_signIns.clear();
    m_deviceFullStates.clear();
    // Unlike revokeDevice(), this also closes connections that have not signed in yet.
    for (auto &client : m_connections)
        closeConnection(*client);
    refreshClientCount();
    // A revoked device that kept the link must not pair again at once.
    rotatePairingSecret();
}

void CompanionHost::setCapability(const QString &deviceId, DeviceCapability capability)
{
    const auto it = std::find_if(m_devices.begin(), m_devices.end(),
                                 [&deviceId](const PairedDevice &d) { return d.id == deviceId; });
    if (it == m_devices.end())
        return;
    // A device set to view only would otherwise pair again with the code it
    // has seen and come back with full access.
    const bool lowered = it->capability == DeviceCapability::full && capability == DeviceCapability::viewOnly;
    // The old capability is overwritten here, so lowered has to be worked out before. Setting
    // viewOnly a second time does not renew the secret again.
    it->capability = capability;
    emit devicesChanged();
    saveDevices();
    // handleCommand() checks the client's own copy for each message, so a live connection follows
    // the change without a new sign-in.
    for (auto &client : m_connections)
        if (client->deviceId == deviceId)
            client->capability = capability;
    if (lowered)
        rotatePairingSecret();
}

void CompanionHost::rotatePairingSecret()
{
    // The new token is drawn before anything is touched: if that fails, m_token and its saved copy
    // stay as they are.
    const auto fresh = freshToken();
    if (!fresh) {
        Diagnostics::record(QStringLiteral("companion pairing code not renewed: the secure random source failed"));
        return;
    }
    store(m_token, *fresh, &CompanionHost::tokenChanged);
    savePairingSecret();
}

} // namespace quelvar
