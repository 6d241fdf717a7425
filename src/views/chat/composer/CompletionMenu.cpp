/*
 * Lays out and paints a scrolling list of two-line rows on a card. The menu holds the rows, the
 * selection and the geometry; the canvas inside the scroll area draws and hit-tests through the
 * menu's rowRect, so what is painted and what reacts to the pointer agree. The pointer does not
 * change the selection here: the canvas emits hovered, follow hands the index to the controller,
 * and the controller's change signal comes back as setSelectedIndex. Visibility depends on the
 * stored rows, so setRows has to run before setOpen.
 */
#include "views/chat/composer/CompletionMenu.h"

#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/components/DropShadow.h"
#include "views/components/Pill.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <QtMath>

#include <algorithm>

namespace quelvar {

namespace {

constexpr int cardRadius = 12;
// The rows' 6 px of space around them: the vertical part lies mostly outside
// the scroll area, so its bar stays clear of the card's rounded corners.
constexpr int listPaddingH = 6;
constexpr int listPaddingV = 1;
constexpr int scrollInsetV = 5;
constexpr int rowSpacing = 1;
constexpr int rowPaddingH = 9;
constexpr int rowPaddingV = 6;
constexpr int itemSpacing = 9;
constexpr int iconBox = 18;
constexpr int iconPixels = 12;
constexpr int lineSpacing = 1;
constexpr int minimumGap = 8;
constexpr qreal rowRadius = 7;
constexpr qreal selectedOpacity = 0.12;
constexpr qreal shadowOpacity = 0.10;
constexpr qreal shadowRadius = 14;
constexpr qreal shadowOffset = 4;

QFont titleFont() { return Fonts::system(12, QFont::Medium); }
QFont subtitleFont() { return Fonts::system(10); }
QFont badgeFont() { return Fonts::system(9); }
const QString promptPillText = QStringLiteral("prompt");

int rowHeight()
{
    // The subtitle's line is counted even when it is empty, so rows are equally high and rowRect
    // can find one by multiplication. Font heights of 15 and 12 give 12 + 15 + 1 + 12 = 40.
    return rowPaddingV * 2 + QFontMetrics(titleFont()).height() + lineSpacing + QFontMetrics(subtitleFont()).height();
}

int badgeWidth(const CompletionMenu::Row &row)
{
    // The pill wins over a badge text when a row has both, as it does in the painting. Its
    // fractional width is rounded up so the reserved space holds it.
    if (row.promptPill)
        return qCeil(Pill::measure(promptPillText, QString()).width());
    if (!row.badgeText.isEmpty())
        return QFontMetrics(badgeFont()).horizontalAdvance(row.badgeText);
    return 0;
}

// The text column's width in a row of `width`.
int textWidth(const CompletionMenu::Row &row, int width)
{
    const int badge = badgeWidth(row);
    // In a row 446 wide this leaves 446 - 18 - 18 - 9 = 401, and a badge 40 wide takes another 48,
    // leaving 353. The gap is charged only when there is a badge, and a very narrow row gives 0
    // instead of a negative width.
    return std::max(width - 2 * rowPaddingH - iconBox - itemSpacing - (badge > 0 ? minimumGap + badge : 0), 0);
}

} // namespace

// The rows, drawn by hand inside the scroll area.
class CompletionMenuCanvas final : public QWidget {
public:
    explicit CompletionMenuCanvas(CompletionMenu *menu)
        : m_menu(menu)
    {
        // Without tracking, move events arrive only while a button is held, and hovering would not
        // select a row.
        setMouseTracking(true);
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::PointingHandCursor);
    }

