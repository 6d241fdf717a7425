/*
 * Raw lines are parsed and sorted into requests, notifications, responses or dropped input,
 * outgoing messages are framed and parsed back, and a table of pending requests is driven by a
 * manual clock. The parsing tests are tables in which each row pairs one input line with its
 * expected fields. The pending-request test is one long sequence on a single table, so each step
 * relies on the numbers, timers and call count left by the steps before it.
 */
#include "core/Clock.h"
#include "services/agent/JsonRpc.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

using Kind = JsonRpcIncoming::Kind;

// Text that does not parse to a JSON object yields an empty object without reporting a failure, so
// a literal passed here has to be well formed.
QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

TEST(JsonRpcIncoming, RoutesEachLineByItsMethodAndId)
{
    const struct {
        const char *line;
        Kind kind;
        const char *method = "";
        // Undefined means that no id was sent, which differs from Null: a line with "id":null is
        // still a request. Response rows keep this default too, because their number goes to
        // responseId and not to id.
        QJsonValue id = QJsonValue::Undefined;
        const char *params = "{}";
    } cases[] = {
        // Requests of the agent: a text method and an id of any value.
        {R"({"method":"item/x/requestApproval","id":"abc","params":{"a":1}})", Kind::request, "item/x/requestApproval",
         QJsonValue(QStringLiteral("abc")), R"({"a":1})"},
        {R"({"method":"x","id":null})", Kind::request, "x", QJsonValue(QJsonValue::Null)},
        {R"({"method":"x","id":{"n":2},"params":[1]})", Kind::request, "x", QJsonValue(QJsonObject{{"n", 2}})},
        {R"({"method":"x","id":12})", Kind::request, "x", QJsonValue(12)},
        // Notifications: a text method and no id; params only as an object.
        {R"({"method":"x"})", Kind::notification, "x"},
        {R"({"method":"x","params":"text"})", Kind::notification, "x"},
        {R"({"method":"turn/started","params":{"turn":{"id":"t1"}}})", Kind::notification, "turn/started",
         QJsonValue::Undefined, R"({"turn":{"id":"t1"}})"},
        {"{\"method\":\"x\"}\r", Kind::notification, "x"},
        // Responses: no text method and an integer id.
        {R"({"method":5,"id":3,"result":{}})", Kind::response},
        {R"({"id":7,"result":{}})", Kind::response},
        {R"({"id":1e3,"result":{}})", Kind::response},
        // Everything else is dropped.
        {R"({"id":"7","result":{}})", Kind::dropped},
        {R"({"id":7.5,"result":{}})", Kind::dropped},
        {R"({"result":{}})", Kind::dropped},
        {R"([{"id":7}])", Kind::dropped},
        {"", Kind::dropped},
        {"\r", Kind::dropped},
        {"    ", Kind::dropped},
        {"plain text", Kind::dropped},
        {R"({"id":7,"result":{})", Kind::dropped},
    };
    for (const auto &c : cases) {
        const JsonRpcIncoming in = JsonRpcIncoming::parse(QByteArray(c.line));
        EXPECT_EQ(in.kind, c.kind) << c.line;
        EXPECT_EQ(in.method, QString::fromUtf8(c.method)) << c.line;
        EXPECT_EQ(in.id, c.id) << c.line;
        // Params that are not an object come out empty: the rows with [1] and "text" both expect
        // {}.
        EXPECT_EQ(in.params, object(c.params)) << c.line;
    }
}

TEST(JsonRpcIncoming, ResponsesCarryTheirIdResultAndError)
{
    // An absent result and an empty one are different outcomes: "result":{} gives an empty object,
    // while null, an array or a missing member gives nullopt.
    const auto reply = [](std::optional<QJsonObject> result, bool isError, std::optional<QString> message) {
        JsonRpcReply r;
        r.result = std::move(result);
        r.isError = isError;
        r.errorMessage = std::move(message);
        return r;
    };
    const struct {
        const char *line;
        qint64 id;
        JsonRpcReply reply;
    } cases[] = {
        {R"({"id":7,"result":{}})", 7, reply(QJsonObject(), false, std::nullopt)},
        {R"({"id":7,"result":{"thread":{"id":"t"}}})", 7,
         reply(object(R"({"thread":{"id":"t"}})"), false, std::nullopt)},
        {R"({"id":7,"result":null})", 7, reply(std::nullopt, false, std::nullopt)},
        {R"({"id":7,"result":[1]})", 7, reply(std::nullopt, false, std::nullopt)},
        {R"({"id":7,"error":{"code":-1,"message":"x"}})", 7, reply(std::nullopt, true, QStringLiteral("x"))},
        {R"({"id":7,"error":{"message":5}})", 7, reply(std::nullopt, true, std::nullopt)},
        {R"({"id":7,"error":"down"})", 7, reply(std::nullopt, true, std::nullopt)},
        {R"({"method":5,"id":3,"result":{}})", 3, reply(QJsonObject(), false, std::nullopt)},
        {R"({"id":1e3})", 1000, reply(std::nullopt, false, std::nullopt)},
    };
    for (const auto &c : cases) {
        const JsonRpcIncoming in = JsonRpcIncoming::parse(QByteArray(c.line));
        // The fields below are only worth comparing for a response, so a wrong kind ends the test
        // here.
        ASSERT_EQ(in.kind, Kind::response) << c.line;
        EXPECT_EQ(in.responseId, c.id) << c.line;
        EXPECT_EQ(in.reply, c.reply) << c.line;
    }
}

