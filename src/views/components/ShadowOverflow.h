#pragma once

#include <QColor>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <functional>

namespace quelvar {

// A widget's drop shadow as it falls past the widget's own rectangle, over
// the neighbours around it. The widget paints the part inside its rectangle
// itself (`DropShadow::paint` with the same values); this sibling, laid just
// under it, paints the rest: it takes no input, and follows the widget's
// place, visibility and fade.
class ShadowOverflow : public QWidget {
    Q_OBJECT
public:
    struct Shadow {
        QRectF shape; // in the owner's coordinates
        qreal cornerRadius = 0;
        QColor color;
        qreal radius = 0;
        qreal offsetY = 0;
        bool operator==(const Shadow &) const = default;
    };

    // `shadow` answers the owner's shadow; it is asked again at each paint.
    // The overflow lives as long as the owner and moves with it to another
    // parent.
    ShadowOverflow(QWidget *owner, std::function<Shadow()> shadow);

    // Paints `s` as the owner does, for the owner's own paint event.
    static void paint(QPainter &p, const Shadow &s);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void follow();
    qreal ownerOpacity() const;

    QPointer<QWidget> m_owner;
    std::function<Shadow()> m_shadow;
    Shadow m_painted;
    qreal m_paintedOpacity = 1;
};

} // namespace quelvar
