#pragma once

#include <QProxyStyle>

namespace quelvar {

// The application's widget style: Fusion, with push buttons given room
// around their label, so a button's text never runs into its frame.
class AppStyle final : public QProxyStyle {
    Q_OBJECT
public:
    // Extra width on each side of a push button's label, and the least
    // height of a push button with a label.
    static constexpr int buttonPaddingH = 8;
    static constexpr int buttonMinimumHeight = 28;

    AppStyle();

    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget) const override;
};

} // namespace quelvar
