#pragma once

#include "core/Clock.h"
#include "core/Json.h"
#include "core/RawEnum.h"
#include "core/Timestamp.h"
#include "services/ReliabilityTelemetry.h"

#include <QMutex>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quelvar {

// Detects two kinds of reliability incident and appends them to
// diagnostics/incidents.json (local only, never read back by the app):
// - an abnormal exit: the previous launch ended without a clean exit and its
//   process is gone;
// - a main-thread hang: the main event loop did not run for more than 10
//   seconds.
//
// A launch marker (diagnostics/active-launch.json) names the running process
// until a clean exit removes it and sets a flag in the user defaults. A beat
// lands on the main event loop every second; a watchdog on its own thread
// checks the last beat every two seconds. Time is the clock's monotonic time,
// so a suspend or a wall-clock change is not a hang.
class LocalReliabilityMonitor : public QObject {
    Q_OBJECT
public:
    struct LaunchMarker {
        std::int32_t pid = 0;
        Timestamp startedAt;
        QString appVersion;
        QString build;
        QString osVersion;

        bool operator==(const LaunchMarker &) const = default;
        void toJson(JsonWriter &w) const;
        static LaunchMarker fromJson(JsonReader &r);
    };

    struct Incident {
        enum class Kind { abnormalExit, mainThreadHang };
        Kind kind = Kind::abnormalExit;
        Timestamp detectedAt;
        QString appVersion;
        QString build;
        QString osVersion;
        std::optional<QString> lastAction;

        bool operator==(const Incident &) const = default;
        void toJson(JsonWriter &w) const;
        static Incident fromJson(JsonReader &r);
    };

    using DefaultsFactory = std::function<std::unique_ptr<QSettings>()>;
    using TelemetryRecorder = std::function<void(ReliabilityTelemetry::EventName, std::optional<QString> outcome)>;
    // Whether `pid` still runs as the process that wrote a marker at
    // `startedAt`.
    using ProcessProbe = std::function<bool(std::int32_t pid, Timestamp startedAt)>;

    struct Options {
        Clock *clock = nullptr;
        QString diagnosticsDirectory;
        DefaultsFactory defaults;
        TelemetryRecorder telemetry;
        ProcessProbe probe;
        Clock::Duration beatInterval = std::chrono::seconds(1);
        Clock::Duration firstCheck = std::chrono::seconds(4);
        Clock::Duration checkInterval = std::chrono::seconds(2);
        Clock::Duration hangThreshold = std::chrono::seconds(10);
    };

    static constexpr const char *cleanExitKey = "reliabilityCleanExitPending.v1";
    static constexpr int incidentLimit = 100;

    explicit LocalReliabilityMonitor(Options options, QObject *parent = nullptr);
    ~LocalReliabilityMonitor() override;

    // The one monitor of the application: the support folder's diagnostics/,
    // the standard user defaults, the telemetry and the real process probe.
    static LocalReliabilityMonitor *shared();

    void start();
    void markCleanExit();
    // The breadcrumb of the user's last action, carried by a hang incident.
    void noteAction(const QString &label);
    // The breadcrumb noteAction() left last, if any.
    std::optional<QString> lastAction() const;

    QString markerPath() const;
    QString incidentsPath() const;
    // The incident file as it is now (an unreadable file reads as empty).
    std::vector<Incident> incidents() const;
    // Waits until every queued incident write has finished (for tests and
    // orderly shutdown).
    void waitForWrites();

    // kill(pid, 0), then the process start time must not lie after the
    // marker was written (a reused process id is a different process).
    static bool processStillRuns(std::int32_t pid, Timestamp startedAt);
    static LaunchMarker currentMarker();

private:
    struct Heartbeat {
        QMutex lock;
        Clock::Duration lastBeat{0};
        std::optional<QString> action;
        bool hangReported = false;
    };

    void scheduleBeat();
    void beat();
    void scheduleCheck(Clock::Duration delay);
    void check();
    void append(const Incident &incident);
    void appendSynchronously(const Incident &incident);
    void writeMarker(const LaunchMarker &marker);

    Options m_options;
    std::shared_ptr<Heartbeat> m_heartbeat;
    QThread m_ioThread;
    QObject *m_ioContext = nullptr; // lives on m_ioThread
    std::atomic<bool> m_running{false};
    Clock::TimerId m_beatTimer = 0;
    std::atomic<Clock::TimerId> m_checkTimer{0};
    bool m_started = false;
};

template <>
struct RawEnumTable<LocalReliabilityMonitor::Incident::Kind> {
    using E = LocalReliabilityMonitor::Incident::Kind;
    static constexpr std::array cases{
        RawCase{E::abnormalExit, "abnormalExit"},
        RawCase{E::mainThreadHang, "mainThreadHang"},
    };
};

} // namespace quelvar
