/*
 * Checks that a durable save through the logging wrapper stays pending while the inner store is
 * busy, without blocking the thread that asked for it. The save is queued at once on the calling
 * thread, then waits on a worker for a semaphore that the test opens. A wait on the calling thread
 * is recorded as a flag, so it shows up as a failed expectation rather than a hang.
 */
#include "app/LoggedSessionStorage.h"
#include "core/Uuid.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <gtest/gtest.h>

#include <atomic>

Q_LOGGING_CATEGORY(lcApp, "quelvar.app")

namespace {

using namespace quelvar;

// A store whose queue stays busy until the test opens it. Its durable save
// waits for the queue on a worker thread, as the standard store does.
class BusyStorage final : public SessionStorage {
public:
    QList<SessionSnapshot> load() override { return {}; }
    void saveSession(const SessionSnapshot &snapshot) override { queued.append(snapshot.id); }
    void saveOrder(const QList<QUuid> &) override {}
    void deleteSession(const QUuid &) override {}
    void deleteOutputs(const QUuid &) override {}
    void saveAll(const QList<SessionSnapshot> &) override {}
    void waitUntilIdle() override
    {
        // `caller` is the thread that built the store, here the test's own.
        if (QThread::currentThread() == caller) {
            blockedCaller = true;
            return;
        }
        // The permit goes straight back, so one release() by the test opens the gate for later
        // waiters too.
        gate.tryAcquire(1, test::waitCeilingMs);
        gate.release();
    }
    QCoro::Task<> saveSessionDurably(SessionSnapshot snapshot) override
    {
        saveSession(snapshot);
        co_await QtConcurrent::run([this] { waitUntilIdle(); });
    }

    QThread *const caller = QThread::currentThread();
    QList<QUuid> queued;
    QSemaphore gate;
    std::atomic<bool> blockedCaller{false};
};

QCoro::Task<> markWhenDone(QCoro::Task<> task, bool *done)
{
    co_await std::move(task);
    *done = true;
}

TEST(LoggedSessionStorageTest, DurableSaveWaitsForTheBusyQueueOffTheCallingThread)
{
    auto inner = std::make_shared<BusyStorage>();
    LoggedSessionStorage logged(inner);
    SessionSnapshot snapshot;
    snapshot.id = newUuid();

    bool done = false;
    markWhenDone(logged.saveSessionDurably(snapshot), &done);
    EXPECT_FALSE(inner->blockedCaller) << "the calling thread waited for the store's queue";
    EXPECT_EQ(inner->queued, QList<QUuid>{snapshot.id});
    // Gives a completion that came too early the chance to be delivered before `done` is read.
    QCoreApplication::processEvents();
    EXPECT_FALSE(done) << "the save resolved while the queue was still busy";

    inner->gate.release();
    EXPECT_TRUE(test::waitUntil([&] { return done; }));
}

} // namespace
