/*
 * Checks when AppUpdater asks for background checks and what it publishes from the results. The
 * manual clock drives the launch and polling timers, noteState() plays the application coming to
 * the front, and the scripted updater counts the requests and emits results. Advancing the clock
 * runs whatever falls due on it, so each test picks its times to tell the three causes of a check
 * apart.
 */
#include "state/AppUpdater.h"

#include "platform/ApplicationActivation.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace quelvar;
using namespace std::chrono_literals;

namespace {

// An update controller on a manual clock, over a scripted updater, with the
// application's starting state already seen.
class AppUpdaterTest : public ::testing::Test {
protected:
    AppUpdaterTest()
    {
        // No controller exists yet, so these changes cause no check. They end on inactive, which
        // makes the next noteState(true) a real change.
        activation.noteState(true);
        settle();
        activation.noteState(false);
        settle();
    }

    static void settle()
    {
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    void activateAfter(Clock::Duration away)
    {
        activation.noteState(false);
        settle();
        // Timers falling due in this span run too, so a long absence can add a poll to the
        // activation's check.
        clock.advance(away);
        activation.noteState(true);
        settle();
    }

    // Each test's controller is a local holding pointers to these members, and is destroyed before
    // them.
    ManualClock clock;
    ApplicationActivation activation;
    ManualUpdater updater;
};

} // namespace

TEST_F(AppUpdaterTest, GatesActivationChecksByTenMinutes)
{
    AppUpdater controller(&updater, &activation, nullptr, &clock);
    EXPECT_EQ(updater.backgroundChecks, 0);
    clock.advance(2s);
    EXPECT_EQ(updater.backgroundChecks, 1); // the first check, 2 s after launch

    // The whole test spans 21 min 2 s, short of the first half-hour poll, so only activations can
    // add checks from here on.
    activateAfter(2min);
    EXPECT_EQ(updater.backgroundChecks, 1);
    activateAfter(9min); // 11 minutes after the last check
    EXPECT_EQ(updater.backgroundChecks, 2);
    activateAfter(10min); // exactly 600 s: still too soon
    EXPECT_EQ(updater.backgroundChecks, 2);
}

TEST_F(AppUpdaterTest, FirstCheckIgnoresARecentActivationCheck)
{
    AppUpdater controller(&updater, &activation, nullptr, &clock);
    // With no earlier check to measure from, the ten-minute gate lets this one through.
    activateAfter(1s);
    EXPECT_EQ(updater.backgroundChecks, 1);
    // The launch check comes 1 s after the activation's: the gate holds back activations only.
    clock.advance(1s);
    EXPECT_EQ(updater.backgroundChecks, 2);
}

TEST_F(AppUpdaterTest, PollsEveryHalfHour)
{
    AppUpdater controller(&updater, &activation, nullptr, &clock);
    clock.advance(2s);
    // Brings the total to exactly 30 min: the poll is timed from the controller's creation, not
    // from the launch check at 2 s.
    clock.advance(30min - 2s);
    EXPECT_EQ(updater.backgroundChecks, 2);
    clock.advance(30min);
    EXPECT_EQ(updater.backgroundChecks, 3);
}

TEST_F(AppUpdaterTest, SkipsEveryCheckWhileTheUpdaterCannotCheck)
{
    updater.setCanCheck(false);
    AppUpdater controller(&updater, &activation, nullptr, &clock);
    QSignalSpy canCheck(&controller, &AppUpdater::canCheckForUpdatesChanged);
    EXPECT_FALSE(controller.canCheckForUpdates());
    clock.advance(2s);
    activateAfter(20min);
    // The launch check and an activation have been tried by now; this hour adds the polls due at
    // 30 and 60 min.
    clock.advance(1h);
    controller.checkForUpdates();
    EXPECT_EQ(updater.backgroundChecks, 0);
    EXPECT_EQ(updater.userChecks, 0);

    // A skipped check does not count as one: once possible, activation checks.
    updater.setCanCheck(true);
    EXPECT_TRUE(controller.canCheckForUpdates());
    // The updater was switched off before the controller and the spy existed, so only the switch
    // back on is counted.
    EXPECT_EQ(canCheck.count(), 1);
    // The clock reaches 80 min 3 s, before the poll due at 90 min, so this check is the
    // activation's.
    activateAfter(1s);
    EXPECT_EQ(updater.backgroundChecks, 1);
    controller.checkForUpdates();
    EXPECT_EQ(updater.userChecks, 1);
}

TEST_F(AppUpdaterTest, PublishesWhatChecksFind)
{
    AppUpdater controller(&updater, &activation, nullptr, &clock);
    QSignalSpy userResults(&controller, &AppUpdater::userCheckFinished);
    EXPECT_FALSE(controller.updateAvailable());
    EXPECT_FALSE(controller.availableVersion());

    // The last argument tells whether the user asked for the check. With false the update is
    // published, but userCheckFinished stays silent.
    emit updater.updateFound(UpdateInfo{QStringLiteral("0.2.0"), QStringLiteral("0.2"), QUrl(), QUrl()}, false);
    EXPECT_TRUE(controller.updateAvailable());
    // The published version is the second field, "0.2", not the first, "0.2.0".
    EXPECT_EQ(controller.availableVersion(), QStringLiteral("0.2"));
    EXPECT_EQ(userResults.count(), 0);

    emit updater.checkFailed(QStringLiteral("offline"), false); // a failure changes nothing
    EXPECT_TRUE(controller.updateAvailable());

    emit updater.noUpdateFound(true);
    EXPECT_FALSE(controller.updateAvailable());
    EXPECT_FALSE(controller.availableVersion());
    ASSERT_EQ(userResults.count(), 1);

    emit updater.checkFailed(QStringLiteral("offline"), true);
    ASSERT_EQ(userResults.count(), 2);
    // The second emission's second argument carries the failure text.
    EXPECT_EQ(userResults.at(1).at(1).toString(), QStringLiteral("offline"));
}
