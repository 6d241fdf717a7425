#include "ArenaTestSupport.h"

#include "services/Diagnostics.h"
#include "services/agent/CodexAppServerEngine.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quelvar {
namespace {

using test::ArenaTest;
using test::FakeAgentRun;
using test::gitIn;
using test::TempGitRepo;
using test::waitUntil;

// Every exec turn waits on the gate "go" once it has started.
const QByteArray kGatedTurn = R"({"exec": [
    {"out": {"type": "thread.started", "thread_id": "t-${pid}"}},
    {"out": {"type": "turn.started"}},
    {"gate": "go"},
    {"out": {"type": "item.completed", "item": {"id": "i1", "type": "agent_message", "text": "done"}}},
    {"out": {"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}}}]})";

using ArenaRace = ArenaTest;

TEST_F(ArenaRace, OnePromptReachesEveryCompetitorAtOnce)
{
    setScenario(kGatedTurn);
    ArenaController &a = openIsolated();
    a.addThirdCompetitor();
    ASSERT_TRUE(waitUntil([&] { return a.third() != nullptr; }, quelvar::test::waitCeilingMs));

    // Blanks are not sent and stay in the composer.
    a.setDraft(QStringLiteral("  \n\t "));
    a.sendAll();
    EXPECT_EQ(a.draft(), QStringLiteral("  \n\t "));
    EXPECT_FALSE(a.hasRaceStarted());

    QSignalSpy conditions(&a, &ArenaController::conditionsChanged);
    a.setDraft(QStringLiteral("  fix the bug \n"));
    a.sendAll();
    EXPECT_EQ(a.draft(), QString());
    EXPECT_TRUE(a.anySessionRunning());
    EXPECT_GE(conditions.count(), 1);
    EXPECT_FALSE(a.canToggleThird());
    EXPECT_FALSE(a.canChooseResult());
    // All three agents are under way before any may finish.
    ASSERT_TRUE(fake.waitForRuns(3));
    EXPECT_TRUE(a.left()->status() == SessionStatus::running && a.right()->status() == SessionStatus::running &&
                a.third()->status() == SessionStatus::running);
    fake.openGate(QStringLiteral("go"));
    ASSERT_TRUE(waitUntil([&] { return !a.anySessionRunning(); }, quelvar::test::waitCeilingMs));

    QSet<QString> folders;
    for (const FakeAgentRun &run : fake.runs()) {
        EXPECT_EQ(run.stdinText, QStringLiteral("fix the bug"));
        folders.insert(run.cwd);
    }
    EXPECT_EQ(folders, (QSet<QString>{a.worktrees()->left.path, a.worktrees()->right.path, a.thirdWorktree()->path}));
    // The race stays started once every turn has ended.
    EXPECT_TRUE(a.hasRaceStarted());
    EXPECT_TRUE(a.canChooseResult());
    EXPECT_TRUE(a.canToggleThird()); // removal, after confirmation
}

TEST_F(ArenaRace, NothingIsSentWithoutAgentOrKey)
{
    ArenaController &a = open(ArenaMode::readOnly);
    const auto expectNothingSent = [&] {
        EXPECT_FALSE(a.canSend());
        a.setDraft(QStringLiteral("hello"));
        a.sendAll();
        EXPECT_EQ(a.draft(), QStringLiteral("hello"));
        EXPECT_FALSE(a.hasRaceStarted());
    };
    QSignalSpy conditions(&a, &ArenaController::conditionsChanged);
    app->setResolvedCodexPath(std::nullopt);
    EXPECT_EQ(conditions.count(), 1);
    expectNothingSent();
    app->setResolvedCodexPath(test::FakeAgent::executable());
    EXPECT_EQ(conditions.count(), 2);
    EXPECT_TRUE(a.canSend());

    quiesce();
    {
        test::ScopedEnv noKey(AppModel::apiKeyVariable, std::nullopt);
        app->signOut();
        expectNothingSent();
        quiesce();
    }
    EXPECT_EQ(fake.runs().size(), 0);
}

TEST_F(ArenaRace, StopAllEndsEveryAgent)
{
    setScenario(kGatedTurn);
    ArenaController &a = open(ArenaMode::readOnly);
    a.setDraft(QStringLiteral("go on"));
    a.sendAll();
    ASSERT_TRUE(fake.waitForRuns(2));
    a.stopAll();
    EXPECT_FALSE(a.anySessionRunning());
    ASSERT_TRUE(fake.waitForSigterm(2));
    for (const FakeAgentRun &run : fake.runs())
        EXPECT_TRUE(waitUntil([&] { return !run.process().alive(); }));
}

TEST_F(ArenaRace, AThirdCompetitorJoinsOnlyBeforeTheRace)
{
    app->setModels(test::catalogOf({"a/m1", "a/m2", "b/m3", "c/m4"}));

    // Read-only: at once, on a provider neither other competitor uses.
    {
        ArenaController &a = open(ArenaMode::readOnly);
        a.toggleThirdCompetitor();
        ASSERT_TRUE(a.third());
        EXPECT_EQ(a.third()->modelID(), QStringLiteral("c/m4"));
        EXPECT_EQ(a.third()->sandbox(), SandboxMode::readOnly);
        a.toggleThirdCompetitor(); // before the race: removed at once
        EXPECT_FALSE(a.third());
        EXPECT_FALSE(a.showRemoveThirdConfirmation());
    }

    // Isolated: adding until its worktree exists; sending waits.
    ArenaController &a = openIsolated();
    a.right()->setModelID(QStringLiteral("a/m2"));
    std::optional<test::RepositoryLockHolder> hold(std::in_place, repo.path());
    a.toggleThirdCompetitor();
    EXPECT_TRUE(a.addingThird());
    EXPECT_FALSE(a.third());
    EXPECT_FALSE(a.canSend());
    EXPECT_FALSE(a.canToggleThird());
    hold.reset();
    ASSERT_TRUE(waitUntil([&] { return a.third() != nullptr; }, quelvar::test::waitCeilingMs));
    EXPECT_FALSE(a.addingThird());
    EXPECT_EQ(a.third()->modelID(), QStringLiteral("b/m3"));
    ASSERT_TRUE(a.thirdWorktree());
    EXPECT_EQ(a.third()->workingURL().toLocalFile(), a.thirdWorktree()->path);
    EXPECT_EQ(a.third()->branch(), a.thirdWorktree()->branch);
    EXPECT_TRUE(a.canSend());
    EXPECT_EQ(worktreeCount(repo.path()), 4);

    // Before the race it leaves at once, taking its worktree and branch.
    const GitService::ManagedWorktree thirdTree = *a.thirdWorktree();
    a.toggleThirdCompetitor();
    EXPECT_FALSE(a.third());
    settleGit();
    EXPECT_FALSE(QFileInfo::exists(thirdTree.path));
    EXPECT_FALSE(managedBranches(repo.path()).contains(thirdTree.branch));
    EXPECT_EQ(managedBranches(repo.path()).size(), 2);

    // A checkout changed since the arena opened gets no third worktree.
    repo.write(QStringLiteral("README.md"), "changed meanwhile\n");
    a.addThirdCompetitor();
    ASSERT_TRUE(waitUntil([&] { return !a.addingThird(); }, quelvar::test::waitCeilingMs));
    EXPECT_EQ(a.arenaError(), QString::fromUtf8(ArenaController::thirdWorktreeError));
    EXPECT_FALSE(a.third());
    EXPECT_TRUE(a.left() && a.right());
    EXPECT_EQ(worktreeCount(repo.path()), 3);
}

TEST_F(ArenaRace, AfterTheRaceTheThirdLeavesOnlyThroughTheConfirmation)
{
    ArenaController &a = openIsolated();
    a.addThirdCompetitor();
    ASSERT_TRUE(waitUntil([&] { return a.third() != nullptr; }, quelvar::test::waitCeilingMs));
    ASSERT_TRUE(race(QStringLiteral("compete")));
    const GitService::ManagedWorktree thirdTree = *a.thirdWorktree();
    const auto third = a.third();

    a.toggleThirdCompetitor();
    EXPECT_TRUE(a.showRemoveThirdConfirmation());
    EXPECT_EQ(a.third(), third);
    a.removeThirdCompetitor(false);
    EXPECT_EQ(a.third(), third);

    a.removeThirdCompetitor(true);
    EXPECT_FALSE(a.third());
    EXPECT_TRUE(third->isShutDown());
    settleGit();
    EXPECT_FALSE(QFileInfo::exists(thirdTree.path));
    QStringList kept = managedBranches(repo.path());
    kept.sort();
    QStringList expected{a.worktrees()->left.branch, a.worktrees()->right.branch};
    expected.sort();
    EXPECT_EQ(kept, expected);
    EXPECT_TRUE(QFileInfo::exists(a.worktrees()->left.path));
    // Once the race has started nobody joins.
    EXPECT_FALSE(a.canToggleThird());
    a.addThirdCompetitor();
    EXPECT_FALSE(a.addingThird());
    EXPECT_FALSE(a.third());
}

// ---- adoption

TEST_F(ArenaRace, AdoptionOutcomes)
{
    const QString merged = QStringLiteral("Use Model Arena result from m1");
    struct Case {
        const char *name;
        bool leftWrites;                            // the left agent writes README.md
        std::function<void(test::TempGitRepo &)> before; // the user's doing after the race
        std::optional<QString> detail;              // none: success
        bool conflict = false;
    };
    const Case cases[] = {
        {"success", true, [](test::TempGitRepo &) {}, std::nullopt},
        {"nothing changed", false, [](test::TempGitRepo &) {},
         QStringLiteral("This model did not produce any file changes to merge.")},
        {"dirty checkout", true, [](test::TempGitRepo &r) { r.write(QStringLiteral("mine.txt"), "wip\n"); },
         QStringLiteral("Commit or stash the changes in your current checkout, then choose this result again.")},
        {"conflict", true,
         [](test::TempGitRepo &r) {
             r.write(QStringLiteral("README.md"), "the user's own\n");
             r.commitAll(QStringLiteral("user edits"));
         },
         QString(), true},
        {"detached checkout", true,
         [](test::TempGitRepo &r) { r.git({QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("--detach")}); },
         QString::fromUtf8(GitService::arenaText::detachedCheckout)},
        {"switched branch", true,
         [](test::TempGitRepo &r) {
             r.git({QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("--orphan"), QStringLiteral("other")});
             r.commitAll(QStringLiteral("another history"));
         },
         QString::fromUtf8(GitService::arenaText::baseNotInCheckout)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempGitRepo fixture;
        parent = makeParent(fixture.path());
        setScenario(c.leftWrites ? QByteArray(R"({"exec": [
            {"out": {"type": "thread.started", "thread_id": "t-${pid}"}},
            {"writeFile": {"path": "README.md", "text": "from ${prompt}\n"}},
            {"out": {"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}}}]})")
                                      : QByteArray("{}"));
        ArenaController &a = openIsolated();
        ASSERT_TRUE(race(QStringLiteral("the model")));
        const QString leftBranch = a.worktrees()->left.branch;
        // Only the left result is of interest: the right one is reset.
        gitIn(a.worktrees()->right.path, {QStringLiteral("checkout"), QStringLiteral("--"), QStringLiteral(".")});
        c.before(fixture);
        const QString headBefore = fixture.head();
        const QString statusBefore = fixture.git({QStringLiteral("status"), QStringLiteral("--porcelain")});
        parent->setBranch(QStringLiteral("stale"));
        QSignalSpy dismissed(&a, &ArenaController::dismissRequested);

        a.chooseResult(a.left());
        EXPECT_EQ(a.selectingSessionID(), a.left()->id());
        EXPECT_FALSE(a.canChooseResult());
        EXPECT_FALSE(a.canSend());
        ASSERT_TRUE(
            waitUntil([&] { return !a.selectingSessionID() || dismissed.count() > 0; }, quelvar::test::waitCeilingMs));

        if (!c.detail) {
            EXPECT_EQ(dismissed.count(), 1);
            EXPECT_TRUE(a.resolved());
            EXPECT_EQ(fixture.git({QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%s")}).trimmed(),
                      merged);
            EXPECT_EQ(fixture.git({QStringLiteral("rev-parse"), QStringLiteral("--abbrev-ref"), QStringLiteral("HEAD")}).trimmed(),
                      QStringLiteral("main"));
            // The second parent is the competitor's own commit on the base.
            EXPECT_EQ(fixture.git({QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%s"),
                                   QStringLiteral("HEAD^2")}).trimmed(),
                      merged);
            EXPECT_EQ(fixture.git({QStringLiteral("rev-parse"), QStringLiteral("HEAD^2^")}).trimmed(), headBefore);
            EXPECT_EQ(fixture.read(QStringLiteral("README.md")), "from the model\n");
            EXPECT_TRUE(a.left()->isShutDown() && a.right()->isShutDown());
            settleGit();
            expectNoArenaLeft(fixture.path());
            EXPECT_TRUE(waitUntil([&] { return parent->branch() == QStringLiteral("main"); }));
            EXPECT_EQ(parent->changedFileCount(), 0);
        } else {
            EXPECT_EQ(dismissed.count(), 0);
            EXPECT_FALSE(a.resolved());
            if (c.conflict) {
                EXPECT_TRUE(a.arenaError()->contains(QStringLiteral("CONFLICT")));
                EXPECT_TRUE(a.arenaError()->endsWith(QString::fromUtf8(GitService::arenaText::mergeAbortedSuffix)));
            } else {
                EXPECT_EQ(a.arenaError(), c.detail);
            }
            EXPECT_EQ(fixture.head(), headBefore);
            EXPECT_EQ(fixture.git({QStringLiteral("status"), QStringLiteral("--porcelain")}), statusBefore);
            // Every competitor and worktree stays for another choice.
            EXPECT_TRUE(a.worktrees());
            EXPECT_EQ(managedBranches(fixture.path()).size(), 2);
            EXPECT_TRUE(a.canChooseResult());
            EXPECT_FALSE(a.left()->isShutDown());
        }
        if (QByteArray(c.name) == "nothing changed") {
            // Another result can still be adopted.
            a.setArenaError(std::nullopt);
            test::writeFileIn(a.worktrees()->right.path, QStringLiteral("right.txt"), "right's\n");
            a.chooseResult(a.right());
            ASSERT_TRUE(waitUntil([&] { return dismissed.count() == 1; }, quelvar::test::waitCeilingMs));
            EXPECT_EQ(fixture.read(QStringLiteral("right.txt")), "right's\n");
            EXPECT_EQ(fixture.git({QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%s")}).trimmed(),
                      QStringLiteral("Use Model Arena result from m2"));
        }
        if (QByteArray(c.name) == "detached checkout" || QByteArray(c.name) == "switched branch") {
            // Nothing was committed in the chosen worktree either.
            EXPECT_EQ(gitIn(a.worktrees()->left.path, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")}),
                      a.worktrees()->baseCommit);
        }
        arena.reset();
        settleGit();
        if (c.conflict) {
            // The result committed for the merge keeps its branch at the
            // arena's end; no result that was not committed does.
            EXPECT_EQ(managedBranches(fixture.path()), QStringList{leftBranch});
            fixture.git({QStringLiteral("branch"), QStringLiteral("-D"), leftBranch});
        }
        expectNoArenaLeft(fixture.path());
    }
}

// What ends an arena while its adoption runs, or once its failure is shown:
// the quit, the controller's end, its host's, or the user's own decision
// (the dialog's "Discard results", the third competitor's "Remove and
// discard result", the adoption of another result).
enum class End { quit, controllerGoes, hostTearsDown, userDiscards, userRemovesThird, userAdoptsAnother };

// The result the test chooses: the left competitor's edit, the left one
// with its edit undone (nothing to merge), or the third competitor's edit.
enum class Chosen { leftsEdit, nothingToMerge, thirdsEdit };

// An arena whose chosen result (README.md, "from the model") is being
// committed behind a pre-commit hook that waits for a gate the test opens,
// in a model of its own whose quit waits `quitWaitMs` for Git. A result
// with nothing to merge commits nothing: its adoption waits behind the
// prompt queue, held until the gate opens.
class ArenaEndDuringAdoption : public ArenaTest {
protected:
    // Nothing waits on the gate once the test is over, whatever it asserted.
    void TearDown() override
    {
        openGate();
        queueHold.reset();
        ArenaTest::TearDown();
    }

    // Races, lets `before` change the user's checkout, chooses the result
    // and waits until its commit has started; false when it did not. With
    // `gateOpensWithQuit` the gate opens as the quit begins, so the quit
    // finds the merge still running and waits for it.
    bool adoptBehindGate(int quitWaitMs, const std::function<void(TempGitRepo &)> &before,
                         bool gateOpensWithQuit = false, Chosen which = Chosen::leftsEdit)
    {
        // A model of its own: the quit leaves one that is quitting.
        arena.reset();
        parent.reset();
        queueHold.reset();
        quiesce();
        AppModelPorts p = ports();
        p.quitGitWaitMs = quitWaitMs;
        if (gateOpensWithQuit)
            p.markCleanExit = [this] { openGate(); };
        app = makeModel(std::move(p));
        app->setResolvedCodexPath(test::FakeAgent::executable());
        app->setRuntimeStatus(AppModel::RuntimeStatus::ready);
        app->setModels(test::catalogOf({QStringLiteral("a/m1"), QStringLiteral("b/m2")}));
        fixture.emplace();
        parent = makeParent(fixture->path());
        setScenario(R"({"exec": [
            {"out": {"type": "thread.started", "thread_id": "t-${pid}"}},
            {"writeFile": {"path": "README.md", "text": "from ${prompt}\n"}},
            {"out": {"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}}}]})");
        ArenaController &a = openIsolated();
        if (which == Chosen::thirdsEdit) {
            a.addThirdCompetitor();
            if (!waitUntil([&] { return a.third() != nullptr; }, quelvar::test::waitCeilingMs))
                return false;
        }
        if (!race(QStringLiteral("the model")))
            return false;
        const std::shared_ptr<ChatSession> competitor = which == Chosen::thirdsEdit ? a.third() : a.left();
        chosen = which == Chosen::thirdsEdit ? *a.thirdWorktree() : a.worktrees()->left;
        other = a.worktrees()->right;
        if (which == Chosen::nothingToMerge)
            gitIn(chosen.path, {QStringLiteral("checkout"), QStringLiteral("--"), QStringLiteral(".")});
        before(*fixture);
        const QString committing = fixture->filePath(QStringLiteral(".git/committing"));
        gate = fixture->filePath(QStringLiteral(".git/gate"));
        fixture->writeHook(QStringLiteral("pre-commit"),
                           QStringLiteral("#!/bin/sh\ntouch '%1'\nwhile [ ! -e '%2' ]; do sleep 0.05; done\n")
                               .arg(committing, gate)
                               .toUtf8());
        if (which == Chosen::nothingToMerge) {
            queueHold.emplace();
            a.chooseResult(competitor);
            return a.selectingSessionID().has_value();
        }
        a.chooseResult(competitor);
        return waitUntil([&] { return QFileInfo::exists(committing); }, quelvar::test::waitCeilingMs);
    }

    // Opens the gate and waits until the adoption's failure is shown;
    // false when it was not.
    bool failureShown()
    {
        openGate();
        return waitUntil([&] { return !arena->selectingSessionID(); }, quelvar::test::waitCeilingMs) &&
               arena->arenaError().value_or(QString()).endsWith(
                   QString::fromUtf8(GitService::arenaText::mergeAbortedSuffix));
    }

    // Ends the arena; the test opens the gate once the end has returned,
    // unless the quit opened it.
    void end(End how)
    {
        switch (how) {
        case End::quit:
            terminationHandlers->back()();
            break;
        case End::controllerGoes:
            arena.reset();
            break;
        case End::hostTearsDown:
            arena->tearDown();
            break;
        case End::userDiscards:
            arena->discardAndDismiss();
            break;
        case End::userRemovesThird:
            // The chosen third competitor leaves; the arena then goes too.
            arena->removeThirdCompetitor(true);
            arena.reset();
            break;
        case End::userAdoptsAnother: {
            // The right competitor's README.md is undone, so its result
            // merges.
            gitIn(other.path, {QStringLiteral("checkout"), QStringLiteral("--"), QStringLiteral(".")});
            test::writeFileIn(other.path, QStringLiteral("right.txt"), "right's\n");
            QSignalSpy dismissed(arena.get(), &ArenaController::dismissRequested);
            arena->chooseResult(arena->right());
            EXPECT_TRUE(waitUntil([&] { return dismissed.count() == 1; }, quelvar::test::waitCeilingMs))
                << "the other result was not adopted";
            break;
        }
        }
    }
    void openGate()
    {
        if (!gate.isEmpty())
            QFile(gate).open(QIODevice::WriteOnly);
        if (queueHold)
            queueHold->release();
    }

    QString lastSubject(const QString &rev = QStringLiteral("HEAD")) const
    {
        return fixture->git({QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%s"), rev}).trimmed();
    }

    std::optional<TempGitRepo> fixture;
    GitService::ManagedWorktree chosen;
    GitService::ManagedWorktree other;
    QString gate;
    std::optional<test::PromptQueueBlocker> queueHold;
};

const QString kMerged = QStringLiteral("Use Model Arena result from m1");

// The chosen result is merged whatever ends the arena while its commit
// runs: the quit, the controller's end or its host's. Its worktrees go only
// after the merge; a quit whose deadline comes first leaves them for the
// next start's sweep.
TEST_F(ArenaEndDuringAdoption, AChosenResultIsMergedWhateverEndsTheArenaMeanwhile)
{
    struct Row {
        const char *name;
        End end;
        int quitWaitMs; // the quit's deadline for the Git work
    };
    const Row rows[] = {
        {"the quit", End::quit, quelvar::test::waitCeilingMs},
        {"the quit, its deadline before the merge's end", End::quit, 300},
        {"the controller's end", End::controllerGoes, 0},
        {"the host's teardown", End::hostTearsDown, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const bool cutShort = row.end == End::quit && row.quitWaitMs < quelvar::test::waitCeilingMs;
        ASSERT_TRUE(adoptBehindGate(row.quitWaitMs, [](TempGitRepo &) {}, row.end == End::quit && !cutShort))
            << "the adoption's commit did not start";
        end(row.end);
        if (cutShort) {
            // The quit gave up while the gate was shut: nothing was removed
            // under the merge.
            EXPECT_TRUE(QFileInfo::exists(chosen.path + QStringLiteral("/README.md")))
                << "the chosen worktree went while its result was being committed";
        } else if (row.end == End::quit) {
            // The quit waited for the merge, then for the removals.
            EXPECT_EQ(lastSubject(), kMerged);
            expectNoArenaLeft(fixture->path());
        }
        openGate();
        settleGit();
        EXPECT_EQ(lastSubject(), kMerged);
        EXPECT_EQ(fixture->git({QStringLiteral("rev-parse"), QStringLiteral("--abbrev-ref"), QStringLiteral("HEAD")}).trimmed(),
                  QStringLiteral("main"));
        EXPECT_EQ(fixture->read(QStringLiteral("README.md")), "from the model\n");
        expectNoArenaLeft(fixture->path());
    }
}

const QString kKeptBranch = QStringLiteral("kept the branch ");

// The user's branch moved on with a commit that conflicts with the result.
void commitConflictingEdit(TempGitRepo &r)
{
    r.write(QStringLiteral("README.md"), "the user's own\n");
    r.git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("--no-verify"), QStringLiteral("-am"),
           QStringLiteral("user edits")});
}

// A chosen result whose merge fails (the user's branch moved on and
// conflicts) keeps its commit on its branch at every end but the user's
// own, whether the end comes while the merge runs or once the failure is
// shown: a diagnostics line names the branch, and the other competitors go
// as before. Discarding the results, removing the chosen third competitor
// or adopting another result takes it with the rest.
TEST_F(ArenaEndDuringAdoption, AChosenResultThatCouldNotBeMergedStaysOnItsBranch)
{
    struct Row {
        const char *name;
        End end;
        bool afterTheAlert; // the end comes once the failure is shown, else while the merge runs
        bool kept;          // the chosen result's branch stays
        Chosen which = Chosen::leftsEdit;
    };
    const Row rows[] = {
        {"the quit during the merge", End::quit, false, true},
        {"the controller's end during the merge", End::controllerGoes, false, true},
        {"the host's teardown during the merge", End::hostTearsDown, false, true},
        {"the quit after the alert", End::quit, true, true},
        {"the controller's end after the alert", End::controllerGoes, true, true},
        {"the host's teardown after the alert", End::hostTearsDown, true, true},
        {"the host's teardown after the third's alert", End::hostTearsDown, true, true, Chosen::thirdsEdit},
        {"Discard results after the alert", End::userDiscards, true, false},
        {"Remove and discard result after the third's alert", End::userRemovesThird, true, false, Chosen::thirdsEdit},
        {"another result adopted after the alert", End::userAdoptsAnother, true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Diagnostics::clearEntries();
        ASSERT_TRUE(adoptBehindGate(quelvar::test::waitCeilingMs, commitConflictingEdit,
                                    row.end == End::quit && !row.afterTheAlert, row.which))
            << "the adoption's commit did not start";
        if (row.afterTheAlert) {
            ASSERT_TRUE(failureShown()) << arena->arenaError().value_or(QStringLiteral("no alert")).toStdString();
        }
        end(row.end);
        openGate();
        settleGit();
        const QString log = Diagnostics::entries().join(u'\n');
        if (row.end == End::userAdoptsAnother) {
            EXPECT_EQ(lastSubject(), QStringLiteral("Use Model Arena result from m2"));
            EXPECT_EQ(fixture->read(QStringLiteral("right.txt")), "right's\n");
        } else {
            // The merge was aborted: the user's branch is as it was.
            EXPECT_EQ(lastSubject(), QStringLiteral("user edits"));
            EXPECT_EQ(fixture->read(QStringLiteral("README.md")), "the user's own\n");
        }
        EXPECT_EQ(fixture->git({QStringLiteral("status"), QStringLiteral("--porcelain")}), QString());
        if (!row.kept) {
            expectNoArenaLeft(fixture->path());
            EXPECT_FALSE(log.contains(kKeptBranch)) << log.toStdString();
            continue;
        }
        // Its worktree went only because the branch holds everything it had;
        // the other competitors' went whole.
        EXPECT_FALSE(QFileInfo::exists(chosen.path));
        EXPECT_FALSE(QFileInfo::exists(other.path));
        EXPECT_EQ(worktreeCount(fixture->path()), 1);
        EXPECT_EQ(worktreeFolders(), QStringList());
        EXPECT_TRUE(log.contains(kKeptBranch + chosen.branch)) << log.toStdString();
        // The chosen result, committed by the adoption, is on its branch.
        EXPECT_EQ(managedBranches(fixture->path()), QStringList{chosen.branch});
        if (!managedBranches(fixture->path()).contains(chosen.branch))
            continue;
        EXPECT_EQ(lastSubject(chosen.branch), kMerged);
        EXPECT_EQ(fixture->git({QStringLiteral("show"), chosen.branch + QStringLiteral(":README.md")}),
                  QStringLiteral("from the model\n"));
    }
}

// A chosen result with nothing of its own (the model changed no file)
// keeps no branch when the arena ends while its adoption runs, and no
// diagnostics line says one was kept.
TEST_F(ArenaEndDuringAdoption, AChosenResultWithNothingToMergeLeavesNoBranch)
{
    const std::pair<const char *, End> rows[] = {
        {"the quit", End::quit}, {"the controller's end", End::controllerGoes}, {"the host's teardown", End::hostTearsDown}};
    for (const auto &[name, how] : rows) {
        SCOPED_TRACE(name);
        Diagnostics::clearEntries();
        ASSERT_TRUE(adoptBehindGate(quelvar::test::waitCeilingMs, [](TempGitRepo &) {}, how == End::quit,
                                    Chosen::nothingToMerge))
            << "the adoption did not start";
        end(how);
        openGate();
        settleGit();
        expectNoArenaLeft(fixture->path());
        const QString log = Diagnostics::entries().join(u'\n');
        EXPECT_FALSE(log.contains(kKeptBranch)) << log.toStdString();
    }
}

TEST_F(ArenaRace, NoResultIsChosenInTheReadOnlyMode)
{
    ArenaController &a = open(ArenaMode::readOnly);
    ASSERT_TRUE(race(QStringLiteral("compare")));
    EXPECT_FALSE(a.canChooseResult());
    a.chooseResult(a.left());
    EXPECT_FALSE(a.selectingSessionID());
    // Ending a read-only race still asks.
    a.requestClose();
    EXPECT_TRUE(a.showDiscardConfirmation());
}

// ---- ending

TEST_F(ArenaRace, TheCloseRequestFollowsTheRace)
{
    {
        ArenaController &a = openIsolated();
        QSignalSpy spy(&a, &ArenaController::dismissRequested);
        a.requestClose(); // before the race: at once, no question
        EXPECT_EQ(spy.count(), 1);
        EXPECT_FALSE(a.showDiscardConfirmation());
        EXPECT_TRUE(a.resolved());
        EXPECT_TRUE(a.left()->isShutDown());
        settleGit();
        expectNoArenaLeft(repo.path());
        a.tearDown(); // settled: nothing is removed twice, nothing fails
        EXPECT_FALSE(a.worktrees());
    }

    setScenario(R"({"exec": [
        {"out": {"type": "thread.started", "thread_id": "t-${pid}"}},
        {"writeFile": {"path": "out.txt", "text": "x"}},
        {"out": {"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}}}]})");
    ArenaController &a = openIsolated();
    ASSERT_TRUE(race(QStringLiteral("work")));
    QSignalSpy spy(&a, &ArenaController::dismissRequested);
    a.requestClose();
    EXPECT_TRUE(a.showDiscardConfirmation());
    EXPECT_EQ(spy.count(), 0);
    a.setShowDiscardConfirmation(false);

    // While a result is merged, closing does nothing.
    std::optional<test::PromptQueueBlocker> hold(std::in_place);
    a.chooseResult(a.left());
    ASSERT_TRUE(a.selectingSessionID());
    a.requestClose();
    a.discardAndDismiss();
    EXPECT_FALSE(a.showDiscardConfirmation());
    EXPECT_FALSE(a.resolved());
    EXPECT_EQ(spy.count(), 0);
    hold.reset();
    ASSERT_TRUE(waitUntil([&] { return spy.count() == 1; }, quelvar::test::waitCeilingMs));
    EXPECT_EQ(repo.read(QStringLiteral("out.txt")), "x");
}

// An app-server turn that starts and then waits, still reading its input,
// with an agent that outlives the termination request.
const QByteArray kHangingAppServerTurn = R"({"ignoreSigterm": true,
  "requests": {"turn/start": {"async": true, "result": {"turn": {"id": "t1"}}, "after": [
    {"out": {"method": "turn/started", "params": {"turn": {"id": "t1"}}}},
    {"hang": true}]}}})";

TEST_F(ArenaRace, TearDownEndsRunningAgentsOnEitherEngine)
{
    for (const EngineKind kind : {EngineKind::exec, EngineKind::appServer}) {
        SCOPED_TRACE(kind == EngineKind::exec ? "exec" : "app server");
        const int before = fake.runs().size();
        setScenario(kind == EngineKind::exec ? kGatedTurn : kHangingAppServerTurn);
        parent->setEngineKind(kind);
        ArenaController &a = openIsolated();
        a.setDraft(QStringLiteral("long job"));
        a.sendAll();
        const auto turnsStarted = [&] {
            const QList<FakeAgentRun> runs = fake.runs();
            if (runs.size() < before + 2)
                return false;
            if (kind == EngineKind::exec)
                return true;
            return !runs[before].withMethod(QStringLiteral("turn/start")).isEmpty() &&
                   !runs[before + 1].withMethod(QStringLiteral("turn/start")).isEmpty();
        };
        ASSERT_TRUE(waitUntil(turnsStarted, quelvar::test::waitCeilingMs));
        ASSERT_TRUE(a.anySessionRunning());

        a.tearDown();
        EXPECT_FALSE(a.anySessionRunning());
        if (kind == EngineKind::appServer) {
            // The interrupt reached each agent before its input closed.
            ASSERT_TRUE(waitUntil([&] {
                const QList<FakeAgentRun> runs = fake.runs().mid(before);
                return std::all_of(runs.begin(), runs.end(), [](const FakeAgentRun &r) { return r.stdinText.has_value(); });
            }));
            for (const FakeAgentRun &run : fake.runs().mid(before))
                EXPECT_EQ(run.withMethod(QStringLiteral("turn/interrupt")).size(), 1);
            advance(2.0); // past the grace period: the agents are killed
        } else {
            EXPECT_TRUE(fake.waitForSigterm(2));
        }
        for (const FakeAgentRun &run : fake.runs().mid(before))
            EXPECT_TRUE(waitUntil([&] { return !run.process().alive(); })) << run.pid;
        settleGit();
        expectNoArenaLeft(repo.path());
        arena.reset();
    }
}

TEST_F(ArenaRace, QuittingRemovesWhatAnOpenArenaMade)
{
    ArenaController &a = openIsolated();
    a.addThirdCompetitor();
    ASSERT_TRUE(waitUntil([&] { return a.third() != nullptr; }, quelvar::test::waitCeilingMs));
    ASSERT_EQ(worktreeCount(repo.path()), 4);
    const QList<QUuid> competitorIDs{a.left()->id(), a.right()->id(), a.third()->id()};

    // The quit hook runs to its end without the event loop.
    ASSERT_EQ(terminationHandlers->size(), 1u);
    terminationHandlers->front()();
    EXPECT_EQ(worktreeCount(repo.path()), 1);
    EXPECT_EQ(managedBranches(repo.path()), QStringList());
    EXPECT_EQ(worktreeFolders(), QStringList());
    // The sessions were written, the competitors not among them.
    ASSERT_EQ(storage->count(test::StorageCall::Kind::saveAll), 1);
    for (const test::StorageCall &call : storage->calls) {
        for (const QUuid &id : competitorIDs)
            EXPECT_FALSE(call.ids.contains(id));
    }
}

// The arena's worktree work waits for its repository's worktrees while
// another change of them runs (a chat's worktree whose post-checkout hook
// takes its time), and holds back nothing else meanwhile: a turn in
// another repository starts, and the quit waits for no lock; what it
// cannot discard then, the next start's sweep takes.
TEST_F(ArenaRace, AnArenaWaitingForItsRepositoryHoldsBackNoOtherTurnNorTheQuit)
{
    // A model whose quit would wait at most 30 seconds for the Git work.
    arena.reset();
    parent.reset();
    AppModelPorts p = ports();
    p.quitGitWaitMs = 30000;
    app = makeModel(std::move(p));
    app->setResolvedCodexPath(test::FakeAgent::executable());
    app->setRuntimeStatus(AppModel::RuntimeStatus::ready);
    app->setModels(test::catalogOf({QStringLiteral("a/m1"), QStringLiteral("b/m2"), QStringLiteral("c/m3")}));
    parent = makeParent(repo.path());
    setScenario(R"({"exec": [
        {"out": {"type": "thread.started", "thread_id": "t-${pid}"}},
        {"out": {"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}}}]})");
    TempGitRepo otherRepo;
    std::shared_ptr<ChatSession> elsewhere = makeParent(otherRepo.path());
    ArenaController &a = openIsolated();
    ASSERT_TRUE(a.worktrees());
    const QString left = a.worktrees()->left.path;
    Diagnostics::clearEntries();

    std::optional<test::RepositoryLockHolder> hook(std::in_place, repo.path());
    // A third worktree, and the removal of the pair: both wait.
    a.addThirdCompetitor();
    a.tearDown();
    const qsizetype runsBefore = fake.runs().size();
    elsewhere->send(QStringLiteral("hello"), {}, QStringLiteral("bv-arena-key"), test::FakeAgent::executable());
    ASSERT_TRUE(fake.waitForRuns(int(runsBefore) + 1, 30000))
        << "the turn in another repository waited for this repository's worktrees";

    QElapsedTimer quitting;
    quitting.start();
    terminationHandlers->back()();
    EXPECT_LT(quitting.elapsed(), 10000) << "the quit waited for the repository's lock";
    EXPECT_TRUE(Diagnostics::entries().join(u'\n').contains(
        QStringLiteral("left a discarded worktree for the next start's sweep: ") + left))
        << Diagnostics::entries().join(u'\n').toStdString();
    hook.reset();
    settleGit();
    EXPECT_EQ(worktreeCount(repo.path()), 3) << "the pair is the next start's sweep's";
}

TEST_F(ArenaRace, CompetitorsStayOutsideTheApplication)
{
    setScenario(R"({"exec": [
        {"out": {"type": "thread.started", "thread_id": "t-${pid}"}},
        {"out": {"type": "turn.failed", "error": {"message": "The model is overloaded, try again later"}}}]})");
    const auto sessionsBefore = app->sessions();
    ArenaController &a = openIsolated();
    ASSERT_TRUE(race(QStringLiteral("strain it")));
    EXPECT_EQ(a.left()->status(), SessionStatus::failed);
    settle();
    advance(1);

    EXPECT_EQ(app->sessions(), sessionsBefore);
    EXPECT_TRUE(app->modelHealth().empty());
    EXPECT_TRUE(notifier->finished.empty());
    for (const test::StorageCall &call : storage->calls) {
        EXPECT_FALSE(call.ids.contains(a.left()->id()));
        EXPECT_FALSE(call.ids.contains(a.right()->id()));
    }
}

} // namespace
} // namespace quelvar
