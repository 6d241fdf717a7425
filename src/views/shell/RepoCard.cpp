/*
 * Paints the home view's repository card and its key hint by hand. The card's look hangs on one
 * number, m_hoverProgress: the enter and leave events move it through easeHoverTo(), and
 * paintEvent() reads it for the shadow, the outline and the plus sign. Size hints, text layout and
 * painting draw on the same constants and font helpers, so measuring and drawing stay in step when
 * one of these changes.
 */
#include "views/shell/RepoCard.h"

#include "protocol/TextLimits.h"
#include "theme/Fonts.h"
#include "theme/Metrics.h"
#include "theme/Motion.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/components/Card.h"
#include "views/components/DropShadow.h"
#include "views/components/RichText.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <cmath>

namespace quelvar {

namespace {

constexpr qreal cardRadius = 12;
constexpr qreal tileRadius = 9;
constexpr int tileSymbolSize = 14;
constexpr int plusSymbolSize = 16;
constexpr int rowSpacing = 12;
constexpr int lineSpacing = 2;
constexpr int trailingGap = 8;
// Room around the card for its shadow: the soft far edge of the hovered
// shadow may be clipped, so that neighbouring cards keep an 8-pixel gap.
constexpr int shadowRoom = 4;
constexpr qreal hoverOutlineOpacity = 0.35;
// The black shadow at rest and under the pointer.
struct CardShadow {
    qreal opacity, radius, down;
};
// paintEvent() blends each field between these two by the hover progress, so a card halfway there
// has opacity 0.06, radius 8 and offset 3.
constexpr CardShadow restingShadow{0.04, 6, 2};
constexpr CardShadow hoveredShadow{0.08, 10, 4};

constexpr int hintSpacing = 6;
constexpr int keyPaddingH = 6;
constexpr int keyPaddingV = 2;
constexpr qreal keyRadius = 5;

// The size hints measure with the same fonts the painting uses; a font set in only one of the two
// places would clip or misplace the text.
QFont nameFont() { return Fonts::style(TextStyle::callout, QFont::Medium); }
QFont pathFont() { return Fonts::style(TextStyle::caption); }
QFont keyFont() { return Fonts::system(11, QFont::DemiBold); }

} // namespace

// The body reads m_repository throughout, because the parameter has been moved from by then. The
// accessible name says what a press does, and the tooltip gives the full path that the painted
// line may shorten.
RepoCard::RepoCard(Repository repository, QWidget *parent) : QAbstractButton(parent), m_repository(std::move(repository))
{
    setObjectName(QStringLiteral("home.repo-card"));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setAccessibleName(QStringLiteral("New session in %1").arg(m_repository.name));
    setToolTip(RichText::toolTipText(m_repository.path));
    // The card takes the width it is given, while its height stays at the size hint.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The taller of the tile and the two text lines sets the height, so larger fonts grow the card.
// With the tile taller it is 34 + 2 * 12 + 2 * 4 = 66, shadow room included.
QSize RepoCard::sizeHint() const
{
    const int text = QFontMetrics(nameFont()).height() + lineSpacing + QFontMetrics(pathFont()).height();
    const int height = 2 * padding + std::max(tileSide, text) + 2 * shadowRoom;
    return {420, height};
}

QSize RepoCard::minimumSizeHint() const
{
    // The 120 also has to hold the row spacing, the plus sign and its gap (12 + 16 + 8), which
    // leaves 84 pixels for the text at the minimum width of 186.
    return {tileSide + 2 * padding + 2 * shadowRoom + 120, sizeHint().height()};
}

// The space between the tile and the plus sign, which both paintEvent() and shownPath() use. A
// widget 420 wide gives left 62 and right 379; as QRect's right edge is inclusive, that is 318
// pixels of text.
QRect RepoCard::textArea() const
{
    const QRect card = rect().adjusted(shadowRoom, shadowRoom, -shadowRoom, -shadowRoom);
    const int left = card.left() + padding + tileSide + rowSpacing;
    const int right = card.right() - padding - plusSymbolSize - trailingGap;
    return QRect(QPoint(left, card.top() + padding), QPoint(right, card.bottom() - padding));
}

// Computed afresh from the current width at each call, so a resize needs no stored text to be
// updated.
QString RepoCard::shownPath() const
{
    return QFontMetrics(pathFont()).elidedText(m_repository.displayPath(), Qt::ElideMiddle, textArea().width());
}

void RepoCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal hover = m_hoverProgress;
    // The plus sign does not blend its colour as the shadow does; it switches once the hover is
    // halfway.
    const bool hovering = hover >= 0.5;
    const QRectF card = QRectF(rect()).adjusted(shadowRoom, shadowRoom, -shadowRoom, -shadowRoom);

    // Hovered: the deeper shadow, its depth following the hover's progress.
    const CardShadow &rest = restingShadow, &lift = hoveredShadow;
    auto mix = [hover](qreal from, qreal to) { return from + (to - from) * hover; };
    DropShadow::paint(painter, card, cardRadius, QColor(0, 0, 0, qRound(255 * mix(rest.opacity, lift.opacity))),
                      std::round(mix(rest.radius, lift.radius)), std::round(mix(rest.down, lift.down)));
    const Card::Colors colors = Card::colors(std::nullopt);
    QPainterPath shape;
    shape.addRoundedRect(card, cardRadius, cardRadius);
    painter.fillPath(shape, colors.fill);
    // A pen is centred on its path, so moving the path in by half its width keeps the whole line
    // inside the card's fill.
    const qreal half = Metrics::hairline / 2;
    painter.setPen(QPen(colors.border, Metrics::hairline));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(card.adjusted(half, half, -half, -half), cardRadius - half, cardRadius - half);
    // Keyboard focus draws the outline even without the pointer. Hover alone reaches an opacity of
    // 0.35 at most, so the focused card stands out among hovered ones.
    if (hover > 0 || hasFocus()) {
        // The outline turns to the accent; a focused card keeps it full.
        QPainterPath outline;
        const qreal inset = Metrics::hairline / 2;
        outline.addRoundedRect(card.adjusted(inset, inset, -inset, -inset), cardRadius, cardRadius);
        painter.setPen(QPen(Theme::color(ColorRole::accent, hasFocus() ? 1.0 : hoverOutlineOpacity * hover),
                            Metrics::hairline));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(outline);
    }

    const QRectF tile(card.left() + padding, card.center().y() - tileSide / 2.0, tileSide, tileSide);
    QPainterPath tilePath;
    tilePath.addRoundedRect(tile, tileRadius, tileRadius);
    painter.fillPath(tilePath, Theme::color(ColorRole::accent, 0.1));
    // The device pixel ratio goes along so that the symbol can be rendered sharply on a scaled
    // display; the position stays in logical pixels.
    const QPixmap folder = Symbols::pixmap(QStringLiteral("folder.fill"), tileSymbolSize, ColorRole::accent,
                                           devicePixelRatioF());
    painter.drawPixmap(QPointF(tile.center().x() - tileSymbolSize / 2.0, tile.center().y() - tileSymbolSize / 2.0),
                       folder);

    const QRect text = textArea();
    const QFontMetrics nameMetrics(nameFont());
    const QFontMetrics pathMetrics(pathFont());
    const int block = nameMetrics.height() + lineSpacing + pathMetrics.height();
    // Name and path are centred as one block. The text area has equal margins above and below, so
    // its centre is also the card's, in line with the tile and the plus sign.
    const int top = text.center().y() - block / 2 + 1;
    painter.setFont(nameFont());
    painter.setPen(Theme::color(ColorRole::textPrimary));
    painter.drawText(QRect(text.left(), top, text.width(), nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     nameMetrics.elidedText(text::displayText(m_repository.name), Qt::ElideRight, text.width()));
    painter.setFont(pathFont());
    painter.setPen(Theme::color(ColorRole::textTertiary));
    painter.drawText(QRect(text.left(), top + nameMetrics.height() + lineSpacing, text.width(), pathMetrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, shownPath());

    const ThemeColor plusColor =
        hovering ? ThemeColor(ColorRole::accent) : ThemeColor(Theme::color(ColorRole::textTertiary, 0.6));
    const QPixmap plus =
        Symbols::pixmap(QStringLiteral("plus.circle.fill"), plusSymbolSize, plusColor, devicePixelRatioF());
    painter.drawPixmap(QPointF(card.right() - padding - plusSymbolSize, card.center().y() - plusSymbolSize / 2.0),
                       plus);
}

// Return and Enter press the card here; Space is left to QAbstractButton. animateClick() shows the
// button pressed and emits clicked() a moment later, when it releases, so the click has not
// happened yet when this returns.
void RepoCard::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        animateClick();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void RepoCard::enterEvent(QEnterEvent *event)
{
    QAbstractButton::enterEvent(event);
    easeHoverTo(1);
}

void RepoCard::leaveEvent(QEvent *event)
{
    QAbstractButton::leaveEvent(event);
    easeHoverTo(0);
}

// Enter and leave both come through here, and either may arrive while the previous easing still
// runs.
void RepoCard::easeHoverTo(qreal target)
{
    // Stopped before the motion check too: a running animation would go on writing m_hoverProgress
    // over the value set directly below.
    if (m_hoverAnimation)
        m_hoverAnimation->stop();
    if (!Motion::enabled()) {
        m_hoverProgress = target;
        update();
        return;
    }
    // Created at the first animated hover and reused after that; as a child of the card it is
    // deleted with it.
    if (!m_hoverAnimation) {
        m_hoverAnimation = new QVariantAnimation(this);
        m_hoverAnimation->setDuration(static_cast<int>(Motion::hover.count()));
        m_hoverAnimation->setEasingCurve(Motion::hoverCurve);
        connect(m_hoverAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
            m_hoverProgress = value.toReal();
            update();
        });
    }
    // Starting from the present progress avoids a jump when the pointer turns back early: leaving
    // at 0.4 eases from 0.4 to 0, not from 1.
    m_hoverAnimation->setStartValue(m_hoverProgress);
    m_hoverAnimation->setEndValue(target);
    m_hoverAnimation->start();
}

// The accessible name is built from the members, since the parameters have been moved from. It
// carries both texts because they are painted, not held in child labels.
ShortcutHint::ShortcutHint(QString keys, QString label, QWidget *parent)
    : QWidget(parent), m_keys(std::move(keys)), m_label(std::move(label))
{
    setObjectName(QStringLiteral("home.shortcut-hint"));
    setAccessibleName(m_keys + QLatin1Char(' ') + m_label);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ShortcutHint::sizeHint() const
{
    const QFontMetrics keys(keyFont());
    const QFontMetrics label(Fonts::style(TextStyle::caption));
    const int keyWidth = keys.horizontalAdvance(m_keys) + 2 * keyPaddingH;
    // The extra 2 leaves a pixel above and below the key shape for its outline.
    const int height = std::max(keys.height() + 2 * keyPaddingV, label.height()) + 2;
    return {keyWidth + hintSpacing + label.horizontalAdvance(m_label) + 2, height};
}

// Repeats the key measurements of sizeHint(); the two must change together, or the label is cut
// off.
void ShortcutHint::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics keys(keyFont());
    const int keyWidth = keys.horizontalAdvance(m_keys) + 2 * keyPaddingH;
    const int keyHeight = keys.height() + 2 * keyPaddingV;
    // The half pixel at the left keeps the outline, which straddles the path, from being cut at
    // the widget's edge.
    const QRectF keyRect(0.5, (height() - keyHeight) / 2.0, keyWidth, keyHeight);
    QPainterPath path;
    path.addRoundedRect(keyRect, keyRadius, keyRadius);
    painter.fillPath(path, Theme::color(ColorRole::surface));
    painter.setPen(QPen(Theme::color(ColorRole::border), Metrics::hairline));
    painter.drawPath(path);
    painter.setFont(keyFont());
    painter.setPen(Theme::color(ColorRole::textSecondary));
    painter.drawText(keyRect, Qt::AlignCenter, m_keys);

    painter.setFont(Fonts::style(TextStyle::caption));
    painter.setPen(Theme::color(ColorRole::textTertiary));
    painter.drawText(QRect(keyWidth + hintSpacing, 0, width() - keyWidth - hintSpacing, height()),
                     Qt::AlignLeft | Qt::AlignVCenter, m_label);
}

} // namespace quelvar
