/*
 * Swallows Escape through an event filter on the application object, which Qt runs before the
 * receiver's own filters and handlers. The `m_installed` flag decides both whether events are
 * examined and whether there is a filter to take off.
 */
#include "views/palette/EscapeCatcher.h"

#include <QCoreApplication>
#include <QKeyEvent>

namespace quelvar {

EscapeCatcher::EscapeCatcher(QObject *target, std::function<void()> onEscape, QObject *parent)
    : QObject(parent), m_target(target), m_onEscape(std::move(onEscape))
{
    if (QCoreApplication *app = QCoreApplication::instance()) {
        app->installEventFilter(this);
        m_installed = true;
    }
}

EscapeCatcher::~EscapeCatcher()
{
    remove();
}

void EscapeCatcher::remove()
{
    // A second call returns here, so the destructor may follow an explicit `remove()`.
    if (!m_installed)
        return;
    m_installed = false;
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

bool EscapeCatcher::eventFilter(QObject *watched, QEvent *event)
{
    // `m_target` turns null by itself when the target is destroyed; Escape then passes through
    // untouched.
    if (!m_installed || !m_target)
        return QObject::eventFilter(watched, event);
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride)
        return QObject::eventFilter(watched, event);
    if (static_cast<QKeyEvent *>(event)->key() != Qt::Key_Escape)
        return QObject::eventFilter(watched, event);
    event->accept();
    // The override only claims the key, so that no shortcut takes it; the
    // press that follows closes.
    if (type == QEvent::KeyPress && m_onEscape)
        m_onEscape();
    return true;
}

} // namespace quelvar
