#include "views/chat/ToolbarButton.h"

#include "theme/Symbols.h"
#include "theme/Theme.h"

#include <QEvent>

namespace quelvar {

ToolbarButton::ToolbarButton(const QString &label, const QString &name, const QString &help, QWidget *parent)
    : QToolButton(parent)
{
    setText(label);
    setObjectName(name);
    setAccessibleName(label);
    setToolTip(help);
    setFocusPolicy(Qt::TabFocus);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setIconSize({iconSide, iconSide});
}

void ToolbarButton::setIconSource(std::function<QIcon()> source)
{
    m_source = std::move(source);
    refreshIcon();
}

void ToolbarButton::setSymbol(const QString &symbol)
{
    setIconSource([symbol] { return Symbols::tintedIcon(symbol, iconSide, ColorRole::textSecondary); });
}

void ToolbarButton::refreshIcon()
{
    setIcon(m_source ? m_source() : QIcon());
}

void ToolbarButton::changeEvent(QEvent *event)
{
    QToolButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        refreshIcon();
}

} // namespace quelvar
