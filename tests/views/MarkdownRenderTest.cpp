/*
 * Checks what the Markdown renderer produces by reading the finished text documents: margins,
 * fonts, colours and the measured positions of list markers. Most tests go through render(), which
 * parses a text and builds its document, and then look up a run with formatOf() or list numbers
 * with markerEdges(). The others cover updating a document in place as a list grows, sharing built
 * documents through a cache, and cutting a text into prose and code segments. Expected colours
 * come from the current theme, so a test that changes the scheme has to put it back.
 */
#include "theme/Fonts.h"
#include "theme/Theme.h"
#include "views/components/MarkdownParser.h"
#include "views/components/MarkdownText.h"
#include "views/components/ProseBuilder.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QHash>
#include <QTextBlock>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <cmath>

namespace quelvar {
namespace {

// Runs both real stages, so a failure here can come from the parser as well as from the builder.
// The caller owns the document, and each call builds a fresh one.
std::unique_ptr<QTextDocument> render(const QString &markdown, ProseStyle style = ProseStyle::body())
{
    return ProseBuilder::build(MarkdownParser::blocks(markdown), style);
}

// The format of the first run whose text contains `text`.
QTextCharFormat formatOf(const QTextDocument &document, const QString &text)
{
    // A fragment is a stretch of text with one character format, so the wanted text has to lie
    // within a single run. The first match in document order wins, which is why callers pick words
    // that do not occur earlier.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().text().contains(text))
                return it.fragment().charFormat();
        }
    }
    // The failure is recorded without stopping the test, and the default format returned here lets
    // the caller's remaining checks run.
    ADD_FAILURE() << "no run holds " << text.toStdString();
    return {};
}

// Checks each block kind's margins against fixed numbers. Each step of indent adds 8 to the left
// margin, up to an indent of 8: a bullet with indent 2 gets 14 + 2 * 8 = 30, and indents 8 and 10
// both get 14 + 64 = 78. The parser still reports 10, so the cap belongs to the rendering.
TEST(ProseBuilder, BlockTypography)
{
    // A two-digit number takes a wider column than the least one.
    const qreal twelve = std::max(ProseBuilder::numberWidth,
                                  std::ceil(QFontMetricsF(Fonts::system(ProseStyle::body().size))
                                                .horizontalAdvance(QStringLiteral("12.")))
                                      + ProseBuilder::numberGap);
    const struct {
        const char *name;
        QString markdown;
        QString text;
        qreal leftMargin;
        // Negative for a hanging marker: the first line starts at leftMargin + textIndent, which
        // is 14 - 14 = 0 for a top bullet, while wrapped lines start at leftMargin.
        qreal textIndent;
        qreal textEdge; // where the text after a list marker starts; 0: no marker
        qreal before;
    } cases[] = {
        {"paragraph", "Plain words", "Plain words", 0, 0, 0, 0},
        {"heading 1", "# Big", "Big", 0, 0, 0, 5},
        {"heading 2", "## Less", "Less", 0, 0, 0, 5},
        {"heading 3", "### Small", "Small", 0, 0, 0, 2},
        {"heading 6", "###### Tiny", "Tiny", 0, 0, 0, 2},
        {"bullet", "- top", "\u2022\ttop", 14, -14, 14, 0},
        {"bullet indented 2", "  - one", "\u2022\tone", 30, -14, 30, 0},
        {"bullet indented 8", "        - four", "\u2022\tfour", 78, -14, 78, 0},
        {"bullet indented 10", "          - still four", "\u2022\tstill four", 78, -14, 78, 0},
        {"bullet indented by tabs", "\t\t- none", "\u2022\tnone", 14, -14, 14, 0},
        {"ordered with a parenthesis", "1) first", "1.\tfirst", 22, -22, 22, 0},
        {"ordered indented 4", "    12. twelve", "12.\ttwelve", 32 + twelve, -twelve, 32 + twelve, 0},
        {"quote", "> quoted", "\u258Equoted", 12, -12, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto document = render(c.markdown);
        // Fatal, because the format checks below mean nothing if the block holds other text.
        ASSERT_EQ(document->toPlainText(), c.text);
        const QTextBlockFormat format = document->begin().blockFormat();
        EXPECT_EQ(format.leftMargin(), c.leftMargin);
        EXPECT_EQ(format.textIndent(), c.textIndent);
        if (c.textEdge > 0) {
            // The marker's tab ends where wrapped lines start.
            document->setTextWidth(600);
            // Asking for the size makes the document lay itself out. Without that the block might
            // have no lines to measure yet.
            document->size();
            const QTextBlock block = document->begin();
            // The cursor position just past the tab: in "12.\ttwelve" the tab is at 3, so the text
            // starts at 4.
            const int afterTab = int(block.text().indexOf(u'\t')) + 1;
            // cursorToX() counts from the block's own layout, so the block's x is added to get a
            // document coordinate that can be compared with the margin.
            const qreal x = block.layout()->lineAt(0).cursorToX(afterTab)
                + document->documentLayout()->blockBoundingRect(block).x();
            EXPECT_NEAR(x, c.textEdge, 0.5);
        } else {
            // A quote comes here too: its bar hangs by a negative indent but is followed directly
            // by the text, with no tab.
            EXPECT_TRUE(format.tabPositions().isEmpty());
        }
        EXPECT_EQ(format.topMargin(), c.before);
        EXPECT_EQ(format.bottomMargin(), 7);
        EXPECT_EQ(format.lineHeight(), 2);
        // With this type the line height of 2 is extra space between lines and not the height of a
        // line.
        EXPECT_EQ(format.lineHeightType(), int(QTextBlockFormat::LineDistanceHeight));
    }
}

// Where each item's marker ends and its text starts, in document
// coordinates, for the ordered items of `document`.
struct MarkerEdges {
    QString marker;
    qreal markerStart;
    // The left edge of the tab, so textStart - markerEnd is the visible gap between number and
    // text.
    qreal markerEnd;
    qreal textStart;
};

// Takes a document that may not be laid out yet, and sets its width to 600 as a side effect. Items
// come back in document order, whatever their level.
QList<MarkerEdges> markerEdges(QTextDocument &document)
{
    document.setTextWidth(600);
    document.size();
    QList<MarkerEdges> out;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const int tab = int(block.text().indexOf(u'\t'));
        // Skips blocks with no tab (-1) and those that open with one (0). The tab test comes first
        // because it guarantees a first character for at(0). Bullets have a tab too, but their
        // marker is no digit.
        if (tab < 1 || !block.text().at(0).isDigit())
            continue;
        const qreal x = document.documentLayout()->blockBoundingRect(block).x();
        const QTextLine line = block.layout()->lineAt(0);
        out.append({block.text().left(tab), line.cursorToX(0) + x, line.cursorToX(tab) + x,
                    line.cursorToX(tab + 1) + x});
    }
    return out;
}

