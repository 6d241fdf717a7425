/*
 * Drives a subagent's card through the chat view, from a typed slash command to the merged branch,
 * and checks what the card shows at each stage. The helpers build a JSON script that the fixture's
 * fake agent plays back, with gates to hold the run still while a state is checked. The tests
 * submit the command, wait on the run's status, then read the card, which follows the run through
 * events. Waits poll with a ceiling, and background work has to be drained before counts or files
 * are read. The last test builds a run and a card by hand and needs no agent.
 */
#include "ChatViewFixture.h"

#include "services/git/Worktree.h"
#include "state/SubagentRun.h"
#include "support/RecordingFileManager.h"
#include "support/TempGitRepo.h"
#include "views/chat/composer/ComposerStack.h"
#include "views/chat/composer/ComposerSubmission.h"
#include "views/components/MarkdownText.h"
#include "views/components/ProseView.h"
#include "views/transcript/CommandRow.h"
#include "views/transcript/DisclosureHeader.h"
#include "views/transcript/FileChangeRow.h"
#include "views/transcript/SubagentCard.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QToolButton>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// Wraps an event as a step the fake agent prints. Steps with another key, such as a gate or a file
// write, sit beside these in the same script and print no event.
QJsonObject out(QJsonObject event) { return QJsonObject{{"out", event}}; }

QJsonObject completed(QJsonObject item) { return out({{"type", "item.completed"}, {"item", item}}); }

// A command that has already succeeded, with exit code 0. Each one counts as a step on the card,
// so a distinct id is passed for each.
QJsonObject command(const QString &id, const QString &line)
{
    return completed({{"id", id}, {"type", "command_execution"}, {"command", line}, {"aggregated_output", "ok"},
                      {"exit_code", 0}});
}

// Only reports the change; nothing is written to disk. Tests pair it with writeFile so that the
// files counted on the card are really there. However many paths it lists, one call makes one
// step.
QJsonObject fileChange(const QString &id, const QStringList &paths)
{
    QJsonArray changes;
    for (const QString &path : paths)
        changes.append(QJsonObject{{"path", path}, {"kind", "add"}});
    return completed({{"id", id}, {"type", "file_change"}, {"changes", changes}});
}

QJsonObject writeFile(const QString &path) { return {{"writeFile", QJsonObject{{"path", path}, {"text", "x\n"}}}}; }

// Holds the script at this point until the test calls fake.openGate with the same name.
QJsonObject gate(const QString &name) { return {{"gate", name}}; }

const QJsonObject started = out({{"type", "thread.started"}, {"thread_id", "sub-1"}});
const QJsonObject turnCompleted = out({{"type", "turn.completed"}, {"usage", QJsonObject{{"input_tokens", 1}}}});

// The id is fixed, so a script should hold one answer at most. The answer goes to the card's
// answer area and is not counted as a step.
QJsonObject answer(const QString &text)
{
    return completed({{"id", "m1"}, {"type", "agent_message"}, {"text", text}});
}

class SubagentCardTest : public ChatScreenFixture {
protected:
    // The session works in a real repository, where subagents get worktrees.
    void useGitRepository()
    {
        // The repository has to be registered first because the session is created from it.
        // Draining lets the work this starts finish before a test delegates.
        const Repository repository = app->addRepository(git.path());
        session = app->createSession(repository, false, true);
        drainBackgroundWork();
    }

    // Sends "/agent explorer find the bug" the way a user would. The second word becomes the agent
    // name in the title and the rest becomes the task text.
    void delegate(const QJsonArray &steps)
    {
        // The script must be in place before the submit below, since that is what leads to the
        // agent being launched.
        fake.setScenario(QJsonObject{{"exec", steps}});
        if (!window)
            show();
        session->setDraft(QStringLiteral("/agent explorer find the bug"));
        static_cast<ComposerStack *>(view->composer())->submission().submit();
        // The row is built before any event runs: the worktree is still being
        // made, so the run is queued.
        view->conversation()->relayoutNow();
    }

