/*
 * Filters the application's events for the select-all chord and runs a callback when the chord
 * belongs to the host's window and no text input there would take it. A key can arrive first as a
 * ShortcutOverride, which the filter accepts, and then as the KeyPress that runs the callback.
 * While the catcher is disabled, or once its host is gone, events pass through untouched.
 */
#include "views/components/TranscriptSelectAllCatcher.h"

#include "views/components/ProseView.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace quelvar {

namespace {

// The modifiers must match exactly, so Ctrl+Shift+A is not the chord.
bool isSelectAllChord(const QKeyEvent *key)
{
    return key->key() == Qt::Key_A && key->modifiers() == Qt::ControlModifier;
}

} // namespace

TranscriptSelectAllCatcher::TranscriptSelectAllCatcher(QWidget *host, std::function<void()> onTrigger)
    : QObject(host), m_host(host), m_onTrigger(std::move(onTrigger))
{
    qApp->installEventFilter(this);
}

TranscriptSelectAllCatcher::~TranscriptSelectAllCatcher()
{
    // The application object may already be gone when this runs.
    if (qApp)
        qApp->removeEventFilter(this);
}

bool TranscriptSelectAllCatcher::isTextInput(const QWidget *widget)
{
    if (!widget)
        return false;
    if (widget->property(ownsSelectAllProperty).toBool())
        return true;
    if (const auto *combo = qobject_cast<const QComboBox *>(widget))
        return combo->isEditable();
    return qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QTextEdit *>(widget)
        || qobject_cast<const QPlainTextEdit *>(widget) || qobject_cast<const QAbstractSpinBox *>(widget)
        || qobject_cast<const ProseView *>(widget);
}

bool TranscriptSelectAllCatcher::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if ((type != QEvent::KeyPress && type != QEvent::ShortcutOverride) || !m_enabled || !m_host
        || !watched->isWidgetType())
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    QWidget *window = m_host->window();
    if (!isSelectAllChord(key) || static_cast<QWidget *>(watched)->window() != window)
        return false;
    // Either one is enough to leave the key alone: the window's focus widget or the widget
    // receiving the event.
    if (isTextInput(window->focusWidget()) || isTextInput(static_cast<QWidget *>(watched)))
        return false;
    if (type == QEvent::ShortcutOverride) {
        // Claim the key so no window shortcut takes it before it arrives.
        event->accept();
        return true;
    }
    if (m_onTrigger)
        m_onTrigger();
    return true;
}

} // namespace quelvar
