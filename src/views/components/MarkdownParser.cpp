#include "views/components/MarkdownParser.h"

#include "protocol/Text.h"
#include "views/components/MarkdownCaches.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <mutex>

namespace quelvar {

namespace {

using text::trimSpacesAndTabs;

int leadingSpaces(QStringView line)
{
    int n = 0;
    while (n < line.size() && line[n] == u' ')
        ++n;
    return n;
}

// Reads the blocks of one text line by line.
class BlockReader {
public:
    void line(QStringView raw)
    {
        // The raw line is tested, so an indented fence is ordinary text. Inside a fence, a line
        // starting with three backticks closes it, whatever follows them.
        if (raw.startsWith(u"```")) {
            if (m_inFence) {
                closeFence();
            } else {
                // The paragraph before the fence is emitted now, or it would come out after the
                // code.
                flushParagraph();
                m_language = trimSpacesAndTabs(raw.sliced(3));
                m_inFence = true;
            }
            return;
        }
        if (m_inFence) {
            m_code.append(raw.toString());
            return;
        }
        // Counted on the raw line, since trimming removes the indent. Only spaces count: an item
        // indented by a tab has indent 0.
        const int indent = leadingSpaces(raw);
        const QString trimmed = trimSpacesAndTabs(raw);
        const QStringView line(trimmed);
        if (const std::optional<int> level = MarkdownParser::headingLevel(line)) {
            flushParagraph();
            MarkdownBlock block;
            block.kind = MarkdownBlock::Kind::heading;
            block.level = *level;
            // A line "## Title" gives level 2 and content "Title"; number signs at the line's end
            // stay in the content.
            block.content = line.sliced(*level).trimmed().toString();
            m_blocks.append(std::move(block));
        } else if (MarkdownParser::bulletMarker(line)) {
            flushParagraph();
            MarkdownBlock block;
            block.kind = MarkdownBlock::Kind::bullet;
            block.content = line.sliced(2).trimmed().toString();
            block.indent = indent;
            m_blocks.append(std::move(block));
        } else if (std::optional<MarkdownParser::Ordered> ordered = MarkdownParser::orderedMarker(line)) {
            flushParagraph();
            MarkdownBlock block;
            block.kind = MarkdownBlock::Kind::ordered;
            block.marker = std::move(ordered->marker);
            block.content = std::move(ordered->text);
            block.indent = indent;
            m_blocks.append(std::move(block));
        } else if (line.startsWith(u'>')) {
            // Each quoted line becomes a block of its own; neighbouring ones are not merged.
            flushParagraph();
            MarkdownBlock block;
            block.kind = MarkdownBlock::Kind::quote;
            block.content = line.sliced(1).trimmed().toString();
            m_blocks.append(std::move(block));
        } else if (!line.isEmpty()) {
            // Kept untrimmed, so blanks at the edges of the paragraph's inner lines reach the
            // content.
            m_paragraph.append(raw);
        } else {
            flushParagraph();
        }
    }

    QList<MarkdownBlock> finish()
    {
        // A fence still open at the end of the text yields its code block, so the lines gathered
        // so far are not lost.
        if (m_inFence)
            closeFence();
        flushParagraph();
        return std::move(m_blocks);
    }

private:
    void closeFence()
    {
        MarkdownBlock block;
        block.kind = MarkdownBlock::Kind::code;
        // No lines and one empty line both give empty content.
        block.content = m_code.join(u'\n');
        block.language = std::move(m_language);
        m_blocks.append(std::move(block));
        m_code.clear();
        m_language.clear();
        m_inFence = false;
    }

