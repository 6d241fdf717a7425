#include "services/LocalReliabilityMonitor.h"
#include "support/ScratchHome.h"
#include "support/Wait.h"

#include "core/UserDefaults.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace quelvar;
using Monitor = LocalReliabilityMonitor;
using namespace std::chrono_literals;

namespace {

class MonitorTest : public ::testing::Test {
protected:
    test::ScratchHome home;
    // Time moves only through advance(), so a stall is made by advancing without running the event
    // loop in between.
    ManualClock clock;
    std::vector<std::pair<ReliabilityTelemetry::EventName, std::optional<QString>>> events;
    bool previousAlive = false;

    // The callbacks capture the fixture and read previousAlive when called, so a test can set it
    // at any point before start(). The monitor keeps a pointer to the clock and must not outlive
    // the fixture.
    std::unique_ptr<Monitor> make()
    {
        Monitor::Options o;
        o.clock = &clock;
        o.diagnosticsDirectory = home.filePath(QStringLiteral("diagnostics"));
        o.telemetry = [this](ReliabilityTelemetry::EventName n, std::optional<QString> outcome) {
            events.emplace_back(n, outcome);
        };
        o.probe = [this](std::int32_t, Timestamp) { return previousAlive; };
        return std::make_unique<Monitor>(std::move(o));
    }
    // Must run before start(), which replaces the marker with its own. The folder is made here
    // because no monitor has started yet. The file is closed on return, so its content is on disk
    // by the time start() looks.
    void writePreviousMarker(const Monitor &m)
    {
        Monitor::LaunchMarker marker{4242, Timestamp(100), QStringLiteral("0.9"), QStringLiteral("77"),
                                     QStringLiteral("Debian 12")};
        QDir().mkpath(home.filePath(QStringLiteral("diagnostics")));
        QFile f(m.markerPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(*encodeJsonBytes(marker));
    }
    // Reads the stored JSON itself, so key names are tested too. A missing or malformed file also
    // gives an empty array. Call waitForWrites() first, or a pending incident may be missed.
    QJsonArray rawIncidents(const Monitor &m)
    {
        QFile f(m.incidentsPath());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(f.readAll()).array();
    }
};

} // namespace

TEST_F(MonitorTest, DeadPreviousLaunchIsOneAbnormalExitAndALiveOneIsNone)
{
    for (bool alive : {true, false}) {
        SCOPED_TRACE(alive ? "alive" : "dead");
        previousAlive = alive;
        events.clear();
        // The markCleanExit() that ends the first pass sets this flag. Left in place, it would
        // make the second start() see a clean exit and upset the event count.
        openUserDefaults()->remove(Monitor::cleanExitKey);
        QFile::remove(home.filePath(QStringLiteral("diagnostics/incidents.json")));
        auto m = make();
        writePreviousMarker(*m);
        m->start();
        m->waitForWrites();
        const QJsonArray incidents = rawIncidents(*m);
        if (alive) {
            EXPECT_TRUE(incidents.isEmpty());
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(incidents.size(), 1);
            const QJsonObject o = incidents[0].toObject();
            EXPECT_EQ(o.value("kind").toString(), QStringLiteral("abnormalExit"));
            EXPECT_EQ(o.value("appVersion").toString(), QStringLiteral("0.9"));
            EXPECT_EQ(o.value("build").toString(), QStringLiteral("77"));
            // The marker holds no last action, so the key is left out of an incident found at
            // launch.
            EXPECT_FALSE(o.contains("lastAction"));
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].first, ReliabilityTelemetry::EventName::abnormalExit);
        }
        // The new launch's marker replaced the old one.
        QFile f(m->markerPath());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(decodeJsonBytes<Monitor::LaunchMarker>(f.readAll())->pid, static_cast<std::int32_t>(::getpid()));
        m->markCleanExit();
    }
}

TEST_F(MonitorTest, CleanExitIsCountedOnceByTheNextLaunch)
{
    auto first = make();
    first->start();
    first->markCleanExit();
    EXPECT_FALSE(QFile::exists(first->markerPath()));
    EXPECT_TRUE(openUserDefaults()->value(Monitor::cleanExitKey).toBool());
    first->start(); // a later start in the same process does nothing
    EXPECT_FALSE(QFile::exists(first->markerPath()));

    // A second monitor in the same process plays the next launch. The guard that made the repeated
    // start() do nothing must therefore belong to the object, not the process.
    auto next = make();
    next->start();
    // start() uses up the flag, so a third launch could not count the same exit again.
    EXPECT_FALSE(openUserDefaults()->contains(Monitor::cleanExitKey));
    // One event in total also shows that the very first start(), with neither marker nor flag,
    // reported nothing.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, ReliabilityTelemetry::EventName::crashFreeSession);
    EXPECT_EQ(events[0].second, QStringLiteral("success"));
    next->markCleanExit();
}

