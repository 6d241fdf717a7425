/*
 * Changes one environment variable after giving the two background queues, one after the other, up
 * to 30 seconds each to finish their jobs.
 */
#include "support/Environment.h"

#include "core/BlockingWork.h"

#include <QThreadPool>
#include <QtGlobal>

namespace quelvar::test {

namespace {
constexpr int settleMilliseconds = 30000;
}

void changeEnvironment(const char *name, const std::optional<QByteArray> &value)
{
    BlockingWork::utilityQueue()->waitForDone(settleMilliseconds);
    BlockingWork::promptQueue()->waitForDone(settleMilliseconds);
    if (value)
        qputenv(name, *value);
    else
        qunsetenv(name);
}

} // namespace quelvar::test
