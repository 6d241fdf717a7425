/*
 * Draws the sidebar's update banner and animates it in and out as the updater's state changes.
 * Both updater signals lead to sync, which refreshes the texts and then shows the banner, sends it
 * away or leaves it as it is. Two flags guide that choice: m_synced marks that the first state has
 * been applied, and m_leaving that the exit is under way. A click anywhere on the banner calls
 * checkForUpdates. The size hints and paintEvent share fonts and constants and have to be changed
 * together.
 */
#include "views/shell/SidebarUpdateBanner.h"

#include "state/AppUpdater.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/shell/Controls.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace quelvar {

namespace {

// Layout, in device-independent pixels.
constexpr int outerH = 12, outerBottom = 6;
// Between the card's edge and its content. The outer margins above lie between the widget's edge
// and the card and leave room for the shadow.
constexpr int padH = 12, padV = 10;
constexpr int spacing = 9;
// Kept free between the text and the pill; a text too long for the rest is elided.
constexpr int minimumGap = 4;
constexpr int symbolSize = 15;
constexpr int pillPadH = 9, pillPadV = 3;
constexpr int titleSpacing = 1;
constexpr qreal cornerRadius = 11;
constexpr qreal shadowOpacity = 0.35, shadowRadius = 8, shadowDown = 2;
constexpr qreal versionOpacity = 0.85, pillOpacity = 0.20;

const QString titleText = QStringLiteral("Update available");
const QString installText = QStringLiteral("Install");

// The fonts are asked for on each call and not stored, so measuring and painting use what Fonts
// gives at that moment.
QFont titleFont() { return Fonts::style(TextStyle::callout, QFont::DemiBold); }
QFont versionFont() { return Fonts::style(TextStyle::caption); }
QFont installFont() { return Fonts::style(TextStyle::caption, QFont::DemiBold); }

QColor white(qreal opacity)
{
    QColor c(Qt::white);
    c.setAlphaF(static_cast<float>(opacity));
    return c;
}

QSizeF pillSize()
{
    const QFontMetricsF metrics(installFont());
    // A text 40 wide and 14 high gives a pill of 40 + 18 = 58 by 14 + 6 = 20.
    return {metrics.horizontalAdvance(installText) + 2 * pillPadH, metrics.height() + 2 * pillPadV};
}

} // namespace

SidebarUpdateBanner::SidebarUpdateBanner(AppUpdater &updater, QWidget *parent)
    : QAbstractButton(parent), m_updater(&updater)
{
    setObjectName(QStringLiteral("sidebar.update-banner"));
    setToolTip(QStringLiteral("Download and install the update"));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_updater)
            m_updater->checkForUpdates();
    });
    // The glow falls on the list above and the footer below.
    new ShadowOverflow(this, [this] { return shadow(); });
    connect(&updater, &AppUpdater::updateAvailableChanged, this, &SidebarUpdateBanner::sync);
    connect(&updater, &AppUpdater::availableVersionChanged, this, &SidebarUpdateBanner::sync);
    // Run once by hand, since an update found before the connections were made sends no signal
    // here.
    sync();
}

std::optional<QString> SidebarUpdateBanner::versionLine() const
{
    const auto version = m_updater ? m_updater->availableVersion() : std::nullopt;
    // Without a version the banner has one line: sizeHint leaves out the second line's height and
    // paintEvent centres the title alone.
    if (!version)
        return std::nullopt;
    return QStringLiteral("Version ") + *version;
}

void SidebarUpdateBanner::sync()
{
    const bool available = m_updater && m_updater->updateAvailable();
    const auto version = m_updater ? m_updater->availableVersion() : std::nullopt;
    // paintEvent does not draw this text; it serves as the accessible name.
    setText(version ? QStringLiteral("Update available, version %1").arg(*version) : titleText);
    setAccessibleName(text());
    // A version that appears or goes changes the height, so the layout has to ask for the size
    // again.
    updateGeometry();
    update();
    if (!m_synced) {
        // The first state is shown as it is.
        m_synced = true;
        setVisible(available);
        return;
    }
    // isHidden looks at this widget's own state only, so a banner inside a hidden parent does not
    // count as hidden. One that is shown and staying gets new texts and no animation.
    if (available && (isHidden() || m_leaving)) {
        // In from the bottom edge, fading in.
        m_leaving = false;
        // Undoes what an exit cut short may have left behind: ignored mouse events and a limited
        // height.
        setAttribute(Qt::WA_TransparentForMouseEvents, false);
        setMaximumHeight(QWIDGETSIZE_MAX);
        show();
        animateIn(this, sizeHint().height());
    } else if (!available && !isHidden() && !m_leaving) {
        // Set before the animation starts, so another sync during it does not start a second exit.
        m_leaving = true;
        animateOut(this, Motion::fade, true, [this] {
            // An update found again meanwhile keeps the banner.
            if (!m_leaving)
                return;
            m_leaving = false;
            // Hidden before the effect and the height limit are lifted, so the banner does not
            // flash up at full size. The next entry then starts from an unrestricted widget.
            hide();
            setGraphicsEffect(nullptr);
            setMaximumHeight(QWIDGETSIZE_MAX);
            setAttribute(Qt::WA_TransparentForMouseEvents, false);
        });
    }
}

