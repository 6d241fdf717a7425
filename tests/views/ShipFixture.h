#pragma once

#include "core/BlockingWork.h"
#include "core/Repository.h"
#include "core/UserDefaults.h"
#include "services/GitHubCLI.h"
#include "services/git/Ship.h"
#include "state/ChatSession.h"
#include "support/ScopedEnv.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"
#include "views/ship/ShipCenterModel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace quelvar::test {

// Holds a job on a worker thread until the test lets it go.
class Gate {
public:
    void wait()
    {
        ++m_waiting;
        m_open.acquire();
    }
    void open() { m_open.release(); }
    int waiting() const { return m_waiting; }

private:
    QSemaphore m_open;
    std::atomic<int> m_waiting{0};
};

namespace detail {
inline QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done)
{
    co_await std::move(task);
    *done = true;
}
} // namespace detail

// Runs the event loop until `task` has ended; false on time-out.
inline bool settle(QCoro::Task<> task, int timeoutMs = 30000)
{
    auto done = std::make_shared<bool>(false);
    detail::markDone(std::move(task), done);
    return waitUntil([&] { return *done; }, timeoutMs);
}

// A session on a real repository on branch "main" with one commit, a bare
// repository beside it to use as its remote, the fake `gh` in a folder of its
// own, and a ship center model whose outside world is Git, that `gh` (or
// none), and recorders for opened addresses and telemetry events.
class ShipFixture : public ::testing::Test {
protected:
    ShipFixture()
    {
        QDir().mkpath(ghFolder());
        const QString target = QDir(ghFolder()).filePath(QStringLiteral("gh"));
        EXPECT_TRUE(QFile::copy(QStringLiteral(QUELVAR_TEST_SOURCE_DIR "/tests/fakes/gh/gh"), target));
        QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        Repository r;
        r.id = QUuid::fromString(QStringLiteral("{0A1B2C3D-0000-4000-8000-000000000047}"));
        r.path = repo.path();
        r.name = QStringLiteral("quelvar");
        session = std::make_unique<ChatSession>(r, QStringLiteral("vendor/model-1"), SandboxMode::workspaceWrite,
                                                WireAPI::providerDefault, ApprovalPolicy::onRequest,
                                                EngineKind::exec, std::nullopt);
        session->setTitle(QStringLiteral("Tidy the parser"));
        session->onPersist = [this] { ++saves; };
    }
    ~ShipFixture() override
    {
        session->shutdown();
        session.reset();
        drain();
    }

    // Lets background Git work finish and hop back.
    static void drain()
    {
        for (int round = 0; round < 3; ++round) {
            BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs);
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

    QString ghFolder() const { return QDir(scratch.path()).filePath(QStringLiteral("bin")); }
    QString recordFolder() const { return QDir(scratch.path()).filePath(QStringLiteral("record")); }

    // Where `gh` is looked for: the fake's folder, or nowhere.
    GitHubService::Places ghPlaces() const
    {
        return {{}, ghAvailable ? ghFolder() : QDir(scratch.path()).filePath(QStringLiteral("none"))};
    }

    // Git and the fake `gh` as the application runs them, plus recorders.
    ShipCenterModel::Services services()
    {
        ShipCenterModel::Services s = ShipCenterModel::Services::live();
        s.readiness = [this](const QString &folder) {
            if (readinessGate)
                readinessGate->wait();
            return GitService::shipReadiness(folder, ghPlaces());
        };
        s.commitAll = [this](const QString &folder, const QString &message) {
            if (actionGate)
                actionGate->wait();
            return GitService::commitAll(folder, message);
        };
        s.pushCurrentBranch = [this](const QString &folder) {
            if (actionGate)
                actionGate->wait();
            return GitService::pushCurrentBranch(folder);
        };
        s.createPullRequest = [this](const QString &folder, const QString &title, const QString &body, bool draft) {
            if (actionGate)
                actionGate->wait();
            return GitHubService::createPullRequest(folder, title, body, draft, ghPlaces());
        };
        s.openURL = [this](const QUrl &url) { opened.push_back(url); };
        s.record = [this](ReliabilityTelemetry::EventName name) { events.push_back(name); };
        return s;
    }

    void enableTelemetry() { openUserDefaults()->setValue(QLatin1String(ReliabilityTelemetry::enabledKey), true); }

    // Adds the bare repository as "origin"; with `push`, pushes main to it
    // and makes it the upstream.
    void addRemote(bool push)
    {
        repo.git({QStringLiteral("remote"), QStringLiteral("add"), QStringLiteral("origin"), remote.path()});
        if (push)
            repo.git({QStringLiteral("push"), QStringLiteral("-q"), QStringLiteral("-u"), QStringLiteral("origin"),
                      QStringLiteral("main")});
    }

    void setReviewState(SessionWorkState::ReviewState state)
    {
        session->mutateWorkState([state](SessionWorkState &s) { s.reviewState = state; });
    }

    // The last commit's subject in `repository`.
    static QString subject(const TempGitRepo &repository, const QString &ref = QStringLiteral("HEAD"))
    {
        return repository.git({QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%s"), ref})
            .trimmed();
    }

    ScratchHome home;
    QTemporaryDir scratch;
    TempGitRepo repo;
    TempGitRepo remote = TempGitRepo::bare();
    std::unique_ptr<ChatSession> session;
    bool ghAvailable = true;
    // Set before the model starts work and kept until that work ended: the
    // worker threads read them.
    std::shared_ptr<Gate> readinessGate;
    std::shared_ptr<Gate> actionGate;
    std::vector<QUrl> opened;
    std::vector<ReliabilityTelemetry::EventName> events;
    int saves = 0;
    ScopedEnv ghRecord{"FAKE_GH_RECORD", QDir(scratch.path()).filePath(QStringLiteral("record")).toLocal8Bit()};
};

} // namespace quelvar::test
