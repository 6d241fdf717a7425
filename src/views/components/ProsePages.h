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
// or, inside a long block, just after a space or a break opportunity, so a
// cut only ends a line early. Only the pages used last keep their layout.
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
    struct Page {
        int start = 0;
        int end = 0;        // one past its last character; a block's separator when it ends one
        bool endsBlock = false;
        qreal gapAbove = 0; // the margin between its first block and the block before it
        std::unique_ptr<QTextDocument> document;
        QHash<int, int> heights; // per half pixel of width
        quint64 used = 0;
    };

    void cutFrom(int position);
    int cutAfter(int start) const;
    QTextDocument &pageDocument(Page &page);
    int measure(Page &page, qreal width);
    void layOut(Page &page, qreal width);
    void release();
    double density(qreal width);
    int heightOf(const Page &page, int key, double density) const;
    // The page under `y` and the top of its text, at `width`.
    std::pair<Page *, qreal> pageAt(qreal y, qreal width);

    const QTextDocument &m_source;
    std::vector<Page> m_pages;
    quint64 m_clock = 0;
    int m_layouts = 0;
    std::optional<qreal> m_natural;
    QHash<int, double> m_density; // height per character of the pages first measured, per half pixel of width
};

} // namespace quelvar
