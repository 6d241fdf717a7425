/*
 * Shows one text document as a selectable widget, either laid out whole or, when it is long,
 * through ProsePages. Sizes come from heightAt, which caches a height per half pixel of width and,
 * for a height still estimated, starts a zero-interval timer; measureRest then measures more pages
 * and followPages corrects the cached height until it is exact. A change of text goes through
 * textChanged, which drops the sizes and the selection. Mouse input becomes either a character
 * drag, handed to the shared UnifiedTextSelection, or a word or paragraph selection extended
 * inside this view. The document can be shared between views, so its width is set again before
 * each use.
 */
#include "views/components/ProseView.h"

#include "views/components/ExternalLinks.h"
#include "views/components/ProsePages.h"
#include "views/components/RichText.h"
#include "views/components/UnifiedTextSelection.h"

#include <QAbstractScrollArea>
#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolTip>

#include <cmath>

namespace quelvar {

namespace {

// Assistive technologies read a prose piece as static text.
class ProseAccessible final : public QAccessibleWidget {
public:
    explicit ProseAccessible(QWidget *widget) : QAccessibleWidget(widget, QAccessible::StaticText) {}
    // Name and Value both give the whole plain text; the other roles keep Qt's answer. The cast
    // relies on proseAccessible creating this interface for ProseView objects alone.
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name || t == QAccessible::Value)
            return static_cast<const ProseView *>(widget())->plainText();
        return QAccessibleWidget::text(t);
    }
};

// Qt asks with the name from the object's meta-object, which includes the namespace, so the
// comparison must too. Null tells Qt that this factory has nothing for the class.
QAccessibleInterface *proseAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("quelvar::ProseView") && object && object->isWidgetType())
        return new ProseAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

// Rejects a missing, zero, negative, infinite or NaN width (NaN fails the > 0 test), so none of
// them reaches the layout or the rounding.
bool usable(std::optional<qreal> width) { return width && *width > 0 && std::isfinite(*width); }

// Rounds to the nearest half pixel: 300.2 gives 600 and 300.25 gives 601. Widths with the same key
// share one cached height.
int widthKey(qreal width) { return int(std::lround(2 * width)); }

// What one pass of the event loop spends on measuring the pages of a long
// text.
constexpr std::chrono::milliseconds measuringBudget{8};

} // namespace

ProseView::ProseView(QWidget *parent) : QWidget(parent)
{
    // A static's initializer runs once per process, so the factory is installed with the first
    // view and not again for later ones.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(proseAccessible);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setFocusPolicy(Qt::ClickFocus);
    // Without tracking, moves arrive only while a button is down, and the cursor could not change
    // over links on a plain hover.
    setMouseTracking(true);
    setCursor(Qt::IBeamCursor);
    // Each start gives one pass, run when the event loop gets to it; measureRest starts the timer
    // again while pages remain, so input and painting get their turn in between.
    m_measuring.setSingleShot(true);
    m_measuring.setInterval(0);
    connect(&m_measuring, &QTimer::timeout, this, &ProseView::measureRest);
}

// Defined here because the header only declares ProsePages, and destroying the unique_ptr needs
// the complete type.
ProseView::~ProseView() = default;

void ProseView::setDocument(std::shared_ptr<QTextDocument> document)
{
    if (document == m_lastSet)
        return;
    // Remembered even when the content turns out equal and m_document stays as it was, so giving
    // the same object again skips the comparison of contents.
    m_lastSet = document;
    if (m_document && document && RichText::sameContent(*m_document, *document))
        return;
    // The pages refer to the old document, so textChanged must follow at once: called without a
    // position, it discards them.
    m_document = std::move(document);
    textChanged();
}

// textChanged clears the selection and the span, so both are saved first and put back when they
// end at or before `from`. With `from` at 40, a selection of 10 to 40 stays and one of 10 to 41
// goes.
void ProseView::documentEdited(int from)
{
    const int anchor = m_anchor;
    const int position = m_position;
    const TextRange span = m_span;
    textChanged(from);
    if (std::max(anchor, position) <= from) {
        m_anchor = anchor;
        m_position = position;
    }
    if (span.end <= from)
        m_span = span;
}