// Covers lists whose numbers differ in width, such as 98 to 101, where the column has to fit
// "101." and the shorter numbers must still put their text at the same edge.
TEST(ProseBuilder, ANumberedListsTextClearsItsWidestNumber)
{
    // Both ends are included, and each number is used twice in its line: items(1, 2) gives "1.
    // item 1" and "2. item 2". The indent goes before each number to nest the list.
    const auto items = [](int from, int to, const QString &indent = QString()) {
        QStringList lines;
        for (int n = from; n <= to; ++n)
            lines << QStringLiteral("%1%2. item %2").arg(indent).arg(n);
        return lines.join(u'\n');
    };
    // The nested case has 2 + 10 + 1 = 13 items. Its last line returns to the outer level, so "3."
    // must line up with "1." and "2." although a wider list stands between them.
    const struct {
        const char *name;
        QString markdown;
        int items;
    } cases[] = {
        {"one to nine", items(1, 9), 9},
        {"one to twelve", items(1, 12), 12},
        {"ninety-eight to a hundred and one", items(98, 101), 4},
        {"a nested list of its own width",
         items(1, 2) + QStringLiteral("\n") + items(1, 10, QStringLiteral("  ")) + QStringLiteral("\n3. last"), 13},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto document = render(c.markdown);
        const QList<MarkerEdges> edges = markerEdges(*document);
        ASSERT_EQ(edges.size(), c.items);
        // A level's items start their numbers at one edge, and their text at another.
        QHash<int, qreal> textEdgeByLevel;
        for (const MarkerEdges &e : edges) {
            SCOPED_TRACE(e.marker.toStdString());
            EXPECT_GE(e.textStart - e.markerEnd, ProseBuilder::numberGap - 0.5) << "the number touches its text";
            // The level is told from where the number was drawn, rounded to a whole unit to absorb
            // small differences in position. The first item met at a level sets the text edge that
            // the later ones must match.
            const int level = qRound(e.markerStart);
            if (!textEdgeByLevel.contains(level))
                textEdgeByLevel.insert(level, e.textStart);
            EXPECT_NEAR(e.textStart, textEdgeByLevel.value(level), 0.5) << "the items of a level share one edge";
        }
    }
}

