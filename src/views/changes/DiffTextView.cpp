/*
 * Draws a file's diff as one monospaced text with a caret, a selection, copying and a context
 * menu. Mouse and key handlers turn input into a display position; `moveCursor` or `setSelection`
 * stores it, repaints and lets `selectionChanged` report a changed range. Painting, hit testing
 * and measuring share `layoutOf`, a cache of one text layout per line. A change of text or font
 * must drop the cached layouts first, then call `measure`, and only then announce the new
 * geometry, because the size hint is built from what `measure` stores.
 */
#include "views/changes/DiffTextView.h"

#include "theme/Fonts.h"
#include "theme/Theme.h"
#include "views/components/RichText.h"
#include "protocol/TextLimits.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPaintEvent>
#include <QScrollArea>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QToolTip>

#include <cmath>

namespace quelvar {

namespace {

constexpr qreal textPixels = 11;
constexpr int tabColumns = 8;
// Room after the widest line, as the text's natural width leaves it.
constexpr int trailingRoom = 8;
// Number of line layouts held before `layoutOf` empties the whole cache.
constexpr std::size_t layoutCacheLimit = 600;
// Translucent, so the tint of an added or deleted line still shows through the selection.
constexpr qreal selectionOpacity = 0.28;
constexpr qreal directionWarningOpacity = 0.22;

// Tabs and carriage returns fail this test along with everything outside ASCII. A text that passes
// takes one cell per unit in a monospaced font, which `measure` relies on.
bool plainAscii(const QString &text)
{
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    return true;
}

// A carriage return is drawn as its control picture; it keeps its one unit,
// so positions in the shown line are positions in the display text.
QString shownText(const QString &displayLine)
{
    QString text = displayLine;
    text.replace(QLatin1Char('\r'), QChar(0x240D));
    return text;
}

struct LineColours {
    ColorRole foreground;
    // None leaves the row unfilled, so whatever lies behind the widget shows.
    std::optional<std::pair<ColorRole, qreal>> background;
};

LineColours coloursOf(DiffLine::Kind kind)
{
    switch (kind) {
    case DiffLine::Kind::context:
        return {ColorRole::textSecondary, std::nullopt};
    case DiffLine::Kind::addition:
        return {ColorRole::success, std::pair{ColorRole::success, 0.1}};
    case DiffLine::Kind::deletion:
        return {ColorRole::danger, std::pair{ColorRole::danger, 0.1}};
    case DiffLine::Kind::hunk:
        return {ColorRole::accent, std::pair{ColorRole::accent, 0.07}};
    }
    return {ColorRole::textSecondary, std::nullopt};
}

} // namespace

DiffTextView::DiffTextView(QWidget *parent) : QWidget(parent)
{
    setFont(Fonts::monospaced(textPixels));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::IBeamCursor);
    // `paintEvent` leaves some rows without a fill, so Qt must go on painting what lies behind the
    // widget.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    setAccessibleName(tr("Diff text"));
    // Sets the row height, by which painting and hit testing divide.
    measure();
}

DiffTextView::~DiffTextView() = default;

void DiffTextView::setLines(const std::vector<DiffLine> &lines)
{
    // Equal texts end here, so handing in the same diff again keeps the selection, the caret and
    // the layouts.
    if (!m_table.install(lines))
        return;
    // Layouts are keyed by line index, so those of the old text must go before `measure` looks up
    // the same indices.
    m_layouts.clear();
    m_anchor = m_cursor = 0;
    // This position belongs to the old text. Dropping it keeps a menu that is still open from
    // reverting whichever hunk now lies there.
    m_pendingRevertLine.reset();
    measure();
    updateGeometry();
    update();
    // Comes last because the handler may ask for the text or its geometry, which must both be the
    // new ones by then.
    selectionChanged();
}

// Only a change of the token matters, not its value: an owner asks for the selection to be cleared
// by passing a different number, and repeating the same one does nothing.
void DiffTextView::setClearToken(int token)
{
    if (token == m_clearToken)
        return;
    m_clearToken = token;
    clearSelection();
}

