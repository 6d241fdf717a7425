/*
 * Drives the chat screen through its composer: a command is put into the session's draft,
 * submitted as Return would, and judged by the notes left in the timeline, the flags set on the
 * view or the runs the fake agent recorded. The second fixture builds on the first and adds a
 * repository holding prompts, an agent and files, to check what background loading brings to the
 * menus. Helpers that reach into the view need show() first, while scenario and engine kind are
 * set before the show() or send that relies on them. Waits poll for a condition, because agent
 * processes, worktrees and loads finish in their own time.
 */
#include "ChatViewFixture.h"

#include "core/Clock.h"
#include "core/ShortModelName.h"
#include "support/TempGitRepo.h"
#include "views/shell/InAppNotifications.h"
#include "views/chat/ChatCommands.h"
#include "views/chat/ChatLoaders.h"
#include "views/chat/composer/ComposerStack.h"
#include "views/chat/composer/ComposerSubmission.h"
#include "views/chat/composer/MentionController.h"
#include "views/chat/composer/SlashController.h"

#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QSignalSpy>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// A complete turn with one reply. Its usage of 1 input and 1 output token is what /status later
// adds up to "Tokens: 2".
const QByteArray replyTurn = R"({"exec": [
    {"out": {"type": "thread.started", "thread_id": "t-1"}},
    {"out": {"type": "item.completed", "item": {"id": "i0", "type": "agent_message", "text": "the answer"}}},
    {"out": {"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}}}
]})";

// The agent finishes a message and then reports the turn as failed, so the timeline holds both a
// reply and an error when the turn ends.
const QByteArray failedTurn = R"({"exec": [
    {"out": {"type": "thread.started", "thread_id": "t-1"}},
    {"out": {"type": "item.completed", "item": {"id": "i0", "type": "agent_message", "text": "partial"}}},
    {"out": {"type": "turn.failed", "error": {"message": "boom"}}}
], "exitCode": 1})";

class ChatCommandsTest : public ChatScreenFixture {
protected:
    // The cast is unchecked and reads through the view, so call this after show(); a composer of
    // another type would be undefined behaviour.
    ComposerStack &stack() { return *static_cast<ComposerStack *>(view->composer()); }

    // Runs `draft` as the composer's Return does.
    void send(const QString &draft)
    {
        // Replaces whatever the draft held, so consecutive sends do not run together.
        session->setDraft(draft);
        stack().submission().submit();
        // Delivers events already queued, so a note can be read straight after send(). It does not
        // wait for an agent process; tests that start one wait for it separately.
        QCoreApplication::processEvents();
    }

    // Picks the note entries out of the timeline in order and skips replies, prompts and errors,
    // which are other entry types.
    QStringList notes(const ChatSession &of) const
    {
        QStringList out;
        for (const TimelineEntry &entry : of.entries())
            if (const auto *note = entry.as<NoteEntry>())
                out << note->text();
        return out;
    }
    QStringList notes() const { return notes(*session); }
    // With no notes the index is -1, and QList::value() then returns an empty string instead of
    // asserting.
    QString lastNote() const { return notes().value(notes().size() - 1); }

    // Runs one exec turn with the fake agent to its end.
    void runTurn(const QByteArray &scenario)
    {
        fake.setScenario(scenario);
        // Counted before sending, so that runs from earlier turns cannot satisfy the wait below.
        const int before = fake.runs().size();
        send(QStringLiteral("do it"));
        ASSERT_TRUE(fake.waitForRuns(before + 1));
        // The run has to exist before the status is polled: a session that has not started yet is
        // also "not running" and would end the wait at once. A failing ASSERT leaves just this
        // helper, and the calling test goes on.
        ASSERT_TRUE(
            waitUntil([&] { return session->status() != SessionStatus::running; }, quelvar::test::waitCeilingMs));
    }
};