QSize SidebarUpdateBanner::minimumSizeHint() const
{
    // The title and the button never give way; a long version line is elided.
    const qreal content = symbolSize + spacing + QFontMetricsF(titleFont()).horizontalAdvance(titleText) + minimumGap +
                          pillSize().width();
    // With a title 110 wide and a pill of 58: 15 + 9 + 110 + 4 + 58 = 196, plus 2 * (12 + 12) =
    // 48, gives 244.
    return {int(std::ceil(content)) + 2 * (padH + outerH), sizeHint().height()};
}

QSize SidebarUpdateBanner::sizeHint() const
{
    qreal content = QFontMetricsF(titleFont()).height();
    if (versionLine())
        content += titleSpacing + QFontMetricsF(versionFont()).height();
    // The tallest of text, symbol and pill decides. Lines of 17 and 14 make 17 + 1 + 14 = 32, and
    // 32 + 20 + 6 gives a height of 58.
    content = std::max({content, qreal(symbolSize), pillSize().height()});
    // The width of 240 is only a preference, as the size policy lets the banner expand; the height
    // is fixed.
    return {240, int(std::ceil(content)) + 2 * padV + outerBottom};
}

ShadowOverflow::Shadow SidebarUpdateBanner::shadow() const
{
    QColor glow = Brand::accent();
    glow.setAlphaF(static_cast<float>(shadowOpacity));
    // The card touches the widget's top and keeps 12 free at each side and 6 below. paintEvent
    // takes the card from this shape, so card and shadow stay aligned.
    return {QRectF(rect()).adjusted(outerH, 0, -outerH, -outerBottom), cornerRadius, glow, shadowRadius, shadowDown};
}

void SidebarUpdateBanner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ShadowOverflow::Shadow cast = shadow();
    const QRectF card = cast.shape;
    const QColor accent = Brand::accent();
    // Painted first, so the card covers the part of the shadow beneath it.
    ShadowOverflow::paint(p, cast);
    QPainterPath shape;
    shape.addRoundedRect(card, cornerRadius, cornerRadius);
    p.fillPath(shape, isDown() ? accent.darker(110) : accent);

    const QRectF inner = card.adjusted(padH, padV, -padH, -padV);
    const qreal dpr = devicePixelRatioF();
    // The null source rectangle stands for the whole pixmap, which is scaled into the target, so a
    // high-density pixmap still fills 15 by 15 units.
    p.drawPixmap(QRectF(inner.left(), inner.center().y() - symbolSize / 2.0, symbolSize, symbolSize),
                 Symbols::pixmap(QStringLiteral("arrow.down.circle.fill"), symbolSize, QColor(Qt::white), dpr),
                 QRectF());

    const QSizeF pill = pillSize();
    const QRectF pillRect(inner.right() - pill.width(), inner.center().y() - pill.height() / 2, pill.width(),
                          pill.height());
    QPainterPath capsule;
    // A radius of half the height makes the ends full half circles.
    capsule.addRoundedRect(pillRect, pill.height() / 2, pill.height() / 2);
    p.fillPath(capsule, white(pillOpacity));
    p.setPen(Qt::white);
    p.setFont(installFont());
    p.drawText(pillRect, Qt::AlignCenter, installText);

    const qreal textLeft = inner.left() + symbolSize + spacing;
    const QRectF textArea(textLeft, inner.top(), pillRect.left() - minimumGap - textLeft, inner.height());
    const QFontMetricsF titleMetrics(titleFont());
    const QFontMetricsF versionMetrics(versionFont());
    const std::optional<QString> version = versionLine();
    const qreal block = titleMetrics.height() + (version ? titleSpacing + versionMetrics.height() : 0);
    // Title and version are centred as one block, so y is the top of the title and the version
    // follows below it.
    qreal y = textArea.center().y() - block / 2;
    p.setFont(titleFont());
    p.drawText(QRectF(textArea.left(), y, textArea.width(), titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
               titleMetrics.elidedText(titleText, Qt::ElideRight, textArea.width()));
    if (version) {
        y += titleMetrics.height() + titleSpacing;
        p.setFont(versionFont());
        p.setPen(white(versionOpacity));
        p.drawText(QRectF(textArea.left(), y, textArea.width(), versionMetrics.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, versionMetrics.elidedText(*version, Qt::ElideRight, textArea.width()));
    }
}

} // namespace quelvar