std::pair<int, int> DiffTextView::selectedRange() const
{
    // The anchor stays where a selection began and may lie after the cursor. Anchor 9 and cursor 4
    // give the range [4, 9), with the end exclusive.
    return {std::min(m_anchor, m_cursor), std::max(m_anchor, m_cursor)};
}

QString DiffTextView::selectedText() const
{
    const auto [start, end] = selectedRange();
    return m_table.text().mid(start, end - start);
}

void DiffTextView::setSelection(int anchor, int cursor)
{
    const int size = int(m_table.text().size());
    m_anchor = std::clamp(anchor, 0, size);
    m_cursor = std::clamp(cursor, 0, size);
    update();
    selectionChanged();
}

void DiffTextView::selectAll()
{
    setSelection(0, int(m_table.text().size()));
}

void DiffTextView::clearSelection()
{
    // Collapses onto the cursor rather than the anchor, so the caret does not jump.
    setSelection(m_cursor, m_cursor);
}

void DiffTextView::copy() const
{
    const QString text = selectedText();
    // With nothing selected, the clipboard keeps what it holds.
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

std::optional<DiffSelection> DiffTextView::currentSelection() const
{
    const auto [start, end] = selectedRange();
    auto selection = m_table.selection(start, end);
    // The table knows no geometry, so the rectangle is filled in here.
    if (selection)
        selection->rect = selectionRect();
    return selection;
}

// Lays a line out on first use and keeps the result. The returned reference is good only until a
// call for another uncached line, which may empty the cache, so use it at once and do not store
// it.
QTextLayout &DiffTextView::layoutOf(int line) const
{
    auto found = m_layouts.find(line);
    if (found != m_layouts.end())
        return *found->second;
    if (m_layouts.size() >= layoutCacheLimit)
        m_layouts.clear();
    // A line that goes on and on is laid out by its first screens; a copy
    // still takes it whole from the table.
    const QString display = text::displayText(
        QStringView(m_table.text()).sliced(m_table.lineStart(line), shownLength(line)), text::unwrappedLineUnits);
    auto layout = std::make_unique<QTextLayout>(shownText(display), font());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTabStopDistance(tabColumns * QFontMetricsF(font()).horizontalAdvance(QLatin1Char(' ')));
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    layout->beginLayout();
    QTextLine textLine = layout->createLine();
    // Wrapping is off and the width is huge, so the whole text lands in this one line. Callers
    // count on that when they ask for `lineAt(0)`.
    textLine.setLineWidth(1e6);
    textLine.setPosition(QPointF(0, 0));
    layout->endLayout();
    return *m_layouts.emplace(line, std::move(layout)).first->second;
}

qreal DiffTextView::xOf(int line, int column) const
{
    QTextLayout &layout = layoutOf(line);
    // The clamp maps a column on the line end to the right edge of the shown text.
    return insetH + layout.lineAt(0).cursorToX(std::clamp(column, 0, shownLength(line)));
}

// Recomputes the row height, each line's width and the widest width. It reads the current font and
// table, so it must run after either changes.
void DiffTextView::measure()
{
    const QFontMetricsF metrics(font());
    m_lineHeight = int(std::ceil(metrics.lineSpacing()));
    const qreal advance = metrics.horizontalAdvance(QLatin1Char('x'));
    m_widths.assign(size_t(m_table.lineCount()), 0);
    m_textWidth = 0;
    for (int i = 0; i < m_table.lineCount(); ++i) {
        const QString &text = m_table.line(i).text;
        // Short plain lines are measured by arithmetic, which spares a layout for most code: 40
        // units at an advance of 7 give 280. An empty line counts as one unit because it shows a
        // space. Tabs, other scripts and very long lines need a real layout.
        const qreal width = text.size() <= text::unwrappedLineUnits && plainAscii(text)
                                ? std::max<qsizetype>(text.size(), 1) * advance
                                : layoutOf(i).lineAt(0).naturalTextWidth();
        m_widths[size_t(i)] = float(width);
        m_textWidth = std::max(m_textWidth, width);
    }
}

QSize DiffTextView::sizeHint() const
{
    return QSize(int(std::ceil(m_textWidth)) + 2 * insetH + trailingRoom,
                 m_table.lineCount() * m_lineHeight + 2 * insetV);
}

QRectF DiffTextView::lineRect(int line) const
{
    return QRectF(0, insetV + qreal(line) * m_lineHeight, width(), m_lineHeight);
}

QPointF DiffTextView::pointOf(int position) const
{
    if (m_table.lineCount() == 0)
        return QPointF(insetH, insetV);
    // The position after the last unit belongs to no line. It falls back to the last one, where
    // `xOf` clamps the column to the end of the shown text.
    const int line = m_table.lineAt(position).value_or(m_table.lineCount() - 1);
    const int column = position - m_table.lineStart(line);
    return QPointF(xOf(line, column), lineRect(line).top());
}

int DiffTextView::positionAt(const QPointF &point) const
{
    const int count = m_table.lineCount();
    if (count == 0)
        return 0;
    // Floors instead of truncating: 3 pixels above the first row of 14 gives -0.21, which must
    // become -1 and not 0, so that the point counts as above the text.
    const int line = int(std::floor((point.y() - insetV) / m_lineHeight));
    if (line < 0)
        return 0;
    if (line >= count)
        return int(m_table.text().size());
    const int column = layoutOf(line).lineAt(0).xToCursor(point.x() - insetH, QTextLine::CursorBetweenCharacters);
    // A point right of the text lands before the line end, not on the next line.
    return m_table.lineStart(line) + std::clamp(column, 0, shownLength(line));
}

// Unites the selected stretches of the touched lines, so the rectangle can be wider than the
// selection on its first or last line.
QRectF DiffTextView::selectionRect() const
{
    const auto [start, end] = selectedRange();
    const auto touched = m_table.touchedLines(start, end);
    if (!touched)
        return {};
    const auto [first, last] = *touched;
    const qreal newline = QFontMetricsF(font()).horizontalAdvance(QLatin1Char(' '));
    qreal left = xOf(first, start - m_table.lineStart(first));
    qreal right = left;
    for (int line = first; line <= last; ++line) {
        const int lineStart = m_table.lineStart(line);
        // Cuts the range down to this line in its own columns. For the range [12, 23) and lines
        // starting at 10 and 20, the first gives 2 to 10 and the second 0 to 3.
        const int from = std::max(start, lineStart) - lineStart;
        const int to = std::min(end, lineStart + m_table.lineLength(line)) - lineStart;
        left = std::min(left, xOf(line, from));
        // A selected line end counts as one space wide, matching what `paintEvent` draws.
        right = std::max(right, to > shownLength(line) ? insetH + m_widths[size_t(line)] + newline
                                                       : xOf(line, to));
    }
    return QRectF(QPointF(left, lineRect(first).top()), QPointF(right, lineRect(last).bottom()));
}

QString DiffTextView::toolTipAt(const QPointF &point) const
{
    // Only the height of the point matters, so the warning appears anywhere along the row.
    const int line = int(std::floor((point.y() - insetV) / m_lineHeight));
    if (line < 0 || line >= m_table.lineCount())
        return {};
    return m_table.directionControlWarning(line);
}

// The view is the menu's parent, and both callers here set it to delete itself on closing.
// Building a menu also replaces the pending revert position.
QMenu *DiffTextView::createContextMenu(const QPointF &point)
{
    auto *menu = new QMenu(this);
    const auto [start, end] = selectedRange();
    if (end > start && m_onCommentRequest) {
        menu->addAction(tr("Comment on Selection…"), this, [this] {
            // Tested again because the handler may have been taken away while the menu was open.
            if (m_onCommentRequest)
                m_onCommentRequest();
        });
        menu->addSeparator();
    }
    QAction *copyAction = menu->addAction(tr("Copy"), this, [this] { copy(); });
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(end > start);
    QAction *selectAllAction = menu->addAction(tr("Select All"), this, [this] { selectAll(); });
    selectAllAction->setShortcut(QKeySequence::SelectAll);
    selectAllAction->setEnabled(!m_table.text().isEmpty());

    m_pendingRevertLine.reset();
    // `positionAt` can return the position after the last unit, which has no line. An empty text
    // gives -1, for which `hunkAt` finds nothing.
    const int position = std::min(positionAt(point), int(m_table.text().size()) - 1);
    if (m_onRevertHunk && m_table.hunkAt(position)) {
        // Holds a display position, not a line index. The hunk is looked up when the action fires,
        // and `setLines` clears the position if the text changes before that.
        m_pendingRevertLine = position;
        menu->addSeparator();
        QAction *revert = menu->addAction(tr("Revert This Hunk"), this, [this] {
            // Taking the value out means one menu can revert at most once.
            const std::optional<int> pending = std::exchange(m_pendingRevertLine, std::nullopt);
            if (!pending || !m_onRevertHunk)
                return;
            const auto header = m_table.hunkAt(*pending);
            const auto lines = m_table.hunkLinesAt(*pending);
            if (header && lines)
                m_onRevertHunk(*header, *lines);
        });
        revert->setEnabled(m_revertHunkEnabled);
    }
    return menu;
}

bool DiffTextView::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QString tip = toolTipAt(help->pos());
        if (tip.isEmpty()) {
            // Takes down a tip left from another row when the mouse rests on one without a
            // warning.
            QToolTip::hideText();
            event->ignore();
        } else {
            QToolTip::showText(help->globalPos(), RichText::toolTipText(tip), this);
        }
        return true;
    }
    return QWidget::event(event);
}

