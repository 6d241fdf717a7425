/*
 * Feeds engine events to a ChatSession in a running turn and checks the rows, phases, usage and
 * log that come out. The fixture begins the turn through ChatSessionTurnProbe and puts a manual
 * clock under it, because streamed text is first buffered and reaches its row only when a timed
 * flush fires. A completed item settles its row, and the completion of the turn closes what is
 * still live, then either tells the owner or sends the next queued message. Tests that depend on
 * time move the clock by hand.
 */
#include "ChatSessionTestSupport.h"
#include "ChatSessionTurnProbe.h"

#include "services/Diagnostics.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quelvar {
namespace {

using test::SessionHarness;
using Phase = CodexEvent::ItemPhase;
using Probe = ChatSessionTurnProbe;

// Leaves text, status, exit code and the other fields unset, so a test shows in its own lines what
// an event carried.
CodexItem item(const QString &id, const QString &type)
{
    CodexItem i;
    i.id = id;
    i.type = type;
    return i;
}

// Returns the kind of the row that the id now leads to, or nothing if the id is not indexed. An
// older row with the same id may still be in the list without being found here.
std::optional<TimelineEntry::Kind> indexedKind(const ChatSession &s, const QString &id)
{
    const auto found = s.entriesByItemID().constFind(id);
    if (found == s.entriesByItemID().constEnd())
        return std::nullopt;
    return found->kind();
}

// A session in a running turn on a manual clock, with its owner callbacks
// counted.
class TurnEvents : public ::testing::Test {
protected:
    // The clock has to be declared before scoped, which takes its address. The session is made in
    // the body, after both, so its turn starts on manual time.
    TurnEvents() : scoped(&clock)
    {
        // A read-only session keeps its work state when a turn completes. Tests that want the
        // review text must switch the sandbox first.
        h = std::make_unique<SessionHarness>(ApprovalPolicy::onRequest, SandboxMode::readOnly);
        s().onTurnFinished = [this](ChatSession &, bool failed) { finished.append(failed); };
        Probe::beginTurn(s());
    }
    // The session is released here and not left to the members' own destruction. The list finished
    // is declared after h and would be destroyed first, so a late callback could write into a list
    // that is gone.
    ~TurnEvents() override
    {
        h->session->shutdown();
        h.reset();
    }

    ChatSession &s() { return *h->session; }
    void apply(const CodexEvent &e) { Probe::apply(s(), e); }
    // Moves the clock by exactly one interval, which is enough for a flush that was started at the
    // present time.
    void flush() { clock.advance(ChatSession::streamFlushInterval); }

