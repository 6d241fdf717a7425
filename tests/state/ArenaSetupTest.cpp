/*
 * Exercises how an arena gets its two competitor sessions: directly in read-only mode, or after a
 * background job has made two Git worktrees in isolated mode. Most tests open the arena through
 * the fixture, wait or settle the queued Git work, then compare the sessions with what Git reports
 * on disk. The model choice and session settings are checked on controllers that are built but
 * never set up, so those tests start no worktree job. Anything the controller should pick up, such
 * as the parent, the catalog or an edited checkout, has to be in place before it is opened or
 * built.
 */
#include "ArenaTestSupport.h"

#include "services/git/GitService.h"
#include "support/Wait.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quelvar {
namespace {

using test::ArenaTest;
using test::catalogModel;
using test::catalogOf;
using test::waitUntil;

using ArenaSetup = ArenaTest;

// There is no wait between opening and the first assertions: both sessions must already exist when
// setUpSessions() returns.
TEST_F(ArenaSetup, ReadOnlyGivesBothCompetitorsAtOnceAndMakesNoWorktree)
{
    ArenaController &a = open(ArenaMode::readOnly);
    ASSERT_TRUE(a.left());
    ASSERT_TRUE(a.right());
    EXPECT_EQ(a.mode(), ArenaMode::readOnly);
    EXPECT_FALSE(a.worktrees());
    EXPECT_EQ(a.left()->modelID(), QStringLiteral("a/m1"));
    EXPECT_EQ(a.right()->modelID(), QStringLiteral("b/m2"));
    for (const auto &s : {a.left(), a.right()}) {
        EXPECT_EQ(s->sandbox(), SandboxMode::readOnly);
        EXPECT_EQ(s->workingURL().toLocalFile(), repo.path());
    }
    EXPECT_TRUE(a.canSend());

    // Coming on screen again makes nothing new.
    const auto left = a.left();
    a.setUpSessions();
    EXPECT_EQ(a.left(), left);
    // A worktree job queued by mistake would run in the background, so the count means something
    // only once the queues are drained. The one entry expected is the main checkout itself.
    settleGit();
    EXPECT_EQ(worktreeCount(repo.path()), 1);
}

TEST_F(ArenaSetup, IsolatedStaysPreparingUntilBothWorktreesExist)
{
    // The relative path is what makes this scenario useful: each run writes the file below its own
    // working folder, so the place where it turns up shows where the agent worked.
    setScenario(QByteArray(R"({"exec": [
        {"out": {"type": "thread.started", "thread_id": "t-${pid}"}},
        {"writeFile": {"path": "notes/answer.txt", "text": "${prompt}"}},
        {"out": {"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}}}]})"));
    // The optional lets the lock be dropped halfway through the test. While it is held the
    // worktrees cannot be finished, which keeps the preparing state observable.
    std::optional<test::RepositoryLockHolder> hold(std::in_place, repo.path());
    ArenaController &a = open(ArenaMode::isolatedWorktrees);
    QSignalSpy leftSet(&a, &ArenaController::leftChanged);
    // Gives a result that was delivered too early the chance to arrive, so the checks below would
    // catch it.
    QCoreApplication::processEvents();
    EXPECT_FALSE(a.left());
    EXPECT_FALSE(a.right());
    EXPECT_FALSE(a.setupError());
    EXPECT_FALSE(a.canSend());
    hold.reset();

    ASSERT_TRUE(waitUntil([&] { return a.left() && a.right(); }, quelvar::test::waitCeilingMs));
    // The spy was connected after opening, so this counts the one change from no session to the
    // finished one. A placeholder session that was replaced later would give 2.
    EXPECT_EQ(leftSet.count(), 1);
    ASSERT_TRUE(a.worktrees());
    const GitService::ArenaWorktrees pair = *a.worktrees();
    EXPECT_EQ(pair.baseCommit, repo.head());
    // The main checkout plus one worktree for each competitor.
    EXPECT_EQ(worktreeCount(repo.path()), 3);
    const std::pair<std::shared_ptr<ChatSession>, GitService::ManagedWorktree> placed[] = {{a.left(), pair.left},
                                                                                         {a.right(), pair.right}};
    for (const auto &[session, worktree] : placed) {
        EXPECT_EQ(session->workingURL().toLocalFile(), worktree.path);
        EXPECT_EQ(session->branch(), worktree.branch);
        EXPECT_FALSE(session->workspacePreparationInProgress());
        EXPECT_EQ(session->sandbox(), SandboxMode::workspaceWrite);
    }
    EXPECT_TRUE(a.canSend());

    // The agents work in their worktrees; the checkout stays untouched.
    ASSERT_TRUE(race(QStringLiteral("write it down")));
    ASSERT_EQ(fake.runs().size(), 2);
    // A set, because the two runs may start in either order. It also fails if both ran in the same
    // folder, as it would then hold one entry.
    QSet<QString> folders;
    for (const test::FakeAgentRun &run : fake.runs())
        folders.insert(run.cwd);
    EXPECT_EQ(folders, (QSet<QString>{pair.left.path, pair.right.path}));
    EXPECT_EQ(fake.turnSandboxes(), QStringList(2, QStringLiteral("workspace-write")));
    EXPECT_EQ(test::gitIn(pair.left.path, {QStringLiteral("status"), QStringLiteral("--porcelain")}),
              QStringLiteral("?? notes/"));
    EXPECT_FALSE(QFileInfo::exists(repo.filePath(QStringLiteral("notes/answer.txt"))));

    a.setUpSessions();
    settleGit();
    EXPECT_EQ(worktreeCount(repo.path()), 3);
}

TEST_F(ArenaSetup, AChangedCheckoutEndsReadOnlyWithoutAMessage)
{
    // The edit has to come before opening, since it is the uncommitted change that makes the arena
    // drop from the requested isolated mode to read-only.
    repo.write(QStringLiteral("README.md"), "edited before the worktrees were made\n");
    ArenaController &a = open(ArenaMode::isolatedWorktrees);
    ASSERT_TRUE(waitUntil([&] { return a.left() && a.right(); }, quelvar::test::waitCeilingMs));
    EXPECT_EQ(a.mode(), ArenaMode::readOnly);
    EXPECT_FALSE(a.setupError());
    EXPECT_FALSE(a.worktrees());
    EXPECT_EQ(a.left()->sandbox(), SandboxMode::readOnly);
    settleGit();
    expectNoArenaLeft(repo.path());
}

TEST_F(ArenaSetup, AFolderWithoutRepositoryShowsTheErrorAndStillOpensReadOnly)
{
    QTemporaryDir plain;
    // Replaces the fixture's parent before open() hands it to the controller.
    parent = makeParent(plain.path());
    ArenaController &a = open(ArenaMode::isolatedWorktrees);
    ASSERT_TRUE(waitUntil([&] { return a.setupError().has_value(); }, quelvar::test::waitCeilingMs));
    EXPECT_EQ(a.setupError(), QString::fromUtf8(GitService::arenaText::needsRepository));
    EXPECT_FALSE(a.left());

    // The error state is not final: this call clears it and creates both sessions before it
    // returns, so no wait follows.
    a.openReadOnlyArena();
    EXPECT_FALSE(a.setupError());
    EXPECT_EQ(a.mode(), ArenaMode::readOnly);
    ASSERT_TRUE(a.left() && a.right());
    ASSERT_TRUE(race(QStringLiteral("what is here?")));
    ASSERT_EQ(fake.runs().size(), 2);
    EXPECT_EQ(fake.runs()[0].cwd, plain.path());
    EXPECT_EQ(fake.turnSandboxes(), QStringList(2, QStringLiteral("read-only")));
}

TEST_F(ArenaSetup, TearDownDuringPreparationLeavesNothingBehind)
{
    // The preparation either still waits in the queue when the arena goes,
    // or has finished with its result not yet applied.
    for (const bool finishedFirst : {false, true}) {
        SCOPED_TRACE(finishedFirst ? "finished, not applied" : "still queued");
        std::optional<test::RepositoryLockHolder> hold(std::in_place, repo.path());
        ArenaController &a = open(ArenaMode::isolatedWorktrees);
        if (finishedFirst) {
            hold.reset();
            // Blocking here lets the job finish on disk while its result stays undelivered,
            // because this thread runs no event loop meanwhile.
            ArenaController::worktreeQueue()->waitForDone(quelvar::test::waitCeilingMs); // no event is processed
            EXPECT_EQ(worktreeCount(repo.path()), 3);
        }
        a.tearDown();
        // In the queued round the lock is released only now, after the teardown, so the job meets
        // an arena that is already gone. In the finished round it was released earlier and this
        // does nothing.
        hold.reset();
        settleGit();
        EXPECT_FALSE(a.left());
        EXPECT_FALSE(a.worktrees());
        expectNoArenaLeft(repo.path());
        // Ends the controller's life, and with it the reference `a`, before the next round. That
        // round's count of 3 also relies on this one having left only the main checkout.
        arena.reset();
    }
}

TEST_F(ArenaSetup, DefaultModelPrefersAnotherProvider)
{
    struct Case {
        const char *name;
        QList<BrenvaldiumModel> catalog;
        QString parentModel;
        QSet<QString> excluding;
        QString expected;
    };
    // The id has no provider prefix, so only ownedBy ties this model to "a". Listed first in its
    // case, it would be chosen over b/m2 if the provider were read from the id alone.
    BrenvaldiumModel owned = catalogModel(QStringLiteral("m9"));
    owned.ownedBy = QStringLiteral("a");
    // Excluded ids also mark their providers as taken. With a/m1 and b/m3 excluded, a/m2 and b/m4
    // are passed over for c/m5; without c/m5 and b/m4, the first id not excluded wins, a/m2. When
    // every id is excluded, the parent's model is repeated.
    const Case cases[] = {
        {"another provider", catalogOf({"a/m1", "a/m2", "b/m3"}), "a/m1", {"a/m1"}, "b/m3"},
        {"same provider only", catalogOf({"a/m1", "a/m2"}), "a/m1", {"a/m1"}, "a/m2"},
        {"the parent's alone", catalogOf({"a/m1"}), "a/m1", {"a/m1"}, "a/m1"},
        {"empty catalog", {}, "a/m1", {"a/m1"}, "a/m1"},
        {"parent not in the catalog", catalogOf({"a/m1", "b/m2"}), "z/gone", {"z/gone"}, "a/m1"},
        {"owner-less ids share a provider", catalogOf({"x", "y", "b/m2"}), "x", {"x"}, "b/m2"},
        {"owner-less ids, nothing else", catalogOf({"x", "y"}), "x", {"x"}, "y"},
        {"owner counts, not the id", {owned, catalogModel("a/m1"), catalogModel("b/m2")}, "a/m1", {"a/m1"}, "b/m2"},
        {"third avoids both", catalogOf({"a/m1", "a/m2", "b/m3", "b/m4", "c/m5"}), "a/m1", {"a/m1", "b/m3"}, "c/m5"},
        {"third on a taken provider", catalogOf({"a/m1", "a/m2", "b/m3"}), "a/m1", {"a/m1", "b/m3"}, "a/m2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        app->setModels(c.catalog);
        parent->setModelID(c.parentModel);
        ArenaController a(*app, parent, ArenaMode::readOnly);
        EXPECT_EQ(a.defaultModel(c.excluding), c.expected);
    }
}

TEST_F(ArenaSetup, CompetitorsTakeThePolicyButNeverTheSandboxOfTheParent)
{
    app->setModels({catalogModel(QStringLiteral("a/m1"), 200000), catalogModel(QStringLiteral("b/m2"))});
    // Differs from both sandboxes expected below, so a value copied from the parent would show in
    // either mode. The engine kind likewise differs from the exec that makeParent() sets.
    parent->setSandbox(SandboxMode::dangerFullAccess);
    parent->setWireAPI(WireAPI::chat);
    parent->setEngineKind(EngineKind::appServer);
    struct Case {
        ApprovalPolicy policy;
        TrustProfile trust;
    };
    // Only the policy is set on the parent; the trust profile is expected to follow from it, and
    // to be the same under both sandboxes.
    const Case cases[] = {{ApprovalPolicy::never, TrustProfile::trustedProject},
                          {ApprovalPolicy::onFailure, TrustProfile::balanced},
                          {ApprovalPolicy::untrusted, TrustProfile::safe}};
    for (const Case &c : cases) {
        parent->setApprovalPolicy(c.policy);
        ArenaController a(*app, parent, ArenaMode::readOnly);
        // The mode passed to makeSession() decides the sandbox, not the mode of the controller,
        // which is read-only throughout.
        for (const ArenaMode mode : {ArenaMode::isolatedWorktrees, ArenaMode::readOnly}) {
            const auto s = a.makeSession(QStringLiteral("a/m1"), mode);
            EXPECT_EQ(s->sandbox(), mode == ArenaMode::readOnly ? SandboxMode::readOnly : SandboxMode::workspaceWrite);
            EXPECT_EQ(s->approvalPolicy(), c.policy);
            EXPECT_EQ(s->trustProfile(), c.trust);
            EXPECT_EQ(s->wireAPI(), WireAPI::chat);
            EXPECT_EQ(s->engineKind(), EngineKind::appServer);
            EXPECT_EQ(s->repo(), parent->repo());
            EXPECT_NE(s->id(), parent->id());
            // A new session comes without callbacks, neither the parent's nor the arena's.
            EXPECT_FALSE(s->onPersist || s->onTurnFinished || s->onCapacityFailure);
        }
    }
    ArenaController a(*app, parent, ArenaMode::readOnly);
    EXPECT_EQ(a.makeSession(QStringLiteral("a/m1"), ArenaMode::readOnly)->advertisedContextWindow(), 200000);
    // A listed model without a window and an id missing from the catalog both give no value,
    // rather than zero or another model's window.
    EXPECT_EQ(a.makeSession(QStringLiteral("b/m2"), ArenaMode::readOnly)->advertisedContextWindow(), std::nullopt);
    EXPECT_EQ(a.makeSession(QStringLiteral("z/unknown"), ArenaMode::readOnly)->advertisedContextWindow(),
              std::nullopt);
}

TEST_F(ArenaSetup, TheRepositoryFolderIsTheParentsEvenInItsOwnWorktree)
{
    // The path is set before opening, so a controller that preferred the parent's worktree would
    // report this folder instead of the repository.
    parent->setWorktreePath(QStringLiteral("/somewhere/else"));
    ArenaController &a = openIsolated();
    EXPECT_EQ(a.repositoryFolder(), repo.path());
    EXPECT_EQ(a.worktrees()->baseCommit, repo.head());
}

} // namespace
} // namespace quelvar
