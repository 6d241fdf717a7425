/*
 * Draws a terminal's screen and turns keys, mouse and clipboard into input for the program running
 * in it. Output raises Terminal::changed; screenChanged then arms one timer, flushRepaint collects
 * the changed rows, and paintEvent draws them, so many slices of output share one repaint.
 * m_offset, the number of lines scrolled back, ties the parts together: a line is the viewport row
 * minus m_offset, so negative lines lie in the scrollback, and the selection is kept in such
 * lines. Accepted keys, committed text and pastes bring the view back to the live screen. The cell
 * size and glyph tables are made in the constructor before the shell starts.
 */
#include "views/terminal/TerminalView.h"

#include "theme/Fonts.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyle>
#include <QStyleHints>

#include <algorithm>
#include <array>
#include <cmath>

namespace quelvar {

namespace {

// The font size of the terminal's text, in device-independent pixels.
constexpr qreal fontPixels = 12;
// At most one repaint per this many milliseconds (60 a second).
constexpr int repaintInterval = 16;
// While output keeps coming, repaints wait this many times as long as the
// last paint took, so painting takes at most about a ninth of the thread and
// leaves the rest to the output.
constexpr int paintShare = 8;
// Space between the panel's edges and the cells.
constexpr int margin = 8;
// Lines scrolled by one notch of the wheel.
constexpr int wheelLines = 3;

// The 16 colours of the programs' palette, per scheme: black, red, green,
// yellow, blue, magenta, cyan, white, then their bright forms.
constexpr std::array<TerminalRgb, 16> darkPalette = {
    terminalRgb(0x2E, 0x2E, 0x2E), terminalRgb(0xF2, 0x60, 0x5C), terminalRgb(0x5F, 0xCB, 0x6B),
    terminalRgb(0xE5, 0xC0, 0x6A), terminalRgb(0x5A, 0x9B, 0xF6), terminalRgb(0xC2, 0x7F, 0xE6),
    terminalRgb(0x4F, 0xC6, 0xD1), terminalRgb(0xD9, 0xD9, 0xD9), terminalRgb(0x6B, 0x6B, 0x6B),
    terminalRgb(0xFF, 0x7B, 0x77), terminalRgb(0x7F, 0xE3, 0x8A), terminalRgb(0xF3, 0xD5, 0x82),
    terminalRgb(0x7D, 0xB3, 0xFF), terminalRgb(0xD7, 0x9B, 0xF2), terminalRgb(0x74, 0xDD, 0xE6),
    terminalRgb(0xFF, 0xFF, 0xFF)};
constexpr std::array<TerminalRgb, 16> lightPalette = {
    terminalRgb(0x1F, 0x1F, 0x1F), terminalRgb(0xC6, 0x28, 0x28), terminalRgb(0x2E, 0x7D, 0x32),
    terminalRgb(0x9A, 0x67, 0x00), terminalRgb(0x1E, 0x5B, 0xD8), terminalRgb(0x8E, 0x3F, 0xB0),
    terminalRgb(0x0E, 0x7C, 0x86), terminalRgb(0xB8, 0xB8, 0xB8), terminalRgb(0x5E, 0x5E, 0x5E),
    terminalRgb(0xE5, 0x39, 0x35), terminalRgb(0x43, 0xA0, 0x47), terminalRgb(0xB0, 0x85, 0x00),
    terminalRgb(0x3A, 0x78, 0xF2), terminalRgb(0xA8, 0x55, 0xC9), terminalRgb(0x13, 0x9A, 0xA6),
    terminalRgb(0x80, 0x80, 0x80)};

TerminalRgb rgbOf(const QColor &c)
{
    return terminalRgb(c.red(), c.green(), c.blue());
}

// fromRgb ignores the alpha bits and gives an opaque colour, so comparing two results in
// paintEvent compares nothing but red, green and blue.
QColor colorOf(TerminalRgb rgb)
{
    return QColor::fromRgb(static_cast<QRgb>(rgb));
}

// Drops flags such as the keypad modifier, so exact comparisons with Ctrl+Shift or Shift also hold
// for keys that carry them.
Qt::KeyboardModifiers keyModifiers(Qt::KeyboardModifiers m)
{
    return m & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
}

// Looks at the first UTF-16 unit, so a character stored as a surrogate pair is not part of a word.
// The extra signs let one double click take a whole path such as ~/src/a.cpp:12.
bool isWordCharacter(const QString &text)
{
    if (text.isEmpty())
        return false;
    const QChar c = text.at(0);
    return c.isLetterOrNumber() || QStringLiteral("_-./~:@%+").contains(c);
}

} // namespace

TerminalView::TerminalView(const QString &folder, QWidget *parent)
    : QAbstractScrollArea(parent), m_terminal(new Terminal(this))
{
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setAutoFillBackground(false);
    // The paint fills every pixel it is asked for, so nothing is drawn under it.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    setViewportMargins(margin, margin / 2, 0, margin / 2);
    setAccessibleName(tr("Terminal"));

    m_font = Fonts::monospaced(fontPixels);
    const QFontMetricsF metrics(m_font);
    // The width may stay fractional and is rounded at painting, so no error adds up: at 7.2 a line
    // of 80 columns takes 576 pixels, not 560. The height is rounded up, so rows start on whole
    // pixels.
    m_cell = QSizeF(metrics.horizontalAdvance(QLatin1Char('M')), std::ceil(metrics.lineSpacing()));
    QString printable;
    // Printable ASCII without the space, which drawGlyphs skips without needing a glyph.
    for (char16_t c = 0x21; c < 0x7f; ++c)
        printable += QChar(c);
    // The bits of i choose the style: 0 is plain, 1 bold, 2 italic and 3 both.
    for (int i = 0; i < 4; ++i) {
        Face &f = m_faces[static_cast<size_t>(i)];
        f.font = m_font;
        f.font.setBold(i & 1);
        f.font.setItalic(i & 2);
        f.raw = QRawFont::fromFont(f.font);
        const QList<quint32> indexes = f.raw.glyphIndexesForString(printable);
        // Entry k belongs to the character 0x21 + k, because printable was filled in that order: k
        // = 32 is 0x41, the letter A.
        for (qsizetype k = 0; k < indexes.size() && k < printable.size(); ++k)
            f.glyphs[static_cast<size_t>(0x21 + k)] = indexes[k];
    }

    // Single shot, so an active timer means that one repaint is already owed.
    m_repaint.setSingleShot(true);
    connect(&m_repaint, &QTimer::timeout, this, &TerminalView::flushRepaint);
    // screenChanged reads elapsed(), which is undefined on a timer that was not started.
    m_lastRepaint.start();
    connect(m_terminal, &Terminal::changed, this, &TerminalView::screenChanged);
    // The note is drawn by paintEvent and is not part of the screen's changed rows, so the
    // viewport is updated directly.
    connect(m_terminal, &Terminal::finished, this, [this](TerminalExit exit) {
        m_exitMessage = exit.description();
        viewport()->update();
        emit finished(m_exitMessage);
    });

    applyColors(Theme::scheme());
    // Comes after the connections and the colours, so early output or an early exit finds them in
    // place. The size given here holds until updateSize sends the one that fits.
    m_terminal->start(TerminalLaunch::make(folder), TerminalSize{24, 80});
}

TerminalView::~TerminalView() = default;

void TerminalView::applyColors(ColorScheme scheme)
{
    if (scheme == ColorScheme::dark) {
        m_terminal->screen().setColors(darkForeground(), darkBackground(), darkPalette);
    } else {
        const QPalette p = QGuiApplication::palette();
        m_terminal->screen().setColors(rgbOf(p.color(QPalette::Text)), rgbOf(p.color(QPalette::Base)), lightPalette);
    }
    // The margin around the cells takes the terminal's background.
    QPalette own = palette();
    // Reads the default background that setColors has just stored, so this must follow it.
    own.setColor(QPalette::Window, colorOf(m_terminal->screen().defaultBackground()));
    setPalette(own);
    // New colours affect every cell without marking rows as changed, so the next flush must not
    // limit itself to those rows.
    m_repaintAll = true;
    viewport()->update();
}

// ---------------------------------------------------------------- size

void TerminalView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    updateSize();
}