    void flushParagraph()
    {
        if (m_paragraph.isEmpty())
            return;
        QString joined;
        for (qsizetype i = 0; i < m_paragraph.size(); ++i) {
            if (i > 0)
                joined += u'\n';
            joined += m_paragraph[i];
        }
        m_paragraph.clear();
        // A line holding only white space other than spaces and tabs gets this far, so the joined
        // text can still turn out empty.
        joined = text::trimWhiteSpace(joined);
        if (joined.isEmpty())
            return;
        MarkdownBlock block;
        block.kind = MarkdownBlock::Kind::paragraph;
        block.content = std::move(joined);
        m_blocks.append(std::move(block));
    }

    QList<MarkdownBlock> m_blocks;
    // The views borrow from the caller's text, which has to stay alive until finish has run.
    QList<QStringView> m_paragraph;
    bool m_inFence = false;
    QString m_language;
    QStringList m_code;
};

bool isBlank(QChar c) { return c == u' ' || c == u'\t'; }

// The reader parses whole documents, but a block's text is inline text only:
// no line of it may open a block of its own (a heading, a rule, a list, a
// fence, a quote, an HTML block, a link definition), nor may a blank line
// end a paragraph. Characters the reader takes for white space, which the
// text does not hold, stand in for what would: leading and trailing blanks
// of each line (which the reader would otherwise drop), and a mark put
// before each line that is empty or starts with a character that can open a
// block. As white space, they leave emphasis beside them opening and closing
// as it would at the line's edge; the mark is removed again, the stand-ins
// become the blanks they stand for.
struct StandIns {
    QChar space;
    QChar tab;
    QChar mark;

