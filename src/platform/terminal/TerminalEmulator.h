#pragma once

#include <QByteArray>
#include <QObject>
#include <QPoint>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <vector>

struct VTerm;
struct VTermState;

namespace quelvar {

// An opaque colour as 0xFFRRGGBB (the layout of TerminalRgb).
using TerminalRgb = quint32;

constexpr TerminalRgb terminalRgb(int red, int green, int blue)
{
    return 0xFF000000u | (quint32(red & 0xFF) << 16) | (quint32(green & 0xFF) << 8) | quint32(blue & 0xFF);
}

enum class TerminalUnderline : quint8 { none, single, doubled, curly };
enum class TerminalCursorShape : quint8 { block, underline, bar };
enum class TerminalMouseMode : quint8 { none, click, drag, move };

// One cell of the screen or of the scrollback, with its colours resolved.
struct TerminalCell {
    std::array<char32_t, 6> chars{}; // the base character and its combining marks
    quint8 charCount = 0;            // 0 for an empty cell and for the right half of a wide one
    quint8 width = 1;                // 2: the left half of a wide character; 0: its right half
    bool bold = false;
    bool italic = false;
    bool strike = false;
    bool reverse = false;
    TerminalUnderline underline = TerminalUnderline::none;
    TerminalRgb foreground = 0;
    TerminalRgb background = 0;
    bool defaultForeground = true; // the colour follows the terminal's default
    bool defaultBackground = true;

    QString text() const;
    bool sameLook(const TerminalCell &other) const;
};

// A terminal screen emulated by libvterm: the program's output goes in, cells
// with their attributes and colours come out, keys and pastes become the bytes
// the program expects. libvterm parses and keeps the terminal's state; the
// cells live in a store of this class, whose scrolling moves row indices
// rather than cells, so a flood of output costs what its glyphs cost.
//
// Lines are numbered from the top of the screen (0 .. rows-1); the scrollback
// is numbered upwards from -1 (the line just above the screen) to
// -scrollbackSize(). The scrollback keeps the last 10,000 lines pushed off the
// main screen, compactly; the alternate screen adds nothing to it.
class TerminalEmulator : public QObject {
    Q_OBJECT
public:
    static constexpr int scrollbackLimit = 10000;

    TerminalEmulator(int rows, int columns, QObject *parent = nullptr);
    ~TerminalEmulator() override;

    // Where the bytes the terminal sends to the program go (keys, pastes and
    // replies to the program's queries).
    void setOutput(std::function<void(const char *, size_t)> output);

    // Feeds output of the program. Emits changed() once when anything changed.
    void write(const char *bytes, size_t length);
    void write(const QByteArray &bytes) { write(bytes.constData(), static_cast<size_t>(bytes.size())); }

    void resize(int rows, int columns);
    int rows() const { return m_rows; }
    int columns() const { return m_columns; }

    TerminalCell cell(int line, int column) const;
    // The cells of one line, `columns()` of them.
    void lineCells(int line, std::vector<TerminalCell> &out) const;
    // The text of a line, wide characters once, trailing blanks removed.
    QString lineText(int line) const;
    int scrollbackSize() const;

    // Rows of the screen changed since the last call, in order.
    std::vector<int> takeDamage();

    QPoint cursor() const { return m_cursor; } // x = column, y = row
    bool cursorVisible() const { return m_cursorVisible; }
    bool cursorBlinks() const { return m_cursorBlink; }
    TerminalCursorShape cursorShape() const { return m_cursorShape; }
    bool alternateScreen() const { return m_altScreen; }
    TerminalMouseMode mouseMode() const { return m_mouseMode; }

    // Default colours and the 16-colour palette. Cells in the default colours
    // and in palette colours follow a later change.
    void setColors(TerminalRgb foreground, TerminalRgb background, const std::array<TerminalRgb, 16> &palette);
    TerminalRgb defaultForeground() const { return m_foreground; }
    TerminalRgb defaultBackground() const { return m_background; }
    // Any of the 256 indexed colours, resolved against the palette.
    TerminalRgb indexedColor(int index) const;

    // Input. key() takes a Qt key code with its modifiers and text; false when
    // the key means nothing to a terminal.
    bool key(int qtKey, Qt::KeyboardModifiers modifiers, const QString &text);
    // Pasted text: line feeds become carriage returns, inside bracketed-paste
    // marks when the program asked for them.
    void paste(const QString &text);
    // A text typed as it stands (committed input-method text).
    void type(const QString &text);
    // Mouse events for a program that asked for them. button: 1 left, 2
    // middle, 3 right, 4 and 5 the wheel; 0 for a move alone.
    void mouse(int row, int column, int button, bool pressed, Qt::KeyboardModifiers modifiers);

signals:
    void changed();
    void bell();

private:
    struct Store;
    friend struct TerminalEmulatorCallbacks;

    void damageRow(int row)
    {
        if (row >= 0 && row < m_rows)
            m_dirty[static_cast<size_t>(row)] = true;
        m_changed = true;
    }
    void damageRows(int first, int last);
    // The 256 indexed colours as the palette resolves them now.
    void resolveIndexedColors();

    VTerm *m_vt = nullptr;
    VTermState *m_state = nullptr;
    std::unique_ptr<Store> m_store;
    int m_rows;
    int m_columns;
    std::function<void(const char *, size_t)> m_output;
    std::vector<char> m_dirty;
    bool m_changed = false;
    QPoint m_cursor;
    bool m_cursorVisible = true;
    bool m_cursorBlink = false;
    TerminalCursorShape m_cursorShape = TerminalCursorShape::block;
    bool m_altScreen = false;
    TerminalMouseMode m_mouseMode = TerminalMouseMode::none;
    TerminalRgb m_foreground;
    TerminalRgb m_background;
    std::array<TerminalRgb, 256> m_indexed{};
};

} // namespace quelvar
