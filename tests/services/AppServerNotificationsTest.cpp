/*
 * Checks, mostly as tables of input and expected result, how app-server notifications turn into
 * what the engine acts on. The first test sends a method name and its JSON params through
 * AppServerNotification::read and compares the whole result. The next two call the usage and
 * plan-text readers directly, to reach edge cases that are awkward to show through a full
 * notification. The last one covers compaction, where the caller holds the active trigger and
 * passes it in to be changed. The small builders at the top make the expected values and leave
 * what they do not set at its default.
 */
#include "services/agent/AppServerNotifications.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

using Phase = CodexEvent::ItemPhase;

// A typo in a row's JSON would parse to an empty object and could pass for a row about missing
// members, so a parse error fails the test and prints the text. It has to be EXPECT: the ASSERT
// macros return without a value and do not compile in a function that returns one.
QJsonObject object(const char *json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return doc.object();
}

// All five arguments have the same type, so a swapped pair would still compile; keep them in the
// order TokenUsage takes them. A count left out is nullopt, which means "not reported" and differs
// from zero: counts({}, {}, 0) is a reported total of 0.
TokenUsage counts(std::optional<qint64> input, std::optional<qint64> output, std::optional<qint64> total = {},
                  std::optional<qint64> cached = {}, std::optional<qint64> reasoning = {})
{
    return TokenUsage{input, output, total, cached, reasoning};
}

// For notifications that yield an event and touch neither the diagnostics, the turn id nor the
// flags. Passing nullopt stands for a known method whose params could not be used.
AppServerNotification withEvent(std::optional<CodexEvent> event)
{
    AppServerNotification n;
    n.event = std::move(event);
    return n;
}

// The flag and the id are separate because a turn can start without a readable id. setsTurnId with
// a nullopt turnId still tells the engine to replace the id it holds, which a notification that
// says nothing about the turn must not do.
AppServerNotification turnStarted(std::optional<QString> turnId)
{
    AppServerNotification n;
    n.diagnostics = QStringLiteral("app-server turn started");
    n.setsTurnId = true;
    n.turnId = std::move(turnId);
    n.event = CodexEvent::turnStarted();
    return n;
}

// The resume is confirmed even when event is nullopt: a usage report with unreadable numbers still
// counts as a sign of life from the thread.
AppServerNotification tokenUsage(std::optional<CodexEvent> event)
{
    AppServerNotification n;
    n.confirmsResume = true;
    n.event = std::move(event);
    return n;
}

// Used for the ends of a turn. Unlike turnStarted it leaves setsTurnId alone, so the rows also
// check that completing or failing a turn does not set a turn id.
AppServerNotification logged(const char *line, CodexEvent event)
{
    AppServerNotification n;
    n.diagnostics = QString::fromLatin1(line);
    n.event = std::move(event);
    return n;
}

