/*
 * Compares the prompt that ReviewPrompt::build makes from review comments and an overall note with
 * complete expected texts. Each case feeds a small queue of comments through build, so a change in
 * grouping, order, quoting or blank lines shows up as a difference. A closing check counts the
 * lines of the shortest prompt.
 */
#include "views/changes/ReviewPrompt.h"

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

// Shared by the expected prompts. It ends in one newline, and each expected remainder starts with
// another, which gives the blank line after the heading sentence.
const QString head = QStringLiteral("Please address this review feedback on your current working-tree changes:\n");

// Argument order differs from the struct's: the hunk comes last here so that it can be defaulted,
// yet third in DiffComment. The id is random, so no expected text can depend on it.
DiffComment comment(const QString &path, const QString &snippet, const QString &context, const QString &text,
                    const QString &hunk = QStringLiteral("@@ -1 +1 @@"))
{
    return DiffComment{QUuid::createUuid(), path, hunk, snippet, context, text};
}

} // namespace

TEST(ReviewPromptTest, BuildsThePromptByteForByte)
{
    // The cases cover one rule each. An empty context, as in the ordering cases, yields no Within
    // block, just like a context equal to the snippet.
    const struct {
        const char *what;
        std::vector<DiffComment> comments;
        QString note;
        QString prompt;
    } cases[] = {
        {"one comment, snippet equal to its context: seven lines",
         {comment(QStringLiteral("a.txt"), QStringLiteral("+x"), QStringLiteral("+x"), QStringLiteral("fix"))},
         QString(),
         head + QStringLiteral("\n### a.txt\n\nHunk: `@@ -1 +1 @@`\nSelected: `+x`\nComment: fix\n")},
        {"files b, a, b: a first, then b in queue order",
         {comment(QStringLiteral("b"), QStringLiteral("1"), QString(), QStringLiteral("first b")),
          comment(QStringLiteral("a"), QStringLiteral("2"), QString(), QStringLiteral("only a")),
          comment(QStringLiteral("b"), QStringLiteral("3"), QString(), QStringLiteral("second b"))},
         QString(),
         head + QStringLiteral("\n### a\n\nHunk: `@@ -1 +1 @@`\nSelected: `2`\nComment: only a\n"
                               "\n### b\n\nHunk: `@@ -1 +1 @@`\nSelected: `1`\nComment: first b\n"
                               "\nHunk: `@@ -1 +1 @@`\nSelected: `3`\nComment: second b\n")},
        {"upper-case paths before lower-case ones",
         {comment(QStringLiteral("a.txt"), QStringLiteral("x"), QString(), QStringLiteral("lower")),
          comment(QStringLiteral("Z.txt"), QStringLiteral("y"), QString(), QStringLiteral("upper"))},
         QString(),
         head + QStringLiteral("\n### Z.txt\n\nHunk: `@@ -1 +1 @@`\nSelected: `y`\nComment: upper\n"
                               "\n### a.txt\n\nHunk: `@@ -1 +1 @@`\nSelected: `x`\nComment: lower\n")},
        {"a snippet over lines is fenced; the context differs, so Within follows",
         {comment(QStringLiteral("a"), QStringLiteral("ne\n+two"), QStringLiteral("+one\n+two"),
                  QStringLiteral("merge"))},
         QString(),
         head + QStringLiteral("\n### a\n\nHunk: `@@ -1 +1 @@`\nSelected:\n```\nne\n+two\n```\n"
                               "Within:\n```\n+one\n+two\n```\nComment: merge\n")},
        {"an inline snippet inside a longer line gets Within",
         {comment(QStringLiteral("a"), QStringLiteral("two"), QStringLiteral("+one two"), QStringLiteral("c"))},
         QString(),
         head + QStringLiteral("\n### a\n\nHunk: `@@ -1 +1 @@`\nSelected: `two`\nWithin:\n```\n+one two\n```\n"
                               "Comment: c\n")},
        {"an empty hunk header",
         {comment(QStringLiteral("a"), QStringLiteral("p"), QStringLiteral("p"), QStringLiteral("c"), QString())},
         QString(), head + QStringLiteral("\n### a\n\nHunk: ``\nSelected: `p`\nComment: c\n")},
        {"a blank overall note is left out",
         {comment(QStringLiteral("a"), QStringLiteral("p"), QStringLiteral("p"), QStringLiteral("c"))},
         QStringLiteral("  \n \t"), head + QStringLiteral("\n### a\n\nHunk: `@@ -1 +1 @@`\nSelected: `p`\nComment: c\n")},
        {"a padded overall note is trimmed; texts are not",
         {comment(QStringLiteral("a"), QStringLiteral(" p "), QStringLiteral(" p "), QStringLiteral(" c "))},
         QStringLiteral("\n  Keep the API.  \n"),
         head + QStringLiteral("\nOverall: Keep the API.\n\n### a\n\nHunk: `@@ -1 +1 @@`\nSelected: ` p `\n"
                               "Comment:  c \n")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Compared as std::string so that a failure prints readable text with a line-by-line
        // difference.
        EXPECT_EQ(ReviewPrompt::build(c.comments, c.note).toStdString(), c.prompt.toStdString());
    }
    // One newline ends the heading sentence and six follow: one before the file heading, two after
    // it, and one each after Hunk, Selected and Comment.
    EXPECT_EQ(ReviewPrompt::build(cases[0].comments, QString()).count(QLatin1Char('\n')), 7);
}