    // Three characters the reader takes for white space and `text` lacks.
    static std::optional<StandIns> forText(const QString &text)
    {
        QList<QChar> free;
        // Takes the first three free characters in order: a text that holds U+2000 but none of the
        // others gets U+2001, U+2002 and U+2003.
        for (char16_t c = 0x2000; c <= 0x200A && free.size() < 3; ++c) {
            if (!text.contains(QChar(c)))
                free.append(QChar(c));
        }
        // Reached when the text holds at least nine of the eleven candidates; parseInline then
        // gives the text back unstyled.
        if (free.size() < 3)
            return std::nullopt;
        return StandIns{free[0], free[1], free[2]};
    }
};

// Errs on the side of a mark: a digit or an asterisk often opens nothing, but a needless mark is
// removed again without trace. The equals sign and the dash are here because a line of them turns
// the line above into a heading.
bool canOpenBlock(QChar c)
{
    return (c >= u'0' && c <= u'9') || QStringView(u"#=-*_+><[`~").contains(c);
}

QString withStandIns(const QString &text, const StandIns &standIns)
{
    QString out;
    out.reserve(text.size() + 16);
    const QStringView all(text);
    qsizetype start = 0;
    // The reader ends a line at a line feed, a carriage return or both.
    while (start <= all.size()) {
        qsizetype end = start;
        while (end < all.size() && all[end] != u'\n' && all[end] != u'\r')
            ++end;
        // On the last line this is one past the size, which ends the loop; the copy of the line
        // ending below is cut to the size for the same reason.
        const qsizetype next = end + (all.sliced(end).startsWith(u"\r\n") ? 2 : 1);
        const QStringView line = all.sliced(start, end - start);
        qsizetype lead = 0;
        while (lead < line.size() && isBlank(line[lead]))
            ++lead;
        qsizetype trail = line.size();
        // Stops at lead, so in a line of blanks alone each blank is written once, as a leading
        // one.
        while (trail > lead && isBlank(line[trail - 1]))
            --trail;
        auto standIn = [&](QChar c) { return c == u' ' ? standIns.space : standIns.tab; };
        if (line.isEmpty() || (lead == 0 && canOpenBlock(line[0])))
            out += standIns.mark;
        for (qsizetype i = 0; i < lead; ++i)
            out += standIn(line[i]);
        out += line.sliced(lead, trail - lead);
        for (qsizetype i = trail; i < line.size(); ++i)
            out += standIn(line[i]);
        out += all.sliced(end, std::min(next, all.size()) - end);
        start = next;
    }
    return out;
}

// The literal of a node, with the blanks put back and the marks removed.
QString fromStandIns(const char *utf8, const StandIns &standIns)
{
    const QString s = QString::fromUtf8(utf8 ? utf8 : "");
    QString out;
    out.reserve(s.size());
    for (QChar c : s) {
        if (c == standIns.space)
            out += u' ';
        else if (c == standIns.tab)
            out += u'\t';
        else if (c != standIns.mark)
            out += c;
    }
    return out;
}

// The parser belongs to the thread's holder, so callers must not free it. Each feed has to be
// followed by a finish, or the next text would be added to this one.
cmark_parser *inlineParser()
{
    static std::once_flag registered;
    // The extension can be found by name only after registration, which is global to the process
    // and so done once for all threads.
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    // One parser per thread: finishing a parse resets it for the next one
    // and keeps its extension.
    thread_local struct Holder {
        cmark_parser *parser = nullptr;
        Holder()
        {
            parser = cmark_parser_new(CMARK_OPT_DEFAULT);
            if (cmark_syntax_extension *strike = cmark_find_syntax_extension("strikethrough"))
                cmark_parser_attach_syntax_extension(parser, strike);
        }
        ~Holder() { cmark_parser_free(parser); }
    } holder;
    return holder.parser;
}

InlineRun plainRun(const QString &text)
{
    InlineRun run;
    run.text = text;
    return run;
}

// Extends the last run when all its styles and its link match, so neighbouring runs differ in
// style. Two plain lines arrive as a text, a break and a text, and leave as one run.
void appendRun(InlineText &out, QString text, const InlineRun &style)
{
    if (text.isEmpty())
        return;
    if (!out.isEmpty()) {
        InlineRun &last = out.last();
        if (last.emphasis == style.emphasis && last.strong == style.strong && last.code == style.code
            && last.strikethrough == style.strikethrough && last.link == style.link) {
            last.text += text;
            return;
        }
    }
    InlineRun run = style;
    run.text = std::move(text);
    out.append(std::move(run));
}

// Walks the tree depth first and hands styles down by value: each level adds to its own copy, so
// strong text inside emphasis carries both flags, and the text after it carries emphasis alone.
void collect(cmark_node *parent, const InlineRun &style, const StandIns &standIns, InlineText &out)
{
    for (cmark_node *node = cmark_node_first_child(parent); node; node = cmark_node_next(node)) {
        InlineRun inner = style;
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
        // Inline HTML is not interpreted; its tags appear in the run as they were written.
        case CMARK_NODE_HTML_INLINE:
            appendRun(out, fromStandIns(cmark_node_get_literal(node), standIns), style);
            break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
            // Soft and hard breaks alike become one line feed, whichever line ending the text
            // used.
            appendRun(out, QStringLiteral("\n"), style);
            break;
        case CMARK_NODE_CODE:
            inner.code = true;
            appendRun(out, fromStandIns(cmark_node_get_literal(node), standIns), inner);
            break;
        case CMARK_NODE_EMPH:
            inner.emphasis = true;
            collect(node, inner, standIns, out);
            break;
        case CMARK_NODE_STRONG:
            inner.strong = true;
            collect(node, inner, standIns, out);
            break;
        case CMARK_NODE_LINK:
            inner.link = QString::fromUtf8(cmark_node_get_url(node));
            collect(node, inner, standIns, out);
            break;
        default:
            // Strikethrough comes from the extension; an image shows its
            // alternative text, which is its children.
            if (qstrcmp(cmark_node_get_type_string(node), "strikethrough") == 0)
                inner.strikethrough = true;
            // Other nodes are shown by their children or, without any, by their literal; a node
            // with neither adds nothing.
            if (cmark_node_first_child(node))
                collect(node, inner, standIns, out);
            else if (const char *literal = cmark_node_get_literal(node))
                appendRun(out, fromStandIns(literal, standIns), style);
            break;
        }
    }
}

} // namespace