// A tenth item widens the number column, so the nine items already rendered have to move as well.
// The test updates a document in place and expects it to match one built from scratch.
TEST(ProseBuilder, AListGrowingPastNineRendersItsEarlierItemsAgain)
{
    // Streamed: nine items, then the tenth arrives.
    const QList<MarkdownBlock> nine = MarkdownParser::blocks(
        QStringLiteral("Intro\n1. a\n2. b\n3. c\n4. d\n5. e\n6. f\n7. g\n8. h\n9. i"));
    const QList<MarkdownBlock> ten = MarkdownParser::blocks(
        QStringLiteral("Intro\n1. a\n2. b\n3. c\n4. d\n5. e\n6. f\n7. g\n8. h\n9. i\n10. j\n\nAfter"));
    // Filled by build() and handed on to renderFrom(), so it has to come from the same document
    // that is being updated.
    QList<int> starts;
    const auto streamed = ProseBuilder::build(nine, ProseStyle::body(), &starts);
    // Block 0 is the intro and blocks 1 to 9 are the items, so nine.size() is 10. Rendering only
    // from block 10 would leave the old items in the narrow column. The expected 1 goes back to
    // the first item and leaves the intro alone.
    const qsizetype from = ProseBuilder::renderFrom(*streamed, starts, ten, nine.size(), ProseStyle::body());
    EXPECT_EQ(from, 1) << "from the list's first item";
    const auto fresh = ProseBuilder::build(ten, ProseStyle::body());
    EXPECT_EQ(streamed->toPlainText(), fresh->toPlainText());
    const QList<MarkerEdges> got = markerEdges(*streamed);
    const QList<MarkerEdges> want = markerEdges(*fresh);
    ASSERT_EQ(got.size(), 10);
    ASSERT_EQ(want.size(), 10);
    for (qsizetype i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i].textStart, want[i].textStart, 0.01) << got[i].marker.toStdString();
    // Guards the test itself: if "10." fitted the least column, no item would need to move and the
    // comparison above would prove nothing.
    EXPECT_GT(want.first().textStart, ProseBuilder::numberWidth) << "the column grew for \"10.\"";
}

// Checks that styles combine instead of replacing one another: code in a heading follows the
// heading's size, and bold code keeps the code font. Also checks that markup never shows in the
// text, except for HTML, which is left as written.
TEST(ProseBuilder, InlineStyles)
{
    const auto heading = render(QStringLiteral("# Use `make` now"));
    const QTextCharFormat code = formatOf(*heading, "make");
    // Code is set half a point below the text around it, here a level 1 heading: 13 + 6 - 0.5 =
    // 18.5.
    EXPECT_DOUBLE_EQ(code.font().pointSizeF(), Fonts::monospaced(13 + 6 - 0.5).pointSizeF());
    // Only the family is compared, so the 12 has no bearing on the result.
    EXPECT_EQ(code.font().family(), Fonts::monospaced(12).family());
    EXPECT_EQ(code.background().color(), Theme::color(ColorRole::surfaceInset));
    EXPECT_EQ(formatOf(*heading, "Use").font().weight(), QFont::Bold);

    const auto styled = render(QStringLiteral("***both*** ~~gone~~ [site](https://example.com) <b>raw</b> "
                                              "![alt text](https://example.com/i.png) **`bold code`**"));
    EXPECT_EQ(styled->toPlainText(), "both gone site <b>raw</b> alt text bold code");
    const QTextCharFormat both = formatOf(*styled, "both");
    EXPECT_EQ(both.font().weight(), QFont::Bold);
    EXPECT_TRUE(both.font().italic());
    EXPECT_TRUE(formatOf(*styled, "gone").fontStrikeOut());
    const QTextCharFormat link = formatOf(*styled, "site");
    EXPECT_TRUE(link.isAnchor());
    EXPECT_EQ(link.anchorHref(), "https://example.com");
    EXPECT_EQ(link.foreground().color(), Brand::accent());
    EXPECT_FALSE(formatOf(*styled, "raw").isAnchor());
    const QTextCharFormat boldCode = formatOf(*styled, "bold code");
    EXPECT_EQ(boldCode.font().weight(), QFont::Bold);
    EXPECT_EQ(boldCode.font().family(), Fonts::monospaced(12).family()) << "bold keeps the code font";
    // An image must leave only its alt text, so every fragment is checked for an image format,
    // which the plain text alone would not rule out.
    for (QTextBlock block = styled->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it)
            EXPECT_FALSE(it.fragment().charFormat().isImageFormat()) << "no image is loaded";
    }

    // The quote's bar and its words are separate runs with their own colours, as are a list's
    // number and its item below.
    const auto quote = render(QStringLiteral("> said"));
    EXPECT_EQ(formatOf(*quote, "\u258E").foreground().color(), Theme::color(ColorRole::border));
    EXPECT_EQ(formatOf(*quote, "said").foreground().color(), Theme::color(ColorRole::textSecondary));
    // Starting at 3 also shows that the number comes from the source: a list renumbered from 1
    // would have no run holding "3.".
    const auto list = render(QStringLiteral("3. item"));
    EXPECT_EQ(formatOf(*list, "3.").foreground().color(), Theme::color(ColorRole::textSecondary));
    EXPECT_EQ(formatOf(*list, "item").foreground().color(), Theme::color(ColorRole::textPrimary));

    EXPECT_EQ(render(QStringLiteral("text\n---"))->toPlainText(), "text\n---");
    // A paragraph is inline text, whatever its lines look like.
    const auto notes = render(QStringLiteral("**Release notes**\n---\n2025. See [docs](https://example.com/d)"));
    EXPECT_EQ(notes->toPlainText(), "Release notes\n---\n2025. See docs");
    EXPECT_EQ(formatOf(*notes, "Release").font().weight(), QFont::Bold);
    EXPECT_EQ(formatOf(*notes, "docs").anchorHref(), "https://example.com/d");
}