// With a position and existing pages, ProsePages keeps what lies before the edit; otherwise the
// pages go and pages() builds them again when next asked. Stopping the timer loses nothing, since
// heightAt starts it again for a new estimate.
void ProseView::textChanged(std::optional<int> from)
{
    m_heights.clear();
    m_estimated.clear();
    m_measuring.stop();
    m_natural.reset();
    if (m_pages && from)
        m_pages->sourceEdited(*from);
    else
        m_pages.reset();
    m_anchor = m_position = 0;
    m_span = {};
    updateGeometry();
    update();
}

void ProseView::setIdealWidth(std::optional<qreal> width)
{
    if (width == m_idealWidth)
        return;
    m_idealWidth = width;
    QSizePolicy policy = sizePolicy();
    // Fixed makes layouts take the width from sizeHint as it is. Changing a copy of the current
    // policy keeps its height-for-width flag.
    policy.setHorizontalPolicy(width ? QSizePolicy::Fixed : QSizePolicy::Preferred);
    setSizePolicy(policy);
    updateGeometry();
}

void ProseView::setMaximumProseWidth(std::optional<qreal> width)
{
    if (width == m_maximumWidth)
        return;
    m_maximumWidth = width;
    updateGeometry();
}

// Setting the width can cost a whole layout, so an unchanged one is skipped. Another view sharing
// the document may have set its own width since, which is why callers come here before they
// measure, hit-test or paint.
void ProseView::layOutAt(qreal width) const
{
    if (m_document && m_document->textWidth() != width)
        m_document->setTextWidth(width);
}

// Decides afresh on each call, so a document edited to below the paging length falls back to whole
// layout. Callers must take null to mean that the document itself is to be used.
ProsePages *ProseView::pages() const
{
    if (!m_document || !ProsePages::wanted(*m_document)) {
        m_pages.reset();
        return nullptr;
    }
    if (!m_pages)
        m_pages = std::make_unique<ProsePages>(*m_document);
    return m_pages.get();
}

bool ProseView::isPaged() const { return pages() != nullptr; }

// Asks about the current width only; estimates left at other widths don't count.
bool ProseView::isEstimating() const { return m_estimated.contains(widthKey(width())); }

int ProseView::pageLayoutCount() const { return m_pages ? m_pages->layoutCount() : 0; }

int ProseView::heightAt(qreal width) const
{
    if (!m_document)
        return 0;
    // A cached value may itself be an estimate, in which case m_estimated holds the same key and
    // followPages updates the entry in place.
    const int key = widthKey(width);
    if (const auto it = m_heights.constFind(key); it != m_heights.constEnd())
        return *it;
    ++m_measureCount;
    if (ProsePages *paged = pages()) {
        const ProsePages::Height height = paged->height(width);
        m_heights.insert(key, height.value);
        if (!height.exact) {
            m_estimated.insert(key);
            m_measuring.start();
        }
        return height.value;
    }
    layOutAt(width);
    const int height = int(std::ceil(m_document->size().height()));
    m_heights.insert(key, height);
    return height;
}

