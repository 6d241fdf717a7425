#pragma once

#include <QWidget>

namespace quelvar {

// A 1 px horizontal rule in the theme's border colour, across its width.
class Divider : public QWidget {
    Q_OBJECT
public:
    explicit Divider(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace quelvar
