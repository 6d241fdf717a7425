#include "views/chat/ToolbarButton.h"

#include "theme/Symbols.h"
#include "theme/Theme.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QMenu>
#include <QPainter>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QTimer>
#include <QVariantAnimation>

namespace quelvar {

namespace {

// `from` faded out over `to` faded in, at `progress` from 0 to 1.
QIcon crossfaded(const QIcon &from, const QIcon &to, qreal progress, QSize size, qreal ratio)
{
    QPixmap picture(size * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setOpacity(1 - progress);
    painter.drawPixmap(0, 0, from.pixmap(size, ratio));
    painter.setOpacity(progress);
    painter.drawPixmap(0, 0, to.pixmap(size, ratio));
    painter.end();
    return QIcon(picture);
}

} // namespace

ToolbarButton::ToolbarButton(const QString &label, const QString &name, const QString &help, QWidget *parent)
    : QToolButton(parent)
{
    setText(label);
    setObjectName(name);
    setAccessibleName(label);
    setToolTip(help);
    setFocusPolicy(Qt::TabFocus);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setIconSize({iconSide, iconSide});
}

void ToolbarButton::setIconSource(std::function<QIcon()> source, Motion::Duration crossfade)
{
    // Mid-way through a crossfade, the blend shown is where the next starts.
    const QIcon before = icon();
    m_source = std::move(source);
    refreshIcon();
    if (crossfade <= Motion::Duration::zero() || !Motion::enabled() || !isVisible() || before.isNull())
        return;
    const QIcon after = icon();
    auto *animation = new QVariantAnimation(this);
    animation->setObjectName(QStringLiteral("toolbar.icon-crossfade"));
    animation->setDuration(int(crossfade.count()));
    animation->setEasingCurve(Motion::panelSwapCurve);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    connect(animation, &QVariantAnimation::valueChanged, this, [this, before, after](const QVariant &value) {
        setIcon(crossfaded(before, after, value.toReal(), iconSize(), devicePixelRatioF()));
    });
    connect(animation, &QVariantAnimation::finished, this, [this, after] { setIcon(after); });
    m_crossfade = animation;
    setIcon(crossfaded(before, after, 0, iconSize(), devicePixelRatioF()));
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void ToolbarButton::setSymbol(const QString &symbol, Motion::Duration crossfade)
{
    setIconSource([symbol] { return Symbols::tintedIcon(symbol, iconSide, ColorRole::textSecondary); }, crossfade);
}

void ToolbarButton::refreshIcon()
{
    // A crossfade under way would go on showing the icon drawn before.
    delete m_crossfade;
    setIcon(m_source ? m_source() : QIcon());
}

bool ToolbarButton::hasDropDown() const
{
    return menu() && popupMode() == QToolButton::MenuButtonPopup;
}

int ToolbarButton::labelWidth() const
{
    // Icon, the tool button's own spacing, text: as the style lays them out.
    const int iconPart = icon().isNull() ? 0 : iconSize().width() + iconTextSpacing;
    return iconPart + fontMetrics().horizontalAdvance(text());
}

QRect ToolbarButton::dropDownRect() const
{
    if (!hasDropDown())
        return {};
    const int left = labelMargin + labelWidth();
    return QRect(left, 0, width() - left, height());
}

QSize ToolbarButton::sizeHint() const
{
    QSize size = QToolButton::sizeHint();
    if (!hasDropDown())
        return size;
    // The label, the arrow right after it, and the same margin at both ends.
    size.setWidth(labelMargin + labelWidth() + arrowGap + arrowSide + labelMargin);
    return size;
}

void ToolbarButton::mousePressEvent(QMouseEvent *event)
{
    // The arrow as drawn opens the drop-down, wherever the style would
    // have put its own.
    if (hasDropDown() && event->button() == Qt::LeftButton && dropDownRect().contains(event->position().toPoint())) {
        event->accept();
        showMenu();
        return;
    }
    QToolButton::mousePressEvent(event);
}

void ToolbarButton::paintChecked()
{
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    // A quiet accent wash inside an accent outline says the toggle is on and
    // leaves the icon its own colours, which a full accent fill would drown.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Theme::color(ColorRole::accent, checkedOutlineOpacity), 1));
    painter.setBrush(Theme::color(ColorRole::accent, option.state & QStyle::State_Sunken ? checkedFillOpacity * 1.6
                                                                                         : checkedFillOpacity));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), checkedRadius, checkedRadius);
    painter.restore();

    QStyleOptionToolButton label = option;
    label.state &= ~(QStyle::State_On | QStyle::State_Sunken);
    // Where the style puts the label of an unchecked button, so nothing moves.
    const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this);
    label.rect = style()
                     ->subControlRect(QStyle::CC_ToolButton, &option, QStyle::SC_ToolButton, this)
                     .adjusted(frame, frame, -frame, -frame);
    painter.drawControl(QStyle::CE_ToolButtonLabel, label);
    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = rect().adjusted(1, 1, -1, -1);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

void ToolbarButton::paintEvent(QPaintEvent *event)
{
    if (!hasDropDown()) {
        if (isChecked())
            paintChecked();
        else
            QToolButton::paintEvent(event);
        return;
    }
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    const QRect zone = dropDownRect();

    // One panel under label and arrow, lit as the style lights a button.
    const bool lit = option.state & (QStyle::State_MouseOver | QStyle::State_Sunken | QStyle::State_On);
    if (lit || !autoRaise()) {
        QStyleOptionToolButton panel = option;
        panel.rect = rect();
        if (option.activeSubControls & QStyle::SC_ToolButtonMenu)
            panel.state |= QStyle::State_Sunken;
        painter.drawPrimitive(QStyle::PE_PanelButtonTool, panel);
    }

    // The label in what is left of the button, the arrow right after it.
    QStyleOptionToolButton label = option;
    label.rect = QRect(labelMargin, 0, labelWidth(), height());
    label.features &= ~(QStyleOptionToolButton::MenuButtonPopup | QStyleOptionToolButton::HasMenu);
    label.subControls = QStyle::SC_ToolButton;
    painter.drawControl(QStyle::CE_ToolButtonLabel, label);
    const QPixmap arrow = Symbols::pixmap(QStringLiteral("chevron.down"), arrowSide, ColorRole::textSecondary,
                                          devicePixelRatioF());
    painter.drawPixmap(QPoint(zone.left() + arrowGap, (height() - arrowSide) / 2), arrow);

    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = rect().adjusted(1, 1, -1, -1);
        focus.backgroundColor = palette().color(QPalette::Button);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

void ToolbarButton::changeEvent(QEvent *event)
{
    QToolButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        refreshIcon();
}

void ToolbarButton::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const bool opens = (event->key() == Qt::Key_Down && (modifiers == Qt::NoModifier || modifiers == Qt::AltModifier)) ||
                       (event->key() == Qt::Key_F4 && modifiers == Qt::NoModifier);
    QMenu *dropDown = menu();
    if (!opens || !dropDown || popupMode() != QToolButton::MenuButtonPopup) {
        QToolButton::keyPressEvent(event);
        return;
    }
    event->accept();
    // Runs inside the menu's own event loop, once it shows.
    QTimer::singleShot(0, dropDown, [dropDown] {
        if (!dropDown->isVisible() || dropDown->activeAction())
            return;
        for (QAction *action : dropDown->actions()) {
            if (action->isVisible() && action->isEnabled() && !action->isSeparator()) {
                dropDown->setActiveAction(action);
                return;
            }
        }
    });
    showMenu();
}

} // namespace quelvar
