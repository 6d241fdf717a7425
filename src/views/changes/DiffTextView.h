#pragma once

#include "views/changes/DiffLineTable.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

class QMenu;
class QTextLayout;

namespace quelvar {

// A file's diff lines as one read-only, selectable text in the 11 px
// monospaced font: one line per diff line, never wrapped, coloured by kind
// with the background across the whole line. The widget is as large as its
// text (its parents scroll it) and paints only the exposed lines.
//
// Selection by mouse (drag, Shift+click, double-click for a word) and by
// keyboard (Shift with the arrows, Home, End; Ctrl+A), Ctrl+C copies. Each
// change of the selection is reported as a `DiffSelection`, or none when it
// becomes empty. The context menu adds "Comment on Selection…" and "Revert
// This Hunk" to the standard items.
class DiffTextView : public QWidget {
    Q_OBJECT
public:
    using SelectionHandler = std::function<void(const std::optional<DiffSelection> &)>;
    // The header of the hunk and its lines after the header, as shown.
    using RevertHunkHandler = std::function<void(const QString &header, const QStringList &lines)>;

    static constexpr int insetH = 6;
    static constexpr int insetV = 2;

    explicit DiffTextView(QWidget *parent = nullptr);
    ~DiffTextView() override;

    // Shows `lines`. Lines with the texts already shown change nothing: the
    // selection stays. Other lines rebuild the text and drop the selection.
    void setLines(const std::vector<DiffLine> &lines);
    const DiffLineTable &table() const { return m_table; }

    // A token different from the last one removes the selection.
    void setClearToken(int token);

    void setOnSelectionChange(SelectionHandler handler) { m_onSelectionChange = std::move(handler); }
    void setOnCommentRequest(std::function<void()> handler) { m_onCommentRequest = std::move(handler); }
    // An empty handler offers no hunk revert.
    void setOnRevertHunk(RevertHunkHandler handler) { m_onRevertHunk = std::move(handler); }
    // A disabled "Revert This Hunk" is still listed, greyed.
    void setRevertHunkEnabled(bool enabled) { m_revertHunkEnabled = enabled; }

    // The selected range [start, end) in positions of the display text.
    std::pair<int, int> selectedRange() const;
    QString selectedText() const;
    void setSelection(int anchor, int cursor);
    void selectAll();
    void clearSelection();
    void copy() const;
    // The selection as reported to the handler; none when nothing is selected.
    std::optional<DiffSelection> currentSelection() const;

    // Geometry in the widget's coordinates.
    int lineHeight() const { return m_lineHeight; }
    QRectF lineRect(int line) const;
    QPointF pointOf(int position) const;
    int positionAt(const QPointF &point) const;
    QRectF selectionRect() const;
    // The tooltip of the line at `point`: its direction-control warning, or "".
    QString toolTipAt(const QPointF &point) const;

    // The context menu for a click at `point` (the caller owns it).
    QMenu *createContextMenu(const QPointF &point);
    // The context menu asked for from the keyboard (the Menu key, Shift+F10):
    // at the caret, the selection's moving end, brought into view, under its
    // line. Once at a time.
    void openMenuAtCaret();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QTextLayout &layoutOf(int line) const;
    int shownLength(int line) const { return m_table.lineLength(line) - 1; }
    qreal xOf(int line, int column) const;
    void measure();
    void moveCursor(int position, bool extend);
    void selectionChanged();
    void revealCursor();
    int verticalMove(int position, int lines) const;

    DiffLineTable m_table;
    std::vector<float> m_widths;
    qreal m_textWidth = 0;
    int m_lineHeight = 14;
    int m_anchor = 0;
    int m_cursor = 0;
    bool m_dragging = false;
    int m_clearToken = 0;
    std::optional<std::pair<int, int>> m_reported;
    std::optional<int> m_pendingRevertLine;
    SelectionHandler m_onSelectionChange;
    std::function<void()> m_onCommentRequest;
    RevertHunkHandler m_onRevertHunk;
    bool m_revertHunkEnabled = true;
    mutable std::unordered_map<int, std::unique_ptr<QTextLayout>> m_layouts;
    QPointer<QMenu> m_keyboardMenu;
};

} // namespace quelvar
