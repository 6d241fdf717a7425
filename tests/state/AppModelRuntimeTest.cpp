/*
 * Tests how the application model searches for the agent's executable and reports it as checking,
 * ready or unavailable. resolveCodex() takes an override or a shipped copy, and searches run on
 * worker threads while their results are applied on the test's thread. The fake locator can block
 * a search or a version probe on a semaphore, which lets a test choose the order in which they
 * finish. Gates are set before the search starts, and the fixture opens them again at the end so
 * that no worker stays blocked.
 */
#include "AppModelTest.h"

#include "core/BlockingWork.h"
#include "support/Wait.h"

#include <QSemaphore>

#include <map>
#include <mutex>

using namespace quelvar;
using namespace quelvar::test;

namespace {

using Status = AppModel::RuntimeStatus;

// The agent lookup. A search for an override listed in `held` blocks until
// release(); it answers with `found` for that override ("" for none).
struct FakeLocator {
    // locate() and probe() run on worker threads while the test reads the requests and opens
    // gates, hence the lock.
    std::mutex mutex;
    std::map<QString, std::shared_ptr<QSemaphore>> held;
    std::map<QString, std::optional<QString>> found;
    QStringList asked;
    std::shared_ptr<QSemaphore> versionGate; // blocks version probes when set
    std::optional<QString> version = QStringLiteral("codex-cli 1.2.3");

    // Has to come before the search is started: locate() looks for its gate once, on entry.
    void hold(const QString &overridePath)
    {
        std::lock_guard lock(mutex);
        held[overridePath] = std::make_shared<QSemaphore>();
    }
    // Lets one blocked search go on. at() throws for an override that was not held, so a mistyped
    // path shows up at once.
    void release(const QString &overridePath)
    {
        std::lock_guard lock(mutex);
        held.at(overridePath)->release();
    }
    // Gives each gate 100 permits, far more than the searches a test starts, so that workers still
    // waiting can finish.
    void releaseAll()
    {
        std::lock_guard lock(mutex);
        for (auto &[path, gate] : held)
            gate->release(100);
        if (versionGate)
            versionGate->release(100);
    }
    QStringList askedSoFar()
    {
        std::lock_guard lock(mutex);
        return asked;
    }

    std::optional<QString> locate(const std::optional<QString> &overridePath)
    {
        // No override is looked up as an empty string, so a test holds or answers the default
        // search under "".
        const QString key = overridePath.value_or(QString());
        std::shared_ptr<QSemaphore> gate;
        std::optional<QString> answer;
        {
            // The lock ends with this block. Kept during the wait below, it would stop release()
            // from reaching the gate, and both threads would hang.
            std::lock_guard lock(mutex);
            asked << key;
            if (auto it = held.find(key); it != held.end())
                gate = it->second;
            if (auto it = found.find(key); it != found.end())
                answer = it->second;
        }
        // The answer was picked before this wait, so changing found afterwards does not affect a
        // search already held.
        if (gate)
            gate->acquire();
        return answer;
    }
    std::optional<QString> probe()
    {
        // Waits before taking the lock, so a blocked probe does not hold up askedSoFar() or
        // another search.
        if (versionGate)
            versionGate->acquire();
        std::lock_guard lock(mutex);
        return version;
    }
};

class AppModelRuntimeTest : public AppModelTest {
protected:
    void TearDown() override
    {
        // Opened before the wait, or a search still held would keep the queue busy until the
        // ceiling.
        locator->releaseAll();
        BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs);
        AppModelTest::TearDown();
    }

