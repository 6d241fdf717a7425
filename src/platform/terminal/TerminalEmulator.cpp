#include "platform/terminal/TerminalEmulator.h"

#include <vterm.h>

#include <algorithm>
#include <cstring>

namespace quelvar {

namespace {

constexpr uint32_t wideContinuation = 0xFFFFFFFFu;

TerminalRgb rgbOf(const VTermColor &c)
{
    return terminalRgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

VTermColor vtermColor(TerminalRgb rgb)
{
    VTermColor c;
    vterm_color_rgb(&c, static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb));
    return c;
}

bool sameAttrs(const VTermScreenCellAttrs &a, const VTermScreenCellAttrs &b)
{
    return a.bold == b.bold && a.underline == b.underline && a.italic == b.italic && a.blink == b.blink
           && a.reverse == b.reverse && a.strike == b.strike && a.font == b.font;
}

bool sameColor(const VTermColor &a, const VTermColor &b)
{
    if (a.type != b.type)
        return false;
    if (VTERM_COLOR_IS_INDEXED(&a))
        return a.indexed.idx == b.indexed.idx;
    return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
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

VTermKey specialKey(int key, bool keypad)
{
    if (keypad) {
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
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return static_cast<VTermKey>(VTERM_KEY_FUNCTION(1 + key - Qt::Key_F1));
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return VTERM_KEY_ENTER;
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

} // namespace

// One run of cells with the same look in a stored line.
struct TerminalEmulator::Run {
    quint16 start = 0;
    VTermScreenCellAttrs attrs{};
    VTermColor foreground{};
    VTermColor background{};
};

// A line pushed off the screen: its code points, how many belong to each
// cell, and the runs of equal look. Blank cells at the end are left out.
struct TerminalEmulator::StoredLine {
    std::vector<char32_t> chars;
    std::vector<quint8> counts;
    std::vector<Run> runs;
};

struct TerminalEmulator::Scrollback {
    std::deque<StoredLine> lines;
};

int TerminalEmulator::scrollbackSize() const
{
    return static_cast<int>(m_scrollback.size());
}

struct TerminalEmulatorCallbacks {
    static TerminalEmulator *self(void *user) { return static_cast<TerminalEmulator *>(user); }

    static int damage(VTermRect rect, void *user)
    {
        self(user)->damageRows(rect.start_row, rect.end_row - 1);
        return 1;
    }
    static int moveCursor(VTermPos pos, VTermPos old, int, void *user)
    {
        TerminalEmulator *t = self(user);
        t->damageRows(old.row, old.row);
        t->damageRows(pos.row, pos.row);
        t->m_cursor = QPoint(pos.col, pos.row);
        return 1;
    }
    static int setProperty(VTermProp prop, VTermValue *value, void *user)
    {
        TerminalEmulator *t = self(user);
        switch (prop) {
        case VTERM_PROP_CURSORVISIBLE: t->m_cursorVisible = value->boolean; break;
        case VTERM_PROP_CURSORBLINK: t->m_cursorBlink = value->boolean; break;
        case VTERM_PROP_ALTSCREEN: t->m_altScreen = value->boolean; break;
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
        t->damageRows(t->m_cursor.y(), t->m_cursor.y());
        return 1;
    }
    static int bell(void *user)
    {
        emit self(user)->bell();
        return 1;
    }
    static int pushLine(int cols, const VTermScreenCell *cells, void *user)
    {
        self(user)->pushLine(cols, cells);
        return 1;
    }
    static int popLine(int cols, VTermScreenCell *cells, void *user)
    {
        return self(user)->popLine(cols, cells) ? 1 : 0;
    }
    static void output(const char *bytes, size_t length, void *user)
    {
        TerminalEmulator *t = self(user);
        if (t->m_output)
            t->m_output(bytes, length);
    }

    static constexpr VTermScreenCallbacks screen{damage, nullptr, moveCursor, setProperty, bell, nullptr, pushLine, popLine};
};

QString TerminalCell::text() const
{
    return QString::fromUcs4(chars.data(), charCount);
}

bool TerminalCell::sameLook(const TerminalCell &o) const
{
    return bold == o.bold && italic == o.italic && strike == o.strike && reverse == o.reverse
           && underline == o.underline && foreground == o.foreground && background == o.background;
}

TerminalEmulator::TerminalEmulator(int rows, int columns, QObject *parent)
    : QObject(parent),
      m_rows(std::max(rows, 1)),
      m_columns(std::max(columns, 1)),
      m_scrollbackLines(std::make_unique<Scrollback>()),
      m_scrollback(m_scrollbackLines->lines)
{
    m_dirty.assign(static_cast<size_t>(m_rows), true);
    m_vt = vterm_new(m_rows, m_columns);
    vterm_set_utf8(m_vt, 1);
    vterm_output_set_callback(m_vt, TerminalEmulatorCallbacks::output, this);
    m_screen = vterm_obtain_screen(m_vt);
    vterm_screen_set_callbacks(m_screen, &TerminalEmulatorCallbacks::screen, this);
    vterm_screen_enable_altscreen(m_screen, 1);
    vterm_screen_set_damage_merge(m_screen, VTERM_DAMAGE_ROW);
    vterm_screen_reset(m_screen, 1);

    VTermColor fg, bg;
    vterm_state_get_default_colors(vterm_obtain_state(m_vt), &fg, &bg);
    vterm_screen_convert_color_to_rgb(m_screen, &fg);
    vterm_screen_convert_color_to_rgb(m_screen, &bg);
    m_foreground = rgbOf(fg);
    m_background = rgbOf(bg);
}

TerminalEmulator::~TerminalEmulator()
{
    vterm_free(m_vt);
}

void TerminalEmulator::setOutput(std::function<void(const char *, size_t)> output)
{
    m_output = std::move(output);
}

void TerminalEmulator::write(const char *bytes, size_t length)
{
    if (length)
        vterm_input_write(m_vt, bytes, length);
    vterm_screen_flush_damage(m_screen);
    if (m_changed) {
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
    m_rows = rows;
    m_columns = columns;
    m_dirty.assign(static_cast<size_t>(rows), false);
    vterm_set_size(m_vt, rows, columns);
    damageRows(0, rows - 1);
    write(nullptr, 0);
}

void TerminalEmulator::damageRows(int first, int last)
{
    first = std::max(first, 0);
    last = std::min(last, m_rows - 1);
    for (int r = first; r <= last; ++r)
        m_dirty[static_cast<size_t>(r)] = true;
    m_changed = true;
}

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

TerminalCell TerminalEmulator::convert(const void *raw) const
{
    const auto &c = *static_cast<const VTermScreenCell *>(raw);
    TerminalCell cell;
    if (c.chars[0] == wideContinuation) {
        cell.width = 0;
    } else {
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i)
            cell.chars[static_cast<size_t>(cell.charCount++)] = c.chars[i];
        cell.width = c.width == 2 ? 2 : 1;
    }
    cell.bold = c.attrs.bold;
    cell.italic = c.attrs.italic;
    cell.strike = c.attrs.strike;
    cell.reverse = c.attrs.reverse;
    cell.underline = static_cast<TerminalUnderline>(c.attrs.underline);
    cell.defaultForeground = VTERM_COLOR_IS_DEFAULT_FG(&c.fg);
    cell.defaultBackground = VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
    if (cell.defaultForeground) {
        cell.foreground = m_foreground;
    } else {
        VTermColor fg = c.fg;
        vterm_screen_convert_color_to_rgb(m_screen, &fg);
        cell.foreground = rgbOf(fg);
    }
    if (cell.defaultBackground) {
        cell.background = m_background;
    } else {
        VTermColor bg = c.bg;
        vterm_screen_convert_color_to_rgb(m_screen, &bg);
        cell.background = rgbOf(bg);
    }
    return cell;
}

void TerminalEmulator::pushLine(int columns, const void *raw)
{
    const auto *cells = static_cast<const VTermScreenCell *>(raw);
    int used = columns;
    while (used > 0) {
        const VTermScreenCell &c = cells[used - 1];
        if (c.chars[0] != 0 || !VTERM_COLOR_IS_DEFAULT_BG(&c.bg) || c.attrs.reverse || c.attrs.underline)
            break;
        --used;
    }
    if (m_scrollback.size() >= static_cast<size_t>(scrollbackLimit))
        m_scrollback.pop_front();
    StoredLine &line = m_scrollback.emplace_back();
    line.counts.resize(static_cast<size_t>(used));
    line.chars.reserve(static_cast<size_t>(used));
    for (int i = 0; i < used; ++i) {
        const VTermScreenCell &c = cells[i];
        quint8 n = 0;
        if (c.chars[0] == wideContinuation) {
            line.chars.push_back(wideContinuation);
            n = 1;
        } else {
            while (n < VTERM_MAX_CHARS_PER_CELL && c.chars[n]) {
                line.chars.push_back(c.chars[n]);
                ++n;
            }
        }
        line.counts[static_cast<size_t>(i)] = n;
        if (line.runs.empty() || !sameAttrs(line.runs.back().attrs, c.attrs)
            || !sameColor(line.runs.back().foreground, c.fg) || !sameColor(line.runs.back().background, c.bg)) {
            line.runs.push_back(Run{static_cast<quint16>(i), c.attrs, c.fg, c.bg});
        }
    }
}

namespace {

// Fills `out` (columns cells) from a stored line.
template <typename Line, typename RunT>
void unpack(const Line &line, int columns, VTermScreenCell *out, const VTermColor &defaultFg, const VTermColor &defaultBg)
{
    size_t at = 0;
    size_t run = 0;
    const auto used = static_cast<int>(line.counts.size());
    for (int i = 0; i < columns; ++i) {
        VTermScreenCell &c = out[i];
        std::memset(&c, 0, sizeof c);
        c.width = 1;
        if (i >= used) {
            c.fg = defaultFg;
            c.bg = defaultBg;
            continue;
        }
        const quint8 n = line.counts[static_cast<size_t>(i)];
        for (quint8 k = 0; k < n; ++k)
            c.chars[k] = line.chars[at + k];
        at += n;
        while (run + 1 < line.runs.size() && line.runs[run + 1].start <= i)
            ++run;
        const RunT &r = line.runs[run];
        c.attrs = r.attrs;
        c.fg = r.foreground;
        c.bg = r.background;
        if (i + 1 < used && line.counts[static_cast<size_t>(i) + 1] == 1 && line.chars[at] == wideContinuation)
            c.width = 2;
    }
}

} // namespace

bool TerminalEmulator::popLine(int columns, void *raw)
{
    if (m_scrollback.empty())
        return false;
    VTermColor fg, bg;
    vterm_state_get_default_colors(vterm_obtain_state(m_vt), &fg, &bg);
    fg.type |= VTERM_COLOR_DEFAULT_FG;
    bg.type |= VTERM_COLOR_DEFAULT_BG;
    unpack<StoredLine, Run>(m_scrollback.back(), columns, static_cast<VTermScreenCell *>(raw), fg, bg);
    m_scrollback.pop_back();
    return true;
}

void TerminalEmulator::decode(const StoredLine &line, std::vector<TerminalCell> &out) const
{
    std::vector<VTermScreenCell> raw(static_cast<size_t>(m_columns));
    VTermColor fg{}, bg{};
    fg.type = VTERM_COLOR_DEFAULT_FG;
    bg.type = VTERM_COLOR_DEFAULT_BG;
    unpack<StoredLine, Run>(line, m_columns, raw.data(), fg, bg);
    out.resize(raw.size());
    for (size_t i = 0; i < raw.size(); ++i)
        out[i] = convert(&raw[i]);
}

void TerminalEmulator::lineCells(int line, std::vector<TerminalCell> &out) const
{
    if (line < 0) {
        const int index = scrollbackSize() + line;
        if (index < 0) {
            out.assign(static_cast<size_t>(m_columns), TerminalCell{});
            for (TerminalCell &c : out)
                c.foreground = m_foreground, c.background = m_background;
            return;
        }
        decode(m_scrollback[static_cast<size_t>(index)], out);
        return;
    }
    out.resize(static_cast<size_t>(m_columns));
    VTermScreenCell raw;
    for (int col = 0; col < m_columns; ++col) {
        if (line < m_rows && vterm_screen_get_cell(m_screen, VTermPos{line, col}, &raw)) {
            out[static_cast<size_t>(col)] = convert(&raw);
        } else {
            out[static_cast<size_t>(col)] = TerminalCell{};
            out[static_cast<size_t>(col)].foreground = m_foreground;
            out[static_cast<size_t>(col)].background = m_background;
        }
    }
}

TerminalCell TerminalEmulator::cell(int line, int column) const
{
    if (line >= 0) {
        VTermScreenCell raw;
        if (line < m_rows && column >= 0 && column < m_columns
            && vterm_screen_get_cell(m_screen, VTermPos{line, column}, &raw))
            return convert(&raw);
    }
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
        if (c.width == 0)
            continue;
        if (c.charCount == 0)
            text += QLatin1Char(' ');
        else
            text += c.text();
    }
    while (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    return text;
}

void TerminalEmulator::setColors(TerminalRgb foreground, TerminalRgb background, const std::array<TerminalRgb, 16> &palette)
{
    VTermState *state = vterm_obtain_state(m_vt);
    const VTermColor fg = vtermColor(foreground);
    const VTermColor bg = vtermColor(background);
    vterm_state_set_default_colors(state, &fg, &bg);
    for (int i = 0; i < 16; ++i) {
        const VTermColor c = vtermColor(palette[static_cast<size_t>(i)]);
        vterm_state_set_palette_color(state, i, &c);
    }
    m_foreground = foreground;
    m_background = background;
    damageRows(0, m_rows - 1);
    write(nullptr, 0);
}

TerminalRgb TerminalEmulator::indexedColor(int index) const
{
    VTermColor c;
    vterm_color_indexed(&c, static_cast<uint8_t>(std::clamp(index, 0, 255)));
    vterm_screen_convert_color_to_rgb(m_screen, &c);
    return rgbOf(c);
}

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
        vterm_keyboard_unichar(m_vt, cp, static_cast<VTermModifier>(mod & ~VTERM_MOD_CTRL));
        sent = true;
    }
    return sent;
}

void TerminalEmulator::type(const QString &text)
{
    for (char32_t cp : text.toUcs4())
        vterm_keyboard_unichar(m_vt, cp, VTERM_MOD_NONE);
}

void TerminalEmulator::paste(const QString &text)
{
    QString t = text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\r"));
    t.replace(QLatin1Char('\n'), QLatin1Char('\r'));
    const QByteArray bytes = t.toUtf8();
    vterm_keyboard_start_paste(m_vt);
    if (m_output && !bytes.isEmpty())
        m_output(bytes.constData(), static_cast<size_t>(bytes.size()));
    vterm_keyboard_end_paste(m_vt);
}

void TerminalEmulator::mouse(int row, int column, int button, bool pressed, Qt::KeyboardModifiers modifiers)
{
    const VTermModifier mod = vtermModifiers(modifiers);
    vterm_mouse_move(m_vt, row, column, mod);
    if (button > 0)
        vterm_mouse_button(m_vt, button, pressed, mod);
}

} // namespace quelvar
