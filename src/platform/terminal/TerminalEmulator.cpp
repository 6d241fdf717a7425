/*
 * Turns a byte stream into a screen of styled cells by letting libvterm parse it and keeping the
 * cells in a store of its own. Bytes enter through write(); libvterm then calls the static
 * callbacks, which change the store and mark rows dirty, and write() emits changed() once at the
 * end. A reader collects the rows with takeDamage() and converts them with lineCells(). Keys,
 * pastes and mouse events go the other way, to the function given to setOutput(). Callbacks index
 * the store and the dirty flags, so the constructor sizes both before it registers them.
 */
#include "platform/terminal/TerminalEmulator.h"

#include <vterm.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <numeric>

namespace quelvar {

namespace {

// Lies above the last Unicode code point, 0x10FFFF, so it cannot be mistaken for a character.
constexpr uint32_t wideContinuation = 0xFFFFFFFFu;

// Takes a direct colour only. An indexed one keeps its index in the same union, so it has to be
// converted to RGB before it comes here.
TerminalRgb rgbOf(const VTermColor &c)
{
    return terminalRgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

// The casts keep the low byte of each shift: 0x123456 gives red 0x12, green 0x34 and blue 0x56.
VTermColor vtermColor(TerminalRgb rgb)
{
    VTermColor c;
    vterm_color_rgb(&c, static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb));
    return c;
}

VTermModifier vtermModifiers(Qt::KeyboardModifiers m)
{
    int mod = VTERM_MOD_NONE;
    if (m & Qt::ShiftModifier)
        mod |= VTERM_MOD_SHIFT;
    if (m & Qt::AltModifier)
        mod |= VTERM_MOD_ALT;
    if (m & Qt::ControlModifier)
        mod |= VTERM_MOD_CTRL;
    return static_cast<VTermModifier>(mod);
}

// Maps a Qt key to libvterm's key, trying the keypad meanings first. Keypad keys without one, such
// as the arrows, fall through to the ordinary table. VTERM_KEY_NONE tells key() to treat the press
// as a character instead.
VTermKey specialKey(int key, bool keypad)
{
    if (keypad) {
        // Both ranges are consecutive, so the digit is an offset: Key_7 becomes VTERM_KEY_KP_0 +
        // 7.
        if (key >= Qt::Key_0 && key <= Qt::Key_9)
            return static_cast<VTermKey>(VTERM_KEY_KP_0 + (key - Qt::Key_0));
        switch (key) {
        case Qt::Key_Asterisk: return VTERM_KEY_KP_MULT;
        case Qt::Key_Plus: return VTERM_KEY_KP_PLUS;
        case Qt::Key_Comma: return VTERM_KEY_KP_COMMA;
        case Qt::Key_Minus: return VTERM_KEY_KP_MINUS;
        case Qt::Key_Period: return VTERM_KEY_KP_PERIOD;
        case Qt::Key_Slash: return VTERM_KEY_KP_DIVIDE;
        case Qt::Key_Enter: return VTERM_KEY_KP_ENTER;
        case Qt::Key_Equal: return VTERM_KEY_KP_EQUAL;
        default: break;
        }
    }
    // Function keys count from 1: F5 is four past Key_F1 and gives VTERM_KEY_FUNCTION(5).
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return static_cast<VTermKey>(VTERM_KEY_FUNCTION(1 + key - Qt::Key_F1));
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return VTERM_KEY_ENTER;
    // Backtab is Tab with Shift held; key() adds the Shift modifier that this mapping loses.
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return VTERM_KEY_TAB;
    case Qt::Key_Backspace: return VTERM_KEY_BACKSPACE;
    case Qt::Key_Escape: return VTERM_KEY_ESCAPE;
    case Qt::Key_Up: return VTERM_KEY_UP;
    case Qt::Key_Down: return VTERM_KEY_DOWN;
    case Qt::Key_Left: return VTERM_KEY_LEFT;
    case Qt::Key_Right: return VTERM_KEY_RIGHT;
    case Qt::Key_Insert: return VTERM_KEY_INS;
    case Qt::Key_Delete: return VTERM_KEY_DEL;
    case Qt::Key_Home: return VTERM_KEY_HOME;
    case Qt::Key_End: return VTERM_KEY_END;
    case Qt::Key_PageUp: return VTERM_KEY_PAGEUP;
    case Qt::Key_PageDown: return VTERM_KEY_PAGEDOWN;
    default: return VTERM_KEY_NONE;
    }
}

// The look a cell was written with: its colours as libvterm gives them
// (indexed, direct or the default, resolved only when read, so a new palette
// or default colour applies to what is shown), and its attributes.
struct Pen {
    quint32 foreground = 0; // the four bytes of a VTermColor, unused ones zero
    quint32 background = 0;
    quint16 bits = 0;

    // The first six values are masks for has() and set(), while the two shifts are positions of
    // small numbers. Underline style 2 is stored as 2 << 6 = 128, in bits 6 and 7; the font takes
    // bits 8 to 11.
    enum : quint16 {
        bold = 1,
        italic = 2,
        blink = 4,
        reverse = 8,
        strike = 16,
        protectedCell = 32,
        underlineShift = 6, // two bits
        fontShift = 8,      // four bits
    };

    bool has(quint16 bit) const { return bits & bit; }
    void set(quint16 bit, bool on) { bits = on ? (bits | bit) : (bits & ~bit); }
    int underline() const { return (bits >> underlineShift) & 3; }
    // What an erase leaves: the pen without the protection of a glyph.
    Pen erased() const { return Pen{foreground, background, static_cast<quint16>(bits & ~protectedCell)}; }