    // The latest run, or null before anything is delegated. Tests keep reading it after the run
    // has ended, so they rely on the session still listing it then.
    std::shared_ptr<SubagentRun> run() const
    {
        return session->activeSubagents().isEmpty() ? nullptr : session->activeSubagents().last();
    }

    // Returns the first card found, which is enough because each test delegates once. Null if the
    // row has not been built.
    SubagentCard *card() { return view->conversation()->findChild<SubagentCard *>(); }

    // Matches one exact status, so a state that passes between two polls would be missed. Tests
    // that wait for "running" hold the script with a gate or a hang.
    bool waitStatus(SubagentStatus status)
    {
        return waitUntil([&] { return run() && run()->status() == status; }, quelvar::test::waitCeilingMs);
    }

    // Waits for the run's end and its counted files.
    bool waitSettled()
    {
        // A terminal status alone is not enough, as the run may still be reading. The comma
        // expression drains the background work and yields true; after a timeout the && skips it
        // and the result is false.
        return waitUntil([&] { return run() && isTerminal(run()->status()) && !run()->isReading(); },
                   quelvar::test::waitCeilingMs)
            && (drainBackgroundWork(), true);
    }

    // Joins the plain text of the prose segments and skips any other kind. Markdown marks are gone
    // by then: "Found **the bug** in `parse()`." reads back as "Found the bug in parse()."
    QString shownAnswer(SubagentCard &c)
    {
        MarkdownText *text = c.answer();
        if (!text)
            return {};
        QStringList parts;
        for (const QString &id : text->segmentIds())
            if (auto *prose = qobject_cast<ProseView *>(text->segmentWidget(id)))
                parts << prose->document()->toPlainText();
        return parts.join(u'\n');
    }

    // GoogleTest builds a new fixture for each test, so each starts with its own repository.
    TempGitRepo git;
};

