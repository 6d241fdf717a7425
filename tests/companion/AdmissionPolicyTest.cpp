// The admission's pieces alone: which peer a connection counts as, who gets
// an unauthenticated place and who gives one up, the share of newcomers let
// through, the penalties, trust of addresses and the sign-in turns.
#include "companion/AddressTrust.h"
#include "companion/ArrivalShare.h"
#include "companion/CompanionLimits.h"
#include "companion/NewcomerGate.h"
#include "companion/NewcomerRate.h"
#include "companion/PeerKey.h"
#include "companion/PeerLedger.h"
#include "companion/PlacePolicy.h"
#include "companion/SignInTurns.h"

#include <QRandomGenerator>
#include <QSet>

#include <gtest/gtest.h>

#include <functional>

using namespace quelvar;
using std::chrono::milliseconds;
using secs = std::chrono::seconds;

namespace {

PeerKey v4(quint32 last)
{
    return PeerKey::of(QHostAddress((127u << 24) | last));
}

PeerKey key(const char *address)
{
    return PeerKey::of(QHostAddress(QString::fromLatin1(address)));
}

} // namespace

TEST(PeerKeys, WhatCountsAsOnePeer)
{
    struct Case {
        const char *a;
        const char *b;
        bool same;
    };
    const Case cases[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"192.0.2.7", "::ffff:192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        // Link-local hosts: each its own, on its own link.
        {"fe80::1%lo", "fe80::2%lo", false},
        {"fe80::1%lo", "fe80::1%lo", true},
        {"fe80::1%lo", "fe80::1%eth9", false},
        // IPv4 hosts through NAT64: each its own IPv4 address.
        {"64:ff9b::c000:207", "64:ff9b::c000:208", false},
        {"64:ff9b::c000:207", "192.0.2.7", true},
        {"64:ff9b:1::c000:207", "64:ff9b:1::c000:208", false},
        {"::1", "::2", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(key(c.a) == key(c.b), c.same) << c.a << " " << c.b;

    // The text form the registry keeps reads back as the same peer.
    for (const char *address : {"192.0.2.7", "2001:db8:1:2::5", "fe80::1%lo", "64:ff9b::c000:207", "64:ff9b:1::1",
                                "::1"}) {
        const PeerKey peer = key(address);
        EXPECT_EQ(PeerKey::fromText(peer.text()), peer) << address << " as " << peer.text().toStdString();
    }
    EXPECT_EQ(key("2001:db8:1:2::5").text(), "2001:db8:1:2::/64");
    for (const char *bad : {"", "nonsense", "2001:db8:1:2::5", "2001:db8:1:2::1/64", "192.0.2.7/64"})
        EXPECT_FALSE(PeerKey::fromText(QString::fromLatin1(bad))) << bad;
}

// Every place is taken: a newcomer takes the place of its own peer when that
// holds all it may, else of the peer using the largest share of its places,
// unless the newcomer's would use a larger share; of the donor's places, the
// one whose handshake has stood still the longest goes.
TEST(PlacePolicies, ANewcomerTakesTheLongestStillPlaceOfThePeerUsingTheLargestShare)
{
    const PeerKey a = v4(1), b = v4(2), c = v4(3), d = v4(4);
    using Kind = PlacePolicy::Verdict::Kind;
    struct Case {
        const char *name;
        // Held places in order; each stood still since its index (the
        // first the longest).
        QList<PeerKey> held;
        PeerKey newcomer;
        qsizetype capacity;
        QList<PeerKey> trusted;
        QList<std::pair<PeerKey, double>> penalties;
        Kind kind;
        qsizetype place;
    };
    const QList<PeerKey> eightOfA(8, a);
    const Case cases[] = {
        {"room left", {a, a, b}, c, 4, {}, {}, Kind::admit, -1},
        {"its own peer holds all it may", eightOfA, a, 64, {}, {}, Kind::displace, 0},
        {"a penalized peer holds less", {b, a, a}, a, 64, {}, {{a, 7}}, Kind::displace, 1},
        {"full: the peer holding most", {b, a, a, a}, c, 4, {}, {}, Kind::displace, 1},
        {"full, one each: the longest still", {a, b, c}, d, 3, {}, {}, Kind::displace, 0},
        {"equal shares: the most penalized", {b, a, c}, d, 3, {}, {{a, 1}}, Kind::displace, 1},
        {"a penalized newcomer beside peers within their share", {a, b}, c, 2, {}, {{c, 7}}, Kind::refuse, -1},
        {"a trusted peer keeps its reserved places", {a, a, a, a}, c, 4, {a}, {}, Kind::refuse, -1},
        {"beyond them it gives like any", {a, a, a, a, a}, c, 5, {a}, {}, Kind::displace, 0},
        {"a trusted newcomer takes from another trusted peer", {a, a, a, a}, b, 4, {a, b}, {}, Kind::displace, 0},
        {"a trusted peer keeps all its places penalized", {a, a, a, a, a, a, a}, a, 64, {a}, {{a, 7}}, Kind::admit,
         -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        QList<HeldPlace> held;
        for (qsizetype i = 0; i < k.held.size(); ++i)
            held.append({k.held[i], milliseconds(100 * i)});
        const auto standing = [&](const PeerKey &peer) {
            PeerStanding s;
            s.trusted = k.trusted.contains(peer);
            for (const auto &[penalized, penalty] : k.penalties)
                if (penalized == peer)
                    s.penalty = penalty;
            s.places = s.trusted ? 8 : std::max(1, int(std::lround(8 / (1 + s.penalty))));
            return s;
        };
        const PlacePolicy::Verdict verdict = PlacePolicy(4).decide(held, k.newcomer, k.capacity, standing);
        EXPECT_EQ(verdict.kind, k.kind);
        EXPECT_EQ(verdict.place, k.place);
    }
}

// A handshake that moves on outlasts any number of places that wait for
// nothing: newcomers keep coming, and the place that goes is always one
// that stood still longer.
TEST(PlacePolicies, AHandshakeThatMovesOnOutlastsStrangersThatWait)
{
    const PeerKey device = v4(200);
    QList<HeldPlace> held;
    for (int i = 0; i < 64; ++i)
        held.append({v4(quint32(i + 1)), milliseconds(i)});
    const auto standing = [](const PeerKey &) { return PeerStanding{}; };
    Clock::Duration now{1000};
    held.append({device, now});
    held.removeFirst();
    for (int newcomer = 0; newcomer < 60; ++newcomer) {
        now += milliseconds(10);
        const auto verdict = PlacePolicy().decide(held, v4(quint32(1000 + newcomer)), 64, standing);
        ASSERT_EQ(verdict.kind, PlacePolicy::Verdict::Kind::displace);
        ASSERT_NE(held[verdict.place].peer, device) << "after " << newcomer << " newcomers";
        held.removeAt(verdict.place);
        held.append({v4(quint32(1000 + newcomer)), now});
        // The device answers now and then.
        if (newcomer % 20 == 19)
            for (HeldPlace &place : held)
                if (place.peer == device)
                    place.steppedAt = now;
    }
}

// Each newcomer of a group has the same chance whatever the order they come
// in: a device among strangers coming twenty times faster than the rate goes
// through about once in twenty, whether it comes first or last in its window.
TEST(ArrivalShares, EveryNewcomerHasTheSameChanceWhateverItsPlaceInTheStorm)
{
    struct Case {
        const char *name;
        double arrivalsPerSecond;
        double rate;
    };
    const Case cases[] = {{"slower than the rate: all", 10, 16}, {"twenty times faster", 320, 16},
                          {"a hundred times faster", 1600, 16}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QRandomGenerator random(5);
        ArrivalShare share;
        const int perWindow = int(c.arrivalsPerSecond * ArrivalShare::window.count() / 1000);
        const double expected = std::min(1.0, c.rate / c.arrivalsPerSecond);
        // Admissions by place in the window, over many windows.
        std::vector<int> inAt(size_t(perWindow), 0);
        const int windows = 2000;
        long admitted = 0;
        for (int w = 0; w < windows; ++w)
            for (int i = 0; i < perWindow; ++i) {
                const Clock::Duration now = ArrivalShare::window * w + milliseconds(i * ArrivalShare::window.count() / perWindow);
                if (share.admit(c.rate, now, random)) {
                    ++inAt[size_t(i)];
                    ++admitted;
                }
            }
        // The rate is held.
        EXPECT_NEAR(double(admitted) / (windows * ArrivalShare::window.count() / 1000.0),
                    std::min(c.rate, c.arrivalsPerSecond), c.rate * 0.1);
        // The first and the last in a window alike.
        for (const int place : {0, perWindow - 1})
            EXPECT_NEAR(double(inAt[size_t(place)]) / windows, expected, 0.05) << "place " << place;
    }
}

// A storm that starts in a quiet window lets no more than one and a half
// times the rate's share through before the shares catch up.
TEST(ArrivalShares, AStormFromQuietIsHeldToLittleMoreThanTheShare)
{
    QRandomGenerator random(9);
    ArrivalShare share;
    int admitted = 0;
    for (int i = 0; i < 5000; ++i)
        admitted += share.admit(64, Clock::Duration(10), random) ? 1 : 0;
    EXPECT_LE(admitted, int(1.5 * 64 * ArrivalShare::window.count() / 1000) + 1);
    EXPECT_GE(admitted, 1);
}

// The gate: strangers on any number of addresses take nothing of the share
// of the addresses paired devices used; one address's newcomers beyond its
// own rate are turned away whatever the class has left.
TEST(NewcomerGates, StrangersLeaveTheTrustedShareAndEachAddressHasItsOwn)
{
    PeerLedger peers({16, 64, 8, CompanionLimits::penaltyHalfLife});
    AddressTrust trust;
    protocol::PairedDevice device{"D", "Phone", "t", protocol::DeviceCapability::full, {1}, {2}};
    AddressTrust::record(device, v4(1));
    trust.adopt({device});
    NewcomerRate::Limits fixed;
    fixed.floor = fixed.start = fixed.ceiling = 32;
    // Seeded draws: the counts below are the same on every run (unseeded,
    // one run in sixty fell outside them).
    NewcomerGate gate(fixed, {}, peers, trust, QRandomGenerator(3));

    // A storm of strangers, each from an address of its own, at 100 times
    // the rate; the device's address beside it, within its own.
    int strangersIn = 0;
    int deviceIn = 0;
    int deviceTries = 0;
    quint32 next = 1000;
    for (int ms = 0; ms < 10000; ++ms) {
        const Clock::Duration now{ms};
        for (int i = 0; i < 3; ++i)
            strangersIn += gate.admit(v4(next++), now) ? 1 : 0;
        if (ms % 100 == 0) {
            ++deviceTries;
            deviceIn += gate.admit(v4(1), now) ? 1 : 0;
        }
    }
    EXPECT_EQ(deviceIn, deviceTries);
    EXPECT_NEAR(strangersIn / 10.0, 32, 6);

    // One address over its own rate, however quiet the others.
    int sameIn = 0;
    for (int ms = 20000; ms < 30000; ms += 5)
        sameIn += gate.admit(v4(7), Clock::Duration(ms)) ? 1 : 0;
    EXPECT_NEAR(sameIn / 10.0, 16, 3);
}

// Strangers from ever new addresses, ten times faster than the rate: a
// device that tries again from its address gains chance with each try
// turned away, and gets in within a few.
TEST(NewcomerGates, ADeviceTryingAgainGainsChanceAgainstStrangersThatComeOnce)
{
    PeerLedger peers({16, 64, 8, CompanionLimits::penaltyHalfLife});
    AddressTrust trust;
    NewcomerRate::Limits fixed;
    fixed.floor = fixed.start = fixed.ceiling = 50;
    NewcomerGate gate(fixed, {}, peers, trust, QRandomGenerator(5)); // seeded: repeatable
    quint32 next = 100000;
    int ms = 0;
    const auto storm = [&](int untilMs) {
        for (; ms < untilMs; ++ms)
            if (ms % 2 == 0)
                gate.admit(v4(next++), Clock::Duration(ms));
    };
    storm(2000);
    int in = 0;
    std::vector<int> attempts;
    for (int t = 0; t < 50; ++t) {
        const PeerKey device = v4(quint32(10 + t));
        int attempt = 0;
        bool inside = false;
        while (!inside && attempt < 5) {
            ++attempt;
            storm(ms + 300);
            inside = gate.admit(device, Clock::Duration(ms));
        }
        in += inside ? 1 : 0;
        storm(ms + 1000);
    }
    // Alone, each attempt has a chance of one in ten.
    EXPECT_GE(in, 42) << "of 50 tries of five attempts";
}

// A connection given a place that ends without authenticating costs its
// address: fewer places and a slower share, fading over minutes; a trusted
// address keeps both.
TEST(PeerLedgers, APenaltyShrinksPlacesAndFades)
{
    PeerLedger ledger({16, 64, 8, CompanionLimits::penaltyHalfLife});
    const PeerKey stranger = v4(9);
    EXPECT_EQ(ledger.places(stranger, false, Clock::Duration(0)), 8);
    for (int i = 0; i < 3; ++i)
        ledger.penalize(stranger, secs(1));
    // A penalty of three: a quarter of the places, and a quarter of the
    // weight among the newcomers of its class.
    EXPECT_EQ(ledger.places(stranger, false, secs(1)), 2);
    EXPECT_EQ(ledger.places(stranger, true, secs(1)), 8);
    EXPECT_DOUBLE_EQ(ledger.weight(stranger, false, secs(1)), 0.25);
    EXPECT_DOUBLE_EQ(ledger.weight(stranger, true, secs(1)), 1);
    // Two half-lives later the penalty is three quarters; in time it is
    // gone.
    const Clock::Duration later = secs(1) + 2 * CompanionLimits::penaltyHalfLife;
    EXPECT_NEAR(ledger.penalty(stranger, later), 0.75, 1e-6);
    EXPECT_EQ(ledger.places(stranger, false, later), 5);
    EXPECT_EQ(ledger.places(stranger, false, later + 8 * CompanionLimits::penaltyHalfLife), 8);

    // And a quarter of its newcomers' rate.
    QRandomGenerator random(3);
    int in = 0;
    for (int ms = 0; ms < 10000; ms += 5)
        in += ledger.admit(stranger, false, secs(2) + milliseconds(ms), random) ? 1 : 0;
    EXPECT_NEAR(in / 10.0, 4, 1.5);
}

// Trust is read from the registry: an address stays trusted while any device
// that signed in from it is paired, and a device keeps its most recent
// addresses.
TEST(AddressTrusts, AnAddressKeepsItsTrustWhileAnyOfItsDevicesIsPaired)
{
    using protocol::PairedDevice;
    PairedDevice first{"A", "Phone", "ta", protocol::DeviceCapability::full, {1}, {2}};
    PairedDevice second{"B", "Tablet", "tb", protocol::DeviceCapability::full, {1}, {2}};
    AddressTrust::record(first, v4(1));
    AddressTrust::record(second, v4(1));
    AddressTrust::record(second, key("2001:db8:1:2::9"));
    AddressTrust trust;
    trust.adopt({first, second});
    EXPECT_TRUE(trust.isTrusted(v4(1)));
    EXPECT_TRUE(trust.isTrusted(key("2001:db8:1:2::1")));
    EXPECT_FALSE(trust.isTrusted(v4(2)));

    // The first revoked: the address it shared stays trusted.
    trust.adopt({second});
    EXPECT_TRUE(trust.isTrusted(v4(1)));
    trust.adopt({});
    EXPECT_FALSE(trust.isTrusted(v4(1)));

    // The most recent addresses, newest first, an old one moving up.
    for (quint32 i = 10; i < 20; ++i)
        AddressTrust::record(first, v4(i));
    AddressTrust::record(first, v4(15));
    ASSERT_EQ(first.addresses.size(), AddressTrust::maxAddresses);
    EXPECT_EQ(first.addresses.first(), v4(15).text());
    EXPECT_EQ(first.addresses.at(1), v4(19).text());
    EXPECT_FALSE(first.addresses.contains(v4(1).text()));
}

// A device beyond its sign-ins waits its turn, one a period, unless its turn
// would come after the time it can wait; a turn given back is the next one's.
TEST(SignInTurnsTest, BeyondItsSignInsADeviceWaitsItsTurn)
{
    SignInTurns turns(2, secs(5));
    const Clock::Duration now = secs(100);
    const Clock::Duration latest = now + secs(10);
    EXPECT_EQ(turns.take("D", now, latest), now);
    EXPECT_EQ(turns.take("D", now, latest), now);
    EXPECT_EQ(turns.take("D", now, latest), now + secs(5));
    EXPECT_EQ(turns.take("D", now, latest), now + secs(10));
    EXPECT_EQ(turns.take("D", now, latest), std::nullopt);
    EXPECT_EQ(turns.take("E", now, latest), now) << "another device has its own";
    turns.giveBack("D");
    EXPECT_EQ(turns.take("D", now, latest), now + secs(10));
    EXPECT_EQ(turns.take("D", now + secs(20), now + secs(30)), now + secs(20));
}

// The rate of newcomers follows what the GUI thread can take: cut while it
// works more than its target, grown while it has time to spare and
// newcomers are turned away, back to where it started once the storm is
// over; never under its floor nor over its ceiling.
TEST(NewcomerRates, TheRateFollowsWhatTheGuiThreadCanTake)
{
    NewcomerRate::Limits limits;
    limits.floor = 16;
    limits.start = 128;
    limits.ceiling = 512;
    NewcomerRate rate(limits);
    std::chrono::microseconds busy{0};
    Clock::Duration now{0};
    // Windows of 100 ms in which the GUI thread works `ms`.
    const auto windows = [&](int count, int ms, bool turnedAway) {
        double last = 0;
        for (int i = 0; i < count; ++i) {
            if (turnedAway)
                rate.turnedAway();
            now += limits.window;
            busy += std::chrono::milliseconds(ms);
            last = rate.rate(now, busy);
        }
        return last;
    };
    EXPECT_EQ(rate.rate(now, busy), 128) << "at first";
    EXPECT_EQ(windows(10, 40, true), 16) << "a GUI thread worked past its target";
    EXPECT_EQ(windows(50, 2, true), 512) << "time to spare while newcomers wait";
    EXPECT_EQ(windows(1, 30, true), 256) << "one busy window halves it";
    EXPECT_EQ(windows(20, 2, false), 128) << "the storm over";
    EXPECT_EQ(NewcomerRate(limits).rate(now, std::nullopt), 128) << "without a reading";
}
