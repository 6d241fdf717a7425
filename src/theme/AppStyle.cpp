/*
 * Restyles Qt's Fusion look for push and tool buttons, check boxes, focus rings, tabs, scroll bars
 * and message boxes. Qt asks for sizes and sub-rectangles, then calls the draw overrides with a
 * style option; an override takes the cases it knows and hands the rest to QProxyStyle. The
 * helpers keep no state between calls: per-widget choices are read from dynamic properties at the
 * time of use. Sizing and painting rely on the same paddings and gaps, so a change to a label
 * painter usually needs a matching one in sizeFromContents.
 */
#include "theme/AppStyle.h"

#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>
#include <QStyleOptionTab>
#include <QStyleOptionToolButton>
#include <QTabBar>

namespace quelvar {

namespace {

// Checked tool buttons and focus rings around small controls.
constexpr qreal toolRadius = 3.0;
constexpr qreal checkBoxRadius = 3.0;
// Thickness in pixels of the line drawn under the selected tab.
constexpr int selectedTabBar = 2;
// How far a default button's fill leans to the highlight.
constexpr qreal defaultButtonTint = 0.16;

// The outline of an empty check box: the text colour, softened, which keeps
// well clear of the base it is drawn on in either scheme.
QColor indicatorOutline(const QPalette &palette)
{
    QColor outline = palette.color(QPalette::Text);
    outline.setAlphaF(0.6);
    return outline;
}

// Both flags are needed: a mouse click also gives a control the focus, and that alone should show
// no ring.
bool hasKeyboardFocus(const QStyleOption *option)
{
    return option->state.testFlag(QStyle::State_HasFocus) && option->state.testFlag(QStyle::State_KeyboardFocusChange);
}

// A pen is centred on its path, so the path moves in by half the ring's width to keep the stroke
// inside `rect`. The painter's pen and brush stay changed; callers save and restore around it.
void drawFocusRing(QPainter *painter, const QRectF &rect, qreal radius, const QColor &color)
{
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(color, AppStyle::focusRingWidth));
    const qreal inset = AppStyle::focusRingWidth / 2;
    painter->drawRoundedRect(rect.adjusted(inset, inset, -inset, -inset), radius, radius);
}

// The ring around a control that has the keyboard's focus.
void drawKeyboardFocusRing(QPainter *painter, const QStyleOption *option)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    drawFocusRing(painter, QRectF(option->rect), toolRadius, option->palette.color(QPalette::Highlight));
    painter->restore();
}

// A push or tool button that is checked: filled with the highlight.
void drawCheckedPanel(QPainter *painter, const QStyleOption *option)
{
    // Expects the caller to have saved the painter and turned antialiasing on, as drawPrimitive
    // does.
    const QPalette &palette = option->palette;
    const bool enabled = option->state.testFlag(QStyle::State_Enabled);
    QColor fill = palette.color(QPalette::Highlight);
    if (option->state.testFlag(QStyle::State_Sunken))
        fill = fill.darker(115);
    if (!enabled)
        fill.setAlphaF(0.45);
    // Half a pixel in puts the 1 px outline on whole pixels: a 20 px wide button gets edges at 0.5
    // and 19.5, so the stroke covers 0 to 1 and 19 to 20.
    const QRectF rect = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    painter->setBrush(fill);
    // darker() keeps the alpha, so a disabled button's outline fades together with its fill.
    painter->setPen(QPen(fill.darker(120), 1));
    painter->drawRoundedRect(rect, toolRadius, toolRadius);
    // A highlight ring would vanish on the highlight fill, so this one uses the highlighted text
    // colour and sits 2 px further in, with a tighter corner to follow the outer one.
    if (hasKeyboardFocus(option))
        drawFocusRing(painter, QRectF(option->rect).adjusted(2, 2, -2, -2), toolRadius - 1,
                      palette.color(QPalette::HighlightedText));
}