    // Compares the packed colours as plain integers, which works because packColor() zeroes the
    // bytes a colour does not use.
    friend bool operator==(const Pen &, const Pen &) = default;
};

// packColor() and unpackColor() copy the whole union into an integer and back, so the two sizes
// must agree.
static_assert(sizeof(VTermColor) == sizeof(quint32));

// Packs a colour so that equal colours give equal integers. An indexed colour uses fewer bytes
// than a direct one, and whatever lay in the others would make equal pens differ; hence the zeroed
// copy, filled field by field. The type byte goes along whole, with its flags for the default
// colours.
quint32 packColor(const VTermColor &c)
{
    VTermColor n;
    std::memset(&n, 0, sizeof n);
    n.type = c.type;
    if (VTERM_COLOR_IS_INDEXED(&c)) {
        n.indexed.idx = c.indexed.idx;
    } else {
        n.rgb.red = c.rgb.red;
        n.rgb.green = c.rgb.green;
        n.rgb.blue = c.rgb.blue;
    }
    quint32 packed;
    std::memcpy(&packed, &n, sizeof packed);
    return packed;
}

VTermColor unpackColor(quint32 packed)
{
    VTermColor c;
    std::memcpy(&c, &packed, sizeof c);
    return c;
}

// The default flag is part of the type byte and so survives packing. It marks the role of the
// colour, not its value: an explicit colour that happens to equal the default is not a default.
bool isDefaultForeground(quint32 packed)
{
    const VTermColor c = unpackColor(packed);
    return VTERM_COLOR_IS_DEFAULT_FG(&c);
}

bool isDefaultBackground(quint32 packed)
{
    const VTermColor c = unpackColor(packed);
    return VTERM_COLOR_IS_DEFAULT_BG(&c);
}

// One cell of the store. chars[0] is 0 for a blank cell and wideContinuation
// for the right half of a wide character; fewer than the most characters end
// with a 0.
struct Cell {
    std::array<char32_t, VTERM_MAX_CHARS_PER_CELL> chars{};
    Pen pen;
};

Cell blankCell(const Pen &pen)
{
    return Cell{{}, pen};
}

// A blank cell that a line pushed to the scrollback may leave out at its end.
bool trailingBlank(const Cell &c)
{
    // unpack() gives left-out cells the default look, so a cell must stay if it shows something
    // without a character: a background of its own, reverse video or an underline.
    return c.chars[0] == 0 && isDefaultBackground(c.pen.background)
           && !c.pen.has(Pen::reverse) && c.pen.underline() == 0;
}

// One screen's cells. Screen rows map to line slots, so scrolling rotates
// the map and blanks the slots that come in, without moving a cell. A slot
// stores its cells up to `used`; the rest of the line is blank in `fill`, so
// blanking a line costs nothing however wide it is.
struct Buffer {
    int rows = 0;
    int columns = 0;
    // Laid out by slot, not by screen row. Cells at or past the slot's `used` count may be
    // leftovers from earlier content, so check usedOf() before reading through line().
    std::vector<Cell> cells;
    // Stays a permutation of 0 to rows - 1: reset() numbers it in order and scrolling only rotates
    // it. Two rows sharing a slot would overwrite each other.
    std::vector<int> order; // screen row -> slot
    std::vector<int> used;  // per slot
    std::vector<Pen> fill;  // per slot

    // With `used` at 0, each line is read from its fill alone until something is written to it.
    void reset(int r, int c, const Pen &pen)
    {
        rows = r;
        columns = c;
        cells.assign(static_cast<size_t>(r) * static_cast<size_t>(c), blankCell(pen));
        order.resize(static_cast<size_t>(r));
        std::iota(order.begin(), order.end(), 0);
        used.assign(static_cast<size_t>(r), 0);
        fill.assign(static_cast<size_t>(r), pen);
    }

    // The row is not checked; callers keep it within 0 to rows - 1.
    int slot(int row) const { return order[static_cast<size_t>(row)]; }
    Cell *line(int row) { return cells.data() + static_cast<size_t>(slot(row)) * static_cast<size_t>(columns); }
    const Cell *line(int row) const
    {
        return cells.data() + static_cast<size_t>(slot(row)) * static_cast<size_t>(columns);
    }
    int usedOf(int row) const { return used[static_cast<size_t>(slot(row))]; }
    const Pen &fillOf(int row) const { return fill[static_cast<size_t>(slot(row))]; }

    Cell at(int row, int column) const
    {
        return column < usedOf(row) ? line(row)[column] : blankCell(fillOf(row));
    }

    // Stores the cells of a row up to `end`, blank in its fill.
    Cell *materialize(int row, int end)
    {
        const auto s = static_cast<size_t>(slot(row));
        Cell *cells = line(row);
        // With 3 cells stored and `end` 10, columns 3 to 9 are written and the count becomes 10;
        // with `end` at or below the count nothing changes. Code that writes into the middle of a
        // line calls this first, as a gap would expose leftover cells. `end` must not pass the
        // buffer's width.
        for (int c = used[s]; c < end; ++c)
            cells[c] = blankCell(fill[s]);
        used[s] = std::max(used[s], end);
        return cells;
    }

    // Blanks a row from `from` to its end in `pen`.
    void blankFrom(int row, int from, const Pen &pen)
    {
        const auto s = static_cast<size_t>(slot(row));
        // The fill is about to change, so blanks that lie before `from` and exist only as the old
        // fill must be stored first. With 5 cells stored and `from` 20, columns 5 to 19 are
        // written in the old look, then the new fill applies from column 20. When `from` is 0 no
        // cell is touched.
        if (used[s] < from && fill[s] != pen)
            materialize(row, from);
        used[s] = std::min(used[s], from);
        fill[s] = pen;
    }

    // Looks at characters only, so a row of coloured blanks counts as blank. Cells past the stored
    // ones need no look, since a fill has no character.
    bool rowIsBlank(int row) const
    {
        const Cell *cells = line(row);
        for (int c = 0, n = usedOf(row); c < n; ++c) {
            if (cells[c].chars[0] != 0)
                return false;
        }
        return true;
    }

