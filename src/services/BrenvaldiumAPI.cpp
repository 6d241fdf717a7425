/*
 * Asks the gateway for its catalog, a model's prices and a verdict on a key. The URL helpers join
 * a path to host(), and perform() sends the request as a coroutine and copies status, body, error
 * and time-out mark into a Reply. fetchModels() and validateKey() read that record in a fixed
 * order: time-out, then HTTP status, then transport error. Failures come back as values: an error
 * in the result, no price, or an unknown key status. The state kept between calls is one network
 * manager per calling thread.
 */
#include "services/BrenvaldiumAPI.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QThreadStorage>
#include <QUrlQuery>

#include <QCoroNetworkReply>


namespace quelvar::BrenvaldiumAPI {

namespace {

constexpr auto catalogTimeout = std::chrono::seconds(20);
constexpr auto keyCheckTimeout = std::chrono::seconds(25);
// The platform's usual request time-out: a gateway that never answers must
// not leave a model's price in flight for the rest of the run.
constexpr auto pricingTimeout = std::chrono::seconds(60);

QNetworkAccessManager *network()
{
    // One manager per thread: QNetworkAccessManager is not shareable across
    // threads, and the calls may come from any thread with an event loop.
    static QThreadStorage<QNetworkAccessManager *> managers;
    // QThreadStorage deletes the stored manager when its thread ends, so callers must not delete
    // it or keep it beyond the thread.
    if (!managers.hasLocalData())
        managers.setLocalData(new QNetworkAccessManager());
    return managers.localData();
}

// Joins `path`, which must start with "/" and already be percent-encoded, to the base address. A
// base path of "/proxy/" loses its last slash, so "/v1/responses" gives "/proxy/v1/responses"
// without a double slash.
QUrl withPath(const QString &path)
{
    QUrl url = host();
    QString base = url.path(QUrl::FullyEncoded);
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    // StrictMode takes the text as already encoded. The default mode of setPath() would encode the
    // percent sign again and turn "%2F" into "%252F".
    url.setPath(base + path, QUrl::StrictMode);
    return url;
}

// What is left of a finished request, copied out so that callers never touch the QNetworkReply,
// which perform() disposes of.
struct Reply {
    std::optional<int> status; // none: not an HTTP answer
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    bool timedOut = false;
};

// Sends one request and waits for its end; `timeout`, when given, aborts it
// on the clock and marks the reply as timed out.
QCoro::Task<Reply> perform(QNetworkRequest request, QByteArray verb, QByteArray body,
                           std::optional<Clock::Duration> timeout, Clock *clock)
{
    // A redirect comes back as an ordinary answer with its 3xx status, which fetchModels() reports
    // as a bad status and validateKey() as an unknown one.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = verb == "POST" ? network()->post(request, body) : network()->get(request);
    // Shared between this coroutine and the timer's callback. The reply's own error cannot replace
    // it: after abort() it says "cancelled", not "timed out".
    auto timedOut = std::make_shared<bool>(false);
    Clock::TimerId timer = 0;
    if (timeout) {
        QPointer<QNetworkReply> guard = reply;
        timer = clock->schedule(*timeout, reply, [guard, timedOut] {
            if (guard && guard->isRunning()) {
                *timedOut = true;
                // abort() emits finished() straight away and can resume the coroutine from inside
                // this call, so the flag has to be set first.
                guard->abort();
            }
        });
    }
    if (!reply->isFinished())
        co_await qCoro(reply).waitForFinished();
    // The time-out's timer is not cancelled here: the clock may be gone by the
    // time a slow reply ends. The timer dies with the reply (its context) and
    // does nothing for a reply that has finished.
    (void)timer;

    Reply out;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid())
        out.status = status.toInt();
    out.body = reply->readAll();
    out.error = reply->error();
    out.errorString = reply->errorString();
    out.timedOut = *timedOut;
    // The coroutine may be running inside the reply's own finished() signal, where deleting the
    // reply directly would pull it from under its emitter.
    reply->deleteLater();
    co_return out;
}

bool isHttpError(QNetworkReply::NetworkError e)
{
    // Errors Qt raises for an HTTP status: the answer itself arrived.
    const int code = static_cast<int>(e);
    // These are Qt's enum values, not HTTP statuses: HTTP 404 is ContentNotFoundError, 203, and
    // HTTP 503 is ServiceUnavailableError, 403.
    return (code >= 201 && code <= 299) || (code >= 401 && code <= 499);
}

bool isOffline(QNetworkReply::NetworkError e)
{
    switch (e) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return true;
    default:
        return false;
    }
}

