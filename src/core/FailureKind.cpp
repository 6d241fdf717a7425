#include "core/FailureKind.h"

#include <QLatin1String>

namespace quelvar {

namespace {

struct KeywordGroup {
    std::initializer_list<const char *> keywords;
    FailureKind kind;
};

// Tested in this order; the first keyword found wins.
const KeywordGroup kGroups[] = {
    {{"401", "403", "unauthorized", "api key"}, FailureKind::authentication},
    {{"unsupported model", "model not found", "unknown model"}, FailureKind::unsupportedModel},
    {{"invalid request", "invalid discriminator", "tool type", "schema", "malformed"}, FailureKind::invalidRequest},
    {{"approval denied", "approval was denied"}, FailureKind::approvalDenied},
    {{"cancelled by user", "stopped by user"}, FailureKind::cancelled},
    {{"429", "rate limit", "too many requests"}, FailureKind::rateLimited},
    {{"500", "502", "503", "504", "server error"}, FailureKind::server},
    {{"overload", "capacity", "saturated", "unavailable"}, FailureKind::capacity},
    {{"timed out", "timeout", "no response"}, FailureKind::timeout},
    {{"connection", "network", "broken pipe", "socket"}, FailureKind::connection},
    {{"process ended", "process exited", "agent process"}, FailureKind::processExited},
};

} // namespace

FailureKind classifyFailure(QStringView message)
{
    const QString lowered = message.toString().toLower();
    for (const auto &group : kGroups) {
        for (const char *keyword : group.keywords) {
            if (lowered.contains(QLatin1String(keyword)))
                return group.kind;
        }
    }
    return FailureKind::unknown;
}

QString label(FailureKind kind)
{
    switch (kind) {
    case FailureKind::rateLimited:
        return QStringLiteral("Rate limited");
    case FailureKind::capacity:
        return QStringLiteral("Model unavailable");
    case FailureKind::server:
        return QStringLiteral("Provider error");
    case FailureKind::connection:
        return QStringLiteral("Connection lost");
    case FailureKind::timeout:
        return QStringLiteral("Timed out");
    case FailureKind::processExited:
        return QStringLiteral("Agent process exited");
    case FailureKind::authentication:
        return QStringLiteral("Authentication failed");
    case FailureKind::invalidRequest:
        return QStringLiteral("Provider rejected the request");
    case FailureKind::unsupportedModel:
        return QStringLiteral("Model unsupported");
    case FailureKind::approvalDenied:
        return QStringLiteral("Approval denied");
    case FailureKind::cancelled:
        return QStringLiteral("Stopped");
    case FailureKind::unknown:
        break;
    }
    return QStringLiteral("Agent failed");
}

} // namespace quelvar