// The rows share one session, so each expects the state its predecessors left behind. Moving or
// removing a row changes what the later ones should see.
TEST_F(ChatCommandsTest, GoalCommandShowsSetsPausesAndClears)
{
    show();
    // Subcommand words match in any case, but only when they stand alone: "/goal PAUSE" pauses,
    // while "/goal pause now" replaces the goal with the text "pause now". Surrounding spaces are
    // dropped, so "/goal    " acts like a bare "/goal" and shows the current goal.
    const struct {
        const char *draft;
        const char *note;
        std::optional<SessionGoal> goal;
    } steps[] = {
        {"/goal", "No goal set. Use \u201C/goal <objective>\u201D to set one.", std::nullopt},
        {"/goal pause", "Goal paused \u2014 it won't be sent with turns until resumed.", std::nullopt},
        {"/goal  Ship the parser  ", "Goal set: Ship the parser", SessionGoal{"Ship the parser", false}},
        {"/goal    ", "Current goal: Ship the parser", SessionGoal{"Ship the parser", false}},
        {"/goal PAUSE", "Goal paused \u2014 it won't be sent with turns until resumed.",
         SessionGoal{"Ship the parser", true}},
        {"/goal", "Current goal (paused): Ship the parser", SessionGoal{"Ship the parser", true}},
        {"/goal RESUME", "Goal resumed.", SessionGoal{"Ship the parser", false}},
        {"/goal pause now", "Goal set: pause now", SessionGoal{"pause now", false}},
        {"/goal Clear", "Goal cleared.", std::nullopt},
    };
    for (const auto &step : steps) {
        send(QString::fromUtf8(step.draft));
        // A command uses up the draft even when it merely displays something.
        EXPECT_EQ(session->draft(), QString()) << step.draft;
        EXPECT_EQ(lastNote(), QString::fromUtf8(step.note)) << step.draft;
        EXPECT_EQ(session->goal(), step.goal) << step.draft;
    }
}

TEST_F(ChatCommandsTest, AgentCommandFindsProfilesAndExplainsItsUse)
{
    show();
    // The name matches regardless of case, and the reply uses the profile's own spelling,
    // "explorer". A name without a task explains the usage and starts nothing.
    send(QStringLiteral("/agent Explorer"));
    // Dereferences the optional directly, so the built-in list has to contain "explorer".
    const AgentProfile explorer = *AgentProfile::named(AgentProfile::builtins(), QStringLiteral("explorer"));
    EXPECT_EQ(lastNote(), QStringLiteral("Describe a task: \u201C/agent explorer <task>\u201D. ") + explorer.description
                              + u'.');

    // Only spaces separate the name from the task.
    send(QStringLiteral("/agent explorer\tfind the bug"));
    QStringList names;
    for (const AgentProfile &p : view->commands().agentProfiles())
        names << p.name;
    EXPECT_EQ(lastNote(), QStringLiteral("Unknown agent \u201Cexplorer\tfind\u201D. Available: ")
                              + names.join(QStringLiteral(", ")));

    send(QStringLiteral("/agent"));
    QStringList lines;
    // The "(built-in)" suffix fits every line here because this session's folder contributes no
    // profiles of its own.
    for (const AgentProfile &p : view->commands().agentProfiles())
        lines << QStringLiteral("\u2022 %1 \u2014 %2 (built-in)").arg(p.name, p.description);
    EXPECT_EQ(lastNote(), QStringLiteral("Delegate with \u201C/agent <name> <task>\u201D.\n\n") + lines.join(u'\n'));

    // An empty list removes the built-ins as well. The heading then stands with its blank line and
    // nothing below it, and the list after "Available: " is empty.
    view->commands().setAgentProfiles({});
    send(QStringLiteral("/agent"));
    EXPECT_EQ(lastNote(), QStringLiteral("Delegate with \u201C/agent <name> <task>\u201D.\n\n"));
    send(QStringLiteral("/agent nobody"));
    EXPECT_EQ(lastNote(), QStringLiteral("Unknown agent \u201Cnobody\u201D. Available: "));
}

TEST_F(ChatCommandsTest, CommandsNeedingTheAgentSayWhatIsMissing)
{
    show();
    setAgentReady(false);
    send(QStringLiteral("/compact"));
    EXPECT_EQ(lastNote(), QStringLiteral("Add an API key and agent runtime before compacting."));
    // The draft gives a profile and a task, so what stops it is the missing runtime and not a
    // usage error.
    send(QStringLiteral("/agent worker fix the tests"));
    EXPECT_EQ(lastNote(), QStringLiteral("Add an API key and agent runtime in Settings to run subagents."));
    // Both refusals come before an agent process is started.
    EXPECT_TRUE(fake.runs().isEmpty());
}