    // A new size: the top-left part is kept, new cells are blank in `pen`.
    void resize(int r, int c, const Pen &pen)
    {
        Buffer next;
        next.reset(r, c, pen);
        // Rows are copied in screen order, so the new buffer starts with an unrotated map. When
        // the width grows, a row whose fill differs from `pen` is stored to its old width first:
        // going from 80 to 100 columns, its blanks up to column 79 keep their colour and the new
        // fill covers 80 to 99. When it shrinks, the old fill still describes the rest of the row.
        for (int row = 0; row < std::min(r, rows); ++row) {
            if (c > columns && fillOf(row) != pen)
                materialize(row, columns);
            const int keep = std::min(usedOf(row), c);
            std::copy_n(line(row), keep, next.line(row));
            next.used[static_cast<size_t>(row)] = keep;
            next.fill[static_cast<size_t>(row)] = c > columns ? pen : fillOf(row);
        }
        *this = std::move(next);
    }
};

// One run of cells with the same look in a stored line.
struct StoredRun {
    quint16 start = 0;
    Pen pen;
};

// A line pushed off the screen: its code points, how many belong to each
// cell, and the runs of equal look. Blank cells at the end are left out.
struct StoredLine {
    std::vector<char32_t> chars;
    // 0 for a blank cell, 1 for a plain character or the marker of a right half, more when
    // combining characters follow. The counts add up to the length of `chars`, which is how
    // unpack() finds where each cell begins.
    std::vector<quint8> counts;
    std::vector<StoredRun> runs;
};

} // namespace

// The state the callbacks write and lineCells() reads: both screens, the pen for coming output and
// the lines that scrolled away. Both buffers have the same size at all times, so switching screens
// is just a flag and the hidden one keeps its cells.
struct TerminalEmulator::Store {
    Buffer primary;
    Buffer alternate;
    bool alternateActive = false;
    bool globalReverse = false;
    Pen pen;
    Pen defaultPen; // the default colours, no attributes
    std::deque<StoredLine> scrollback;

    Buffer &current() { return alternateActive ? alternate : primary; }
    const Buffer &current() const { return alternateActive ? alternate : primary; }

    // Keeps a line of the main screen, reusing the oldest one's storage once
    // the scrollback is full.
    void push(const Buffer &buffer, int row)
    {
        const Cell *cells = buffer.line(row);
        const int used = buffer.usedOf(row);
        const Cell fillCell = blankCell(buffer.fillOf(row));
        // If the fill may be left out, the search for the last visible cell can start at the
        // stored ones. A fill that shows, such as a coloured background, makes the line count to
        // its full width.
        int end = trailingBlank(fillCell) ? used : buffer.columns;
        const auto cellAt = [&](int c) -> const Cell & { return c < used ? cells[c] : fillCell; };
        while (end > 0 && trailingBlank(cellAt(end - 1)))
            --end;

        StoredLine line;
        // The oldest line is moved out and refilled, so a full scrollback keeps its size and its
        // vectors' memory. `counts` needs no clearing because each of its entries is overwritten
        // below.
        if (scrollback.size() >= static_cast<size_t>(TerminalEmulator::scrollbackLimit)) {
            line = std::move(scrollback.front());
            scrollback.pop_front();
            line.chars.clear();
            line.runs.clear();
        }
        line.counts.resize(static_cast<size_t>(end));
        // Most cells hold one code point: room for one each, more if needed.
        line.chars.resize(static_cast<size_t>(end));
        size_t at = 0;
        const Pen *look = nullptr;
        for (int i = 0; i < end; ++i) {
            const Cell &c = cellAt(i);
            // A blank cell keeps no code point, the right half of a wide
            // character its marker, and most cells their one character.
            size_t n = 0;
            if (c.chars[0] == wideContinuation || (c.chars[0] != 0 && c.chars[1] == 0)) {
                n = 1;
                line.chars[at] = c.chars[0];
            } else if (c.chars[0] != 0) {
                // The first two code points are known to be set here, so the count goes on from
                // the third. At cell 10 of 80, with one code point in each cell before it, two
                // code points need 10 + 2 + 69 = 81 places, more than the 80 there are, and the
                // vector grows.
                n = 2;
                while (n < VTERM_MAX_CHARS_PER_CELL && c.chars[n])
                    ++n;
                // Keeps room for one code point in each cell still to come.
                if (at + n + static_cast<size_t>(end - i - 1) > line.chars.size())
                    line.chars.resize(at + n + static_cast<size_t>(end - i));
                std::copy_n(c.chars.begin(), n, line.chars.begin() + static_cast<std::ptrdiff_t>(at));
            }
            at += n;
            line.counts[static_cast<size_t>(i)] = static_cast<quint8>(n);
            // `look` points at the pen of the run's first cell, in the buffer or in fillCell; both
            // outlive the loop. The first cell always opens a run, which unpack() relies on.
            if (!look || *look != c.pen) {
                line.runs.push_back(StoredRun{static_cast<quint16>(i), c.pen});
                look = &c.pen;
            }
        }
        // Drops the places that blank cells did not use, so the length again equals the sum of the
        // counts.
        line.chars.resize(at);
        scrollback.push_back(std::move(line));
    }

    // Calls `out(column, cell)` for every cell of a stored line, the cells
    // past its end blank in the default colours.
    template <typename Out>
    void unpack(const StoredLine &line, int columns, Out out) const
    {
        // `at` and `run` only move forward, so the line is read in one pass. If the line was
        // stored wider than `columns`, its rest is not delivered, though the stored line keeps it.
        size_t at = 0;
        size_t run = 0;
        const auto used = static_cast<int>(line.counts.size());
        for (int i = 0; i < columns; ++i) {
            if (i >= used) {
                out(i, blankCell(defaultPen));
                continue;
            }
            // Starts zeroed for each cell, so the code points copied in are followed by the 0 that
            // readers stop at.
            Cell c;
            const quint8 n = line.counts[static_cast<size_t>(i)];
            for (quint8 k = 0; k < n; ++k)
                c.chars[k] = line.chars[at + k];
            at += n;
            while (run + 1 < line.runs.size() && line.runs[run + 1].start <= i)
                ++run;
            c.pen = line.runs[run].pen;
            out(i, c);
        }
    }
};

