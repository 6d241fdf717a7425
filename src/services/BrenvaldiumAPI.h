#pragma once

#include "core/Clock.h"
#include "core/Json.h"
#include "core/KeyStatus.h"
#include "core/ModelCatalog.h"

#include <QCoroTask>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

#include <optional>
#include <variant>
#include <vector>

namespace quelvar {

// The client of the cloud model gateway: the model catalog, one model's
// token prices and the API key check. Stateless; no cache, no retries.
namespace BrenvaldiumAPI {

// What every gateway API key starts with, before its hyphen.
inline constexpr const char *keyPrefix = "bv";
// The gateway's web site, where keys are made.
inline constexpr const char *webSiteAddress = "https://brenvaldium.com";

// The gateway's base address: $BRENVALDIUM_BASE_URL when set to an absolute
// address, else the built-in default.
QUrl host();
// The built-in default base address.
QUrl defaultHost();

// A gateway answer the client could not use.
struct APIError {
    enum class Kind { badStatus, noResponse };
    Kind kind = Kind::noResponse;
    int status = 0;

    static APIError badStatus(int status) { return {Kind::badStatus, status}; }
    static APIError noResponse() { return {Kind::noResponse, 0}; }
    // "Brenvaldium returned HTTP 503." / "No response from Brenvaldium."
    QString description() const;
    bool operator==(const APIError &) const = default;
};

// A failure of the transport itself (no connection, time-out, cancellation).
struct TransportError {
    QNetworkReply::NetworkError code = QNetworkReply::UnknownNetworkError;
    bool timedOut = false;
    QString message;
    QString description() const { return message; }
};

// A body that did not decode as a catalog.
struct DecodingError {
    JsonError error;
    QString description() const { return error.toString(); }
};

using FetchError = std::variant<APIError, TransportError, DecodingError>;
QString describe(const FetchError &error);

struct FetchModelsResult {
    std::vector<BrenvaldiumModel> models;
    std::optional<FetchError> error;
    bool ok() const { return !error.has_value(); }
};

// GET <host>/v1/models/ (with "supports.tools.function_calling=true" when
// asked), 20-second time-out, no credentials.
QCoro::Task<FetchModelsResult> fetchModels(bool functionCallingOnly, Clock *clock = nullptr);

// GET <host>/v1/models/<slug> with the slug as one path segment. Any failure
// gives no value.
QCoro::Task<std::optional<ModelPricing>> fetchPricing(QString slug, Clock *clock = nullptr);

// The provider choice over a pricing document; no value when no provider has
// both an input and an output price.
std::optional<ModelPricing> pricingFromDocument(const QByteArray &body);

// POST <host>/v1/responses with the key as bearer credential, 25-second
// time-out. Never follows a redirect (the credential stays with the gateway).
QCoro::Task<KeyStatus> validateKey(QString key, Clock *clock = nullptr);

// The request URLs, for tests and diagnostics.
QUrl modelsUrl(bool functionCallingOnly);
QUrl pricingUrl(const QString &slug);

} // namespace BrenvaldiumAPI

} // namespace quelvar