void TerminalView::updateSize()
{
    // The cells leave room for the scroll bar even while it is hidden, so its
    // appearing with the first line of scrollback changes no column.
    QSize area = viewport()->size();
    if (!verticalScrollBar()->isVisible())
        area.rwidth() -= style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar());
    TerminalSize size;
    // At least one column and one row, however small the view is. With 600 pixels and cells 7.2
    // wide, 83.3 becomes 83 columns, and pixelWidth is 597.
    size.columns = std::max(1, static_cast<int>(area.width() / m_cell.width()));
    size.rows = std::max(1, static_cast<int>(area.height() / m_cell.height()));
    size.pixelWidth = static_cast<int>(size.columns * m_cell.width());
    size.pixelHeight = static_cast<int>(size.rows * m_cell.height());
    m_terminal->resize(size);
    // A new row count changes the bar's page step.
    updateScrollBar();
}

// ---------------------------------------------------------------- repaint

void TerminalView::screenChanged()
{
    // Output arrives in many slices between two frames: each only brings the
    // view back to the live screen and arms the repaint, whose flush reads
    // the damage and the scrollback once per frame.
    if (m_offset != 0)
        setOffset(0);
    // A timer already running is left alone; restarting it with each slice would put the repaint
    // off for as long as output keeps coming.
    if (!m_repaint.isActive()) {
        // A last paint of 1 ms gives max(16, 8) = 16, one of 10 ms gives 80. The time since the
        // last flush is taken off, so after a quiet spell the wait is 0 and new output shows
        // without delay.
        const qint64 interval = std::max<qint64>(repaintInterval, paintShare * m_lastPaintMs);
        m_repaint.start(static_cast<int>(std::max<qint64>(0, interval - m_lastRepaint.elapsed())));
    }
}