TEST_F(SubagentCardTest, FollowsTheRunFromQueuedToDoneAndMerges)
{
    useGitRepository();
    // Of these, c1, f1 and c2 make the three steps; gates, file writes and the answer add none.
    // The "begin" gate keeps the running card empty, and the "answer" gate keeps the run alive
    // while the steps are opened and folded.
    delegate({started, gate("begin"), command("c1", "ls"), writeFile("a.txt"), writeFile("b.txt"),
              fileChange("f1", {"a.txt", "b.txt"}), command("c2", "cat a.txt"), gate("answer"),
              answer("Found **the bug** in `parse()`."), turnCompleted});
    ASSERT_NE(run(), nullptr);
    SubagentCard *c = card();
    ASSERT_NE(c, nullptr);

    // Queued: the pill, the stop button, "Working…", no steps.
    ASSERT_EQ(run()->status(), SubagentStatus::queued);
    EXPECT_EQ(c->badgeText(), QStringLiteral("Queued"));
    EXPECT_EQ(c->badgeSymbol(), QStringLiteral("clock"));
    EXPECT_TRUE(c->stopButton()->isVisible());
    EXPECT_TRUE(c->showsWorking());
    EXPECT_EQ(c->answer(), nullptr);
    EXPECT_EQ(c->stepsHeader(), nullptr);
    EXPECT_FALSE(c->showsWorktree());
    EXPECT_EQ(c->title(), QStringLiteral("Subagent · explorer"));
    EXPECT_EQ(c->taskText(), QStringLiteral("find the bug"));
    EXPECT_EQ(c->stopButton()->toolTip(), QStringLiteral("Stop this subagent"));

    // Running, waiting for its first step.
    ASSERT_TRUE(waitStatus(SubagentStatus::running));
    // The status can change before the agent process is up, so this waits for the launch as well.
    ASSERT_TRUE(fake.waitForRuns(1));
    EXPECT_EQ(c->badgeText(), QStringLiteral("Running"));
    EXPECT_TRUE(c->stopButton()->isVisible());
    EXPECT_TRUE(c->showsWorking());
    EXPECT_EQ(c->answer(), nullptr);
    EXPECT_TRUE(c->showsWorktree());

    // Three steps behind the disclosure, shown as their rows when opened.
    fake.openGate(QStringLiteral("begin"));
    ASSERT_TRUE(waitUntil([&] { return run()->steps().size() == 3; }, quelvar::test::waitCeilingMs));
    // The run already has its steps here; the card still needs the event loop to catch up.
    QCoreApplication::processEvents();
    ASSERT_NE(c->stepsHeader(), nullptr);
    EXPECT_EQ(c->stepsHeader()->text(), QStringLiteral("3 steps"));
    // A folded disclosure has no rows at all, rather than hidden ones.
    EXPECT_TRUE(c->stepRows().isEmpty());
    QTest::mouseClick(c->stepsHeader(), Qt::LeftButton);
    const QList<QWidget *> rows = c->stepRows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_NE(qobject_cast<CommandRow *>(rows.at(0)), nullptr);
    EXPECT_NE(qobject_cast<FileChangeRow *>(rows.at(1)), nullptr);
    ASSERT_NE(qobject_cast<CommandRow *>(rows.at(2)), nullptr);
    EXPECT_FALSE(static_cast<CommandRow *>(rows.at(0))->isExpanded());
    EXPECT_TRUE(rows.at(2)->isVisible());
    // Space on the focused disclosure folds it again.
    c->stepsHeader()->setFocus();
    QTest::keyClick(c->stepsHeader(), Qt::Key_Space);
    EXPECT_TRUE(c->stepRows().isEmpty());
    EXPECT_FALSE(c->stepsExpanded());

    // Done: the answer as Markdown, no stop button, no "Working…".
    fake.openGate(QStringLiteral("answer"));
    ASSERT_TRUE(waitSettled());
    ASSERT_EQ(run()->status(), SubagentStatus::completed);
    EXPECT_EQ(c->badgeText(), QStringLiteral("Done"));
    EXPECT_EQ(c->badgeSymbol(), QStringLiteral("checkmark"));
    EXPECT_FALSE(c->stopButton()->isVisible());
    EXPECT_FALSE(c->showsWorking());
    ASSERT_NE(c->answer(), nullptr);
    EXPECT_EQ(shownAnswer(*c), QStringLiteral("Found the bug in parse()."));
    EXPECT_EQ(c->errorText(), QString());
    // The count reaches the card separately from the status, so it is polled.
    ASSERT_TRUE(waitUntil([&] { return c->changedFilesText() == QStringLiteral("2 files"); }));

    // Merge once the branch is known: "Merging…" and disabled until Git
    // answers, then Git's own message and "Merge" again.
    ASSERT_TRUE(waitUntil([&] { return c->mergeButton() != nullptr; }));
    QPushButton *merge = c->mergeButton();
    EXPECT_EQ(c->mergeMessage(), std::nullopt);
    QTest::mouseClick(merge, Qt::LeftButton);
    // Checked with no event processing in between: the click handler itself has to change the
    // label and disable the button.
    EXPECT_EQ(merge->text(), QStringLiteral("Merging…"));
    EXPECT_FALSE(merge->isEnabled());
    QTest::mouseClick(merge, Qt::LeftButton); // disabled: nothing more starts
    ASSERT_TRUE(waitUntil([&] { return !c->isMerging(); }, quelvar::test::waitCeilingMs));
    EXPECT_EQ(merge->text(), QStringLiteral("Merge"));
    EXPECT_TRUE(merge->isEnabled());
    ASSERT_TRUE(c->mergeMessage().has_value());
    // The wording is Git's own, so only its presence is checked here, and below that the label
    // shows the same text.
    EXPECT_FALSE(c->mergeMessage()->isEmpty());
    auto *message = c->findChild<QLabel *>(QStringLiteral("subagent-card.merge-message"));
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(message->text(), *c->mergeMessage());
    // The column made room for all of it.
    EXPECT_TRUE(waitUntil([&] { return c->height() >= c->heightForWidth(c->width()); }))
        << c->height() << " < " << c->heightForWidth(c->width());

    // Reveal hands the worktree to the file manager, to select it.
    RecordingFileManager files;
    QTest::mouseClick(c->revealButton(), Qt::LeftButton);
    EXPECT_EQ(files.revealed, QStringList{*run()->worktreePath()});
    EXPECT_TRUE(files.shown.isEmpty());
}

