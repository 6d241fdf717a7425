/*
 * Runs the model catalogue, pricing and key-check calls against a local HTTP stub and checks what
 * is sent and how answers and failures are reported. The fixture points the client at the stub
 * through BRENVALDIUM_BASE_URL, which is shared by the whole process, so these tests can't run
 * side by side in one process. run() waits for a call to finish, while the timeout tests use
 * test::start and move a ManualClock by hand. Price selection is also tested directly on document
 * bodies.
 */
#include "services/BrenvaldiumAPI.h"
#include "support/HttpStub.h"
#include "support/RunTask.h"
#include "support/Wait.h"

#include <QCoroTask>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace quelvar;
using test::HttpStub;

namespace {

// Points the client at a local stub for one test.
class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An unset variable and an empty one both read as empty here, so TearDown removes the
        // variable in either case.
        m_previous = qgetenv("BRENVALDIUM_BASE_URL");
        qputenv("BRENVALDIUM_BASE_URL", stub.baseUrl().toString().toUtf8());
    }
    void TearDown() override
    {
        if (m_previous.isEmpty())
            qunsetenv("BRENVALDIUM_BASE_URL");
        else
            qputenv("BRENVALDIUM_BASE_URL", m_previous);
    }

    // Waits for the task and takes its result. On a timeout it records a failure and returns a
    // default value, so T must be default-constructible and the test goes on.
    template <typename T>
    T run(QCoro::Task<T> task)
    {
        auto out = test::runTask(std::move(task));
        EXPECT_TRUE(out.has_value()) << "timed out";
        return out.value_or(T{});
    }

    HttpStub stub;
    QByteArray m_previous;
};

} // namespace

TEST_F(GatewayTest, CatalogPathQueryAndDecoding)
{
    stub.setHandler([](const HttpStub::Request &) {
        return HttpStub::json(200, R"({"object":"list","data":[{"id":"a/one","display_name":"One"},{"id":"b"}]})");
    });
    auto all = run(BrenvaldiumAPI::fetchModels(false));
    ASSERT_TRUE(all.ok()) << BrenvaldiumAPI::describe(*all.error).toStdString();
    ASSERT_EQ(all.models.size(), 2u);
    EXPECT_EQ(all.models[0].id, QStringLiteral("a/one"));
    EXPECT_EQ(all.models[1].id, QStringLiteral("b"));
    run(BrenvaldiumAPI::fetchModels(true));

    ASSERT_EQ(stub.requests().size(), 2);
    EXPECT_EQ(stub.requests()[0].method, "GET");
    EXPECT_EQ(stub.requests()[0].target, "/v1/models/");
    // The flag adds the query only when true; the request for false ends at the slash.
    EXPECT_EQ(stub.requests()[1].target, "/v1/models/?supports.tools.function_calling=true");
    for (const auto &r : stub.requests())
        EXPECT_FALSE(r.hasHeader("Authorization"));
}

TEST_F(GatewayTest, CatalogFailures)
{
    struct Case {
        const char *name;
        HttpStub::Response response;
        QString description; // empty: only the kind is checked
        int kind;            // index into FetchError
    };
    // The kinds are positions in the variant: 0 for an HTTP status, 1 for a broken connection, 2
    // for a body that doesn't decode. One id of the wrong type fails the whole catalogue instead
    // of being skipped.
    const Case cases[] = {
        {"status 404", HttpStub::json(404, "{}"), QStringLiteral("Brenvaldium returned HTTP 404."), 0},
        {"no data", HttpStub::json(200, R"({"object":"list"})"), QString(), 2},
        {"wrong type", HttpStub::json(200, R"({"data":[{"id":7}]})"), QString(), 2},
        {"dropped", HttpStub::Response{200, {}, {}, false, true}, QString(), 1},
    };
    for (const auto &c : cases) {
        stub.setHandler([&](const HttpStub::Request &) { return c.response; });
        auto result = run(BrenvaldiumAPI::fetchModels(false));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(static_cast<int>(result.error->index()), c.kind) << c.name;
        if (!c.description.isEmpty()) {
            EXPECT_EQ(BrenvaldiumAPI::describe(*result.error), c.description) << c.name;
        }
    }
}

