/*
 * Checks the text helpers on literal strings: counting and cutting by grapheme, sorting characters
 * into white-space classes, and the trimming and splitting built on those classes. The tests share
 * no state and need no order. Tables hold the expected result beside each input, and the streamed
 * value names the row that failed.
 */
#include "protocol/Text.h"

#include <gtest/gtest.h>

using namespace quelvar;

TEST(Text, CountsAndCutsUserPerceivedCharacters)
{
    // These pieces take 2, 4 and 8 UTF-16 code units. With "a" and "z", s is 16 units long but
    // counts as 5 characters, so a cut by code units would fail the table below.
    const QString decomposed = QStringLiteral("e\u0301");          // é as e + combining acute
    const QString flag = QStringLiteral("\U0001F1EB\U0001F1F7");   // a regional-indicator pair
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    const QString s = QStringLiteral("a") + decomposed + flag + family + QStringLiteral("z");

    struct Case {
        int n;
        QString prefix;
        QString suffix;
    };
    // A count of 0 gives an empty string, and a count above the total, such as 9 of 5, gives the
    // whole string.
    const Case cases[] = {
        {0, QString(), QString()},
        {1, QStringLiteral("a"), QStringLiteral("z")},
        {2, QStringLiteral("a") + decomposed, family + QStringLiteral("z")},
        {3, QStringLiteral("a") + decomposed + flag, flag + family + QStringLiteral("z")},
        {5, s, s},
        {9, s, s},
    };
    EXPECT_EQ(text::graphemeCount(s), 5);
    EXPECT_EQ(text::graphemeCount(QString()), 0);
    for (const auto &c : cases) {
        EXPECT_EQ(text::graphemePrefix(s, c.n), c.prefix) << c.n;
        EXPECT_EQ(text::graphemeSuffix(s, c.n), c.suffix) << c.n;
    }
    const auto parts = text::graphemes(s);
    // Stops the test on a wrong count, because parts[3] below would otherwise read out of range.
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[3], family);
}

TEST(Text, WhiteSpaceClasses)
{
    struct Case {
        char16_t c;
        bool spaceOrTab;
        bool lineBreak;
    };
    // The no-break spaces U+00A0 and U+202F count as spaces. The zero-width U+200B and U+FEFF
    // belong to neither class.
    const Case cases[] = {
        {u' ', true, false},      {u'\t', true, false},     {0x00A0, true, false},
        {0x2003, true, false},    {0x3000, true, false},    {0x202F, true, false},
        {u'\n', false, true},     {u'\r', false, true},     {0x000B, false, true},
        {0x000C, false, true},    {0x0085, false, true},    {0x2028, false, true},
        {0x2029, false, true},    {u'a', false, false},     {0x200B, false, false},
        {0xFEFF, false, false},   {u'_', false, false},
    };
    for (const auto &c : cases) {
        const QChar ch(c.c);
        EXPECT_EQ(text::isSpaceOrTab(ch), c.spaceOrTab) << int(c.c);
        EXPECT_EQ(text::isLineBreak(ch), c.lineBreak) << int(c.c);
        EXPECT_EQ(text::isWhiteSpace(ch), c.spaceOrTab || c.lineBreak) << int(c.c);
        // Together the two classes are exactly Unicode's White_Space.
        EXPECT_EQ(text::isWhiteSpace(ch), ch.isSpace()) << int(c.c);
    }
}

TEST(Text, TrimsAndSplitsByClass)
{
    const QString s = QStringLiteral("\u3000\t\n  a b\u00A0\r\n\u2029");
    EXPECT_EQ(text::trimWhiteSpace(s), QStringLiteral("a b"));
    // The left trim takes U+3000 and the tab, then stops at "\n". Nothing goes on the right, where
    // U+2029 is a line break.
    EXPECT_EQ(text::trimSpacesAndTabs(s), QStringLiteral("\n  a b\u00A0\r\n\u2029"));
    EXPECT_EQ(text::trimSpacesAndTabs(QStringLiteral(" \t x \t")), QStringLiteral("x"));
    EXPECT_EQ(text::trimWhiteSpace(QStringLiteral(" \n\t")), QString());
    EXPECT_TRUE(text::containsWhiteSpace(QStringLiteral("a\u2028b")));
    EXPECT_FALSE(text::containsWhiteSpace(QStringLiteral("a\u200Bb")));

    // Each break character splits by itself, so "\r\n" leaves an empty piece between its halves.
    // Four breaks give five pieces, the last one empty.
    const auto pieces = text::splitAtLineBreaks(QStringLiteral("a\r\nb\u2028c\n"));
    EXPECT_EQ(pieces, (std::vector<QString>{"a", "", "b", "c", ""}));
    EXPECT_EQ(text::splitAtLineBreaks(QString()), (std::vector<QString>{""}));
}