TEST_F(SubagentCardTest, OneStepAndOneFile)
{
    useGitRepository();
    // The write and the reported change concern the same file, giving one step and one file, which
    // checks both singular forms.
    delegate({started, writeFile("only.txt"), fileChange("f1", {"only.txt"}), answer("Done."), turnCompleted});
    SubagentCard *c = card();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(waitSettled());
    QCoreApplication::processEvents();
    ASSERT_NE(c->stepsHeader(), nullptr);
    EXPECT_EQ(c->stepsHeader()->text(), QStringLiteral("1 step"));
    ASSERT_TRUE(waitUntil([&] { return c->changedFilesText() == QStringLiteral("1 file"); }));
}

TEST_F(SubagentCardTest, AFailedRunShowsItsError)
{
    useGitRepository();
    // The run fails before any step or answer. The nested message is the text the card must show.
    delegate({started, out({{"type", "turn.failed"}, {"error", QJsonObject{{"message", "model exploded"}}}})});
    SubagentCard *c = card();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(waitSettled());
    QCoreApplication::processEvents();
    EXPECT_EQ(c->badgeText(), QStringLiteral("Failed"));
    EXPECT_EQ(c->badgeSymbol(), QStringLiteral("xmark"));
    EXPECT_EQ(c->errorText(), QStringLiteral("model exploded"));
    EXPECT_FALSE(c->showsWorking());
    EXPECT_FALSE(c->stopButton()->isVisible());
    EXPECT_EQ(c->answer(), nullptr);
    // A failed run has nothing to merge.
    EXPECT_TRUE(c->showsWorktree());
    EXPECT_EQ(c->mergeButton(), nullptr);
}

TEST_F(SubagentCardTest, StoppingARunLeavesNoAnswerArea)
{
    useGitRepository();
    // The hang keeps the agent alive, so the stop reaches a run that is still going.
    delegate({started, QJsonObject{{"hang", true}}});
    SubagentCard *c = card();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(waitStatus(SubagentStatus::running));
    ASSERT_TRUE(fake.waitForRuns(1));
    ASSERT_TRUE(c->stopButton()->isVisible());
    QTest::mouseClick(c->stopButton(), Qt::LeftButton);
    // The status changes within the click, before the process is gone. The signal and the end of
    // the run are waited for further down.
    EXPECT_EQ(run()->status(), SubagentStatus::stopped);
    EXPECT_EQ(c->badgeText(), QStringLiteral("Stopped"));
    EXPECT_EQ(c->badgeSymbol(), QStringLiteral("stop.fill"));
    EXPECT_FALSE(c->stopButton()->isVisible());
    EXPECT_EQ(c->answer(), nullptr);
    EXPECT_FALSE(c->showsWorking());
    EXPECT_EQ(c->errorText(), QString());
    EXPECT_TRUE(fake.waitForSigterm(1));
    ASSERT_TRUE(waitSettled());
}

TEST_F(SubagentCardTest, ARunWithoutWorktreeShowsNoWorktreeLine)
{
    // The fixture's folder is no Git repository: no worktree, no agent.
    RecordingFileManager files;
    delegate({started, answer("never"), turnCompleted});
    SubagentCard *c = card();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(waitStatus(SubagentStatus::failed));
    QCoreApplication::processEvents();
    EXPECT_FALSE(c->showsWorktree());
    EXPECT_EQ(c->mergeButton(), nullptr);
    EXPECT_FALSE(c->revealButton()->isVisible());
    EXPECT_TRUE(c->errorText().startsWith(QStringLiteral("Couldn't create an isolated git worktree.")));
    // Called directly because the button is hidden. With no worktree, nothing may reach the file
    // manager.
    c->reveal();
    EXPECT_TRUE(files.revealed.isEmpty());
    // The failure comes before launch, so the scripted answer is never played.
    EXPECT_TRUE(fake.runs().isEmpty());
}