    ManualClock clock;
    ScopedClock scoped;
    std::unique_ptr<SessionHarness> h;
    // One element for each call of the owner's callback, true if the turn failed. An empty list
    // means that the owner was not told.
    QList<bool> finished;
};

TEST_F(TurnEvents, DeltasShowOnlyAtTheFlushAndInOrder)
{
    // The first delta of an id adds its row at once, still empty; the text waits in a buffer for
    // that id. The deltas are interleaved to show that "Hel" and "lo" join up across the reasoning
    // text in between.
    apply(CodexEvent::messageDelta("m1", "Hel"));
    apply(CodexEvent::reasoningDelta("r1", "think"));
    apply(CodexEvent::messageDelta("m1", "lo"));
    ASSERT_EQ(s().entries().size(), 2);
    auto *message = s().entries()[0].as<AssistantEntry>();
    auto *reasoning = s().entries()[1].as<ReasoningEntry>();
    ASSERT_TRUE(message && reasoning);
    EXPECT_TRUE(message->text().isEmpty());
    EXPECT_TRUE(reasoning->text().isEmpty());
    EXPECT_TRUE(message->isStreaming());
    EXPECT_EQ(s().turnPhase(), ChatSession::TurnPhase::responding);
    EXPECT_TRUE(s().retryState().sideEffectObserved);

    // Stops one tick before the flush is due, so a flush that comes too early is caught. The next
    // tick completes the interval.
    clock.advance(ChatSession::streamFlushInterval - Clock::Duration(1));
    EXPECT_TRUE(message->text().isEmpty());
    clock.advance(Clock::Duration(1));
    EXPECT_EQ(message->text(), "Hello");
    EXPECT_EQ(reasoning->text(), "think");

    // A flush with nothing new writes nothing.
    QSignalSpy changed(message, &AssistantEntry::textChanged);
    flush();
    EXPECT_EQ(changed.count(), 0);
    apply(CodexEvent::messageDelta("m1", "!"));
    flush();
    EXPECT_EQ(message->text(), "Hello!");
}

TEST_F(TurnEvents, FinalTextWinsOverAPendingFlush)
{
    apply(CodexEvent::messageDelta("m1", "partial"));
    CodexItem done = item("m1", "agent_message");
    done.text = QStringLiteral("  Final answer\n");
    // The completed item arrives while "partial" still waits in the buffer. Its text replaces the
    // row's text as given, with blanks and newline, and the flush that follows must not bring the
    // buffered text back.
    apply(CodexEvent::item(Phase::completed, done));
    auto *message = s().entries()[0].as<AssistantEntry>();
    EXPECT_EQ(message->text(), "  Final answer\n");
    EXPECT_FALSE(message->isStreaming());
    flush();
    EXPECT_EQ(message->text(), "  Final answer\n");
    EXPECT_FALSE(Probe::liveItemIDs(s()).contains("m1"));
}

TEST_F(TurnEvents, EndOfCoalescingWritesBufferedTextAndTheNextDeltaStartsAFreshFlush)
{
    apply(CodexEvent::messageDelta("m1", "abc"));
    EXPECT_TRUE(Probe::flushRunning(s()));
    // Does at once what the timer would have done later, then stops the timer and drops the
    // buffers. Without the write, "abc" would be lost, as no flush follows.
    Probe::endStreamCoalescing(s());
    EXPECT_EQ(s().entries()[0].as<AssistantEntry>()->text(), "abc");
    EXPECT_FALSE(Probe::flushRunning(s()));
    EXPECT_TRUE(Probe::buffer(s(), "m1").isEmpty());

    // The buffer was dropped: the entry now shows the new deltas alone.
    apply(CodexEvent::messageDelta("m1", "xyz"));
    EXPECT_TRUE(Probe::flushRunning(s()));
    flush();
    EXPECT_EQ(s().entries()[0].as<AssistantEntry>()->text(), "xyz");
}

TEST_F(TurnEvents, UpsertsKeepOneRowPerItemAndRepointOnAnotherKind)
{
    apply(CodexEvent::reasoningDelta("x", "r"));
    // The same id with another kind cannot continue the reasoning row, so it gets a row of its own
    // and the index moves to it. The older row stays in the list.
    apply(CodexEvent::messageDelta("x", "m"));
    ASSERT_EQ(s().entries().size(), 2);
    EXPECT_TRUE(s().entries()[0].as<ReasoningEntry>());
    EXPECT_TRUE(s().entries()[1].as<AssistantEntry>());
    EXPECT_EQ(indexedKind(s(), "x"), TimelineEntry::Kind::assistant);

    // Command output arrives at once; a later item's command fills the row.
    apply(CodexEvent::commandOutputDelta("c1", "line\n"));
    auto *command = s().entries().back().as<CommandEntry>();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->output(), "line\n");
    EXPECT_TRUE(command->command().isEmpty());
    CodexItem started = item("c1", "command_execution");
    started.command = QStringLiteral("ls -la");
    // The output came first and made the row without a command. The item finds that row by its id,
    // so the count stays at 3: two rows for x and one for c1.
    apply(CodexEvent::item(Phase::started, started));
    EXPECT_EQ(s().entries().size(), 3);
    EXPECT_EQ(command->command(), "ls -la");