QSize ProseView::naturalSize(std::optional<qreal> limit) const
{
    if (!m_document)
        return {0, 0};
    if (ProsePages *paged = pages()) {
        // A text this long is taken to fill the width it is given: finding
        // its longest line means laying all of it out.
        if (usable(limit))
            return {int(std::ceil(*limit)), heightAt(*limit)};
        // Costs an unwrapped layout of the pages, so the result is kept until the text changes.
        // The width is at least 1, which keeps an empty line from asking for a height at zero.
        if (!m_natural) {
            const qreal widest = std::max(std::ceil(paged->naturalWidth()), 1.0);
            m_natural = QSizeF(widest, heightAt(widest));
        }
        return m_natural->toSize();
    }
    if (!m_natural) {
        ++m_measureCount;
        // A width so large that lines end practically only at their own breaks; idealWidth then
        // gives the width the text really uses.
        layOutAt(100000);
        m_natural = QSizeF(std::ceil(m_document->idealWidth()), std::ceil(m_document->size().height()));
    }
    if (usable(limit)) {
        // Short text stays narrower than the limit: a natural width of 250 with a limit of 400
        // gives 250, while one of 900 gives 400 and wraps.
        const qreal width = std::max(std::min(*limit, m_natural->width()), 1.0);
        return {int(std::ceil(width)), heightAt(width)};
    }
    return m_natural->toSize();
}

QSize ProseView::sizeHint() const
{
    if (m_idealWidth) {
        const qreal width = std::max(*m_idealWidth, 1.0);
        return {int(std::ceil(width)), heightAt(width)};
    }
    return naturalSize(m_maximumWidth);
}

QSize ProseView::minimumSizeHint() const
{
    if (m_idealWidth)
        return sizeHint();
    return {1, 1};
}

// The ideal width wins over the offered one. Otherwise an offer of 800 to a text naturally 250
// wide is measured at 250, and an offer of 0 at 1.
int ProseView::heightForWidth(int width) const
{
    if (m_idealWidth)
        return heightAt(std::max(*m_idealWidth, 1.0));
    // The view never takes more than its natural width, so an offer beyond
    // it is measured there (and a left-aligned view gets exactly that).
    return heightAt(std::max(std::min(width, naturalSize(m_maximumWidth).width()), 1));
}

QString ProseView::plainText() const { return m_document ? textIn({0, textLength()}) : QString(); }

// Qt counts the separator that ends the last block, which is no position to select past: "abc" has
// a character count of 4 and a length of 3 here, and an empty document a length of 0.
int ProseView::textLength() const { return m_document ? m_document->characterCount() - 1 : 0; }

QString ProseView::textIn(TextRange range) const
{
    if (!m_document || range.isEmpty())
        return {};
    return RichText::plainText(*m_document, range.start, range.end);
}

TextRange ProseView::selection() const { return {std::min(m_anchor, m_position), std::max(m_anchor, m_position)}; }

// Positions outside the text are clamped into it, and the anchor may lie after the position, as in
// a backward drag; selection() puts them in order.
void ProseView::setSelection(int anchor, int position)
{
    const int length = textLength();
    anchor = std::clamp(anchor, 0, length);
    position = std::clamp(position, 0, length);
    if (anchor == m_anchor && position == m_position)
        return;
    // Moving an empty selection, say from 5 to 9, changes nothing on screen, so it is stored
    // without a repaint.
    const bool visibleChange = !selection().isEmpty() || anchor != position;
    m_anchor = anchor;
    m_position = position;
    if (visibleChange)
        update();
}

void ProseView::setSpan(TextRange range)
{
    if (range == m_span)
        return;
    m_span = range;
    update();
}

// Points above the text give the start and points below it the end, so a drag that leaves the view
// still covers the text up to that edge.
int ProseView::positionAt(QPointF point) const
{
    if (!m_document)
        return 0;
    if (point.y() < 0)
        return 0;
    if (ProsePages *paged = pages())
        return std::clamp(paged->hitTest(point, width()), 0, textLength());
    layOutAt(width());
    if (point.y() > m_document->size().height())
        return textLength();
    const int position = m_document->documentLayout()->hitTest(point, Qt::FuzzyHit);
    // The layout returns -1 when it finds no position; that counts as the end of the text.
    return position < 0 ? textLength() : std::clamp(position, 0, textLength());
}

QString ProseView::linkAt(QPointF point) const
{
    if (!m_document)
        return {};
    if (ProsePages *paged = pages())
        return paged->anchorAt(point, width());
    layOutAt(width());
    return m_document->documentLayout()->anchorAt(point);
}