    int rowAt(const QPoint &pos) const
    {
        // The gaps between rows and the padding at their sides belong to no row and give -1.
        for (int i = 0; i < m_menu->m_rows.size(); ++i)
            if (m_menu->rowRect(i).contains(pos))
                return i;
        return -1;
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal dpr = devicePixelRatioF();
        for (int i = 0; i < m_menu->m_rows.size(); ++i) {
            const QRect r = m_menu->rowRect(i);
            if (!r.intersects(event->rect()))
                continue;
            const CompletionMenu::Row &row = m_menu->m_rows.at(i);
            const bool selected = i == m_menu->m_selectedIndex;
            if (selected) {
                p.setPen(Qt::NoPen);
                p.setBrush(Theme::color(ColorRole::accent, selectedOpacity));
                p.drawRoundedRect(QRectF(r), rowRadius, rowRadius);
            }
            const QRect content = r.adjusted(rowPaddingH, rowPaddingV, -rowPaddingH, -rowPaddingV);
            const QPixmap icon = Symbols::pixmap(row.symbol, iconPixels,
                                                 selected ? ColorRole::accent : ColorRole::textSecondary, dpr);
            const QSize iconSize = icon.deviceIndependentSize().toSize();
            // QRect's centre is rounded down for even heights, which the added 1 makes up for: in
            // a content area 28 high from 0 the centre is 13, so an icon 12 high starts at 13 - 6
            // + 1 = 8, with 8 px left on both sides.
            p.drawPixmap(content.left() + (iconBox - iconSize.width()) / 2,
                         content.center().y() - iconSize.height() / 2 + 1, icon);

            const int textLeft = content.left() + iconBox + itemSpacing;
            // Takes the full row width, not the content's, because textWidth subtracts the padding
            // itself.
            const int width = textWidth(row, r.width());
            const QFontMetrics titleMetrics(titleFont());
            p.setFont(titleFont());
            p.setPen(Theme::color(ColorRole::textPrimary));
            p.drawText(QRect(textLeft, content.top(), width, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                       titleMetrics.elidedText(row.title, Qt::ElideRight, width));
            const QFontMetrics subtitleMetrics(subtitleFont());
            p.setFont(subtitleFont());
            p.setPen(Theme::color(ColorRole::textTertiary));
            p.drawText(QRect(textLeft, content.top() + titleMetrics.height() + lineSpacing, width,
                             subtitleMetrics.height()),
                       Qt::AlignLeft | Qt::AlignVCenter, m_menu->shownSubtitle(i));

            const int badge = badgeWidth(row);
            if (badge > 0) {
                // QRect's right edge is its last pixel, hence the 1: with a right edge of 99 and a
                // badge 20 wide the area starts at 80 and ends exactly at 99.
                const QRect badgeArea(content.right() - badge + 1, content.top(), badge, content.height());
                if (row.promptPill) {
                    const QSizeF size = Pill::measure(promptPillText, QString());
                    Pill::paint(p, QRectF(badgeArea.left(), badgeArea.center().y() - size.height() / 2 + 0.5,
                                          size.width(), size.height()),
                                promptPillText, QString(), ColorRole::accentSecondary);
                } else {
                    p.setFont(badgeFont());
                    p.setPen(Theme::color(ColorRole::textTertiary));
                    p.drawText(badgeArea, Qt::AlignRight | Qt::AlignVCenter, row.badgeText);
                }
            }
        }
    }

    void mouseMoveEvent(QMouseEvent *event) override
    {
        const int row = rowAt(event->position().toPoint());
        // Moves within one row are reported once, so a resting or slightly moving pointer does not
        // undo a selection made by keyboard. Passing over a gap stores -1, and coming back to the
        // same row reports it again.
        if (row != m_lastEntered) {
            m_lastEntered = row;
            if (row >= 0)
                emit m_menu->hovered(row);
        }
        QWidget::mouseMoveEvent(event);
    }

    void leaveEvent(QEvent *event) override
    {
        // Forgetting the row makes the next entry count as new, even into the same row.
        m_lastEntered = -1;
        QWidget::leaveEvent(event);
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        // An accepted press stays with the canvas instead of going on to its parents, and the
        // matching release is then delivered here.
        event->accept();
    }

    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        // The row under the release counts, not the one pressed; letting go outside the rows picks
        // nothing.
        const int row = rowAt(event->position().toPoint());
        if (row >= 0)
            emit m_menu->picked(row);
    }

private:
    CompletionMenu *m_menu;
    int m_lastEntered = -1;
};