// The same blocks must give the same document back only while size, colour role and colour scheme
// all match. Each comparison after the first changes one of the three.
TEST(ProseBuilder, MemoisesByContentStyleAndScheme)
{
    const QList<MarkdownBlock> blocks = MarkdownParser::blocks(u"memo test paragraph");
    const auto first = ProseBuilder::attributed(blocks, ProseStyle::body());
    EXPECT_EQ(ProseBuilder::attributed(blocks, ProseStyle::body()), first);
    EXPECT_NE(ProseBuilder::attributed(blocks, ProseStyle{12, ColorRole::textPrimary}), first);
    EXPECT_NE(ProseBuilder::attributed(blocks, ProseStyle{13, ColorRole::textSecondary}), first);
    Theme::setScheme(ColorScheme::dark);
    const auto dark = ProseBuilder::attributed(blocks, ProseStyle::body());
    // The scheme is shared by the whole process, so it is set back at once. The dark document is
    // checked after this on purpose: its colours were fixed when it was built and must not follow
    // the switch.
    Theme::setScheme(ColorScheme::light);
    EXPECT_NE(dark, first);
    EXPECT_EQ(formatOf(*dark, "memo").foreground().color(),
              Theme::color(ColorRole::textPrimary, ColorScheme::dark));

    // Kinds, levels, markers and indents all tell keys apart.
    const QString variants[] = {"# a", "## a", "- a", "  - a", "1. a", "2. a", "> a", "a"};
    // A set drops duplicates, so its size equals the number of variants only if every key differs.
    // The content is "a" in all eight, which leaves only kind, level, marker and indent to tell
    // them apart.
    QSet<QString> keys;
    for (const QString &v : variants)
        keys.insert(ProseBuilder::key(MarkdownParser::blocks(v), ProseStyle::body()));
    EXPECT_EQ(keys.size(), int(std::size(variants)));
}

// Neighbouring blocks that are not code share one document, so the intro and the heading form a
// single segment, and a code block splits the prose around it. The number in an id is the
// segment's position among all segments, not a count per kind: prose-0, code-1, prose-2.
TEST(MarkdownText, SegmentsByPosition)
{
    const auto segments = MarkdownText::segments(
        QStringLiteral("Intro line\n# Heading\n```sh\nls\n```\nOutro"), ProseStyle::body());
    ASSERT_EQ(segments.size(), 3);
    EXPECT_EQ(segments[0].id, "prose-0");
    EXPECT_EQ(segments[0].prose->toPlainText(), "Intro line\nHeading");
    EXPECT_EQ(segments[1].id, "code-1");
    // Has to be fatal, because the next lines dereference the optional.
    ASSERT_TRUE(segments[1].code.has_value());
    EXPECT_EQ(segments[1].code->content, "ls");
    EXPECT_EQ(segments[1].code->language, QStringLiteral("sh"));
    EXPECT_EQ(segments[2].id, "prose-2");
    EXPECT_EQ(segments[2].prose->toPlainText(), "Outro");

    // An empty text gives no segments, not one with an empty document.
    EXPECT_TRUE(MarkdownText::segments(QString(), ProseStyle::body()).isEmpty());
}

} // namespace
} // namespace quelvar
