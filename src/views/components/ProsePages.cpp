#include "views/components/ProsePages.h"

#include "views/components/RichText.h"

#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QPainter>
#include <QPalette>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace quelvar {

namespace {

// A page holds about this many characters; a cut is looked for within half
// of it either side, and the last page takes up to one and a half.
constexpr int pageLength = 8 * 1024;
constexpr int window = pageLength / 2;
// Pages whose layout is kept; the others keep only their heights.
constexpr std::size_t livePages = 8;
// Laying a document out without wrapping.
constexpr qreal unwrapped = 100000;

int keyOf(qreal width) { return int(std::lround(2 * width)); }

bool breaksAfter(QChar c)
{
    return (RichText::isBreakingSpace(c) && c != QChar::ParagraphSeparator) || c == QChar(0x200B);
}

void setFirstIndent(QTextDocument &document, qreal indent)
{
    QTextCursor cursor(&document);
    QTextBlockFormat format = cursor.blockFormat();
    if (format.textIndent() == indent)
        return;
    format.setTextIndent(indent);
    cursor.setBlockFormat(format);
}

} // namespace

bool ProsePages::wanted(const QTextDocument &source) { return source.characterCount() > pagedLength; }

ProsePages::ProsePages(const QTextDocument &source) : m_source(source) { cutFrom(0); }

ProsePages::~ProsePages() = default;

void ProsePages::sourceEdited(int position)
{
    // A page stays when neither its text nor the stretch its cut was chosen
    // from reaches the edit.
    while (!m_pages.empty() && m_pages.back().end + window >= position)
        m_pages.pop_back();
    m_natural.reset();
    m_density.clear();
    cutFrom(m_pages.empty() ? 0 : m_pages.back().end);
}

void ProsePages::cutFrom(int position)
{
    const int length = m_source.characterCount() - 1;
    int start = position;
    while (start < length) {
        const QTextBlock first = m_source.findBlock(start);
        const int end = cutAfter(start, length);
        Page page;
        page.start = start;
        page.end = end;
        page.endsBlock = end >= length || m_source.findBlock(end).position() == end;
        page.continues = start > first.position();
        if (start > 0 && first.position() == start) {
            page.gapAbove = std::max(first.previous().blockFormat().bottomMargin(), first.blockFormat().topMargin());
        }
        m_pages.push_back(std::move(page));
        start = end;
    }
}

// Where the page that starts at `start` ends, at `limit` at the latest:
// there when less than a page and a half is left before it; else the block
// start nearest a page's length on; else just after the last space or break
// opportunity before it; else at a character boundary there.
int ProsePages::cutAfter(int start, int limit) const
{
    if (limit - start <= pageLength + window)
        return limit;
    const int target = start + pageLength;
    const int low = target - window;
    const int high = target + window;

    const QTextBlock block = m_source.findBlock(target);
    std::optional<int> best;
    for (const QTextBlock &candidate : {block, block.next()}) {
        if (!candidate.isValid())
            continue;
        const int at = candidate.position();
        if (at > start && at >= low && at <= high && (!best || std::abs(at - target) < std::abs(*best - target)))
            best = at;
    }
    if (best)
        return *best;

    // Inside one block: keep at least one character of it on each side.
    const int blockStart = block.position();
    const int blockEnd = blockStart + block.length() - 1;
    for (int at = std::min(target, blockEnd - 1); at > std::max(low, blockStart); --at) {
        if (breaksAfter(m_source.characterAt(at - 1)))
            return at;
    }
    // No break at all: a boundary between user-perceived characters.
    const int from = std::max(blockStart, target - 32);
    const int to = std::min(blockEnd, target + 32);
    QTextCursor cursor(const_cast<QTextDocument *>(&m_source));
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    const QString around = cursor.selectedText();
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, around);
    graphemes.setPosition(target - from);
    if (!graphemes.isAtBoundary() && graphemes.toPreviousBoundary() <= 0)
        graphemes.setPosition(target - from), graphemes.toNextBoundary();
    const qsizetype at = graphemes.position();
    return at > 0 && from + at < blockEnd ? from + int(at) : target;
}