TEST_F(ChatCommandsTest, CopyPutsTheLatestReplyOnTheClipboardEachTime)
{
    show();
    send(QStringLiteral("/copy"));
    EXPECT_EQ(lastNote(), QStringLiteral("No response to copy yet."));

    runTurn(replyTurn);
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Attached after the turn, so that it counts the clipboard changes made from here on.
    QSignalSpy written(clipboard, &QClipboard::dataChanged);
    send(QStringLiteral("/copy"));
    // Overwrites the first copy, so the final text check can pass only if the second /copy writes
    // again.
    clipboard->setText(QStringLiteral("something else"));
    send(QStringLiteral("/copy"));
    EXPECT_EQ(clipboard->text(), QStringLiteral("the answer"));
    // Three changes are expected: the first copy, the overwrite and the second copy. The bound is
    // a minimum, so extra signals do no harm.
    EXPECT_GE(written.count(), 3);
    // Repeating /copy renews the clipboard but adds no second note.
    EXPECT_EQ(notes().count(QStringLiteral("Copied the latest response.")), 1);
}

TEST_F(ChatCommandsTest, StatusListsWhatIsKnown)
{
    show();
    session->setSandbox(SandboxMode::workspaceWrite);
    send(QStringLiteral("/status"));
    // Before a turn has run and without a goal, the token and goal lines are left out entirely,
    // not shown empty.
    EXPECT_EQ(lastNote(), QStringLiteral("Model: %1\nSandbox: Workspace write").arg(shortModelName(session->modelID())));

    runTurn(replyTurn);
    session->setGoal(QStringLiteral("Ship"));
    // A paused goal is still listed, and its line carries no mark of the pause.
    session->setGoalPaused(true);
    send(QStringLiteral("/status"));
    const QStringList lines = lastNote().split(u'\n');
    // Stops the test here if lines are missing, since at(2) and at(3) below would be out of range.
    ASSERT_EQ(lines.size(), 4) << lastNote().toStdString();
    EXPECT_EQ(lines.at(2), QStringLiteral("Tokens: 2"));
    EXPECT_EQ(lines.at(3), QStringLiteral("Goal: Ship"));
}

TEST_F(ChatCommandsTest, ActionsOpenAndToggleTheScreensParts)
{
    show();
    session->rename(QStringLiteral("Parser work"));
    send(QStringLiteral("/rename"));
    ASSERT_TRUE(view->isSet(Flag::showRename));
    // The field is looked up inside the dialog belonging to the flag, and it starts out with the
    // session's current title.
    auto *field = view->dialog(Flag::showRename)->findChild<QLineEdit *>();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), QStringLiteral("Parser work"));
    view->set(Flag::showRename, false);

    // Both commands are toggles: the first send opens the panel and the second closes it.
    for (const char *draft : {"/changes", "/terminal"}) {
        const Flag flag = QByteArray(draft) == "/changes" ? Flag::showChanges : Flag::showTerminal;
        send(QString::fromUtf8(draft));
        EXPECT_TRUE(view->isSet(flag)) << draft;
        send(QString::fromUtf8(draft));
        EXPECT_FALSE(view->isSet(flag)) << draft;
    }

    // /activity is not a toggle. It closes the context detail when it opens, and sending it again
    // leaves it open.
    view->set(Flag::showContextDetail, true);
    send(QStringLiteral("/activity"));
    EXPECT_TRUE(view->isSet(Flag::showActivity));
    EXPECT_FALSE(view->isSet(Flag::showContextDetail));
    send(QStringLiteral("/activity"));
    EXPECT_TRUE(view->isSet(Flag::showActivity));

    send(QStringLiteral("/diff"));
    EXPECT_TRUE(view->isSet(Flag::showDiff));
    view->set(Flag::showDiff, false);
    send(QStringLiteral("/side what about tabs"));
    EXPECT_TRUE(view->isSet(Flag::showSide));
}