// A combined selection for the window takes precedence over this view's own. With nothing
// selected, the clipboard keeps its content.
void ProseView::copy()
{
    QString text;
    if (std::optional<QString> combined = UnifiedTextSelection::shared().combinedSelectedText(window()))
        text = *combined;
    else
        text = selectedText();
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

// Offers the selection for middle-click pasting on platforms that have a primary selection, such
// as X11. An empty selection leaves what is there, so a plain click doesn't wipe it.
void ProseView::offerPrimarySelection()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard->supportsSelection())
        return;
    const QString text = UnifiedTextSelection::shared().combinedSelectedText(window()).value_or(selectedText());
    if (!text.isEmpty())
        clipboard->setText(text, QClipboard::Selection);
}

void ProseView::paintEvent(QPaintEvent *event)
{
    if (!m_document)
        return;
    if (ProsePages *paged = pages()) {
        QList<ProsePages::Highlight> highlights;
        // The span is appended after the view's own selection; both use the palette's highlight
        // colours, and empty ranges are left out.
        for (const TextRange range : {selection(), m_span}) {
            if (range.isEmpty())
                continue;
            QTextCharFormat format;
            format.setBackground(palette().brush(QPalette::Highlight));
            format.setForeground(palette().brush(QPalette::HighlightedText));
            highlights.append({range.start, range.end, format});
        }
        QPainter painter(this);
        paged->draw(painter, width(), event->rect(), palette(), highlights);
        // Drawing measured the pages it drew.
        followPages(width());
        // Starts the measuring again if pages beyond those just drawn are still unmeasured at this
        // width.
        if (m_estimated.contains(widthKey(width())))
            m_measuring.start();
        return;
    }
    layOutAt(width());
    QPainter painter(this);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    // Limits the drawing to the exposed area, so a small repaint needn't draw the whole document.
    context.clip = event->rect();
    auto addSelection = [&](TextRange range) {
        if (range.isEmpty())
            return;
        QAbstractTextDocumentLayout::Selection selection;
        selection.cursor = QTextCursor(m_document.get());
        selection.cursor.setPosition(range.start);
        selection.cursor.setPosition(range.end, QTextCursor::KeepAnchor);
        selection.format.setBackground(palette().brush(QPalette::Highlight));
        selection.format.setForeground(palette().brush(QPalette::HighlightedText));
        context.selections.append(selection);
    };
    addSelection(selection());
    addSelection(m_span);
    m_document->documentLayout()->draw(&painter, context);
}

// Measures more pages of a long text at the width it is shown at, a few per
// pass of the event loop, until its height there is exact.
void ProseView::measureRest()
{
    ProsePages *paged = pages();
    if (!paged || m_estimated.isEmpty())
        return;
    // The width on screen comes first. Before a layout has given the view its ideal width,
    // sizeHint may already have asked for a height there, so that width is tried next; -1 means
    // there is none.
    qreal shown = width();
    if (!m_estimated.contains(widthKey(shown)))
        shown = m_idealWidth ? std::max(*m_idealWidth, 1.0) : -1;
    if (shown <= 0 || !m_estimated.contains(widthKey(shown))) {
        // Measured at no width it is shown at: the estimates stand.
        return;
    }
    // False means the budget ran out with pages left. Starting the timer before followPages is
    // fine, as it fires only after control returns to the event loop.
    if (!paged->measureSome(shown, measuringBudget))
        m_measuring.start();
    followPages(shown);
    update();
}

// The pages measured so far at `width` move the text's end: the view takes
// the height they add up to now, so the text's last line stays at its
// bottom whether the rest is estimated or exact.
void ProseView::followPages(qreal width)
{
    const int key = widthKey(width);
    // Needs m_pages to exist; both callers have just had a non-null result from pages().
    const ProsePages::Height now = m_pages->height(width);
    if (now.exact)
        m_estimated.remove(key);
    const auto it = m_heights.find(key);
    // Only a height that was asked for earlier is corrected, and the layout is told only when it
    // really changed, which avoids a relayout on each paint.
    if (it != m_heights.end() && *it != now.value) {
        *it = now.value;
        updateGeometry();
    }
}