    // A file change never becomes live; its later item replaces the changes.
    CodexItem change = item("f1", "turn_diff");
    change.changes = {FileChange{QStringLiteral("a.txt"), QStringLiteral("update")}};
    apply(CodexEvent::item(Phase::started, change));
    EXPECT_FALSE(Probe::liveItemIDs(s()).contains("f1"));
    // The completed item has a diff but no changes. An empty list does not wipe out the change
    // already known, so the row ends up with both.
    change.changes = {};
    change.diff = QStringLiteral("@@ diff");
    apply(CodexEvent::item(Phase::completed, change));
    auto *file = s().entries().back().as<FileChangeEntry>();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->changes().size(), 1);
    EXPECT_EQ(file->diff(), QStringLiteral("@@ diff"));
}

// The exit code decides first: 0 is completed and any other value here is failed, whatever the
// status says. Without one, a completed item that still says "running" becomes completed, and
// another status such as "declined" is kept as given.
TEST_F(TurnEvents, CommandStatusRules)
{
    const struct {
        const char *name;
        std::optional<QString> status;
        std::optional<std::int64_t> exitCode;
        Phase phase;
        const char *expected;
    } cases[] = {
        {"exit 0 beats failed", QStringLiteral("failed"), 0, Phase::completed, "completed"},
        {"exit 2", std::nullopt, 2, Phase::updated, "failed"},
        {"completed while running", QStringLiteral("running"), std::nullopt, Phase::completed, "completed"},
        {"status as given", QStringLiteral("declined"), std::nullopt, Phase::updated, "declined"},
    };
    int n = 0;
    for (const auto &c : cases) {
        // A new id for each case makes a new row, which is then the last one in the list. The type
        // is spelled in camel case here and with an underscore in other tests; both make a command
        // row.
        CodexItem i = item(QStringLiteral("cmd%1").arg(n++), "commandExecution");
        i.command = QStringLiteral("make");
        i.status = c.status;
        i.exitCode = c.exitCode;
        apply(CodexEvent::item(c.phase, i));
        auto *entry = s().entries().back().as<CommandEntry>();
        ASSERT_TRUE(entry) << c.name;
        EXPECT_EQ(entry->status(), QString::fromUtf8(c.expected)) << c.name;
        EXPECT_EQ(entry->exitCode(), c.exitCode) << c.name;
    }
}

TEST_F(TurnEvents, TurnCompletionClosesLiveRowsAndTellsTheOwner)
{
    // Only a session that may write gets its verification text and review time set at the end of a
    // turn.
    s().setSandbox(SandboxMode::workspaceWrite);
    CodexItem running = item("c1", "command_execution");
    running.command = QStringLiteral("sleep 100");
    apply(CodexEvent::item(Phase::started, running));
    // The clock does not move after this delta, so the text is still buffered when the turn
    // completes. It is the completion that has to write it out.
    apply(CodexEvent::messageDelta("m1", "almost"));
    TokenUsage first;
    first.totalTokens = 10;
    apply(CodexEvent::usage(first, std::nullopt, std::nullopt));
    // Earlier events may have asked for saves as well, so only the difference counts. The check
    // below sets a lower bound and leaves room for more.
    const int persistsBefore = h->persists;

    apply(CodexEvent::turnCompleted(std::nullopt));
    EXPECT_EQ(s().status(), SessionStatus::idle);
    EXPECT_EQ(s().turnPhase(), ChatSession::TurnPhase::idle);
    // The command never reported an end, so its result is unknown; it is marked stopped, not
    // completed.
    EXPECT_EQ(s().entries()[0].as<CommandEntry>()->status(), "stopped");
    auto *message = s().entries()[1].as<AssistantEntry>();
    EXPECT_EQ(message->text(), "almost");
    EXPECT_FALSE(message->isStreaming());
    EXPECT_TRUE(Probe::liveItemIDs(s()).isEmpty());
    EXPECT_EQ(s().usage(), first); // no usage in the event: the last one stays
    EXPECT_EQ(s().workState().verification, "Turn completed. Review the working-tree diff before committing.");
    EXPECT_EQ(s().workState().lastReviewedAt, Timestamp::now());
    EXPECT_GE(h->persists, persistsBefore + 3);
    EXPECT_EQ(finished, QList<bool>{false});

    // With usage, it replaces the last.
    Probe::beginTurn(s());
    TokenUsage second;
    second.totalTokens = 99;
    apply(CodexEvent::turnCompleted(second));
    EXPECT_EQ(s().usage(), second);
}

