#pragma once

#include "theme/Theme.h"

#include <QWidget>

class QVariantAnimation;

namespace quelvar {

// A 7 px dot in `color`. While active, a ring in the same colour grows from
// the dot to twice its size, its line widening from nothing, and fades out,
// over and over (1.1 s, ease-out).
// The ring's animation runs only while the dot is active and shown; with
// motion off it shows a still frame of the ring instead.
class StatusDot : public QWidget {
    Q_OBJECT
public:
    explicit StatusDot(const ThemeColor &color, bool active = false, QWidget *parent = nullptr);

    ThemeColor color() const { return m_color; }
    void setColor(const ThemeColor &color);
    bool isActive() const { return m_active; }
    void setActive(bool active);

    // Whether the ring's animation is running.
    bool isAnimating() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Paints a dot centred on `centre`; `phase` (0..1) is the ring's progress
    // when active, ignored otherwise.
    static void paint(QPainter &p, const QPointF &centre, const QColor &color, bool active, qreal phase);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void sync();

    ThemeColor m_color;
    bool m_active = false;
    QVariantAnimation *m_ring = nullptr;
};

} // namespace quelvar
