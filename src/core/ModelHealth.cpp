/*
 * Records a capacity failure, checking for an earlier one before the new one is appended, since
 * that would otherwise count as its own repeat.
 */
#include "core/ModelHealth.h"

#include <algorithm>

namespace quelvar {

void ModelHealth::recordCapacityFailure(Timestamp now)
{
    std::erase_if(capacityFailures, [now](Timestamp t) { return now.secondsSince(t) >= failureWindowSeconds; });
    const bool repeated = !capacityFailures.empty();
    capacityFailures.push_back(now);
    if (repeated)
        degradedUntil = now.addingSeconds(degradedSeconds);
}

} // namespace quelvar
