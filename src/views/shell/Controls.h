#pragma once

#include <QWidget>

#include <functional>

#include "theme/Motion.h"
#include "theme/Theme.h"
#include "views/shell/SymbolLabel.h"

class QGraphicsOpacityEffect;
class QPainter;
class QPushButton;
class QTimer;

namespace quelvar {

// The filled accent button of a screen's main action; filled with `tint`
// instead of the accent when one is given.
void makeProminent(QPushButton *button, const QColor &tint = {});
// A bordered button whose action destroys or refuses: its label in the
// danger colour.
void markDestructive(QPushButton *button);

// How a widget fades: over `duration` along `curve`, drawn through the
// opacity effect `effect` makes for it (a plain one unless given), whose
// opacity runs between 0, gone, and 1, as it is.
struct Fade {
    Fade(Motion::Duration duration = Motion::fade, QEasingCurve::Type curve = Motion::fadeCurve,
         std::function<QGraphicsOpacityEffect *(QWidget *)> effect = {})
        : duration(duration), curve(curve), effect(std::move(effect))
    {
    }

    Motion::Duration duration;
    QEasingCurve::Type curve;
    std::function<QGraphicsOpacityEffect *(QWidget *)> effect;
};

// Fades `widget` in (the theme's fade unless given), optionally sliding it
// down from `slideFrom` pixels above; nothing while motion is off.
void animateIn(QWidget *widget, int slideFrom = 0, const Fade &fade = {});
// Hides `widget` and deletes it later: after a fade while motion is on (with
// `collapse`, its height also shrinks to nothing, the reverse of sliding in),
// at once otherwise. Safe from inside the widget's own handlers.
void animateOutAndDelete(QWidget *widget, const Fade &fade = {}, bool collapse = false);
// The same fade (and collapse), then `finished` instead of the deletion; at
// once while motion is off or for a fade of no time. It fades from where a
// fade in under way has brought it. The widget takes no clicks while it
// fades.
void animateOut(QWidget *widget, const Fade &fade, bool collapse, std::function<void()> finished);

// A welcome screen's backdrop: the canvas under an accent wash that fades
// out by the vertical centre.
void paintBrandBackdrop(QPainter &painter, const QRect &rect, qreal accentOpacity);

// A small spinning arc that says work is under way. It turns only while
// motion is on; otherwise it shows a still arc.
class ActivityIndicator : public QWidget {
    Q_OBJECT
public:
    static constexpr int smallSide = 16;

    explicit ActivityIndicator(int side = smallSide, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {m_side, m_side}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_side;
    int m_angle = 0;
    QTimer *m_timer;
};

// A status or warning line: a symbol the height of a line beside a wrapping
// text, both in one theme colour. Empty text hides the whole line.
class StatusLine : public SymbolLabel {
    Q_OBJECT
public:
    explicit StatusLine(const QFont &font, QWidget *parent = nullptr);

    void setStatus(const QString &symbol, const QString &text, ThemeColor color);
    void clear();
    QString text() const;
};

} // namespace quelvar
