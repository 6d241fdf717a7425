/*
 * Runs an AppModel against recording fakes, so that a test can drive it and then read back what it
 * asked of storage, the notifier, the folder picker and the startup and quit hooks. The fixture
 * and the ports share ownership of those fakes and logs, which keeps the records readable after a
 * model is gone. Storage entries carry the manual clock's time, so a test can check when a save
 * happened as well as that it did. To change a port, take ports(), replace the field and pass the
 * result to makeModel().
 */
#pragma once

#include "core/Clock.h"
#include "core/UserDefaults.h"
#include "services/SessionStore.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "support/ScopedEnv.h"
#include "support/ScratchHome.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quelvar::test {

// What the model handed to storage, in order, with the manual clock's time.
struct StorageCall {
    // waitIdle is logged among the writes, so its position shows which of them came before the
    // wait.
    enum class Kind { save, order, remove, outputs, saveAll, waitIdle };
    Kind kind;
    std::chrono::milliseconds at;
    QList<QUuid> ids;      // order, saveAll: the ids; save, remove, outputs: one id
    QStringList titles;    // save, saveAll: the saved titles
};

class RecordingStorage final : public SessionStorage {
public:
    explicit RecordingStorage(const Clock *clock) : m_clock(clock) {}

    // Fill this before the model loads; a later change is seen only by another load().
    QList<SessionSnapshot> stored; // what load() answers

    QList<SessionSnapshot> load() override { return stored; }
    void saveSession(const SessionSnapshot &s) override
    {
        calls.push_back({StorageCall::Kind::save, m_clock->monotonic(), {s.id}, {s.title}});
        // Whole snapshots are kept for single saves only; saveAll() leaves just ids and titles in
        // the log.
        snapshots.push_back(s);
    }
    void saveOrder(const QList<QUuid> &ids) override
    {
        calls.push_back({StorageCall::Kind::order, m_clock->monotonic(), ids, {}});
    }
    void deleteSession(const QUuid &id) override
    {
        calls.push_back({StorageCall::Kind::remove, m_clock->monotonic(), {id}, {}});
    }
    void deleteOutputs(const QUuid &id) override
    {
        calls.push_back({StorageCall::Kind::outputs, m_clock->monotonic(), {id}, {}});
    }
    void saveAll(const QList<SessionSnapshot> &list) override
    {
        // One entry stands for the whole list, even an empty one. Both lists are filled in the
        // same loop, so index i names the same session in each.
        StorageCall call{StorageCall::Kind::saveAll, m_clock->monotonic(), {}, {}};
        for (const SessionSnapshot &s : list) {
            call.ids.push_back(s.id);
            call.titles.push_back(s.title);
        }
        calls.push_back(call);
    }
    void waitUntilIdle() override { calls.push_back({StorageCall::Kind::waitIdle, m_clock->monotonic(), {}, {}}); }

    // Times (ms) of the saves of one session.
    std::vector<qint64> saveTimes(const QUuid &id) const
    {
        // A session saved at 0 ms and again at 500 ms gives {0, 500}, one never saved an empty
        // vector. A saveAll that includes the session is not counted.
        std::vector<qint64> out;
        for (const StorageCall &c : calls) {
            // The kind is tested first because front() needs a non-empty list: a save entry holds
            // one id, a waitIdle entry none.
            if (c.kind == StorageCall::Kind::save && c.ids.front() == id)
                out.push_back(c.at.count());
        }
        return out;
    }
    int count(StorageCall::Kind kind) const
    {
        return static_cast<int>(std::count_if(calls.begin(), calls.end(), [kind](const auto &c) { return c.kind == kind; }));
    }

    std::vector<StorageCall> calls;
    QList<SessionSnapshot> snapshots;

private:
    // Not owned. Every call but load() reads it, so the clock must outlive the last of them.
    const Clock *m_clock;
};

class FakeNotifier final : public TurnNotifier {
public:
    void start() override { ++starts; }
    void setOpenSessionHandler(std::function<void(const QUuid &)> handler) override { open = std::move(handler); }
    void turnFinished(const ChatSession &session, bool failed) override { finished.push_back({session.id(), failed}); }

    int starts = 0;
    // Empty until the model sets a handler; calling it before then throws std::bad_function_call.
    std::function<void(const QUuid &)> open;
    // Session id and whether the turn failed. The id is copied, so an entry stays valid after its
    // session is gone.
    std::vector<std::pair<QUuid, bool>> finished;
};