void TerminalView::flushRepaint()
{
    m_lastRepaint.restart();
    TerminalEmulator &screen = m_terminal->screen();
    const std::vector<int> rows = screen.takeDamage();
    // When the scrollback grows or shrinks, lines may have moved against the viewport, and the
    // changed rows alone do not describe that.
    if (screen.scrollbackSize() != m_lastScrollback) {
        m_lastScrollback = screen.scrollbackSize();
        m_repaintAll = true;
    }
    updateScrollBar();
    // The rows are counted on the live screen. With an offset they do not match viewport rows, so
    // the whole viewport is updated instead.
    if (m_repaintAll || m_offset != 0) {
        viewport()->update();
    } else {
        QRegion region;
        // At a cell height of 16, row 3 covers the pixels from y = 48 to 63.
        for (int row : rows)
            region += QRect(0, static_cast<int>(row * m_cell.height()), viewport()->width(),
                            static_cast<int>(std::ceil(m_cell.height())));
        viewport()->update(region);
    }
    m_repaintAll = false;
}

// Draws a run by glyph index and so skips text layout. It returns false when a cell needs more
// than that: several characters, a width other than 1, a code beyond the table or no glyph in this
// face. Glyphs are collected first and painted at the end, so after false nothing has been drawn
// and paintEvent can draw the whole run as text.
bool TerminalView::drawGlyphs(QPainter &painter, const std::vector<TerminalCell> &cells, int from, int to,
                              qreal baseline, const Face &face)
{
    // Clearing keeps the memory, so later runs can fill these lists without allocating again.
    m_glyphIndexes.clear();
    m_glyphPositions.clear();
    for (int c = from; c < to; ++c) {
        const TerminalCell &cell = cells[static_cast<size_t>(c)];
        // A blank needs no glyph, since its background is already filled. Skipping it shifts
        // nothing, because each position comes from the column.
        if (cell.charCount == 0 || (cell.charCount == 1 && cell.chars[0] == U' '))
            continue;
        if (cell.charCount != 1 || cell.width != 1 || cell.chars[0] >= face.glyphs.size())
            return false;
        const quint32 glyph = face.glyphs[cell.chars[0]];
        if (glyph == 0)
            return false;
        m_glyphIndexes.push_back(glyph);
        // Rounded the same way as x in paintEvent, so a letter starts at the edge of its cell: at
        // a width of 7.2, column 3 starts at 21.6, which becomes 22.
        m_glyphPositions.emplace_back(std::round(c * m_cell.width()), baseline);
    }
    // A run of blanks counts as drawn; false would send it through the text path for nothing.
    if (m_glyphIndexes.empty())
        return true;
    QGlyphRun run;
    run.setRawFont(face.raw);
    // setRawData does not copy, so both lists must stay unchanged until drawGlyphRun has returned.
    run.setRawData(m_glyphIndexes.data(), m_glyphPositions.data(), static_cast<int>(m_glyphIndexes.size()));
    painter.drawGlyphRun(QPointF(0, 0), run);
    return true;
}

