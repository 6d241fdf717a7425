#pragma once

#include "core/BlockingWork.h"
#include "core/Clock.h"
#include "core/Repository.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QString>

#include <memory>

namespace quelvar::test {

inline Repository repositoryAt(const QString &path, const QString &name = QStringLiteral("demo"))
{
    Repository repo;
    repo.id = QUuid::fromString(QStringLiteral("{11111111-2222-3333-4444-555555555555}"));
    repo.path = path;
    repo.name = name;
    repo.addedAt = Timestamp(1000.0);
    repo.lastOpenedAt = Timestamp(2000.0);
    return repo;
}

// Lets every background Git read of the sessions come back and end, so no
// coroutine is left waiting when the test process exits.
inline void drainBackgroundWork()
{
    for (int round = 0; round < 3; ++round) {
        BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs);
        AppModel::worktreeRemovalQueue()->waitForDone(quelvar::test::waitCeilingMs);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// A fresh session on a folder that does not exist (its background Git read
// finds nothing), counting the saves it asks for.
struct SessionHarness {
    explicit SessionHarness(ApprovalPolicy policy = ApprovalPolicy::onRequest,
                            SandboxMode sandbox = SandboxMode::workspaceWrite,
                            const QString &path = QStringLiteral("/nonexistent/quelvar-test-repo"))
        : session(std::make_unique<ChatSession>(repositoryAt(path), QStringLiteral("brenvaldium/coder-large"),
                                                sandbox, WireAPI::providerDefault, policy, EngineKind::appServer,
                                                std::optional<qint64>(200000)))
    {
        session->onPersist = [this] { ++persists; };
    }
    ~SessionHarness()
    {
        session.reset();
        drainBackgroundWork();
    }
    SessionHarness(const SessionHarness &) = delete;
    SessionHarness &operator=(const SessionHarness &) = delete;

    std::unique_ptr<ChatSession> session;
    int persists = 0;
};

} // namespace quelvar::test
