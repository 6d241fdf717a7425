/*
 * Renders Markdown blocks into a QTextDocument. attributed() goes through the shared cache with
 * key() and a callback to build(); build() prepares an empty document and lets renderFrom() fill
 * it, so a first rendering and a later partial one take the same path. For each block renderFrom()
 * records the start position and calls render(), which sets the block format and passes text other
 * than code to inlineText(). The list of starts must stay paired with its document, since
 * renderFrom() cuts the old text at those positions.
 */
#include "views/components/ProseBuilder.h"

#include "theme/Fonts.h"
#include "theme/Theme.h"
#include "views/components/MarkdownCaches.h"
#include "views/components/RichText.h"

#include <QFontMetricsF>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace quelvar {

namespace {

constexpr QChar kBlockSeparator = u'\u0001';

// Level and marker join the kind because both change the rendering: a level 2 heading gives "h2",
// and an ordered item's marker also affects its list's column width.
void appendKind(QString &key, const MarkdownBlock &block)
{
    using Kind = MarkdownBlock::Kind;
    switch (block.kind) {
    case Kind::heading:
        key += u'h';
        key += QString::number(block.level);
        break;
    case Kind::ordered:
        key += u'o';
        key += block.marker;
        break;
    case Kind::paragraph:
        key += u'p';
        break;
    case Kind::bullet:
        key += u'b';
        break;
    case Kind::quote:
        key += u'q';
        break;
    case Kind::code:
        key += u'c';
        break;
    }
}

QTextBlockFormat baseBlockFormat()
{
    QTextBlockFormat format;
    // Adds 2 between lines on top of each line's own height, so lines with larger or smaller fonts
    // keep their natural size.
    format.setLineHeight(2, QTextBlockFormat::LineDistanceHeight);
    format.setBottomMargin(7);
    return format;
}

QTextCharFormat charFormat(const QFont &font, const QColor &color)
{
    QTextCharFormat format;
    format.setFont(font, QTextCharFormat::FontPropertiesAll);
    format.setForeground(color);
    return format;
}

bool isListItem(const MarkdownBlock &block)
{
    return block.kind == MarkdownBlock::Kind::bullet || block.kind == MarkdownBlock::Kind::ordered;
}

// Used both to measure markers in numberColumns() and to draw them in render(); the two must
// agree, or a number could overrun its column.
QFont markerFont(qreal size)
{
    return Fonts::monospacedDigits(Fonts::system(size));
}

// The marker column of every ordered item from `from` on, which starts a
// list or stands outside one: in each list (a run of list items), the items
// of one level share a column as wide as their widest number and the gap
// after it, never narrower than the usual column.
QList<qreal> numberColumns(const QList<MarkdownBlock> &blocks, qsizetype from, qreal size)
{
    const QFontMetricsF metrics(markerFont(size));
    QList<qreal> columns(blocks.size() - from, ProseBuilder::numberWidth);
    // One more than the highest value of listLevel(), which caps at 4, because the level indexes
    // `widest`.
    constexpr int levels = 5;
    for (qsizetype start = from; start < blocks.size();) {
        if (!isListItem(blocks[start])) {
            ++start;
            continue;
        }
        qsizetype end = start;
        std::array<qreal, levels> widest{};
        widest.fill(ProseBuilder::numberWidth);
        for (; end < blocks.size() && isListItem(blocks[end]); ++end) {
            const MarkdownBlock &item = blocks[end];
            if (item.kind == MarkdownBlock::Kind::ordered) {
                qreal &w = widest[std::size_t(ProseBuilder::listLevel(item.indent))];
                // A marker measuring 25.3 needs 26 + 6 = 32, which replaces the usual 22; one
                // measuring 12 needs 18 and leaves it at 22.
                w = std::max(w, std::ceil(metrics.horizontalAdvance(item.marker)) + ProseBuilder::numberGap);
            }
        }
        // A second pass, as the widest number may come last. Bullets get an entry too, which keeps
        // the indexes aligned with the blocks, but render() uses `bulletWidth` for them.
        for (qsizetype i = start; i < end; ++i)
            columns[i - from] = widest[std::size_t(ProseBuilder::listLevel(blocks[i].indent))];
        start = end;
    }
    return columns;
}

} // namespace

