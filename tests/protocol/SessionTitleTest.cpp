/*
 * Checks how a prompt becomes a session title or none: its first line that is not blank loses
 * leading Markdown marks and enclosing backticks, runs of blanks shrink to one space, and the rest
 * is cut at a limit counted in characters as a reader sees them. The ellipsis comes on top of that
 * limit.
 */
#include "protocol/SessionTitle.h"

#include <gtest/gtest.h>

using namespace quelvar;

TEST(SessionTitle, DerivesTitleFromFirstMeaningfulLine)
{
    const QString ellipsis = QStringLiteral("\u2026");
    const QString sixtyLetters = QString(60, u'w');
    struct Case {
        QString prompt;
        int maxLength;
        std::optional<QString> title;
    };
    // A first line of marks alone, such as ---, gives no title, and later lines are not tried. The
    // long sentence reaches 48 inside "formatting", so the cut falls back to "printer" and drops
    // the comma; sixty w's offer no word break and are cut at 48.
    const Case cases[] = {
        {QString(), 48, std::nullopt},
        {QStringLiteral(" \n\t\n\u2028"), 48, std::nullopt},
        {QStringLiteral("\n\n  # Fix the login redirect\nDetails follow"), 48,
         QStringLiteral("Fix the login redirect")},
        {QStringLiteral("> - * quoted item"), 48, QStringLiteral("quoted item")},
        {QStringLiteral("---\nlater text"), 48, std::nullopt},
        {QStringLiteral("#\nlater text"), 48, std::nullopt},
        {QStringLiteral("`npm test`"), 48, QStringLiteral("npm test")},
        {QStringLiteral("``"), 48, QStringLiteral("``")},
        {QStringLiteral("Refactor    the\tparser"), 48, QStringLiteral("Refactor the parser")},
        {QStringLiteral("Update the parser, the lexer and the printer, formatting all sources"), 48,
         QStringLiteral("Update the parser, the lexer and the printer") + ellipsis},
        {sixtyLetters, 48, QString(48, u'w') + ellipsis},
        {QString(48, u'z'), 48, QString(48, u'z')},
        // Other line breaks split lines too; no-break spaces are blanks.
        {QStringLiteral("\r\n\u2029first\u00A0\u00A0line\u2028second"), 48, QStringLiteral("first line")},
        {QStringLiteral("abc"), 0, ellipsis},
    };
    for (const auto &c : cases)
        EXPECT_EQ(deriveSessionTitle(c.prompt, c.maxLength), c.title) << c.prompt.toStdString();
}

TEST(SessionTitle, CountsUserPerceivedCharacters)
{
    // Five family emoji (eight UTF-16 units each) fit a limit of five.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    const QString five = family.repeated(5);
    EXPECT_EQ(deriveSessionTitle(five, 5), five);
    EXPECT_EQ(deriveSessionTitle(five + family, 5), five + QStringLiteral("\u2026"));
    // A decomposed "é" is one character; the cut keeps it whole.
    const QString cafe = QStringLiteral("cafe\u0301s");
    // The four characters kept are c, a, f and the accented e, which take five UTF-16 units.
    EXPECT_EQ(deriveSessionTitle(cafe + QStringLiteral(" open late"), 4),
              QStringLiteral("cafe\u0301\u2026"));
}