// Paints the box first and the mark over it. Leaves pen and brush changed, so drawPrimitive saves
// the painter and sets antialiasing around the call.
void drawCheckBox(QPainter *painter, const QStyleOption *option)
{
    const QPalette &palette = option->palette;
    const bool enabled = option->state.testFlag(QStyle::State_Enabled);
    const bool on = option->state.testFlag(QStyle::State_On);
    const bool partly = option->state.testFlag(QStyle::State_NoChange);
    // The inset leaves room for the outline: a 16 px indicator gives a 13 px box, and the 1.2 px
    // pen reaches 0.6 px outside it, still 0.9 px short of the indicator's edge.
    const QRectF box = QRectF(option->rect).adjusted(1.5, 1.5, -1.5, -1.5);
    QColor accent = palette.color(QPalette::Highlight);
    if (!enabled)
        accent.setAlphaF(0.45);
    if (on || partly) {
        painter->setBrush(accent);
        painter->setPen(QPen(accent, 1));
    } else {
        painter->setBrush(palette.color(QPalette::Base));
        painter->setPen(QPen(enabled ? indicatorOutline(palette) : palette.color(QPalette::Disabled, QPalette::Text),
                             1.2));
    }
    painter->drawRoundedRect(box, checkBoxRadius, checkBoxRadius);

    QPen mark(palette.color(QPalette::HighlightedText), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter->setPen(mark);
    // drawPath would otherwise fill the open tick as a closed triangle with the accent brush,
    // which would show over the translucent accent of a disabled box.
    painter->setBrush(Qt::NoBrush);
    // The partial state is tested before the checked one, so an option carrying both flags gets
    // the dash. It spans the middle half of the box: from 3.25 to 9.75 px in one 13 px wide.
    if (partly) {
        painter->drawLine(QPointF(box.left() + box.width() * 0.25, box.center().y()),
                          QPointF(box.right() - box.width() * 0.25, box.center().y()));
    } else if (on) {
        QPainterPath tick;
        // The points are shares of the box, so the tick scales with it. In a 10 px box it runs
        // from (2.2, 5.2) down to (4.2, 7.2) and up to (7.8, 3).
        tick.moveTo(box.left() + box.width() * 0.22, box.top() + box.height() * 0.52);
        tick.lineTo(box.left() + box.width() * 0.42, box.top() + box.height() * 0.72);
        tick.lineTo(box.left() + box.width() * 0.78, box.top() + box.height() * 0.30);
        painter->drawPath(tick);
    }
}

// A disabled button draws in the application's disabled colours, whatever
// colours its own palette gives it, so that an accent, danger or white label
// never reads as live.
QColor disabledButtonText() { return QApplication::palette().color(QPalette::Disabled, QPalette::ButtonText); }
QColor disabledButtonFill() { return QApplication::palette().color(QPalette::Disabled, QPalette::Button); }

bool isProminent(const QWidget *widget)
{
    // A property that was not set reads as false, and so does a null widget.
    return widget && widget->property(AppStyle::prominentProperty).toBool();
}

// Whether `widget` is a button marked destructive, or a message box's button
// with the destructive role.
bool isDestructiveChoice(const QWidget *widget)
{
    // QMessageBox::buttonRole takes a non-const button, hence the const_cast; nothing is changed
    // through the pointer.
    auto *button = qobject_cast<QAbstractButton *>(const_cast<QWidget *>(widget));
    if (!button)
        return false;
    if (button->property(AppStyle::destructiveProperty).toBool())
        return true;
    // A message box holds its buttons inside a button box, so the search climbs through all
    // ancestors instead of testing the direct parent. The nearest message box decides; a button it
    // does not manage has no destructive role there.
    for (const QWidget *w = button->parentWidget(); w; w = w->parentWidget())
        if (const auto *box = qobject_cast<const QMessageBox *>(w))
            return box->buttonRole(button) == QMessageBox::DestructiveRole;
    return false;
}

// A bordered push button: the button colour inside a soft outline, with the
// accent button's corners; a little darker under the pointer and pressed. A
// dialog's default button is tinted with the highlight inside a highlight
// outline, so it reads apart from a focused field, which keeps its base.
void drawBorderedPanel(QPainter *painter, const QStyleOption *option)
{
    const bool enabled = option->state.testFlag(QStyle::State_Enabled);
    // The option may be a plain QStyleOption, as the copy drawPrimitive makes for disabled buttons
    // is; the cast then gives null and the button counts as not default.
    const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option);
    const bool isDefault = enabled && button && button->features.testFlag(QStyleOptionButton::DefaultButton);
    const QColor highlight = option->palette.color(QPalette::Highlight);
    const QColor ink = Theme::color(ColorRole::textPrimary);
    QColor fill = option->palette.color(QPalette::Button);
    // Mixes channel by channel: share 0 gives `from`, share 1 gives `to`. A channel of 0.9 going
    // 0.16 of the way to 0.2 becomes 0.788. The result is opaque, as the alpha of both colours is
    // ignored.
    auto blend = [](const QColor &from, const QColor &to, qreal share) {
        return QColor::fromRgbF(from.redF() + (to.redF() - from.redF()) * share,
                                from.greenF() + (to.greenF() - from.greenF()) * share,
                                from.blueF() + (to.blueF() - from.blueF()) * share);
    };
    if (isDefault)
        fill = blend(fill, highlight, defaultButtonTint);
    // Pressed is tested before hovered because a pressed button is normally under the pointer as
    // well. The shade is mixed in after the default tint, so a default button also reacts to the
    // pointer.
    qreal shade = 0;
    if (enabled && option->state.testFlag(QStyle::State_Sunken))
        shade = 0.12;
    else if (enabled && option->state.testFlag(QStyle::State_MouseOver))
        shade = 0.05;
    fill = blend(fill, ink, shade);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(fill);
    painter->setPen(QPen(isDefault ? highlight : Theme::color(ColorRole::textTertiary, enabled ? 0.55 : 0.3), 1));
    const QRectF rect = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    painter->drawRoundedRect(rect, AppStyle::buttonRadius, AppStyle::buttonRadius);
    if (hasKeyboardFocus(option))
        drawFocusRing(painter, QRectF(option->rect), AppStyle::buttonRadius, highlight);
    painter->restore();
}

