#pragma once

#include <QWidget>

namespace quelvar {

// The sidebar search field's rounded, recessed frame.
class SidebarSearchFrame : public QWidget {
public:
    static constexpr qreal radius = 8;

    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace quelvar