int TerminalEmulator::scrollbackSize() const
{
    return static_cast<int>(m_store->scrollback.size());
}

// The functions libvterm calls while it parses input, resets or resizes, with the emulator as
// their user pointer. They change the store and record damage but leave emitting changed() to
// write(), so a long slice of output leads to one signal. A result of 0 tells libvterm that the
// call was not handled.
struct TerminalEmulatorCallbacks {
    static TerminalEmulator *self(void *user) { return static_cast<TerminalEmulator *>(user); }

    static int putGlyph(VTermGlyphInfo *info, VTermPos pos, void *user)
    {
        TerminalEmulator *t = self(user);
        TerminalEmulator::Store &s = *t->m_store;
        Buffer &b = s.current();
        if (pos.row < 0 || pos.row >= b.rows || pos.col < 0 || pos.col >= b.columns)
            return 0;
        // A wide character in the last column is cut: at column 79 of 80 with width 2, `end` is 80
        // and no right half is written. A width below 1 still takes one cell.
        const int end = std::min(b.columns, pos.col + std::max(1, info->width));
        const auto slot = static_cast<size_t>(b.slot(pos.row));
        Cell *line = b.cells.data() + slot * static_cast<size_t>(b.columns);
        int &used = b.used[slot];
        // Output mostly appends to a line: a cell past the stored ones is
        // written once, not blanked first.
        for (int col = used; col < pos.col; ++col)
            line[col] = blankCell(b.fill[slot]);
        Cell &c = line[pos.col];
        // Only the 0 after the last code point is written; entries behind it may be left from an
        // earlier glyph. Code that reads `chars` must therefore stop at the first 0.
        c.chars[0] = info->chars[0];
        if (info->chars[0] == 0 || info->chars[1] == 0) {
            c.chars[1] = 0;
        } else {
            int i = 1;
            for (; i < VTERM_MAX_CHARS_PER_CELL && info->chars[i]; ++i)
                c.chars[static_cast<size_t>(i)] = info->chars[i];
            if (i < VTERM_MAX_CHARS_PER_CELL)
                c.chars[static_cast<size_t>(i)] = 0;
        }
        c.pen = s.pen;
        if (info->protected_cell)
            c.pen.set(Pen::protectedCell, true);
        // The right half gets just its marker, with the pen it already had or that of the fill.
        // Its further code points may be old, so test chars[0] for the marker before reading them.
        for (int col = pos.col + 1; col < end; ++col) {
            if (col >= used)
                line[col] = blankCell(b.fill[slot]);
            line[col].chars[0] = wideContinuation;
        }
        used = std::max(used, end);
        t->damageRow(pos.row);
        return 1;
    }

    static int moveCursor(VTermPos pos, VTermPos old, int, void *user)
    {
        TerminalEmulator *t = self(user);
        // The row the cursor leaves needs redrawing as much as the one it enters. The stored point
        // has the column as x and the row as y.
        t->damageRow(old.row);
        t->damageRow(pos.row);
        t->m_cursor = QPoint(pos.col, pos.row);
        return 1;
    }

    // Whole lines scroll by rotating the row map; anything narrower is left
    // to libvterm, which moves it with moveRect and erase.
    static int scrollRect(VTermRect rect, int downward, int rightward, void *user)
    {
        TerminalEmulator *t = self(user);
        TerminalEmulator::Store &s = *t->m_store;
        Buffer &b = s.current();
        if (rightward != 0 || rect.start_col != 0 || rect.end_col != b.columns)
            return 0;
        rect.start_row = std::max(rect.start_row, 0);
        rect.end_row = std::min(rect.end_row, b.rows);
        const int height = rect.end_row - rect.start_row;
        if (height <= 0)
            return 1;
        // Rows that come in take the current pen's colours, so scrolling under a coloured
        // background brings in coloured lines.
        const Pen blank = s.pen.erased();
        // Nothing of the region remains, so its rows are blanked where they are. The rotations
        // below need a distance smaller than the height.
        if (std::abs(downward) >= height) {
            for (int row = rect.start_row; row < rect.end_row; ++row)
                b.blankFrom(row, 0, blank);
        } else {
            auto first = b.order.begin() + rect.start_row;
            auto last = b.order.begin() + rect.end_row;
            if (downward > 0) {
                // Lines leaving the top of the main screen go to the scrollback.
                if (rect.start_row == 0 && !s.alternateActive) {
                    // Must come before the rotation, since push() finds a line by its screen row.
                    for (int row = 0; row < downward; ++row)
                        s.push(b, row);
                }
                // Positive `downward` moves the text up. For rows 0 to 23 and a distance of 1, the
                // slot of row 1 becomes row 0, and the slot that was row 0 arrives at row 23,
                // where it is blanked for reuse.
                std::rotate(first, first + downward, last);
                for (int row = rect.end_row - downward; row < rect.end_row; ++row)
                    b.blankFrom(row, 0, blank);
            } else {
                // Here `downward` is negative and the text moves down. With -1 the last slot of
                // the region comes to its first row and is blanked there.
                std::rotate(first, last + downward, last);
                for (int row = rect.start_row; row < rect.start_row - downward; ++row)
                    b.blankFrom(row, 0, blank);
            }
        }
        t->damageRows(rect.start_row, rect.end_row - 1);
        return 1;
    }

