/*
 * Checks how reliability events are labelled, encoded, queued in the user defaults and posted. The
 * queue tests replace the network with a transport that records a batch and then suspends until
 * the test releases a status, so a request stays in flight for as long as a test needs. An enqueue
 * stores the event and starts a request if none is running; the released status then decides
 * whether the batch leaves the queue. Sending depends on an opt-in flag in the same defaults, so
 * tests that expect a request set it before their first enqueue. The last test uses the real
 * network transport against a local HTTP stub.
 */
#include "services/ReliabilityTelemetry.h"
#include "support/HttpStub.h"
#include "support/ScratchHome.h"
#include "support/Wait.h"

#include "core/UserDefaults.h"

#include <QCoroSignal>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace quelvar;
using Telemetry = ReliabilityTelemetry;
using Name = ReliabilityTelemetry::EventName;

namespace {

// The time doubles as a marker that tells events apart in the queue, and the version shows up
// again in the User-Agent header.
Telemetry::Event event(Name name, double at, QString version = QStringLiteral("1.0"))
{
    return Telemetry::Event::make(name, std::nullopt, std::nullopt, std::nullopt, Timestamp(at), version, 12);
}

// A transport whose answers the test releases one at a time.
class GatedTransport : public QObject {
    Q_OBJECT
public:
    // Filled before the transport suspends, so the size counts requests started, including one
    // still in flight.
    QList<QJsonArray> batches;
    QList<QByteArray> userAgents;

    Telemetry::Transport transport()
    {
        return [this](QNetworkRequest request, QByteArray body) -> QCoro::Task<std::optional<Telemetry::TransportResponse>> {
            batches.append(QJsonDocument::fromJson(body).object().value(QStringLiteral("events")).toArray());
            userAgents.append(request.header(QNetworkRequest::UserAgentHeader).toString().toUtf8());
            // The wait covers just the next emission, so a status released while no request is
            // pending is lost.
            const int status = co_await qCoro(this, &GatedTransport::released);
            // A negative status stands for a request that got no response at all, as opposed to an
            // HTTP error such as 500.
            if (status < 0)
                co_return std::nullopt;
            co_return Telemetry::TransportResponse{status, {}};
        };
    }
signals:
    void released(int status);
};

class TelemetryTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the scratch home is in place
    // before telemetry opens the defaults, and the gate exists before its transport is handed
    // over.
    test::ScratchHome home;
    GatedTransport gate;
    Telemetry telemetry{[] { return openUserDefaults(); }, QUrl(QStringLiteral("http://127.0.0.1:1/x")),
                        gate.transport()};

    // Writes the flag directly, without going through Telemetry::setEnabled().
    void setEnabledFlag(bool on) { openUserDefaults()->setValue(QLatin1String(Telemetry::enabledKey), on); }
    void release(int status)
    {
        emit gate.released(status);
        QCoreApplication::processEvents(); // the queued signal resumes the transport
        // A second pass runs work that was posted during the first.
        QCoreApplication::processEvents();
    }
};

} // namespace

TEST(TelemetryLabels, DurationCountAndOutcomeVocabulary)
{
    // The pairs sit on both sides of the boundaries: a lower bound belongs to its own label, so
    // 249 and 250 differ. The "1_2s" label reaches up to 2499, and a negative duration falls into
    // the lowest one.
    const std::pair<std::int64_t, const char *> durations[] = {
        {-5, "under_100ms"}, {99, "under_100ms"}, {100, "100_249ms"}, {249, "100_249ms"}, {250, "250_499ms"},
        {999, "500_999ms"},  {1000, "1_2s"},      {2499, "1_2s"},      {2500, "2_5s"},      {4999, "2_5s"},
        {5000, "5_10s"},     {9999, "5_10s"},     {10000, "over_10s"},
    };
    for (auto [ms, label] : durations)
        EXPECT_EQ(Telemetry::durationLabel(ms), QLatin1String(label)) << ms;
    const std::pair<std::int64_t, const char *> counts[] = {{-1, "0"}, {0, "0"}, {1, "1"}, {2, "2_3"},
                                                             {3, "2_3"}, {4, "4_plus"}, {16, "4_plus"}};
    for (auto [n, label] : counts)
        EXPECT_EQ(Telemetry::countLabel(n), QLatin1String(label)) << n;
    // Matching is exact and case-sensitive, and text outside the vocabulary is reduced to "other".
    const std::pair<const char *, const char *> outcomes[] = {
        {"timeout", "timeout"}, {"success", "success"}, {"automatic", "automatic"},
        {"Timeout", "other"},   {"", "other"},          {"failed", "other"},
    };
    for (auto [in, out] : outcomes)
        EXPECT_EQ(Telemetry::Event::sanitizeOutcome(QLatin1String(in)), QLatin1String(out)) << in;
}

TEST(TelemetryEvent, MinimalEventHasExactlyTheFourKeys)
{
    const auto e = Telemetry::Event::make(Name::abnormalExit, std::nullopt, std::nullopt, std::nullopt,
                                          Timestamp(10.5), QStringLiteral("2.0"), 14);
    const QJsonObject o = encodeJson(e).toObject();
    // Absent optional fields are left out, not written as null. QJsonObject returns its keys
    // sorted, hence the alphabetical list.
    EXPECT_EQ(o.keys(), (QStringList{"appVersion", "name", "occurredAt", "osMajorVersion"}));
    EXPECT_EQ(decodeJson<Telemetry::Event>(o), e);
    QJsonObject unknownName = o;
    unknownName["name"] = "somethingElse";
    // An unknown name makes the whole event undecodable; there is no fallback value.
    EXPECT_FALSE(decodeJson<Telemetry::Event>(unknownName).has_value());
}