void DiffTextView::paintEvent(QPaintEvent *event)
{
    const int count = m_table.lineCount();
    if (count == 0)
        return;
    QPainter painter(this);
    const QRect exposed = event->rect();
    // Only rows meeting the exposed rectangle are drawn. The clamp covers the insets, where the
    // division can give a row before the first or after the last.
    const int first = std::clamp((exposed.top() - insetV) / m_lineHeight, 0, count - 1);
    const int last = std::clamp((exposed.bottom() - insetV) / m_lineHeight, 0, count - 1);
    const auto [start, end] = selectedRange();
    const qreal newline = QFontMetricsF(font()).horizontalAdvance(QLatin1Char(' '));

    for (int line = first; line <= last; ++line) {
        const QRectF row = lineRect(line);
        // Each row is painted from back to front: the tint of its kind, the warning tint, the
        // selection, then the text, which stays readable on top.
        const LineColours colours = coloursOf(m_table.line(line).kind);
        if (colours.background)
            painter.fillRect(row, Theme::color(colours.background->first, colours.background->second));
        if (!m_table.directionControls(line).isEmpty())
            painter.fillRect(row, Theme::color(ColorRole::warning, directionWarningOpacity));

        const int lineStart = m_table.lineStart(line);
        const int from = std::max(start, lineStart) - lineStart;
        const int to = std::min(end, lineStart + m_table.lineLength(line)) - lineStart;
        // Rows outside the selection give `to` at or below `from` and are skipped, as is an empty
        // selection.
        if (to > from) {
            const qreal x1 = xOf(line, from);
            // Adds a space's width when the line end is selected, so that the selection visibly
            // runs on to the next line.
            const qreal x2 = to > shownLength(line) ? xOf(line, shownLength(line)) + newline : xOf(line, to);
            painter.fillRect(QRectF(x1, row.top(), x2 - x1, row.height()),
                             Theme::color(ColorRole::accent, selectionOpacity));
        }
        painter.setPen(Theme::color(colours.foreground));
        layoutOf(line).draw(&painter, QPointF(insetH, row.top()));
    }

    // `focusInEvent` and `focusOutEvent` ask for a repaint because the caret depends on this test.
    if (hasFocus()) {
        const QPointF caret = pointOf(m_cursor);
        painter.fillRect(QRectF(caret.x(), caret.y(), 1, m_lineHeight), Theme::color(ColorRole::textPrimary));
    }
}