TEST_F(ChatCommandsTest, ForkCopiesEveryEntryAfterAFailedTurn)
{
    show();
    runTurn(failedTurn);
    // Taken before /fork, so the count covers just the source session's timeline.
    const qsizetype entries = session->entries().size();
    ASSERT_GT(entries, 1);
    send(QStringLiteral("/fork"));
    const std::shared_ptr<ChatSession> fork = app->selectedSession();
    ASSERT_NE(fork, nullptr);
    // /fork selects the new session in the app, while the fixture's `session` still points at the
    // source, which lets the two be compared.
    ASSERT_NE(fork, session);
    // Every entry, the failed turn's error included, then the fork's own note.
    ASSERT_EQ(fork->entries().size(), entries + 1);
    // Compares the classes of the entries position by position: the kinds and their order have to
    // match, the contents are not looked at.
    for (qsizetype i = 0; i < entries; ++i)
        EXPECT_STREQ(fork->entries().at(i).object()->metaObject()->className(),
                     session->entries().at(i).object()->metaObject()->className())
            << i;
    EXPECT_TRUE(fork->title().endsWith(QStringLiteral("(fork)"))) << fork->title().toStdString();
}

TEST_F(ChatCommandsTest, NewSessionInAnIsolatedSetupGetsItsOwnWorktree)
{
    TempGitRepo git;
    const Repository repository = app->addRepository(git.path());
    // This session is created without isolation and before the setting below is switched on, so
    // the worktree found later can only come from /new.
    session = app->createSession(repository, false, true);
    drainBackgroundWork();
    show();
    app->setIsolateSessions(true);
    send(QStringLiteral("/new"));
    const std::shared_ptr<ChatSession> created = app->selectedSession();
    ASSERT_NE(created, session);
    EXPECT_EQ(created->repo().id, repository.id);
    // The new session is selected at once, but its worktree path arrives later, hence the wait
    // before it is dereferenced.
    ASSERT_TRUE(waitUntil([&] { return created->worktreePath().has_value(); }, quelvar::test::waitCeilingMs));
    EXPECT_NE(*created->worktreePath(), git.path());
}

// --- loaders -----------------------------------------------------------------

class ChatLoadersTest : public ChatCommandsTest {
protected:
    // A repository with a prompt of each kind, a project agent and files.
    std::unique_ptr<TempGitRepo> richRepository()
    {
        // The caller keeps the returned pointer for as long as the session works in the
        // repository.
        auto git = std::make_unique<TempGitRepo>();
        // Prompt names follow the file names without their extension: x.md gives "x" and y.md
        // gives "y", though one lies in the .codex folder and the other in .claude.
        git->write(QStringLiteral(".codex/prompts/x.md"), "Explain $ARGUMENTS\n");
        git->write(QStringLiteral(".claude/commands/y.md"), "# Why\nSay why.\n");
        git->write(QStringLiteral(".codex/agents/z.toml"),
                   "name = \"z\"\ndescription = \"Zed\"\ndeveloper_instructions = \"Be brief.\"\n");
        git->write(QStringLiteral("src/main.cpp"), "int main() {}\n");
        git->write(QStringLiteral("README.md"), "hi\n");
        return git;
    }

    QStringList customNames()
    {
        QStringList out;
        for (const SlashCommand &c : stack().slash().customCommands())
            out << c.name();
        return out;
    }
    // Waits for the prompts and the files, which may arrive in either order. Agent profiles are
    // not covered, so a test that needs them has to wait for them itself.
    bool loaded()
    {
        return waitUntil(
            [&] { return !stack().slash().customCommands().empty() && !stack().mention().files().isEmpty(); },
            quelvar::test::waitCeilingMs);
    }
};

