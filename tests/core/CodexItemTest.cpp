/*
 * Pins down how CodexItem::fromDictionary turns loosely typed JSON into an item: which of several
 * field spellings wins, what counts as a usable value and what is left when there is none. Most
 * tests are tables of JSON literals run through itemFrom, with the literal printed on failure so
 * that the row can be found. A recurring rule is that a value of the wrong type counts as absent
 * and lets the next spelling be tried, whereas an empty string is a value and ends the search.
 */
#include "core/CodexItem.h"

#include "core/Uuid.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

// Uses EXPECT because googletest's ASSERT macros return without a value and so do not compile in a
// function that returns an item.
CodexItem itemFrom(const char *json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return CodexItem::fromDictionary(doc.object());
}

TEST(CodexItem, EmptyObjectGetsAFreshIdAndNothingElse)
{
    // The same text is parsed twice so that the two generated ids can be compared; an id derived
    // from the content would be equal.
    const CodexItem a = itemFrom("{}");
    const CodexItem b = itemFrom("{}");
    ASSERT_TRUE(parseUuid(a.id));
    EXPECT_EQ(a.id, a.id.toUpper());
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.type, "unknown");
    EXPECT_EQ(a.text, std::nullopt);
    EXPECT_EQ(a.command, std::nullopt);
    EXPECT_EQ(a.output, std::nullopt);
    EXPECT_EQ(a.exitCode, std::nullopt);
    EXPECT_EQ(a.status, std::nullopt);
    EXPECT_EQ(a.diff, std::nullopt);
    EXPECT_TRUE(a.changes.empty());
}

TEST(CodexItem, IdAndTypeMustBeText)
{
    // A number as id and an array as type are not converted to text: the item gets a generated id
    // and "unknown", just as if both were missing.
    const CodexItem item = itemFrom(R"({"id": 12, "type": ["x"]})");
    EXPECT_TRUE(parseUuid(item.id));
    EXPECT_EQ(item.type, "unknown");
    const CodexItem kept = itemFrom(R"({"id": "item_7", "type": "agentMessage"})");
    EXPECT_EQ(kept.id, "item_7");
    EXPECT_EQ(kept.type, "agentMessage");
}