void TerminalView::paintEvent(QPaintEvent *event)
{
    // Times the whole paint; screenChanged derives the gap before the next repaint from the
    // result.
    QElapsedTimer paintClock;
    paintClock.start();
    const TerminalEmulator &screen = m_terminal->screen();
    QPainter p(viewport());
    const QColor defaultBackground = colorOf(screen.defaultBackground());
    // An opaque viewport is not cleared beforehand, so this fill removes the old picture. It also
    // lets runs with the default background skip their own fill.
    p.fillRect(event->rect(), defaultBackground);
    p.setFont(m_font);

    const qreal w = m_cell.width();
    const qreal h = m_cell.height();
    const qreal ascent = QFontMetricsF(m_font).ascent();
    // Limits the work to the rows that the exposed rectangle touches: with rows 16 high, y from 40
    // to 79 means rows 2 to 4.
    const int firstRow = std::max(0, static_cast<int>(event->rect().top() / h));
    const int lastRow = std::min(screen.rows() - 1, static_cast<int>(event->rect().bottom() / h));
    const QPalette pal = palette();
    // The end of one run and the start of the next come from the same rounding, so their boxes
    // meet without a gap or an overlap.
    const auto x = [w](int column) { return static_cast<qreal>(std::round(column * w)); };

    std::vector<TerminalCell> cells;
    for (int row = firstRow; row <= lastRow; ++row) {
        const int line = row - m_offset;
        screen.lineCells(line, cells);
        const qreal top = row * h;
        const int columns = static_cast<int>(cells.size());
        int column = 0;
        while (column < columns) {
            const TerminalCell &first = cells[static_cast<size_t>(column)];
            const bool firstSelected = selected(line, column);
            int end = column + 1;
            // A run of cells drawn together: the same look, the same
            // selection state, narrow characters only.
            if (first.width != 2) {
                while (end < columns && cells[static_cast<size_t>(end)].width == 1
                       && cells[static_cast<size_t>(end)].sameLook(first) && selected(line, end) == firstSelected)
                    ++end;
            } else {
                // A wide character is a run of its own, together with the cell it spills into. The
                // limit covers a wide character in the last column.
                end = std::min(columns, column + 2);
            }
            QColor fg = colorOf(first.foreground);
            QColor bg = colorOf(first.background);
            // Swapped before the selection is applied, so selected reversed text gets the same
            // highlight colours as other text.
            if (first.reverse)
                std::swap(fg, bg);
            if (firstSelected) {
                bg = pal.color(QPalette::Highlight);
                fg = pal.color(QPalette::HighlightedText);
            }
            const QRectF box(x(column), top, x(end) - x(column), h);
            if (bg != defaultBackground)
                p.fillRect(box, bg);

            const Face &look = face(first.bold, first.italic);
            p.setPen(fg);
            // Italic text keeps the full text path, which slants a face
            // that has no italic of its own.
            if (first.italic || !drawGlyphs(p, cells, column, end, top + ascent, look)) {
                QString text;
                for (int c = column; c < end; ++c) {
                    const TerminalCell &cell = cells[static_cast<size_t>(c)];
                    // A cell of width 0 is covered by the character before it; adding a space for
                    // it would push the rest of the text to the right.
                    if (cell.width == 0)
                        continue;
                    text += cell.charCount ? cell.text() : QStringLiteral(" ");
                }
                p.setFont(look.font);
                p.drawText(QPointF(box.left(), top + ascent), text);
            }
            if (first.underline != TerminalUnderline::none) {
                p.setPen(QPen(fg, 1));
                const qreal y = top + ascent + 2;
                if (first.underline == TerminalUnderline::curly) {
                    QPainterPath wave;
                    wave.moveTo(box.left(), y);
                    // Each step is 2 pixels wide and changes side: the first goes to y + 1, the
                    // second to y - 1. The wave starts afresh with each run.
                    for (qreal px = box.left(); px < box.right(); px += 2)
                        wave.lineTo(px + 2, y + ((static_cast<int>((px - box.left()) / 2) % 2) ? -1 : 1));
                    p.drawPath(wave);
                } else {
                    p.drawLine(QPointF(box.left(), y), QPointF(box.right(), y));
                    if (first.underline == TerminalUnderline::doubled)
                        p.drawLine(QPointF(box.left(), y + 2), QPointF(box.right(), y + 2));
                }
            }
            if (first.strike) {
                p.setPen(QPen(fg, 1));
                const qreal y = top + h / 2;
                p.drawLine(QPointF(box.left(), y), QPointF(box.right(), y));
            }
            // end is at least column + 1 in both cases above, so the loop moves forward each time.
            column = end;
        }
    }

    // The cursor, on the live screen only.
    const QPoint cursor = screen.cursor();
    // While the view is scrolled back, the cursor's row shows another line, so no cursor is drawn
    // there.
    if (m_offset == 0 && m_terminal->isRunning() && screen.cursorVisible() && cursor.y() >= firstRow
        && cursor.y() <= lastRow) {
        const TerminalCell cell = screen.cell(cursor.y(), cursor.x());
        // A cell of width 0 still gets a cursor one column wide, and a wide character gets one of
        // two columns.
        const QRectF box(x(cursor.x()), cursor.y() * h, x(cursor.x() + std::max<int>(1, cell.width)) - x(cursor.x()), h);
        const QColor color = colorOf(screen.defaultForeground());
        switch (screen.cursorShape()) {
        case TerminalCursorShape::block:
            // With focus, the filled block hides the character, so it is drawn again in the
            // background colour. Without focus an outline leaves the character readable.
            if (hasFocus()) {
                p.fillRect(box, color);
                if (cell.charCount) {
                    p.setPen(colorOf(screen.defaultBackground()));
                    p.setFont(face(cell.bold, false).font);
                    p.drawText(QPointF(box.left(), box.top() + ascent), cell.text());
                }
            } else {
                p.setPen(QPen(color, 1));
                // Half a pixel inwards, so the outline stays inside the cell's box.
                p.drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
            }
            break;
        case TerminalCursorShape::underline: p.fillRect(QRectF(box.left(), box.bottom() - 2, box.width(), 2), color); break;
        case TerminalCursorShape::bar: p.fillRect(QRectF(box.left(), box.top(), 2, box.height()), color); break;
        }
    }

    // After the shell has ended, a dimmed note under its last output.
    if (!m_exitMessage.isEmpty()) {
        // Uses the cursor's own row when the cursor stands at the start of an empty line,
        // otherwise the row below, so the last output is not covered. The row moves down with the
        // offset: row 6 at an offset of 3 is drawn at row 9, but no lower than the last row.
        int row = cursor.x() == 0 && screen.lineText(cursor.y()).isEmpty() ? cursor.y() : cursor.y() + 1;
        row = std::min(row + m_offset, screen.rows() - 1);
        QColor dim = colorOf(screen.defaultForeground());
        dim.setAlphaF(0.55);
        p.setPen(dim);
        p.setFont(m_font);
        p.drawText(QPointF(0, row * h + ascent), m_exitMessage);
    }
    m_lastPaintMs = paintClock.elapsed();
}

