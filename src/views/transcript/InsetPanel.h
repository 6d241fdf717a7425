#pragma once

#include <QWidget>

namespace quelvar {

// The command panel's inset background.
class InsetPanel final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace quelvar
