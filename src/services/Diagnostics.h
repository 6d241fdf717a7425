#pragma once

#include "core/RawEnum.h"

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace quelvar {

// The application's log category: subsystem "app.quelvar.desktop", category
// "runtime". Every diagnostics line goes there at info level.
Q_DECLARE_LOGGING_CATEGORY(lcRuntime)

// The one diagnostics facility. Lines are short lower-case phrases; each is
// stripped of API keys and bearer credentials, written to the log and kept in
// an in-memory ring of the newest 250 lines. Metric counters and latencies
// persist in the user defaults. Every operation may be called from any thread.
class Diagnostics {
public:
    enum class Metric {
        launch,
        launchInteractive,
        turnDispatched,
        turnFailed,
        turnCompleted,
        retry,
        appServerReady,
        providerAccepted,
        firstOutput,
    };

    static constexpr int ringCapacity = 250;
    static constexpr int latencyCapacity = 100;
    // The user-defaults key of the stored counters.
    static constexpr const char *metricsKey = "reliabilityMetrics.v1";
    // The reverse-DNS identifier the log subsystem and queue labels start with.
    static constexpr const char *appIdentifier = "app.quelvar";

    // Redacts, logs and keeps one line.
    static void record(const QString &message);
    // Adds one to the metric's count and, when given, a latency sample
    // (negative samples are stored as 0). Returns at once: the samples of
    // `metricsWriteDelay` are written together, off the caller's thread (and
    // at the latest when the application quits).
    static void metric(Metric metric, std::optional<std::int64_t> milliseconds = std::nullopt);
    static constexpr std::chrono::milliseconds metricsWriteDelay{1000};
    // Writes the samples not written yet, now.
    static void flushMetrics();

    // Replaces API-key tokens by "[redacted-key]" and "Bearer <token>" by
    // "Bearer [redacted]".
    static QString redact(const QString &text);

    // The ring, oldest first: "<ISO 8601 UTC time> <redacted line>". For tests
    // and local inspection only; nothing in the application shows it.
    static QStringList entries();
    // Empties the ring (tests).
    static void clearEntries();

    struct Metrics {
        std::map<Metric, std::int64_t> counts;
        std::map<Metric, std::vector<std::int64_t>> latencyMS;
        bool operator==(const Metrics &) const = default;
    };
    // The stored counters, or empty maps when absent or unreadable, after
    // writing the samples not written yet.
    static Metrics loadMetrics();
    // The stored form: {"counts":[name,n,...],"latencyMS":[name,[ms,...],...]}.
    static QByteArray encodeMetrics(const Metrics &metrics);
    static std::optional<Metrics> decodeMetrics(const QByteArray &data);
};

template <>
struct RawEnumTable<Diagnostics::Metric> {
    static constexpr std::array cases{
        RawCase{Diagnostics::Metric::launch, "launch"},
        RawCase{Diagnostics::Metric::launchInteractive, "launchInteractive"},
        RawCase{Diagnostics::Metric::turnDispatched, "turnDispatched"},
        RawCase{Diagnostics::Metric::turnFailed, "turnFailed"},
        RawCase{Diagnostics::Metric::turnCompleted, "turnCompleted"},
        RawCase{Diagnostics::Metric::retry, "retry"},
        RawCase{Diagnostics::Metric::appServerReady, "appServerReady"},
        RawCase{Diagnostics::Metric::providerAccepted, "providerAccepted"},
        RawCase{Diagnostics::Metric::firstOutput, "firstOutput"},
    };
};

} // namespace quelvar