QList<MarkdownBlock> MarkdownParser::blocks(QStringView text)
{
    BlockReader reader;
    qsizetype start = 0;
    // A text that ends in a line feed has a last empty line. It ends a paragraph, but within an
    // open fence it is added to the code.
    while (start <= text.size()) {
        qsizetype end = text.indexOf(u'\n', start);
        if (end < 0)
            end = text.size();
        reader.line(text.sliced(start, end - start));
        start = end + 1;
    }
    return reader.finish();
}

// Wants one to six number signs and then a space. "#Title" and seven signs are no heading, nor is
// "#" alone, where the size test also keeps the index in range.
std::optional<int> MarkdownParser::headingLevel(QStringView line)
{
    int run = 0;
    while (run < line.size() && line[run] == u'#')
        ++run;
    if (run == 0 || run > 6 || run >= line.size() || line[run] != u' ')
        return std::nullopt;
    return run;
}

// A lone dash is no bullet: trimming has already removed the space that the marker needs, so the
// reader takes such a line as paragraph text.
std::optional<QString> MarkdownParser::bulletMarker(QStringView line)
{
    for (QStringView marker : {u"- ", u"* ", u"+ "}) {
        if (line.startsWith(marker))
            return marker.toString();
    }
    return std::nullopt;
}

// Accepts one to three number characters, a full stop or a closing bracket, and a space. "12)
// milk" gives marker "12." and text "milk", so both forms end in a full stop; "1234. milk" is
// refused.
std::optional<MarkdownParser::Ordered> MarkdownParser::orderedMarker(QStringView line)
{
    qsizetype pos = 0;
    int digits = 0;
    while (pos < line.size()) {
        // A number outside the basic plane takes two code units, so pos moves by two while digits
        // grows by one.
        const bool pair = line[pos].isHighSurrogate() && pos + 1 < line.size() && line[pos + 1].isLowSurrogate();
        const char32_t code = pair ? QChar::surrogateToUcs4(line[pos], line[pos + 1]) : line[pos].unicode();
        if (!QChar::isNumber(code))
            break;
        pos += pair ? 2 : 1;
        ++digits;
    }
    // The punctuation and the space after it are both read next, so pos + 1 has to lie inside the
    // line.
    if (digits < 1 || digits > 3 || pos + 1 >= line.size())
        return std::nullopt;
    if ((line[pos] != u'.' && line[pos] != u')') || line[pos + 1] != u' ')
        return std::nullopt;
    return Ordered{line.first(pos).toString() + u'.', trimSpacesAndTabs(line.sliced(pos + 2))};
}

InlineText MarkdownParser::parseInline(const QString &text)
{
    if (text.isEmpty())
        return {};
    const std::optional<StandIns> standIns = StandIns::forText(text);
    if (!standIns)
        return {plainRun(text)};
    const QByteArray utf8 = withStandIns(text, *standIns).toUtf8();
    cmark_parser *parser = inlineParser();
    cmark_parser_feed(parser, utf8.constData(), size_t(utf8.size()));
    cmark_node *document = cmark_parser_finish(parser);

    InlineText out;
    cmark_node *only = cmark_node_first_child(document);
    if (only && !cmark_node_next(only) && cmark_node_get_type(only) == CMARK_NODE_PARAGRAPH)
        collect(only, InlineRun{}, *standIns, out);
    else
        out.append(plainRun(text));
    // The finished tree is owned here, not by the parser. The runs hold copies of its strings, so
    // it can go before they are returned.
    cmark_node_free(document);
    return out;
}

std::shared_ptr<const InlineText> MarkdownParser::attributed(const QString &text)
{
    // Capturing the text by reference is sound because inlineRuns calls the function, if at all,
    // before it returns.
    return MarkdownCaches::inlineRuns(text, [&] { return parseInline(text); });
}

} // namespace quelvar