QTextDocument &ProsePages::pageDocument(Page &page)
{
    page.used = ++m_clock;
    if (page.document)
        return *page.document;
    auto document = std::make_unique<QTextDocument>();
    document->setUndoRedoEnabled(false);
    document->setDocumentMargin(m_source.documentMargin());
    document->setDefaultFont(m_source.defaultFont());
    document->setDefaultTextOption(m_source.defaultTextOption());
    document->setIndentWidth(m_source.indentWidth());
    // The page's text with its formats, one piece of the source's piece
    // table (a block's separator that ends the page is the page's own end).
    QTextCursor in(const_cast<QTextDocument *>(&m_source));
    in.setPosition(page.start);
    const bool separatorLast = page.endsBlock && page.end < m_source.characterCount() - 1;
    in.setPosition(separatorLast ? page.end - 1 : page.end, QTextCursor::KeepAnchor);
    QTextCursor out(document.get());
    out.beginEditBlock();
    out.insertFragment(QTextDocumentFragment(in));
    // Block formats as the source's; the rest of a block cut above goes on
    // where the page before left off.
    QTextBlock source = m_source.findBlock(page.start);
    for (QTextBlock block = document->begin(); block.isValid() && source.isValid();
         block = block.next(), source = source.next()) {
        QTextBlockFormat format = source.blockFormat();
        if (source.position() < page.start) {
            format.setTopMargin(0);
            format.setTextIndent(0);
        }
        // The rest of a block cut below goes on on the next page.
        if (!page.endsBlock && !block.next().isValid())
            format.setBottomMargin(0);
        out.setPosition(block.position());
        out.setBlockFormat(format);
        out.setBlockCharFormat(source.charFormat());
    }
    out.endEditBlock();
    page.document = std::move(document);
    page.appliedIndent = 0;
    release();
    return *page.document;
}

// Drops the layout of the pages used longest ago.
void ProsePages::release()
{
    std::vector<Page *> live;
    for (Page &page : m_pages) {
        if (page.document)
            live.push_back(&page);
    }
    if (live.size() <= livePages)
        return;
    std::sort(live.begin(), live.end(), [](const Page *a, const Page *b) { return a->used > b->used; });
    for (std::size_t i = livePages; i < live.size(); ++i)
        live[i]->document.reset();
}

void ProsePages::layOut(Page &page, qreal width, qreal indent)
{
    QTextDocument &document = pageDocument(page);
    if (document.textWidth() != width || page.appliedIndent != indent) {
        ++m_layouts;
        if (page.appliedIndent != indent) {
            setFirstIndent(document, indent);
            page.appliedIndent = indent;
        }
        document.setTextWidth(width);
    }
}

const ProsePages::Measure &ProsePages::measure(std::size_t index, qreal width)
{
    const int key = keyOf(width);
    Page &page = m_pages[index];
    const Measure *before = nullptr;
    if (page.continues && index > 0) {
        const auto it = m_pages[index - 1].measures.constFind(key);
        if (it != m_pages[index - 1].measures.constEnd())
            before = &*it;
    }
    const bool canSettle = !page.continues || (before && before->settled);
    if (const auto it = page.measures.constFind(key);
        it != page.measures.constEnd() && (it->settled || !canSettle))
        return *it;

    Measure measured;
    measured.settled = canSettle;
    measured.offset = page.gapAbove;
    const QTextBlock first = m_source.findBlock(page.start);
    if (canSettle && before && first.textDirection() == Qt::LeftToRight)
        measured.indent = before->lastAdvance;
    layOut(page, width, measured.indent);
    QTextDocument &document = *page.document;
    document.size(); // the layout is done when asked for
    if (measured.indent > 0) {
        // The first line carries on the line before when something fits
        // beside it there; else the page starts a line of its own.
        const QTextBlock block = document.begin();
        const QTextLine line = block.layout()->lineAt(0);
        bool fits = line.isValid() && line.textLength() > 0 && line.naturalTextWidth() + measured.indent <= width + 0.5;
        if (fits) {
            // Broken where a word may end, not inside one for want of room.
            const int lineEnd = line.textStart() + line.textLength();
            const QString text = block.text();
            fits = lineEnd >= text.size() || breaksAfter(text[lineEnd - 1]) || text[lineEnd - 1] == u'-';
        }
        if (fits) {
            const qreal lineTop = block.layout()->position().y() + line.y();
            measured.offset = before->lastTop - before->height - lineTop;
            measured.firstBottom = measured.offset + lineTop + line.height();
        } else {
            measured.indent = 0;
            layOut(page, width, 0);
            document.size();
        }
    }
    const QTextBlock last = document.lastBlock();
    const QTextLayout *layout = last.layout();
    if (layout && layout->lineCount() > 0) {
        const QTextLine line = layout->lineAt(layout->lineCount() - 1);
        measured.lastTop = measured.offset + layout->position().y() + line.y();
        measured.lastAdvance = line.x() + line.horizontalAdvance();
    }
    measured.height = int(std::ceil(measured.offset + document.size().height()));
    return *page.measures.insert(key, measured);
}

