// The emulator's own cell store against libvterm's screen layer, which it
// replaces: the same output and resizes must leave the same cells, cursor
// and scrollback in both.
#include "platform/terminal/TerminalEmulator.h"

#include <vterm.h>

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <variant>
#include <vector>

using namespace quelvar;

namespace {

// Rows come first, as in vterm_new() and the emulator's resize(): Size{3, 10} is three rows of ten
// columns.
struct Size {
    int rows;
    int columns;
};
using Step = std::variant<std::string, Size>;

// libvterm's screen with a scrollback kept as the emulator keeps it: blank
// cells at a line's end left out, and given back in the default colours.
class ReferenceScreen {
public:
    ReferenceScreen(int rows, int columns) : m_rows(rows), m_columns(columns)
    {
        m_vt = vterm_new(rows, columns);
        vterm_set_utf8(m_vt, 1);
        m_screen = vterm_obtain_screen(m_vt);
        // libvterm keeps this pointer and hands it back to push() and pop(), so the object must
        // stay at its address; that is one reason copying is deleted.
        vterm_screen_set_callbacks(m_screen, &callbacks, this);
        // Without this libvterm's screen has no second buffer, and the alternate screen sequences
        // in the fixtures could not be compared.
        vterm_screen_enable_altscreen(m_screen, 1);
        vterm_screen_set_damage_merge(m_screen, VTERM_DAMAGE_ROW);
        // A screen has to be reset once before it is used; the 1 asks for a hard reset, which also
        // clears it.
        vterm_screen_reset(m_screen, 1);
    }
    // The screen belongs to m_vt and is freed with it, so m_screen needs no release of its own.
    ~ReferenceScreen() { vterm_free(m_vt); }
    ReferenceScreen(const ReferenceScreen &) = delete;
    ReferenceScreen &operator=(const ReferenceScreen &) = delete;

    void write(const std::string &bytes)
    {
        vterm_input_write(m_vt, bytes.data(), bytes.size());
        vterm_screen_flush_damage(m_screen);
    }
    void resize(Size size)
    {
        m_rows = size.rows;
        m_columns = size.columns;
        // Changing the height can call push() or pop() from inside this call, so m_scrollback may
        // differ when it returns.
        vterm_set_size(m_vt, size.rows, size.columns);
        vterm_screen_flush_damage(m_screen);
    }

    int scrollbackSize() const { return static_cast<int>(m_scrollback.size()); }

    // The emulator's view of a cell: resolved colours, width 0 for the right
    // half of a wide character.
    TerminalCell cell(int line, int column, const TerminalEmulator &colours) const
    {
        VTermScreenCell raw{};
        // Negative lines count back from the newest stored one: with 26 lines stored, -1 is index
        // 25 and -26 is index 0. The caller must not go below -scrollbackSize(), as the index is
        // not checked.
        if (line >= 0) {
            vterm_screen_get_cell(m_screen, VTermPos{line, column}, &raw);
        } else {
            const std::vector<VTermScreenCell> &stored = m_scrollback[m_scrollback.size() + line];
            raw = column < static_cast<int>(stored.size()) ? stored[column] : blank();
            // The width follows from the neighbour: a cell is wide when the next one holds the
            // marker 0xFFFFFFFF, which libvterm puts in the right half of a wide character. The
            // marker is not zero, so push() does not trim it away.
            raw.width = column + 1 < static_cast<int>(stored.size()) && stored[column + 1].chars[0] == 0xFFFFFFFFu ? 2 : 1;
        }
        TerminalCell cell;
        if (raw.chars[0] == 0xFFFFFFFFu) {
            cell.width = 0;
        } else {
            // The characters end at the first zero or when the array is full, so a cell with the
            // maximum number has no terminator.
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && raw.chars[i]; ++i)
                cell.chars[cell.charCount++] = raw.chars[i];
            cell.width = raw.width == 2 ? 2 : 1;
        }
        cell.bold = raw.attrs.bold;
        cell.italic = raw.attrs.italic;
        cell.strike = raw.attrs.strike;
        cell.reverse = raw.attrs.reverse;
        cell.underline = static_cast<TerminalUnderline>(raw.attrs.underline);
        // The default flags have to be read before the conversion below, which leaves a plain RGB
        // colour and clears them.
        cell.defaultForeground = VTERM_COLOR_IS_DEFAULT_FG(&raw.fg);
        cell.defaultBackground = VTERM_COLOR_IS_DEFAULT_BG(&raw.bg);
        vterm_screen_convert_color_to_rgb(m_screen, &raw.fg);
        vterm_screen_convert_color_to_rgb(m_screen, &raw.bg);
        // Default colours are taken from the emulator under test, so a different choice of
        // defaults does not count as a difference between the cells.
        cell.foreground = cell.defaultForeground ? colours.defaultForeground()
                                                 : terminalRgb(raw.fg.rgb.red, raw.fg.rgb.green, raw.fg.rgb.blue);
        cell.background = cell.defaultBackground ? colours.defaultBackground()
                                                 : terminalRgb(raw.bg.rgb.red, raw.bg.rgb.green, raw.bg.rgb.blue);
        return cell;
    }