// Method names match exactly, case included: "Turn/Started" gives an empty notification, just like
// a method the reader does not handle.
TEST(AppServerNotification, MapsEachMethodToWhatTheEngineDoes)
{
    // These two carry a flag but no event, which none of the builders above can express without
    // also setting something else.
    AppServerNotification statusChanged;
    statusChanged.confirmsResume = true;
    AppServerNotification compacted;
    compacted.endsCompaction = true;

    // Fallbacks are easiest to see in the rows. For the turn id, turn.id wins when it is a string;
    // with "id":5 the top-level "turnId" gives t2; with "turn":"t3" and no "turnId" the id is
    // nullopt. For usage, a missing "total" makes the whole tokenUsage object the total, but
    // "total":100 is present in the wrong form and yields no event at all. A window of 1.5 is
    // dropped while the rest of that report is kept.
    const struct {
        const char *method;
        const char *params;
        AppServerNotification expected;
    } cases[] = {
        // Turn boundaries; the turn id an interrupt names.
        {"turn/started", R"({"turn":{"id":"t1"},"turnId":"t9"})", turnStarted(QStringLiteral("t1"))},
        {"turn/started", R"({"turn":{"id":5},"turnId":"t2"})", turnStarted(QStringLiteral("t2"))},
        {"turn/started", R"({"turn":"t3"})", turnStarted(std::nullopt)},
        {"turn/completed", R"({"usage":{"input_tokens":10,"inputTokens":99,"outputTokens":5}})",
         logged("app-server turn completed", CodexEvent::turnCompleted(counts(10, 5)))},
        {"turn/completed", "{}", logged("app-server turn completed", CodexEvent::turnCompleted(std::nullopt))},
        {"turn/completed", R"({"usage":[1]})", logged("app-server turn completed", CodexEvent::turnCompleted(std::nullopt))},
        {"turn/failed", R"({"error":{"message":"disk full"}})",
         logged("app-server turn failed", CodexEvent::turnFailed("disk full"))},
        {"turn/failed", R"({"message":"top level only"})", logged("app-server turn failed", CodexEvent::turnFailed("Turn failed."))},
        {"turn/failed", R"({"error":{"message":3}})", logged("app-server turn failed", CodexEvent::turnFailed("Turn failed."))},
        // Usage: the total (or the whole object), the last request, the window.
        {"thread/tokenUsage/updated", R"({"tokenUsage":{"total":{"total_tokens":100},"modelContextWindow":200000}})",
         tokenUsage(CodexEvent::usage(counts({}, {}, 100), std::nullopt, 200000))},
        {"thread/tokenUsage/updated", R"({"tokenUsage":{"input_tokens":7}})",
         tokenUsage(CodexEvent::usage(counts(7, {}), std::nullopt, std::nullopt))},
        {"thread/tokenUsage/updated",
         R"({"tokenUsage":{"total":{},"last":{"cachedInputTokens":3,"reasoningOutputTokens":4},"modelContextWindow":1.5}})",
         tokenUsage(CodexEvent::usage(TokenUsage{}, counts({}, {}, {}, 3, 4), std::nullopt))},
        {"thread/tokenUsage/updated", R"({"tokenUsage":{"total":100}})", tokenUsage(std::nullopt)},
        {"thread/tokenUsage/updated", R"({"tokenUsage":[]})", tokenUsage(std::nullopt)},
        {"thread/tokenUsage/updated", "{}", tokenUsage(std::nullopt)},
        {"thread/status/changed", R"({"status":"idle"})", statusChanged},
        {"thread/compacted", "{}", compacted},
        // Streamed text: both members must be text; an empty delta counts.
        {"item/agentMessage/delta", R"({"itemId":"m1","delta":"Hel"})", withEvent(CodexEvent::messageDelta("m1", "Hel"))},
        {"item/agentMessage/delta", R"({"itemId":"m1","delta":""})", withEvent(CodexEvent::messageDelta("m1", ""))},
        {"item/agentMessage/delta", R"({"itemId":"m1","delta":5})", withEvent(std::nullopt)},
        {"item/agentMessage/delta", R"({"delta":"x"})", withEvent(std::nullopt)},
        {"item/reasoning/textDelta", R"({"itemId":"r1","delta":"think"})", withEvent(CodexEvent::reasoningDelta("r1", "think"))},
        {"item/reasoning/summaryTextDelta", R"({"itemId":"r1","delta":"sum"})",
         withEvent(CodexEvent::reasoningDelta("r1", "sum"))},
        {"item/commandExecution/outputDelta", R"({"itemId":"c1","delta":"out\n"})",
         withEvent(CodexEvent::commandOutputDelta("c1", "out\n"))},
        // Plans, under each of their three methods.
        {"plan/updated", R"({"plan":"1. do it"})", withEvent(CodexEvent::workPlanUpdated("1. do it"))},
        {"thread/plan/updated", R"({"steps":[{"text":"a","status":"completed"}]})",
         withEvent(CodexEvent::workPlanUpdated("- [x] a"))},
        {"turn/plan/updated", R"({"plan":[{"title":"b"}]})", withEvent(CodexEvent::workPlanUpdated("- [ ] b"))},
        {"plan/updated", R"({"plan":""})", withEvent(std::nullopt)},
        {"plan/updated", R"({"steps":[]})", withEvent(std::nullopt)},
        // Items; one that is not an object is nothing.
        {"item/started", R"({"item":{"id":"i1","type":"commandExecution","command":"ls"}})",
         withEvent(CodexEvent::item(Phase::started, CodexItem::fromDictionary(object(R"({"id":"i1","type":"commandExecution","command":"ls"})"))))},
        {"item/completed", R"({"item":{"id":"i2","type":"agentMessage","text":"done"}})",
         withEvent(CodexEvent::item(Phase::completed, CodexItem::fromDictionary(object(R"({"id":"i2","type":"agentMessage","text":"done"})"))))},
        {"item/completed", R"({"item":"i3"})", withEvent(std::nullopt)},
        // Errors.
        {"error", R"({"error":{"message":"inner"},"message":"outer"})", withEvent(CodexEvent::error("inner"))},
        {"error", R"({"message":"outer"})", withEvent(CodexEvent::error("outer"))},
        {"error", R"({"error":{}})", withEvent(CodexEvent::error("Unknown error"))},
        // Anything else: nothing at all, not even a diagnostics line.
        {"item/updated", R"({"item":{"id":"i1"}})", AppServerNotification{}},
        {"Turn/Started", "{}", AppServerNotification{}},
        {"account/rateLimits/updated", "{}", AppServerNotification{}},
    };
    for (const auto &c : cases) {
        const AppServerNotification got = AppServerNotification::read(QString::fromUtf8(c.method), object(c.params));
        // Many rows share a method, so the params are printed too; without them a failure could
        // not be traced to its row.
        EXPECT_EQ(got, c.expected) << c.method << " " << c.params;
    }
}

