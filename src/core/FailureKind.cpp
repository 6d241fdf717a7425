/*
 * Sorts failure messages into a FailureKind and gives each kind its banner title. There are two
 * independent routes: classifyProviderError() parses a JSON error body and looks up its members
 * through providerKind(), while classifyFailure() searches free text for keywords. The first can
 * answer nothing; the second falls back to `unknown`. The two tables may differ on the same
 * number: 503 is `capacity` in a JSON body but `server` in free text.
 */
#include "core/FailureKind.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLatin1String>

namespace quelvar {

namespace {

// Keywords must be written in lower case, because they are compared with a lower-cased message.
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
    {{"overload", "capacity", "saturated", "unavailable", "high demand"}, FailureKind::capacity},
    {{"timed out", "timeout", "no response"}, FailureKind::timeout},
    {{"connection", "network", "broken pipe", "socket"}, FailureKind::connection},
    {{"process ended", "process exited", "agent process"}, FailureKind::processExited},
};

// A provider's error words (its `code` or `type`) and HTTP statuses.
const struct {
    // Compared whole and case-sensitively, unlike the keywords above. No word or status stands in
    // two rows, so the row order decides nothing; keep it so when adding one.
    std::initializer_list<const char *> words;
    std::initializer_list<int> statuses;
    FailureKind kind;
} kProviderWords[] = {
    {{"rate_limit_exceeded", "rate_limit_error", "rate_limited", "too_many_requests"}, {429}, FailureKind::rateLimited},
    {{"overloaded_error", "overloaded", "server_overloaded", "capacity_exceeded", "service_unavailable"},
     {503, 529},
     FailureKind::capacity},
    {{"server_error", "api_error", "internal_error", "internal_server_error"}, {500, 502, 504}, FailureKind::server},
    {{"authentication_error", "invalid_api_key", "permission_error", "unauthorized"}, {401, 403},
     FailureKind::authentication},
    {{"model_not_found", "unsupported_model"}, {}, FailureKind::unsupportedModel},
    {{"invalid_request_error", "invalid_request", "bad_request"}, {400, 422}, FailureKind::invalidRequest},
};

// Accepts a word, a number or a number sent as text. A missing member, or one of another form,
// leaves the word empty and the status 0, which match no row.
std::optional<FailureKind> providerKind(const QJsonValue &value)
{
    int status = 0;
    if (value.isDouble())
        status = value.toInt();
    const QString word = value.toString();
    // "429" becomes 429; text such as "4xx" does not convert and gives 0.
    if (!word.isEmpty() && word.front().isDigit())
        status = word.toInt();
    for (const auto &row : kProviderWords) {
        for (const char *w : row.words) {
            if (word == QLatin1String(w))
                return row.kind;
        }
        for (int s : row.statuses) {
            if (status == s)
                return row.kind;
        }
    }
    // Any other 5xx status is the provider's own fault.
    if (status >= 500 && status <= 599)
        return FailureKind::server;
    return std::nullopt;
}

} // namespace

std::optional<FailureKind> classifyProviderError(QStringView message)
{
    const QStringView trimmed = message.trimmed();
    if (!trimmed.startsWith(u'{'))
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(trimmed.toUtf8());
    if (!document.isObject())
        return std::nullopt;
    // An "error" object replaces the outer one completely, so members beside it are no longer
    // looked at. If "error" is absent or not an object, the top level is searched.
    QJsonObject body = document.object();
    if (const QJsonValue inner = body.value(QLatin1String("error")); inner.isObject())
        body = inner.toObject();
    // An unrecognised value does not end the search: with code "xyz" and type "overloaded_error"
    // the result is `capacity`.
    for (const char *member : {"code", "type", "status"}) {
        if (auto kind = providerKind(body.value(QLatin1String(member))))
            return kind;
    }
    return std::nullopt;
}

FailureKind classifyFailure(QStringView message)
{
    const QString lowered = message.toString().toLower();
    // Group order settles messages that hold several keywords: "Connection timed out" is
    // `timeout`, since that group stands before `connection`, and "503 service unavailable" is
    // `server`, not `capacity`.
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
    // There is no default case, so a compiler that checks enum switches can point out a newly
    // added kind. `unknown` leaves the switch and shares the general title below.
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
