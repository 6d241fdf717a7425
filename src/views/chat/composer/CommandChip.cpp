/*
 * Paints the composer's command chip by hand: the capsule, slash, name and symbol are drawn by the
 * widget, while a transparent tool button lying over the symbol supplies the click, tooltip and
 * keyboard focus. The same insets feed the size hint, the button's place and the painting, so the
 * three have to change together. Pointer events go through setHovering, which moves a single
 * number between 0 and 1, by animation or at once, and paintEvent turns that number into the
 * opacities of the two symbols.
 */
#include "views/chat/composer/CommandChip.h"

#include "theme/Fonts.h"
#include "theme/Motion.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QToolButton>
#include <QVariantAnimation>

namespace quelvar {

namespace {

constexpr int leadingInset = 7;
constexpr int trailingInset = 9;
constexpr int verticalInset = 4;
constexpr int itemSpacing = 5;
constexpr int iconSide = 12;
constexpr int iconPixels = 10;
constexpr qreal labelPixels = 13;
constexpr qreal fillOpacity = 0.10;
constexpr qreal strokeOpacity = 0.18;
constexpr qreal slashOpacity = 0.45;

} // namespace

CommandChip::CommandChip(QWidget *parent)
    : QWidget(parent)
    , m_remove(new QToolButton(this))
    , m_fade(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("composer.chip"));
    setAttribute(Qt::WA_Hover);
    m_remove->setObjectName(QStringLiteral("composer.chip.remove"));
    m_remove->setAutoRaise(true);
    m_remove->setToolTip(QStringLiteral("Remove command"));
    m_remove->setAccessibleName(QStringLiteral("Remove command"));
    // Tab reaches the button, but a click on it does not take the keyboard focus from another
    // widget.
    m_remove->setFocusPolicy(Qt::TabFocus);
    m_remove->setCursor(Qt::PointingHandCursor);
    m_remove->setIconSize(QSize(iconSide, iconSide));
    m_remove->setFixedSize(iconSide, iconSide);
    m_remove->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
    connect(m_remove, &QToolButton::clicked, this, &CommandChip::removeRequested);
    // The button is transparent: the chip draws its symbols under it.
    m_fade->setDuration(static_cast<int>(Motion::hover.count()));
    m_fade->setEasingCurve(Motion::hoverCurve);
    connect(m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_crossfade = value.toReal();
        update();
    });
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void CommandChip::setCommand(const QString &name, const QString &systemImage)
{
    if (m_name == name && m_systemImage == systemImage)
        return;
    m_name = name;
    m_systemImage = systemImage;
    setAccessibleName(QStringLiteral("Command /%1").arg(name));
    // A command set while the pointer is over the chip keeps the cross; its own symbol shows once
    // the pointer leaves.
    m_shownSymbol = m_hovering ? QStringLiteral("xmark") : m_systemImage;
    // The width depends on the name and the size policy is fixed, so the layout has to be told to
    // read the hint again.
    updateGeometry();
    update();
}

QFont CommandChip::labelFont() const
{
    return Fonts::system(labelPixels, QFont::DemiBold);
}

int CommandChip::labelWidth() const
{
    return QFontMetrics(labelFont()).horizontalAdvance(QStringLiteral("/") + m_name);
}

QSize CommandChip::sizeHint() const
{
    const QFontMetrics metrics(labelFont());
    // With a font height of 16 this is max(12, 16) + 8 = 24; a label 40 wide then gives a width of
    // 7 + 12 + 5 + 40 + 9 = 73.
    const int height = std::max(iconSide, metrics.height()) + 2 * verticalInset;
    return QSize(leadingInset + iconSide + itemSpacing + labelWidth() + trailingInset, height);
}

int CommandChip::baseline() const
{
    const QFontMetrics metrics(labelFont());
    // Works from the hint rather than the current height, so it is valid before the chip is laid
    // out. With a height of 24, a font height of 16 and an ascent of 12 it gives 4 + 12 = 16.
    return (sizeHint().height() - metrics.height()) / 2 + metrics.ascent();
}

void CommandChip::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_remove->move(leadingInset, (height() - iconSide) / 2);
}

void CommandChip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards puts the 1 px outline on whole pixels and keeps it inside the widget.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = shape.height() / 2;
    p.setPen(QPen(Theme::color(ColorRole::accent, strokeOpacity), 1));
    p.setBrush(Theme::color(ColorRole::accent, fillOpacity));
    p.drawRoundedRect(shape, radius, radius);

    p.setFont(labelFont());
    const QFontMetrics metrics(p.font());
    const int x = leadingInset + iconSide + itemSpacing;
    const int baseline = this->baseline();
    p.setPen(Theme::color(ColorRole::accent, slashOpacity));
    p.drawText(x, baseline, QStringLiteral("/"));
    p.setPen(Theme::color(ColorRole::accent));
    p.drawText(x + metrics.horizontalAdvance(QStringLiteral("/")), baseline, m_name);

    const QRect box = m_remove->geometry();
    const auto drawSymbol = [&](const QString &symbol, qreal opacity) {
        if (opacity <= 0)
            return;
        const QPixmap icon = Symbols::pixmap(symbol, iconPixels, ColorRole::accent, devicePixelRatioF());
        const QSize size = icon.deviceIndependentSize().toSize();
        p.setOpacity(opacity);
        p.drawPixmap(box.x() + (box.width() - size.width()) / 2, box.y() + (box.height() - size.height()) / 2, icon);
    };
    // The opacities add up to 1: at 0.25 the command's symbol has 0.75 and the cross 0.25. At
    // either end one of them is 0 and is skipped.
    drawSymbol(m_systemImage, 1 - m_crossfade);
    drawSymbol(QStringLiteral("xmark"), m_crossfade);
    p.setOpacity(1);
}

void CommandChip::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    setHovering(true);
}

void CommandChip::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    setHovering(false);
}

void CommandChip::setHovering(bool hovering)
{
    if (m_hovering == hovering)
        return;
    m_hovering = hovering;
    m_shownSymbol = hovering ? QStringLiteral("xmark") : m_systemImage;
    const qreal target = hovering ? 1 : 0;
    m_fade->stop();
    if (Motion::enabled()) {
        // Starting from the current value lets a fade that is reversed midway go on without a
        // jump: leaving at 0.6 runs from 0.6 to 0.
        m_fade->setStartValue(m_crossfade);
        m_fade->setEndValue(target);
        m_fade->start();
    } else {
        // The fade was stopped above, so no later step of it can overwrite this value.
        m_crossfade = target;
        update();
    }
}

} // namespace quelvar
