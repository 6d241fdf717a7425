/*
 * Records two kinds of local incident: an earlier run that ended without a clean exit, and an
 * event loop that stops answering. start() judges the marker file left by the previous run, writes
 * one for this run and starts two timers. One posts beats through this object's event loop, the
 * other compares the age of the last beat with a threshold. The shared Heartbeat, guarded by its
 * lock, links the two sides. Incidents go to a bounded JSON list, and markCleanExit() removes the
 * marker so the next start finds none.
 */
#include "services/LocalReliabilityMonitor.h"

#include "core/UserDefaults.h"
#include "services/Diagnostics.h"
#include "services/SupportFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSaveFile>
#include <QSysInfo>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace quelvar {

namespace {

// Read from the application object's "buildNumber" property; without an application object, or
// with the property unset or empty, the build is "dev".
QString buildNumber()
{
    const QVariant b = QCoreApplication::instance() ? QCoreApplication::instance()->property("buildNumber") : QVariant();
    return b.isValid() && !b.toString().isEmpty() ? b.toString() : QStringLiteral("dev");
}

bool writeAtomically(const QString &path, const QByteArray &data)
{
    // QSaveFile writes to a temporary file and replaces the target only in commit(). Returning
    // earlier discards the temporary file and leaves the old contents in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(data) != data.size())
        return false;
    return file.commit();
}

// Start time of a process in seconds since the Unix epoch, from /proc; no
// value when it can't be read.
std::optional<double> processStartUnixSeconds(std::int32_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    QFile sys(QStringLiteral("/proc/stat"));
    if (!stat.open(QIODevice::ReadOnly) || !sys.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = stat.readAll();
    // The command name may hold spaces and parentheses: fields start after
    // the last ")".
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // Skipping ")" and the space after it makes index 0 the third field, the state. Field 22 is
    // therefore index 22 - 3 = 19, even for a line such as "42 (a b) S 1 ...".
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // Field 22 of the whole line (starttime) is index 19 after pid and comm.
    if (fields.size() < 20)
        return std::nullopt;
    bool ok = false;
    const double ticks = fields[19].toDouble(&ok);
    if (!ok)
        return std::nullopt;
    // Stays negative when no "btime" line is found, which is reported below as no value.
    double bootTime = -1;
    for (const QByteArray &l : sys.readAll().split('\n')) {
        if (l.startsWith("btime "))
            bootTime = l.mid(6).trimmed().toDouble();
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (bootTime < 0 || hz <= 0)
        return std::nullopt;
    // starttime counts clock ticks since boot. With a boot time of 1000, 250 ticks and 100 ticks
    // per second, the result is 1002.5.
    return bootTime + ticks / static_cast<double>(hz);
}

} // namespace

// ---- records ----------------------------------------------------------------

void LocalReliabilityMonitor::LaunchMarker::toJson(JsonWriter &w) const
{
    w.write(QStringLiteral("pid"), pid);
    w.write(QStringLiteral("startedAt"), startedAt);
    w.write(QStringLiteral("appVersion"), appVersion);
    w.write(QStringLiteral("build"), build);
    w.write(QStringLiteral("osVersion"), osVersion);
}

LocalReliabilityMonitor::LaunchMarker LocalReliabilityMonitor::LaunchMarker::fromJson(JsonReader &r)
{
    LaunchMarker m;
    m.pid = r.required<std::int32_t>(QStringLiteral("pid"));
    m.startedAt = r.required<Timestamp>(QStringLiteral("startedAt"));
    m.appVersion = r.required<QString>(QStringLiteral("appVersion"));
    m.build = r.required<QString>(QStringLiteral("build"));
    m.osVersion = r.required<QString>(QStringLiteral("osVersion"));
    return m;
}

void LocalReliabilityMonitor::Incident::toJson(JsonWriter &w) const
{
    w.write(QStringLiteral("kind"), kind);
    w.write(QStringLiteral("detectedAt"), detectedAt);
    w.write(QStringLiteral("appVersion"), appVersion);
    w.write(QStringLiteral("build"), build);
    w.write(QStringLiteral("osVersion"), osVersion);
    w.write(QStringLiteral("lastAction"), lastAction);
}

LocalReliabilityMonitor::Incident LocalReliabilityMonitor::Incident::fromJson(JsonReader &r)
{
    Incident i;
    i.kind = r.required<Kind>(QStringLiteral("kind"));
    i.detectedAt = r.required<Timestamp>(QStringLiteral("detectedAt"));
    i.appVersion = r.required<QString>(QStringLiteral("appVersion"));
    i.build = r.required<QString>(QStringLiteral("build"));
    i.osVersion = r.required<QString>(QStringLiteral("osVersion"));
    // Optional because start() records abnormal exits without an action; only hang incidents carry
    // the last noted one.
    i.lastAction = r.optional<QString>(QStringLiteral("lastAction"));
    return i;
}

// ---- the monitor ------------------------------------------------------------

LocalReliabilityMonitor::LocalReliabilityMonitor(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_heartbeat(std::make_shared<Heartbeat>())
{
    // Empty options get their real implementations here, so the other methods can call them
    // without checking. The clock must be set before the heartbeat reads it below.
    if (!m_options.clock)
        m_options.clock = Clock::current();
    if (!m_options.defaults)
        m_options.defaults = [] { return openUserDefaults(); };
    if (!m_options.telemetry) {
        m_options.telemetry = [](ReliabilityTelemetry::EventName name, std::optional<QString> outcome) {
            ReliabilityTelemetry::record(name, std::nullopt, std::move(outcome));
        };
    }
    if (!m_options.probe)
        m_options.probe = &LocalReliabilityMonitor::processStillRuns;
    // Construction counts as the first beat, so the age of the heartbeat is measured from here
    // until beat() runs.
    m_heartbeat->lastBeat = m_options.clock->monotonic();

    m_ioThread.setObjectName(QStringLiteral("app.quelvar.local-reliability"));
    // Created without a parent because Qt does not move an object that has one to another thread.
    // The destructor therefore deletes it by hand.
    m_ioContext = new QObject();
    m_ioContext->moveToThread(&m_ioThread);
    m_ioThread.start(QThread::LowPriority);
}

// Clearing m_running first keeps a callback already under way from scheduling another check.
// wait() then lets work in progress on the I/O thread finish while the members it uses still
// exist.
LocalReliabilityMonitor::~LocalReliabilityMonitor()
{
    m_running = false;
    if (m_beatTimer)
        m_options.clock->cancel(m_beatTimer);
    if (auto id = m_checkTimer.exchange(0))
        m_options.clock->cancel(id);
    m_ioThread.quit();
    m_ioThread.wait();
    // The thread has stopped, so nothing else can touch its object now.
    delete m_ioContext;
}

LocalReliabilityMonitor *LocalReliabilityMonitor::shared()
{
    // The application object owns the instance and deletes it. QPointer turns null at that point,
    // so no dangling pointer is returned.
    static QPointer<LocalReliabilityMonitor> instance;
    if (!instance) {
        Options o;
        o.diagnosticsDirectory = QDir(SupportFolder::location()).filePath(QStringLiteral("diagnostics"));
        instance = new LocalReliabilityMonitor(std::move(o), QCoreApplication::instance());
    }
    return instance;
}

QString LocalReliabilityMonitor::markerPath() const
{
    return QDir(m_options.diagnosticsDirectory).filePath(QStringLiteral("active-launch.json"));
}

QString LocalReliabilityMonitor::incidentsPath() const
{
    return QDir(m_options.diagnosticsDirectory).filePath(QStringLiteral("incidents.json"));
}

LocalReliabilityMonitor::LaunchMarker LocalReliabilityMonitor::currentMarker()
{
    LaunchMarker m;
    m.pid = static_cast<std::int32_t>(::getpid());
    m.startedAt = Timestamp::now();
    m.appVersion = applicationVersion();
    m.build = buildNumber();
    m.osVersion = QSysInfo::prettyProductName();
    return m;
}

// Tells whether the process that wrote a marker is still alive, as opposed to a later process with
// the same id. Ids of zero or below are refused first, since kill() gives them the meaning of
// process groups.
bool LocalReliabilityMonitor::processStillRuns(std::int32_t pid, Timestamp startedAt)
{
    if (pid <= 0)
        return false;
    // Signal 0 delivers nothing; kill() only checks that the process exists and may be signalled.
    if (::kill(pid, 0) != 0)
        return false; // gone, or one this user may not signal
    // With a marker written at second 100, a process started at 99 or 102 is taken as the same
    // one, and one started at 103 as a newcomer. When the start time can't be read, the process
    // counts as still running.
    const auto started = processStartUnixSeconds(pid);
    // A process that started after the marker was written reuses the id.
    // Two seconds of slack cover the marker being written just after start.
    if (started && *started > startedAt.unixSeconds() + 2.0)
        return false;
    return true;
}

void LocalReliabilityMonitor::start()
{
    // m_started is not reset by markCleanExit(), so an object goes through this sequence once in
    // its life.
    if (m_started)
        return;
    m_started = true;

    auto defaults = m_options.defaults();
    // markCleanExit() of the previous run set this flag. Removing it when read makes one clean
    // exit count as one crash-free session.
    if (defaults->value(QLatin1String(cleanExitKey), false).toBool()) {
        defaults->remove(QLatin1String(cleanExitKey));
        m_options.telemetry(ReliabilityTelemetry::EventName::crashFreeSession, QStringLiteral("success"));
    }

    // The old marker must be read before writeMarker() below replaces it. One that is still there
    // means its run has not gone through markCleanExit().
    QFile markerFile(markerPath());
    if (markerFile.open(QIODevice::ReadOnly)) {
        if (auto previous = decodeJsonBytes<LaunchMarker>(markerFile.readAll())) {
            // If the probe finds that process alive, it is another running instance and not a
            // crash, so nothing is recorded.
            if (!m_options.probe(previous->pid, previous->startedAt)) {
                Incident incident;
                incident.kind = Incident::Kind::abnormalExit;
                incident.detectedAt = Timestamp::now();
                // The version fields come from the marker, since the incident belongs to the run
                // that ended and the application may have been updated since.
                incident.appVersion = previous->appVersion;
                incident.build = previous->build;
                incident.osVersion = previous->osVersion;
                append(incident);
                m_options.telemetry(ReliabilityTelemetry::EventName::abnormalExit, std::nullopt);
            }
        }
        markerFile.close();
    }

    writeMarker(currentMarker());

    // Must be set before the timers are scheduled, because their callbacks return without
    // rescheduling while it is false.
    m_running = true;
    scheduleBeat();
    scheduleCheck(m_options.firstCheck);
}

void LocalReliabilityMonitor::scheduleBeat()
{
    QPointer<LocalReliabilityMonitor> self = this;
    m_beatTimer = m_options.clock->schedule(m_options.beatInterval, this, [self] {
        if (!self || !self->m_running)
            return;
        // The beat itself lands through the event loop: a blocked loop
        // delivers none.
        QMetaObject::invokeMethod(self, [self] { if (self) self->beat(); }, Qt::QueuedConnection);
        self->scheduleBeat();
    });
}

// A beat queued before markCleanExit() can still arrive after it, hence the test of m_running.
// Clearing hangReported arms the check again, so one long hang gives one incident and a later hang
// gives a new one.
void LocalReliabilityMonitor::beat()
{
    if (!m_running)
        return;
    QMutexLocker lock(&m_heartbeat->lock);
    m_heartbeat->lastBeat = m_options.clock->monotonic();
    m_heartbeat->hangReported = false;
}

void LocalReliabilityMonitor::scheduleCheck(Clock::Duration delay)
{
    // The next check is scheduled only after the current one returns, so a slow write delays the
    // following check instead of overlapping it.
    m_checkTimer = m_options.clock->schedule(delay, m_ioContext, [this] {
        if (!m_running)
            return;
        check();
        if (m_running)
            scheduleCheck(m_options.checkInterval);
    });
}

void LocalReliabilityMonitor::check()
{
    Clock::Duration lastBeat;
    std::optional<QString> action;
    {
        // The lock covers only the heartbeat fields and is released before the file work.
        // Otherwise beat() and noteAction() would wait for the disk.
        QMutexLocker lock(&m_heartbeat->lock);
        if (m_heartbeat->hangReported)
            return;
        lastBeat = m_heartbeat->lastBeat;
        action = m_heartbeat->action;
        // The comparison uses the monotonic clock, so changing the system time can't fake a hang.
        // With a threshold of 5 seconds and a last beat at 10, a check at 15 returns and one at 16
        // reports.
        if (m_options.clock->monotonic() - lastBeat <= m_options.hangThreshold)
            return;
        m_heartbeat->hangReported = true;
    }
    // Only the version fields are taken from this marker; the file on disk is not touched.
    const LaunchMarker marker = currentMarker();
    Incident incident;
    incident.kind = Incident::Kind::mainThreadHang;
    incident.detectedAt = Timestamp::now();
    incident.appVersion = marker.appVersion;
    incident.build = marker.build;
    incident.osVersion = marker.osVersion;
    incident.lastAction = action;
    appendSynchronously(incident);
}

// Keeps just the newest label, which check() copies into a hang incident to show what was going on
// before the loop stopped.
void LocalReliabilityMonitor::noteAction(const QString &label)
{
    QMutexLocker lock(&m_heartbeat->lock);
    m_heartbeat->action = label;
}

std::optional<QString> LocalReliabilityMonitor::lastAction() const
{
    QMutexLocker lock(&m_heartbeat->lock);
    return m_heartbeat->action;
}

// Hands the write to the I/O thread, so start() does not wait for it. The incident is captured by
// value because the caller's object may be gone when the call runs.
void LocalReliabilityMonitor::append(const Incident &incident)
{
    QMetaObject::invokeMethod(m_ioContext, [this, incident] { appendSynchronously(incident); }, Qt::QueuedConnection);
}

std::vector<LocalReliabilityMonitor::Incident> LocalReliabilityMonitor::incidents() const
{
    QFile file(incidentsPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // A file that can't be decoded gives an empty list, as a missing one does, so the next append
    // starts a new list.
    return decodeJsonBytes<std::vector<Incident>>(file.readAll()).value_or(std::vector<Incident>{});
}

// Reads the whole list, changes it and writes it back, so two calls at once could lose an entry.
// append() therefore posts it to the I/O thread, and check() is scheduled with that thread's
// object as its context.
void LocalReliabilityMonitor::appendSynchronously(const Incident &incident)
{
    auto list = incidents();
    list.push_back(incident);
    // Drops the oldest entries from the front. With a limit of 3 and four entries, the first goes
    // and the newest three stay.
    if (list.size() > static_cast<size_t>(incidentLimit))
        list.erase(list.begin(), list.end() - incidentLimit);
    const auto data = encodeJsonBytes(list);
    if (!QDir().mkpath(m_options.diagnosticsDirectory) || !data || !writeAtomically(incidentsPath(), *data))
        Diagnostics::record(QStringLiteral("failed to persist local reliability incident"));
}

// Called directly from start(), so the marker has been written, or the failure noted, before the
// timers begin. A failure does not stop the monitor.
void LocalReliabilityMonitor::writeMarker(const LaunchMarker &marker)
{
    const auto data = encodeJsonBytes(marker);
    if (!QDir().mkpath(m_options.diagnosticsDirectory) || !data || !writeAtomically(markerPath(), *data))
        Diagnostics::record(QStringLiteral("failed to write local launch marker"));
}

void LocalReliabilityMonitor::markCleanExit()
{
    // Stops rescheduling before the timers are cancelled, so a callback running at this moment
    // does not set up a new round.
    m_running = false;
    if (m_beatTimer) {
        m_options.clock->cancel(m_beatTimer);
        m_beatTimer = 0;
    }
    // exchange() takes the id and clears it in one step, because scheduleCheck() also sets it from
    // the check callback.
    if (auto id = m_checkTimer.exchange(0))
        m_options.clock->cancel(id);
    // Both steps matter to the next start(): the absent marker keeps it from recording an abnormal
    // exit, and the flag makes it report a crash-free session.
    QFile::remove(markerPath());
    m_options.defaults()->setValue(QLatin1String(cleanExitKey), true);
}

void LocalReliabilityMonitor::waitForWrites()
{
    // A blocking call from the I/O thread to itself would deadlock, so it returns at once there.
    if (QThread::currentThread() == &m_ioThread)
        return;
    // Posted calls run in order, so when this empty one returns, the appends posted before it have
    // finished.
    QMetaObject::invokeMethod(m_ioContext, [] {}, Qt::BlockingQueuedConnection);
}

} // namespace quelvar
