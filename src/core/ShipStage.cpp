/*
 * Picks the next shipping step through ordered tests, where uncommitted files outrank the state of
 * the remote.
 */
#include "core/ShipStage.h"

namespace quelvar {

ShipStage recommendedShipStage(const ShipReadiness &readiness, SessionWorkState::ReviewState reviewState)
{
    if (readiness.changedFileCount >= 1)
        return reviewState == SessionWorkState::ReviewState::ready ? ShipStage::commit : ShipStage::review;
    if (!readiness.remote)
        return ShipStage::push;
    if (readiness.commitsAhead > 0)
        return ShipStage::push;
    if (readiness.upstream)
        return ShipStage::pullRequest;
    // Reached with a remote, nothing ahead and no upstream.
    return ShipStage::push;
}

} // namespace quelvar
