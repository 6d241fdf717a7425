/*
 * Changes a session and its entries one property at a time and requires changeCount() to rise
 * after each change. The cases run in order on one session and build on each other: an entry is
 * added in one case and changed in the next, so they cannot be reordered freely. A last check
 * shows that reading the count does not move it.
 */
#include "ChatSessionTestSupport.h"

#include "state/SubagentRun.h"

#include <gtest/gtest.h>

#include <functional>

namespace quelvar {
namespace {

using test::SessionHarness;

// The change count moves with every change a mirror of the session shows,
// whether the session or one of its entries (or a subagent's run) changed
// it, and with entries added after counting began.
TEST(ChatSessionChangeCount, MovesWithEverythingAMirrorShows)
{
    SessionHarness h;
    ChatSession &s = *h.session;
    // The starting values differ from those the cases set later, so that each setter makes a real
    // change. The pointers are kept because the cases change the entries directly, without going
    // through the session.
    auto answer = std::make_shared<AssistantEntry>(QStringLiteral("a1"), QStringLiteral("hi"), true);
    auto command = std::make_shared<CommandEntry>(QStringLiteral("c1"), QStringLiteral("ls"), QString(),
                                                  QStringLiteral("inProgress"));
    auto approval = std::make_shared<ApprovalEntry>(ApprovalRequest{});
    auto run = std::make_shared<SubagentRun>(QStringLiteral("helper"), QStringLiteral("look around"));
    // The run is reached through its SubagentEntry, so a change in it has to pass through one more
    // object before the session counts it.
    s.setEntries({answer, command, approval, TimelineEntry(std::make_shared<SubagentEntry>(QStringLiteral("r1"), run))});
    // Added after counting began, through each way of adding.
    auto later = std::make_shared<ReasoningEntry>(QStringLiteral("r2"), QString(), true);
    auto replaced = std::make_shared<AssistantEntry>(QStringLiteral("a3"), QString(), true);

    struct Case {
        const char *name;
        std::function<void()> change;
    };
    // "appended entry" and "list set again" must stay before the cases that change those entries;
    // until then the session does not know them.
    const Case cases[] = {
        {"answer text", [&] { answer->setText(QStringLiteral("hello")); }},
        {"answer streaming flag", [&] { answer->setIsStreaming(false); }},
        {"command output", [&] { command->setOutput(QStringLiteral("file\n")); }},
        {"command exit code", [&] { command->setExitCode(0); }},
        {"approval resolution", [&] { approval->setResolution(ApprovalEntry::Resolution::approved); }},
        {"subagent result", [&] { run->setResult(QStringLiteral("found it")); }},
        {"subagent status", [&] { run->setStatus(SubagentStatus::completed); }},
        {"appended entry", [&] { s.appendEntry(later); }},
        {"appended entry's text", [&] { later->setText(QStringLiteral("thinking")); }},
        {"list set again", [&] { s.setEntries(s.entries() + QList<TimelineEntry>{replaced}); }},
        {"new list's entry", [&] { replaced->setText(QStringLiteral("done")); }},
        {"title", [&] { s.setTitle(QStringLiteral("Renamed")); }},
        {"model", [&] { s.setModelID(QStringLiteral("vendor/other")); }},
        {"status", [&] { s.setStatus(SessionStatus::failed); }},
        {"last error", [&] { s.setLastError(QStringLiteral("boom")); }},
        {"usage", [&] { s.setUsage(TokenUsage{1, 2, 3, std::nullopt, std::nullopt}); }},
        {"queue", [&] { s.setQueue({QueuedMessage(QStringLiteral("next"))}); }},
        {"pending questions", [&] { s.setPendingQuestions({AgentQuestion{}}); }},
    };
    for (const auto &c : cases) {
        // Read just before the change, so each case is measured alone. The size of the step is
        // left open, since one change may count more than once.
        const quint64 before = s.changeCount();
        c.change();
        EXPECT_GT(s.changeCount(), before) << c.name;
    }
    const quint64 settled = s.changeCount();
    EXPECT_EQ(s.changeCount(), settled) << "asking again changes nothing";
}

} // namespace
} // namespace quelvar