// ---------------------------------------------------------------- scrollback

void TerminalView::updateScrollBar()
{
    const int scrollback = m_terminal->screen().scrollbackSize();
    QScrollBar *bar = verticalScrollBar();
    // The bar's own signals must go through: the scroll area shows and hides
    // the bar on its range changes. Only the scrolling they cause is ignored.
    m_updatingBar = true;
    bar->setRange(0, scrollback);
    bar->setPageStep(m_terminal->screen().rows());
    bar->setSingleStep(1);
    // The bar counts from the oldest line and m_offset from the newest: with 500 lines of
    // scrollback, an offset of 20 puts the bar at 480, and 500 is the live screen.
    bar->setValue(scrollback - m_offset);
    m_updatingBar = false;
}

void TerminalView::setOffset(int offset)
{
    // Callers may pass any number, as the page keys and the wheel do; the ends are enforced here.
    offset = std::clamp(offset, 0, m_terminal->screen().scrollbackSize());
    if (offset == m_offset)
        return;
    m_offset = offset;
    // updateScrollBar works out the bar's value from m_offset, so the new offset must be stored
    // first.
    updateScrollBar();
    viewport()->update();
}

void TerminalView::scrollToBottom()
{
    setOffset(0);
}

void TerminalView::scrollContentsBy(int, int)
{
    // The bar is being set from m_offset at this moment, and its range may be new while its value
    // is still old. Reading it back now could overwrite the offset with a wrong one.
    if (m_updatingBar)
        return;
    // The reverse of the sum in updateScrollBar: a value of 480 out of 500 gives an offset of 20.
    setOffset(m_terminal->screen().scrollbackSize() - verticalScrollBar()->value());
}

// ---------------------------------------------------------------- keys

bool TerminalView::ownsShortcut(const QKeyEvent *event) const
{
    // True means that the key is for the terminal, false that it is left to the application. Plain
    // Ctrl+C is the terminal's, while Ctrl+Shift+N is not.
    const Qt::KeyboardModifiers mods = keyModifiers(event->modifiers());
    const int key = event->key();
    if ((mods & Qt::ControlModifier) && key == Qt::Key_QuoteLeft)
        return false; // the terminal toggle
    // Of the Ctrl+Shift keys, C and V are kept for copy and paste. The two Tab keys pass on to the
    // final true, because event() handles them itself.
    if (mods == (Qt::ControlModifier | Qt::ShiftModifier) && key != Qt::Key_Backtab && key != Qt::Key_Tab)
        return key == Qt::Key_C || key == Qt::Key_V;
    return true;
}

