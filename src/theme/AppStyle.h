#pragma once

#include <QProxyStyle>

namespace quelvar {

// The application's widget style: Fusion, with push buttons given room
// around their label, so a button's text never runs into its frame, and with
// every checked, chosen or keyboard-focused control marked in the palette's
// highlight, so the mark stands out on a light and on a dark canvas alike.
class AppStyle final : public QProxyStyle {
    Q_OBJECT
public:
    // Extra width on each side of a push button's label, and the least
    // height of a push button with a label.
    static constexpr int buttonPaddingH = 8;
    static constexpr int buttonMinimumHeight = 28;
    // The width of the ring around a control that has the keyboard focus.
    static constexpr qreal focusRingWidth = 2.0;

    AppStyle();

    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
};

} // namespace quelvar