// A push button's icon and label side by side, centred as one, with the
// style's gap between them.
void drawIconAndLabel(const QStyle *style, const QStyleOptionButton &button, QPainter *painter,
                      const QWidget *widget)
{
    const bool enabled = button.state.testFlag(QStyle::State_Enabled);
    // The pixmap is requested at the device's pixel ratio so that it stays sharp on a scaled
    // display; without a device the ratio falls back to 1.
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QPixmap pixmap = button.icon.pixmap(button.iconSize, ratio, enabled ? QIcon::Normal : QIcon::Disabled);
    // Layout works in logical pixels: a 32 px pixmap at ratio 2 takes up 16. The size is read from
    // the pixmap because an icon can deliver less than the size asked for.
    const QSize iconSize = pixmap.deviceIndependentSize().toSize();
    int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic;
    // Without the hint, the ampersand of a mnemonic is still removed but no underline is drawn.
    // The same flags serve for measuring and drawing, so the two agree on the width.
    if (!style->styleHint(QStyle::SH_UnderlineShortcut, &button, widget))
        flags |= Qt::TextHideMnemonic;
    const QRect rect = button.rect;
    const int textWidth = button.fontMetrics.boundingRect(rect, flags, button.text).width();
    // In a 100 px button with a 16 px icon, a 40 px text and a gap of, say, 6, the icon starts at
    // (100 - 16 - 6 - 40) / 2 = 19. Content too wide for the button starts at the left edge
    // instead of before it.
    const int left = rect.x() + std::max(0, (rect.width() - iconSize.width() - AppStyle::buttonIconSpacing - textWidth) / 2);
    const QRect iconRect(left, rect.y() + (rect.height() - iconSize.height()) / 2, iconSize.width(), iconSize.height());
    painter->drawPixmap(iconRect, pixmap);
    // QRect::right() is the last pixel inside, hence the + 1. With the icon at 19 to 34 and a gap
    // of 6, the text starts at 41 and is 99 - 34 - 6 = 59 wide, ending exactly at the button's
    // edge.
    const QRect textRect(iconRect.right() + 1 + AppStyle::buttonIconSpacing, rect.y(),
                         rect.right() - iconRect.right() - AppStyle::buttonIconSpacing, rect.height());
    style->drawItemText(painter, textRect, flags, button.palette, enabled, button.text, QPalette::ButtonText);
}