bool TerminalView::event(QEvent *event)
{
    // Qt sends this before it triggers a shortcut. Accepting it makes the key arrive as a normal
    // key press, so that Ctrl with a letter can reach the shell instead of a menu.
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (ownsShortcut(key)) {
            event->accept();
            return true;
        }
        return QAbstractScrollArea::event(event);
    }
    // Tab has to be caught here: the base class would use it to move the focus before
    // keyPressEvent saw it.
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            if (key->modifiers() & Qt::ControlModifier) {
                // Ctrl+Tab and Ctrl+Shift+Tab leave the terminal.
                const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
                focusNextPrevChild(forward);
            } else {
                keyPressEvent(key);
            }
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

// Keys are tried in order: the view's own copy, paste and page keys, then those left to the
// application, and the rest go to the program.
void TerminalView::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers mods = keyModifiers(event->modifiers());
    const int key = event->key();
    if (mods == (Qt::ControlModifier | Qt::ShiftModifier) && key == Qt::Key_C) {
        copySelectionTo(QClipboard::Clipboard);
        return;
    }
    if (mods == (Qt::ControlModifier | Qt::ShiftModifier) && key == Qt::Key_V) {
        paste(QGuiApplication::clipboard()->text(QClipboard::Clipboard));
        return;
    }
    if (mods == Qt::ShiftModifier && (key == Qt::Key_PageUp || key == Qt::Key_PageDown)) {
        const int page = m_terminal->screen().rows();
        // One screenful: with 24 rows and an offset of 10, Page Up gives 34, and Page Down gives
        // -14, which setOffset raises to 0.
        setOffset(m_offset + (key == Qt::Key_PageUp ? page : -page));
        return;
    }
    if (!ownsShortcut(event)) {
        // Ignoring the event lets it travel on to the parent widgets.
        event->ignore();
        return;
    }
    // Passes the full modifiers, not the reduced set, so the keypad flag is kept. The view returns
    // to the live screen when the terminal reports true for the key.
    if (m_terminal->key(key, event->modifiers(), event->text()))
        scrollToBottom();
}

void TerminalView::inputMethodEvent(QInputMethodEvent *event)
{
    // Text still being composed is neither sent nor drawn here; the program receives it once it is
    // committed.
    if (!event->commitString().isEmpty()) {
        m_terminal->type(event->commitString());
        scrollToBottom();
    }
    event->accept();
}

QVariant TerminalView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    // Tells the input method where the cursor is, so it can place its window beside it.
    if (query == Qt::ImCursorRectangle) {
        const QPoint c = m_terminal->screen().cursor();
        return QRectF(c.x() * m_cell.width(), c.y() * m_cell.height(), m_cell.width(), m_cell.height()).toRect();
    }
    return QAbstractScrollArea::inputMethodQuery(query);
}

void TerminalView::paste(const QString &text)
{
    if (text.isEmpty())
        return;
    m_terminal->paste(text);
    scrollToBottom();
}

void TerminalView::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    // The block cursor is filled with focus and hollow without it, so both focus handlers repaint.
    viewport()->update();
}

void TerminalView::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

// ---------------------------------------------------------------- mouse

QPoint TerminalView::cellAt(QPointF pos) const
{
    const TerminalEmulator &screen = m_terminal->screen();
    // Clamped, so a drag that leaves the viewport still ends on a cell at its edge.
    const int column = std::clamp(static_cast<int>(pos.x() / m_cell.width()), 0, screen.columns() - 1);
    const int row = std::clamp(static_cast<int>(pos.y() / m_cell.height()), 0, screen.rows() - 1);
    // Returns a line, not a viewport row: row 2 at an offset of 5 gives -3. This keeps a selection
    // on its text while the user scrolls. The press, move and release handlers add m_offset back
    // when they report a row to the program.
    return QPoint(column, row - m_offset);
}

bool TerminalView::programTakesMouse(Qt::KeyboardModifiers modifiers) const
{
    // Holding Shift keeps the mouse for selecting text, even when the program has asked for it.
    return m_terminal->screen().mouseMode() != TerminalMouseMode::none && !(modifiers & Qt::ShiftModifier)
           && m_terminal->isRunning();
}

