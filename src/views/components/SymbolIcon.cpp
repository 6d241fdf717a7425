#include "views/components/SymbolIcon.h"

#include "theme/Symbols.h"

#include <QPainter>

namespace quelvar {

SymbolIcon::SymbolIcon(const QString &symbol, int size, ThemeColor color, QWidget *parent)
    : QWidget(parent), m_symbol(symbol), m_size(size), m_color(color)
{
    setFixedSize(size, size);
}

void SymbolIcon::setSymbol(const QString &symbol, ThemeColor color)
{
    m_symbol = symbol;
    m_color = color;
    update();
}

void SymbolIcon::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.drawPixmap(0, 0, Symbols::pixmap(m_symbol, m_size, m_color, devicePixelRatioF()));
}

} // namespace quelvar