    QPoint cursor() const
    {
        VTermPos pos;
        // The position is read from the state layer. libvterm gives row and column; the point has
        // the column as x and the row as y, like the emulator's.
        vterm_state_get_cursorpos(vterm_obtain_state(m_vt), &pos);
        return QPoint(pos.col, pos.row);
    }

private:
    // Stands in for the cells push() left out. The flags are set explicitly so that cell() reports
    // both colours as defaults.
    VTermScreenCell blank() const
    {
        VTermScreenCell c{};
        vterm_state_get_default_colors(vterm_obtain_state(m_vt), &c.fg, &c.bg);
        c.fg.type |= VTERM_COLOR_DEFAULT_FG;
        c.bg.type |= VTERM_COLOR_DEFAULT_BG;
        c.width = 1;
        return c;
    }

    // Called by libvterm for a line leaving the top of the screen. Walks back from the right edge
    // past cells without a character, with the default background and neither reverse nor
    // underline: "ab" and eight plain blanks are stored as two cells, while a line erased in red
    // keeps its full width. A wholly blank line is stored as an empty vector and still counts in
    // scrollbackSize().
    static int push(int columns, const VTermScreenCell *cells, void *user)
    {
        auto *self = static_cast<ReferenceScreen *>(user);
        int used = columns;
        while (used > 0) {
            const VTermScreenCell &c = cells[used - 1];
            if (c.chars[0] != 0 || !VTERM_COLOR_IS_DEFAULT_BG(&c.bg) || c.attrs.reverse || c.attrs.underline)
                break;
            --used;
        }
        self->m_scrollback.emplace_back(cells, cells + used);
        return 1;
    }
    // Called by libvterm when it wants a line back, as when the screen grows. The newest line goes
    // first, and 0 says that there is none. The screen may have another width than when the line
    // was stored: missing cells become blanks, and cells past the new width are dropped.
    static int pop(int columns, VTermScreenCell *cells, void *user)
    {
        auto *self = static_cast<ReferenceScreen *>(user);
        if (self->m_scrollback.empty())
            return 0;
        // This is a reference into the deque, so the line may be removed only after its cells are
        // copied.
        const std::vector<VTermScreenCell> &line = self->m_scrollback.back();
        for (int i = 0; i < columns; ++i) {
            cells[i] = i < static_cast<int>(line.size()) ? line[i] : self->blank();
            cells[i].width = i + 1 < static_cast<int>(line.size()) && line[i + 1].chars[0] == 0xFFFFFFFFu ? 2 : 1;
        }
        self->m_scrollback.pop_back();
        return 1;
    }
    // The initialiser goes by position: push and pop must stand in the seventh and eighth places,
    // libvterm's scrollback callbacks. The six before them are not needed, as the tests read the
    // cells directly.
    static constexpr VTermScreenCallbacks callbacks{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, push, pop};

    VTerm *m_vt;
    VTermScreen *m_screen;
    int m_rows;
    int m_columns;
    // Oldest line first. It has no limit, whereas the emulator stops at scrollbackLimit, so a
    // fixture that scrolls away more lines than that would differ in size alone.
    std::deque<std::vector<VTermScreenCell>> m_scrollback;
};