// 0 stands for a button that is not reported; mousePressEvent then treats the press as the view's
// own.
int TerminalView::mouseButton(Qt::MouseButton button) const
{
    switch (button) {
    case Qt::LeftButton: return 1;
    case Qt::MiddleButton: return 2;
    case Qt::RightButton: return 3;
    default: return 0;
    }
}

void TerminalView::mousePressEvent(QMouseEvent *event)
{
    const QPoint cell = cellAt(event->position());
    if (programTakesMouse(event->modifiers()) && mouseButton(event->button())) {
        // Remembered until the release, so the moves and the release follow the press to the
        // program even if Shift or the mouse mode changes in between.
        m_mouseToProgram = true;
        m_terminal->mouse(cell.y() + m_offset, cell.x(), mouseButton(event->button()), true, event->modifiers());
        return;
    }
    if (event->button() == Qt::MiddleButton) {
        QClipboard *clipboard = QGuiApplication::clipboard();
        // Where the platform has a selection clipboard, as on X11, the middle button pastes that;
        // elsewhere it pastes the ordinary clipboard.
        paste(clipboard->text(clipboard->supportsSelection() ? QClipboard::Selection : QClipboard::Clipboard));
        return;
    }
    if (event->button() != Qt::LeftButton)
        return;
    setFocus(Qt::MouseFocusReason);
    // Qt has no event for a triple click, so a press soon after a double click counts as the
    // third. Invalidating the timer keeps a fourth press from counting as another.
    if (m_lastDoubleClick.isValid() && m_lastDoubleClick.elapsed() < QGuiApplication::styleHints()->mouseDoubleClickInterval()) {
        m_lastDoubleClick.invalidate();
        selectLine(cell);
        copySelectionTo(QClipboard::Selection);
        return;
    }
    // Starts with a single cell, which replaces an earlier selection. mouseReleaseEvent drops it
    // again if the pointer ends on the same cell.
    m_anchor = cell;
    m_end = cell;
    m_selecting = true;
    viewport()->update();
}

void TerminalView::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint cell = cellAt(event->position());
    if (m_mouseToProgram) {
        // A move is reported with button 0 and not pressed.
        m_terminal->mouse(cell.y() + m_offset, cell.x(), 0, false, event->modifiers());
        return;
    }
    // Moves within one cell change nothing on the screen, so they cause no repaint.
    if (m_selecting && cell != m_end) {
        m_end = cell;
        viewport()->update();
    }
}

void TerminalView::mouseReleaseEvent(QMouseEvent *event)
{
    const QPoint cell = cellAt(event->position());
    if (m_mouseToProgram) {
        m_mouseToProgram = false;
        m_terminal->mouse(cell.y() + m_offset, cell.x(), mouseButton(event->button()), false, event->modifiers());
        return;
    }
    if (!m_selecting)
        return;
    m_selecting = false;
    m_end = cell;
    // A plain click thus clears the selection, and the selection clipboard keeps what it held.
    if (m_anchor && *m_anchor == m_end)
        m_anchor.reset();
    else
        copySelectionTo(QClipboard::Selection);
    viewport()->update();
}

void TerminalView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Qt delivers the second press of a double click here instead of to mousePressEvent. Handing
    // it on keeps the program from missing that press, and lets a quick second middle click paste
    // again.
    if (programTakesMouse(event->modifiers()) || event->button() != Qt::LeftButton) {
        mousePressEvent(event);
        return;
    }
    // With no drag in progress, the release that follows returns early and leaves the word
    // selected.
    m_selecting = false;
    selectWord(cellAt(event->position()));
    // Starts the time window in which mousePressEvent takes the next press as a triple click.
    m_lastDoubleClick.start();
    copySelectionTo(QClipboard::Selection);
}

void TerminalView::wheelEvent(QWheelEvent *event)
{
    // One notch is 120 units, so -240 gives -2; a positive number scrolls towards older lines.
    const int notches = event->angleDelta().y() / 120;
    if (notches == 0)
        return;
    const TerminalEmulator &screen = m_terminal->screen();
    // On the alternate screen the wheel belongs to the program. If it asked for the mouse, a notch
    // is button 4 for up or 5 for down; otherwise it becomes three arrow keys, so that programs
    // without mouse support can scroll too.
    if (screen.alternateScreen() && m_terminal->isRunning()) {
        const QPoint cell = cellAt(event->position());
        for (int i = 0; i < std::abs(notches); ++i) {
            if (screen.mouseMode() != TerminalMouseMode::none) {
                m_terminal->mouse(cell.y(), cell.x(), notches > 0 ? 4 : 5, true, event->modifiers());
            } else {
                for (int k = 0; k < wheelLines; ++k)
                    m_terminal->key(notches > 0 ? Qt::Key_Up : Qt::Key_Down, Qt::NoModifier, {});
            }
        }
        event->accept();
        return;
    }
    // Two notches up add 6 lines to the offset; going past either end is cut off by setOffset.
    setOffset(m_offset + notches * wheelLines);
    event->accept();
}