TEST_F(ChatLoadersTest, TheRepositorysPromptsAgentsAndFilesReachTheMenus)
{
    const auto git = richRepository();
    const Repository repository = app->addRepository(git->path());
    // Runs once in the repository's own folder and once in a worktree of it; the menus should
    // offer the same in both.
    for (const bool isolated : {false, true}) {
        session = app->createSession(repository, isolated, false);
        if (isolated) {
            // The worktree has to exist before the screen is shown, because the loads started by
            // show() are meant to read from it.
            ASSERT_TRUE(waitUntil([&] { return session->worktreePath().has_value(); }, quelvar::test::waitCeilingMs));
        }
        drainBackgroundWork();
        show();
        ASSERT_TRUE(loaded()) << isolated;
        EXPECT_EQ(customNames(), (QStringList{QStringLiteral("x"), QStringLiteral("y")})) << isolated;
        EXPECT_TRUE(stack().mention().files().contains(QStringLiteral("src/main.cpp"))) << isolated;
        // The profiles have a wait of their own, as loaded() says nothing about them.
        ASSERT_TRUE(waitUntil([&] { return AgentProfile::named(view->commands().agentProfiles(), QStringLiteral("z")).has_value(); }));

        // The custom prompts follow the built-ins in the menu.
        session->setDraft(QStringLiteral("/"));
        const std::vector<SlashCommand> rows = stack().slash().commandList();
        // Guards the index below: size() is unsigned, so subtracting 2 from a shorter list would
        // wrap around.
        ASSERT_GE(rows.size(), 2u);
        EXPECT_EQ(rows.at(rows.size() - 2).name(), QStringLiteral("x"));
        EXPECT_EQ(rows.back().name(), QStringLiteral("y"));

        send(QStringLiteral("/agent Z"));
        EXPECT_EQ(lastNote(), QStringLiteral("Describe a task: \u201C/agent z <task>\u201D. Zed."));
        // Takes the screen down and lets its work finish, so nothing from this pass reaches the
        // next one.
        window.reset();
        drainBackgroundWork();
    }
}

TEST_F(ChatLoadersTest, AFolderOutsideGitOffersNoFiles)
{
    show();
    drainBackgroundWork();
    EXPECT_TRUE(stack().mention().files().isEmpty());
    EXPECT_TRUE(stack().slash().customCommands().empty());
    // Without project agents the list is exactly as long as the built-in one.
    EXPECT_EQ(view->commands().agentProfiles().size(), AgentProfile::builtins().size());
}

TEST_F(ChatLoadersTest, ALoadEndingAfterTheScreenWentChangesNothing)
{
    const auto git = richRepository();
    session = app->createSession(app->addRepository(git->path()), false, false);
    // Finishes the work of creating the session first, so what is pending at the reset below comes
    // from the screen.
    drainBackgroundWork();
    show();
    window.reset(); // the loads are still running
    // Lets the loads complete with the window already gone. The test passes if their results are
    // dropped without touching the destroyed view.
    drainBackgroundWork();
    SUCCEED();
}

TEST_F(ChatLoadersTest, APendingModelPickerRequestOpensThePickerOnce)
{
    const std::shared_ptr<ChatSession> other = app->createSession(repo, false, true);
    drainBackgroundWork();
    setAgentReady(false); // no warm-up, the request is still honoured

    // A request names one session. Showing a different one neither opens the picker nor uses the
    // request up.
    app->setPendingModelPickerSessionID(other->id());
    show(session);
    EXPECT_FALSE(view->isSet(Flag::showModelPicker));
    EXPECT_EQ(app->pendingModelPickerSessionID(), other->id());

    // The request now matches, but the screen is already up, and it is not picked up until the
    // next show().
    app->setPendingModelPickerSessionID(session->id());
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->isSet(Flag::showModelPicker));

    // Showing the session again opens the picker and clears the request, so a later show() will
    // not open it a second time.
    show(session);
    EXPECT_TRUE(view->isSet(Flag::showModelPicker));
    EXPECT_EQ(app->pendingModelPickerSessionID(), std::nullopt);
    EXPECT_TRUE(fake.runs().isEmpty());
}