double ProsePages::density(qreal width)
{
    const int key = keyOf(width);
    if (const auto it = m_density.constFind(key); it != m_density.constEnd())
        return *it;
    // Measured once per width and then kept, so the estimates of the pages
    // above one that is laid out later do not move.
    qint64 height = measure(0, width).height;
    qint64 characters = m_pages.front().end - m_pages.front().start;
    if (m_pages.size() > 1) {
        height += measure(m_pages.size() - 1, width).height;
        characters += m_pages.back().end - m_pages.back().start;
    }
    const double value = characters > 0 ? double(height) / double(characters) : 0;
    m_density.insert(key, value);
    return value;
}

int ProsePages::heightOf(const Page &page, int key, double density) const
{
    if (const auto it = page.measures.constFind(key); it != page.measures.constEnd())
        return it->height;
    return int(std::lround(density * (page.end - page.start)));
}

qreal ProsePages::indentOf(const Page &page, qreal width) const
{
    const auto it = page.measures.constFind(keyOf(width));
    return it != page.measures.constEnd() ? it->indent : 0;
}

qreal ProsePages::offsetOf(const Page &page, int key) const
{
    const auto it = page.measures.constFind(key);
    return it != page.measures.constEnd() ? it->offset : page.gapAbove;
}

ProsePages::Height ProsePages::height(qreal width)
{
    if (m_pages.empty())
        return {0, true};
    const int key = keyOf(width);
    const double perCharacter = density(width);
    Height total{0, true};
    for (const Page &page : m_pages) {
        const auto it = page.measures.constFind(key);
        total.exact = total.exact && it != page.measures.constEnd() && it->settled;
        total.value += heightOf(page, key, perCharacter);
    }
    return total;
}

bool ProsePages::measureSome(qreal width, std::chrono::milliseconds budget)
{
    const int key = keyOf(width);
    QElapsedTimer spent;
    spent.start();
    // In order: a page that carries on the line before settles once the
    // page before it has.
    for (std::size_t i = 0; i < m_pages.size(); ++i) {
        const auto it = m_pages[i].measures.constFind(key);
        if (it != m_pages[i].measures.constEnd() && it->settled)
            continue;
        if (spent.elapsed() >= budget.count())
            return false;
        measure(i, width);
    }
    return true;
}

qreal ProsePages::naturalWidth()
{
    if (!m_natural) {
        qreal widest = 0;
        for (Page &page : m_pages) {
            layOut(page, unwrapped, 0);
            widest = std::max(widest, page.document->idealWidth());
        }
        m_natural = widest;
    }
    return *m_natural;
}

