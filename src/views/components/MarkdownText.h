#pragma once

#include "views/components/MarkdownParser.h"
#include "views/components/ProseStyle.h"

#include <QList>
#include <QString>
#include <QTextDocument>
#include <QWidget>

#include <functional>
#include <memory>

class QVBoxLayout;

namespace quelvar {

// Markdown shown as a column of selectable prose pieces and fenced code
// blocks. Each piece is keyed by its position ("prose-N", "code-N"): a piece
// whose key remains keeps its widget when the text changes, so earlier
// pieces, and a selection in them, survive a streamed update.
class MarkdownText : public QWidget {
    Q_OBJECT
public:
    struct Segment {
        QString id;
        // Prose pieces: the rendered run of blocks.
        std::shared_ptr<QTextDocument> prose;
        // Code pieces: the code block.
        std::optional<MarkdownBlock> code;
    };

    explicit MarkdownText(QWidget *parent = nullptr);

    void setText(const QString &text);
    const QString &text() const { return m_text; }
    void setProseStyle(const ProseStyle &style);
    // When set, prose pieces take the whole prose width; otherwise each is
    // as wide as its longest line, up to the prose width.
    void setFillsAvailableWidth(bool fills);
    void setProseWidth(qreal width);

    // Asked first about a clicked link; true means it was handled (the
    // transcript opens a file of the session this way). Unhandled links
    // leave the application only as http, https or mailto.
    std::function<bool(const QString &)> onCodeReference;

    // The pieces of `text` in order.
    static QList<Segment> segments(const QString &text, const ProseStyle &style);

    // A piece before rendering: a run of prose blocks, or one code block.
    struct Piece {
        QString id;
        QList<MarkdownBlock> prose;
        std::optional<MarkdownBlock> code;
    };
    static QList<Piece> pieces(QStringView text);

    // The shown pieces' ids and widgets, in order.
    QStringList segmentIds() const;
    QWidget *segmentWidget(const QString &id) const;

protected:
    void changeEvent(QEvent *event) override;

private:
    struct Shown;
    void rebuild();
    QWidget *makeWidget(const Piece &piece);
    void configure(QWidget *widget);
    void render(Shown &shown, const Piece &piece);

    QVBoxLayout *m_layout;
    QString m_text;
    ProseStyle m_style = ProseStyle::body();
    bool m_fills = false;
    qreal m_proseWidth = defaultTranscriptProseWidth;
    struct Shown {
        QString id;
        QWidget *widget;
        // Code pieces: the block the widget shows.
        std::optional<MarkdownBlock> code;
        // Prose pieces: the blocks shown, in the style and scheme they were
        // rendered for.
        QList<MarkdownBlock> prose;
        ProseStyle style;
        ColorScheme scheme = ColorScheme::light;
        // A piece whose text changed while shown (a streamed reply) renders
        // into a document of its own, brought up to date from its first
        // changed block on; `starts` is where each block begins in it.
        std::shared_ptr<QTextDocument> own;
        QList<int> starts;
    };
    QList<Shown> m_shown;
};

} // namespace quelvar