    static int moveRect(VTermRect dest, VTermRect src, void *user)
    {
        TerminalEmulator *t = self(user);
        Buffer &b = t->m_store->current();
        const int columns = src.end_col - src.start_col;
        // Source and destination may overlap, so the cells are copied out before any row is
        // written. Source rows are stored up to the rectangle's right edge first, because blanks
        // held only as a fill could not be copied from the line. Both rectangles must have the
        // same size, as `from` advances by the width of the source.
        std::vector<Cell> moved;
        moved.reserve(static_cast<size_t>((src.end_row - src.start_row) * columns));
        for (int row = src.start_row; row < src.end_row; ++row) {
            const Cell *line = b.materialize(row, src.end_col);
            moved.insert(moved.end(), line + src.start_col, line + src.end_col);
        }
        auto from = moved.cbegin();
        for (int row = dest.start_row; row < dest.end_row; ++row, from += columns)
            std::copy_n(from, columns, b.materialize(row, dest.end_col) + dest.start_col);
        t->damageRows(dest.start_row, dest.end_row - 1);
        return 1;
    }

    static int erase(VTermRect rect, int selective, void *user)
    {
        TerminalEmulator *t = self(user);
        TerminalEmulator::Store &s = *t->m_store;
        Buffer &b = s.current();
        const Pen blank = s.pen.erased();
        const int from = std::max(rect.start_col, 0);
        const int to = std::min(rect.end_col, b.columns);
        if (from >= to)
            return 1;
        for (int row = std::max(rect.start_row, 0); row < std::min(rect.end_row, b.rows); ++row) {
            // An erase that reaches the right edge just shortens the stored part and sets the
            // fill. A selective one cannot take this way, because protection has to be checked
            // cell by cell.
            if (!selective && to == b.columns) {
                b.blankFrom(row, from, blank);
                continue;
            }
            // The cells behind the rectangle keep their look, so the row is stored up to `to` and
            // the erased cells are overwritten one at a time.
            Cell *line = b.materialize(row, to);
            for (int col = from; col < to; ++col) {
                if (!selective || !line[col].pen.has(Pen::protectedCell))
                    line[col] = blankCell(blank);
            }
        }
        t->damageRows(rect.start_row, rect.end_row - 1);
        return 1;
    }

    // Changes just the pen for coming glyphs and erases; cells already written carry their own
    // copy.
    static int setPenAttr(VTermAttr attr, VTermValue *value, void *user)
    {
        Pen &pen = self(user)->m_store->pen;
        switch (attr) {
        case VTERM_ATTR_BOLD: pen.set(Pen::bold, value->boolean); break;
        case VTERM_ATTR_ITALIC: pen.set(Pen::italic, value->boolean); break;
        case VTERM_ATTR_BLINK: pen.set(Pen::blink, value->boolean); break;
        case VTERM_ATTR_REVERSE: pen.set(Pen::reverse, value->boolean); break;
        case VTERM_ATTR_STRIKE: pen.set(Pen::strike, value->boolean); break;
        // The two bits are cleared before the new value goes in, since styles would otherwise mix:
        // 1 followed by 2 would read as 3.
        case VTERM_ATTR_UNDERLINE:
            pen.bits = static_cast<quint16>((pen.bits & ~(3 << Pen::underlineShift))
                                            | ((value->number & 3) << Pen::underlineShift));
            break;
        case VTERM_ATTR_FONT:
            pen.bits = static_cast<quint16>((pen.bits & ~(15 << Pen::fontShift)) | ((value->number & 15) << Pen::fontShift));
            break;
        // Kept packed and unresolved, so an indexed or default colour follows a later setColors().
        case VTERM_ATTR_FOREGROUND: pen.foreground = packColor(value->color); break;
        case VTERM_ATTR_BACKGROUND: pen.background = packColor(value->color); break;
        default: return 0;
        }
        return 1;
    }

    static int setProperty(VTermProp prop, VTermValue *value, void *user)
    {
        TerminalEmulator *t = self(user);
        switch (prop) {
        case VTERM_PROP_CURSORVISIBLE: t->m_cursorVisible = value->boolean; break;
        case VTERM_PROP_CURSORBLINK: t->m_cursorBlink = value->boolean; break;
        // Just the active buffer changes here, no cells are copied, so each row on show has to be
        // redrawn.
        case VTERM_PROP_ALTSCREEN:
            t->m_altScreen = value->boolean;
            t->m_store->alternateActive = value->boolean;
            t->damageRows(0, t->m_rows - 1);
            break;
        // Cells are not rewritten; lineCells() combines this flag with each cell's own reverse
        // bit, hence the damage to all rows.
        case VTERM_PROP_REVERSE:
            t->m_store->globalReverse = value->boolean;
            t->damageRows(0, t->m_rows - 1);
            break;
        case VTERM_PROP_CURSORSHAPE:
            t->m_cursorShape = value->number == VTERM_PROP_CURSORSHAPE_UNDERLINE ? TerminalCursorShape::underline
                               : value->number == VTERM_PROP_CURSORSHAPE_BAR_LEFT ? TerminalCursorShape::bar
                                                                                   : TerminalCursorShape::block;
            break;
        case VTERM_PROP_MOUSE:
            t->m_mouseMode = value->number == VTERM_PROP_MOUSE_CLICK  ? TerminalMouseMode::click
                             : value->number == VTERM_PROP_MOUSE_DRAG ? TerminalMouseMode::drag
                             : value->number == VTERM_PROP_MOUSE_MOVE ? TerminalMouseMode::move
                                                                      : TerminalMouseMode::none;
            break;
        default: return 1; // the title and the rest are not shown
        }
        // Changes to the cursor's look have to redraw its row. Properties that are not handled
        // return earlier and cause no damage.
        t->damageRows(t->m_cursor.y(), t->m_cursor.y());
        return 1;
    }

    static int bell(void *user)
    {
        emit self(user)->bell();
        return 1;
    }