class FakeFolderPicker final : public FolderPicker {
public:
    std::optional<QString> answer;
    // Two entries per call: after two calls the prompts are at 0 and 2, the messages at 1 and 3.
    QStringList asked;
    std::optional<QString> chooseFolder(const QString &prompt, const QString &message) override
    {
        asked << prompt << message;
        return answer;
    }
};

class FakeCompanion final : public CompanionService {
public:
    FakeCompanion(bool enabled, int *starts) : m_enabled(enabled), m_starts(starts) {}
    bool isEnabled() const override { return m_enabled; }
    void start() override { ++*m_starts; }

private:
    bool m_enabled;
    // The test's own counter, readable after this object is destroyed; it must outlive the last
    // start().
    int *m_starts;
};

// A scratch home, a manual clock and recording fakes for every port. The
// call log is shared with the ports, which outlive nothing of the test.
class AppModelTest : public ::testing::Test {
protected:
    AppModelTest() : scopedClock(&clock), storage(std::make_shared<RecordingStorage>(&clock)) {}

    // Runs before any member is destroyed, so the scratch home and the clock still exist while
    // pending work finishes.
    void TearDown() override
    {
        SessionStore::waitUntilIdle();
        // Background Git work of the sessions must not outlive the folders.
        QCoreApplication::processEvents();
    }

    AppModelPorts ports()
    {
        AppModelPorts p;
        // The hooks capture copies of the shared pointers, not the fixture, so they own what they
        // write to.
        auto log = startupLog;
        p.runMigration = [log] { log->push_back(QStringLiteral("migration")); };
        p.startReliabilityMonitor = [log] { log->push_back(QStringLiteral("monitor")); };
        p.markCleanExit = [log] { log->push_back(QStringLiteral("cleanExit")); };
        p.setTelemetryEnabled = [log](bool on) { log->push_back(on ? QStringLiteral("telemetry:on") : QStringLiteral("telemetry:off")); };
        auto handlers = terminationHandlers;
        // Handlers are only stored; a test plays the quit by calling one. Models built later in
        // the same test append theirs, so back() is the newest.
        p.onTermination = [handlers](std::function<void()> h) { handlers->push_back(std::move(h)); };
        // The quit's Git work finishes however slow the machine.
        p.quitGitWaitMs = test::waitCeilingMs;
        p.storage = storage;
        p.notifier = notifier;
        p.folderPicker = picker;
        return p;
    }

    std::unique_ptr<AppModel> makeModel() { return std::make_unique<AppModel>(ports()); }
    std::unique_ptr<AppModel> makeModel(AppModelPorts p) { return std::make_unique<AppModel>(std::move(p)); }

    std::unique_ptr<QSettings> settings() const { return openUserDefaults(); }

    // Lets queued (immediate) saves run.
    static void settle()
    {
        // Work queued during one pass gets another. The number of passes is fixed, so this does
        // not wait for other threads.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    void advance(double secondsToPass)
    {
        // The clock moves first, so that saves falling due are queued by the time settle() runs.
        clock.advance(seconds(secondsToPass));
        settle();
    }

    ScratchHome home;
    // Must stay declared before scopedClock and storage, which take its address during
    // construction.
    ManualClock clock;
    ScopedClock scopedClock;
    std::shared_ptr<RecordingStorage> storage;
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    std::shared_ptr<FakeFolderPicker> picker = std::make_shared<FakeFolderPicker>();
    std::shared_ptr<QStringList> startupLog = std::make_shared<QStringList>();
    std::shared_ptr<std::vector<std::function<void()>>> terminationHandlers =
        std::make_shared<std::vector<std::function<void()>>>();
};

// A stored session of `repo`, titled `title`.
inline SessionSnapshot storedSession(const Repository &repo, const QString &title, double createdAt = 100.0)
{
    SessionSnapshot s;
    // A fresh id on each call keeps two sessions with the same title distinct. createdAt is the
    // same by default, so pass different values where order matters.
    s.id = QUuid::createUuid();
    s.title = title;
    s.repo = repo;
    s.modelID = QStringLiteral("m");
    s.createdAt = Timestamp(createdAt);
    return s;
}

} // namespace quelvar::test