// A tool button's icon and text side by side after a push button's gap,
// centred as one: the icon leads in the button's direction, so a
// right-to-left button reads its text, then its icon.
void drawToolIconAndLabel(const QStyle *style, const QStyleOptionToolButton &button, QPainter *painter,
                          const QWidget *widget)
{
    const bool enabled = button.state.testFlag(QStyle::State_Enabled);
    // The icon's active look is kept for auto-raise buttons under the pointer; a disabled button
    // stays disabled whatever the pointer does.
    QIcon::Mode mode = QIcon::Normal;
    if (!enabled)
        mode = QIcon::Disabled;
    else if (button.state.testFlag(QStyle::State_MouseOver) && button.state.testFlag(QStyle::State_AutoRaise))
        mode = QIcon::Active;
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QPixmap pixmap = button.icon.pixmap(button.iconSize, ratio, mode,
                                              button.state.testFlag(QStyle::State_On) ? QIcon::On : QIcon::Off);
    const QSize iconSize = pixmap.deviceIndependentSize().toSize();
    // AlignAbsolute stops Qt from turning left into right in a right-to-left layout. The order of
    // icon and text is worked out by hand below, so a second mirroring would misplace the text.
    int flags = Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter | Qt::TextShowMnemonic;
    if (!style->styleHint(QStyle::SH_UnderlineShortcut, &button, widget))
        flags |= Qt::TextHideMnemonic;
    const QRect rect = button.rect;
    const int textWidth = QFontMetrics(button.font).boundingRect(rect, flags, button.text).width();
    const bool rightToLeft = button.direction == Qt::RightToLeft;
    // The text is placed first and the icon follows from it. With a 100 px button, a 16 px icon, a
    // 40 px text and a gap of 6, left-to-right gives text at 41 and icon at 19; right-to-left
    // gives text at 19 and icon at 65.
    const int textLeft = AppStyle::toolButtonTextLeft(button, iconSize);
    const int gap = AppStyle::toolIconSpacing(button);
    const int iconLeft = rightToLeft ? textLeft + textWidth + gap : textLeft - gap - iconSize.width();
    painter->drawPixmap(QRect(iconLeft, rect.y() + (rect.height() - iconSize.height()) / 2, iconSize.width(),
                              iconSize.height()),
                        pixmap);
    painter->save();
    // The width was measured in the button's font, which may differ from the painter's, so the
    // text must be drawn in it too.
    painter->setFont(button.font);
    // Right-to-left text must stop a gap short of the icon; otherwise it may run to the button's
    // right edge. The width below is held at 0 or more for buttons too narrow for their content.
    const int textRight = rightToLeft ? iconLeft - gap : rect.right() + 1;
    style->drawItemText(painter, QRect(textLeft, rect.y(), std::max(0, textRight - textLeft), rect.height()), flags,
                        button.palette, enabled, button.text, QPalette::ButtonText);
    painter->restore();
}

// The filled accent button: accent, lighter under the pointer and darker
// while pressed; disabled, the border colour behind faint text, in the scheme
// in effect.
void drawProminent(const QStyle *style, const QStyleOptionButton &button, QPainter *painter, const QWidget *widget)
{
    const bool enabled = button.state.testFlag(QStyle::State_Enabled);
    // Without a widget, or without a valid colour in the property, the tint is invalid and the
    // accent is used. A disabled button ignores the tint altogether.
    const QColor tint = widget ? widget->property(AppStyle::prominentTintProperty).value<QColor>() : QColor();
    QColor fill = enabled ? (tint.isValid() ? tint : Brand::accent()) : Theme::color(ColorRole::border);
    if (enabled && button.state.testFlag(QStyle::State_Sunken))
        fill = fill.darker(115);
    else if (enabled && button.state.testFlag(QStyle::State_MouseOver))
        fill = fill.lighter(108);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // With no outline there is no stroke to align, so the fill covers the whole rectangle without
    // the half-pixel inset of the bordered panel.
    painter->setPen(Qt::NoPen);
    painter->setBrush(fill);
    const QRectF rect(button.rect);
    painter->drawRoundedRect(rect, AppStyle::buttonRadius, AppStyle::buttonRadius);
    if (enabled && hasKeyboardFocus(&button))
        drawFocusRing(painter, rect.adjusted(2, 2, -2, -2), AppStyle::buttonRadius - 2,
                      button.palette.color(QPalette::HighlightedText));
    painter->restore();

    // The label is laid out in a copy whose rectangle is reduced by the paddings, the same ones
    // sizeFromContents added; the caller's option stays as it was.
    QStyleOptionButton label(button);
    label.rect = button.rect.adjusted(AppStyle::prominentPaddingH, AppStyle::prominentPaddingV,
                                      -AppStyle::prominentPaddingH, -AppStyle::prominentPaddingV);
    label.palette.setColor(QPalette::ButtonText, enabled ? QColor(Qt::white) : Theme::color(ColorRole::textTertiary));
    if (!label.icon.isNull() && !label.text.isEmpty())
        drawIconAndLabel(style, label, painter, widget);
    else
        style->drawItemText(painter, label.rect, Qt::AlignCenter | Qt::TextShowMnemonic, label.palette, enabled,
                            label.text, QPalette::ButtonText);
    // An icon without text has passed through the branch above, which drew an empty string; the
    // pixmap is now centred by itself.
    if (label.text.isEmpty() && !label.icon.isNull()) {
        const QPixmap pixmap = label.icon.pixmap(label.iconSize, painter->device()->devicePixelRatioF(),
                                                 enabled ? QIcon::Normal : QIcon::Disabled);
        style->drawItemPixmap(painter, label.rect, Qt::AlignCenter, pixmap);
    }
}

