#pragma once

#include <QToolButton>

namespace quelvar {

// A tool button that keeps its place while hidden: it paints only while
// `shown` (the pointer is over its row) or while it has the keyboard focus.
class HoverToolButton final : public QToolButton {
public:
    using QToolButton::QToolButton;
    bool shown = false;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        if (shown || hasFocus())
            QToolButton::paintEvent(event);
    }
    void focusInEvent(QFocusEvent *event) override
    {
        QToolButton::focusInEvent(event);
        update();
    }
    void focusOutEvent(QFocusEvent *event) override
    {
        QToolButton::focusOutEvent(event);
        update();
    }
};

} // namespace quelvar