// ---------------------------------------------------------------- selection

void TerminalView::select(QPoint fromCell, QPoint toCell)
{
    // Both ends are part of the selection and may come in either order; selected and selectedText
    // sort them.
    m_anchor = fromCell;
    m_end = toCell;
    m_selecting = false;
    viewport()->update();
}

void TerminalView::selectWord(QPoint cell)
{
    std::vector<TerminalCell> cells;
    m_terminal->screen().lineCells(cell.y(), cells);
    const int columns = static_cast<int>(cells.size());
    // The bounds test is part of the check, so the two loops below stop at the edges of the line
    // without tests of their own.
    const auto word = [&](int c) { return c >= 0 && c < columns && isWordCharacter(cells[static_cast<size_t>(c)].text()); };
    if (!word(cell.x())) {
        // Away from a word, the clicked cell alone becomes the selection.
        select(cell, cell);
        return;
    }
    int from = cell.x();
    int to = cell.x();
    while (word(from - 1))
        --from;
    while (word(to + 1))
        ++to;
    select(QPoint(from, cell.y()), QPoint(to, cell.y()));
}

void TerminalView::selectLine(QPoint cell)
{
    // Reaches to the last column; selectedText removes the blanks after the text.
    select(QPoint(0, cell.y()), QPoint(m_terminal->screen().columns() - 1, cell.y()));
}

bool TerminalView::selected(int line, int column) const
{
    if (!m_anchor)
        return false;
    QPoint a = *m_anchor;
    QPoint b = m_end;
    // Puts the two ends in reading order, so dragging upwards or to the left selects the same
    // cells as the opposite drag.
    if (b.y() < a.y() || (b.y() == a.y() && b.x() < a.x()))
        std::swap(a, b);
    if (line < a.y() || line > b.y())
        return false;
    if (line == a.y() && column < a.x())
        return false;
    if (line == b.y() && column > b.x())
        return false;
    return true;
}

QString TerminalView::selectedText() const
{
    if (!m_anchor)
        return {};
    QPoint a = *m_anchor;
    QPoint b = m_end;
    // The same ordering as in selected; without it the loop below would not run for an upward
    // drag.
    if (b.y() < a.y() || (b.y() == a.y() && b.x() < a.x()))
        std::swap(a, b);
    QStringList lines;
    std::vector<TerminalCell> cells;
    for (int line = a.y(); line <= b.y(); ++line) {
        m_terminal->screen().lineCells(line, cells);
        QString text;
        for (int c = 0; c < static_cast<int>(cells.size()); ++c) {
            const TerminalCell &cell = cells[static_cast<size_t>(c)];
            // selected decides cell by cell, so the copied text matches the highlight. Cells of
            // width 0 are skipped because the wide character before them has already been added.
            if (!selected(line, c) || cell.width == 0)
                continue;
            text += cell.charCount ? cell.text() : QStringLiteral(" ");
        }
        // Blank cells are copied as spaces, so each line would otherwise be padded towards the
        // full width of the screen.
        while (text.endsWith(QLatin1Char(' ')))
            text.chop(1);
        // A blank line is added too, so gaps between paragraphs survive the copy.
        lines << text;
    }
    // No newline follows the last line, so pasting a single copied line into a shell does not
    // submit it.
    return lines.join(QLatin1Char('\n'));
}

void TerminalView::copySelectionTo(int mode)
{
    const QString text = selectedText();
    QClipboard *clipboard = QGuiApplication::clipboard();
    const auto target = static_cast<QClipboard::Mode>(mode);
    // An empty selection leaves the clipboard as it was. Where there is no selection clipboard,
    // selecting with the mouse copies nothing, and Ctrl+Shift+C is the way to copy.
    if (text.isEmpty() || (target == QClipboard::Selection && !clipboard->supportsSelection()))
        return;
    clipboard->setText(text, target);
}

} // namespace quelvar
