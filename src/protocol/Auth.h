#pragma once

#include "protocol/WireJson.h"

#include <QList>
#include <QString>
#include <QStringView>

#include <functional>
#include <optional>

namespace quelvar::protocol {

// Paired companion devices and the decision that lets a device in.

// What a paired device may do.
enum class DeviceCapability { full, viewOnly };

QString rawValue(DeviceCapability capability);
std::optional<DeviceCapability> enumFromRaw(const QString &raw, DeviceCapability *);
std::optional<DeviceCapability> deviceCapabilityFromRaw(const QString &raw);

// One device of the registry. Its JSON form has these six keys, all
// required, and "addresses" when it holds any (a registry written before
// there were addresses reads as devices without any); the times are seconds
// since 1970.
struct PairedDevice {
    QString id;
    QString name;
    QString token;
    DeviceCapability capability = DeviceCapability::full;
    WireTime pairedAt;
    WireTime lastSeen;
    // Where the device signed in from, most recent first, as the host
    // writes a peer: the host trusts these addresses while it is paired.
    QList<QString> addresses;

    void toJson(WireWriter &w) const;
    static PairedDevice fromJson(WireReader &r);
    bool operator==(const PairedDevice &) const = default;
};

// The registry as a JSON array in registry order; none when a time is not
// finite.
std::optional<QByteArray> encodeRegistry(const QList<PairedDevice> &devices);
// A registry read whole: one bad entry fails it all.
std::optional<QList<PairedDevice>> decodeRegistry(const QByteArray &json);

struct AuthResolution {
    enum class Outcome { known, paired, rejected };
    Outcome outcome = Outcome::rejected;
    // The device as it now stands in the registry; none when rejected.
    std::optional<PairedDevice> device;
    QList<PairedDevice> registry;

    bool operator==(const AuthResolution &) const = default;
};

// Turns the secret a device proved it holds into an outcome and the updated
// registry; pure. In order:
// 1. an empty token is rejected;
// 2. the first device whose token equals `token` is known: its lastSeen
//    becomes `now` and a non-empty `name` replaces its name;
// 3. the pairing secret adds a new full-capability device (name, else
//    "Companion"; token from `mintToken`, called once): its id is `deviceId`
//    when given and not yet in the registry, else a fresh random UUID, so a
//    holder of the pairing secret never takes over a paired device;
// 4. anything else is rejected with the registry unchanged.
AuthResolution resolveAuth(const QString &token, const std::optional<QString> &deviceId, const QString &name,
                           const QList<PairedDevice> &registry, const QString &pairingSecret, double now,
                           const std::function<QString()> &mintToken);

// full allows every command name; viewOnly exactly "ping" and "sync".
bool capabilityAllows(DeviceCapability capability, QStringView command);

} // namespace quelvar::protocol
