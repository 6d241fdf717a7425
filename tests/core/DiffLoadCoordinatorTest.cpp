/*
 * Tests how DiffLoadCoordinator settles races between a load's result, its time-out, a newer
 * reload and its own destruction. The loader blocks on another thread until the test answers for
 * its folder, and time moves only when the ManualClock is advanced, so each test fixes the order
 * of events itself. A result reaches the coordinator through the event loop, which is why tests
 * wait with waitUntil for a phase, or run processEvents to show that a dropped result has no
 * effect.
 */
#include "core/DiffLoadCoordinator.h"
#include "support/Wait.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

using namespace quelvar;
using quelvar::test::waitUntil;
using Phase = DiffLoadCoordinator::Phase;

namespace {

// A loader whose calls wait until the test releases them, one folder at a
// time, with the answer the test chooses.
class GatedLoader {
public:
    // The callable holds its own reference to the state, so a load that is still running when the
    // GatedLoader goes away keeps a valid mutex and condition variable.
    DiffLoadCoordinator::Loader loader()
    {
        return [state = m_state](const QString &folder) {
            std::unique_lock lock(state->mutex);
            ++state->started[folder];
            state->changed.notify_all();
            // The condition looks at the stored answers, so an answer given before the load has
            // started is not lost: the wait then returns at once. Answers are not removed, so a
            // second load of the same folder would not block either.
            state->changed.wait(lock, [&] { return state->answers.count(folder) > 0; });
            DiffLoadCoordinator::LoadResult r = state->answers[folder];
            // Counted before the result is returned, so a test that sees the count rise cannot
            // assume that the coordinator has already been handed the result.
            ++state->finished;
            state->changed.notify_all();
            return r;
        };
    }

    void answer(const QString &folder, DiffLoadCoordinator::LoadResult result)
    {
        std::lock_guard lock(m_state->mutex);
        m_state->answers[folder] = std::move(result);
        // Loads of several folders can wait on the one condition variable, so all are woken and
        // each checks for its own folder.
        m_state->changed.notify_all();
    }
    void answerFiles(const QString &folder, std::vector<QString> paths)
    {
        DiffLoadCoordinator::LoadResult r;
        // Only the paths are compared in these tests; the other fields are fixed filler.
        for (const QString &p : paths)
            r.files.push_back(FileDiff{p, std::nullopt, 1, 0, {}, FileDiff::Status::added, false});
        answer(folder, std::move(r));
    }
    bool started(const QString &folder)
    {
        // The lock is taken anew for each poll; holding it across the whole wait would keep the
        // loader from recording its start.
        return waitUntil([&] {
            std::lock_guard lock(m_state->mutex);
            return m_state->started[folder] > 0;
        });
    }
    int finished()
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->finished;
    }

private:
    // Shared between the test's thread and the loader's; the members are read and written with the
    // mutex held.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::map<QString, int> started;
        std::map<QString, DiffLoadCoordinator::LoadResult> answers;
        int finished = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

std::vector<QString> paths(const std::vector<FileDiff> &files)
{
    std::vector<QString> out;
    for (const FileDiff &f : files)
        out.push_back(f.path);
    return out;
}

// Member order matters. The coordinator is built from the gate and the clock, and the spies from
// the coordinator, so each must be declared after what it uses; destruction in reverse order then
// removes the coordinator while the clock it points to still exists. Its time-out is 2.0 seconds.
class DiffLoadCoordinatorTest : public ::testing::Test {
protected:
    ManualClock clock;
    GatedLoader gate;
    DiffLoadCoordinator coordinator{gate.loader(), 2.0, nullptr, &clock};
    QSignalSpy phaseSpy{&coordinator, &DiffLoadCoordinator::phaseChanged};
    QSignalSpy filesSpy{&coordinator, &DiffLoadCoordinator::filesChanged};
    int calls = 0;
    std::vector<QString> calledWith;

    DiffLoadCoordinator::Completion onLoaded()
    {
        return [this](const std::vector<FileDiff> &files) {
            ++calls;
            calledWith = paths(files);
        };
    }
};

} // namespace