ProsePages::Hit ProsePages::pageAt(QPointF point, qreal width)
{
    if (m_pages.empty())
        return {};
    const int key = keyOf(width);
    const double perCharacter = density(width);
    qreal top = 0;
    for (std::size_t i = 0; i < m_pages.size(); ++i) {
        Page &page = m_pages[i];
        const int height = heightOf(page, key, perCharacter);
        const qreal textTop = top + offsetOf(page, key);
        // The line this page shares with the next: before the next page's
        // indent it is this page's last line, after it the next page's.
        const Measure *next = nullptr;
        if (i + 1 < m_pages.size()) {
            const auto it = m_pages[i + 1].measures.constFind(key);
            if (it != m_pages[i + 1].measures.constEnd() && it->offset < 0)
                next = &*it;
        }
        const qreal bottom = next ? std::max<qreal>(top + height, top + height + next->firstBottom) : top + height;
        if (point.y() < bottom || i + 1 == m_pages.size()) {
            const qreal shared = next ? top + height + next->offset : bottom;
            if (point.y() < shared)
                return {&page, textTop, point - QPointF(0, textTop)};
            if (point.x() >= next->indent) {
                const qreal nextTop = top + height + next->offset;
                return {&m_pages[i + 1], nextTop, point - QPointF(0, nextTop)};
            }
            return {&page, textTop, QPointF(point.x(), shared + 1 - textTop)};
        }
        top += height;
    }
    return {};
}

void ProsePages::draw(QPainter &painter, qreal width, const QRectF &clip, const QPalette &palette,
                      const QList<Highlight> &highlights)
{
    if (m_pages.empty())
        return;
    const int key = keyOf(width);
    const double perCharacter = density(width);
    qreal top = 0;
    for (std::size_t i = 0; i < m_pages.size(); ++i) {
        Page &page = m_pages[i];
        // A page may start on the line before its top.
        if (top + std::min(offsetOf(page, key), 0.0) > clip.bottom())
            break;
        const int estimated = heightOf(page, key, perCharacter);
        if (top + estimated < clip.top()) {
            top += estimated;
            continue;
        }
        // A page drawn is laid out; the pages below it follow its true height.
        const Measure measured = measure(i, width);
        layOut(page, width, measured.indent);
        const int height = measured.height;
        const qreal textTop = top + measured.offset;
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette = palette;
        context.clip = clip.translated(0, -textTop);
        const int length = page.document->characterCount() - 1;
        for (const Highlight &highlight : highlights) {
            const int from = std::clamp(highlight.start - page.start, 0, length);
            const int to = std::clamp(highlight.end - page.start, 0, length);
            if (from >= to)
                continue;
            QAbstractTextDocumentLayout::Selection selection;
            selection.cursor = QTextCursor(page.document.get());
            selection.cursor.setPosition(from);
            selection.cursor.setPosition(to, QTextCursor::KeepAnchor);
            selection.format = highlight.format;
            context.selections.append(selection);
        }
        painter.save();
        painter.translate(0, textTop);
        page.document->documentLayout()->draw(&painter, context);
        painter.restore();
        top += height;
    }
}

int ProsePages::hitTest(QPointF point, qreal width)
{
    const Hit hit = pageAt(point, width);
    if (!hit.page)
        return 0;
    Page &page = *hit.page;
    if (hit.local.y() < 0)
        return page.start; // in the margin above the page's first block, as in one document
    layOut(page, width, indentOf(page, width));
    const int length = page.document->characterCount() - 1;
    // Below the last block's text, in its bottom margin, one document gives
    // the next block's start: so does the page that ends a block.
    const std::size_t index = std::size_t(&page - m_pages.data());
    if (page.endsBlock && index + 1 < m_pages.size() &&
        hit.local.y() > page.document->documentLayout()->blockBoundingRect(page.document->lastBlock()).bottom())
        return m_pages[index + 1].start;
    if (hit.local.y() > page.document->size().height())
        return page.start + length;
    const int position = page.document->documentLayout()->hitTest(hit.local, Qt::FuzzyHit);
    return page.start + (position < 0 ? length : std::clamp(position, 0, length));
}

QString ProsePages::anchorAt(QPointF point, qreal width)
{
    const Hit hit = pageAt(point, width);
    if (!hit.page)
        return {};
    layOut(*hit.page, width, indentOf(*hit.page, width));
    return hit.page->document->documentLayout()->anchorAt(hit.local);
}

} // namespace quelvar
