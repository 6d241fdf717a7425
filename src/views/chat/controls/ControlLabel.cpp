/*
 * Paints the controls row's label button, round symbol button and popup by hand with QPainter. The
 * two buttons follow one pattern: a setter stores the content or look, renews the size and asks
 * for a repaint, and paintEvent draws from the stored values. The label's sizeHint and paintEvent
 * step through the same parts with the same constants, so a change to the layout of one must be
 * made in the other.
 */
#include "views/chat/controls/ControlLabel.h"

#include "theme/Fonts.h"
#include "theme/Symbols.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>

namespace quelvar {

namespace {

constexpr int insetH = 7;
constexpr int insetV = 4;
constexpr int spacing = 4;
constexpr int symbolSize = 11;
constexpr int textSize = 12;
constexpr int trailingSize = 7;
constexpr qreal focusRadius = 6;
constexpr qreal popupRadius = 10;
constexpr qreal disabledSymbolOpacity = 0.5;

QFont textFont() { return Fonts::system(textSize, QFont::Medium); }

// The keyboard focus ring shared by the row's buttons.
void paintFocusRing(QPainter &p, const QRectF &rect, qreal radius)
{
    p.setPen(QPen(Theme::color(ColorRole::accent, 0.6), 1.5));
    p.setBrush(Qt::NoBrush);
    // Half the 1.5 pen width comes off each side, so the stroke lies wholly inside the widget and
    // is not clipped.
    p.drawRoundedRect(rect.adjusted(0.75, 0.75, -0.75, -0.75), radius, radius);
}

} // namespace

ControlLabel::ControlLabel(QWidget *parent) : QAbstractButton(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
}

void ControlLabel::setContent(const QString &symbol, const QString &text, const QString &trailingSymbol,
                              ColorRole tint)
{
    m_symbol = symbol;
    m_trailing = trailingSymbol;
    m_tint = tint;
    setText(text);
    // QAbstractButton skips an unchanged text, so these two calls are what show a change of symbol
    // or tint alone.
    updateGeometry();
    update();
}

void ControlLabel::setContent(const QString &symbol, const QString &text, const QString &trailingSymbol,
                              const QColor &tint)
{
    // The role passed here is only provisional: the call stores the other parts, then the fixed
    // colour replaces it.
    setContent(symbol, text, trailingSymbol, ColorRole::textSecondary);
    m_tint = tint;
    update();
}

// A text 40 px wide gives 14 + 11 + 4 + 7 = 36, then 40 + 4 more, 80 in all. Without text the
// width stays 36, as the text brings its own gap.
QSize ControlLabel::sizeHint() const
{
    const QFontMetrics fm(textFont());
    int width = insetH * 2 + symbolSize + spacing + trailingSize;
    if (!text().isEmpty())
        width += fm.horizontalAdvance(text()) + spacing;
    return {width, std::max(fm.height(), symbolSize) + insetV * 2};
}

void ControlLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Being disabled fades the leading symbol and the text; the trailing symbol keeps its own
    // colour.
    const QColor tint = isEnabled() ? m_tint.resolve() : m_tint.resolve(0.5);
    const qreal dpr = devicePixelRatioF();
    const int middle = height() / 2;
    int x = insetH;
    p.drawPixmap(QPoint(x, middle - symbolSize / 2), Symbols::pixmap(m_symbol, symbolSize, tint, dpr));
    x += symbolSize + spacing;
    if (!text().isEmpty()) {
        p.setFont(textFont());
        p.setPen(tint);
        const QFontMetrics fm(p.font());
        p.drawText(QRect(x, 0, fm.horizontalAdvance(text()), height()), Qt::AlignVCenter | Qt::AlignLeft, text());
        x += fm.horizontalAdvance(text()) + spacing;
    }
    p.drawPixmap(QPoint(x, middle - trailingSize / 2),
                 Symbols::pixmap(m_trailing, trailingSize, Theme::color(ColorRole::textTertiary), dpr));
    if (hasFocus())
        paintFocusRing(p, rect(), focusRadius);
}

CircleSymbolButton::CircleSymbolButton(Look look, QWidget *parent) : QAbstractButton(parent), m_look(std::move(look))
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

void CircleSymbolButton::setLook(Look look)
{
    m_look = std::move(look);
    // The new look may have another diameter, so the fixed size is renewed as well.
    setFixedSize(sizeHint());
    update();
}

void CircleSymbolButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(m_look.border ? QPen(m_look.border->resolve(), 1) : Qt::NoPen);
    p.setBrush(m_look.fill.resolve(m_look.fillOpacity));
    p.drawEllipse(circle);
    const int size = m_look.symbolSize;
    // A disabled button's symbol is dimmed, as a disabled label is.
    if (!isEnabled())
        p.setOpacity(disabledSymbolOpacity);
    p.drawPixmap(QPoint((width() - size) / 2, (height() - size) / 2),
                 Symbols::pixmap(m_look.symbol, size, m_look.symbolColor, devicePixelRatioF()));
    // Back to full opacity, so that the focus ring is not dimmed with the symbol.
    p.setOpacity(1.0);
    if (hasFocus())
        paintFocusRing(p, rect(), width() / 2.0);
}

ControlPopup::ControlPopup(const QString &objectName, QWidget *parent)
    : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint)
{
    setObjectName(objectName);
    // Closing also deletes the object, so whoever keeps a pointer to it needs a guarded one such
    // as QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    // Lets what is behind show at the corners outside the rounded shape.
    setAttribute(Qt::WA_TranslucentBackground);
}

void ControlPopup::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QFrame::keyPressEvent(event);
}

void ControlPopup::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Theme::color(ColorRole::border), 1));
    p.setBrush(Theme::color(ColorRole::surface));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), popupRadius, popupRadius);
}

} // namespace quelvar
