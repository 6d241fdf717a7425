#pragma once

#include <QToolButton>

namespace quelvar {

// The sidebar filter menu's button: the symbol and the filter's title,
// borderless, without the style's menu arrow.
class SidebarFilterButton : public QToolButton {
public:
    static constexpr int iconPx = 12;
    static constexpr int gap = 4;
    static constexpr int padH = 4;
    static constexpr int padV = 3;

    using QToolButton::QToolButton;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace quelvar