// Each count is chosen by itself, so one object may mix both spellings. In the mixed row "10" is a
// string, so inputTokens gives 11; 2.5 is not whole, so totalTokens gives 3; the output count has
// no member and stays nullopt.
TEST(AppServerReaders, UsagePrefersSnakeCaseAndNeedsWholeNumbers)
{
    // The input is a QJsonValue and not text because Undefined, which is what a missing member
    // reads as, cannot be written in JSON. Values that are not objects give nullopt, whereas an
    // empty object gives a TokenUsage with no counts in it.
    const struct {
        QJsonValue value;
        std::optional<TokenUsage> expected;
    } cases[] = {
        {QJsonValue(QJsonValue::Undefined), std::nullopt},
        {QJsonValue(QJsonValue::Null), std::nullopt},
        {QJsonValue(42), std::nullopt},
        {object("{}"), TokenUsage{}},
        {object(R"({"input_tokens":10,"inputTokens":99,"outputTokens":5})"), counts(10, 5)},
        // A snake_case member of the wrong form gives way to the camelCase one.
        {object(R"({"input_tokens":"10","inputTokens":11,"total_tokens":2.5,"totalTokens":3})"), counts(11, {}, 3)},
        {object(R"({"cached_input_tokens":true,"cachedInputTokens":false})"), TokenUsage{}},
        {object(R"({"input_tokens":1,"output_tokens":2,"total_tokens":3,"cached_input_tokens":4,)"
                R"("reasoning_output_tokens":5})"),
         counts(1, 2, 3, 4, 5)},
        {object(R"({"inputTokens":1,"outputTokens":2,"totalTokens":3,"cachedInputTokens":4,"reasoningOutputTokens":5})"),
         counts(1, 2, 3, 4, 5)},
        {object(R"({"total_tokens":0})"), counts({}, {}, 0)},
    };
    // QJsonDocument holds an object or an array, not a bare value, so the value is wrapped under
    // "v" to print it. An Undefined value leaves no member behind and prints as an empty object.
    for (const auto &c : cases)
        EXPECT_EQ(AppServerReaders::usage(c.value), c.expected) << QJsonDocument(QJsonObject{{"v", c.value}}).toJson().constData();
}