TEST(JsonRpc, FramesOneCompactObjectPerLine)
{
    // The prompt holds a real line break, which would split the message in two if it were written
    // raw.
    const QJsonObject message =
        JsonRpc::request(4, QStringLiteral("turn/start"),
                         QJsonObject{{"input", QJsonArray{QJsonObject{{"type", "text"}, {"text", "line one\nline two"}}}}});
    const QByteArray bytes = JsonRpc::frame(message);
    ASSERT_TRUE(bytes.endsWith('\n'));
    EXPECT_EQ(bytes.count('\n'), 1); // the prompt's line break travels escaped
    EXPECT_FALSE(bytes.contains("jsonrpc"));
    EXPECT_EQ(QJsonDocument::fromJson(bytes.chopped(1)).object(), message);

    // Comparing exact bytes works because QJsonObject keeps its keys sorted, so "method" comes
    // before "params".
    EXPECT_EQ(JsonRpc::frame(JsonRpc::notification("initialized", QJsonObject())),
              QByteArray(R"({"method":"initialized","params":{}})" "\n"));

    // A null id has to be written out as null and not left off, since it is the id being answered.
    const QByteArray answer = JsonRpc::frame(JsonRpc::response(QJsonValue(QJsonValue::Null), QJsonObject{{"a", 1}}));
    EXPECT_EQ(QJsonDocument::fromJson(answer).object(), object(R"({"id":null,"result":{"a":1}})"));
}

TEST(JsonRpcPendingRequests, NumbersRequestsAndCompletesEachAtMostOnce)
{
    ManualClock clock;
    JsonRpcPendingRequests pending(&clock);
    int called = 0;
    const auto count = [&](const JsonRpcReply &) { ++called; };

    EXPECT_EQ(pending.add(count), 1);
    EXPECT_EQ(pending.add(count), 2);
    // The timer's callback is empty because the clock is never advanced; only the number of
    // pending timers matters.
    pending.setTimer(2, clock.schedule(std::chrono::seconds(1), nullptr, [] {}));
    EXPECT_EQ(pending.add(count), 3);
    EXPECT_EQ(clock.pendingTimers(), 1);

    // An answered request goes, with its time-out; a second answer finds
    // nothing.
    std::optional<JsonRpcPendingRequests::Completion> second = pending.take(2);
    // Taking a request hands over its completion without running it: the count below is 1, from
    // the explicit call alone.
    ASSERT_TRUE(second.has_value());
    (*second)(JsonRpcReply{});
    EXPECT_EQ(called, 1);
    EXPECT_EQ(clock.pendingTimers(), 0);
    EXPECT_FALSE(pending.take(2).has_value());
    EXPECT_FALSE(pending.take(99).has_value());

    // A teardown forgets the rest without calling them, and the numbering
    // goes on.
    pending.setTimer(3, clock.schedule(std::chrono::seconds(1), nullptr, [] {}));
    pending.clear();
    EXPECT_EQ(called, 1);
    EXPECT_EQ(pending.size(), 0);
    EXPECT_EQ(clock.pendingTimers(), 0);
    EXPECT_FALSE(pending.take(1).has_value());
    // Requests 1 and 3 were forgotten, yet their numbers are not used again, so a late answer to
    // either cannot match a new request.
    EXPECT_EQ(pending.add(count), 4);

    // A timer for a request that has already gone is cancelled at once.
    pending.setTimer(3, clock.schedule(std::chrono::seconds(1), nullptr, [] {}));
    EXPECT_EQ(clock.pendingTimers(), 0);
}

} // namespace