QString ProseBuilder::key(const QList<MarkdownBlock> &blocks, const ProseStyle &style)
{
    QString key;
    qsizetype length = 32;
    for (const MarkdownBlock &block : blocks)
        length += block.content.size() + 16;
    key.reserve(length);
    key += QString::number(style.size);
    key += u'|';
    key += Theme::scheme() == ColorScheme::dark ? u'd' : u'l';
    key += QString::number(int(style.color));
    key += u'|';
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        if (i > 0)
            key += kBlockSeparator;
        appendKind(key, blocks[i]);
        key += u'|';
        key += QString::number(blocks[i].indent);
        key += u'|';
        key += blocks[i].content;
    }
    return key;
}

std::shared_ptr<QTextDocument> ProseBuilder::attributed(const QList<MarkdownBlock> &blocks, const ProseStyle &style)
{
    return MarkdownCaches::prose(key(blocks, style), [&] { return build(blocks, style); });
}

std::unique_ptr<QTextDocument> ProseBuilder::build(const QList<MarkdownBlock> &blocks, const ProseStyle &style,
                                                   QList<int> *starts)
{
    auto document = std::make_unique<QTextDocument>();
    document->setUndoRedoEnabled(false);
    document->setDocumentMargin(0);
    document->setDefaultFont(Fonts::system(style.size));
    QList<int> own;
    // With no starts recorded yet, renderFrom() removes nothing and renders every block.
    renderFrom(*document, starts ? *starts : own, blocks, 0, style);
    return document;
}

qsizetype ProseBuilder::renderFrom(QTextDocument &document, QList<int> &starts, const QList<MarkdownBlock> &blocks,
                                   qsizetype from, const ProseStyle &style)
{
    // Bounded by both lists, so rendering never starts past what the document holds or past the
    // new blocks. When the new list is just shorter, `from` ends at its size: the tail is removed
    // and nothing is added.
    from = std::clamp<qsizetype>(from, 0, std::min(starts.size(), blocks.size()));
    // A list's number column follows its widest number: a change inside a
    // list, or right after one, renders the whole list again.
    if (from > 0 && isListItem(blocks[from - 1])) {
        --from;
        // With a paragraph, two list items and a change at index 3, `from` goes back to 1.
        while (from > 0 && isListItem(blocks[from - 1]))
            --from;
    }
    const QList<qreal> columns = numberColumns(blocks, from, style.size);
    QTextCursor cursor(&document);
    // Groups the removal and the insertions into one edit, so the layout is told of a single
    // change.
    cursor.beginEditBlock();
    if (from < starts.size()) {
        // From the break before the first changed block to the end.
        cursor.setPosition(from == 0 ? 0 : starts[from] - 1);
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        // Drops the starts of the removed blocks; the loop below appends the new ones, keeping one
        // entry per block.
        starts.resize(from);
    } else {
        cursor.movePosition(QTextCursor::End);
    }
    for (qsizetype i = from; i < blocks.size(); ++i) {
        // A document always has one text block, so the first Markdown block uses that and the
        // others add their own.
        if (i > 0)
            cursor.insertBlock();
        // Taken after the break and before any text, so it points at the marker in a list item.
        starts.append(cursor.position());
        render(cursor, blocks[i], style, columns[i - from]);
    }
    cursor.endEditBlock();
    return from;
}

