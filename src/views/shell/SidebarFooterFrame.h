#pragma once

#include <QWidget>

namespace quelvar {

// The sidebar footer's frame: a hairline along its top edge.
class SidebarFooterFrame : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace quelvar