    AppModel::Services services()
    {
        AppModel::Services s;
        auto l = locator;
        auto b = bundled;
        // Reads the shared list at each call, so a test can fill it in after the services are
        // installed.
        s.bundledCodexCandidates = [b] { return *b; };
        // Just the listed copies count as executable, whatever is on the machine's disk.
        s.isExecutableFile = [b](const QString &path) { return b->contains(path); };
        s.locateCodex = [l](const std::optional<QString> &overridePath) { return l->locate(overridePath); };
        s.codexVersion = [l](const QString &) { return l->probe(); };
        s.fetchModels = [](bool) -> QCoro::Task<BrenvaldiumAPI::FetchModelsResult> { co_return {}; };
        return s;
    }

    // Lets finished searches report.
    static void drain()
    {
        // The queue is waited for first, so the results are already posted when events run;
        // several rounds follow because handling one event may post another.
        BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs);
        for (int i = 0; i < 4; ++i)
            QCoreApplication::processEvents();
    }

    std::shared_ptr<FakeLocator> locator = std::make_shared<FakeLocator>();
    // Executable copies shipped with the application.
    std::shared_ptr<QStringList> bundled = std::make_shared<QStringList>();
    // Must stay below locator and bundled, which services() copies while the members are being
    // initialised.
    AppModel::ScopedServices scopedServices{services()};
};

// Checking is also the status before a first search; it does not mean that a search found nothing,
// which is unavailable.
TEST_F(AppModelRuntimeTest, FreshModelIsCheckingWithoutAgent)
{
    auto app = makeModel();
    EXPECT_EQ(app->runtimeStatus(), Status::checking);
    EXPECT_EQ(app->resolvedCodexPath(), std::nullopt);
    EXPECT_EQ(app->codexVersion(), std::nullopt);
    EXPECT_FALSE(app->codexAvailable());
}

TEST_F(AppModelRuntimeTest, OnlyTheNewestSearchIsAppliedWhateverOrderTheyFinish)
{
    auto app = makeModel();
    locator->found = {{"/old", QStringLiteral("/found/old")}, {"/new", QStringLiteral("/found/new")}};
    locator->hold(QStringLiteral("/old"));
    locator->hold(QStringLiteral("/new"));

    app->setCodexPathOverride(QStringLiteral("/old"));
    app->resolveCodex();
    app->setCodexPathOverride(QStringLiteral("/new"));
    app->resolveCodex();
    // Both searches have to be blocked inside the locator before one is released, otherwise they
    // would not overlap.
    ASSERT_TRUE(waitUntil([&] { return locator->askedSoFar().size() == 2; }));

    locator->release(QStringLiteral("/new"));
    ASSERT_TRUE(waitUntil([&] { return app->runtimeStatus() == Status::ready; }));
    EXPECT_EQ(app->resolvedCodexPath(), QStringLiteral("/found/new"));

    locator->release(QStringLiteral("/old"));
    // Gives the older result time to arrive. Without it the check below could pass just because
    // that result was still on its way.
    drain();
    EXPECT_EQ(app->resolvedCodexPath(), QStringLiteral("/found/new"));
    EXPECT_EQ(app->codexVersion(), QStringLiteral("codex-cli 1.2.3"));
    EXPECT_TRUE(app->codexAvailable());
}

