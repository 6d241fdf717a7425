/*
 * Checks that CodexEvent equality covers the alternative held as well as its fields, and that a
 * payload can be reached by its type. Events come from the static factories and are compared
 * directly or read through is, as and std::visit. The two tests share no state and can run in
 * either order.
 */
#include "core/CodexEvent.h"

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

TEST(CodexEvent, CasesWithTheSamePayloadShapeStayApart)
{
    const CodexEvent message = CodexEvent::messageDelta("i1", "hello");
    const CodexEvent reasoning = CodexEvent::reasoningDelta("i1", "hello");
    const CodexEvent output = CodexEvent::commandOutputDelta("i1", "hello");
    // The three events carry the same id and text, so a comparison of the strings alone would call
    // them equal.
    EXPECT_NE(message, reasoning);
    EXPECT_NE(reasoning, output);
    EXPECT_EQ(message, CodexEvent::messageDelta("i1", "hello"));
    EXPECT_NE(message, CodexEvent::messageDelta("i2", "hello"));

    EXPECT_NE(CodexEvent::compactionStarted(CompactionTrigger::manual),
              CodexEvent::compactionCompleted(CompactionTrigger::manual));
    EXPECT_NE(CodexEvent::compactionStarted(CompactionTrigger::manual),
              CodexEvent::compactionStarted(CompactionTrigger::automatic));
    EXPECT_NE(CodexEvent::stderr("x"), CodexEvent::raw("x"));
    EXPECT_NE(CodexEvent::ready(), CodexEvent::turnStarted());
}

TEST(CodexEvent, PayloadsAreReadByTheirLabels)
{
    TokenUsage total;
    total.totalTokens = 1200;
    const CodexEvent usage = CodexEvent::usage(total, std::nullopt, 200000);
    ASSERT_TRUE(usage.is<CodexEvent::Usage>());
    EXPECT_EQ(usage.as<CodexEvent::Usage>()->total.totalTokens, 1200);
    EXPECT_EQ(usage.as<CodexEvent::Usage>()->modelContextWindow, 200000);
    // Asking for an alternative the event does not hold gives a null pointer, so the dereferences
    // above depend on the assertion before them.
    EXPECT_EQ(usage.as<CodexEvent::TurnCompleted>(), nullptr);

    const CodexEvent approval = CodexEvent::approvalRequest(
        {"KEY", ApprovalRequest::Kind::fileChange, "Apply edits", "2 files", std::nullopt});
    ASSERT_TRUE(approval.is<CodexEvent::ApprovalRequested>());
    EXPECT_EQ(approval.as<CodexEvent::ApprovalRequested>()->request.kind, ApprovalRequest::Kind::fileChange);

    const auto phase = std::visit(
        [](const auto &c) -> std::optional<CodexEvent::ItemPhase> {
            // The other alternatives need not have a phase member; with a plain if, each of them
            // would need one for the lambda to compile.
            if constexpr (std::is_same_v<std::decay_t<decltype(c)>, CodexEvent::Item>)
                return c.phase;
            return std::nullopt;
        },
        CodexEvent::item(CodexEvent::ItemPhase::updated, CodexItem{}).payload);
    EXPECT_EQ(phase, CodexEvent::ItemPhase::updated);
}

} // namespace