void DiffTextView::mousePressEvent(QMouseEvent *event)
{
    // Other buttons leave the selection alone, so a right click can open a menu that acts on it.
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    m_dragging = true;
    // Shift keeps the anchor and extends the selection; a plain press collapses it at the new
    // position.
    moveCursor(positionAt(event->position()), event->modifiers() & Qt::ShiftModifier);
}

void DiffTextView::mouseMoveEvent(QMouseEvent *event)
{
    // A double click does not set `m_dragging`, so a small movement before its release leaves the
    // selected word as it is.
    if (!m_dragging || !(event->buttons() & Qt::LeftButton))
        return;
    moveCursor(positionAt(event->position()), true);
}

void DiffTextView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        m_dragging = false;
}

void DiffTextView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const int position = positionAt(event->position());
    // A click below the text gives the position after the last unit, so step back into the last
    // line. An empty text has no line and ends here.
    const auto line = m_table.lineAt(std::min(position, int(m_table.text().size()) - 1));
    if (!line)
        return;
    const int lineStart = m_table.lineStart(*line);
    const QString text = m_table.text().mid(lineStart, shownLength(*line));
    const int column = std::clamp(position - lineStart, 0, int(text.size()));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    finder.setPosition(column);
    // Starts at the column itself if a word begins there, otherwise at the boundary before it. In
    // "int foo;" column 5 goes back to 4 and on to 7, selecting "foo"; column 4 gives the same.
    int from = finder.isAtBoundary() && (finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem)
                   ? column
                   : int(finder.toPreviousBoundary());
    // The search backwards may have moved the finder, so it is set again before searching
    // forwards.
    finder.setPosition(column);
    int to = int(finder.toNextBoundary());
    // The finder returns -1 when there is no further boundary; the edge of the line stands in for
    // it.
    if (from < 0)
        from = 0;
    if (to < 0)
        to = int(text.size());
    setSelection(lineStart + from, lineStart + to);
}

