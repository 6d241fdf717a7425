#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace quelvar {

class ProsePages;

// A character range of a prose view's text, in UTF-16 units.
struct TextRange {
    int start = 0;
    int end = 0;
    bool isEmpty() const { return end <= start; }
    friend bool operator==(const TextRange &, const TextRange &) = default;
};

// A light, read-only, selectable view of one rich text document: one prose
// piece of a transcript bubble. It paints the document itself (no editor
// widget per piece), sizes itself to its content, and takes part in the
// selection that one drag can spread over many prose views
// (UnifiedTextSelection). A long document is laid out a page at a time
// (ProsePages): its height is estimated until every page is measured, which
// happens a few pages per pass of the event loop.
class ProseView : public QWidget {
    Q_OBJECT
public:
    explicit ProseView(QWidget *parent = nullptr);
    ~ProseView() override;

    // Shows `document`. The same object given again changes nothing; a
    // document with equal content keeps the current one and its measured
    // heights; any other empties the height cache and relays out. Documents
    // may be shared between views (they come from a cache): the view lays
    // them out at its own width but never edits them.
    void setDocument(std::shared_ptr<QTextDocument> document);
    QTextDocument *document() const { return m_document.get(); }
    // The shown document's owner changed its text from position `from` on:
    // the measured sizes go, and a selection that ends before `from` stays.
    void documentEdited(int from);

    // The link handler: true means the click was handled. Unhandled links
    // leave the application through ExternalLinks (http, https, mailto).
    std::function<bool(const QString &)> onLink;

    // When set, the view always takes this width.
    void setIdealWidth(std::optional<qreal> width);
    // The widest the view grows when it has no ideal width.
    void setMaximumProseWidth(std::optional<qreal> width);

    // The laid-out height at `width`, cached per half pixel of width.
    int heightAt(qreal width) const;
    // The size of the text without wrapping (its longest line), or wrapped
    // at `limit` when one is given.
    QSize naturalSize(std::optional<qreal> limit = std::nullopt) const;
    // How often this view laid its text out to measure it.
    int measureCount() const { return m_measureCount; }
    // Whether the text is shown in pages, how many pages were laid out so
    // far, and whether its height at the width it has is still an estimate.
    bool isPaged() const;
    int pageLayoutCount() const;
    bool isEstimating() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

    // The text as plain text and its length in UTF-16 units.
    QString plainText() const;
    int textLength() const;
    QString textIn(TextRange range) const;

    // The view's own selection.
    TextRange selection() const;
    void setSelection(int anchor, int position);
    QString selectedText() const { return textIn(selection()); }
    // The part covered by a selection that started in another view, drawn
    // as a highlight.
    TextRange span() const { return m_span; }
    void setSpan(TextRange range);

    // The insertion index under a point of this view.
    int positionAt(QPointF point) const;
    // The link address under a point, empty when there is none.
    QString linkAt(QPointF point) const;

    // A drag selection started in this view is under way.
    bool isDragging() const { return m_dragging; }

    // Copies the combined selection of the window when several views share
    // it, else this view's selection, as plain text.
    void copy();

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    bool event(QEvent *event) override;

private:
    void layOutAt(qreal width) const;
    ProsePages *pages() const;
    void measureRest();
    void followPages(qreal width);
    void textChanged(std::optional<int> from = std::nullopt);
    void autoScroll(QPoint globalPos);
    void offerPrimarySelection();

    // What a double click (a word) or a triple click (a paragraph) selects,
    // and what a drag that goes on from it extends the selection by.
    enum class Unit { character, word, paragraph };
    TextRange unitAt(Unit unit, int index) const;
    void selectUnit(Unit unit, int index);
    void extendByUnit(int index);

    std::shared_ptr<QTextDocument> m_document;
    std::shared_ptr<QTextDocument> m_lastSet;
    std::optional<qreal> m_idealWidth;
    std::optional<qreal> m_maximumWidth;
    mutable QHash<int, int> m_heights;
    mutable std::optional<QSizeF> m_natural;
    mutable int m_measureCount = 0;
    mutable std::unique_ptr<ProsePages> m_pages;
    mutable QSet<int> m_estimated; // keys of m_heights that are estimates
    mutable QTimer m_measuring;

    int m_anchor = 0;
    int m_position = 0;
    TextRange m_span;
    bool m_dragging = false;
    // The word or paragraph the last double or triple click selected, while
    // the button that made it is down.
    Unit m_unit = Unit::character;
    TextRange m_unitRange;
    // When and where the last double click was, which a third click nearby
    // and soon after makes a triple click.
    QElapsedTimer m_sinceDoubleClick;
    QPointF m_doubleClickAt;
    bool m_registered = false;
    QString m_pressedLink;
};

} // namespace quelvar