// Both the comparison and the failure message use this text, so a field left out here is not
// compared at all. The "d" after a colour marks a default, which keeps a default colour apart from
// an explicit one with the same RGB value.
std::string describe(const TerminalCell &c)
{
    std::string out = "'" + QString::fromUcs4(c.chars.data(), c.charCount).toStdString() + "' w" + std::to_string(c.width);
    out += c.bold ? " b" : "";
    out += c.italic ? " i" : "";
    out += c.strike ? " s" : "";
    out += c.reverse ? " r" : "";
    out += " u" + std::to_string(int(c.underline));
    out += " fg" + std::to_string(c.foreground) + (c.defaultForeground ? "d" : "");
    out += " bg" + std::to_string(c.background) + (c.defaultBackground ? "d" : "");
    return out;
}

// Runs the steps through both and reports the first difference after each.
::testing::AssertionResult sameAfterEachStep(Size start, const std::vector<Step> &steps)
{
    TerminalEmulator emulator(start.rows, start.columns);
    ReferenceScreen reference(start.rows, start.columns);
    Size size = start;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (const auto *bytes = std::get_if<std::string>(&steps[i])) {
            emulator.write(bytes->data(), bytes->size());
            reference.write(*bytes);
        } else {
            // The loops below run over the present screen, so the size has to follow each resize.
            size = std::get<Size>(steps[i]);
            emulator.resize(size.rows, size.columns);
            reference.resize(size);
        }
        const std::string where = "after step " + std::to_string(i);
        // The sizes are compared first because the loop over the lines starts at the emulator's
        // oldest one; a shorter reference scrollback would be indexed before its beginning.
        if (emulator.scrollbackSize() != reference.scrollbackSize())
            return ::testing::AssertionFailure() << where << ": scrollback " << emulator.scrollbackSize() << " vs "
                                                 << reference.scrollbackSize();
        if (emulator.cursor() != reference.cursor())
            return ::testing::AssertionFailure() << where << ": cursor " << emulator.cursor().x() << ","
                                                 << emulator.cursor().y() << " vs " << reference.cursor().x() << ","
                                                 << reference.cursor().y();
        // Covers scrollback and screen in one run: with 26 stored lines and five rows it goes from
        // -26 to 4.
        for (int line = -emulator.scrollbackSize(); line < size.rows; ++line) {
            for (int column = 0; column < size.columns; ++column) {
                const std::string mine = describe(emulator.cell(line, column));
                const std::string theirs = describe(reference.cell(line, column, emulator));
                if (mine != theirs)
                    return ::testing::AssertionFailure() << where << ", line " << line << " column " << column << ": "
                                                         << mine << " vs " << theirs;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// The steps of one fixture act on the same pair of terminals, so modes and colours carry over.
// Splitting a string into two steps changes no input and only adds a point of comparison.
struct Fixture {
    const char *name;
    Size size;
    std::vector<Step> steps;
};

std::string numberedLines(int from, int to)
{
    std::string out;
    for (int i = from; i <= to; ++i)
        out += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\x1b[0m\r\n";
    return out;
}

} // namespace

TEST(TerminalScreen, MatchesLibvtermsScreenOnEachKindOfOutput)
{
    const std::vector<Fixture> fixtures = {
        {"colours and attributes",
         {6, 20},
         {std::string("\x1b[31mR\x1b[0m\x1b[1;38;5;208mB\x1b[0m\x1b[38;2;1;2;3mT\x1b[7mV\x1b[0m\x1b[4:3mC\x1b[9mS\x1b[0m\r\n"),
          std::string("\x1b[3;4;44mab\x1b[K\r\n\x1b[7;42mxy\x1b[1K\x1b[0m"),
          std::string("\x1b[45m\x1b[2J\x1b[Hz\x1b[0m\r\n")}},
        {"lines scrolled into the scrollback",
         {5, 12},
         {numberedLines(1, 30), std::string("\x1b[41mred to the end\x1b[K\r\n\r\n\r\n\r\n\r\n\x1b[0m")}},
        {"scroll region, index and reverse index",
         {8, 10},
         {numberedLines(1, 8), std::string("\x1b[3;6r\x1b[6;1Hnew\r\n\nmore\x1b[3;1H\x1bM\x1bMtop"),
          std::string("\x1b[2S\x1b[1T\x1b[4;1H\x1b[2L\x1b[1M\x1b[r\x1b[8;1H\r\n")}},
        {"inserting, deleting and erasing characters",
         {4, 16},
         {std::string("abcdefghijklmnop\r\n0123456789\x1b[1;4H\x1b[3@\x1b[1;10H\x1b[2P\x1b[2;3H\x1b[44m\x1b[4X\x1b[0m")}},
        {"wide and combining characters",
         {4, 7},
         {std::string("e\xcc\x81 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xf0\x9f\x91\x8d\r\n"),
          std::string("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\r\n\r\n\r\n\r\n"),
          std::string("\x1b[1;2H\xe6\x97\xa5\x1b[1;1Hx")}},
        {"alternate screen",
         {5, 10},
         {numberedLines(1, 7), std::string("\x1b[?1049h\x1b[44mALT\x1b[0m\r\n") + numberedLines(20, 30),
          std::string("\x1b[?1049lback")}},
        {"protected cells and selective erase",
         {3, 12},
         {std::string("ab\x1b[1\"qKEEP\x1b[0\"qcd\x1b[1;1H\x1b[?2K\r\nxyz\x1b[?1J")}},
        {"reverse video screen",
         {3, 8},
         {std::string("\x1b[7mab\x1b[0mcd\x1b[?5h"), std::string("\x1b[?5l")}},
        {"resizes",
         {6, 10},
         {numberedLines(1, 20), Size{3, 10}, Size{8, 14}, Size{8, 6}, std::string("after\r\n"), Size{10, 6},
          std::string("\x1b[?1049hA\r\nB"), Size{4, 9}, Size{7, 9}, std::string("\x1b[?1049l"), Size{2, 3}}},
        {"resize keeping the lines below the cursor",
         {6, 10},
         {std::string("one\r\ntwo\x1b[6;1Hbottom\x1b[2;1H"), Size{3, 10}, Size{6, 12}}},
    };
    for (const Fixture &f : fixtures) {
        SCOPED_TRACE(f.name);
        // EXPECT rather than ASSERT, so a fixture that differs does not keep the later ones from
        // running.
        EXPECT_TRUE(sameAfterEachStep(f.size, f.steps));
    }
}

// Streams made of the pieces above in random order, with resizes between.
TEST(TerminalScreen, MatchesLibvtermsScreenOnMixedStreams)
{
    // ESC D and ESC E are written as two literals because \x takes in all hex digits that follow:
    // "\x1bD" would be one escape with the value 0x1BD. M is no hex digit, so "\x1bM" needs no
    // split.
    const std::vector<std::string> pieces = {
        "word ", "\r\n", "\n", "\r", "\x1b[31m", "\x1b[1;4;44m", "\x1b[0m", "\x1b[7m", "\x1b[38;5;100m",
        "\x1b[48;2;9;8;7m", "\xe6\x97\xa5", "e\xcc\x81", "\xf0\x9f\x91\x8d", "\x1b[K", "\x1b[1K", "\x1b[2K", "\x1b[J",
        "\x1b[1J", "\x1b[2J", "\x1b[H", "\x1b[3;5H", "\x1b[A", "\x1b[2B", "\x1b[4C", "\x1b[3D", "\x1b[2@", "\x1b[2P",
        "\x1b[3X", "\x1b[2L", "\x1b[M", "\x1b[S", "\x1b[2T", "\x1b[2;5r", "\x1b[r", "\x1bM", "\x1b" "D", "\x1b" "E",
        "\x1b[?1049h", "\x1b[?1049l", "\x1b[?47h", "\x1b[?47l", "\x1b[1\"q", "\x1b[0\"q", "\x1b[?2K", "\t", "\b",
        "a long line of text that wraps at the edge of the screen "};
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        // The standard fixes the numbers mt19937 gives for a seed, and plain modulo is used
        // instead of a library distribution, so a failing seed can be run again with the same
        // stream.
        std::mt19937 random(seed);
        std::vector<Step> steps;
        for (int s = 0; s < 40; ++s) {
            // About one step in ten is a resize, to 2 to 10 rows and 3 to 16 columns. Braces
            // evaluate from left to right, so the rows take the first number.
            if (random() % 10 == 0) {
                steps.push_back(Size{2 + static_cast<int>(random() % 9), 3 + static_cast<int>(random() % 14)});
                continue;
            }
            std::string bytes;
            // A piece may leave a scroll region, an attribute or the alternate screen on, and
            // later steps then run under it.
            for (int p = 0; p < 12; ++p)
                bytes += pieces[random() % pieces.size()];
            steps.push_back(bytes);
        }
        EXPECT_TRUE(sameAfterEachStep(Size{6, 12}, steps));
    }
}
