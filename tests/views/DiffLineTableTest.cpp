/*
 * Checks the table that joins diff lines into one display text and maps offsets in that text back
 * to lines and hunks. Each test installs a list of lines first, since starts, lengths and lookups
 * all refer to the installed content. Display text and stored text differ: an empty line is shown
 * as a space, and each line gains a line end. Selected text comes from the display form, while
 * context and hunk lines come from the stored form.
 */
#include "views/changes/DiffLineTable.h"

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

using K = DiffLine::Kind;

const QString firstHeader = QStringLiteral("@@ -1,5 +1,5 @@");
const QString secondHeader = QStringLiteral("@@ -20,2 +20,2 @@");

// The tests address these lines by index: 3 holds the emoji, 4 is empty, 5 ends in a carriage
// return and 6 is the second header. Inserting or moving a line shifts those expectations.
std::vector<DiffLine> twoHunks()
{
    return {
        {K::hunk, firstHeader},
        {K::context, QStringLiteral(" a")},
        {K::deletion, QStringLiteral("-b")},
        {K::addition, QStringLiteral("+\U0001F600 b")},
        {K::context, QString()},
        {K::context, QStringLiteral(" crlf\r")},
        {K::hunk, secondHeader},
        {K::deletion, QStringLiteral("-x")},
        {K::addition, QStringLiteral("+y")},
    };
}

// Index 0 lies before any header, so it belongs to no hunk.
std::vector<DiffLine> preambleFirst()
{
    return {{K::context, QStringLiteral(" pre")}, {K::hunk, firstHeader}, {K::addition, QStringLiteral("+z")}};
}

std::vector<DiffLine> longHunk()
{
    // The header takes index 0, so index i holds "+line i". Thirteen additions leave one line
    // beyond the twelve that get selected.
    std::vector<DiffLine> lines{{K::hunk, firstHeader}};
    for (int i = 1; i <= 13; ++i)
        lines.push_back({K::addition, QStringLiteral("+line %1").arg(i)});
    return lines;
}

struct Pos {
    int line;
    int column;
};

struct SelectionCase {
    const char *what;
    // A function rather than a list, so each case builds its own lines.
    std::vector<DiffLine> (*lines)();
    Pos start;
    Pos end; // column -1: the line's whole display text, line end included
    QString text;
    QString context;
    QString hunkHeader;
};

} // namespace

TEST(DiffLineTableTest, DisplayTextShowsEveryLineOnceWithItsLineEnd)
{
    DiffLineTable table;
    ASSERT_TRUE(table.install(twoHunks()));
    // The empty line appears as a single space, and the carriage return stays in front of the
    // added line end.
    EXPECT_EQ(table.text(), QStringLiteral("@@ -1,5 +1,5 @@\n a\n-b\n+\U0001F600 b\n \n crlf\r\n@@ -20,2 +20,2 @@\n-x\n+y\n"));
    EXPECT_EQ(table.lineCount(), 9);
    EXPECT_EQ(table.lineLength(3), 6); // "+", two units of the emoji, " b", "\n"
    EXPECT_EQ(table.lineLength(4), 2); // the space shown for an empty line, "\n"
    EXPECT_EQ(table.lineStart(5) + table.lineLength(5), table.lineStart(6));
}

TEST(DiffLineTableTest, SelectionsBecomeTextContextAndHunk)
{
    const SelectionCase cases[] = {
        {"an empty line shows one space", twoHunks, {4, 0}, {4, 1}, QStringLiteral(" "), QString(), firstHeader},
        {"part of one line", twoHunks, {1, 1}, {1, 2}, QStringLiteral("a"), QStringLiteral(" a"), firstHeader},
        {"twelve lines give the first eight as context", longHunk, {1, 0}, {12, -1},
         [] {
             QString t;
             for (int i = 1; i <= 12; ++i)
                 t += QStringLiteral("+line %1\n").arg(i);
             return t;
         }(),
         [] {
             QStringList c;
             for (int i = 1; i <= 8; ++i)
                 c << QStringLiteral("+line %1").arg(i);
             return c.join(QLatin1Char('\n'));
         }(),
         firstHeader},
        {"across two hunks", twoHunks, {5, 1}, {7, 1}, QStringLiteral("crlf\r\n@@ -20,2 +20,2 @@\n-"),
         QStringLiteral(" crlf\r\n@@ -20,2 +20,2 @@\n-x"), firstHeader},
        {"starting on a header", twoHunks, {6, 3}, {8, 1}, QStringLiteral("-20,2 +20,2 @@\n-x\n+"),
         QStringLiteral("@@ -20,2 +20,2 @@\n-x\n+y"), secondHeader},
        {"before the first header", preambleFirst, {0, 1}, {0, 4}, QStringLiteral("pre"), QStringLiteral(" pre"),
         QString()},
        {"the emoji of a line", twoHunks, {3, 1}, {3, 3}, QStringLiteral("\U0001F600"),
         QStringLiteral("+\U0001F600 b"), firstHeader},
        {"the carriage return ending a line", twoHunks, {5, 5}, {5, 6}, QStringLiteral("\r"),
         QStringLiteral(" crlf\r"), firstHeader},
        {"the line end of a CR-ended line", twoHunks, {5, 6}, {5, 7}, QStringLiteral("\n"),
         QStringLiteral(" crlf\r"), firstHeader},
        {"ending exactly at a line start", twoHunks, {1, 0}, {2, 0}, QStringLiteral(" a\n"), QStringLiteral(" a"),
         firstHeader},
    };
    for (const SelectionCase &c : cases) {
        SCOPED_TRACE(c.what);
        DiffLineTable table;
        table.install(c.lines());
        // Offsets can be worked out only after install, because they depend on the lengths of all
        // earlier lines.
        const int start = table.lineStart(c.start.line) + c.start.column;
        const int end = table.lineStart(c.end.line)
                        + (c.end.column < 0 ? table.lineLength(c.end.line) : c.end.column);
        const auto s = table.selection(start, end);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->text, c.text);
        EXPECT_EQ(s->context, c.context);
        EXPECT_EQ(s->hunkHeader, c.hunkHeader);
    }
}

