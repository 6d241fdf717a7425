/*
 * Checks token resolution, command permission and the stored device list against tables of inputs
 * and expected results. A resolution row looks at the outcome, the returned device and registry,
 * and the number of tokens minted, because a known device keeps its token and a rejected one must
 * cost none. The registry test encodes and decodes devices and expects a single bad entry to void
 * the whole list.
 */
#include "protocol/Auth.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace quelvar::protocol;
using Outcome = AuthResolution::Outcome;

namespace {

// Pairing and last-seen times are fixed at 100.25 and 200.5, well away from the table's now of
// 1000.5, so a check can tell which of the two was updated.
PairedDevice device(const QString &id, const QString &name, const QString &token,
                    DeviceCapability capability = DeviceCapability::full)
{
    return {id, name, token, capability, {100.25}, {200.5}};
}

// Accepts the 8-4-4-4-12 form in upper case without braces; the text QUuid::toString() gives by
// default, lower case and in braces, would fail.
bool isUpperUuid(const QString &s)
{
    return QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$").match(s).hasMatch();
}

} // namespace

TEST(ResolveAuth, Table)
{
    const QString secret = "pairing-secret";
    const QList<PairedDevice> two = {device("A", "Phone", "tok-a"), device("B", "Tablet", "tok-b")};
    const double now = 1000.5;

    struct Case {
        const char *name;
        QString token;
        std::optional<QString> deviceId;
        QString sentName;
        QList<PairedDevice> registry;
        Outcome outcome;
        // Expected calls to the mint function: one for a fresh pairing, none when the token is
        // known or rejected.
        int mints;
        // Checks on the result beyond outcome and mint count.
        std::function<void(const AuthResolution &)> check;
    };
    const Case cases[] = {
        {"pairing secret, empty registry", secret, std::nullopt, "", {}, Outcome::paired, 1,
         [&](const AuthResolution &r) {
             // A failed ASSERT returns from this lambda only, so the remaining rows still run.
             ASSERT_EQ(r.registry.size(), 1);
             EXPECT_TRUE(isUpperUuid(r.device->id));
             EXPECT_EQ(r.device->name, "Companion");
             EXPECT_EQ(r.device->token, "minted-1");
             EXPECT_EQ(r.device->capability, DeviceCapability::full);
             EXPECT_EQ(r.device->pairedAt.seconds, now);
             EXPECT_EQ(r.device->lastSeen.seconds, now);
             // The new device goes at the end, so entries that were there before keep their
             // positions.
             EXPECT_EQ(r.registry.last(), *r.device);
         }},
        {"pairing secret again, no id: a second device", secret, std::nullopt, "Laptop", two, Outcome::paired, 1,
         [&](const AuthResolution &r) {
             ASSERT_EQ(r.registry.size(), 3);
             EXPECT_EQ(r.registry.mid(0, 2), two);
             EXPECT_EQ(r.device->name, "Laptop");
         }},
        // A holder of the pairing secret naming a paired device gets a new
        // device with its own id and token; the paired one is untouched.
        {"pairing secret with a known id", secret, "A", "Other name", two, Outcome::paired, 1,
         [&](const AuthResolution &r) {
             ASSERT_EQ(r.registry.size(), 3);
             EXPECT_EQ(r.registry.mid(0, 2), two);
             EXPECT_TRUE(isUpperUuid(r.device->id));
             EXPECT_TRUE(r.device->token == "minted-1");
             EXPECT_EQ(r.device->name, "Other name");
         }},
        {"pairing secret with a new id", secret, "NEW", "", two, Outcome::paired, 1,
         [&](const AuthResolution &r) { EXPECT_EQ(r.device->id, "NEW"); }},
        {"pairing secret with an empty id", secret, "", "", two, Outcome::paired, 1,
         [&](const AuthResolution &r) { EXPECT_EQ(r.device->id, ""); }},
        {"own token with a name", "tok-b", std::nullopt, "Renamed", two, Outcome::known, 0,
         [&](const AuthResolution &r) {
             // The token alone picks B. Its lastSeen moves from 200.5 to 1000.5, its pairedAt
             // stays at 100.25, and the entry for A must not change at all.
             EXPECT_EQ(r.device->id, "B");
             EXPECT_EQ(r.registry[1].name, "Renamed");
             EXPECT_EQ(r.registry[1].lastSeen.seconds, now);
             EXPECT_EQ(r.registry[1].pairedAt.seconds, 100.25);
             EXPECT_EQ(r.registry[0], two[0]);
         }},
        {"own token, empty name keeps the name", "tok-a", std::nullopt, "", two, Outcome::known, 0,
         [&](const AuthResolution &r) { EXPECT_EQ(r.registry[0].name, "Phone"); }},
        {"own token, blank name taken as is", "tok-a", std::nullopt, "  ", two, Outcome::known, 0,
         [&](const AuthResolution &r) { EXPECT_EQ(r.registry[0].name, "  "); }},
        {"own token with another device's id", "tok-a", "B", "", two, Outcome::known, 0,
         [&](const AuthResolution &r) { EXPECT_EQ(r.device->id, "A"); }},
        {"two devices share a token: first wins", "dup", std::nullopt, "N",
         {device("A", "a", "dup"), device("B", "b", "dup")}, Outcome::known, 0,
         [&](const AuthResolution &r) {
             // The first match in registry order is the device, and the second holder of the token
             // must not take the sent name either.
             EXPECT_EQ(r.device->id, "A");
             EXPECT_EQ(r.registry[1].name, "b");
         }},
        {"device token equal to the pairing secret", secret, std::nullopt, "", {device("A", "a", secret)},
         Outcome::known, 0, [&](const AuthResolution &r) { EXPECT_EQ(r.registry.size(), 1); }},
        {"unknown token", "nope", "A", "x", two, Outcome::rejected, 0,
         [&](const AuthResolution &r) {
             // The sent id names a paired device, but an id without a matching token gets nothing
             // and leaves the registry as it was.
             EXPECT_FALSE(r.device);
             EXPECT_EQ(r.registry, two);
         }},
        {"empty token, empty pairing secret is never matched", "", std::nullopt, "", {device("A", "a", "")},
         Outcome::rejected, 0, [&](const AuthResolution &r) { EXPECT_FALSE(r.device); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int mints = 0;
        // The row is picked by the start of its name, so renaming it would run it with the
        // ordinary pairing secret and change what it tests.
        const QString pairing = QString(c.name).startsWith("empty token") ? QString() : secret;
        // The first token is minted-1. Counting the calls also shows a token that was minted and
        // then thrown away.
        const auto r = resolveAuth(c.token, c.deviceId, c.sentName, c.registry, pairing, now,
                                   [&] { return QStringLiteral("minted-%1").arg(++mints); });
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(mints, c.mints);
        // The row checks dereference r.device for paired and known outcomes, which relies on this
        // holding.
        EXPECT_EQ(r.device.has_value(), c.outcome != Outcome::rejected);
        c.check(r);
    }
}

TEST(CapabilityAllows, Table)
{
    struct Case {
        const char *command;
        bool viewOnly;
    };
    // Matching is exact and case-sensitive: ping passes, Ping and SYNC do not. A name that is
    // unknown is refused to a view-only device, so a new command stays closed to it until it is
    // allowed.
    const Case cases[] = {{"ping", true},        {"sync", true},  {"Ping", false}, {"", false},
                          {"sendPrompt", false}, {"SYNC", false}, {"whatever", false}};
    for (const auto &c : cases) {
        EXPECT_EQ(capabilityAllows(DeviceCapability::viewOnly, QString(c.command)), c.viewOnly) << c.command;
        // Full capability does not depend on the name: even the unknown and empty ones pass.
        EXPECT_TRUE(capabilityAllows(DeviceCapability::full, QString(c.command))) << c.command;
    }
}

TEST(Registry, RoundTripKeepsFractionsAndFailsWhole)
{
    // A time like 1700000000.123456 has 16 significant digits, so it compares equal after the
    // round trip only if the encoder writes doubles with full precision.
    const QList<PairedDevice> devices = {device("A", "Phone", "t1", DeviceCapability::viewOnly),
                                         {"B", "Tablet", "t2", DeviceCapability::full, {1700000000.123456}, {1700000001.987654},
                                          {"192.0.2.7", "2001:db8:1:2::/64"}}};
    const auto json = encodeRegistry(devices);
    ASSERT_TRUE(json);
    EXPECT_EQ(decodeRegistry(*json), devices);
    EXPECT_EQ(decodeRegistry("[]"), QList<PairedDevice>{});
    // A device that has no addresses is written with its six keys alone,
    // as a registry written before there were addresses, which reads back.
    const QByteArray good = R"({"id":"A","name":"n","token":"t","capability":"full","pairedAt":1,"lastSeen":2})";
    const QJsonObject written =
        QJsonDocument::fromJson(*encodeRegistry({{"A", "n", "t", DeviceCapability::full, {1}, {2}}})).array()[0].toObject();
    // Comparing keys rather than bytes leaves key order and number format out of it; an empty
    // addresses list, if written, would show up as a seventh key.
    EXPECT_EQ(written.keys(), QJsonDocument::fromJson(good).object().keys());
    EXPECT_EQ(decodeRegistry("[" + good + "]"),
              QList<PairedDevice>({{"A", "n", "t", DeviceCapability::full, {1}, {2}}}));
    struct Case {
        const char *name;
        QByteArray json;
    };
    // The first two rows put a good entry ahead of the bad one: decoding must yield nothing rather
    // than the entries it managed to read.
    const Case bad[] = {
        {"unknown capability", R"([)" + good + R"(,{"id":"B","name":"n","token":"t","capability":"admin","pairedAt":1,"lastSeen":2}])"},
        {"missing lastSeen", R"([)" + good + R"(,{"id":"B","name":"n","token":"t","capability":"full","pairedAt":1}])"},
        {"time as text", R"([{"id":"B","name":"n","token":"t","capability":"full","pairedAt":"1","lastSeen":2}])"},
        {"addresses not a list of texts", R"([{"id":"B","name":"n","token":"t","capability":"full","pairedAt":1,"lastSeen":2,"addresses":[1]}])"},
        {"not an array", good},
        {"not JSON", "[{"},
    };
    for (const auto &c : bad)
        EXPECT_FALSE(decodeRegistry(c.json)) << c.name;

    // JSON has no way to write infinity, so encoding has to fail instead of storing a time that
    // could not be read back.
    QList<PairedDevice> infinite = devices;
    infinite[0].lastSeen.seconds = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(encodeRegistry(infinite));
}