TEST_F(TelemetryTest, NothingIsQueuedOrSentWhileOptedOut)
{
    telemetry.enqueue(event(Name::retry, 1));
    QCoreApplication::processEvents();
    EXPECT_TRUE(gate.batches.isEmpty());
    EXPECT_FALSE(openUserDefaults()->contains(QLatin1String(Telemetry::queueKey)));
    // The static entry point has to respect the flag as well as enqueue() does.
    Telemetry::record(Name::turnCompleted, std::nullopt, QStringLiteral("success"));
    QCoreApplication::processEvents();
    EXPECT_FALSE(openUserDefaults()->contains(QLatin1String(Telemetry::queueKey)));
}

TEST_F(TelemetryTest, QueueKeepsTheNewestHundredAndOneRequestAtATime)
{
    setEnabledFlag(true);
    telemetry.enqueue(event(Name::retry, 0, QStringLiteral("0.9")));
    ASSERT_EQ(gate.batches.size(), 1); // in flight
    // With the event at time 0 this makes 101, one over the limit of 100, so the oldest is dropped
    // and the queue starts at time 1.
    for (int i = 1; i <= 100; ++i)
        telemetry.enqueue(event(Name::retry, i));
    EXPECT_EQ(gate.batches.size(), 1) << "a second request started while one was in flight";
    auto queue = telemetry.loadQueue();
    ASSERT_EQ(queue.size(), 100u);
    EXPECT_EQ(queue.front().occurredAt, Timestamp(1));
    EXPECT_EQ(gate.userAgents.front(), "Quelvar/0.9");

    // The queue no longer begins with the sent batch (its oldest event was
    // dropped): nothing is removed and the flush ends.
    release(204);
    EXPECT_EQ(telemetry.loadQueue().size(), 100u);
    // The flush stops here even though 100 events are waiting.
    EXPECT_FALSE(telemetry.isFlushing());
}

TEST_F(TelemetryTest, OnlyASuccessRemovesTheBatchAndLaterEventsFollow)
{
    setEnabledFlag(true);
    telemetry.enqueue(event(Name::retry, 1));
    // An error status keeps the event, which then travels again with the next one.
    release(500);
    EXPECT_EQ(telemetry.loadQueue().size(), 1u);
    EXPECT_EQ(gate.batches.size(), 1) << "no retry without a new event";

    telemetry.enqueue(event(Name::retry, 2)); // sends both
    ASSERT_EQ(gate.batches.size(), 2);
    EXPECT_EQ(gate.batches[1].size(), 2);
    release(-1); // transport failure
    EXPECT_EQ(telemetry.loadQueue().size(), 2u);

    telemetry.enqueue(event(Name::retry, 3));
    // The request started by event 3 carries events 1 to 3; event 4 has to wait for its answer.
    telemetry.enqueue(event(Name::retry, 4)); // queued during the request
    ASSERT_EQ(gate.batches.size(), 3);
    release(200);
    ASSERT_EQ(gate.batches.size(), 4) << "events queued during a request go right after it";
    // The success removed the three events that were sent, so just event 4 is left for this batch.
    EXPECT_EQ(gate.batches[3].size(), 1);
    release(200);
    EXPECT_TRUE(telemetry.loadQueue().empty());
    // An emptied queue removes its key instead of storing an empty list.
    EXPECT_FALSE(openUserDefaults()->contains(QLatin1String(Telemetry::queueKey)));
}

TEST_F(TelemetryTest, SwitchingOffDiscardsTheQueueEvenMidRequest)
{
    setEnabledFlag(true);
    telemetry.enqueue(event(Name::retry, 1));
    ASSERT_EQ(gate.batches.size(), 1);
    Telemetry::setEnabled(false);
    EXPECT_FALSE(openUserDefaults()->contains(QLatin1String(Telemetry::queueKey)));
    // The success arrives for a batch that is no longer queued, and handling it must not write the
    // queue back.
    release(200);
    EXPECT_FALSE(openUserDefaults()->contains(QLatin1String(Telemetry::queueKey)));
}

TEST(TelemetryNetwork, PostsTheBatchWithoutCredentials)
{
    test::ScratchHome home;
    test::HttpStub stub;
    stub.setHandler([](const test::HttpStub::Request &) { return test::HttpStub::json(204, {}); });
    QUrl endpoint = stub.baseUrl();
    endpoint.setPath(QStringLiteral("/v1/reliability/events"));
    Telemetry telemetry([] { return openUserDefaults(); }, endpoint, Telemetry::networkTransport());
    // Set after the object is built, which works because the flag is not fixed at construction.
    openUserDefaults()->setValue(QLatin1String(Telemetry::enabledKey), true);
    telemetry.enqueue(event(Name::firstRunCompleted, 5, QStringLiteral("3.1")));
    // The queue empties after the stub's answer has come back, so the request is already recorded
    // when it is inspected below.
    ASSERT_TRUE(test::waitUntil([&] { return telemetry.loadQueue().empty(); }));
    ASSERT_EQ(stub.requests().size(), 1);
    const auto &r = stub.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/reliability/events");
    EXPECT_EQ(r.header("User-Agent"), "Quelvar/3.1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.hasHeader("Authorization"));
    const QJsonArray events = QJsonDocument::fromJson(r.body).object().value("events").toArray();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].toObject().value("name").toString(), QStringLiteral("firstRunCompleted"));
}

#include "ReliabilityTelemetryTest.moc"
