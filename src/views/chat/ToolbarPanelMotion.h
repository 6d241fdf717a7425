#pragma once

#include "theme/Motion.h"

#include <QGraphicsOpacityEffect>

class QWidget;

namespace quelvar {

// Draws a widget faded and slightly shrunk about its top centre: at opacity
// 0 transparent and at `Motion::toolbarPanelScale` of its size, at 1 as it
// is.
class PanelPopEffect : public QGraphicsOpacityEffect {
    Q_OBJECT
public:
    explicit PanelPopEffect(QObject *parent = nullptr);

    // What is drawn at the current opacity.
    qreal scale() const;

protected:
    void draw(QPainter *painter) override;
};

// The panel under the toolbar coming in: the shared fade, drawn through a
// `PanelPopEffect`, over `duration`; nothing while motion is off.
void popIn(QWidget *panel, Motion::Duration duration);
// The panel going the same way back over `duration`, then hidden and deleted
// later; at once while motion is off, for no time, or when it is not shown.
// It takes no clicks while it goes. Safe from inside the panel's own
// handlers.
void popOutAndDelete(QWidget *panel, Motion::Duration duration);

} // namespace quelvar