TEST_F(GatewayTest, CatalogTimesOutOnTheClock)
{
    ManualClock clock;
    // The first of the two flags makes the stub hold the request without answering, so only the
    // clock can end the call.
    stub.setHandler([](const HttpStub::Request &) { return HttpStub::Response{200, {}, {}, true, false}; });
    std::optional<BrenvaldiumAPI::FetchModelsResult> out;
    test::start(BrenvaldiumAPI::fetchModels(false, &clock), &out);
    // The clock may move only once the request is under way; moved sooner, the time might pass
    // before the call starts counting.
    ASSERT_TRUE(test::waitUntil([&] { return stub.requests().size() == 1; }));
    // 19 seconds leave the call pending and the 20th ends it, which fixes the limit at 20 seconds.
    // Events are processed in between, or an early timeout could go unseen.
    clock.advance(std::chrono::seconds(19));
    QCoreApplication::processEvents();
    EXPECT_FALSE(out.has_value());
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(test::waitUntil([&] { return out.has_value(); }));
    ASSERT_FALSE(out->ok());
    ASSERT_TRUE(std::holds_alternative<BrenvaldiumAPI::TransportError>(*out->error));
    EXPECT_TRUE(std::get<BrenvaldiumAPI::TransportError>(*out->error).timedOut);
}

TEST_F(GatewayTest, PricingTimesOutOnTheClockWithNoPrice)
{
    ManualClock clock;
    stub.setHandler([](const HttpStub::Request &) { return HttpStub::Response{200, {}, {}, true, false}; });
    // The outer optional says whether the call has finished, the inner one whether it found a
    // price. The last check needs the outer one filled and the inner one empty.
    std::optional<std::optional<ModelPricing>> out;
    test::start(BrenvaldiumAPI::fetchPricing(QStringLiteral("m"), &clock), &out);
    ASSERT_TRUE(test::waitUntil([&] { return stub.requests().size() == 1; }));
    clock.advance(std::chrono::seconds(59));
    QCoreApplication::processEvents();
    EXPECT_FALSE(out.has_value());
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(test::waitUntil([&] { return out.has_value(); }));
    EXPECT_EQ(*out, std::nullopt);
}

TEST_F(GatewayTest, PricingSlugIsOnePathSegment)
{
    stub.setHandler([](const HttpStub::Request &) {
        return HttpStub::json(200, R"({"providers":{"p":{"pricing":{"tokens":{"input":{"price":{"USD":1.25}},
                                      "output":{"price":{"USD":10}}}}}}})");
    });
    auto pricing = run(BrenvaldiumAPI::fetchPricing(QStringLiteral("openai/gpt-5.3-codex")));
    ASSERT_TRUE(pricing.has_value());
    EXPECT_EQ(*pricing, (ModelPricing{1.25, 10, std::nullopt}));
    ASSERT_EQ(stub.requests().size(), 1);
    // The slash inside the slug is sent as %2F; a bare one would split the id into two path
    // segments.
    EXPECT_EQ(stub.requests()[0].target, "/v1/models/openai%2Fgpt-5.3-codex");

    for (int status : {404, 500}) {
        stub.setHandler([status](const HttpStub::Request &) { return HttpStub::json(status, "{}"); });
        EXPECT_FALSE(run(BrenvaldiumAPI::fetchPricing(QStringLiteral("m"))).has_value()) << status;
    }
}

TEST(GatewayPricing, ProviderChoiceAndPerMillionTable)
{
    auto doc = [](const char *providers) { return QByteArray(R"({"providers":)") + providers + "}"; };
    struct Case {
        const char *name;
        QByteArray body;
        std::optional<ModelPricing> expected;
    };
    // Prices are scaled to a million units: 0.002 per 1000 becomes 0.002 * 1000000 / 1000 = 2.0.
    // Zero units can't be divided by, so that figure is kept. Input and output prices are both
    // required, the cache price is not. Between a at 3.0 and b at 2.5, b wins and brings its own 8
    // and 0.25, while c is passed over for its malformed pricing.
    const Case cases[] = {
        {"units scale to a million",
         doc(R"({"p":{"pricing":{"tokens":{"input":{"price":{"USD":0.002},"units":1000},
             "output":{"price":{"USD":1.5}}}}}})"),
         ModelPricing{2.0, 1.5, std::nullopt}},
        {"units of zero keep the value",
         doc(R"({"p":{"pricing":{"tokens":{"input":{"price":{"USD":1.5},"units":0},
             "output":{"price":{"USD":3}}}}}})"),
         ModelPricing{1.5, 3, std::nullopt}},
        {"text price is not a price",
         doc(R"({"p":{"pricing":{"tokens":{"input":{"price":{"USD":"1.5"}},"output":{"price":{"USD":3}}}}}})"),
         std::nullopt},
        {"no output price", doc(R"({"p":{"pricing":{"tokens":{"input":{"price":{"USD":1}}}}}})"), std::nullopt},
        {"lowest input wins with all its prices",
         doc(R"({"a":{"pricing":{"tokens":{"input":{"price":{"USD":3.0}},"output":{"price":{"USD":9}},
                 "cache":{"read":{"price":{"USD":0.3}}}}}},
                 "b":{"pricing":{"tokens":{"input":{"price":{"USD":2.5}},"output":{"price":{"USD":8}},
                 "cache":{"read":{"price":{"USD":0.25}}}}}},
                 "c":{"pricing":"none"}})"),
         ModelPricing{2.5, 8, 0.25}},
        {"array body", QByteArray("[]"), std::nullopt},
        {"not json", QByteArray("<html>"), std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(BrenvaldiumAPI::pricingFromDocument(c.body), c.expected) << c.name;
}