TEST_F(TurnEvents, CompletionWithAQueuedMessage)
{
    // Read-only: the work state stays as it was.
    const SessionWorkState before = s().workState();
    s().setEngineKind(EngineKind::exec);
    s().setQueue({QueuedMessage(QStringLiteral("next please"))});
    // The waiting message keeps the owner from being told, even though an exec session does not
    // send it by itself. The message remains in the queue for the next part of the test.
    apply(CodexEvent::turnCompleted(std::nullopt));
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_EQ(s().queue().size(), 1); // exec sessions leave the queue alone
    EXPECT_EQ(s().workState(), before);

    // An app-server session sends the next message at once as a new turn.
    s().setEngineKind(EngineKind::appServer);
    Probe::beginTurn(s());
    // The session sends the queued message by itself, with no caller to pass these values in, so
    // they have to be in place before the completion arrives.
    Probe::setLastDispatch(s(), QStringLiteral("bv-key"), QStringLiteral("/nonexistent/codex"));
    apply(CodexEvent::turnCompleted(std::nullopt));
    // The turn flows straight into the next one: the status is running again and the queued text
    // is the newest user row, so there is no finish to report.
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_TRUE(s().queue().isEmpty());
    EXPECT_EQ(s().status(), SessionStatus::running);
    ASSERT_TRUE(s().entries().back().as<UserEntry>());
    EXPECT_EQ(s().entries().back().as<UserEntry>()->text(), "next please");
}

TEST_F(TurnEvents, ItemGroups)
{
    CodexItem blankReasoning = item("r1", "reasoning");
    blankReasoning.text = QStringLiteral(" \n ");
    // None of these three items leaves a row: reasoning that is blank after trimming, a web
    // search, and a user message.
    apply(CodexEvent::item(Phase::completed, blankReasoning));
    apply(CodexEvent::item(Phase::completed, item("w1", "web_search")));
    apply(CodexEvent::item(Phase::completed, item("u1", "user_message")));
    EXPECT_TRUE(s().entries().isEmpty());

    CodexItem error = item("e1", "error");
    // An error without text gets a general message. Errors are not looked up by id, so the
    // completed item adds a second row and does not correct the first.
    apply(CodexEvent::item(Phase::started, error));
    error.text = QStringLiteral("disk full");
    apply(CodexEvent::item(Phase::completed, error));
    ASSERT_EQ(s().entries().size(), 2);
    EXPECT_EQ(s().entries()[0].as<ErrorEntry>()->message(), "Unknown error");
    EXPECT_EQ(s().entries()[1].as<ErrorEntry>()->message(), "disk full");

    // Other types become a note. The type is split at its underscores and each word gets one
    // capital, so "mcp_SERVER_ready" reads "Mcp Server Ready"; the item's text follows after a
    // colon, and without text the colon goes too.
    CodexItem other = item("o1", "mcp_SERVER_ready");
    other.text = QStringLiteral("3 tools");
    apply(CodexEvent::item(Phase::started, other));
    EXPECT_EQ(s().entries().size(), 2); // only at completion
    apply(CodexEvent::item(Phase::completed, other));
    apply(CodexEvent::item(Phase::completed, item("o2", "image_view")));
    auto *note = s().entries()[2].as<NoteEntry>();
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text(), "Mcp Server Ready: 3 tools");
    EXPECT_EQ(note->systemImage(), "puzzlepiece.extension");
    EXPECT_EQ(s().entries()[3].as<NoteEntry>()->text(), "Image View");

    CodexItem plan = item("p1", "todo_list");
    plan.output = QStringLiteral("- [ ] write tests");
    apply(CodexEvent::item(Phase::updated, plan));
    EXPECT_EQ(s().workState().plan, "- [ ] write tests");
}

