/*
 * Tallies the held places per peer, then goes through a chain of tests where the first that
 * applies settles the verdict: the newcomer's peer at its own limit, a free place, no peer able to
 * give, and last a comparison of shares. The place a verdict names is an index into `held`, so it
 * is good only while that list stays unchanged.
 */
#include "companion/PlacePolicy.h"

#include <QVarLengthArray>

#include <algorithm>

namespace quelvar {

PlacePolicy::Verdict PlacePolicy::decide(const QList<HeldPlace> &held, const PeerKey &newcomer, qsizetype capacity,
                                         const Standing &standing) const
{
    // A few dozen places at most: counted in a list kept on the stack.
    struct Count {
        PeerKey peer;
        int places = 0;
        PeerStanding standing;
    };
    QVarLengthArray<Count, 128> counts;
    const auto find = [&](const PeerKey &peer) {
        return std::find_if(counts.begin(), counts.end(), [&](const Count &c) { return c.peer == peer; });
    };
    for (const HeldPlace &place : held) {
        auto it = find(place.peer);
        if (it == counts.end()) {
            // The standing is asked once per peer here and kept, so one decision sees one answer
            // for it.
            counts.append({place.peer, 0, standing(place.peer)});
            // Appending may move the list's storage, which would leave the old iterator dangling.
            it = counts.end() - 1;
        }
        ++it->places;
    }
    // Of the places of the given peers, the one stood still the longest.
    const auto stalledOf = [&](const auto &isDonor) {
        // Stays -1 when no held place matches; on equal times the earlier index wins.
        qsizetype chosen = -1;
        for (qsizetype i = 0; i < held.size(); ++i)
            if (isDonor(held[i].peer) && (chosen < 0 || held[i].steppedAt < held[chosen].steppedAt))
                chosen = i;
        return chosen;
    };

    const auto newcomerCount = find(newcomer);
    const PeerStanding newcomerStanding =
        newcomerCount != counts.end() ? newcomerCount->standing : standing(newcomer);
    const int newcomerHolds = newcomerCount != counts.end() ? newcomerCount->places : 0;
    // Tested before the capacity: a peer at its limit swaps one of its own places even while
    // others are free.
    if (newcomerHolds >= newcomerStanding.places)
        return {Verdict::Kind::displace, stalledOf([&](const PeerKey &peer) { return peer == newcomer; })};
    if (held.size() < capacity)
        return {};

    // Every place is taken: the peer using the largest share of its places
    // gives one up.
    QVarLengthArray<PeerKey, 128> donors;
    double donorShare = -1;
    double donorPenalty = -1;
    constexpr double same = 1e-9;
    for (const Count &c : counts) {
        // With 4 reserved, a trusted peer holding 4 is passed over for an untrusted newcomer; one
        // holding 5 can give.
        const int reserved = !newcomerStanding.trusted && c.standing.trusted ? m_reservedPlaces : 0;
        if (c.places <= reserved)
            continue;
        const double share = double(c.places) / double(std::max(1, c.standing.places));
        const double penalized = c.standing.penalty;
        // A clearly larger share, or an equal share with a higher penalty, starts the donor list
        // afresh; a tie on both joins it. 6 of 8 ties with 3 of 4.
        if (share > donorShare + same || (share > donorShare - same && penalized > donorPenalty + same)) {
            donors.clear();
            donors.append(c.peer);
            donorShare = share;
            donorPenalty = penalized;
        } else if (share > donorShare - same && penalized > donorPenalty - same) {
            donors.append(c.peer);
        }
    }
    if (donors.isEmpty())
        return {Verdict::Kind::refuse, -1};
    // Counted as if already admitted. Against a donor share of 0.75, a peer holding 5 of 8 would
    // reach 0.75 and gets in; one holding 6 would reach 0.875 and is refused.
    const double newcomerShare = double(newcomerHolds + 1) / double(std::max(1, newcomerStanding.places));
    if (donorShare < newcomerShare - same)
        return {Verdict::Kind::refuse, -1};
    return {Verdict::Kind::displace,
            stalledOf([&](const PeerKey &peer) { return std::find(donors.cbegin(), donors.cend(), peer) != donors.cend(); })};
}

} // namespace quelvar