void DiffTextView::keyPressEvent(QKeyEvent *event)
{
    const int size = int(m_table.text().size());
    if (event->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    // Start or end of the line at `position`. The end lies before the line end character, so End
    // does not move to the next line.
    const auto lineEdge = [this](int position, bool end) {
        const auto line = m_table.lineAt(std::min(position, int(m_table.text().size()) - 1));
        if (!line)
            return position;
        return m_table.lineStart(*line) + (end ? shownLength(*line) : 0);
    };
    // Inside a line the layout picks the next caret stop, so a surrogate pair is not split. Line
    // ends are not part of any layout and are stepped over here by one unit.
    const auto nextChar = [this, size](int position, int direction) {
        const auto line = m_table.lineAt(std::min(position, size - 1));
        if (!line)
            return std::clamp(position + direction, 0, size);
        const int lineStart = m_table.lineStart(*line);
        const int column = position - lineStart;
        if (direction > 0 && column >= shownLength(*line))
            return std::min(position + 1, size); // over the line end
        if (direction < 0 && column == 0)
            return std::max(position - 1, 0);
        QTextLayout &layout = layoutOf(*line);
        return lineStart + (direction > 0 ? layout.nextCursorPosition(column) : layout.previousCursorPosition(column));
    };
    struct Move {
        QKeySequence::StandardKey move;
        QKeySequence::StandardKey select;
        std::function<int()> target;
    };
    // Each row pairs a plain movement with its selecting form, and both share one target. A target
    // is worked out only when its key matches.
    const Move moves[] = {
        {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar, [&] { return nextChar(m_cursor, 1); }},
        {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar, [&] { return nextChar(m_cursor, -1); }},
        {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine, [&] { return verticalMove(m_cursor, 1); }},
        {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine,
         [&] { return verticalMove(m_cursor, -1); }},
        {QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage, [&] { return verticalMove(m_cursor, 20); }},
        {QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage,
         [&] { return verticalMove(m_cursor, -20); }},
        {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine, [&] { return lineEdge(m_cursor, false); }},
        {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine, [&] { return lineEdge(m_cursor, true); }},
        {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument, [] { return 0; }},
        {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument, [size] { return size; }},
    };
    for (const Move &move : moves) {
        if (event->matches(move.move) || event->matches(move.select)) {
            // The selecting form keeps the anchor; the plain form drops the selection.
            moveCursor(move.target(), event->matches(move.select));
            revealCursor();
            return;
        }
    }
    // Without a selection Escape goes on to the base class, so that an enclosing widget can use
    // it.
    if (event->key() == Qt::Key_Escape && m_anchor != m_cursor) {
        clearSelection();
        return;
    }
    // The toolkit turns neither key into a context menu request on every
    // platform.
    if ((event->key() == Qt::Key_Menu && !(event->modifiers() & ~Qt::KeypadModifier))
        || (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier)) {
        openMenuAtCaret();
        return;
    }
    QWidget::keyPressEvent(event);
}

int DiffTextView::verticalMove(int position, int lines) const
{
    const int count = m_table.lineCount();
    if (count == 0)
        return 0;
    const QPointF at = pointOf(position);
    const int line = std::clamp(int(std::floor((at.y() - insetV) / m_lineHeight)) + lines, 0, count - 1);
    // Aims at the middle of the row, clear of the edges shared with its neighbours.
    return positionAt(QPointF(at.x(), lineRect(line).center().y()));
}

void DiffTextView::contextMenuEvent(QContextMenuEvent *event)
{
    // A request from the keyboard opens at the caret instead of at the event's own position.
    if (event->reason() != QContextMenuEvent::Mouse) {
        openMenuAtCaret();
        return;
    }
    QMenu *menu = createContextMenu(QPointF(event->pos()));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void DiffTextView::openMenuAtCaret()
{
    // A platform that also sends a request for the same key press finds the
    // menu open.
    if (m_keyboardMenu && m_keyboardMenu->isVisible())
        return;
    // Scroll first, since the visible region read next depends on it.
    revealCursor();
    // At the caret's line, or the nearest point of it in view.
    const QRect shown = visibleRegion().boundingRect();
    // One pixel down puts the point inside the caret's row instead of on its upper edge.
    QPointF caret = pointOf(m_cursor) + QPointF(0, 1);
    if (!shown.isEmpty()) {
        // Leaves a row's height below the point: a bottom of 99 with rows of 14 gives 85. The
        // maximum keeps the clamp's bounds in order when the view is lower than one row.
        const int lowest = std::max(shown.top(), shown.bottom() - m_lineHeight);
        caret = QPointF(std::clamp(caret.x(), qreal(shown.left()), qreal(shown.right())),
                        std::clamp(caret.y(), qreal(shown.top()), qreal(lowest)));
    }
    // Uses the clamped point, so the menu offers to revert the hunk of a row in view.
    QMenu *menu = createContextMenu(caret);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    m_keyboardMenu = menu;
    // Opens one row lower, so the menu does not cover the line it acts on.
    menu->popup(mapToGlobal(caret.toPoint() + QPoint(0, m_lineHeight)));
}

void DiffTextView::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    update();
}

void DiffTextView::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    update();
}

