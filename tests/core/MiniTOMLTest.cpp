/*
 * Checks how MiniTOML::parse turns text into a flat map from key text to value text. A table of
 * small inputs drives one parameterised test: a row gives a key and either the value it must hold
 * or nothing when the key must be absent. Two plain tests follow, one for a complete profile that
 * mixes comments, both quote kinds, a multi-line block and a table header, and one for text
 * without keys. The cases share no state, as each parses its own text.
 */
#include "core/MiniTOML.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>

using namespace quelvar;

namespace {

struct ValueCase {
    const char *name;
    QString toml;
    QString key;
    std::optional<QString> expected; // none: the key is not in the document
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show a parameter.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const ValueCase &c, std::ostream *os) { *os << c.name; }

class MiniTOMLValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(MiniTOMLValue, ReadsTheValue)
{
    const ValueCase &c = GetParam();
    const MiniTOML::Document doc = MiniTOML::parse(c.toml);
    // The early return also guards the dereference of c.expected below, which would be undefined
    // for an empty optional.
    if (!c.expected) {
        EXPECT_FALSE(doc.contains(c.key)) << doc.value(c.key).toStdString();
        return;
    }
    // Presence is checked apart from the value because an empty value is legal: "k = # note" must
    // yield the key k with empty text, which differs from having no k.
    ASSERT_TRUE(doc.contains(c.key));
    EXPECT_EQ(doc.value(c.key), *c.expected);
}

// Many rows turn on how two levels of escaping combine. In a raw literal the backslashes reach the
// parser as written. For x\\n\"y the first backslash starts no known escape and stays, the second
// joins the n to make a line feed, and \" becomes a plain quote, so the result is x, backslash,
// line feed, quote, y. By contrast \t and a doubled backslash come out unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, MiniTOMLValue,
    ::testing::Values(
        ValueCase{"plain double quotes", R"(name = "reviewer")", "name", "reviewer"},
        ValueCase{"plain single quotes", "name = 'reviewer'", "name", "reviewer"},
        ValueCase{"bare number kept raw", "n = 42", "n", "42"},
        ValueCase{"array kept raw", "a = [1, 2]", "a", "[1, 2]"},
        ValueCase{"blanks and tabs around key and value", " \t key\t=\t\"v\"  ", "key", "v"},
        ValueCase{"only the first equals sign splits", R"(k = "a=b")", "k", "a=b"},
        ValueCase{"quoted key stays literal", R"("k" = "v")", "\"k\"", "v"},
        ValueCase{"dotted key stays literal", R"(a.b = "v")", "a.b", "v"},
        ValueCase{"hash inside double quotes is text", R"(k = "a # b")", "k", "a # b"},
        ValueCase{"hash inside single quotes is text", "k = 'a # b'", "k", "a # b"},
        ValueCase{"comment after a quoted value", R"(k = "a" # note)", "k", "a"},
        ValueCase{"comment after a bare value loses the blanks", "k = 12   # note", "k", "12"},
        ValueCase{"value that is only a comment is empty", "k = # note", "k", ""},
        ValueCase{"escaped quote does not close", R"(k = "say \" # still text")", "k",
                  R"(say " # still text)"},
        ValueCase{"backslash escapes only inside double quotes", R"(k = 'a\' # c)", "k", "a\\"},
        ValueCase{"other quote kind inside is text", R"(k = "it's # here")", "k", "it's # here"},
        ValueCase{"unclosed quote keeps the quote and hides hash", R"(k = "open # x)", "k",
                  "\"open # x"},
        ValueCase{"a lone quote stays", R"(k = ")", "k", "\""},
        ValueCase{"backslash-n in double quotes", R"(k = "a\nb")", "k", "a\nb"},
        ValueCase{"backslash-n in single quotes", R"(k = 'a\nb')", "k", "a\nb"},
        ValueCase{"no other escape is processed", R"(k = "a\tb\\c")", "k", "a\\tb\\\\c"},
        ValueCase{"escapes after a backslash", R"(k = "x\\n\"y")", "k", "x\\\n\"y"},
        ValueCase{"triple quotes on one line", R"(k = """one "two" three""" trailing)", "k",
                  R"(one "two" three)"},
        ValueCase{"triple quotes keep escapes", R"(k = """a\nb""")", "k", "a\\nb"},
        ValueCase{"triple single quotes", "k = '''x # y'''", "k", "x # y"},
        ValueCase{"multi-line keeps indentation, trims the ends",
                  "k = \"\"\"\n  first\n    second\n\"\"\"\nafter = \"1\"", "k",
                  "first\n    second"},
        ValueCase{"multi-line closing line text is kept",
                  "k = \"\"\"start\nmiddle\nend\"\"\" ignored", "k", "start\nmiddle\nend"},
        ValueCase{"multi-line resumes after the closing line",
                  "k = '''\nx\n'''\nafter = \"1\"", "after", "1"},
        ValueCase{"lines inside a multi-line value are not keys",
                  "k = \"\"\"\ninner = \"no\"\n\"\"\"", "inner", std::nullopt},
        ValueCase{"unclosed multi-line takes the rest", "k = \"\"\"a\n b\n", "k", "a\n b"},
        ValueCase{"keys under a table header are top-level", "[agent]\nname = \"x\"", "name", "x"},
        ValueCase{"later duplicate wins", "k = \"1\"\nk = \"2\"", "k", "2"},
        ValueCase{"comment line is skipped", "# k = \"1\"", "k", std::nullopt},
        ValueCase{"line without equals is skipped", "just words", "just words", std::nullopt},
        ValueCase{"CRLF line ends", "a = \"1\"\r\nb = '2'\r\n", "b", "2"},
        ValueCase{"CRLF inside a multi-line value", "k = \"\"\"\r\nx\r\ny\r\n\"\"\"\r\n", "k",
                  "x\ny"}),
    [](const ::testing::TestParamInfo<ValueCase> &info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, and names
        // must be unique within the suite. "backslash-n in double quotes" becomes
        // backslash_n_in_double_quotes, so two names that differ only in punctuation would
        // collide.
        std::string s;
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        for (const char *p = info.param.name; *p; ++p)
            s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return s;
    });

TEST(MiniTOML, ReadsAWholeProfileFile)
{
    const QString toml = QStringLiteral(
        "# A reviewer\n"
        "name = \"reviewer\"  # shown in the menu\n"
        "description = 'Reads diffs'\n"
        "developer_instructions = \"\"\"\n"
        "You review changes.\n"
        "  Report problems with file:line references.\n"
        "\"\"\"\n"
        "sandbox_mode = \"read-only\"\n"
        "\n"
        "[extra]\n"
        "model = \"provider/model-x\"\n");
    const MiniTOML::Document doc = MiniTOML::parse(toml);
    // Five assignments give five entries; the [extra] header adds none and leaves no prefix on
    // model.
    EXPECT_EQ(doc.size(), 5);
    EXPECT_EQ(doc.value("name"), "reviewer");
    EXPECT_EQ(doc.value("description"), "Reads diffs");
    // The line feeds next to the triple quotes are gone, while the two blanks that indent the
    // second line stay.
    EXPECT_EQ(doc.value("developer_instructions"),
              "You review changes.\n  Report problems with file:line references.");
    EXPECT_EQ(doc.value("sandbox_mode"), "read-only");
    EXPECT_EQ(doc.value("model"), "provider/model-x");
}

TEST(MiniTOML, EmptyAndBlankTextGiveAnEmptyDocument)
{
    EXPECT_TRUE(MiniTOML::parse(u"").isEmpty());
    EXPECT_TRUE(MiniTOML::parse(u"\n \t\n\n").isEmpty());
}

} // namespace