TEST_F(GatewayTest, KeyCheckRequestAndStatusMapping)
{
    int status = 200;
    // Captures status by reference, so the loop changes the answer without installing a new
    // handler.
    stub.setHandler([&](const HttpStub::Request &) { return HttpStub::json(status, {}); });
    struct Case {
        int status;
        KeyStatus expected;
    };
    // Only 401 and 403 condemn the key here. The other failures leave it unknown, so a rate limit
    // of 429 doesn't make a good key look bad.
    const Case cases[] = {
        {200, KeyStatus::valid()},
        {204, KeyStatus::valid()},
        {401, KeyStatus::invalid()},
        {403, KeyStatus::invalid()},
        {429, KeyStatus::unknown(QStringLiteral("Server returned HTTP 429."))},
        {302, KeyStatus::unknown(QStringLiteral("Server returned HTTP 302."))},
    };
    for (const auto &c : cases) {
        status = c.status;
        EXPECT_EQ(run(BrenvaldiumAPI::validateKey(QStringLiteral("bv-secret"))), c.expected) << c.status;
    }
    const auto &r = stub.requests().front();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/responses");
    EXPECT_EQ(r.header("Authorization"), "Bearer bv-secret");
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const QJsonObject body = QJsonDocument::fromJson(r.body).object();
    EXPECT_EQ(body, (QJsonObject{{"model", "auto"}, {"input", "ping"}, {"max_output_tokens", 1}}));

    // An empty key still sends the bearer header with nothing after it.
    run(BrenvaldiumAPI::validateKey(QString()));
    EXPECT_TRUE(stub.requests().back().hasHeader("Authorization"));
    EXPECT_EQ(stub.requests().back().header("Authorization"), "Bearer");
}

TEST_F(GatewayTest, KeyCheckRedirectKeepsTheCredentialHome)
{
    HttpStub elsewhere;
    stub.setHandler([&](const HttpStub::Request &) {
        HttpStub::Response r;
        r.status = 307;
        // A 307 asks for the same method and body at the new address, so a client that followed it
        // would repeat the POST on the second stub, where it would be recorded.
        r.headers.insert("Location", elsewhere.baseUrl().toString().toUtf8() + "/steal");
        return r;
    });
    EXPECT_EQ(run(BrenvaldiumAPI::validateKey(QStringLiteral("bv-secret"))),
              KeyStatus::unknown(QStringLiteral("Server returned HTTP 307.")));
    EXPECT_TRUE(elsewhere.requests().isEmpty());
}

TEST_F(GatewayTest, KeyCheckTimeoutAndOffline)
{
    ManualClock clock;
    stub.setHandler([](const HttpStub::Request &) { return HttpStub::Response{200, {}, {}, true, false}; });
    std::optional<KeyStatus> out;
    test::start(BrenvaldiumAPI::validateKey(QStringLiteral("k"), &clock), &out);
    ASSERT_TRUE(test::waitUntil([&] { return stub.requests().size() == 1; }));
    clock.advance(std::chrono::seconds(25));
    ASSERT_TRUE(test::waitUntil([&] { return out.has_value(); }));
    EXPECT_EQ(*out, KeyStatus::unknown(QStringLiteral("Request timed out — try again.")));

    // A port nobody listens on: connection refused.
    qputenv("BRENVALDIUM_BASE_URL", "http://127.0.0.1:1");
    // The address changed after the fixture had set it, so this relies on the client reading the
    // variable afresh for the call. TearDown still restores the value saved in SetUp.
    EXPECT_EQ(run(BrenvaldiumAPI::validateKey(QStringLiteral("k"))),
              KeyStatus::unknown(QStringLiteral("No internet connection — check your network and retry.")));
}