    // Fewer rows push lines off the top of the main screen into the
    // scrollback as far as the text below the cursor needs; more rows bring
    // lines back from it. Columns are cut or padded, never reflowed.
    static int resize(int rows, int columns, VTermPos *delta, void *user)
    {
        TerminalEmulator *t = self(user);
        TerminalEmulator::Store &s = *t->m_store;
        // Taken before the buffers change; both later comparisons need the old height.
        const int oldRows = s.primary.rows;
        if (!s.alternateActive && rows < oldRows) {
            VTermPos cursor;
            vterm_state_get_cursorpos(t->m_state, &cursor);
            int row = oldRows - 1;
            // Blank rows at the bottom can simply be cut, but not the row of the cursor. From 24
            // to 20 rows with the last text or cursor in row 21, the search stops there,
            // firstBlank is 22 and two lines must leave at the top. With nothing below row 10 it
            // runs down to row 19, firstBlank is 20 and no line moves.
            while (row >= rows && s.primary.rowIsBlank(row) && cursor.row != row)
                --row;
            const int firstBlank = row + 1;
            if (firstBlank > rows) {
                // Has to run before the buffers are resized, which would cut the bottom rows while
                // they still hold text. Through scrollRect() the top lines reach the scrollback,
                // and `delta` tells libvterm how far the cursor moved with the text.
                scrollRect(VTermRect{0, oldRows, 0, s.primary.columns}, firstBlank - rows, 0, user);
                delta->row -= firstBlank - rows;
            }
        }
        s.primary.resize(rows, columns, s.pen);
        s.alternate.resize(rows, columns, s.pen);
        if (!s.alternateActive) {
            // Each step moves the screen down one row, where a new blank row drops off the bottom,
            // and puts the newest stored line on top. From 24 to 30 rows with 4 stored lines, 4
            // come back, the cursor moves down by 4 and two blank rows remain below.
            for (int n = rows - oldRows; n > 0 && !s.scrollback.empty(); --n) {
                scrollRect(VTermRect{0, rows, 0, columns}, -1, 0, user);
                // An end of 0 stores nothing and just yields the row's cells. The scroll has left
                // this row with no stored cells, so the count is set afterwards, once unpack() has
                // written each column.
                Cell *line = s.primary.materialize(0, 0);
                int used = 0;
                s.unpack(s.scrollback.back(), columns, [&](int column, const Cell &c) {
                    line[column] = c;
                    used = column + 1;
                });
                s.primary.used[static_cast<size_t>(s.primary.slot(0))] = used;
                s.scrollback.pop_back();
                ++delta->row;
            }
        }
        return 1;
    }

    static void output(const char *bytes, size_t length, void *user)
    {
        TerminalEmulator *t = self(user);
        if (t->m_output)
            t->m_output(bytes, length);
    }

    // Entries are matched by position with libvterm's struct, so their order matters. libvterm
    // keeps the pointer to this table, which therefore has to be static.
    static constexpr VTermStateCallbacks state{putGlyph, moveCursor, scrollRect, moveRect, erase, nullptr,
                                               setPenAttr, setProperty, bell, resize, nullptr};
};

// Empty for a blank cell and for the right half of a wide character; lineText() turns the former
// into a space and skips the latter.
QString TerminalCell::text() const
{
    return QString::fromUcs4(chars.data(), charCount);
}

// Compares the colours as resolved, so a default colour and an explicit one of the same value
// count as equal. Characters and widths play no part.
bool TerminalCell::sameLook(const TerminalCell &o) const
{
    return bold == o.bold && italic == o.italic && strike == o.strike && reverse == o.reverse
           && underline == o.underline && foreground == o.foreground && background == o.background;
}

TerminalEmulator::TerminalEmulator(int rows, int columns, QObject *parent)
    : QObject(parent), m_store(std::make_unique<Store>()), m_rows(std::max(rows, 1)), m_columns(std::max(columns, 1))
{
    m_dirty.assign(static_cast<size_t>(m_rows), true);
    m_vt = vterm_new(m_rows, m_columns);
    vterm_set_utf8(m_vt, 1);
    vterm_output_set_callback(m_vt, TerminalEmulatorCallbacks::output, this);
    m_state = vterm_obtain_state(m_vt);

    VTermColor fg, bg;
    vterm_state_get_default_colors(m_state, &fg, &bg);
    // Marks the initial colours as defaults before they are packed. Without the flags, blank cells
    // would keep these exact values after setColors() and would not count as trailing blanks.
    fg.type |= VTERM_COLOR_DEFAULT_FG;
    bg.type |= VTERM_COLOR_DEFAULT_BG;
    m_store->defaultPen = Pen{packColor(fg), packColor(bg), 0};
    m_store->pen = m_store->defaultPen;
    m_store->primary.reset(m_rows, m_columns, m_store->pen);
    m_store->alternate.reset(m_rows, m_columns, m_store->pen);

    vterm_state_set_callbacks(m_state, &TerminalEmulatorCallbacks::state, this);
    // The reset already calls back into this object, so the dirty flags, the pens and both buffers
    // have to be ready by now.
    vterm_state_reset(m_state, 1);

    vterm_state_convert_color_to_rgb(m_state, &fg);
    vterm_state_convert_color_to_rgb(m_state, &bg);
    m_foreground = rgbOf(fg);
    m_background = rgbOf(bg);
    resolveIndexedColors();
}

// Caches the 256 indexed colours so that lineCells() needs no call to libvterm for each look. Has
// to run again whenever the palette changes, as setColors() does.
void TerminalEmulator::resolveIndexedColors()
{
    for (int i = 0; i < 256; ++i) {
        VTermColor c;
        vterm_color_indexed(&c, static_cast<uint8_t>(i));
        vterm_state_convert_color_to_rgb(m_state, &c);
        m_indexed[static_cast<size_t>(i)] = rgbOf(c);
    }
}