void ProseBuilder::render(QTextCursor &cursor, const MarkdownBlock &block, const ProseStyle &style,
                          qreal numberColumn)
{
    using Kind = MarkdownBlock::Kind;
    const qreal s = style.size;
    const QColor color = Theme::color(style.color);
    const QFont base = Fonts::system(s);
    QTextBlockFormat format = baseBlockFormat();
    // Everything this block appends starts in its first text block; the
    // format is applied over all of them at the end.
    const int first = cursor.block().blockNumber();

    auto listMarker = [&](const QString &marker, qreal markerWidth) {
        const qreal level = listLevel(block.indent) * levelWidth;
        // An ordered item indented 4 spaces is at level 2: with a column of 22 the margin is 32 +
        // 22 = 54, and the negative indent starts the marker at 32.
        format.setLeftMargin(level + markerWidth);
        format.setTextIndent(-markerWidth);
        // Qt measures tab stops from where the line starts (the first line
        // starts at `level`), so this stop puts the text at level + width,
        // the edge the wrapped lines start at.
        format.setTabPositions({QTextOption::Tab(markerWidth, QTextOption::LeftTab)});
        cursor.insertText(marker + u'\t', charFormat(markerFont(s), Theme::color(ColorRole::textSecondary)));
    };

    switch (block.kind) {
    case Kind::heading: {
        // At a base size of 13, levels 1 to 3 give 19, 16 and 14; deeper ones stay at 13 and stand
        // out by weight alone.
        const qreal size = block.level == 1 ? s + 6 : block.level == 2 ? s + 3 : block.level == 3 ? s + 1 : s;
        format.setTopMargin(block.level <= 2 ? 5 : 2);
        inlineText(cursor, block.content, size, block.level == 1 ? QFont::Bold : QFont::DemiBold, color);
        break;
    }
    case Kind::paragraph:
        inlineText(cursor, block.content, s, QFont::Normal, color);
        break;
    case Kind::bullet:
        listMarker(QStringLiteral("\u2022"), bulletWidth);
        inlineText(cursor, block.content, s, QFont::Normal, color);
        break;
    case Kind::ordered:
        listMarker(block.marker, numberColumn);
        inlineText(cursor, block.content, s, QFont::Normal, color);
        break;
    case Kind::quote:
        // The first line starts at 0 with the bar, and wrapped lines at 12. The bar is a character
        // inserted once, so it does not repeat on them.
        format.setLeftMargin(quoteIndent);
        format.setTextIndent(-quoteIndent);
        cursor.insertText(QStringLiteral("\u258E"), charFormat(base, Theme::color(ColorRole::border)));
        inlineText(cursor, block.content, s, QFont::Normal, Theme::color(ColorRole::textSecondary));
        break;
    case Kind::code:
        // Inserted without inlineText(), so Markdown marks inside code stay as written.
        RichText::insertBreakingLongRuns(cursor, block.content, charFormat(Fonts::monospaced(s - 1), color));
        break;
    }

    // Apply the block format from the block's first text block to the last.
    QTextCursor span(cursor);
    span.setPosition(cursor.document()->findBlockByNumber(first).position());
    span.setPosition(cursor.position(), QTextCursor::KeepAnchor);
    // Replaces the whole format. insertBlock() carries over the previous block's, so without this
    // a paragraph after a quote would keep the quote's indent.
    span.setBlockFormat(format);
}

void ProseBuilder::inlineText(QTextCursor &cursor, const QString &text, qreal size, QFont::Weight weight,
                              const QColor &color)
{
    const QFont font = Fonts::system(size, weight);
    const std::shared_ptr<const InlineText> runs = MarkdownParser::attributed(text);
    for (const InlineRun &run : *runs) {
        QFont runFont = font;
        QTextCharFormat format;
        if (run.code) {
            runFont = Fonts::monospaced(size - 0.5);
            format.setBackground(Theme::color(ColorRole::surfaceInset));
        }
        // Only ever raises the weight: a DemiBold heading's strong run becomes Bold, while a level
        // 1 heading is Bold already.
        if (run.strong && runFont.weight() < QFont::Bold)
            runFont.setWeight(QFont::Bold);
        if (run.emphasis)
            runFont.setItalic(true);
        // Writes every font property, strike-out included, so it has to come before
        // setFontStrikeOut() below.
        format.setFont(runFont, QTextCharFormat::FontPropertiesAll);
        format.setForeground(color);
        if (run.strikethrough)
            format.setFontStrikeOut(true);
        if (!run.link.isEmpty()) {
            format.setAnchor(true);
            format.setAnchorHref(run.link);
            // Set after the text colour so that it wins, also in quotes, whose text is otherwise
            // secondary.
            format.setForeground(Brand::accent());
        }
        RichText::insertBreakingLongRuns(cursor, run.text, format);
    }
}

} // namespace quelvar
