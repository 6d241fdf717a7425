#include "views/components/ProsePages.h"

#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QPainter>
#include <QPalette>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextDocument>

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
    return (c.isSpace() && c != QChar::ParagraphSeparator) || c == QChar(0x200B);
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
        const int end = cutAfter(start);
        Page page;
        page.start = start;
        page.end = end;
        const QTextBlock first = m_source.findBlock(start);
        page.endsBlock = end >= length || m_source.findBlock(end).position() == end;
        if (start > 0 && first.position() == start) {
            page.gapAbove = std::max(first.previous().blockFormat().bottomMargin(), first.blockFormat().topMargin());
        }
        m_pages.push_back(std::move(page));
        start = end;
    }
}

// Where the page that starts at `start` ends: the source's end when less
// than a page and a half is left; else the block start nearest a page's
// length on; else just after the last space or break opportunity before
// it; else at a character boundary there.
int ProsePages::cutAfter(int start) const
{
    const int length = m_source.characterCount() - 1;
    if (length - start <= pageLength + window)
        return length;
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
        out.setPosition(block.position());
        out.setBlockFormat(format);
        out.setBlockCharFormat(source.charFormat());
    }
    out.endEditBlock();
    page.document = std::move(document);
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

void ProsePages::layOut(Page &page, qreal width)
{
    QTextDocument &document = pageDocument(page);
    if (document.textWidth() != width) {
        ++m_layouts;
        document.setTextWidth(width);
    }
}

int ProsePages::measure(Page &page, qreal width)
{
    const int key = keyOf(width);
    if (const auto it = page.heights.constFind(key); it != page.heights.constEnd())
        return *it;
    layOut(page, width);
    const int height = int(std::ceil(page.gapAbove + page.document->size().height()));
    page.heights.insert(key, height);
    return height;
}

double ProsePages::density(qreal width)
{
    const int key = keyOf(width);
    if (const auto it = m_density.constFind(key); it != m_density.constEnd())
        return *it;
    // Measured once per width and then kept, so the estimates of the pages
    // above one that is laid out later do not move.
    qint64 height = measure(m_pages.front(), width);
    qint64 characters = m_pages.front().end - m_pages.front().start;
    if (m_pages.size() > 1) {
        height += measure(m_pages.back(), width);
        characters += m_pages.back().end - m_pages.back().start;
    }
    const double value = characters > 0 ? double(height) / double(characters) : 0;
    m_density.insert(key, value);
    return value;
}

int ProsePages::heightOf(const Page &page, int key, double density) const
{
    if (const auto it = page.heights.constFind(key); it != page.heights.constEnd())
        return *it;
    return int(std::lround(density * (page.end - page.start)));
}

ProsePages::Height ProsePages::height(qreal width)
{
    if (m_pages.empty())
        return {0, true};
    const int key = keyOf(width);
    const double perCharacter = density(width);
    Height total{0, true};
    for (const Page &page : m_pages) {
        total.exact = total.exact && page.heights.contains(key);
        total.value += heightOf(page, key, perCharacter);
    }
    return total;
}

bool ProsePages::measureSome(qreal width, std::chrono::milliseconds budget)
{
    const int key = keyOf(width);
    QElapsedTimer spent;
    spent.start();
    for (Page &page : m_pages) {
        if (page.heights.contains(key))
            continue;
        if (spent.elapsed() >= budget.count())
            return false;
        measure(page, width);
    }
    return true;
}

qreal ProsePages::naturalWidth()
{
    if (!m_natural) {
        qreal widest = 0;
        for (Page &page : m_pages) {
            layOut(page, unwrapped);
            widest = std::max(widest, page.document->idealWidth());
        }
        m_natural = widest;
    }
    return *m_natural;
}

std::pair<ProsePages::Page *, qreal> ProsePages::pageAt(qreal y, qreal width)
{
    if (m_pages.empty())
        return {nullptr, 0};
    const int key = keyOf(width);
    const double perCharacter = density(width);
    qreal top = 0;
    for (Page &page : m_pages) {
        const int height = heightOf(page, key, perCharacter);
        if (y < top + height || &page == &m_pages.back())
            return {&page, top + page.gapAbove};
        top += height;
    }
    return {nullptr, 0};
}

void ProsePages::draw(QPainter &painter, qreal width, const QRectF &clip, const QPalette &palette,
                      const QList<Highlight> &highlights)
{
    if (m_pages.empty())
        return;
    const int key = keyOf(width);
    const double perCharacter = density(width);
    qreal top = 0;
    for (Page &page : m_pages) {
        if (top > clip.bottom())
            break;
        const int estimated = heightOf(page, key, perCharacter);
        if (top + estimated < clip.top()) {
            top += estimated;
            continue;
        }
        // A page drawn is laid out; the pages below it follow its true height.
        layOut(page, width);
        const int height = measure(page, width);
        const qreal textTop = top + page.gapAbove;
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
    const auto [page, top] = pageAt(point.y(), width);
    if (!page)
        return 0;
    if (point.y() < top)
        return page->start; // in the margin above the page's first block, as in one document
    layOut(*page, width);
    const QPointF local(point.x(), std::max(point.y() - top, 0.0));
    const int length = page->document->characterCount() - 1;
    if (local.y() > page->document->size().height())
        return page->start + length;
    const int position = page->document->documentLayout()->hitTest(local, Qt::FuzzyHit);
    return page->start + (position < 0 ? length : std::clamp(position, 0, length));
}

QString ProsePages::anchorAt(QPointF point, qreal width)
{
    const auto [page, top] = pageAt(point.y(), width);
    if (!page)
        return {};
    layOut(*page, width);
    return page->document->documentLayout()->anchorAt(point - QPointF(0, top));
}

} // namespace quelvar
