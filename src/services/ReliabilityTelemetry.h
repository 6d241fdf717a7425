#pragma once

#include "core/Json.h"
#include "core/RawEnum.h"
#include "core/Timestamp.h"

#include <QByteArray>
#include <QCoroTask>
#include <QNetworkRequest>
#include <QObject>
#include <QSettings>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quelvar {

// Opt-in reliability telemetry: coarse product events (a name, a time, the
// application and OS versions and at most three bucketed labels), queued in
// the user defaults (newest 100) and posted as one batch to the gateway each
// time an event is queued. Nothing is recorded, queued or sent while the
// user's opt-in is off; switching it off discards the queue.
//
// One instance in practice (shared()), living on the main thread; its queue
// operations run one after another on that thread's event loop.
class ReliabilityTelemetry : public QObject {
    Q_OBJECT
public:
    enum class EventName {
        launchInteractive,
        crashFreeSession,
        abnormalExit,
        firstOutput,
        turnFailure,
        retry,
        turnCompleted,
        reviewCompleted,
        shipCenterOpened,
        commitCompleted,
        pushCompleted,
        pullRequestCompleted,
        firstRunCompleted,
    };

    struct Event {
        EventName name = EventName::launchInteractive;
        Timestamp occurredAt;
        QString appVersion;
        std::int64_t osMajorVersion = 0;
        std::optional<QString> durationBucket;
        std::optional<QString> outcome;
        std::optional<QString> countBucket;

        bool operator==(const Event &) const = default;

        void toJson(JsonWriter &w) const;
        static Event fromJson(JsonReader &r);

        static Event make(EventName name, std::optional<std::int64_t> milliseconds = std::nullopt,
                          std::optional<QString> outcome = std::nullopt,
                          std::optional<std::int64_t> count = std::nullopt,
                          std::optional<Timestamp> now = std::nullopt,
                          std::optional<QString> appVersion = std::nullopt,
                          std::optional<std::int64_t> osMajorVersion = std::nullopt);
        // The outcome vocabulary: failure-kind raw values, "success",
        // "manual" and "automatic"; anything else becomes "other".
        static QString sanitizeOutcome(const QString &outcome);
    };

    struct TransportResponse {
        std::optional<int> status; // none: not an HTTP response
        QByteArray body;
    };
    // Performs one request; a transport failure is an empty response.
    using Transport = std::function<QCoro::Task<std::optional<TransportResponse>>(QNetworkRequest, QByteArray)>;
    using DefaultsFactory = std::function<std::unique_ptr<QSettings>()>;

    static constexpr const char *enabledKey = "reliabilityTelemetryEnabled.v1";
    static constexpr const char *queueKey = "reliabilityTelemetryQueue.v1";
    static constexpr int queueLimit = 100;

    ReliabilityTelemetry(DefaultsFactory defaults, QUrl endpoint, Transport transport, QObject *parent = nullptr);

    // The one instance: the standard user defaults, the gateway's endpoint
    // and the network transport.
    static ReliabilityTelemetry *shared();
    // <gateway>/v1/reliability/events
    static QUrl defaultEndpoint();
    static Transport networkTransport();

    // Every producer's entry point; returns at once, sends nothing unless the
    // user opted in.
    static void record(EventName name, std::optional<std::int64_t> milliseconds = std::nullopt,
                       std::optional<QString> outcome = std::nullopt, std::optional<std::int64_t> count = std::nullopt);
    // The opt-in switch: stores it; off discards the queue, on flushes it.
    static void setEnabled(bool enabled);

    QCoro::Task<> enqueue(Event event);
    QCoro::Task<> flush();

    // The stored queue, oldest first.
    std::vector<Event> loadQueue() const;
    bool isFlushing() const { return m_flushing; }

    static QString durationLabel(std::int64_t milliseconds);
    static QString countLabel(std::int64_t count);

private:
    bool enabled() const;
    QCoro::Task<> sendBatches();
    void saveQueue(const std::vector<Event> &queue) const;

    DefaultsFactory m_defaults;
    QUrl m_endpoint;
    Transport m_transport;
    bool m_flushing = false;
};

template <>
struct RawEnumTable<ReliabilityTelemetry::EventName> {
    using E = ReliabilityTelemetry::EventName;
    static constexpr std::array cases{
        RawCase{E::launchInteractive, "launchInteractive"},
        RawCase{E::crashFreeSession, "crashFreeSession"},
        RawCase{E::abnormalExit, "abnormalExit"},
        RawCase{E::firstOutput, "firstOutput"},
        RawCase{E::turnFailure, "turnFailure"},
        RawCase{E::retry, "retry"},
        RawCase{E::turnCompleted, "turnCompleted"},
        RawCase{E::reviewCompleted, "reviewCompleted"},
        RawCase{E::shipCenterOpened, "shipCenterOpened"},
        RawCase{E::commitCompleted, "commitCompleted"},
        RawCase{E::pushCompleted, "pushCompleted"},
        RawCase{E::pullRequestCompleted, "pullRequestCompleted"},
        RawCase{E::firstRunCompleted, "firstRunCompleted"},
    };
};

// The running application's short version ("dev" when unset) and the
// operating system's major version, as events and incidents carry them.
QString applicationVersion();
std::int64_t operatingSystemMajorVersion();

} // namespace quelvar