void ProseView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A view can be shown many times, but it joins the shared selection just once, on the first.
    if (!m_registered) {
        UnifiedTextSelection::shared().registerView(this);
        m_registered = true;
    }
}

void ProseView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        // Accepted so that the press doesn't travel on to the parent widget.
        event->accept();
        return;
    }
    UnifiedTextSelection &registry = UnifiedTextSelection::shared();
    const int index = positionAt(event->position());
    const QStyleHints *hints = QGuiApplication::styleHints();
    // Qt delivers the third press of a triple click as an ordinary press, so it is recognised by
    // its time since the double click and its distance from it.
    const bool tripleClick = m_sinceDoubleClick.isValid()
        && m_sinceDoubleClick.elapsed() < hints->mouseDoubleClickInterval()
        && (event->position() - m_doubleClickAt).manhattanLength() < hints->startDragDistance();
    // Cleared whatever the outcome, so a fourth quick click starts anew and isn't taken for
    // another triple click.
    m_sinceDoubleClick.invalidate();
    if (tripleClick) {
        m_pressedLink.clear();
        registry.clearAll(this);
        selectUnit(Unit::paragraph, index);
        setFocus(Qt::MouseFocusReason);
        return;
    }
    m_unit = Unit::character;
    m_pressedLink = linkAt(event->position());
    // Neither case starts a drag. Shift extends from the existing anchor to the pressed position,
    // while a press on a link leaves this view's range alone and waits for the release.
    if ((event->modifiers() & Qt::ShiftModifier) || !m_pressedLink.isEmpty()) {
        registry.clearAll(this);
        if (m_pressedLink.isEmpty())
            setSelection(m_anchor, index);
        setFocus(Qt::MouseFocusReason);
        return;
    }
    registry.beginDrag(this, index);
    setFocus(Qt::MouseFocusReason);
    m_dragging = true;
}

void ProseView::mouseMoveEvent(QMouseEvent *event)
{
    if (m_unit != Unit::character && (event->buttons() & Qt::LeftButton)) {
        autoScroll(event->globalPosition().toPoint());
        extendByUnit(positionAt(event->position()));
        return;
    }
    if (m_dragging && (event->buttons() & Qt::LeftButton)) {
        autoScroll(event->globalPosition().toPoint());
        // Passed on in window coordinates, because the pointer may by now be over another view
        // that the selection should reach.
        UnifiedTextSelection::shared().dragTo(this, mapTo(window(), event->position().toPoint()));
        return;
    }
    setCursor(linkAt(event->position()).isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
}

void ProseView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // After a multi-click the unit returns to characters here, which also ends the extending in
    // mouseMoveEvent.
    if (m_unit != Unit::character) {
        m_unit = Unit::character;
        offerPrimarySelection();
    } else if (m_dragging) {
        m_dragging = false;
        offerPrimarySelection();
    } else if (event->modifiers() & Qt::ShiftModifier) {
        offerPrimarySelection();
    }
    // Taken and cleared in one step, so one press opens at most one link. The release must be on
    // the same address as the press; sliding off the link cancels it.
    const QString link = std::exchange(m_pressedLink, QString());
    if (link.isEmpty() || linkAt(event->position()) != link)
        return;
    // The handler is asked first, and the link leaves the application only when there is no
    // handler or it returns false.
    if (onLink && onLink(link))
        return;
    ExternalLinks::open(QUrl(link));
}

void ProseView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_document)
        return;
    m_dragging = false;
    // A double click on a link selects nothing; its first click has already acted on the link.
    if (!linkAt(event->position()).isEmpty())
        return;
    UnifiedTextSelection::shared().clearAll(this);
    selectUnit(Unit::word, positionAt(event->position()));
    m_sinceDoubleClick.start();
    m_doubleClickAt = event->position();
    offerPrimarySelection();
}

