#pragma once

#include <QWidget>

class QVariantAnimation;

namespace quelvar {

// A small spinning progress mark; a still arc while motion is off.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int size = 12, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_angle = 0;
    QVariantAnimation *m_animation = nullptr;
};

} // namespace quelvar