TEST_F(AppModelRuntimeTest, ShippedCopyIsReadyAtOnceAndItsVersionFollows)
{
    *bundled = QStringList{"/app/runtime/codex", "/app/agent/codex"};
    // Holds back the version probe, so the state between finding the copy and knowing its version
    // can be seen.
    locator->versionGate = std::make_shared<QSemaphore>();
    auto app = makeModel();

    app->resolveCodex();
    // Ready within the call, with no event loop turn: the first shipped copy is taken without
    // asking the locator.
    EXPECT_EQ(app->runtimeStatus(), Status::ready);
    EXPECT_EQ(app->resolvedCodexPath(), QStringLiteral("/app/runtime/codex"));
    EXPECT_EQ(app->codexVersion(), std::nullopt);
    EXPECT_TRUE(locator->askedSoFar().isEmpty());

    locator->versionGate->release();
    ASSERT_TRUE(waitUntil([&] { return app->codexVersion().has_value(); }));
    EXPECT_EQ(app->codexVersion(), QStringLiteral("codex-cli 1.2.3"));

    // An override is tried before any shipped copy, exactly as stored.
    locator->versionGate.reset();
    // The spaces around the path would be lost if it were trimmed, and the locator would then find
    // no answer.
    locator->found = {{" /custom/codex ", QStringLiteral(" /custom/codex ")}};
    app->setCodexPathOverride(QStringLiteral(" /custom/codex "));
    EXPECT_EQ(app->runtimeStatus(), Status::ready); // the setting alone starts nothing
    app->resolveCodex();
    EXPECT_EQ(app->runtimeStatus(), Status::checking);
    EXPECT_FALSE(app->codexAvailable());
    ASSERT_TRUE(waitUntil([&] { return app->runtimeStatus() == Status::ready; }));
    EXPECT_EQ(app->resolvedCodexPath(), QStringLiteral(" /custom/codex "));
    EXPECT_EQ(locator->askedSoFar(), QStringList{" /custom/codex "});
}

TEST_F(AppModelRuntimeTest, NothingFoundIsUnavailableAndClearsTheOldAgent)
{
    auto app = makeModel();
    locator->found = {{"", QStringLiteral("/usr/local/bin/codex")}};
    app->resolveCodex();
    ASSERT_TRUE(waitUntil([&] { return app->runtimeStatus() == Status::ready; }));

    // The next search comes back empty, and the path and version from the first must go with it.
    locator->found.clear();
    app->resolveCodex();
    ASSERT_TRUE(waitUntil([&] { return app->runtimeStatus() == Status::unavailable; }));
    EXPECT_EQ(app->resolvedCodexPath(), std::nullopt);
    EXPECT_EQ(app->codexVersion(), std::nullopt);
    EXPECT_FALSE(app->codexAvailable());
}

TEST_F(AppModelRuntimeTest, SearchesBeyondTheLimitWaitAndOnlyTheNewestWaiterRuns)
{
    auto app = makeModel();
    for (const char *path : {"/a", "/b"})
        locator->hold(QString::fromLatin1(path));
    // Just /d has an answer, so a ready status below can come from no other search.
    locator->found = {{"/d", QStringLiteral("/found/d")}};

    // Two searches run at a time. /a and /b take both places, /c waits, and /d then takes /c's
    // place as the waiter.
    for (const char *path : {"/a", "/b", "/c", "/d"}) {
        app->setCodexPathOverride(QString::fromLatin1(path));
        app->resolveCodex();
    }
    ASSERT_TRUE(waitUntil([&] { return locator->askedSoFar().size() == 2; }));
    EXPECT_EQ(app->runtimeStatus(), Status::checking);

    // Frees one place, which goes to /d.
    locator->release(QStringLiteral("/a"));
    ASSERT_TRUE(waitUntil([&] { return app->runtimeStatus() == Status::ready; }));
    EXPECT_EQ(app->resolvedCodexPath(), QStringLiteral("/found/d"));
    locator->release(QStringLiteral("/b"));
    drain();
    QStringList asked = locator->askedSoFar();
    asked.sort(); // the first two start together
    // /c is missing: it was replaced while waiting and was not looked up at all.
    EXPECT_EQ(asked, (QStringList{"/a", "/b", "/d"}));
    EXPECT_EQ(app->resolvedCodexPath(), QStringLiteral("/found/d"));
}

TEST_F(AppModelRuntimeTest, ResultArrivingAfterTheModelIsGoneIsDropped)
{
    locator->hold(QString());
    auto app = makeModel();
    app->resolveCodex();
    ASSERT_TRUE(waitUntil([&] { return locator->askedSoFar().size() == 1; }));
    // Destroys the model while its search is still blocked on a worker thread.
    app.reset();
    locator->release(QString());
    drain(); // must not touch the destroyed model
}

} // namespace
