/*
 * Feeds active and inactive states to an ApplicationActivation and counts its signals with spies
 * attached before the first state. Each test lets the event loop run between steps, because a
 * report is expected per settled change, not per call.
 */
#include "platform/ApplicationActivation.h"

#include "support/Wait.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

using quelvar::ApplicationActivation;

namespace {

// The second pass picks up whatever handling the first one posts.
void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

} // namespace

TEST(ApplicationActivation, SkipsTheStartingStateAndReportsLaterChanges)
{
    ApplicationActivation activation;
    QSignalSpy became(&activation, &ApplicationActivation::becameActive);
    QSignalSpy changed(&activation, &ApplicationActivation::activeChanged);

    activation.noteState(true); // the window's first show
    EXPECT_TRUE(activation.isActive());
    settle();
    EXPECT_EQ(became.count(), 0);
    EXPECT_EQ(changed.count(), 0);

    activation.noteState(false);
    settle();
    ASSERT_EQ(changed.count(), 1);
    EXPECT_FALSE(changed.at(0).at(0).toBool());
    EXPECT_EQ(became.count(), 0);

    activation.noteState(true);
    settle();
    EXPECT_EQ(became.count(), 1);
    // Spies accumulate: one change for the deactivation, one for this return.
    EXPECT_EQ(changed.count(), 2);
}

TEST(ApplicationActivation, CoalescesChangesWithinOnePass)
{
    ApplicationActivation activation;
    QSignalSpy became(&activation, &ApplicationActivation::becameActive);
    activation.noteState(true);
    settle();

    // Focus moving between two of our windows: out and back in at once.
    activation.noteState(false);
    activation.noteState(true);
    settle();
    EXPECT_EQ(became.count(), 0);

    activation.noteState(false);
    settle();
    // Repeats the settled state, so false, true, true nets one step from inactive to active and
    // one report.
    activation.noteState(false);
    activation.noteState(true);
    activation.noteState(true);
    settle();
    EXPECT_EQ(became.count(), 1);
}

TEST(ApplicationActivation, StartingInactiveThenActivatingIsReported)
{
    ApplicationActivation activation;
    QSignalSpy became(&activation, &ApplicationActivation::becameActive);
    // An inactive first state is the baseline, so the next true counts as a change.
    activation.noteState(false);
    settle();
    activation.noteState(true);
    settle();
    EXPECT_EQ(became.count(), 1);
}
