#pragma once

#include <QWidget>

namespace quelvar {

// A hairline horizontal rule in the theme's border colour at `opacity`,
// across its width.
class Divider : public QWidget {
    Q_OBJECT
public:
    explicit Divider(QWidget *parent = nullptr, qreal opacity = 1.0);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_opacity;
};

} // namespace quelvar