// The height of a push button with a label of `label`'s size, bordered or
// accent alike.
int buttonHeight(const QSize &label)
{
    // Tall labels grow the button by their padding; short ones are lifted to the minimum height.
    return std::max(label.height() + 2 * AppStyle::prominentPaddingV, AppStyle::buttonMinimumHeight);
}

// A scroll bar's thumb under the pointer and while dragged.
QColor scrollThumbHoverColor() { return Theme::color(ColorRole::textSecondary); }
QColor scrollThumbPressedColor() { return Theme::color(ColorRole::textPrimary, 0.75); }

} // namespace

// Centres icon, gap and text as one block and returns where the text begins: at the block's left
// when right-to-left, since the icon then follows it, else after icon and gap.
// drawToolIconAndLabel derives the icon's place from this, so both must measure with the same font
// and gap.
int AppStyle::toolButtonTextLeft(const QStyleOptionToolButton &label, const QSize &iconSize)
{
    const int flags = Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter | Qt::TextShowMnemonic;
    const QRect rect = label.rect;
    const int textWidth = QFontMetrics(label.font).boundingRect(rect, flags, label.text).width();
    const int gap = toolIconSpacing(label);
    const int content = iconSize.width() + gap + textWidth;
    const int left = rect.x() + std::max(0, (rect.width() - content) / 2);
    return label.direction == Qt::RightToLeft ? left : left + iconSize.width() + gap;
}

// The widget behind the option can set its own gap through a property. `set` tells a real 0 from a
// missing or non-numeric value, which falls back to the push button's gap, as does an option
// without a style object.
int AppStyle::toolIconSpacing(const QStyleOption &option)
{
    bool set = false;
    const int gap = option.styleObject ? option.styleObject->property(toolIconSpacingProperty).toInt(&set) : 0;
    return set ? gap : buttonIconSpacing;
}

QColor AppStyle::scrollTroughColor() { return Theme::color(ColorRole::surfaceInset); }

QColor AppStyle::scrollThumbColor() { return Theme::color(ColorRole::textSecondary, 0.8); }

// QProxyStyle takes ownership of the Fusion style created here and forwards to it whatever is not
// overridden.
AppStyle::AppStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

QSize AppStyle::sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                                 const QWidget *widget) const
{
    QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
    if (type == CT_ToolButton) {
        // The toolkit allows 4 px around the icon; the label takes a push
        // button's gap after it.
        const auto *tool = qstyleoption_cast<const QStyleOptionToolButton *>(option);
        // This is the same test drawControl uses to choose drawToolIconAndLabel; should the two
        // differ, a label would be painted with a gap it got no room for. With an inset of 6 and a
        // gap of 5, the width would grow by 12 + 5 - 4 = 13.
        if (tool && tool->toolButtonStyle == Qt::ToolButtonTextBesideIcon && !tool->icon.isNull() &&
            !tool->text.isEmpty())
            result.rwidth() += 2 * toolIconInset + toolIconSpacing(*tool) - 4;
        return result;
    }
    if (type != CT_PushButton)
        return result;
    const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option);
    if (button && isProminent(widget)) {
        // `size` is the label: its icon, 4 px and its text.
        const int gap = !button->icon.isNull() && !button->text.isEmpty() ? buttonIconSpacing - 4 : 0;
        // Built from the bare label size, not from the toolkit's result. `gap` adds just what goes
        // beyond the 4 px already counted: 2 for a spacing of 6. A button without text is exempt
        // from the minimum width, so an icon alone can stay narrow.
        return {std::max(size.width() + gap + 2 * prominentPaddingH, button->text.isEmpty() ? 0 : buttonMinimumWidth),
                buttonHeight(size)};
    }
    // Buttons showing just an icon keep the toolkit's size.
    if (!button || button->text.isEmpty())
        return result;
    // The button's own size allows 4 px between its icon and its label.
    const int gap =
        !button->icon.isNull() && !(button->features & QStyleOptionButton::HasMenu) ? buttonIconSpacing - 4 : 0;
    // A flat button keeps the toolkit's size too, widened by the extra gap alone. The gap is 0 for
    // a button with a menu, because drawControl leaves that label to the toolkit and its own
    // spacing.
    if (button->features & QStyleOptionButton::Flat)
        return result + QSize(gap, 0);
    // A bordered button is sized as the accent button is, from its label
    // (and its menu's arrow), so that side by side neither is wider for its
    // kind: the toolkit's own floor made a short bordered label wider than a
    // longer accent one.
    return {std::max(size.width() + gap + 2 * prominentPaddingH, buttonMinimumWidth), buttonHeight(size)};
}

void AppStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                             const QWidget *widget) const
{
    switch (element) {
    case PE_PanelButtonCommand:
    case PE_PanelButtonTool:
        // Draws again with a copy whose button colour is the application's disabled one. setColor
        // without a group sets it for all groups, so the comparison fails in the second call and
        // the recursion ends after one step.
        if (!option->state.testFlag(State_Enabled) && option->palette.color(QPalette::Button) != disabledButtonFill()) {
            QStyleOption copy(*option);
            copy.palette.setColor(QPalette::Button, disabledButtonFill());
            drawPrimitive(element, &copy, painter, widget);
            return;
        }
        // Checked comes before the split by element, so push and tool buttons share this panel and
        // a checked push button never reaches drawBorderedPanel.
        if (option->state.testFlag(State_On)) {
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            drawCheckedPanel(painter, option);
            painter->restore();
            return;
        }
        if (element == PE_PanelButtonCommand) {
            drawBorderedPanel(painter, option);
            return;
        }
        // What remains is an enabled or disabled tool button that is not checked.
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        // Fusion tints the frame of a focused button only faintly.
        if (hasKeyboardFocus(option))
            drawKeyboardFocusRing(painter, option);
        return;
    // Without the keyboard flag nothing is drawn, not even Fusion's own focus frame, so a click
    // leaves no ring.
    case PE_FrameFocusRect:
        // Around a focused check box's label, a tab's title and the like.
        if (option->state.testFlag(State_KeyboardFocusChange))
            drawKeyboardFocusRing(painter, option);
        return;
    case PE_IndicatorCheckBox:
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        drawCheckBox(painter, option);
        painter->restore();
        return;
    default:
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
}

void AppStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                           const QWidget *widget) const
{
    // Takes over the whole button, panel and label together, so neither the panel primitive nor
    // the label branch below runs for a prominent button.
    if (element == CE_PushButton && isProminent(widget))
        if (const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option)) {
            drawProminent(this, *button, painter, widget);
            return;
        }
    // The chosen tab is underlined in the highlight.
    if (element == CE_TabBarTabShape && option->state.testFlag(State_Selected)) {
        // The toolkit paints the tab first; in the other order its shape would cover the line.
        QProxyStyle::drawControl(element, option, painter, widget);
        const auto *tab = qstyleoption_cast<const QStyleOptionTab *>(option);
        // The line belongs to the bottom edge, so it is limited to tabs above their page. Selected
        // tabs of other shapes keep the toolkit's look.
        if (tab && (tab->shape == QTabBar::RoundedNorth || tab->shape == QTabBar::TriangularNorth)) {
            const QRect rect = option->rect;
            // bottom() is the last row inside: for a tab 30 px high it is 29, so the line starts
            // at 29 - 2 + 1 = 28 and fills rows 28 and 29. One pixel is left free at each side.
            painter->fillRect(QRect(rect.left() + 1, rect.bottom() - selectedTabBar + 1, rect.width() - 2,
                                    selectedTabBar),
                              option->palette.color(QPalette::Highlight));
        }
        return;
    }
    // A checked button's label is drawn over the highlight; a message box's
    // destructive choice in the danger colour.
    if (element == CE_PushButtonLabel) {
        if (const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option)) {
            // The option is const, so the label colour is changed in a copy. The order of the
            // tests matters: disabled wins over checked, and checked over destructive, whose
            // danger colour would otherwise land on the highlight fill.
            QStyleOptionButton copy(*button);
            if (!option->state.testFlag(State_Enabled))
                copy.palette.setColor(QPalette::ButtonText, disabledButtonText());
            else if (option->state.testFlag(State_On))
                copy.palette.setColor(QPalette::ButtonText, option->palette.color(QPalette::HighlightedText));
            else if (option->state.testFlag(State_Enabled) && isDestructiveChoice(widget))
                copy.palette.setColor(QPalette::ButtonText, Brand::danger());
            // Must match the gap rule in sizeFromContents. A button with a menu stays with the
            // toolkit, which also draws the menu arrow.
            if (!copy.icon.isNull() && !copy.text.isEmpty() && !(copy.features & QStyleOptionButton::HasMenu))
                drawIconAndLabel(this, copy, painter, widget);
            else
                QProxyStyle::drawControl(element, &copy, painter, widget);
            return;
        }
    }
    if (element == CE_ToolButtonLabel)
        if (const auto *button = qstyleoption_cast<const QStyleOptionToolButton *>(option)) {
            QStyleOptionToolButton copy(*button);
            if (!option->state.testFlag(State_Enabled))
                copy.palette.setColor(QPalette::ButtonText, disabledButtonText());
            else if (option->state.testFlag(State_On))
                copy.palette.setColor(QPalette::ButtonText, option->palette.color(QPalette::HighlightedText));
            // Other tool button styles, and labels lacking icon or text, are left to the toolkit
            // with the adjusted text colour.
            if (copy.toolButtonStyle == Qt::ToolButtonTextBesideIcon && !copy.icon.isNull() && !copy.text.isEmpty())
                drawToolIconAndLabel(this, copy, painter, widget);
            else
                QProxyStyle::drawControl(element, &copy, painter, widget);
            return;
        }
    // Also reached when one of the option casts above gave null, so such an element is still drawn
    // by the toolkit.
    QProxyStyle::drawControl(element, option, painter, widget);
}

void AppStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                                  const QWidget *widget) const
{
    const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option);
    if (control != CC_ScrollBar || !bar) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    // An overlay bar gets no trough, so what lies beneath it stays visible around the thumb.
    const bool overlay = widget && widget->property(overlayScrollBarProperty).toBool();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (!overlay)
        painter->fillRect(bar->rect, scrollTroughColor());
    // With nothing to scroll there is no thumb; a bar that is not an overlay still shows its empty
    // trough.
    if (bar->maximum > bar->minimum) {
        const bool horizontal = bar->orientation == Qt::Horizontal;
        const int inset = overlay ? 1 : scrollThumbInset;
        // Calls the override below, so the thumb is painted where subControlRect reports it,
        // mirroring included.
        const QRect slider = subControlRect(control, option, SC_ScrollBarSlider, widget);
        // Trims 2 px off both ends along the bar and `inset` off both sides across it. A vertical
        // overlay thumb of 12 by 40 becomes 10 by 36.
        const QRectF thumb = QRectF(slider).adjusted(horizontal ? 2 : inset, horizontal ? inset : 2,
                                                     horizontal ? -2 : -inset, horizontal ? -inset : -2);
        // The pressed and hover colours apply when the thumb itself is the active part; pressing
        // or hovering over the trough leaves the thumb in its normal colour.
        const bool onThumb = bar->activeSubControls.testFlag(SC_ScrollBarSlider);
        QColor color = scrollThumbColor();
        if (onThumb && bar->state.testFlag(State_Sunken))
            color = scrollThumbPressedColor();
        else if (onThumb && bar->state.testFlag(State_MouseOver))
            color = scrollThumbHoverColor();
        // Scales the alpha instead of setting it, since the colour may already be translucent: 0.8
        // becomes 0.4.
        if (!bar->state.testFlag(State_Enabled))
            color.setAlphaF(color.alphaF() * 0.5);
        // Half the shorter side makes the ends full half circles: 5 for a thumb of 10 by 36.
        const qreal radius = std::min(thumb.width(), thumb.height()) / 2;
        painter->setPen(Qt::NoPen);
        painter->setBrush(color);
        painter->drawRoundedRect(thumb, radius, radius);
    }
    painter->restore();
}

