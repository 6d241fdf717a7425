#include "views/chat/ToolbarButton.h"

#include "theme/Symbols.h"
#include "theme/Theme.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QTimer>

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

void ToolbarButton::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const bool opens = (event->key() == Qt::Key_Down && (modifiers == Qt::NoModifier || modifiers == Qt::AltModifier)) ||
                       (event->key() == Qt::Key_F4 && modifiers == Qt::NoModifier);
    QMenu *dropDown = menu();
    if (!opens || !dropDown || popupMode() != QToolButton::MenuButtonPopup) {
        QToolButton::keyPressEvent(event);
        return;
    }
    event->accept();
    // Runs inside the menu's own event loop, once it shows.
    QTimer::singleShot(0, dropDown, [dropDown] {
        if (!dropDown->isVisible() || dropDown->activeAction())
            return;
        for (QAction *action : dropDown->actions()) {
            if (action->isVisible() && action->isEnabled() && !action->isSeparator()) {
                dropDown->setActiveAction(action);
                return;
            }
        }
    });
    showMenu();
}

} // namespace quelvar