TEST_F(SubagentCardTest, AMergeGoesOnWhenTheCardIsGone)
{
    useGitRepository();
    delegate({started, answer("Added it."), turnCompleted});
    SubagentCard *c = card();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(waitSettled());
    ASSERT_TRUE(waitUntil([&] { return c->mergeButton() != nullptr; }));
    // The subagent's work, committed on its branch.
    const QString worktree = *run()->worktreePath();
    QFile file(worktree + QStringLiteral("/found.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("found\n");
    file.close();
    // With -C, Git works inside the worktree, so the commit lands on the subagent's branch. The
    // main checkout gets found.txt only through the merge, which makes the file's appearance there
    // the proof.
    git.git({QStringLiteral("-C"), worktree, QStringLiteral("add"), QStringLiteral("found.txt")});
    git.git({QStringLiteral("-C"), worktree, QStringLiteral("commit"), QStringLiteral("-m"), QStringLiteral("found")});

    QTest::mouseClick(c->mergeButton(), Qt::LeftButton);
    // Destroys the view and the card with it, so c dangles from here on. The outcome can only be
    // read from the repository.
    window.reset(); // the card goes while Git merges
    EXPECT_TRUE(waitUntil(
        [&] { return QFileInfo::exists(git.filePath(QStringLiteral("found.txt"))); }, quelvar::test::waitCeilingMs));
    drainBackgroundWork();
}


TEST_F(SubagentCardTest, MergeNeedsABranchAndAMergeThatCannotStartClearsTheMessage)
{
    // The run and the context are declared before the card, so they outlive it: locals are
    // destroyed in reverse order.
    auto run = std::make_shared<SubagentRun>(QStringLiteral("worker"), QStringLiteral("task"));
    TranscriptContext context;
    SubagentCard card(makeSubagentEntry(run), &context);
    card.resize(600, card.heightForWidth(600));
    card.show();
    // Made directly through GitService, so the branch name can be withheld from the run until
    // later.
    const std::optional<GitService::ManagedWorktree> worktree =
        GitService::createManagedWorktree(git.path(), run->id(), QStringLiteral("HEAD"));
    ASSERT_TRUE(worktree.has_value());
    run->setParentRepoPath(git.path());
    run->setWorktreePath(worktree->path);
    run->setStatus(SubagentStatus::completed);
    EXPECT_TRUE(card.showsWorktree());
    // A completed run with a worktree is not enough; the button appears only once the branch is
    // set, with no event processing needed.
    EXPECT_EQ(card.mergeButton(), nullptr);
    run->setBranch(worktree->branch);
    ASSERT_NE(card.mergeButton(), nullptr);

    card.merge();
    ASSERT_TRUE(waitUntil([&] { return !card.isMerging(); }, quelvar::test::waitCeilingMs));
    // This message has to exist first, or the clearing checked below would prove nothing.
    ASSERT_TRUE(card.mergeMessage().has_value());

    // Nothing to merge now: no text, and the earlier message goes.
    run->setBranch(std::nullopt);
    card.merge();
    ASSERT_TRUE(waitUntil([&] { return !card.isMerging(); }, quelvar::test::waitCeilingMs));
    EXPECT_EQ(card.mergeMessage(), std::nullopt);
    // The label stays in the card and is hidden, so looking it up by name still finds it.
    EXPECT_FALSE(card.findChild<QLabel *>(QStringLiteral("subagent-card.merge-message"))->isVisible());
}

} // namespace
