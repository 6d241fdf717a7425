#pragma once

#include <QProxyStyle>

class QStyleOptionToolButton;

namespace quelvar {

// The application's widget style: Fusion, with push buttons given room
// around their label, so a button's text never runs into its frame, and with
// every checked, chosen or keyboard-focused control marked in the palette's
// highlight, so the mark stands out on a light and on a dark canvas alike.
// Scroll bars are a plain trough with a rounded thumb that stands clear of
// it in either scheme, without arrow buttons.
// Message boxes take the application's symbols for their icons and its text
// styles for their text, and mark a destructive button in the danger colour;
// their buttons carry words only, not the icon theme's pictures.
class AppStyle final : public QProxyStyle {
    Q_OBJECT
public:
    // The least width and height of a push button with a label. Bordered
    // and accent buttons share the padding beside the label
    // (`prominentPaddingH`), these least sizes and the corner radius, so
    // they line up side by side.
    static constexpr int buttonMinimumWidth = 64;
    static constexpr int buttonMinimumHeight = 28;
    static constexpr qreal buttonRadius = 6.0;
    // The width of the ring around a control that has the keyboard focus.
    static constexpr qreal focusRingWidth = 2.0;
    // A push button whose property of this name is true is the filled
    // accent button of a screen's main action; a colour in the second
    // property fills it instead of the accent.
    static constexpr const char *prominentProperty = "quelvarProminent";
    static constexpr const char *prominentTintProperty = "quelvarProminentTint";
    // A bordered push button whose property of this name is true takes an
    // action that destroys or refuses: its label is in the danger colour.
    static constexpr const char *destructiveProperty = "quelvarDestructive";
    static constexpr int prominentPaddingH = 12;
    static constexpr int prominentPaddingV = 5;
    // The gap between a push button's icon and its label.
    static constexpr int buttonIconSpacing = 6;
    // A tool button with its text beside its icon: this much more room on
    // each side of its content than the toolkit allows, and the same gap as
    // a push button's between the icon and the text; the content is centred.
    static constexpr int toolIconInset = 2;
    // Such a tool button whose property of this name holds a number of
    // pixels takes that gap between its icon and its text instead.
    static constexpr const char *toolIconSpacingProperty = "quelvarToolIconSpacing";
    // The side of a message box's symbol.
    static constexpr int messageBoxSymbolSize = 32;
    // The least width of a message box's text, so that a short question
    // never breaks between single words.
    static constexpr int messageBoxTextWidth = 300;

    // A scroll bar's thumb keeps this far from the bar's long edges.
    static constexpr int scrollThumbInset = 3;
    // A scroll bar whose property of this name is true lies over what it
    // scrolls: it draws no trough, its thumb keeps 1 px from its edges, and
    // it is this thin where its scroll area places it.
    static constexpr const char *overlayScrollBarProperty = "quelvarOverlayScrollBar";
    static constexpr int overlayScrollBarExtent = 8;

    AppStyle();

    // Where the text of a tool button with its text beside its icon starts,
    // in the coordinates of `label` (the option its label is drawn with),
    // for an icon of `iconSize`.
    static int toolButtonTextLeft(const QStyleOptionToolButton &label, const QSize &iconSize);
    // The gap between the icon and the text of the tool button `option`
    // draws.
    static int toolIconSpacing(const QStyleOption &option);

    // The colours of a scroll bar's trough and of its thumb at rest, in the
    // scheme in effect.
    static QColor scrollTroughColor();
    static QColor scrollThumbColor();

    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl sub,
                         const QWidget *widget = nullptr) const override;
    QIcon standardIcon(StandardPixmap pixmap, const QStyleOption *option = nullptr,
                       const QWidget *widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption *option = nullptr,
                    const QWidget *widget = nullptr) const override;
    void polish(QWidget *widget) override;
    using QProxyStyle::polish;
};

} // namespace quelvar
