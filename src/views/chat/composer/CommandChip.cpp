#include "views/chat/composer/CommandChip.h"

#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QToolButton>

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
{
    setObjectName(QStringLiteral("composer.chip"));
    setAttribute(Qt::WA_Hover);
    m_remove->setObjectName(QStringLiteral("composer.chip.remove"));
    m_remove->setAutoRaise(true);
    m_remove->setToolTip(QStringLiteral("Remove command"));
    m_remove->setAccessibleName(QStringLiteral("Remove command"));
    m_remove->setFocusPolicy(Qt::TabFocus);
    m_remove->setCursor(Qt::PointingHandCursor);
    m_remove->setIconSize(QSize(iconSide, iconSide));
    m_remove->setFixedSize(iconSide, iconSide);
    m_remove->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
    connect(m_remove, &QToolButton::clicked, this, &CommandChip::removeRequested);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void CommandChip::setCommand(const QString &name, const QString &systemImage)
{
    if (m_name == name && m_systemImage == systemImage)
        return;
    m_name = name;
    m_systemImage = systemImage;
    setAccessibleName(QStringLiteral("Command /%1").arg(name));
    refreshIcon();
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
    const int height = std::max(iconSide, metrics.height()) + 2 * verticalInset;
    return QSize(leadingInset + iconSide + itemSpacing + labelWidth() + trailingInset, height);
}

int CommandChip::baseline() const
{
    const QFontMetrics metrics(labelFont());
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
    refreshIcon();
}

void CommandChip::refreshIcon()
{
    m_shownSymbol = m_hovering ? QStringLiteral("xmark") : m_systemImage;
    m_remove->setIcon(Symbols::tintedIcon(m_shownSymbol, iconPixels, ColorRole::accent));
}

void CommandChip::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        refreshIcon();
}

} // namespace quelvar
