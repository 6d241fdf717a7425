#pragma once

#include "views/transcript/SourceSyntax.h"

#include "views/components/LazyColouredTextView.h"

#include <memory>
#include <optional>
#include <vector>

namespace quelvar {

// The numbered source text of a previewed file: read-only and selectable
// (a copy takes the gutter too), unwrapped, in the 12 px monospaced font.
// Colours and tints are laid on the lines as they come into view, so a
// large file costs no more than its visible lines.
class SourceTextView : public LazyColouredTextView {
    Q_OBJECT
public:
    static constexpr int fontSize = 12;
    static constexpr int insetH = 18;
    static constexpr int insetV = 14;

    explicit SourceTextView(QWidget *parent = nullptr);
    ~SourceTextView() override;

    // Shows `text` (only when it differs from the shown one), then scrolls
    // to `focusedLine` as applyFocus() says. `prepared`, when given, is a
    // document from prepareDocument() holding text.colored.text.
    void setSource(SourceSyntax::FileText text, std::optional<qint64> focusedLine,
                   std::shared_ptr<QTextDocument> prepared = {});

    // A plain-text document of `text` for setSource(), made on any thread
    // and handed to the GUI thread: filling a document with a large text is
    // the slow part of showing it.
    static std::shared_ptr<QTextDocument> prepareDocument(const QString &text);
    const SourceSyntax::FileText &fileText() const { return m_text; }

    // Scrolls (queued) so that `line` is in view when it differs from the
    // line last scrolled to; none forgets that line.
    void applyFocus(std::optional<qint64> line);
    std::optional<qint64> lastFocusedLine() const { return m_lastFocusedLine; }

protected:
    void paintEvent(QPaintEvent *event) override;
    QList<QTextLayout::FormatRange> formatsFor(const QTextBlock &block) const override;

private:
    void paintTints();
    void scrollToLine(qint64 line);

    SourceSyntax::FileText m_text;
    std::optional<qint64> m_lastFocusedLine;
    // The shown document when it came prepared.
    std::shared_ptr<QTextDocument> m_prepared;
};

} // namespace quelvar