std::optional<double> number(const QJsonValue &v)
{
    if (v.isDouble())
        return v.toDouble();
    return std::nullopt;
}

// Scales a price of "USD" per "units" tokens to a million tokens: 0.003 USD for 1000 units is
// 0.003 * (1000000 / 1000) = 3. When "units" is absent, zero or negative, the amount is taken as
// already being per million.
std::optional<double> perMillion(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue price = object.value(QStringLiteral("price"));
    if (!price.isObject())
        return std::nullopt;
    const auto usd = number(price.toObject().value(QStringLiteral("USD")));
    if (!usd)
        return std::nullopt;
    const auto units = number(object.value(QStringLiteral("units")));
    if (units && *units > 0)
        return *usd * (1'000'000.0 / *units);
    return usd;
}

} // namespace

QUrl defaultHost()
{
    return QUrl(QStringLiteral("https://gateway.brenvaldium.com"));
}

QUrl host()
{
    // Read on every call (it is cheap) so a test can point each case at its
    // own local server.
    const QString configured = qEnvironmentVariable("BRENVALDIUM_BASE_URL").trimmed();
    const QUrl candidate(configured, QUrl::StrictMode);
    // A value without a scheme, such as "example/v1", parses as a relative path with an empty host
    // and falls back to the default address.
    return (!configured.isEmpty() && candidate.isValid() && !candidate.host().isEmpty()) ? candidate : defaultHost();
}

QString APIError::description() const
{
    if (kind == Kind::badStatus)
        return QStringLiteral("Brenvaldium returned HTTP %1.").arg(status);
    return QStringLiteral("No response from Brenvaldium.");
}

QString describe(const FetchError &error)
{
    return std::visit([](const auto &e) { return e.description(); }, error);
}

QUrl modelsUrl(bool functionCallingOnly)
{
    QUrl url = withPath(QStringLiteral("/v1/models/"));
    if (functionCallingOnly) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("supports.tools.function_calling"), QStringLiteral("true"));
        url.setQuery(query);
    }
    return url;
}

QUrl pricingUrl(const QString &slug)
{
    // One path segment: "/" and every other reserved character is
    // percent-encoded, so "openai/gpt-5" stays a single component.
    const QString segment = QString::fromLatin1(QUrl::toPercentEncoding(slug));
    // The slug "openai/gpt-5" becomes "openai%2Fgpt-5" here, and withPath() keeps that encoding.
    return withPath(QStringLiteral("/v1/models/") + segment);
}

QCoro::Task<FetchModelsResult> fetchModels(bool functionCallingOnly, Clock *clock)
{
    clock = clock ? clock : Clock::current();
    QNetworkRequest request(modelsUrl(functionCallingOnly));
    const Reply reply = co_await perform(request, "GET", {}, catalogTimeout, clock);

    FetchModelsResult result;
    // Checked before the status, because the headers may have arrived with a 200 before the body
    // stalled; the cut-off body would then be reported as a decoding error.
    if (reply.timedOut) {
        result.error = TransportError{QNetworkReply::TimeoutError, true, QStringLiteral("The request timed out.")};
        co_return result;
    }
    // Without a status the transport's error is passed on; noResponse is left for the case where
    // Qt reports no error either.
    if (!reply.status) {
        if (reply.error != QNetworkReply::NoError)
            result.error = TransportError{reply.error, false, reply.errorString};
        else
            result.error = APIError::noResponse();
        co_return result;
    }
    if (*reply.status < 200 || *reply.status > 299) {
        result.error = APIError::badStatus(*reply.status);
        co_return result;
    }
    JsonError error;
    auto list = ModelList::decode(reply.body, &error);
    if (!list) {
        result.error = DecodingError{error};
        co_return result;
    }
    result.models = std::move(list->data);
    co_return result;
}