TEST(CodexItem, TextPrecedence)
{
    // The order is text, content, message. An array as content joins the texts of its objects
    // without a separator, so "a" and "b" give "ab", and objects without a text string are passed
    // over. A loose string in the array rejects all of it, and an array that yields no text also
    // falls through to message.
    const struct {
        const char *json;
        std::optional<QString> text;
    } cases[] = {
        {R"({"text": "", "content": "c", "message": "m"})", QString("")},
        {R"({"text": 5, "content": "c", "message": "m"})", QString("c")},
        {R"({"content": "", "message": "m"})", QString("")},
        {R"({"content": [{"text": "a"}, {"type": "image"}, {"text": 3}, {"text": "b"}], "message": "m"})",
         QString("ab")},
        {R"({"content": [], "message": "m"})", QString("m")},
        {R"({"content": [{"type": "image"}], "message": "m"})", QString("m")},
        {R"({"content": [{"text": "a"}, "loose"], "message": "m"})", QString("m")},
        {R"({"content": {"text": "a"}, "message": "m"})", QString("m")},
        {R"({"message": "m"})", QString("m")},
        {R"({"message": false})", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(itemFrom(c.json).text, c.text) << c.json;
}

TEST(CodexItem, CommandPrecedence)
{
    // An array of strings is joined with single blanks. An empty array gives an empty command and
    // still wins over parsed_cmd, but one element that is not a string makes the whole array
    // unusable. Only command has the array form; parsed_cmd must be a string.
    const struct {
        const char *json;
        std::optional<QString> command;
    } cases[] = {
        {R"({"command": "ls -la", "parsed_cmd": "p"})", QString("ls -la")},
        {R"({"command": ["git", "status", "--short"]})", QString("git status --short")},
        {R"({"command": [], "parsed_cmd": "p"})", QString("")},
        {R"({"command": ["git", 1], "parsed_cmd": "p"})", QString("p")},
        {R"({"command": {"argv": ["x"]}, "parsed_cmd": "p"})", QString("p")},
        {R"({"parsed_cmd": ["a", "b"]})", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(itemFrom(c.json).command, c.command) << c.json;
}

TEST(CodexItem, OutputStatusAndDiffPrecedence)
{
    // Rows about output also require diff to be absent, and the other way round, so a value that
    // ends up in the wrong field is caught.
    const struct {
        const char *json;
        std::optional<QString> output;
        std::optional<QString> diff;
    } cases[] = {
        {R"({"aggregated_output": "agg", "output": "out", "stdout": "so"})", QString("agg"), std::nullopt},
        {R"({"aggregatedOutput": 3, "aggregated_output": "agg"})", QString("agg"), std::nullopt},
        {R"({"aggregatedOutput": "camel", "aggregated_output": "snake"})", QString("camel"), std::nullopt},
        {R"({"output": null, "stdout": "so"})", QString("so"), std::nullopt},
        {R"({"diff": "d", "unified_diff": "u"})", std::nullopt, QString("d")},
        {R"({"diff": 1, "unified_diff": "u"})", std::nullopt, QString("u")},
    };
    for (const auto &c : cases) {
        const CodexItem item = itemFrom(c.json);
        EXPECT_EQ(item.output, c.output) << c.json;
        EXPECT_EQ(item.diff, c.diff) << c.json;
    }
    EXPECT_EQ(itemFrom(R"({"status": "completed"})").status, "completed");
    EXPECT_EQ(itemFrom(R"({"status": 0})").status, std::nullopt);
}

TEST(CodexItem, ExitCodeMustBeAWholeNumber)
{
    // What matters is the number's value, not how it is written: 2.0 is accepted as 2, while 1.5
    // and 1e300, which does not fit 64 bits, are refused. Booleans must not turn into 0 or 1.
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so reading it through a double
    // would return a neighbouring number.
    const struct {
        const char *json;
        std::optional<std::int64_t> exitCode;
    } cases[] = {
        {R"({"exit_code": 0})", 0},
        {R"({"exitCode": 1})", 1},
        {R"({"exitCode": -9})", -9},
        {R"({"exitCode": 2.0})", 2},
        {R"({"exitCode": "0"})", std::nullopt},
        {R"({"exitCode": 1.5})", std::nullopt},
        {R"({"exitCode": true})", std::nullopt},
        {R"({"exitCode": false})", std::nullopt},
        {R"({"exitCode": null})", std::nullopt},
        {R"({"exitCode": 1e300})", std::nullopt},
        {R"({"exitCode": 9007199254740993})", 9007199254740993LL},
        {R"({"exitCode": "0", "exit_code": 3})", 3},
        {R"({"exitCode": 1.5, "exit_code": 4})", 4},
        {R"({"exitCode": true, "exit_code": 0})", 0},
        {R"({"exitCode": 7, "exit_code": 8})", 7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(itemFrom(c.json).exitCode, c.exitCode) << c.json;
}

TEST(CodexItem, Changes)
{
    using C = std::vector<FileChange>;
    // In the object form the keys are the paths, they come out sorted, and the kind is "update"
    // even where the value names another. In the list form path goes before file, and an entry
    // with neither is dropped. The kind is a "kind" text, then a "type" text, then the presence of
    // a key such as "add", even with a null value, and finally "update". One element that is not
    // an object empties the whole result.
    const struct {
        const char *json;
        C changes;
    } cases[] = {
        {R"({"changes": {"b.txt": {"kind": "add"}, "a.txt": null}})",
         C{{"a.txt", "update"}, {"b.txt", "update"}}},
        {R"({"changes": [{"path": "a", "add": {}}, {"file": "b"}, {"kind": "delete"}]})",
         C{{"a", "add"}, {"b", "update"}}},
        {R"({"changes": [{"path": "a", "kind": "delete", "type": "add"}]})", C{{"a", "delete"}}},
        {R"({"changes": [{"path": "a", "type": "add"}]})", C{{"a", "add"}}},
        {R"({"changes": [{"path": "a", "kind": 1, "add": null}]})", C{{"a", "add"}}},
        {R"({"changes": [{"path": 3, "file": "b"}]})", C{{"b", "update"}}},
        {R"({"changes": [{"path": "a"}, "b"]})", C{}},
        {R"({"changes": []})", C{}},
        {R"({"changes": "a.txt"})", C{}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(itemFrom(c.json).changes, c.changes) << c.json;
}

TEST(CodexItem, ExecAndAppServerSpellingsGiveTheSameItem)
{
    // Both inputs carry an explicit id; without it each item would get its own generated id and
    // the two could not be equal.
    const CodexItem exec = itemFrom(R"({"id": "i1", "type": "command_execution", "command": "make",
        "aggregated_output": "ok\n", "exit_code": 0, "status": "completed"})");
    const CodexItem appServer = itemFrom(R"({"id": "i1", "type": "command_execution", "command": ["make"],
        "aggregatedOutput": "ok\n", "exitCode": 0, "status": "completed"})");
    EXPECT_EQ(exec, appServer);
}

} // namespace