void DiffTextView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // The cached layouts were made with the old font, and `measure` would reuse them if they
        // stayed.
        m_layouts.clear();
        measure();
        updateGeometry();
        update();
    }
}

void DiffTextView::moveCursor(int position, bool extend)
{
    m_cursor = std::clamp(position, 0, int(m_table.text().size()));
    // Leaving the anchor behind is what makes or extends a selection.
    if (!extend)
        m_anchor = m_cursor;
    update();
    selectionChanged();
}

void DiffTextView::selectionChanged()
{
    const auto [start, end] = selectedRange();
    // Every empty selection counts as none, so moving the caret about without selecting reports
    // nothing.
    const std::optional<std::pair<int, int>> range =
        end > start ? std::optional(std::pair{start, end}) : std::nullopt;
    if (range == m_reported)
        return;
    // Stored before the handler runs, so that a handler which changes the selection again is
    // compared with the current state.
    m_reported = range;
    if (m_onSelectionChange)
        m_onSelectionChange(currentSelection());
}

void DiffTextView::revealCursor()
{
    const QPointF caret = pointOf(m_cursor);
    // Goes on past the first scroll area found, because one area may scroll sideways inside
    // another that scrolls vertically, and the caret must be in view in both.
    for (QWidget *w = parentWidget(); w; w = w->parentWidget()) {
        auto *area = qobject_cast<QScrollArea *>(w);
        // `mapTo` needs an ancestor of this widget, so areas whose content does not contain it are
        // passed over.
        if (!area || !area->widget() || !area->widget()->isAncestorOf(this))
            continue;
        const QPoint at = mapTo(area->widget(), caret.toPoint());
        // Aims at the middle of the row with a margin of a full row height, which brings the whole
        // line into view and not just the top of the caret.
        area->ensureVisible(at.x(), at.y() + m_lineHeight / 2, 24, m_lineHeight);
    }
}

} // namespace quelvar