CompletionMenu::CompletionMenu(QWidget *parent)
    : QWidget(parent)
    , m_scroll(new QScrollArea(this))
    , m_canvas(new CompletionMenuCanvas(this))
{
    setMaximumWidth(maximumWidth);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The canvas takes the viewport's width, which rowRect reads, while the minimum height from
    // setRows makes it taller than the viewport when the list has to scroll.
    m_scroll->setWidgetResizable(true);
    // The canvas was created without a parent; the scroll area becomes its owner here.
    m_scroll->setWidget(m_canvas);
    // The rows lie on the card's surface: setWidget turned the canvas's own
    // fill on.
    m_canvas->setAutoFillBackground(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setAutoFillBackground(false);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    auto *layout = new QVBoxLayout(this);
    // The card's hairline stays outside the scrolled rows.
    layout->setContentsMargins(1, scrollInsetV, 1, scrollInsetV + spaceBelow);
    layout->addWidget(m_scroll);
    // An explicit hide keeps the menu closed when its parent is shown, and setOpen compares
    // against this state.
    hide();
}

void CompletionMenu::setRows(QList<Row> rows)
{
    if (m_rows == rows)
        return;
    m_rows = std::move(rows);
    m_canvas->setMinimumHeight(contentHeight());
    // With rows 40 high, five need 2 + 200 + 4 = 206 and fit; six need 247, so the area stops at
    // 248 - 10 = 238 and scrolls.
    m_scroll->setFixedHeight(std::min(contentHeight(), maximumHeight - 2 * scrollInsetV));
    updateGeometry();
    m_canvas->update();
}

void CompletionMenu::setSelectedIndex(int index)
{
    if (m_selectedIndex == index)
        return;
    m_selectedIndex = index;
    m_canvas->update();
    // A hidden menu is not scrolled, since setOpen resets the position when it shows the card.
    if (isVisible())
        centreSelection();
}

void CompletionMenu::setOpen(bool open)
{
    const bool shows = open && !m_rows.isEmpty();
    // isHidden tells the menu's own state even while an ancestor is not shown; isVisible would be
    // false then. Returning here also keeps the scroll position when an open menu is refreshed.
    if (shows == !isHidden())
        return;
    if (shows)
        m_scroll->verticalScrollBar()->setValue(0);
    setVisible(shows);
}

int CompletionMenu::contentHeight() const
{
    const int count = static_cast<int>(m_rows.size());
    // Without this case the formula would give 2 + 0 - 1 = 1 for an empty list.
    if (count == 0)
        return 0;
    return 2 * listPaddingV + count * rowHeight() + (count - 1) * rowSpacing;
}

QRect CompletionMenu::rowRect(int index) const
{
    const int width = m_canvas->width() - 2 * listPaddingH;
    // Plain arithmetic without a range check: with rows 40 high, index 2 starts at 1 + 2 * 41 =
    // 83.
    return QRect(listPaddingH, listPaddingV + index * (rowHeight() + rowSpacing), width, rowHeight());
}

QString CompletionMenu::shownSubtitle(int index) const
{
    if (index < 0 || index >= m_rows.size())
        return QString();
    const Row &row = m_rows.at(index);
    return QFontMetrics(subtitleFont()).elidedText(row.subtitle, row.subtitleElision,
                                                   textWidth(row, rowRect(index).width()));
}

void CompletionMenu::centreSelection()
{
    if (m_selectedIndex < 0 || m_selectedIndex >= m_rows.size())
        return;
    const QRect row = rowRect(m_selectedIndex);
    QScrollBar *bar = m_scroll->verticalScrollBar();
    // The scroll bar clamps the value, so rows near either end stop short of the middle. A row
    // centred at 300 in a viewport 238 high asks for 300 - 119 = 181.
    bar->setValue(row.center().y() - m_scroll->viewport()->height() / 2);
}

QSize CompletionMenu::sizeHint() const
{
    // The limit applies to the card alone and the room below is added after it, so the hint is at
    // most 248 + 6 = 254.
    return QSize(maximumWidth, std::min(contentHeight() + 2 * scrollInsetV, maximumHeight) + spaceBelow);
}

QRect CompletionMenu::cardRect() const
{
    return rect().adjusted(0, 0, 0, -spaceBelow);
}

void CompletionMenu::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(cardRect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The shadow goes first so that the card's fill covers the part beneath it.
    DropShadow::paint(p, card, cardRadius, QColor(0, 0, 0, qRound(255 * shadowOpacity)), shadowRadius, shadowOffset);
    p.setPen(QPen(Theme::color(ColorRole::border), 1));
    p.setBrush(Theme::color(ColorRole::surface));
    p.drawRoundedRect(card, cardRadius, cardRadius);
}

} // namespace quelvar