TEST_F(ChatLoadersTest, WithoutAKeyNoAgentStartsButAPickerRequestIsHonoured)
{
    // Has to be in place before relaunch(), since the new app is expected to come up without a
    // key, and it stays in force until the test ends.
    ScopedEnv noKey{AppModel::apiKeyVariable, std::nullopt};
    window.reset();
    relaunch();
    ASSERT_EQ(app->apiKey(), std::nullopt);
    // The session is created from the relaunched app; the fixture's earlier one belonged to the
    // app before it.
    session = app->createSession(addFolder(QStringLiteral("keyless")), false, true);
    // This is the engine kind that is warmed when its screen is shown, so the missing agent below
    // is due to the missing key.
    session->setEngineKind(EngineKind::appServer);
    drainBackgroundWork();
    app->setPendingModelPickerSessionID(session->id());
    show();
    EXPECT_TRUE(view->isSet(Flag::showModelPicker));
    EXPECT_EQ(app->pendingModelPickerSessionID(), std::nullopt);
    drainBackgroundWork();
    EXPECT_EQ(session->appServer(), nullptr);
    view->set(Flag::showModelPicker, false);
    send(QStringLiteral("/compact"));
    EXPECT_EQ(lastNote(), QStringLiteral("Add an API key and agent runtime before compacting."));
    EXPECT_TRUE(fake.runs().isEmpty());
}

TEST_F(ChatLoadersTest, OnlyAnAppServerSessionIsWarmed)
{
    show(); // an exec session
    // Gives a warm-up the chance to start, so the empty run list means that none was requested.
    drainBackgroundWork();
    EXPECT_TRUE(fake.runs().isEmpty());

    session->setEngineKind(EngineKind::appServer);
    show();
    EXPECT_TRUE(fake.waitForRuns(1));
}

TEST_F(ChatLoadersTest, GuideRequestsForThisSessionOnly)
{
    show();
    // A random id and a null id both differ from this session's, and neither request may open
    // anything here.
    InAppNotifications::center().postOpenGuidedChanges(QUuid::createUuid());
    InAppNotifications::center().postOpenGuidedShipCenter(QUuid());
    EXPECT_FALSE(view->isSet(Flag::showChanges));
    EXPECT_FALSE(view->isSet(Flag::showShipCenter));
    InAppNotifications::center().postOpenGuidedChanges(session->id());
    EXPECT_TRUE(view->isSet(Flag::showChanges));
    // The ship center opens the way its toolbar button opens it: after the
    // current event.
    InAppNotifications::center().postOpenGuidedShipCenter(session->id());
    EXPECT_TRUE(waitUntil([&] { return view->isSet(Flag::showShipCenter); }));
}


// The turn starts and then hangs without completing, so the session stays running until it is
// stopped.
const QByteArray hangingAppServerTurn = R"({
  "requests": {"turn/start": {"async": true, "result": {"turn": {"id": "t1"}}, "after": [
    {"out": {"method": "turn/started", "params": {"turn": {"id": "t1"}}}},
    {"hang": true}]}}
})";

TEST_F(ChatLoadersTest, LeavingTheScreenEndsAnIdleAgentAfterTwoMinutesButNotARunningTurn)
{
    session->setEngineKind(EngineKind::appServer);
    fake.setScenario(hangingAppServerTurn);
    show();
    ASSERT_TRUE(waitUntil([&] { return session->runtimeWarm(); }, quelvar::test::waitCeilingMs));
    // Holding the pointer keeps the engine alive, so the comparisons below cannot be fooled by a
    // new engine at a reused address.
    const std::shared_ptr<CodexAppServerEngine> idle = session->appServer();
    ASSERT_NE(idle, nullptr);
    {
        // The manual clock is installed before the window goes, so the two-minute countdown that
        // begins on leaving runs on it. The block ends its scope before the real waits below.
        ManualClock clock;
        ScopedClock scoped(&clock);
        window.reset();
        // 119 s is still inside the two minutes and the engine stays. Another 2 s makes 121 s, and
        // it is gone.
        clock.advance(seconds(119));
        EXPECT_EQ(session->appServer(), idle);
        clock.advance(seconds(2));
        EXPECT_EQ(session->appServer(), nullptr);
        EXPECT_FALSE(session->runtimeWarm());
    }

    // Left while a turn runs: the agent stays.
    show();
    ASSERT_TRUE(waitUntil([&] { return session->runtimeWarm(); }, quelvar::test::waitCeilingMs));
    send(QStringLiteral("long job"));
    // Makes sure the turn is really under way before the screen is left; an idle agent would be
    // ended by the countdown.
    ASSERT_TRUE(waitUntil(
        [&] { return session->turnPhase() == ChatSession::TurnPhase::waitingForModel; }, quelvar::test::waitCeilingMs));
    const std::shared_ptr<CodexAppServerEngine> working = session->appServer();
    ASSERT_NE(working, nullptr);
    ManualClock clock;
    ScopedClock scoped(&clock);
    window.reset();
    // The same 121 s that ended the idle agent.
    clock.advance(seconds(121));
    EXPECT_EQ(session->appServer(), working);
    EXPECT_EQ(session->status(), SessionStatus::running);
    // The scenario does not end its turn, so the test ends it.
    session->stop();
}

