#pragma once

#include <QProxyStyle>

namespace quelvar {

// The application's widget style: Fusion, with push buttons given room
// around their label, so a button's text never runs into its frame, and with
// every checked, chosen or keyboard-focused control marked in the palette's
// highlight, so the mark stands out on a light and on a dark canvas alike.
// Message boxes take the application's symbols for their icons and its text
// styles for their text, and mark a destructive button in the danger colour;
// their buttons carry words only, not the icon theme's pictures.
class AppStyle final : public QProxyStyle {
    Q_OBJECT
public:
    // Extra width on each side of a push button's label, and the least
    // height of a push button with a label.
    static constexpr int buttonPaddingH = 8;
    static constexpr int buttonMinimumHeight = 28;
    // The width of the ring around a control that has the keyboard focus.
    static constexpr qreal focusRingWidth = 2.0;
    // A push button whose property of this name is true is the filled
    // accent button of a screen's main action.
    static constexpr const char *prominentProperty = "quelvarProminent";
    static constexpr int prominentRadius = 6;
    static constexpr int prominentPaddingH = 12;
    static constexpr int prominentPaddingV = 5;
    // The gap between a push button's icon and its label.
    static constexpr int buttonIconSpacing = 6;
    // The side of a message box's symbol.
    static constexpr int messageBoxSymbolSize = 32;
    // The least width of a message box's text, so that a short question
    // never breaks between single words.
    static constexpr int messageBoxTextWidth = 300;

    AppStyle();

    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
    QIcon standardIcon(StandardPixmap pixmap, const QStyleOption *option = nullptr,
                       const QWidget *widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
    void polish(QWidget *widget) override;
    using QProxyStyle::polish;
};

} // namespace quelvar