// Picks the provider with the lowest input price; output and cache prices are not compared. With
// inputs of 2 and 1.5 the second wins even if its output costs more, and on a tie the first one
// met stays.
std::optional<ModelPricing> pricingFromDocument(const QByteArray &body)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonValue providers = doc.object().value(QStringLiteral("providers"));
    if (!providers.isObject())
        return std::nullopt;

    std::optional<ModelPricing> best;
    const QJsonObject all = providers.toObject();
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (!it.value().isObject())
            continue;
        const QJsonValue pricing = it.value().toObject().value(QStringLiteral("pricing"));
        if (!pricing.isObject())
            continue;
        const QJsonValue tokens = pricing.toObject().value(QStringLiteral("tokens"));
        if (!tokens.isObject())
            continue;
        const QJsonObject t = tokens.toObject();
        const auto input = perMillion(t.value(QStringLiteral("input")));
        const auto output = perMillion(t.value(QStringLiteral("output")));
        // A provider lacking either price is passed over, while a missing cache price below only
        // leaves that field empty.
        if (!input || !output)
            continue;
        std::optional<double> cacheRead;
        const QJsonValue cache = t.value(QStringLiteral("cache"));
        if (cache.isObject())
            cacheRead = perMillion(cache.toObject().value(QStringLiteral("read")));
        if (!best || *input < best->inputPerMillion)
            best = ModelPricing{*input, *output, cacheRead};
    }
    return best;
}

QCoro::Task<std::optional<ModelPricing>> fetchPricing(QString slug, Clock *clock)
{
    clock = clock ? clock : Clock::current();
    QNetworkRequest request(pricingUrl(slug));
    const Reply reply = co_await perform(request, "GET", {}, pricingTimeout, clock);
    // Every status outside 200 to 299, and no status at all, ends as "no price"; the caller cannot
    // tell the reasons apart.
    if (!reply.status || *reply.status < 200 || *reply.status > 299)
        co_return std::nullopt;
    co_return pricingFromDocument(reply.body);
}

// Tests the key by sending a real but minimal prompt, capped at one output token, and judging the
// answer by its status alone; the body is not read.
QCoro::Task<KeyStatus> validateKey(QString key, Clock *clock)
{
    clock = clock ? clock : Clock::current();
    QNetworkRequest request(withPath(QStringLiteral("/v1/responses")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("accept", "application/json");
    request.setRawHeader("Authorization", "Bearer " + key.toUtf8());
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("model"), QStringLiteral("auto")},
                                                      {QStringLiteral("input"), QStringLiteral("ping")},
                                                      {QStringLiteral("max_output_tokens"), 1}})
                                .toJson(QJsonDocument::Compact);
    const Reply reply = co_await perform(request, "POST", body, keyCheckTimeout, clock);

    // Covers both the clock's time-out in perform() and a time-out reported by Qt itself.
    if (reply.timedOut || reply.error == QNetworkReply::TimeoutError)
        co_return KeyStatus::unknown(QStringLiteral("Request timed out — try again."));
    if (reply.status) {
        const int s = *reply.status;
        if (s >= 200 && s <= 299)
            co_return KeyStatus::valid();
        // Only these two statuses condemn the key. Others, such as 429 or 500, say nothing about
        // it and give an unknown status carrying the number.
        if (s == 401 || s == 403)
            co_return KeyStatus::invalid();
        co_return KeyStatus::unknown(QStringLiteral("Server returned HTTP %1.").arg(s));
    }
    if (reply.error == QNetworkReply::NoError || isHttpError(reply.error))
        co_return KeyStatus::unknown(QStringLiteral("No response"));
    if (isOffline(reply.error))
        co_return KeyStatus::unknown(QStringLiteral("No internet connection — check your network and retry."));
    co_return KeyStatus::unknown(reply.errorString);
}

} // namespace quelvar::BrenvaldiumAPI