TEST_F(ChatLoadersTest, TheFirstPromptAfterTheWarmUpRunsUnderTheStartersSandbox)
{
    session->setEngineKind(EngineKind::appServer);
    // The agent warms up under this mode. The starter prompt then switches the session to
    // read-only, and the turn has to follow the switch.
    session->setSandbox(SandboxMode::workspaceWrite);
    fake.setScenario(QByteArray("{}"));
    show();
    ASSERT_TRUE(waitUntil([&] { return session->runtimeWarm(); }, quelvar::test::waitCeilingMs));

    auto *review = view->findChild<QPushButton *>(QStringLiteral("starter.review-changes"));
    ASSERT_NE(review, nullptr);
    review->click();
    ASSERT_EQ(session->sandbox(), SandboxMode::readOnly);
    // Submits the text that the click placed in the draft.
    send(session->draft());
    // The status alone is not enough, as it is also "not running" before the turn begins; a
    // recorded sandbox shows that the turn got to the agent.
    ASSERT_TRUE(waitUntil([&] { return !fake.turnSandboxes().isEmpty() && session->status() != SessionStatus::running; },
                          quelvar::test::waitCeilingMs));
    EXPECT_EQ(fake.turnSandboxes(), QStringList{QStringLiteral("read-only")});
    EXPECT_EQ(fake.runs().size(), 1) << "the warm agent runs the turn";
}

TEST_F(ChatLoadersTest, EachModelChangeClampsTheEffortOnceTheSameModelNever)
{
    // Builds a model that supports low effort and, if asked, high. An unset flag means that the
    // level is not offered.
    const auto model = [](const QString &id, qint64 window, bool high) {
        BrenvaldiumModel m;
        m.id = id;
        m.maxInputTokens = window;
        using Caps = BrenvaldiumModel::Capabilities;
        Caps caps;
        caps.effort = Caps::EffortCapability();
        caps.effort->supported = true;
        caps.effort->low = Caps::Flag{true};
        if (high)
            caps.effort->high = Caps::Flag{true};
        m.capabilities = caps;
        return m;
    };
    const QString small = QStringLiteral("vendor/small"), wide = QStringLiteral("vendor/wide");
    app->setModels({model(small, 32000, false), model(wide, 400000, true)});

    // Chosen before the screen: left as it is when the screen shows.
    session->setModelID(small);
    session->setReasoningEffort(ReasoningEffort::high);
    // A value neither model has, so any adoption of a model's window would show.
    session->setAdvertisedContextWindow(1000);
    show();
    EXPECT_EQ(session->reasoningEffort(), ReasoningEffort::high);
    EXPECT_EQ(session->advertisedContextWindow(), 1000);

    // The same model again: nothing.
    session->setModelID(small);
    EXPECT_EQ(session->reasoningEffort(), ReasoningEffort::high);
    EXPECT_EQ(session->advertisedContextWindow(), 1000);

    // Two changes: each takes its window and clamps.
    session->setModelID(wide);
    EXPECT_EQ(session->advertisedContextWindow(), 400000);
    EXPECT_EQ(session->reasoningEffort(), ReasoningEffort::high);
    session->setModelID(small);
    EXPECT_EQ(session->advertisedContextWindow(), 32000);
    // The small model lacks high, and the effort is cleared rather than lowered to the level it
    // does offer.
    EXPECT_EQ(session->reasoningEffort(), std::nullopt);
}

} // namespace
