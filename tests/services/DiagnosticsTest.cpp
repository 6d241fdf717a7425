/*
 * Checks how Diagnostics strips secrets from text, keeps a bounded list of log lines, and stores
 * launch and latency figures in the user defaults. The redaction and log tests call the static
 * functions directly. The metrics tests use a fixture with a scratch home, so they read and write
 * settings of their own. That fixture reaches the stored bytes directly, which lets a test compare
 * what Diagnostics reports with what is in the settings. Tests that depend on time install a
 * ManualClock before the first call that uses it.
 */
#include "core/Clock.h"
#include "core/UserDefaults.h"
#include "services/Diagnostics.h"
#include "support/ScratchHome.h"
#include "support/Wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace quelvar;
using Metric = Diagnostics::Metric;

TEST(DiagnosticsRedact, Table)
{
    struct Case {
        const char *in;
        const char *out;
    };
    // Both patterns are case-sensitive and need at least one character after them, so "bv-" before
    // a blank and "Bearer" before spaces stay as they are. A key is found even inside a word and
    // ends at the first character outside its set: "prefixbv-abc." keeps its full stop. A bearer
    // token runs on through the dot in "abc.def", and any white space before it, line feeds
    // included, becomes one space.
    const Case cases[] = {
        {"key bv-AbC_9-x rest", "key [redacted-key] rest"},
        {"prefixbv-abc.", "prefix[redacted-key]."},
        {"word ends in bv- then blank", "word ends in bv- then blank"},
        {"Authorization: Bearer abc.def", "Authorization: Bearer [redacted]"},
        {"Bearer\n\t tok rest", "Bearer [redacted] rest"},
        {"bearer abc", "bearer abc"},
        {"Bearer   ", "Bearer   "},
        {"Bearer bv-secret", "Bearer [redacted]"},
        {"BV-upper stays", "BV-upper stays"},
        {"two bv-a and bv-b", "two [redacted-key] and [redacted-key]"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Diagnostics::redact(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(DiagnosticsRecord, RingKeepsTheNewest250RedactedAndStamped)
{
    ManualClock clock;
    ScopedClock scoped(&clock);
    // Entries are shared by the whole process, so lines left by an earlier test would break the
    // exact comparison below.
    Diagnostics::clearEntries();
    Diagnostics::record(QStringLiteral("line 0 bv-key"));
    EXPECT_EQ(Diagnostics::entries(), QStringList{QStringLiteral("2026-01-01T09:00:00Z line 0 [redacted-key]")});
    for (int i = 1; i <= 250; ++i)
        Diagnostics::record(QStringLiteral("line %1").arg(i));
    const QStringList entries = Diagnostics::entries();
    ASSERT_EQ(entries.size(), 250);
    EXPECT_TRUE(entries.front().endsWith(QStringLiteral(" line 1")));
    EXPECT_TRUE(entries.back().endsWith(QStringLiteral(" line 250")));
}

class DiagnosticsMetrics : public ::testing::Test {
protected:
    QByteArray stored() const
    {
        return openUserDefaults()->value(QLatin1String(Diagnostics::metricsKey)).toByteArray();
    }
    void store(const QByteArray &data)
    {
        // One defaults object does both the write and the sync, so the bytes are stored before
        // Diagnostics is called next.
        auto defaults = openUserDefaults();
        defaults->setValue(QLatin1String(Diagnostics::metricsKey), data);
        defaults->sync();
    }
    test::ScratchHome home;
};

TEST_F(DiagnosticsMetrics, CountsAndLatenciesPersistInTheStoredForm)
{
    Diagnostics::metric(Metric::launch);
    Diagnostics::metric(Metric::launch);
    // A negative latency is kept as 0 and still counted, which gives two firstOutput samples, 0
    // and 850. The launch calls pass no latency, so launch has a count but no list.
    Diagnostics::metric(Metric::firstOutput, -5);
    Diagnostics::metric(Metric::firstOutput, 850);

    // A fresh read, as after a restart.
    const Diagnostics::Metrics m = Diagnostics::loadMetrics();
    EXPECT_EQ(m.counts, (std::map<Metric, std::int64_t>{{Metric::launch, 2}, {Metric::firstOutput, 2}}));
    EXPECT_EQ(m.latencyMS, (std::map<Metric, std::vector<std::int64_t>>{{Metric::firstOutput, {0, 850}}}));

    const QJsonObject json = QJsonDocument::fromJson(stored()).object();
    EXPECT_EQ(json.keys(), (QStringList{QStringLiteral("counts"), QStringLiteral("latencyMS")}));
    // A map is stored as a flat array in which names and values alternate, not as a JSON object.
    EXPECT_EQ(QJsonDocument(json.value(QStringLiteral("latencyMS")).toArray()).toJson(QJsonDocument::Compact),
              QByteArray(R"(["firstOutput",[0,850]])"));
}

TEST_F(DiagnosticsMetrics, SamplesAreWrittenTogetherAfterTheDelayNotByTheCaller)
{
    ManualClock clock;
    ScopedClock scoped(&clock);
    for (int i = 0; i < 50; ++i)
        Diagnostics::metric(Metric::firstOutput, i);
    // The caller returned without touching the settings file.
    EXPECT_TRUE(stored().isEmpty());
    clock.advance(Diagnostics::metricsWriteDelay);
    // The write may land after advance() has returned, so the test waits for it.
    ASSERT_TRUE(test::waitUntil([&] { return !stored().isEmpty(); }));
    const auto m = Diagnostics::decodeMetrics(stored());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->counts.at(Metric::firstOutput), 50);
    EXPECT_EQ(m->latencyMS.at(Metric::firstOutput).size(), 50u);
}

TEST_F(DiagnosticsMetrics, LatencyListKeepsTheNewest100)
{
    for (int i = 1; i <= 101; ++i)
        Diagnostics::metric(Metric::appServerReady, i);
    const auto list = Diagnostics::loadMetrics().latencyMS.at(Metric::appServerReady);
    ASSERT_EQ(list.size(), 100u);
    // Samples 1 to 101 exceed the limit by one, so 1 is dropped and 2 leads. The count is not
    // capped and stays 101.
    EXPECT_EQ(list.front(), 2);
    EXPECT_EQ(list.back(), 101);
    EXPECT_EQ(Diagnostics::loadMetrics().counts.at(Metric::appServerReady), 101);
}

TEST_F(DiagnosticsMetrics, UnreadableRecordIsReplacedByTheNextCall)
{
    // In order: an unknown metric name, a name without a value, a count that is a string, a
    // missing latencyMS, an object where the flat array belongs, and text that is not JSON. One
    // bad part rejects the whole record.
    const QByteArray bad[] = {
        R"({"counts":["launchy",1],"latencyMS":[]})",
        R"({"counts":["launch"],"latencyMS":[]})",
        R"({"counts":["launch","1"],"latencyMS":[]})",
        R"({"counts":["launch",1]})",
        R"({"counts":{"launch":1},"latencyMS":[]})",
        "not json",
    };
    for (const QByteArray &data : bad) {
        SCOPED_TRACE(data.toStdString());
        EXPECT_FALSE(Diagnostics::decodeMetrics(data).has_value());
        store(data);
        Diagnostics::metric(Metric::retry);
        const auto m = Diagnostics::loadMetrics();
        // Nothing is salvaged from the bad record: even where it held a launch count, the result
        // is a single retry.
        EXPECT_EQ(m.counts, (std::map<Metric, std::int64_t>{{Metric::retry, 1}}));
        EXPECT_TRUE(m.latencyMS.empty());
    }
}

TEST(DiagnosticsMetric, RawStringsAreTheCaseNames)
{
    // Walking over allCases brings a newly added metric under the round trip without a change
    // here.
    for (Metric m : allCases<Metric>())
        EXPECT_EQ(fromRawValue<Metric>(rawValue(m)), m);
    EXPECT_EQ(rawValue(Metric::launchInteractive), QStringLiteral("launchInteractive"));
    EXPECT_FALSE(fromRawValue<Metric>(QStringLiteral("Launch")).has_value());
}
