#include "core/Uuid.h"
#include "state/SubagentRun.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quelvar {
namespace {

TEST(SubagentStatus, RawWordsAndTerminalStates)
{
    struct Case {
        SubagentStatus status;
        const char *raw;
        bool terminal;
    };
    const Case cases[] = {
        {SubagentStatus::queued, "queued", false},       {SubagentStatus::running, "running", false},
        {SubagentStatus::completed, "completed", true}, {SubagentStatus::failed, "failed", true},
        {SubagentStatus::stopped, "stopped", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rawValue(c.status), QLatin1String(c.raw));
        EXPECT_EQ(fromRawValue<SubagentStatus>(QString::fromLatin1(c.raw)), c.status);
        EXPECT_EQ(isTerminal(c.status), c.terminal) << c.raw;
    }
    EXPECT_FALSE(fromRawValue<SubagentStatus>(u"Running"));
}

TEST(SubagentRun, StartsQueuedAndNotifiesOnlyRealChanges)
{
    auto run = std::make_shared<SubagentRun>(QStringLiteral("reviewer"), QStringLiteral("\n  check the diff\t\n"));
    EXPECT_EQ(run->task(), QStringLiteral("check the diff"));
    EXPECT_EQ(run->status(), SubagentStatus::queued);
    EXPECT_TRUE(run->result().isEmpty());
    EXPECT_EQ(run->changedFileCount(), 0);

    QSignalSpy status(run.get(), &SubagentRun::statusChanged);
    QSignalSpy steps(run.get(), &SubagentRun::stepsChanged);
    run->setStatus(SubagentStatus::running);
    run->setStatus(SubagentStatus::running);
    run->setSteps({});
    run->setSteps({});
    EXPECT_EQ(status.count(), 1);
    EXPECT_EQ(steps.count(), 2);

    const std::shared_ptr<SubagentEntry> entry = makeSubagentEntry(run);
    EXPECT_EQ(entry->id(), uuidText(run->id()));
    EXPECT_EQ(entry->id(), entry->id().toUpper());
    EXPECT_EQ(entry->run(), run);
}

} // namespace
} // namespace quelvar
