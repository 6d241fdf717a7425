/*
 * Checks the Markdown parser at its two levels: blocks() splitting a text into blocks line by
 * line, and parseInline() splitting one text into styled runs. Small builders make the expected
 * blocks and runs, each test lists its inputs beside the results in a table, and a loop compares
 * the two under the case's name. A last test covers attributed(), which must give the same runs as
 * parseInline() but hand back one shared result for a repeated text.
 */
#include "views/components/MarkdownParser.h"

#include <gtest/gtest.h>

namespace quelvar {

// How a failing check prints a run.
void PrintTo(const InlineRun &r, std::ostream *os)
{
    *os << "{'" << r.text.toStdString() << "'" << (r.emphasis ? " emphasis" : "") << (r.strong ? " strong" : "")
        << (r.code ? " code" : "") << (r.strikethrough ? " struck" : "")
        << (r.link.isEmpty() ? "" : " link " + r.link.toStdString()) << "}";
}

namespace {

using Kind = MarkdownBlock::Kind;

// Sets just the kind and the content. Level, marker, indent and language keep their defaults, and
// the builders below fill in what their kind adds.
MarkdownBlock block(Kind kind, const QString &content)
{
    MarkdownBlock b;
    b.kind = kind;
    b.content = content;
    return b;
}
MarkdownBlock paragraph(const QString &content) { return block(Kind::paragraph, content); }
MarkdownBlock heading(int level, const QString &content)
{
    MarkdownBlock b = block(Kind::heading, content);
    b.level = level;
    return b;
}
// The language is set even when it is empty, so code("", "") stands for a bare fence whose
// language is present but blank, which is not the same as a block with no language.
MarkdownBlock code(const QString &content, const QString &language)
{
    MarkdownBlock b = block(Kind::code, content);
    b.language = language;
    return b;
}
MarkdownBlock bullet(const QString &content, int indent)
{
    MarkdownBlock b = block(Kind::bullet, content);
    b.indent = indent;
    return b;
}
// The marker is the text to be shown, dot included, and not the source text: "1) one" is expected
// as ordered("1.", "one").
MarkdownBlock ordered(const QString &marker, const QString &content, int indent = 0)
{
    MarkdownBlock b = block(Kind::ordered, content);
    b.marker = marker;
    b.indent = indent;
    return b;
}

void PrintTo(const MarkdownBlock &b, std::ostream *os)
{
    *os << "{kind " << int(b.kind) << " level " << b.level << " marker '" << b.marker.toStdString() << "' content '"
        << b.content.toStdString() << "' language " << (b.language ? "'" + b.language->toStdString() + "'" : "none")
        << " indent " << b.indent << "}";
}

// One input with the blocks it must give, in order. The name only labels a failure.
struct BlockCase {
    const char *name;
    QString text;
    QList<MarkdownBlock> expected;
};

// Pins the line rules at their limits: six hashes still make a heading and seven do not, three
// digits still make a list number and four do not. A line that misses a rule is no error but falls
// back to paragraph text and joins the paragraph before it.
TEST(MarkdownParser, LineGrammar)
{
    // Some results are easy to get wrong. Inside a fence, a line "```python" closes it and its
    // word is dropped, so "after" is a paragraph. Indents count spaces only: "\t- e" is still a
    // bullet but has indent 0, while ten spaces give 10, with no cap at this stage. "  123.   many
    // " keeps indent 2 and loses the blanks around its content.
    const BlockCase cases[] = {
        {"empty text", "", {}},
        {"fence with a language word", "```swift", {code("", "swift")}},
        {"bare fence has an empty language", "```", {code("", "")}},
        {"fence closes on a line with a word", "```\nlet x = 1\n  indented\n```python\nafter",
         {code("let x = 1\n  indented", ""), paragraph("after")}},
        {"indented fence joins the paragraph", "before\n  ```js\nafter", {paragraph("before\n  ```js\nafter")}},
        {"unclosed fence keeps what came before", "intro\n```sh\nls\npwd",
         {paragraph("intro"), code("ls\npwd", "sh")}},
        {"seven hashes are text", "####### seven", {paragraph("####### seven")}},
        {"hash glued to a letter is text", "#x", {paragraph("#x")}},
        {"lone hash is text", "#", {paragraph("#")}},
        {"six hashes make level 6", "###### six", {heading(6, "six")}},
        {"trailing hashes stay", "## Title ##", {heading(2, "Title ##")}},
        {"parenthesis marker renders with a dot", "1) one", {ordered("1.", "one")}},
        {"three digits", "  123.   many  ", {ordered("123.", "many", 2)}},
        {"four digits are text", "1234. x", {paragraph("1234. x")}},
        {"decimal number is text", "1.5 word", {paragraph("1.5 word")}},
        {"digits with a dot at the end are text", "12.", {paragraph("12.")}},
        {"any numeric character", "\u0663. three", {ordered("\u0663.", "three")}},
        {"bullets and their indents", "- a\n  * b\n        + c\n          - d\n\t- e",
         {bullet("a", 0), bullet("b", 2), bullet("c", 8), bullet("d", 10), bullet("e", 0)}},
        {"lone dash and a rule are text", "-\n---", {paragraph("-\n---")}},
        {"quotes do not nest", ">> deep", {block(Kind::quote, "> deep")}},
        {"continuation keeps leading spaces", "first\n   second", {paragraph("first\n   second")}},
        {"blank line starts a paragraph", "one\n \ntwo", {paragraph("one"), paragraph("two")}},
        {"blocks end a paragraph", "para\n# Head\n```\nx\n```\nlast",
         {paragraph("para"), heading(1, "Head"), code("x", ""), paragraph("last")}},
    };
    for (const BlockCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MarkdownParser::blocks(c.text), c.expected);
    }
}

// A run with no styles and no link. Tests switch on just the flags they expect, so an extra style
// from the parser shows as a difference.
InlineRun run(const QString &text)
{
    InlineRun r;
    r.text = text;
    return r;
}

// Inline parsing must keep the text's own characters apart from the markup it consumes: leading
// and trailing blanks, tabs and line breaks all come back in the runs. HTML stays literal text,
// and an image leaves its alt text as a plain run with no link.
TEST(MarkdownParser, InlineRuns)
{
    InlineRun strongEmphasis = run("x");
    strongEmphasis.strong = true;
    strongEmphasis.emphasis = true;
    InlineRun struck = run("gone");
    struck.strikethrough = true;
    InlineRun link = run("site");
    link.link = "https://example.com/a";
    // One space is taken off each end and the inner ones stay: "`  a  b  `" holds two blanks on
    // each side and gives " a  b ".
    InlineRun codeRun = run(" a  b ");
    codeRun.code = true;
    InlineRun world = run("world");
    world.emphasis = true;
    InlineRun two = run("two");
    two.emphasis = true;
    // Styles inside a link share its run: one run carries both the address and the bold flag.
    InlineRun boldLink = run("bold");
    boldLink.link = "http://x.test";
    boldLink.strong = true;
    InlineRun bold = run("Bold");
    bold.strong = true;
    InlineRun docs = run("docs");
    docs.link = "https://example.com/d";
    InlineRun first = run("a");
    first.emphasis = true;
    InlineRun last = run("b");
    last.emphasis = true;

    // Line ends come out as a single "\n" whichever way they were written, so "*a*\r# h\r\n*b*"
    // gives "\n# h\n" between its two emphasised runs. An empty text gives no runs at all, not one
    // empty run.
    const struct {
        const char *name;
        QString text;
        InlineText expected;
    } cases[] = {
        {"plain", "just text", {run("just text")}},
        {"bold and italic", "***x***", {strongEmphasis}},
        {"strikethrough", "~~gone~~", {struck}},
        {"link", "see [site](https://example.com/a)!", {run("see "), link, run("!")}},
        {"styled link text", "[**bold**](http://x.test)", {boldLink}},
        {"code keeps its spaces", "`  a  b  `", {codeRun}},
        {"raw html shows literally", "<b>x</b> & <img src=\"http://evil.test/x.png\">",
         {run("<b>x</b> & <img src=\"http://evil.test/x.png\">")}},
        {"image shows its alt text", "![a diagram](http://evil.test/d.png)", {run("a diagram")}},
        {"setext underline stays plain", "text\n---", {run("text\n---")}},
        {"html block stays plain", "<div>\nx\n</div>", {run("<div>\nx\n</div>")}},
        {"line breaks and leading spaces survive", "a  \n   b\n\tc", {run("a  \n   b\n\tc")}},
        {"emphasis before trailing blanks", "Hello _world_  ", {run("Hello "), world, run("  ")}},
        {"emphasis after leading blanks", "one\n  _two_", {run("one\n  "), two}},
        {"emphasis after a leading tab", "\t_two_", {run("\t"), two}},
        // No line opens a block, whatever a whole document would make of it.
        {"a bold line over a rule", "**Bold**\n---", {bold, run("\n---")}},
        {"a year opening the text", "2025. Shipped, see [docs](https://example.com/d)",
         {run("2025. Shipped, see "), docs}},
        {"lines that would open blocks",
         "*a*\n# h\n=\n> q\n- i\n+\ti\n1) i\n***\n~~~\n```\n<div>\n[r]: /u\n\n*b*",
         {first, run("\n# h\n=\n> q\n- i\n+\ti\n1) i\n***\n~~~\n```\n<div>\n[r]: /u\n\n"), last}},
        {"carriage returns end lines too", "*a*\r# h\r\n*b*", {first, run("\n# h\n"), last}},
        {"quads in the text stay as they are", QStringLiteral("a\u2000b\u2001 _two_"),
         {run(QStringLiteral("a\u2000b\u2001 ")), two}},
        {"empty", "", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MarkdownParser::parseInline(c.text), c.expected);
    }
}

TEST(MarkdownParser, InlineRunsAreMemoised)
{
    // The variable's own address is worked into the text so that it is unlikely to match anything
    // another test has already put in the cache.
    const QString text = QStringLiteral("memo *me* %1").arg(reinterpret_cast<quintptr>(&text));
    const auto first = MarkdownParser::attributed(text);
    // Comparing addresses proves the result was reused, as equal contents alone could come from a
    // second parse. The first result is held meanwhile, so its address cannot be taken by a new
    // object.
    EXPECT_EQ(MarkdownParser::attributed(text).get(), first.get());
    EXPECT_EQ(*first, MarkdownParser::parseInline(text));
}

} // namespace
} // namespace quelvar
