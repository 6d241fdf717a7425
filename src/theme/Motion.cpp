/*
 * Keeps one process-wide atomic switch, on at start; relaxed order publishes no other data with
 * it.
 */
#include "theme/Motion.h"

#include <atomic>

namespace quelvar::Motion {

namespace {
std::atomic<bool> motionOn{true};
}

bool enabled()
{
    return motionOn.load(std::memory_order_relaxed);
}

void setEnabled(bool on)
{
    motionOn.store(on, std::memory_order_relaxed);
}

} // namespace quelvar::Motion
