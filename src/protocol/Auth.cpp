/*
 * Converts paired devices to and from JSON and decides whether a presented token lets a device in.
 * Encoding fills one writer per device and gives up at the first that fails; decoding reads the
 * entire array in one call. The sign-in decision edits a copy of the registry and returns it, so a
 * refreshed or new device lasts only if the caller keeps that list.
 */
#include "protocol/Auth.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QUuid>

namespace quelvar::protocol {

QString rawValue(DeviceCapability capability)
{
    return capability == DeviceCapability::viewOnly ? QStringLiteral("viewOnly") : QStringLiteral("full");
}

// Compares against rawValue(), so both directions share one spelling. The match is exact; a new
// enumerator has to be added to this list as well as to rawValue().
std::optional<DeviceCapability> deviceCapabilityFromRaw(const QString &raw)
{
    for (DeviceCapability c : {DeviceCapability::full, DeviceCapability::viewOnly})
        if (rawValue(c) == raw)
            return c;
    return std::nullopt;
}

// The pointer only carries the type for overload resolution and is not read, so null will do.
std::optional<DeviceCapability> enumFromRaw(const QString &raw, DeviceCapability *)
{
    return deviceCapabilityFromRaw(raw);
}

void PairedDevice::toJson(WireWriter &w) const
{
    w.write("id", id);
    w.write("name", name);
    w.write("token", token);
    w.write("capability", capability);
    w.write("pairedAt", pairedAt);
    w.write("lastSeen", lastSeen);
    if (!addresses.isEmpty())
        w.write("addresses", addresses);
}

PairedDevice PairedDevice::fromJson(WireReader &r)
{
    PairedDevice d;
    d.id = r.required<QString>("id");
    d.name = r.required<QString>("name");
    d.token = r.required<QString>("token");
    d.capability = r.required<DeviceCapability>("capability");
    d.pairedAt = r.required<WireTime>("pairedAt");
    d.lastSeen = r.required<WireTime>("lastSeen");
    d.addresses = r.optional<QList<QString>>("addresses").value_or(QList<QString>());
    return d;
}

std::optional<QByteArray> encodeRegistry(const QList<PairedDevice> &devices)
{
    QJsonArray array;
    for (const PairedDevice &device : devices) {
        WireWriter w;
        device.toJson(w);
        if (w.failed())
            return std::nullopt;
        array.append(w.object());
    }
    return compactJson(array);
}

std::optional<QList<PairedDevice>> decodeRegistry(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument doc = parseJsonDocument(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    // The registry is an array, so the reader starts on an empty object and gets the array as a
    // value in read().
    WireReader r{QJsonObject()};
    QList<PairedDevice> devices;
    if (!r.read(QJsonValue(doc.array()), devices, QString()))
        return std::nullopt;
    return devices;
}

AuthResolution resolveAuth(const QString &token, const std::optional<QString> &deviceId, const QString &name,
                           const QList<PairedDevice> &registry, const QString &pairingSecret, double now,
                           const std::function<QString()> &mintToken)
{
    using Outcome = AuthResolution::Outcome;
    if (token.isEmpty())
        return {Outcome::rejected, std::nullopt, registry};

    for (qsizetype i = 0; i < registry.size(); ++i) {
        if (registry[i].token != token)
            continue;
        QList<PairedDevice> updated = registry;
        // A reference into the copy: the edits below reach both the returned list and the returned
        // device.
        PairedDevice &device = updated[i];
        device.lastSeen = WireTime{now};
        if (!name.isEmpty())
            device.name = name;
        return {Outcome::known, device, updated};
    }

    if (token != pairingSecret)
        return {Outcome::rejected, std::nullopt, registry};

    // The test for a given id comes first, because *deviceId may be read only when it holds a
    // value.
    const bool idTaken = deviceId && std::any_of(registry.cbegin(), registry.cend(),
                                                 [&](const PairedDevice &d) { return d.id == *deviceId; });
    PairedDevice device;
    device.id = deviceId && !idTaken ? *deviceId : QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    device.name = name.isEmpty() ? QStringLiteral("Companion") : name;
    // Reached only after the pairing secret matched, so neither a known device nor a rejected one
    // uses up a token.
    device.token = mintToken();
    device.capability = DeviceCapability::full;
    device.pairedAt = WireTime{now};
    device.lastSeen = WireTime{now};
    QList<PairedDevice> updated = registry;
    updated.append(device);
    return {Outcome::paired, device, updated};
}

bool capabilityAllows(DeviceCapability capability, QStringView command)
{
    if (capability == DeviceCapability::full)
        return true;
    // Exact and case-sensitive: a command not named here is refused to a view-only device.
    return command == QLatin1StringView("ping") || command == QLatin1StringView("sync");
}

} // namespace quelvar::protocol