// A string "plan" is returned untouched, spaces and line breaks included, and ends the search even
// when it is empty. That is why the empty-plan row expects QString() and not nullopt, although
// "steps" is there; the notification test above shows that read makes no event from such empty
// text.
TEST(AppServerReaders, PlanTextWritesStepsAsAChecklist)
{
    // In the first row the step with a status but no text is dropped, "b" is completed and gets
    // [x], and "c" takes its text from the title and gets [ ] because in_progress is not
    // completed. The status is compared with case, so "Completed" gives [ ] as well.
    const struct {
        const char *params;
        std::optional<QString> expected;
    } cases[] = {
        {R"({"plan":[{"status":"completed"},{"text":"b","status":"completed"},{"title":"c","status":"in_progress"}]})",
         QStringLiteral("- [x] b\n- [ ] c")},
        {R"({"plan":"  kept\nas is  ","text":"ignored"})", QStringLiteral("  kept\nas is  ")},
        {R"({"plan":5,"text":"from text"})", QStringLiteral("from text")},
        {R"({"plan":"","steps":[{"text":"x"}]})", QString()},
        {R"({"steps":[]})", std::nullopt},
        {R"({"steps":[{"text":""},{"text":7}]})", std::nullopt},
        // An empty "text" is not replaced by the title.
        {R"({"steps":[{"text":"","title":"t"},{"text":"u","status":"Completed"}]})", QStringLiteral("- [ ] u")},
        // "plan" as steps wins over "steps"; a list that is not all objects
        // does not count.
        {R"({"plan":[{"text":"p"}],"steps":[{"text":"s"}]})", QStringLiteral("- [ ] p")},
        {R"({"plan":[{"text":"p"},"q"],"steps":[{"text":"s"}]})", QStringLiteral("- [ ] s")},
        {R"({"plan":[{"text":"p"},"q"]})", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(AppServerReaders::planText(object(c.params)), c.expected) << c.params;
}

TEST(AppServerCompaction, ItemsAndNoticesEndACompactionOnce)
{
    using Trigger = CompactionTrigger;
    // The id is the same in every row, so the type alone decides whether an item counts as a
    // compaction.
    const auto item = [](const char *type) {
        return CodexItem::fromDictionary(QJsonObject{{"id", "c1"}, {"type", QString::fromLatin1(type)}});
    };
    // The columns after and active frame the call: active is the trigger before it, after is what
    // must be left in the caller's variable. A completed item with no active trigger yields both
    // events, so a completion is always preceded by a start.
    const struct {
        std::optional<Trigger> active;
        Phase phase;
        const char *type;
        std::vector<CodexEvent> events;
        std::optional<Trigger> after;
    } cases[] = {
        // The agent compacts by itself: it starts and completes as automatic.
        {std::nullopt, Phase::completed, "contextCompaction",
         {CodexEvent::compactionStarted(Trigger::automatic), CodexEvent::compactionCompleted(Trigger::automatic)},
         std::nullopt},
        {std::nullopt, Phase::started, "context_compaction", {CodexEvent::compactionStarted(Trigger::automatic)},
         Trigger::automatic},
        {Trigger::automatic, Phase::started, "compaction", {}, Trigger::automatic},
        // The user's compaction completes as manual.
        {Trigger::manual, Phase::completed, "compaction", {CodexEvent::compactionCompleted(Trigger::manual)}, std::nullopt},
        {Trigger::manual, Phase::completed, "agentMessage", {}, Trigger::manual},
        {std::nullopt, Phase::completed, "Compaction", {}, std::nullopt},
    };
    for (const auto &c : cases) {
        // observeItem changes the trigger it is given, so each row works on a copy; the check of
        // the copy has to follow the call.
        std::optional<Trigger> active = c.active;
        EXPECT_EQ(AppServerCompaction::observeItem(active, c.phase, item(c.type)), c.events) << c.type;
        EXPECT_EQ(active, c.after) << c.type;
    }

    // An item and a thread/compacted notice can both report the same end. The first call completes
    // the compaction and clears the trigger; the second finds none and returns no events, so the
    // end is reported once.
    std::optional<Trigger> active = Trigger::manual;
    EXPECT_EQ(AppServerCompaction::threadCompacted(active),
              std::vector<CodexEvent>{CodexEvent::compactionCompleted(Trigger::manual)});
    EXPECT_FALSE(active.has_value());
    EXPECT_TRUE(AppServerCompaction::threadCompacted(active).empty());
}

} // namespace
