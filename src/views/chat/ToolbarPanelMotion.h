#pragma once

#include "theme/Motion.h"

#include <QGraphicsEffect>

namespace quelvar {

// Draws a widget faded and slightly shrunk about its top centre: at
// `progress` 0 transparent and at `Motion::toolbarPanelScale` of its size, at
// 1 as it is.
class PanelPopEffect : public QGraphicsEffect {
    Q_OBJECT
    Q_PROPERTY(qreal progress READ progress WRITE setProgress)
public:
    explicit PanelPopEffect(QObject *parent = nullptr);

    qreal progress() const { return m_progress; }
    void setProgress(qreal progress);
    // What is drawn at the current progress.
    qreal opacity() const { return m_progress; }
    qreal scale() const;

protected:
    void draw(QPainter *painter) override;

private:
    qreal m_progress = 1;
};

// The panel under the toolbar coming in: it grows and fades in over
// `duration`; nothing while motion is off.
void popIn(QWidget *panel, Motion::Duration duration);
// The panel going: it shrinks and fades out over `duration`, then is hidden
// and deleted later; at once while motion is off or it is not shown. It takes
// no clicks while it goes. Safe from inside the panel's own handlers.
void popOutAndDelete(QWidget *panel, Motion::Duration duration);

} // namespace quelvar
