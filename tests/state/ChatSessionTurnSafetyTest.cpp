#include "ChatSessionRecoveryProbe.h"
#include "ChatSessionTestSupport.h"

#include "core/SessionInbox.h"
#include "support/FakeAgent.h"
#include "support/TempGitRepo.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

namespace quelvar {
namespace {

using test::entriesOf;
using test::FakeAgent;
using test::waitUntil;

class TurnSafety : public test::LiveSession {};

TEST_F(TurnSafety, AWritingTurnWithoutAGitIdentitySettlesItsReview)
{
    test::TempGitRepo repo;
    repo.write(QStringLiteral("README.md"), "uncommitted\n");
    test::NoGitIdentity fresh;
    fake.setScenario(QByteArray(R"({"exec": [{"out": {"type": "turn.started"}}, {"gate": "edited"},
                                             {"out": {"type": "turn.completed"}}]})"));
    ChatSession &s = make(EngineKind::exec, SandboxMode::workspaceWrite, repo.path());
    send(QStringLiteral("add a file"));
    ASSERT_TRUE(fake.waitForRuns(1));
    ASSERT_TRUE(s.workState().baselineSHA);
    repo.write(QStringLiteral("added.txt"), "by the agent\n");
    fake.openGate(QStringLiteral("edited"));

    ASSERT_TRUE(waitStatus(SessionStatus::idle));
    EXPECT_TRUE(waitUntil([&] { return s.changedFileCount() == 2; }));
    EXPECT_TRUE(waitUntil([&] { return s.inboxState() == SessionInboxState::readyToReview; }));
    EXPECT_EQ(s.workState().sessionChangeCount, 1);
    EXPECT_TRUE(entriesOf<ErrorEntry>(s).isEmpty());
}

} // namespace
} // namespace quelvar
