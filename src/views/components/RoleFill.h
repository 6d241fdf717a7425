#pragma once

#include "theme/Theme.h"

#include <QPainter>
#include <QWidget>

namespace quelvar {

// A widget filled with one colour role, resolved at paint time so it
// follows the scheme: a header or footer strip, a composer row.
class RoleFill : public QWidget {
public:
    explicit RoleFill(ColorRole role, QWidget *parent = nullptr) : QWidget(parent), m_role(role) {}

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), Theme::color(m_role)); }

private:
    ColorRole m_role;
};

} // namespace quelvar
