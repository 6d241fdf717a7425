#pragma once

#include <QHash>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTextCharFormat>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class QPainter;
class QPalette;
class QTextDocument;

namespace quelvar {

// A long prose document shown a page at a time. Qt lays a document out from
// its top to its bottom, at a cost that grows with its length (a megabyte of
// text takes a quarter of a second), and the transcript is shown from its
// end. Here the text is cut into pages of a few thousand characters, each
// laid out on its own in a small document of its own: a page is laid out
// when it is drawn, hit or measured, the height of the pages not measured
// yet at a width is estimated from those that are, and the rest are measured
// a few at a time (measureSome) until the height is exact.
//
// Positions are those of the source document. A page ends at a block's end
// or, inside a long block, just after a space or a break opportunity. A
// page that goes on with the block the page before it cut carries on in
// that page's last line, where the line has room for it, as one document
// would; that needs the page before measured, so until the pages are
// measured in order such a page starts a line of its own.
class ProsePages {
public:
    // Documents longer than this (in UTF-16 units) are shown in pages.
    static constexpr int pagedLength = 32 * 1024;
    static bool wanted(const QTextDocument &source);

    explicit ProsePages(const QTextDocument &source);
    ~ProsePages();
    ProsePages(const ProsePages &) = delete;
    ProsePages &operator=(const ProsePages &) = delete;

    // The source's text changed from `position` on: the pages before it stay.
    void sourceEdited(int position);

    // The height at `width`; exact once every page is measured at it, else
    // the pages not measured are estimated from the first and the last.
    struct Height {
        int value = 0;
        bool exact = false;
    };
    Height height(qreal width);
    // Measures pages not measured yet at `width` until `budget` is spent;
    // true when every page is.
    bool measureSome(qreal width, std::chrono::milliseconds budget);
    // The widest line, every page laid out without wrapping.
    qreal naturalWidth();

    struct Highlight {
        int start = 0;
        int end = 0;
        QTextCharFormat format;
    };
    // Draws the pages that meet `clip` at `width`.
    void draw(QPainter &painter, qreal width, const QRectF &clip, const QPalette &palette,
              const QList<Highlight> &highlights);
    // The source position nearest to `point` at `width`.
    int hitTest(QPointF point, qreal width);
    QString anchorAt(QPointF point, qreal width);

    int pageCount() const { return int(m_pages.size()); }
    // Pages laid out so far (each layout of a page at a width counts).
    int layoutCount() const { return m_layouts; }

private:
    // A page laid out at one width.
    struct Measure {
        int height = 0;       // what the page adds to the text's height
        qreal offset = 0;     // where its text starts below the page's top; less than 0 on the line before
        qreal indent = 0;     // where its first line starts, carrying on the line before
        qreal firstBottom = 0; // its first line's bottom, below the page's top
        qreal lastTop = 0;    // its last line's top, below the page's top
        qreal lastAdvance = 0; // where its last line ends
        bool settled = false; // laid out after the page before it was, where that matters
    };
    struct Page {
        int start = 0;
        int end = 0;        // one past its last character; a block's separator when it ends one
        bool endsBlock = false;
        bool continues = false; // it starts inside a block the page before cut
        qreal gapAbove = 0; // the margin between its first block and the block before it
        std::unique_ptr<QTextDocument> document;
        qreal appliedIndent = 0;
        QHash<int, Measure> measures; // per half pixel of width
        quint64 used = 0;
    };

    void cutFrom(int position);
    int cutAfter(int start, int limit) const;
    QTextDocument &pageDocument(Page &page);
    const Measure &measure(std::size_t index, qreal width);
    void layOut(Page &page, qreal width, qreal indent);
    void release();
    double density(qreal width);
    int heightOf(const Page &page, int key, double density) const;
    qreal offsetOf(const Page &page, int key) const;
    qreal indentOf(const Page &page, qreal width) const;
    // The page under `point` at `width`, the top of its text and the point
    // in its text.
    struct Hit {
        Page *page = nullptr;
        qreal top = 0;
        QPointF local;
    };
    Hit pageAt(QPointF point, qreal width);

    const QTextDocument &m_source;
    std::vector<Page> m_pages;
    quint64 m_clock = 0;
    int m_layouts = 0;
    std::optional<qreal> m_natural;
    QHash<int, double> m_density; // height per character of the pages first measured, per half pixel of width
};

} // namespace quelvar