TEST_F(DiffLoadCoordinatorTest, LoadInTimePublishesFilesAndCallsBackOnce)
{
    // A new coordinator is in the loading phase before any reload, which is why the first reload
    // announces no phase change.
    EXPECT_EQ(coordinator.phase(), Phase::loading());
    EXPECT_TRUE(coordinator.files().empty());

    coordinator.reload(QStringLiteral("/repo"), onLoaded());
    EXPECT_EQ(phaseSpy.count(), 0); // already loading
    ASSERT_TRUE(gate.started(QStringLiteral("/repo")));
    gate.answerFiles(QStringLiteral("/repo"), {QStringLiteral("a.txt"), QStringLiteral("b.txt")});
    ASSERT_TRUE(waitUntil([&] { return coordinator.phase() == Phase::loaded(); }));

    EXPECT_EQ(paths(coordinator.files()), (std::vector<QString>{"a.txt", "b.txt"}));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(calledWith, paths(coordinator.files()));
    EXPECT_EQ(filesSpy.count(), 1);
    EXPECT_EQ(phaseSpy.count(), 1);

    // The time-out that would have fired later does nothing.
    clock.advance(seconds(5));
    EXPECT_EQ(coordinator.phase(), Phase::loaded());
    EXPECT_EQ(calls, 1);

    // A clean tree: loaded with an empty list, the callback gets it too, and
    // observers hear of the (unequal) list being assigned.
    coordinator.reload(QStringLiteral("/clean"), onLoaded());
    gate.answerFiles(QStringLiteral("/clean"), {});
    // This wait works because reload puts the phase back to loading at once; otherwise the loaded
    // phase left by the first load would satisfy it before the new result came.
    ASSERT_TRUE(waitUntil([&] { return coordinator.phase() == Phase::loaded(); }));
    EXPECT_TRUE(coordinator.files().empty());
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(calledWith.empty());
    EXPECT_EQ(filesSpy.count(), 2);
}

