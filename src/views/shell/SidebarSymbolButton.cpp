/*
 * Renders a symbol into a pixmap in a theme colour, and does so again on a new symbol, tint or
 * palette, because a finished pixmap does not follow the theme.
 */
#include "views/shell/SidebarSymbolButton.h"

#include "theme/Symbols.h"

#include <QEvent>

namespace quelvar {

SidebarSymbolButton::SidebarSymbolButton(const QString &symbol, int size, ColorRole role, QWidget *parent)
    : QToolButton(parent), m_symbol(symbol), m_size(size), m_role(role)
{
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setIconSize(QSize(size, size));
    refresh();
}

void SidebarSymbolButton::setSymbol(const QString &symbol, const ThemeColor &tint)
{
    m_symbol = symbol;
    m_tint = tint;
    setProperty("symbol", symbol);
    refresh();
}

void SidebarSymbolButton::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        refresh();
    QToolButton::changeEvent(event);
}

void SidebarSymbolButton::refresh()
{
    // A tint given to setSymbol wins from then on; before that, the constructor's role is used.
    const ThemeColor tint = m_tint ? *m_tint : ThemeColor(m_role);
    setIcon(QIcon(Symbols::pixmap(m_symbol, m_size, tint, devicePixelRatioF())));
}

} // namespace quelvar
