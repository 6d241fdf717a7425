// The item forms of the agent's current app server: file changes whose kind
// is an object and whose diff travels with each change, and reasoning items
// whose summary and content are lists of texts.

#include "core/CodexItem.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

// A parse error is recorded but does not stop the helper: it goes on with the empty object of a
// null document, so a mistyped literal shows up as a parse failure first and as field mismatches
// after it.
CodexItem itemFrom(const char *json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return CodexItem::fromDictionary(doc.object());
}

TEST(CodexItemAppServerForms, FileChangeKindObjectsAndTheirDiffs)
{
    const CodexItem item = itemFrom(R"({"type": "fileChange", "id": "call_1", "status": "completed", "changes": [
        {"path": "/r/a.txt", "kind": {"type": "update", "move_path": null}, "diff": "@@ -1 +1 @@\n-old\n+new\n"},
        {"path": "/r/hello.txt", "kind": {"type": "add"}, "diff": "hi\nthere\n"},
        {"path": "/r/gone.txt", "kind": {"type": "delete"}, "diff": "bye"},
        {"path": "/r/old.txt", "kind": {"type": "update", "move_path": "/r/new.txt"}, "diff": "@@ -1 +1 @@\n-a\n+b"},
        {"path": "/r/odd.txt", "kind": {"kind": 3}}
    ]})");
    // The kind is the text under the object's "type". The last change has none there, so it falls
    // back to "update". A moved file is listed under its old path.
    const std::vector<FileChange> expected{{"/r/a.txt", "update"},
                                           {"/r/hello.txt", "add"},
                                           {"/r/gone.txt", "delete"},
                                           {"/r/old.txt", "update"},
                                           {"/r/odd.txt", "update"}};
    EXPECT_EQ(item.changes, expected);
    // The item's diff is built from the changes in order, with file headers put before each. Added
    // and deleted files carry bare content, so their hunk header and line markers are made up:
    // "hi\nthere\n" is two lines and gives "@@ -0,0 +1,2 @@", while "bye" counts as one line and
    // gains a final line feed. The move shows its new path on the +++ line, and the change without
    // a diff adds nothing.
    EXPECT_EQ(item.diff, QStringLiteral("--- /r/a.txt\n+++ /r/a.txt\n@@ -1 +1 @@\n-old\n+new\n"
                                        "--- /dev/null\n+++ /r/hello.txt\n@@ -0,0 +1,2 @@\n+hi\n+there\n"
                                        "--- /r/gone.txt\n+++ /dev/null\n@@ -1,1 +0,0 @@\n-bye\n"
                                        "--- /r/old.txt\n+++ /r/new.txt\n@@ -1 +1 @@\n-a\n+b\n"));
}

TEST(CodexItemAppServerForms, AnItemDiffStillWinsAndChangesWithoutDiffsGiveNone)
{
    EXPECT_EQ(itemFrom(R"({"diff": "whole", "changes": [{"path": "a", "kind": {"type": "add"}, "diff": "x"}]})").diff,
              QStringLiteral("whole"));
    // Absent, not an empty string, when no change brings a diff.
    EXPECT_EQ(itemFrom(R"({"changes": [{"path": "a", "kind": {"type": "add"}}]})").diff, std::nullopt);
    // A text kind keeps taking precedence over an object's.
    EXPECT_EQ(itemFrom(R"({"changes": [{"path": "a", "kind": "delete", "type": "add"}]})").changes,
              (std::vector<FileChange>{{"a", "delete"}}));
}

TEST(CodexItemAppServerForms, ReasoningTextFromListsOfTexts)
{
    // Texts are joined by a blank line and empty ones are skipped, so "First.", "" and "Second."
    // leave a single gap. Content goes before message, and message before summary. One entry that
    // is not text, such as the 4, rules out the whole list.
    const struct {
        const char *json;
        std::optional<QString> text;
    } cases[] = {
        {R"({"type": "reasoning", "summary": ["First.", "", "Second."], "content": []})", QString("First.\n\nSecond.")},
        {R"({"type": "reasoning", "summary": ["S"], "content": ["Raw one.", "Raw two."]})",
         QString("Raw one.\n\nRaw two.")},
        {R"({"type": "reasoning", "summary": [], "content": []})", std::nullopt},
        {R"({"type": "reasoning", "summary": ["S", 4]})", std::nullopt},
        {R"({"content": ["a", {"text": "b"}], "message": "m"})", QString("m")},
        {R"({"message": "m", "summary": ["S"]})", QString("m")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(itemFrom(c.json).text, c.text) << c.json;
}

} // namespace