TEST(DiffLineTableTest, LookupsMapEveryUnitToItsLine)
{
    DiffLineTable table;
    table.install(twoHunks());
    // Every unit of every line, the low half of the emoji, the carriage
    // return and each line end included, maps to its own line.
    for (int line = 0; line < table.lineCount(); ++line)
        for (int unit = 0; unit < table.lineLength(line); ++unit)
            ASSERT_EQ(table.lineAt(table.lineStart(line) + unit), line) << line << ":" << unit;
    // Valid offsets run from 0 to 60 here. The text's size, 61, is already outside, and empty or
    // reversed ranges give no result either.
    EXPECT_FALSE(table.lineAt(-1));
    EXPECT_FALSE(table.lineAt(int(table.text().size())));
    EXPECT_FALSE(table.selection(4, 4));
    EXPECT_FALSE(table.touchedLines(7, 3));

    EXPECT_EQ(table.hunkAt(table.lineStart(0)), firstHeader);
    EXPECT_EQ(table.hunkAt(table.lineStart(5) + 5), firstHeader);
    EXPECT_EQ(table.hunkAt(table.lineStart(6)), secondHeader);
    // The header itself is left out, and the empty line comes back as stored, without its display
    // space.
    EXPECT_EQ(table.hunkLinesAt(table.lineStart(3) + 2),
              QStringList({QStringLiteral(" a"), QStringLiteral("-b"), QStringLiteral("+\U0001F600 b"), QString(),
                           QStringLiteral(" crlf\r")}));
    EXPECT_EQ(table.hunkLinesAt(table.lineStart(8)), QStringList({QStringLiteral("-x"), QStringLiteral("+y")}));

    DiffLineTable preamble;
    preamble.install(preambleFirst());
    // Before the first header there is no hunk to report, which differs from a hunk with no lines.
    EXPECT_FALSE(preamble.hunkAt(0));
    EXPECT_FALSE(preamble.hunkLinesAt(2));
    EXPECT_EQ(preamble.hunkAt(preamble.lineStart(2)), firstHeader);
}

TEST(DiffLineTableTest, InstallRebuildsOnlyForChangedTexts)
{
    DiffLineTable table;
    // The return value tells whether the displayed text was rebuilt, not whether the call worked.
    EXPECT_FALSE(table.install({})) << "an empty table already shows no lines";
    EXPECT_TRUE(table.install(twoHunks()));
    EXPECT_FALSE(table.install(twoHunks()));

    auto kindsChanged = twoHunks();
    kindsChanged[1].kind = K::addition;
    EXPECT_FALSE(table.install(kindsChanged)) << "only texts count";

    auto textChanged = twoHunks();
    // The new text has the same length as the old one, so comparing lengths alone would miss the
    // change.
    textChanged[7].text = QStringLiteral("-X");
    EXPECT_TRUE(table.install(textChanged));
    EXPECT_EQ(table.line(7).text, QStringLiteral("-X"));

    auto moreLines = twoHunks();
    // An empty line adds no characters, so the token must also reflect how many lines there are.
    moreLines.push_back({K::context, QString()});
    EXPECT_NE(DiffLineTable::contentToken(moreLines), DiffLineTable::contentToken(twoHunks()));
    EXPECT_TRUE(table.install(moreLines));
    EXPECT_EQ(table.lineCount(), 10);
}

TEST(DiffLineTableTest, DirectionControlsAreNamed)
{
    DiffLineTable table;
    // The first line holds U+202E twice, yet it is listed once. Such characters can make a line
    // read in another order than it is stored.
    table.install({{K::addition, QStringLiteral("+if (admin) { /* \u202E } \u2066 if (x) \u2069 \u202E")},
                   {K::addition, QStringLiteral("+plain \u200F text")}});
    EXPECT_EQ(table.directionControls(0), (QList<char32_t>{0x202E, 0x2066, 0x2069}));
    EXPECT_TRUE(table.directionControlWarning(0).contains(QStringLiteral("U+202E RIGHT-TO-LEFT OVERRIDE")));
    EXPECT_TRUE(table.directionControlWarning(0).contains(QStringLiteral("U+2069 POP DIRECTIONAL ISOLATE")));
    EXPECT_TRUE(table.directionControls(1).isEmpty()) << "a plain right-to-left mark is no control of this kind";
    EXPECT_EQ(table.directionControlWarning(1), QString());
}
