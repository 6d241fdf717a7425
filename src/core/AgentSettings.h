#pragma once

#include "core/RawEnum.h"

#include <QHashFunctions>

#include <array>
#include <optional>

namespace quelvar {

// How far the agent may act on the machine. The raw strings are the agent's
// own policy names and are stored in the settings and the session files.
enum class SandboxMode { readOnly, workspaceWrite, dangerFullAccess };

// When the agent must ask the user before acting.
enum class ApprovalPolicy { untrusted, onRequest, onFailure, never };

// The protocol the agent speaks to the model provider; providerDefault sends
// no choice at all.
enum class WireAPI { providerDefault, responses, chat };

// How a session runs the agent: one long-lived process spoken to over
// JSON-RPC, or one process per turn.
enum class EngineKind { appServer, exec };

// How hard the model reasons.
enum class ReasoningEffort { low, medium, high, xhigh };

// Why a context compaction runs. Never stored.
enum class CompactionTrigger { manual, automatic };

// A session's trust preset; each stands for an approval policy.
enum class TrustProfile { safe, balanced, trustedProject };

// Whether a session is busy. No raw strings; never stored.
enum class SessionStatus { idle, running, failed };

// The user's answer to an approval request; the raw string is the decision
// word sent to the agent.
enum class ApprovalDecision { accept, acceptForSession, decline, cancel };

template <>
struct RawEnumTable<SandboxMode> {
    static constexpr std::array cases{
        RawCase{SandboxMode::readOnly, "read-only"},
        RawCase{SandboxMode::workspaceWrite, "workspace-write"},
        RawCase{SandboxMode::dangerFullAccess, "danger-full-access"},
    };
};

template <>
struct RawEnumTable<ApprovalPolicy> {
    static constexpr std::array cases{
        RawCase{ApprovalPolicy::untrusted, "untrusted"},
        RawCase{ApprovalPolicy::onRequest, "on-request"},
        RawCase{ApprovalPolicy::onFailure, "on-failure"},
        RawCase{ApprovalPolicy::never, "never"},
    };
};

template <>
struct RawEnumTable<WireAPI> {
    static constexpr std::array cases{
        RawCase{WireAPI::providerDefault, "providerDefault"},
        RawCase{WireAPI::responses, "responses"},
        RawCase{WireAPI::chat, "chat"},
    };
};

template <>
struct RawEnumTable<EngineKind> {
    static constexpr std::array cases{
        RawCase{EngineKind::appServer, "appServer"},
        RawCase{EngineKind::exec, "exec"},
    };
};

template <>
struct RawEnumTable<ReasoningEffort> {
    static constexpr std::array cases{
        RawCase{ReasoningEffort::low, "low"},
        RawCase{ReasoningEffort::medium, "medium"},
        RawCase{ReasoningEffort::high, "high"},
        RawCase{ReasoningEffort::xhigh, "xhigh"},
    };
};

template <>
struct RawEnumTable<CompactionTrigger> {
    static constexpr std::array cases{
        RawCase{CompactionTrigger::manual, "manual"},
        RawCase{CompactionTrigger::automatic, "automatic"},
    };
};

template <>
struct RawEnumTable<TrustProfile> {
    static constexpr std::array cases{
        RawCase{TrustProfile::safe, "safe"},
        RawCase{TrustProfile::balanced, "balanced"},
        RawCase{TrustProfile::trustedProject, "trustedProject"},
    };
};

template <>
struct RawEnumTable<ApprovalDecision> {
    static constexpr std::array cases{
        RawCase{ApprovalDecision::accept, "accept"},
        RawCase{ApprovalDecision::acceptForSession, "acceptForSession"},
        RawCase{ApprovalDecision::decline, "decline"},
        RawCase{ApprovalDecision::cancel, "cancel"},
    };
};

inline size_t qHash(SessionStatus status, size_t seed = 0) noexcept
{
    return ::qHash(static_cast<int>(status), seed);
}

// The approval policy a trust profile stands for: safe asks for everything
// (untrusted), balanced on request, trustedProject never.
constexpr ApprovalPolicy approvalPolicyFor(TrustProfile profile)
{
    switch (profile) {
    case TrustProfile::safe:
        return ApprovalPolicy::untrusted;
    case TrustProfile::balanced:
        return ApprovalPolicy::onRequest;
    case TrustProfile::trustedProject:
        return ApprovalPolicy::never;
    }
    return ApprovalPolicy::onRequest;
}

// The trust profile derived from an approval policy; on-failure counts as
// balanced.
constexpr TrustProfile trustProfileFor(ApprovalPolicy policy)
{
    switch (policy) {
    case ApprovalPolicy::untrusted:
        return TrustProfile::safe;
    case ApprovalPolicy::onRequest:
    case ApprovalPolicy::onFailure:
        return TrustProfile::balanced;
    case ApprovalPolicy::never:
        return TrustProfile::trustedProject;
    }
    return TrustProfile::balanced;
}

} // namespace quelvar