// `index` must lie within the text, as positionAt ensures.
TextRange ProseView::unitAt(Unit unit, int index) const
{
    if (!m_document || unit == Unit::character)
        return {index, index};
    QTextCursor cursor(m_document.get());
    cursor.setPosition(index);
    if (unit == Unit::word) {
        cursor.select(QTextCursor::WordUnderCursor);
        return {cursor.selectionStart(), cursor.selectionEnd()};
    }
    // A paragraph with the line break that ends it.
    const QTextBlock block = cursor.block();
    // A block's length includes its separator, which is dropped for the last block. For "ab" and
    // "cd" on two lines, the first gives 0 to 3 and the second 3 + 3 - 1, so 3 to 5.
    const int end = block.position() + block.length() - (block.next().isValid() ? 0 : 1);
    return {block.position(), std::min(end, textLength())};
}

// Ends any character drag, so that further moves extend by `unit`. The range is kept as the part
// that stays selected while the drag goes either way.
void ProseView::selectUnit(Unit unit, int index)
{
    m_dragging = false;
    m_unit = unit;
    m_unitRange = unitAt(unit, index);
    setSelection(m_unitRange.start, m_unitRange.end);
}

// Goes on from the word or paragraph a multi-click selected to the whole one
// under `index`, on whichever side of it that is.
void ProseView::extendByUnit(int index)
{
    TextRange under = unitAt(m_unit, index);
    if (under.isEmpty())
        under = {index, index};
    // The anchor moves to the far side of the original unit to keep it covered. With 10 to 15
    // selected, reaching a word at 2 to 6 selects from 15 back to 2, and one at 20 to 24 selects
    // 10 to 24.
    if (under.start < m_unitRange.start)
        setSelection(m_unitRange.end, under.start);
    else if (under.end > m_unitRange.end)
        setSelection(m_unitRange.start, under.end);
    else
        setSelection(m_unitRange.start, m_unitRange.end);
}

void ProseView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        copy();
    } else if (event->matches(QKeySequence::SelectAll)) {
        UnifiedTextSelection::shared().clearAll(this);
        setSelection(0, textLength());
    } else {
        // Other keys go to the base class, which ignores what it doesn't use, so parents can still
        // act on them.
        QWidget::keyPressEvent(event);
    }
}

void ProseView::contextMenuEvent(QContextMenuEvent *event)
{
    auto *menu = new QMenu(this);
    // popup returns at once, so the menu must outlive this function; it deletes itself when
    // closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *copyAction = menu->addAction(tr("Copy"), this, &ProseView::copy);
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(!selection().isEmpty()
                           || UnifiedTextSelection::shared().combinedSelectedText(window()).has_value());
    menu->popup(event->globalPos());
}

bool ProseView::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QString link = linkAt(help->pos());
        if (link.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), RichText::toolTipText(link), this);
        // Handled here even without a link, so the default tooltip handling doesn't run.
        return true;
    }
    return QWidget::event(event);
}

// Scrolls the nearest enclosing scroll area by as many pixels as the pointer is outside its
// viewport: at y = -12 it goes up 12, and at 430 in a viewport 400 high it goes down 30. The
// scroll bar clamps the value to its range, and the search stops at the first area found.
void ProseView::autoScroll(QPoint globalPos)
{
    for (QWidget *w = parentWidget(); w; w = w->parentWidget()) {
        auto *area = qobject_cast<QAbstractScrollArea *>(w);
        if (!area)
            continue;
        const int y = area->viewport()->mapFromGlobal(globalPos).y();
        QScrollBar *bar = area->verticalScrollBar();
        if (y < 0)
            bar->setValue(bar->value() + y);
        else if (y > area->viewport()->height())
            bar->setValue(bar->value() + y - area->viewport()->height());
        return;
    }
}

} // namespace quelvar