QRect AppStyle::subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl sub,
                               const QWidget *widget) const
{
    const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option);
    if (control != CC_ScrollBar || !bar)
        return QProxyStyle::subControlRect(control, option, sub, widget);
    // No arrow buttons: the trough is the whole bar and the thumb travels
    // all of it.
    const QRect whole = bar->rect;
    const bool horizontal = bar->orientation == Qt::Horizontal;
    const int length = horizontal ? whole.width() : whole.height();
    // A bar without a range keeps a thumb as long as the trough, which also avoids a division by
    // zero when the page step is 0.
    int thumbLength = length;
    if (bar->maximum > bar->minimum) {
        // The thumb's share of the trough is the page's share of the content: range 900, page 100
        // and length 300 give 100 * 300 / 1000 = 30. The 64-bit arithmetic keeps a wide range or a
        // large product from overflowing int.
        const qint64 range = qint64(bar->maximum) - bar->minimum;
        thumbLength = int(qint64(bar->pageStep) * length / (range + bar->pageStep));
        // The minimum is capped by the bar's length because std::clamp requires its lower bound
        // not to exceed the upper. A 20 px bar with a 26 px minimum gets a 20 px thumb.
        const int least = std::min(pixelMetric(PM_ScrollBarSliderMin, bar, widget), length);
        thumbLength = std::clamp(thumbLength, least, length);
    }
    // Maps the value onto the travel left beside the thumb. With range 0 to 900, position 450,
    // length 300 and a thumb of 30, the travel is 270 and the thumb starts at 135.
    const int start = sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition, length - thumbLength,
                                              bar->upsideDown);
    // Cuts a slice across the bar from `from` up to but not including `to`, so neighbouring parts
    // meet without overlap: 0 to 135, 135 to 165 and 165 to 300 in the example above.
    auto span = [&](int from, int to) {
        return horizontal ? QRect(whole.x() + from, whole.y(), to - from, whole.height())
                          : QRect(whole.x(), whole.y() + from, whole.width(), to - from);
    };
    QRect out;
    switch (sub) {
    case SC_ScrollBarGroove:
        out = whole;
        break;
    case SC_ScrollBarSlider:
        out = span(start, start + thumbLength);
        break;
    case SC_ScrollBarSubPage:
        out = span(0, start);
        break;
    case SC_ScrollBarAddPage:
        out = span(start + thumbLength, length);
        break;
    default: // the arrow buttons, and the first and last positions
        return {};
    }
    // Mirrors the result for right-to-left: a slice from 0 to 100 of a 300 px horizontal bar lands
    // at 200 to 300. Slices of a vertical bar span its full width, so mirroring leaves them in
    // place.
    return visualRect(bar->direction, whole, out);
}

QIcon AppStyle::standardIcon(StandardPixmap pixmap, const QStyleOption *option, const QWidget *widget) const
{
    // Replaces the four message box icons with tinted symbols; information and question share the
    // accent colour.
    switch (pixmap) {
    case SP_MessageBoxWarning:
        return Symbols::tintedIcon(QStringLiteral("exclamationmark.triangle.fill"), messageBoxSymbolSize,
                                   Brand::warning());
    case SP_MessageBoxCritical:
        return Symbols::tintedIcon(QStringLiteral("xmark.octagon.fill"), messageBoxSymbolSize, Brand::danger());
    case SP_MessageBoxInformation:
        return Symbols::tintedIcon(QStringLiteral("info.circle"), messageBoxSymbolSize, Brand::accent());
    case SP_MessageBoxQuestion:
        return Symbols::tintedIcon(QStringLiteral("questionmark.circle"), messageBoxSymbolSize, Brand::accent());
    default:
        return QProxyStyle::standardIcon(pixmap, option, widget);
    }
}

int AppStyle::pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const
{
    // The property is read from the widget, so code that asks for the extent of an overlay bar
    // must pass that bar; without it the toolkit's width comes back.
    if (metric == PM_ScrollBarExtent && widget && widget->property(overlayScrollBarProperty).toBool())
        return overlayScrollBarExtent;
    return QProxyStyle::pixelMetric(metric, option, widget);
}

int AppStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                        QStyleHintReturn *returnData) const
{
    // Keeps the toolkit from adding standard icons to the buttons of dialogs and message boxes.
    if (hint == SH_DialogButtonBox_ButtonsHaveIcons)
        return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

void AppStyle::polish(QWidget *widget)
{
    // The base style polishes the widget first, so the message box settings below are applied on
    // top of its work.
    QProxyStyle::polish(widget);
    auto *box = qobject_cast<QMessageBox *>(widget);
    if (!box)
        return;
    // The question in the body style, made bold; the explanation below it in
    // the body style; both at least wide enough for a short sentence.
    box->setFont(Fonts::style(TextStyle::body));
    // The labels are private to QMessageBox and can be reached just by the object names Qt gives
    // them. The lookup gives null if a name is not found, and that label is then left alone.
    if (auto *question = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
        question->setFont(Fonts::style(TextStyle::body, QFont::DemiBold));
        question->setMinimumWidth(messageBoxTextWidth);
    }
    // QMessageBox creates this label when informative text is set, so it may well be absent here.
    if (auto *explanation = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        explanation->setMinimumWidth(messageBoxTextWidth);
}

} // namespace quelvar
