/*
 * Checks the syntax colouring as plain data, without a widget. attributed() colours one line by
 * its file extension, and fileText() splits a text into lines, puts a numbered gutter before each
 * and shifts the colour runs and tints to match. Runs and tints are a start and a length into the
 * final text, so the helpers cut out the covered pieces and compare those instead of offsets.
 */
#include "views/transcript/SourceSyntax.h"

#include <gtest/gtest.h>

namespace quelvar::test {
namespace {

using SourceSyntax::LineRange;

// The text of each coloured run of `text`, as "role:text".
QStringList colouredParts(const ColoredText &text)
{
    QStringList parts;
    for (const auto &run : text.runs)
        parts.append(QStringLiteral("%1:%2").arg(QLatin1StringView(Theme::roleName(run.role)),
                                                 text.text.mid(run.start, run.length)));
    return parts;
}

TEST(SourceSyntax, ColoursCommentsStringsKeywordsAndNumbersInCodeOnly)
{
    const struct {
        const char *line;
        const char *extension;
        QStringList parts;
    } cases[] = {
        {"let s = 'a//b' // note", "swift", {"accent:let", "success:'a//b'", "textTertiary:// note"}},
        {"x = 3.14 + item2", "PY", {"warning:3.14"}},
        {"x = 3.14 + item2", "txt", {}},
        {"color: #fff; /* a */ b", "css", {"textTertiary:#fff; /* a */ b"}},
        {"a /* one */ b /* two", "c", {"textTertiary:/* one */"}},
        {R"(s = "say \"if\"" if)", "rb", {R"(success:"say \"if\"")", "accent:if"}},
        {"return nil // true", "go", {"accent:return", "accent:nil", "textTertiary:// true"}},
        {"classify(x1, 42)", "js", {"warning:42"}},
        {"x = ٣", "py", {"warning:٣"}}, // Unicode digits count as digits
    };
    for (const auto &c : cases) {
        const ColoredText coloured = SourceSyntax::attributed(QString::fromUtf8(c.line), QString::fromLatin1(c.extension));
        EXPECT_EQ(coloured.text, QString::fromUtf8(c.line));
        EXPECT_EQ(colouredParts(coloured), c.parts) << c.line << " ." << c.extension;
    }
    // Pins the number of known extensions, so adding or dropping one needs a change here as well.
    EXPECT_EQ(SourceSyntax::codeExtensions().size(), 37);
}

TEST(SourceSyntax, NumbersEveryLineWithAFiveColumnGutter)
{
    // Five columns for the number, two spaces, then one space in place of the blank line: eight
    // characters.
    EXPECT_EQ(SourceSyntax::fileText(QString(), "txt", std::nullopt).colored.text, "    1   ");
    EXPECT_EQ(SourceSyntax::gutter(7), "    7  ");
    EXPECT_EQ(SourceSyntax::gutter(12345), "12345  ");
    // Five columns is the least width, not a limit: a longer number widens its own gutter and is
    // not cut.
    EXPECT_EQ(SourceSyntax::gutter(100000), "100000  ");

    // The carriage return and the line feed each end a line, so this text has three lines with a
    // blank one in the middle.
    const auto crlf = SourceSyntax::fileText(QStringLiteral("a\r\nb"), "txt", std::nullopt);
    EXPECT_EQ(crlf.lineCount, 3);
    EXPECT_EQ(crlf.colored.text, "    1  a\n    2   \n    3  b");
    // The Unicode line separator and the next-line character end lines too, and a final feed
    // leaves an empty last line.
    EXPECT_EQ(SourceSyntax::lines(QStringLiteral("a\u2028b\u0085c\n")), QStringList({"a", "b", "c", ""}));

    // The gutter is tertiary; the line's own colours follow.
    const auto code = SourceSyntax::fileText(QStringLiteral("let x = 1"), "SWIFT", std::nullopt);
    EXPECT_EQ(colouredParts(code.colored), QStringList({"textTertiary:    1  ", "accent:let", "warning:1"}));
}

TEST(SourceSyntax, TintsOnlyTheFocusedLines)
{
    QStringList source;
    for (int i = 1; i <= 30; ++i)
        source.append(QStringLiteral("line %1").arg(i));
    const QString text = source.join(u'\n');
    // Cuts the tinted pieces out of the finished text, gutter included, since the tint covers the
    // number as well.
    const auto tintedLines = [&](std::optional<LineRange> range) {
        const auto out = SourceSyntax::fileText(text, "txt", range);
        QStringList lines;
        for (const auto &[start, length] : out.tinted)
            lines.append(out.colored.text.mid(start, length));
        return lines;
    };
    const QStringList range = tintedLines(LineRange{12, 20});
    // Both ends of the range are tinted: 20 - 12 + 1 = 9.
    ASSERT_EQ(range.size(), 9);
    EXPECT_EQ(range.first(), "   12  line 12");
    EXPECT_EQ(range.last(), "   20  line 20");
    EXPECT_EQ(tintedLines(LineRange{12, 12}), QStringList({"   12  line 12"}));
    EXPECT_TRUE(tintedLines(std::nullopt).isEmpty());
}

} // namespace
} // namespace quelvar::test
