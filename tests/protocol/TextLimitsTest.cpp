/*
 * Checks the cleaning of one-line text and the titles that depend on it. Tabs and line breaks turn
 * into spaces, while direction controls and whole terminal sequences vanish, payload included.
 * Characters that merely look blank stay in the text but do not count as visible, so cleaning and
 * visibility are checked as separate results. Titles are then taken from the first line that shows
 * something.
 */
#include "protocol/SessionTitle.h"
#include "protocol/TextLimits.h"

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

// A hex escape in a literal takes in every hex digit after it, so keeping ESC in a string of its
// own lets any text follow.
const QString esc = QStringLiteral("\x1b");

} // namespace

// Text a device sends for one line (a session title, its own name) keeps
// what it shows and loses what would break the line, reorder it or hide in it.
TEST(OneLineText, KeepsWhatShowsAndDropsWhatBreaksReordersOrHides)
{
    struct Case {
        const char *name;
        QString in;
        QString out;
        // The answer expected for the cleaned text, not for the input: a lone override has already
        // become an empty string, which shows nothing.
        bool visible;
    };
    // A control string is removed from its opener, ESC with a letter or sign or the single
    // character U+0090, up to BEL, ESC with a backslash, or U+009C. Without an end it swallows the
    // rest, so only "ok" is left of the unterminated one. U+2800 and U+2801 are neighbours in the
    // Braille block, but only the second has a dot to show.
    const Case cases[] = {
        {"plain", QStringLiteral("Fix the parser"), QStringLiteral("Fix the parser"), true},
        {"tab and line feed", QStringLiteral("a\tb\nc"), QStringLiteral("a b c"), true},
        {"line separator", QStringLiteral("first\u2028second"), QStringLiteral("first second"), true},
        {"paragraph separator", QStringLiteral("first\u2029second"), QStringLiteral("first second"), true},
        {"right-to-left override", QStringLiteral("report\u202Ecod.exe"), QStringLiteral("reportcod.exe"), true},
        {"embeddings and pop", QStringLiteral("\u202Aa\u202Bb\u202Cc\u202Dd"), QStringLiteral("abcd"), true},
        {"isolates", QStringLiteral("\u2066x\u2067y\u2068z\u2069"), QStringLiteral("xyz"), true},
        {"Arabic text itself stays", QStringLiteral("\u0645\u0631\u062D\u0628\u0627"),
         QStringLiteral("\u0645\u0631\u062D\u0628\u0627"), true},
        {"colour sequence", esc + QStringLiteral("[31mred") + esc + QStringLiteral("[0m"), QStringLiteral("red"), true},
        {"title escape ended by BEL", esc + QStringLiteral("]0;hidden\x07shown"), QStringLiteral("shown"), true},
        {"device control string", QStringLiteral("a") + esc + QStringLiteral("Phidden") + esc + QStringLiteral("\\b"),
         QStringLiteral("ab"), true},
        {"one-character device control string", QStringLiteral("a\u0090hidden\u009Cb"), QStringLiteral("ab"), true},
        {"application program command", QStringLiteral("a") + esc + QStringLiteral("_hidden") + esc + QStringLiteral("\\b"),
         QStringLiteral("ab"), true},
        {"privacy message and start of string", esc + QStringLiteral("^pm\x07") + esc + QStringLiteral("Xsos\u009Cok"),
         QStringLiteral("ok"), true},
        {"unterminated control string", QStringLiteral("ok") + esc + QStringLiteral("Pto the end"), QStringLiteral("ok"),
         true},
        {"Braille blank", QStringLiteral("\u2800\u2800"), QStringLiteral("\u2800\u2800"), false},
        {"Hangul filler", QStringLiteral("\u3164"), QStringLiteral("\u3164"), false},
        {"spaces and format characters", QStringLiteral("\u3000\u200B\u00AD"), QStringLiteral("\u3000\u200B\u00AD"),
         false},
        {"only an override", QStringLiteral("\u202E"), QString(), false},
        {"Braille blank beside a letter", QStringLiteral("\u2800x"), QStringLiteral("\u2800x"), true},
        {"Braille dots show", QStringLiteral("\u2801"), QStringLiteral("\u2801"), true},
        {"object replacement", QStringLiteral("\uFFFC"), QString(), false},
        {"object replacement in a word", QStringLiteral("Ph\uFFFCone"), QStringLiteral("Phone"), true},
    };
    for (const Case &c : cases) {
        const QString out = text::withoutControls(c.in);
        EXPECT_EQ(out, c.out) << c.name;
        // Runs on out, so a character that cleaning should have removed cannot count as visible by
        // mistake of order.
        EXPECT_EQ(text::hasVisibleCharacter(out), c.visible) << c.name;
    }
}

// A session's provisional title comes from the first line of its prompt that
// shows something, cleaned the same way.
TEST(OneLineText, ProvisionalTitlesSkipBlankLinesAndLoseReordering)
{
    struct Case {
        const char *name;
        QString prompt;
        std::optional<QString> title;
    };
    // A line that shows nothing is passed over like an empty one, so the Braille blank and the
    // pasted object both give way to the second line. In the escape row the b needs a literal of
    // its own, since \x07b would be read as the single character 0x7B.
    const Case cases[] = {
        {"Braille blank line", QStringLiteral("\u2800\nReal title"), QStringLiteral("Real title")},
        {"override", QStringLiteral("report\u202Ecod.exe"), QStringLiteral("reportcod.exe")},
        {"escape sequence", QStringLiteral("a") + esc + QStringLiteral("]0;x\x07") + QStringLiteral("b"), QStringLiteral("ab")},
        {"nothing shows", QStringLiteral("\u3164\n\u202E"), std::nullopt},
        {"only a pasted object", QStringLiteral("\uFFFC"), std::nullopt},
        {"a pasted object, then the text", QStringLiteral("\uFFFC\nFix the parser"), QStringLiteral("Fix the parser")},
    };
    // The texts here are all shorter than 48 characters, so no cut or ellipsis mixes with the
    // cleaning under test.
    for (const Case &c : cases)
        EXPECT_EQ(deriveSessionTitle(c.prompt, 48), c.title) << c.name;
}
