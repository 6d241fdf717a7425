/*
 * Shows theme-coloured symbols in two widgets: one paints the tinted icon itself on each paint
 * event, the other hands it to QToolButton as its icon. The first keeps its fixed size equal to
 * the symbol plus its contents margins, and the second builds its icon again whenever its symbol
 * or colour is set.
 */
#include "views/components/SymbolIcon.h"

#include "theme/Symbols.h"

#include <QEvent>
#include <QPainter>

namespace quelvar {

SymbolIcon::SymbolIcon(const QString &symbol, int size, ThemeColor color, QWidget *parent)
    : QWidget(parent), m_symbol(symbol), m_size(size), m_color(color)
{
    setFixedSize(sizeHint());
}

QSize SymbolIcon::sizeHint() const
{
    const QMargins margins = contentsMargins();
    return {m_size + margins.left() + margins.right(), m_size + margins.top() + margins.bottom()};
}

bool SymbolIcon::event(QEvent *event)
{
    // Margins set after construction change the size hint, so the fixed size has to be taken
    // again.
    if (event->type() == QEvent::ContentsRectChange)
        setFixedSize(sizeHint());
    return QWidget::event(event);
}

void SymbolIcon::setSymbol(const QString &symbol, ThemeColor color)
{
    m_symbol = symbol;
    m_color = color;
    update();
}

void SymbolIcon::paintEvent(QPaintEvent *)
{
    if (m_symbol.isEmpty())
        return;
    QPainter p(this);
    const QRect inside = contentsRect();
    // Centres the symbol in the contents: a 16 px symbol in contents 20 px wide starts 2 px in.
    const QRect square(inside.x() + (inside.width() - m_size) / 2, inside.y() + (inside.height() - m_size) / 2, m_size,
                       m_size);
    Symbols::tintedIcon(m_symbol, m_size, m_color).paint(&p, square);
}

SymbolButton::SymbolButton(const QString &symbol, int size, ThemeColor color, const QString &tip, QWidget *parent)
    : QToolButton(parent), m_symbol(symbol), m_size(size), m_color(color)
{
    setAutoRaise(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setIconSize({size, size});
    setSymbol(symbol, tip);
}

void SymbolButton::setSymbol(const QString &symbol, const QString &tip)
{
    m_symbol = symbol;
    setToolTip(tip);
    setAccessibleName(tip);
    showSymbol();
}

void SymbolButton::setColor(ThemeColor color)
{
    m_color = color;
    showSymbol();
}

void SymbolButton::showSymbol()
{
    setIcon(Symbols::tintedIcon(m_symbol, m_size, m_color));
}

} // namespace quelvar
