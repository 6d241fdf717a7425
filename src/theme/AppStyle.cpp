#include "theme/AppStyle.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QStyleOptionTab>
#include <QStyleOptionToolButton>
#include <QTabBar>

namespace quelvar {

namespace {

constexpr qreal buttonRadius = 3.0;
constexpr qreal checkBoxRadius = 3.0;
constexpr int selectedTabBar = 2;

// The outline of an empty check box: the text colour, softened, which keeps
// well clear of the base it is drawn on in either scheme.
QColor indicatorOutline(const QPalette &palette)
{
    QColor outline = palette.color(QPalette::Text);
    outline.setAlphaF(0.6);
    return outline;
}

bool hasKeyboardFocus(const QStyleOption *option)
{
    return option->state.testFlag(QStyle::State_HasFocus) && option->state.testFlag(QStyle::State_KeyboardFocusChange);
}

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
    drawFocusRing(painter, QRectF(option->rect), buttonRadius, option->palette.color(QPalette::Highlight));
    painter->restore();
}

// A push or tool button that is checked: filled with the highlight.
void drawCheckedPanel(QPainter *painter, const QStyleOption *option)
{
    const QPalette &palette = option->palette;
    const bool enabled = option->state.testFlag(QStyle::State_Enabled);
    QColor fill = palette.color(QPalette::Highlight);
    if (option->state.testFlag(QStyle::State_Sunken))
        fill = fill.darker(115);
    if (!enabled)
        fill.setAlphaF(0.45);
    const QRectF rect = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    painter->setBrush(fill);
    painter->setPen(QPen(fill.darker(120), 1));
    painter->drawRoundedRect(rect, buttonRadius, buttonRadius);
    if (hasKeyboardFocus(option))
        drawFocusRing(painter, QRectF(option->rect).adjusted(2, 2, -2, -2), buttonRadius - 1,
                      palette.color(QPalette::HighlightedText));
}

void drawCheckBox(QPainter *painter, const QStyleOption *option)
{
    const QPalette &palette = option->palette;
    const bool enabled = option->state.testFlag(QStyle::State_Enabled);
    const bool on = option->state.testFlag(QStyle::State_On);
    const bool partly = option->state.testFlag(QStyle::State_NoChange);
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
    painter->setBrush(Qt::NoBrush);
    if (partly) {
        painter->drawLine(QPointF(box.left() + box.width() * 0.25, box.center().y()),
                          QPointF(box.right() - box.width() * 0.25, box.center().y()));
    } else if (on) {
        QPainterPath tick;
        tick.moveTo(box.left() + box.width() * 0.22, box.top() + box.height() * 0.52);
        tick.lineTo(box.left() + box.width() * 0.42, box.top() + box.height() * 0.72);
        tick.lineTo(box.left() + box.width() * 0.78, box.top() + box.height() * 0.30);
        painter->drawPath(tick);
    }
}

} // namespace

AppStyle::AppStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

QSize AppStyle::sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                                 const QWidget *widget) const
{
    QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
    if (type != CT_PushButton)
        return result;
    const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option);
    if (!button || button->text.isEmpty() || (button->features & QStyleOptionButton::Flat))
        return result;
    result.rwidth() += 2 * buttonPaddingH;
    result.setHeight(std::max(result.height(), buttonMinimumHeight));
    return result;
}

void AppStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                             const QWidget *widget) const
{
    switch (element) {
    case PE_PanelButtonCommand:
    case PE_PanelButtonTool:
        if (option->state.testFlag(State_On)) {
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            drawCheckedPanel(painter, option);
            painter->restore();
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        // Fusion tints the frame of a focused button only faintly.
        if (hasKeyboardFocus(option))
            drawKeyboardFocusRing(painter, option);
        return;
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
    // The chosen tab is underlined in the highlight.
    if (element == CE_TabBarTabShape && option->state.testFlag(State_Selected)) {
        QProxyStyle::drawControl(element, option, painter, widget);
        const auto *tab = qstyleoption_cast<const QStyleOptionTab *>(option);
        if (tab && (tab->shape == QTabBar::RoundedNorth || tab->shape == QTabBar::TriangularNorth)) {
            const QRect rect = option->rect;
            painter->fillRect(QRect(rect.left() + 1, rect.bottom() - selectedTabBar + 1, rect.width() - 2,
                                    selectedTabBar),
                              option->palette.color(QPalette::Highlight));
        }
        return;
    }
    // A checked button's label is drawn over the highlight.
    if ((element == CE_PushButtonLabel || element == CE_ToolButtonLabel) && option->state.testFlag(State_On)) {
        const QColor text = option->palette.color(QPalette::HighlightedText);
        if (const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option)) {
            QStyleOptionButton copy(*button);
            copy.palette.setColor(QPalette::ButtonText, text);
            QProxyStyle::drawControl(element, &copy, painter, widget);
            return;
        }
        if (const auto *button = qstyleoption_cast<const QStyleOptionToolButton *>(option)) {
            QStyleOptionToolButton copy(*button);
            copy.palette.setColor(QPalette::ButtonText, text);
            QProxyStyle::drawControl(element, &copy, painter, widget);
            return;
        }
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

} // namespace quelvar