TEST_F(TurnEvents, SessionLevelEvents)
{
    apply(CodexEvent::threadStarted("t-1"));
    // An empty id must not overwrite the known one, or the session would lose its thread.
    apply(CodexEvent::threadStarted(""));
    EXPECT_EQ(s().threadId(), QStringLiteral("t-1"));

    TokenUsage total, last;
    total.totalTokens = 50;
    last.totalTokens = 5;
    apply(CodexEvent::usage(total, last, 1000));
    total.totalTokens = 60;
    // Carries only a new total. The last request's usage and the context window, 1000, stay as the
    // event before left them.
    apply(CodexEvent::usage(total, std::nullopt, std::nullopt));
    EXPECT_EQ(s().usage(), total);
    EXPECT_EQ(s().contextUsage(), last);
    EXPECT_EQ(s().reportedContextWindow(), 1000);

    // The engine may send its error as JSON text; only the message inside is shown. The error adds
    // a row and does not end the turn.
    apply(CodexEvent::error(R"({"message":"quota exceeded","code":429})"));
    EXPECT_EQ(s().entries().back().as<ErrorEntry>()->message(), "quota exceeded");
    EXPECT_EQ(s().status(), SessionStatus::running);

    AgentQuestion q1{QStringLiteral("q1"), QStringLiteral("Which?"), {}, false};
    AgentQuestion q2{QStringLiteral("q2"), QStringLiteral("Other?"), {}, false};
    apply(CodexEvent::userInputRequest(q1));
    apply(CodexEvent::userInputRequest(q2));
    // The same id asked again replaces the earlier question and moves to the end. The list goes
    // from q1, q2 to q2, q1, with the new wording in the second place.
    q1.prompt = QStringLiteral("Which one, really?");
    apply(CodexEvent::userInputRequest(q1));
    ASSERT_EQ(s().pendingQuestions().size(), 2);
    EXPECT_EQ(s().pendingQuestions()[0].id, "q2");
    EXPECT_EQ(s().pendingQuestions()[1].prompt, "Which one, really?");

    ApprovalRequest request;
    request.key = QStringLiteral("K1");
    request.title = QStringLiteral("Run ls");
    apply(CodexEvent::approvalRequest(request));
    EXPECT_EQ(indexedKind(s(), "K1"), TimelineEntry::Kind::approval);
    // The request can be found by its key but is not live, so it is kept apart from the rows that
    // wait for more output from an item.
    EXPECT_FALSE(Probe::liveItemIDs(s()).contains("K1"));

    // Text from standard error gets a prefix in the log while raw lines go in unchanged; both are
    // ended with a newline.
    apply(CodexEvent::stderr("warn"));
    apply(CodexEvent::raw("{odd"));
    EXPECT_EQ(s().debugLog(), "stderr: warn\n{odd\n");
}

