#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <memory>
#include <optional>

namespace quelvar {

// One block of a Markdown text, as the line grammar of MarkdownParser::blocks
// reads it.
struct MarkdownBlock {
    enum class Kind { heading, ordered, paragraph, bullet, quote, code };

    Kind kind = Kind::paragraph;
    // Heading level, 1 to 6; 0 for every other kind.
    int level = 0;
    // Ordered items: the item's digits followed by "."; empty otherwise.
    QString marker;
    // The block's text without its marker.
    QString content;
    // Code blocks: the text after the opening fence, trimmed (empty when
    // nothing follows it); absent for every other kind.
    std::optional<QString> language;
    // Bullet and ordered items: the leading space characters of the line.
    int indent = 0;

    friend bool operator==(const MarkdownBlock &, const MarkdownBlock &) = default;
};

// One run of inline text with the styles it carries.
struct InlineRun {
    QString text;
    bool emphasis = false;
    bool strong = false;
    bool code = false;
    bool strikethrough = false;
    // The link's address as written; empty when the run is no link.
    QString link;

    friend bool operator==(const InlineRun &, const InlineRun &) = default;
};

using InlineText = QList<InlineRun>;

// The application's Markdown reader: a line grammar for blocks, and inline
// styling of one block's text.
class MarkdownParser {
public:
    // The text's blocks in order. Pure; never fails.
    static QList<MarkdownBlock> blocks(QStringView text);

    // The line classifiers; each takes a line already trimmed of spaces and
    // tabs.
    static std::optional<int> headingLevel(QStringView line);
    static std::optional<QString> bulletMarker(QStringView line);
    struct Ordered {
        QString marker;
        QString text;
    };
    static std::optional<Ordered> orderedMarker(QStringView line);

    // The runs of one inline text, memoised by text in a process-wide cache.
    // Only inline constructs are read: no line of the text opens a block.
    static std::shared_ptr<const InlineText> attributed(const QString &text);
    // The same without the cache.
    static InlineText parseInline(const QString &text);
};

} // namespace quelvar
