#pragma once

#include "platform/terminal/Terminal.h"
#include "theme/Theme.h"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QPoint>
#include <QRawFont>
#include <QTimer>

#include <array>
#include <optional>
#include <vector>

class QPainter;

namespace quelvar {

// Draws a terminal's cells and types into it: a shell started in a folder,
// with scrollback, selection and the keyboard of a terminal.
//
// While it has the focus the view takes every key, Ctrl+letters and
// Alt+letters included, except Ctrl+Shift+C (copy), Ctrl+Shift+V (paste),
// Ctrl+Tab and Ctrl+Shift+Tab (move the focus out), the application's other
// Ctrl+Shift shortcuts and Ctrl+` (the terminal toggle). Discarding the view
// hangs up its shell (killed 1.5 s later if it is still there).
class TerminalView : public QAbstractScrollArea {
    Q_OBJECT
public:
    // Starts the user's shell in `folder` at once.
    explicit TerminalView(const QString &folder, QWidget *parent = nullptr);
    ~TerminalView() override;

    // Default colours and palette for the scheme; recolours the running
    // terminal.
    void applyColors(ColorScheme scheme);

    Terminal &terminal() { return *m_terminal; }
    QSizeF cellSize() const { return m_cell; }
    // Lines scrolled back from the bottom (0: the live screen).
    int scrollOffset() const { return m_offset; }
    void scrollToBottom();
    // The selected text, lines joined by "\n".
    QString selectedText() const;
    // Selects from one cell to another (line numbers as in TerminalEmulator).
    void select(QPoint fromCell, QPoint toCell);
    // "[Process exited with status N]" once the shell has ended, else empty.
    QString exitMessage() const { return m_exitMessage; }
    // The line number and column of a point in the viewport.
    QPoint cellAt(QPointF viewportPos) const;
    // Output arrived that the view has not taken into its next paint yet
    // (its scroll bar, the rows to repaint): the flush waits for the frame.
    bool repaintPending() const { return m_repaint.isActive(); }

    // Default colours of each scheme.
    static TerminalRgb darkBackground() { return terminalRgb(0x1A, 0x1A, 0x1A); }
    static TerminalRgb darkForeground() { return terminalRgb(0xEB, 0xEB, 0xEB); }

signals:
    // The shell has ended; `message` is what the view shows.
    void finished(const QString &message);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    bool ownsShortcut(const QKeyEvent *event) const;
    bool programTakesMouse(Qt::KeyboardModifiers modifiers) const;
    void screenChanged();
    void flushRepaint();
    void updateScrollBar();
    void updateSize();
    void setOffset(int offset);
    void paste(const QString &text);
    void copySelectionTo(int mode);
    void selectWord(QPoint cell);
    void selectLine(QPoint cell);
    bool selected(int line, int column) const;
    int mouseButton(Qt::MouseButton button) const;

    // One face of the font (regular, bold, italic, bold italic) with the
    // glyphs of the printable ASCII characters looked up once, so runs of
    // them are drawn from those glyphs without laying text out.
    struct Face {
        QFont font;
        QRawFont raw;
        std::array<quint32, 128> glyphs{}; // 0: not in the face
    };
    const Face &face(bool bold, bool italic) const { return m_faces[(bold ? 1 : 0) + (italic ? 2 : 0)]; }
    // Draws the characters of cells [from, to) at their columns, or returns
    // false (drawing nothing) when one of them is not a plain ASCII glyph of
    // the face.
    bool drawGlyphs(QPainter &painter, const std::vector<TerminalCell> &cells, int from, int to, qreal baseline,
                    const Face &face);

    Terminal *m_terminal;
    QFont m_font;
    std::array<Face, 4> m_faces;
    std::vector<quint32> m_glyphIndexes;
    std::vector<QPointF> m_glyphPositions;
    QSizeF m_cell;
    int m_offset = 0;
    QTimer m_repaint;
    QElapsedTimer m_lastRepaint;
    // How long the last paint took, in milliseconds.
    qint64 m_lastPaintMs = 0;
    bool m_repaintAll = false;
    int m_lastScrollback = 0;
    bool m_updatingBar = false;
    // Selection: anchor and end cells (x = column, y = line); none when equal
    // and not active.
    std::optional<QPoint> m_anchor;
    QPoint m_end;
    bool m_selecting = false;
    bool m_mouseToProgram = false;
    QElapsedTimer m_lastDoubleClick;
    QString m_exitMessage;
};

} // namespace quelvar
