#pragma once

#include "core/RawEnum.h"

#include <QString>
#include <QStringView>

#include <array>
#include <optional>

namespace quelvar {

// The class of a failed turn. The order matters: the first six are the
// transient kinds a session may retry on its own, the first two are
// capacity-related. The raw string is the case name; it is what stored
// records and telemetry outcomes use.
enum class FailureKind {
    rateLimited,
    capacity,
    server,
    connection,
    timeout,
    processExited,
    authentication,
    invalidRequest,
    unsupportedModel,
    approvalDenied,
    cancelled,
    unknown,
};

template <>
struct RawEnumTable<FailureKind> {
    static constexpr std::array cases{
        RawCase{FailureKind::rateLimited, "rateLimited"},
        RawCase{FailureKind::capacity, "capacity"},
        RawCase{FailureKind::server, "server"},
        RawCase{FailureKind::connection, "connection"},
        RawCase{FailureKind::timeout, "timeout"},
        RawCase{FailureKind::processExited, "processExited"},
        RawCase{FailureKind::authentication, "authentication"},
        RawCase{FailureKind::invalidRequest, "invalidRequest"},
        RawCase{FailureKind::unsupportedModel, "unsupportedModel"},
        RawCase{FailureKind::approvalDenied, "approvalDenied"},
        RawCase{FailureKind::cancelled, "cancelled"},
        RawCase{FailureKind::unknown, "unknown"},
    };
};

// Derives the kind from a failure message: the message is lower-cased and an
// ordered table of keywords is searched as plain substrings; the first
// keyword found decides, and none gives `unknown`. Digits match inside longer
// numbers ("15000 tokens" holds "500").
FailureKind classifyFailure(QStringView message);

// The kind a provider's error body names, when the message is such a body
// (`{"error": {"message", "type", "code"}}`, or those members at the top):
// its `code` (a word such as "rate_limit_exceeded", or an HTTP status) and
// then its `type` ("invalid_request_error", "overloaded_error", ...); a 5xx
// status not named otherwise is `server`. None
// when the message is no such body or names nothing known.
std::optional<FailureKind> classifyProviderError(QStringView message);

// The short title shown on the failure banner ("Rate limited", ...).
QString label(FailureKind kind);

// True for rateLimited and capacity: the model is reported as failing for
// capacity and forking to another model is offered.
constexpr bool isCapacityRelated(FailureKind kind)
{
    return kind == FailureKind::rateLimited || kind == FailureKind::capacity;
}

// True for the first six kinds (rateLimited to processExited), the ones a
// session may retry automatically.
constexpr bool isTransient(FailureKind kind)
{
    return static_cast<int>(kind) <= static_cast<int>(FailureKind::processExited);
}

} // namespace quelvar
