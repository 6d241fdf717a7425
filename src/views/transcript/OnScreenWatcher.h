#pragma once

#include <QEvent>
#include <QObject>
#include <QWidget>

#include <functional>

namespace quelvar {

// Runs a function each time its widget comes on screen: shown again after it
// was hidden, itself or with its parent (not when the window is restored).
class OnScreenWatcher final : public QObject {
public:
    OnScreenWatcher(QWidget *widget, std::function<void()> arrived)
        : QObject(widget), m_arrived(std::move(arrived))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Hide && !event->spontaneous())
            m_shown = false;
        else if (event->type() == QEvent::Show && !event->spontaneous() && !m_shown) {
            m_shown = true;
            m_arrived();
        }
        return false;
    }

private:
    std::function<void()> m_arrived;
    bool m_shown = false;
};

} // namespace quelvar