TerminalEmulator::~TerminalEmulator()
{
    // The state was obtained from m_vt and is freed along with it.
    vterm_free(m_vt);
}

void TerminalEmulator::setOutput(std::function<void(const char *, size_t)> output)
{
    m_output = std::move(output);
}

void TerminalEmulator::write(const char *bytes, size_t length)
{
    // The callbacks run inside this call. A length of 0 skips it, which resize() and setColors()
    // use to announce their damage.
    if (length)
        vterm_input_write(m_vt, bytes, length);
    if (m_changed) {
        // Cleared before the signal, so a slot that changes the screen again gets a signal for
        // that as well.
        m_changed = false;
        emit changed();
    }
}

void TerminalEmulator::resize(int rows, int columns)
{
    rows = std::max(rows, 1);
    columns = std::max(columns, 1);
    if (rows == m_rows && columns == m_columns)
        return;
    // The new size and the dirty flags are set before libvterm is told, because its resize
    // callback scrolls and marks rows, and damageRows() clamps and indexes by m_rows.
    m_rows = rows;
    m_columns = columns;
    m_dirty.assign(static_cast<size_t>(rows), false);
    vterm_set_size(m_vt, rows, columns);
    damageRows(0, rows - 1);
    write(nullptr, 0);
}

void TerminalEmulator::damageRows(int first, int last)
{
    // Callers may pass rows outside the screen, such as a cursor position from before a resize.
    // m_changed is set even if the clamped range is empty.
    first = std::max(first, 0);
    last = std::min(last, m_rows - 1);
    for (int r = first; r <= last; ++r)
        m_dirty[static_cast<size_t>(r)] = true;
    m_changed = true;
}

// Hands the damage over: rows come in ascending order and are marked clean, so a second call
// returns nothing until something changes. It suits one reader, as two would take rows from each
// other.
std::vector<int> TerminalEmulator::takeDamage()
{
    std::vector<int> rows;
    for (int r = 0; r < m_rows; ++r) {
        if (m_dirty[static_cast<size_t>(r)]) {
            rows.push_back(r);
            m_dirty[static_cast<size_t>(r)] = false;
        }
    }
    return rows;
}

void TerminalEmulator::lineCells(int line, std::vector<TerminalCell> &out) const
{
    out.resize(static_cast<size_t>(m_columns));
    const bool reverseAll = m_store->globalReverse;
    // Neighbouring cells mostly share their look, so a look is converted
    // once and copied into the cells that follow with the same pen.
    TerminalCell look;
    Pen lookPen;
    // Needed besides the pen: a first cell whose pen equals the initial lookPen would otherwise
    // get a look that was never converted.
    bool haveLook = false;
    // Resolves against the current defaults and palette, which is why older lines follow a change
    // of colours too. Only a direct colour brings its own value.
    const auto colour = [&](quint32 packed, bool isDefault, TerminalRgb defaultRgb) -> TerminalRgb {
        if (isDefault)
            return defaultRgb;
        const VTermColor c = unpackColor(packed);
        if (VTERM_COLOR_IS_INDEXED(&c))
            return m_indexed[c.indexed.idx];
        return rgbOf(c);
    };
    // `wide`: the next cell holds the right half of this one's character.
    const auto convert = [&](int column, const Cell &c, bool wide) {
        if (!haveLook || c.pen != lookPen) {
            look = TerminalCell{};
            look.bold = c.pen.has(Pen::bold);
            look.italic = c.pen.has(Pen::italic);
            look.strike = c.pen.has(Pen::strike);
            // A reversed cell on a reversed screen comes out normal, so the two flags are combined
            // by exclusive or.
            look.reverse = c.pen.has(Pen::reverse) != reverseAll;
            look.underline = static_cast<TerminalUnderline>(c.pen.underline());
            look.defaultForeground = isDefaultForeground(c.pen.foreground);
            look.defaultBackground = isDefaultBackground(c.pen.background);
            look.foreground = colour(c.pen.foreground, look.defaultForeground, m_foreground);
            look.background = colour(c.pen.background, look.defaultBackground, m_background);
            lookPen = c.pen;
            haveLook = true;
        }
        TerminalCell &cell = out[static_cast<size_t>(column)];
        // Also clears what `out` held before, since a look has no code points and the caller may
        // reuse the vector.
        cell = look;
        if (c.chars[0] == wideContinuation) {
            cell.width = 0;
        } else {
            while (cell.charCount < VTERM_MAX_CHARS_PER_CELL && c.chars[cell.charCount]) {
                cell.chars[cell.charCount] = c.chars[cell.charCount];
                ++cell.charCount;
            }
            cell.width = wide ? 2 : 1;
        }
    };

    // Valid lines run from minus the scrollback size to m_rows - 1. Others give a full row of
    // blanks in the default colours, so callers need not check first.
    if (line >= m_rows || line < -scrollbackSize()) {
        for (TerminalCell &c : out) {
            c = TerminalCell{};
            c.foreground = m_foreground;
            c.background = m_background;
        }
        return;
    }
    if (line < 0) {
        // Whether a cell is wide shows only in the next one, so each cell is
        // converted when the next is known.
        const StoredLine &stored = m_store->scrollback[static_cast<size_t>(scrollbackSize() + line)];
        // Stored lines count back from the screen: with 500 of them, line -1 is index 499, the
        // newest, and line -500 is index 0. `previous` trails the callback by one column.
        Cell previous;
        m_store->unpack(stored, m_columns, [&](int column, const Cell &c) {
            if (column > 0)
                convert(column - 1, previous, c.chars[0] == wideContinuation);
            previous = c;
        });
        // The last column has no next cell, so a wide character cut off there is given width 1.
        convert(m_columns - 1, previous, false);
        return;
    }
    const Buffer &b = m_store->current();
    const Cell *cells = b.line(line);
    const int used = std::min(b.usedOf(line), m_columns);
    // A right half is always a stored cell, so looking past `used` is not needed to tell whether a
    // character is wide.
    for (int col = 0; col < used; ++col)
        convert(col, cells[col], col + 1 < used && cells[col + 1].chars[0] == wideContinuation);
    if (used < m_columns) {
        const Cell blank = blankCell(b.fillOf(line));
        for (int col = used; col < m_columns; ++col)
            convert(col, blank, false);
    }
}

