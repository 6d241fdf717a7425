#pragma once

#include "AppModelTest.h"
#include "ChatSessionTestSupport.h"

#include "core/BlockingWork.h"
#include "services/git/Worktree.h"
#include "state/ArenaController.h"
#include "support/FakeAgent.h"
#include "support/RepositoryLockHolder.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quelvar::test {

inline BrenvaldiumModel catalogModel(const QString &id, std::optional<qint64> window = std::nullopt)
{
    BrenvaldiumModel model;
    model.id = id;
    model.maxInputTokens = window;
    return model;
}

inline QList<BrenvaldiumModel> catalogOf(const QStringList &ids)
{
    QList<BrenvaldiumModel> out;
    for (const QString &id : ids)
        out.append(catalogModel(id));
    return out;
}

inline void writeFileIn(const QString &folder, const QString &relative, const QByteArray &content)
{
    QFile f(QDir(folder).filePath(relative));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(content);
}

// Holds the serial prompt queue until released, so a test can act while a
// Git job waits behind it.
class PromptQueueBlocker {
public:
    PromptQueueBlocker() : m_state(std::make_shared<State>())
    {
        BlockingWork::promptQueue()->start([state = m_state] {
            std::unique_lock lock(state->mutex);
            state->started = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
        });
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait(lock, [this] { return m_state->started; });
    }
    ~PromptQueueBlocker() { release(); }
    PromptQueueBlocker(const PromptQueueBlocker &) = delete;
    PromptQueueBlocker &operator=(const PromptQueueBlocker &) = delete;

    void release()
    {
        std::lock_guard lock(m_state->mutex);
        m_state->released = true;
        m_state->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool started = false;
        bool released = false;
    };
    std::shared_ptr<State> m_state;
};

// An application model with a key, a ready fake agent and a catalog, a
// parent session in a real repository, and the arena under test.
class ArenaTest : public AppModelTest {
protected:
    ArenaTest() : key(AppModel::apiKeyVariable, QByteArray("bv-arena-key")) {}

    void SetUp() override
    {
        app = makeModel();
        app->setResolvedCodexPath(FakeAgent::executable());
        app->setRuntimeStatus(AppModel::RuntimeStatus::ready);
        app->setModels(catalogOf({QStringLiteral("a/m1"), QStringLiteral("b/m2"), QStringLiteral("c/m3")}));
        parent = makeParent(repo.path());
    }

    void TearDown() override
    {
        arena.reset();
        settleGit();
        drainBackgroundWork();
        AppModelTest::TearDown();
    }

    // A listed session on `folder`, on model a/m1 with the exec engine.
    std::shared_ptr<ChatSession> makeParent(const QString &folder)
    {
        std::shared_ptr<ChatSession> session = app->createSession(repositoryAt(folder), false, false);
        session->setModelID(QStringLiteral("a/m1"));
        session->setEngineKind(EngineKind::exec);
        return session;
    }

    ArenaController &open(ArenaMode mode)
    {
        arena = std::make_unique<ArenaController>(*app, parent, mode);
        arena->setUpSessions();
        return *arena;
    }
    // Opens an isolated arena and waits for both worktrees.
    ArenaController &openIsolated()
    {
        ArenaController &a = open(ArenaMode::isolatedWorktrees);
        EXPECT_TRUE(waitUntil([&] { return a.left() && a.right(); }, quelvar::test::waitCeilingMs));
        return a;
    }

    // Lets queued Git work and its results finish.
    static void settleGit()
    {
        for (int round = 0; round < 3; ++round) {
            ArenaController::worktreeQueue()->waitForDone(quelvar::test::waitCeilingMs);
            BlockingWork::promptQueue()->waitForDone(quelvar::test::waitCeilingMs);
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

    // The environment changes only while no background job could be
    // starting a process (which reads the environment).
    void quiesce()
    {
        settleGit();
        drainBackgroundWork();
    }
    void setScenario(const QByteArray &json)
    {
        quiesce();
        fake.setScenario(json);
    }

    // Sends `text` through the arena's composer and waits until every
    // competitor is idle again.
    bool race(const QString &text)
    {
        arena->setDraft(text);
        arena->sendAll();
        return waitUntil(
            [&] { return arena->hasRaceStarted() && !arena->anySessionRunning(); }, quelvar::test::waitCeilingMs);
    }

    // `git worktree list` entries of `folder`.
    static int worktreeCount(const QString &folder)
    {
        return gitIn(folder, {QStringLiteral("worktree"), QStringLiteral("list"), QStringLiteral("--porcelain")})
            .count(QStringLiteral("worktree "));
    }
    static QStringList managedBranches(const QString &folder)
    {
        return gitIn(folder, {QStringLiteral("branch"), QStringLiteral("--list"), QStringLiteral("brenvaldium/*"),
                              QStringLiteral("--format=%(refname:short)")})
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    static QStringList worktreeFolders()
    {
        return QDir(GitService::worktreesBase()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    // Nothing of any arena is left in `folder` or the worktrees folder.
    static void expectNoArenaLeft(const QString &folder)
    {
        EXPECT_EQ(worktreeCount(folder), 1);
        EXPECT_EQ(managedBranches(folder), QStringList());
        EXPECT_EQ(worktreeFolders(), QStringList());
    }

    ScopedEnv key;
    FakeAgent fake;
    TempGitRepo repo;
    std::unique_ptr<AppModel> app;
    std::shared_ptr<ChatSession> parent;
    std::unique_ptr<ArenaController> arena;
};

} // namespace quelvar::test
