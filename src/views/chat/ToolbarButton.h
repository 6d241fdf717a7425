#pragma once

#include "theme/AppStyle.h"
#include "theme/Motion.h"

#include <QPointer>
#include <QToolButton>

#include <functional>

class QVariantAnimation;

namespace quelvar {

// A button of the chat screen's toolbar: its label beside an icon drawn for
// the colour scheme in effect (made again whenever the palette changes), a
// help text, and an object name for tests and accessibility. With a
// drop-down beside its action it reads as one control: the arrow follows
// the label, and the hover, press and focus ring take in both.
class ToolbarButton : public QToolButton {
    Q_OBJECT
public:
    static constexpr int iconSide = 14;

    ToolbarButton(const QString &label, const QString &name, const QString &help, QWidget *parent = nullptr);

    // Draws the icon from `source`, now and at each palette change. Given a
    // `crossfade` time, and while motion is on and the button is shown, the
    // icon shown until then fades into the new one over that time.
    void setIconSource(std::function<QIcon()> source, Motion::Duration crossfade = Motion::Duration::zero());
    // `symbol` in the toolbar's icon colour.
    void setSymbol(const QString &symbol, Motion::Duration crossfade = Motion::Duration::zero());
    // Draws the icon again from its source (after what it depends on changed).
    void refreshIcon();

    static constexpr int arrowSide = 8;
    // Before the label, and after the arrow.
    static constexpr int labelMargin = 8;
    static constexpr int arrowGap = 4;
    // A checked toggle: an accent wash of this opacity inside an accent
    // outline of this one, with these corners.
    static constexpr qreal checkedFillOpacity = 0.14;
    static constexpr qreal checkedOutlineOpacity = 0.55;
    static constexpr qreal checkedRadius = 5.0;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // Where a press opens the drop-down instead of running the action.
    QRect dropDownRect() const;

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    // A button with a drop-down opens it from the keyboard as a combo box
    // does: Down, Alt+Down or F4, its first item highlighted.
    void keyPressEvent(QKeyEvent *event) override;

private:
    bool hasDropDown() const;
    // The button while it is checked: the toggle is on.
    void paintChecked();
    int labelWidth() const;

    // From the icon's right edge to the text, as the style lays them out.
    static constexpr int iconTextSpacing = AppStyle::toolIconInset + AppStyle::buttonIconSpacing;

    std::function<QIcon()> m_source;
    QPointer<QVariantAnimation> m_crossfade;
};

} // namespace quelvar