// Converts the whole line to return one cell; to read several cells of a line, call lineCells()
// once. A column outside the line gives a blank in the default colours.
TerminalCell TerminalEmulator::cell(int line, int column) const
{
    std::vector<TerminalCell> cells;
    lineCells(line, cells);
    if (column >= 0 && column < static_cast<int>(cells.size()))
        return cells[static_cast<size_t>(column)];
    TerminalCell blank;
    blank.foreground = m_foreground;
    blank.background = m_background;
    return blank;
}

QString TerminalEmulator::lineText(int line) const
{
    std::vector<TerminalCell> cells;
    lineCells(line, cells);
    QString text;
    for (const TerminalCell &c : cells) {
        // The right half adds nothing, so after a wide character the index into the text no longer
        // equals the column.
        if (c.width == 0)
            continue;
        if (c.charCount == 0)
            text += QLatin1Char(' ');
        else
            text += c.text();
    }
    // Spaces the program wrote at the end go as well, as the text does not tell them from blank
    // cells.
    while (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    return text;
}

void TerminalEmulator::setColors(TerminalRgb foreground, TerminalRgb background, const std::array<TerminalRgb, 16> &palette)
{
    const VTermColor fg = vtermColor(foreground);
    const VTermColor bg = vtermColor(background);
    vterm_state_set_default_colors(m_state, &fg, &bg);
    for (int i = 0; i < 16; ++i) {
        const VTermColor c = vtermColor(palette[static_cast<size_t>(i)]);
        vterm_state_set_palette_color(m_state, i, &c);
    }
    m_foreground = foreground;
    m_background = background;
    // Has to follow the palette calls above, because it reads the colours back from libvterm.
    resolveIndexedColors();
    damageRows(0, m_rows - 1);
    write(nullptr, 0);
}

TerminalRgb TerminalEmulator::indexedColor(int index) const
{
    // Out-of-range numbers take the nearest entry: -5 reads colour 0 and 300 reads colour 255.
    return m_indexed[static_cast<size_t>(std::clamp(index, 0, 255))];
}

// Tries special keys, then Ctrl with an ASCII key, then the text. Returns false when nothing was
// passed on, for example for a modifier pressed alone, whose text is empty.
bool TerminalEmulator::key(int qtKey, Qt::KeyboardModifiers modifiers, const QString &text)
{
    VTermModifier mod = vtermModifiers(modifiers);
    const VTermKey special = specialKey(qtKey, modifiers & Qt::KeypadModifier);
    if (special != VTERM_KEY_NONE) {
        if (qtKey == Qt::Key_Backtab)
            mod = static_cast<VTermModifier>(mod | VTERM_MOD_SHIFT);
        vterm_keyboard_key(m_vt, special, mod);
        return true;
    }
    // With Ctrl held the text may be a control character or empty, so the key code is used
    // instead. Qt gives letters in upper case: Ctrl+C arrives as 0x43 and is passed as 'c', 0x63,
    // with the modifier.
    if ((mod & VTERM_MOD_CTRL) && qtKey >= 0x20 && qtKey < 0x7f) {
        uint32_t c = static_cast<uint32_t>(qtKey);
        if (c >= 'A' && c <= 'Z')
            c += 'a' - 'A';
        vterm_keyboard_unichar(m_vt, c, mod);
        return true;
    }
    bool sent = false;
    for (char32_t cp : text.toUcs4()) {
        if (cp < 0x20 || cp == 0x7f)
            continue;
        // Ctrl gets this far only with a key outside printable ASCII. It is removed so that the
        // character is sent as typed, while Shift and Alt stay.
        vterm_keyboard_unichar(m_vt, cp, static_cast<VTermModifier>(mod & ~VTERM_MOD_CTRL));
        sent = true;
    }
    return sent;
}

void TerminalEmulator::type(const QString &text)
{
    // toUcs4() joins surrogate pairs, so a character outside the basic plane is sent as one.
    // Unlike key(), this passes control characters on.
    for (char32_t cp : text.toUcs4())
        vterm_keyboard_unichar(m_vt, cp, VTERM_MOD_NONE);
}

void TerminalEmulator::paste(const QString &text)
{
    QString t = text;
    // The pairs go first; replacing single line feeds first would turn "\r\n" into two returns.
    // "a\r\nb\nc" becomes "a\rb\rc".
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\r"));
    t.replace(QLatin1Char('\n'), QLatin1Char('\r'));
    const QByteArray bytes = t.toUtf8();
    // libvterm sends its paste marks only if the program has asked for them. They leave through
    // the same m_output as the text, so the order of these three steps is the order in which the
    // program receives them.
    vterm_keyboard_start_paste(m_vt);
    if (m_output && !bytes.isEmpty())
        m_output(bytes.constData(), static_cast<size_t>(bytes.size()));
    vterm_keyboard_end_paste(m_vt);
}

void TerminalEmulator::mouse(int row, int column, int button, bool pressed, Qt::KeyboardModifiers modifiers)
{
    const VTermModifier mod = vtermModifiers(modifiers);
    // Button events carry no position and are reported where the pointer was last moved, so the
    // move comes first. A button of 0 reports the motion alone.
    vterm_mouse_move(m_vt, row, column, mod);
    if (button > 0)
        vterm_mouse_button(m_vt, button, pressed, mod);
}

} // namespace quelvar