TEST_F(MonitorTest, HangsAreReportedOncePerStallWithTheBreadcrumb)
{
    auto m = make();
    m->start();
    m->noteAction(QStringLiteral("toolbar.terminal"));

    clock.advance(10s); // the event loop is blocked: no beat lands
    m->waitForWrites();
    EXPECT_TRUE(rawIncidents(*m).isEmpty()) << "ten seconds is not a hang";

    // The stall now totals 10 + 20 = 30 seconds since the last beat and counts as a hang.
    clock.advance(20s);
    m->waitForWrites();
    QJsonArray incidents = rawIncidents(*m);
    ASSERT_EQ(incidents.size(), 1);
    EXPECT_EQ(incidents[0].toObject().value("kind").toString(), QStringLiteral("mainThreadHang"));
    EXPECT_EQ(incidents[0].toObject().value("lastAction").toString(), QStringLiteral("toolbar.terminal"));

    // The loop runs again: beats land and a later stall is a new incident.
    QCoreApplication::processEvents();
    clock.advance(1s);
    QCoreApplication::processEvents();
    clock.advance(30s);
    m->waitForWrites();
    EXPECT_EQ(rawIncidents(*m).size(), 2);

    // A loop that keeps beating is never a hang.
    for (int i = 0; i < 40; ++i) {
        QCoreApplication::processEvents();
        clock.advance(1s);
    }
    QCoreApplication::processEvents();
    m->waitForWrites();
    EXPECT_EQ(rawIncidents(*m).size(), 2);
    m->markCleanExit();
}

TEST_F(MonitorTest, IncidentFileKeepsTheNewestHundred)
{
    auto m = make();
    std::vector<Monitor::Incident> list;
    for (int i = 0; i < 100; ++i)
        list.push_back({Monitor::Incident::Kind::mainThreadHang, Timestamp(i), "1", "1", "os", std::nullopt});
    QDir().mkpath(home.filePath(QStringLiteral("diagnostics")));
    QFile f(m->incidentsPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(*encodeJsonBytes(list));
    // The file object lives until the test ends, so it has to be closed here for start() to read
    // the full list.
    f.close();
    writePreviousMarker(*m);
    m->start();
    m->waitForWrites();
    const auto incidents = m->incidents();
    ASSERT_EQ(incidents.size(), 100u);
    // The abnormal exit makes 101 entries with the earlier times 0 to 99. The oldest, time 0, is
    // dropped from the front and the new one sits at the back.
    EXPECT_EQ(incidents.front().detectedAt, Timestamp(1));
    EXPECT_EQ(incidents.back().kind, Monitor::Incident::Kind::abnormalExit);
    m->markCleanExit();
}

TEST(MonitorProbe, TellsALiveProcessFromADeadOrReusedId)
{
    EXPECT_TRUE(Monitor::processStillRuns(static_cast<std::int32_t>(::getpid()), Timestamp::now()));
    // This process started long after a marker written in 2001: the id
    // belongs to someone else now.
    EXPECT_FALSE(Monitor::processStillRuns(static_cast<std::int32_t>(::getpid()), Timestamp(0)));
    QProcess child;
    child.start(QStringLiteral("/bin/true"), {});
    ASSERT_TRUE(child.waitForStarted(quelvar::test::waitCeilingMs));
    // Taken before waitForFinished(), since QProcess gives 0 once the process has ended. That wait
    // also reaps the child, so its id no longer names even a zombie.
    const auto pid = static_cast<std::int32_t>(child.processId());
    ASSERT_TRUE(child.waitForFinished(quelvar::test::waitCeilingMs));
    EXPECT_FALSE(Monitor::processStillRuns(pid, Timestamp::now()));
    // To kill(), id 0 means the caller's own process group, so a bare existence check would
    // wrongly say yes.
    EXPECT_FALSE(Monitor::processStillRuns(0, Timestamp::now()));
}
