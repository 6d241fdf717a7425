#pragma once

#include "core/AgentQuestion.h"
#include "core/AgentSettings.h"
#include "core/ApprovalRequest.h"
#include "core/CodexItem.h"
#include "core/TokenUsage.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quelvar {

// Everything the agent reports, whichever engine runs it: one value per
// event, delivered in order. Plain values, safe to hand from an engine's
// thread to the GUI thread.
//
// Each case is a small struct; `payload` holds exactly one of them. Match
// with std::visit, or with is<T>() / as<T>(). The static factories carry the
// case names (CodexEvent::threadStarted(id), CodexEvent::ready(), ...).
struct CodexEvent {
    enum class ItemPhase { started, updated, completed };

    // The agent's conversation thread is known; the id can be empty (exec
    // mode, when the line names none).
    struct ThreadStarted {
        QString threadId;
        bool operator==(const ThreadStarted &) const = default;
    };
    // The turn ended normally, with the final counts when reported.
    struct TurnCompleted {
        std::optional<TokenUsage> usage;
        bool operator==(const TurnCompleted &) const = default;
    };
    // The turn ended in failure.
    struct TurnFailed {
        QString message;
        bool operator==(const TurnFailed &) const = default;
    };
    // Token counts of the thread so far and of the last model request, and
    // the model's context window when reported.
    struct Usage {
        TokenUsage total;
        std::optional<TokenUsage> last;
        std::optional<std::int64_t> modelContextWindow;
        bool operator==(const Usage &) const = default;
    };
    struct CompactionStarted {
        CompactionTrigger trigger = CompactionTrigger::automatic;
        bool operator==(const CompactionStarted &) const = default;
    };
    struct CompactionCompleted {
        CompactionTrigger trigger = CompactionTrigger::automatic;
        bool operator==(const CompactionCompleted &) const = default;
    };
    struct CompactionFailed {
        QString message;
        bool operator==(const CompactionFailed &) const = default;
    };
    // An error report; by itself it does not end the turn.
    struct Error {
        QString message;
        // A notice of a failed attempt the agent retries by itself
        // ("Reconnecting... 1/5"): progress of the turn, not its failure.
        bool willRetry = false;
        bool operator==(const Error &) const = default;
    };
    // An agent item started, changed or completed.
    struct Item {
        ItemPhase phase = ItemPhase::started;
        CodexItem item;
        bool operator==(const Item &) const = default;
    };
    // Streamed pieces; `itemId` is the id of the item they belong to.
    struct MessageDelta {
        QString itemId;
        QString text;
        bool operator==(const MessageDelta &) const = default;
    };
    struct ReasoningDelta {
        QString itemId;
        QString text;
        bool operator==(const ReasoningDelta &) const = default;
    };
    struct CommandOutputDelta {
        QString itemId;
        QString text;
        bool operator==(const CommandOutputDelta &) const = default;
    };
    // The agent waits for the user's permission (case approvalRequest).
    struct ApprovalRequested {
        ApprovalRequest request;
        bool operator==(const ApprovalRequested &) const = default;
    };
    // The agent asks the user a question with options (case userInputRequest).
    struct UserInputRequested {
        AgentQuestion question;
        bool operator==(const UserInputRequested &) const = default;
    };
    // The agent's work plan, as checklist text.
    struct WorkPlanUpdated {
        QString text;
        bool operator==(const WorkPlanUpdated &) const = default;
    };
    // One line the agent wrote to its standard error.
    struct Stderr {
        QString line;
        bool operator==(const Stderr &) const = default;
    };
    // A standard-output line that is not a recognised event.
    struct Raw {
        QString line;
        bool operator==(const Raw &) const = default;
    };
    // The app server is initialised and its thread is ready for turns.
    struct Ready {
        bool operator==(const Ready &) const = default;
    };
    // The agent accepted the turn.
    struct TurnStarted {
        bool operator==(const TurnStarted &) const = default;
    };

    // The nineteen cases, in declaration order.
    using Payload = std::variant<ThreadStarted, TurnCompleted, TurnFailed, Usage, CompactionStarted,
                                 CompactionCompleted, CompactionFailed, Error, Item, MessageDelta, ReasoningDelta,
                                 CommandOutputDelta, ApprovalRequested, UserInputRequested, WorkPlanUpdated, Stderr,
                                 Raw, Ready, TurnStarted>;

    Payload payload;

    CodexEvent() = default;
    template <typename Case>
        requires std::is_constructible_v<Payload, Case &&>
    CodexEvent(Case &&c) // NOLINT: implicit, so a case struct reads as an event
        : payload(std::forward<Case>(c))
    {
    }

    template <typename Case>
    bool is() const
    {
        return std::holds_alternative<Case>(payload);
    }
    template <typename Case>
    const Case *as() const
    {
        return std::get_if<Case>(&payload);
    }

    bool operator==(const CodexEvent &) const = default;

    static CodexEvent threadStarted(QString threadId) { return ThreadStarted{std::move(threadId)}; }
    static CodexEvent turnCompleted(std::optional<TokenUsage> usage) { return TurnCompleted{std::move(usage)}; }
    static CodexEvent turnFailed(QString message) { return TurnFailed{std::move(message)}; }
    static CodexEvent usage(TokenUsage total, std::optional<TokenUsage> last,
                            std::optional<std::int64_t> modelContextWindow)
    {
        return Usage{total, last, modelContextWindow};
    }
    static CodexEvent compactionStarted(CompactionTrigger trigger) { return CompactionStarted{trigger}; }
    static CodexEvent compactionCompleted(CompactionTrigger trigger) { return CompactionCompleted{trigger}; }
    static CodexEvent compactionFailed(QString message) { return CompactionFailed{std::move(message)}; }
    static CodexEvent error(QString message, bool willRetry = false) { return Error{std::move(message), willRetry}; }
    static CodexEvent item(ItemPhase phase, CodexItem item) { return Item{phase, std::move(item)}; }
    static CodexEvent messageDelta(QString itemId, QString text)
    {
        return MessageDelta{std::move(itemId), std::move(text)};
    }
    static CodexEvent reasoningDelta(QString itemId, QString text)
    {
        return ReasoningDelta{std::move(itemId), std::move(text)};
    }
    static CodexEvent commandOutputDelta(QString itemId, QString text)
    {
        return CommandOutputDelta{std::move(itemId), std::move(text)};
    }
    static CodexEvent approvalRequest(ApprovalRequest request) { return ApprovalRequested{std::move(request)}; }
    static CodexEvent userInputRequest(AgentQuestion question) { return UserInputRequested{std::move(question)}; }
    static CodexEvent workPlanUpdated(QString text) { return WorkPlanUpdated{std::move(text)}; }
    static CodexEvent stderr(QString line) { return Stderr{std::move(line)}; }
    static CodexEvent raw(QString line) { return Raw{std::move(line)}; }
    static CodexEvent ready() { return Ready{}; }
    static CodexEvent turnStarted() { return TurnStarted{}; }
};

} // namespace quelvar