TEST_F(DiffLoadCoordinatorTest, ANewerReloadSupersedesTheOlderOne)
{
    // Counted apart from the fixture's calls, so that a callback of the replaced load cannot be
    // mistaken for one of the new load.
    int firstCalls = 0;
    coordinator.reload(QStringLiteral("/first"), [&](const std::vector<FileDiff> &) { ++firstCalls; });
    ASSERT_TRUE(gate.started(QStringLiteral("/first")));
    // At 1.5 seconds the first load has half a second left. Advancing by 1 more brings the clock
    // to 2.5, past the first limit of 2.0, but only 1 second into the second load.
    clock.advance(seconds(1.5));
    coordinator.reload(QStringLiteral("/second"), onLoaded());

    // The first load's time-out falls due now: it must not fail the second.
    clock.advance(seconds(1));
    EXPECT_EQ(coordinator.phase(), Phase::loading());

    // The older result arrives last but is dropped.
    gate.answerFiles(QStringLiteral("/second"), {QStringLiteral("second.txt")});
    ASSERT_TRUE(waitUntil([&] { return coordinator.phase() == Phase::loaded(); }));
    gate.answerFiles(QStringLiteral("/first"), {QStringLiteral("first.txt")});
    ASSERT_TRUE(waitUntil([&] { return gate.finished() == 2; }));
    // The loader has finished, but its result may still be queued; running the event loop gives a
    // wrongly accepted result the chance to show before the checks.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();

    EXPECT_EQ(paths(coordinator.files()), std::vector<QString>{"second.txt"});
    EXPECT_EQ(firstCalls, 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(filesSpy.count(), 1);
}

TEST_F(DiffLoadCoordinatorTest, TimeOutFailsAndLateResultIsDropped)
{
    // A first load that succeeds, so there is a list to keep.
    coordinator.reload(QStringLiteral("/repo"));
    gate.answerFiles(QStringLiteral("/repo"), {QStringLiteral("kept.txt")});
    ASSERT_TRUE(waitUntil([&] { return coordinator.phase() == Phase::loaded(); }));

    coordinator.reload(QStringLiteral("/slow"), onLoaded());
    ASSERT_TRUE(gate.started(QStringLiteral("/slow")));
    clock.advance(seconds(1.9));
    EXPECT_EQ(coordinator.phase(), Phase::loading());
    // 1.9 + 0.1 reaches the limit of 2.0 exactly, so a time-out fires when it falls due and not
    // only after it.
    clock.advance(seconds(0.1));
    EXPECT_EQ(coordinator.phase(), Phase::failed(DiffLoadCoordinator::timeoutMessage));
    // A failure leaves the last good list in place.
    EXPECT_EQ(paths(coordinator.files()), std::vector<QString>{"kept.txt"});

    // The loader returns a second later: nothing changes.
    gate.answerFiles(QStringLiteral("/slow"), {QStringLiteral("late.txt")});
    ASSERT_TRUE(waitUntil([&] { return gate.finished() == 2; }));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(coordinator.phase(), Phase::failed(DiffLoadCoordinator::timeoutMessage));
    EXPECT_EQ(paths(coordinator.files()), std::vector<QString>{"kept.txt"});
    // The completion runs for successful loads only, so neither the time-out nor the late result
    // calls it.
    EXPECT_EQ(calls, 0);

    // Retrying goes back to loading and can succeed.
    coordinator.reload(QStringLiteral("/retry"), onLoaded());
    EXPECT_EQ(coordinator.phase(), Phase::loading());
    gate.answerFiles(QStringLiteral("/retry"), {QStringLiteral("retry.txt")});
    ASSERT_TRUE(waitUntil([&] { return coordinator.phase() == Phase::loaded(); }));
    EXPECT_EQ(calls, 1);
}

TEST_F(DiffLoadCoordinatorTest, LoaderFailureIsAFailureNotAnEmptyList)
{
    coordinator.reload(QStringLiteral("/repo"));
    gate.answerFiles(QStringLiteral("/repo"), {QStringLiteral("kept.txt")});
    ASSERT_TRUE(waitUntil([&] { return coordinator.phase() == Phase::loaded(); }));

    coordinator.reload(QStringLiteral("/broken"), onLoaded());
    // The list is empty here as it is for a clean tree; the message is what makes this result a
    // failure.
    gate.answer(QStringLiteral("/broken"), {{}, QStringLiteral("Git could not read the changes: fatal: bad")});
    // Waits on the kind alone, so that a wrong message is reported by the comparison below instead
    // of as a wait that ran out.
    ASSERT_TRUE(waitUntil([&] { return coordinator.phase().kind == Phase::Kind::failed; }));
    EXPECT_EQ(coordinator.phase().message, QStringLiteral("Git could not read the changes: fatal: bad"));
    EXPECT_EQ(paths(coordinator.files()), std::vector<QString>{"kept.txt"});
    EXPECT_EQ(calls, 0);
    // Its time-out later changes nothing.
    clock.advance(seconds(3));
    EXPECT_EQ(coordinator.phase().message, QStringLiteral("Git could not read the changes: fatal: bad"));
}

TEST(DiffLoadCoordinatorLifetimeTest, ReleasedWhileLoadingNothingHappensLater)
{
    ManualClock clock;
    GatedLoader gate;
    int calls = 0;
    // Held by pointer so that it can be destroyed in the middle of a load, while the clock, the
    // gate and the counter live on.
    auto coordinator = std::make_unique<DiffLoadCoordinator>(gate.loader(), 2.0, nullptr, &clock);
    coordinator->reload(QStringLiteral("/repo"), [&](const std::vector<FileDiff> &) { ++calls; });
    ASSERT_TRUE(gate.started(QStringLiteral("/repo")));
    // The loader is still blocked and gets its answer only further down, so the destructor must
    // not wait for it; if it did, the test would hang here.
    coordinator.reset();

    clock.advance(seconds(3));
    // Advancing past the 2.0 second limit would run a time-out that outlived the coordinator, and
    // none may be left waiting on the clock either.
    EXPECT_EQ(clock.pendingTimers(), 0);
    gate.answerFiles(QStringLiteral("/repo"), {QStringLiteral("a.txt")});
    ASSERT_TRUE(waitUntil([&] { return gate.finished() == 1; }));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);
}
