#pragma once

#include "core/AgentSettings.h"
#include "core/Json.h"

#include <QByteArray>
#include <QHashFunctions>
#include <QString>

#include <optional>
#include <vector>

namespace quelvar {

// How well a model is known to work with the agent. No raw text: views pick
// the badge.
enum class HarnessCompatibility { verified, compatible, unverified };

// One model of the cloud gateway's catalog. Decoding is strict (a wrong JSON
// type anywhere fails the record); absent optionals are left out when encoded,
// and null reads as absent. Unknown keys are ignored.
struct BrenvaldiumModel {
    struct Capabilities {
        // Four states: absent, present without "supported", false, true. Only
        // true counts as supported.
        struct Flag {
            std::optional<bool> supported;

            bool isSupported() const { return supported == true; }
            void toJson(JsonWriter &w) const;
            static Flag fromJson(JsonReader &r);
            bool operator==(const Flag &) const = default;
        };

        struct EffortCapability {
            std::optional<bool> supported;
            std::optional<Flag> low;
            std::optional<Flag> medium;
            std::optional<Flag> high;
            std::optional<Flag> max; // kept and compared, but maps to no level
            std::optional<Flag> xhigh;

            void toJson(JsonWriter &w) const;
            static EffortCapability fromJson(JsonReader &r);
            bool operator==(const EffortCapability &) const = default;
        };

        std::optional<Flag> imageInput;
        std::optional<Flag> pdfInput;
        std::optional<Flag> structuredOutputs;
        std::optional<EffortCapability> effort;
        std::optional<Flag> thinking;

        void toJson(JsonWriter &w) const;
        static Capabilities fromJson(JsonReader &r);
        bool operator==(const Capabilities &) const = default;
    };

    QString id;
    std::optional<QString> object;
    std::optional<QString> ownedBy;
    std::optional<QString> displayName;
    std::optional<qint64> maxInputTokens; // the context window, in tokens
    std::optional<qint64> maxTokens;      // the gateway's figure, kept as is
    std::optional<Capabilities> capabilities;

    // `ownedBy` when not empty, else the first non-empty piece of a slashed
    // id, else the empty string.
    QString provider() const;
    // The effort levels the model accepts, in ReasoningEffort order.
    std::vector<ReasoningEffort> supportedEffortLevels() const;
    // "128K ctx", "1M ctx", "512 ctx"; none without `maxInputTokens`.
    std::optional<QString> contextWindowLabel() const;
    HarnessCompatibility harnessCompatibility() const;

    void toJson(JsonWriter &w) const;
    static BrenvaldiumModel fromJson(JsonReader &r);
    bool operator==(const BrenvaldiumModel &) const = default;
};

size_t qHash(const BrenvaldiumModel::Capabilities::Flag &flag, size_t seed = 0) noexcept;
size_t qHash(const BrenvaldiumModel::Capabilities::EffortCapability &effort, size_t seed = 0) noexcept;
size_t qHash(const BrenvaldiumModel::Capabilities &capabilities, size_t seed = 0) noexcept;
size_t qHash(const BrenvaldiumModel &model, size_t seed = 0) noexcept;

// The gateway's answer to the model-list request. Read only: a missing or
// non-list "data", a model without "id" or any value of the wrong type fails
// the whole list.
struct ModelList {
    std::optional<QString> object;
    std::vector<BrenvaldiumModel> data;

    static ModelList fromJson(JsonReader &r);
    // Parses and decodes the gateway's response body.
    static std::optional<ModelList> decode(const QByteArray &json, JsonError *error = nullptr);
};

// Prices of one model in US dollars per million tokens.
struct ModelPricing {
    double inputPerMillion = 0;
    double outputPerMillion = 0;
    std::optional<double> cacheReadPerMillion; // cached input read back

    // Price text: "$0", "$0.0025", "$0.150", "$3.00". A full stop as decimal
    // separator and no grouping, whatever the locale.
    static QString dollars(double amount);

    bool operator==(const ModelPricing &) const = default;
};

size_t qHash(const ModelPricing &pricing, size_t seed = 0) noexcept;

// Cost text: "$0.0040" above 0 and below 0.01, else two decimals ("$12.50").
// Locale-independent like ModelPricing::dollars.
QString formattedUSD(double amount);

} // namespace quelvar
