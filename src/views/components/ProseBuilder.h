#pragma once

#include "views/components/MarkdownParser.h"
#include "views/components/ProseStyle.h"

#include <QColor>
#include <QFont>
#include <QList>
#include <QString>
#include <QTextDocument>

#include <memory>

class QTextCursor;

namespace quelvar {

// Turns a run of non-code Markdown blocks into one rich text document with
// the prose typography. Colours are resolved for the scheme in effect when
// the document is built, so the memo key carries the scheme and the style's
// colour.
class ProseBuilder {
public:
    // The document of `blocks`, memoised by rendering key. Documents come
    // from a shared cache: callers may lay them out but must not edit them.
    static std::shared_ptr<QTextDocument> attributed(const QList<MarkdownBlock> &blocks, const ProseStyle &style);
    // A fresh document, bypassing the cache; `starts`, when given, receives
    // where each block's text begins.
    static std::unique_ptr<QTextDocument> build(const QList<MarkdownBlock> &blocks, const ProseStyle &style,
                                                QList<int> *starts = nullptr);
    // Brings a document built by `build` up to `blocks` when only blocks from
    // index `from` on differ from those it was built from: what followed the
    // blocks before `from` is removed and the rest rendered after them, so
    // the unchanged leading text and its layout stay. `starts` is the list
    // `build` filled, and is kept current. A list's items share a number
    // column, so rendering starts at the head of a list that reaches `from`;
    // gives the index of the first block rendered again.
    static qsizetype renderFrom(QTextDocument &document, QList<int> &starts, const QList<MarkdownBlock> &blocks,
                                qsizetype from, const ProseStyle &style);
    // The rendering key: differs whenever the blocks, the size, the colour or
    // the scheme in effect differ.
    static QString key(const QList<MarkdownBlock> &blocks, const ProseStyle &style);

    // List indent geometry: the level of a bullet or ordered item indented by
    // `indent` spaces, and the widths a level and a marker take.
    static int listLevel(int indent) { return std::min(indent / 2, 4); }
    static constexpr qreal levelWidth = 16;
    static constexpr qreal bulletWidth = 14;
    // A numbered item's column is at least `numberWidth`, and wider where
    // its list's widest number and `numberGap` after it need more.
    static constexpr qreal numberWidth = 22;
    static constexpr qreal numberGap = 6;
    static constexpr qreal quoteIndent = 12;

private:
    static void render(QTextCursor &cursor, const MarkdownBlock &block, const ProseStyle &style,
                       qreal numberColumn);
    static void inlineText(QTextCursor &cursor, const QString &text, qreal size, QFont::Weight weight,
                           const QColor &color);
};

} // namespace quelvar
