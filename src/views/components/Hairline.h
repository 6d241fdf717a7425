#pragma once

#include "theme/Metrics.h"
#include "theme/Theme.h"

#include <QPainter>
#include <QWidget>

namespace quelvar {

// A horizontal divider one hairline high in the border colour.
class Hairline final : public QWidget {
public:
    explicit Hairline(QWidget *parent = nullptr, qreal opacity = 1.0) : QWidget(parent), m_opacity(opacity)
    {
        setFixedHeight(int(Metrics::hairline));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), Theme::color(ColorRole::border, m_opacity));
    }

private:
    qreal m_opacity;
};

} // namespace quelvar