TEST_F(TurnEvents, PhasesAndLatencies)
{
    // The diagnostics list is shared by the whole process, so lines from earlier tests would
    // otherwise appear in the comparison.
    Diagnostics::clearEntries();
    clock.advance(Clock::Duration(250));
    apply(CodexEvent::turnStarted());
    EXPECT_EQ(s().turnPhase(), ChatSession::TurnPhase::waitingForModel);
    apply(CodexEvent::ready()); // no engine launch recorded: no latency line
    EXPECT_TRUE(s().runtimeWarm());
    EXPECT_EQ(s().turnPhase(), ChatSession::TurnPhase::connecting);
    clock.advance(Clock::Duration(250));
    // An empty delta is enough to count as the first output and to enter the responding phase, at
    // 250 + 250 = 500 ms after the turn began. The second delta logs nothing more.
    apply(CodexEvent::messageDelta("m", ""));
    EXPECT_FALSE(s().retryState().sideEffectObserved); // empty text is no side effect
    EXPECT_EQ(s().turnPhase(), ChatSession::TurnPhase::responding);
    apply(CodexEvent::messageDelta("m", "more"));

    QStringList lines;
    // Drops what stands before the first space of each entry and compares the rest.
    for (const QString &entry : Diagnostics::entries())
        lines.append(entry.section(QLatin1Char(' '), 1));
    EXPECT_EQ(lines, (QStringList{"provider accepted turn ms=250", "first output ms=500 model=brenvaldium/coder-large"}));
}

TEST_F(TurnEvents, AnAutomaticCompactionInsideATurnLeavesItRunning)
{
    TokenUsage last;
    last.totalTokens = 5;
    // Gives the session a context usage, so that finding none at the end shows the compaction
    // cleared it.
    apply(CodexEvent::usage(last, last, std::nullopt));
    const QString done =
        QStringLiteral("Auto-compaction complete. Current context usage will refresh on the next model request.");

    // Reported as events, or as a compaction item that starts and completes.
    apply(CodexEvent::compactionStarted(CompactionTrigger::automatic));
    EXPECT_EQ(s().compactionTrigger(), CompactionTrigger::automatic);
    apply(CodexEvent::compactionCompleted(CompactionTrigger::automatic));
    apply(CodexEvent::item(Phase::started, item("c", "contextCompaction")));
    apply(CodexEvent::item(Phase::completed, item("c", "contextCompaction")));
    // With nothing in progress, a completion is ignored.
    apply(CodexEvent::compactionCompleted(CompactionTrigger::automatic));

    EXPECT_EQ(s().status(), SessionStatus::running);
    EXPECT_EQ(s().compactionTrigger(), std::nullopt);
    EXPECT_EQ(s().contextUsage(), std::nullopt);
    const auto notes = s().entries();
    // Events and item each complete once with equal text, so the second note collapses into the
    // first. The third completion finds no compaction under way and adds nothing.
    ASSERT_EQ(notes.size(), 1); // the second note repeats the first
    EXPECT_EQ(notes[0].as<NoteEntry>()->text(), done);
    EXPECT_EQ(notes[0].as<NoteEntry>()->systemImage(), "rectangle.compress.vertical");
}

TEST_F(TurnEvents, DiagnosticsLogKeepsItsNewestPartUnderTheCap)
{
    // With the newline that the log adds, each line takes 1024 bytes. 512 of them make 524288,
    // which still fits, so nothing has been trimmed yet.
    const QString chunk = QString(1023, QLatin1Char('x'));
    for (int i = 0; i < 512; ++i)
        apply(CodexEvent::raw(chunk)); // 512 * 1024 bytes: exactly at the cap
    EXPECT_EQ(s().debugLog().size(), 524288);
    apply(CodexEvent::raw(QStringLiteral("\u00e9tape"))); // two bytes for one character
    const QString marker = QStringLiteral("[earlier diagnostics trimmed]\n");
    ASSERT_TRUE(s().debugLog().startsWith(marker));
    // The last line adds 7 bytes and takes the log over the cap. The newest 262144 characters are
    // kept, half of the cap, with the marker on top of that. Cutting to half leaves room, so the
    // next lines do not each cause another trim.
    EXPECT_EQ(s().debugLog().size(), marker.size() + 262144);
    EXPECT_TRUE(s().debugLog().endsWith(QStringLiteral("\u00e9tape\n")));
}

} // namespace
} // namespace quelvar
