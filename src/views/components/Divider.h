#pragma once

#include <QWidget>

namespace quelvar {

// A hairline rule in the theme's border colour at `opacity`: horizontal
// across its width, or vertical down its height.
class Divider : public QWidget {
    Q_OBJECT
public:
    explicit Divider(QWidget *parent = nullptr, qreal opacity = 1.0,
                     Qt::Orientation orientation = Qt::Horizontal);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_opacity;
};

} // namespace quelvar
