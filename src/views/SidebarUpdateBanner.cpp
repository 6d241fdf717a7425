/*
 * Paints and runs a card-shaped button that stands in the sidebar while an update is on offer. The
 * updater's two change signals lead to sync(), which takes over the text, the visibility and the
 * size; painting asks the updater for the version again instead of using a stored copy. sizeHint()
 * and paintEvent() rely on the same constants and font sizes, so a change to the layout of one has
 * to be made in the other as well.
 */
#include "views/SidebarUpdateBanner.h"

#include "state/AppUpdater.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

namespace quelvar {

namespace {

// The application's accent colour.
const QColor accent = QColor::fromRgbF(0.231f, 0.408f, 0.949f);

// Layout, in points.
constexpr int outerH = 12, outerBottom = 6;
constexpr int padH = 12, padV = 10;
constexpr int spacing = 9;
constexpr qreal cornerRadius = 11;
constexpr int shadowBlur = 8, shadowDown = 2;

QFont sized(QFont font, qreal points, bool bold)
{
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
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
        // The pointer turns null when the updater is destroyed, so a click after that does
        // nothing.
        if (m_updater)
            m_updater->checkForUpdates();
    });
    connect(&updater, &AppUpdater::updateAvailableChanged, this, &SidebarUpdateBanner::sync);
    connect(&updater, &AppUpdater::availableVersionChanged, this, &SidebarUpdateBanner::sync);
    // The signals report later changes; this call picks up the state the updater already has.
    sync();
}

void SidebarUpdateBanner::sync()
{
    const bool available = m_updater && m_updater->updateAvailable();
    const auto version = m_updater ? m_updater->availableVersion() : std::nullopt;
    // This text feeds the accessible name; paintEvent() draws its own strings and does not use it.
    setText(version ? QStringLiteral("Update available, version %1").arg(*version) : QStringLiteral("Update available"));
    setAccessibleName(text());
    setVisible(available);
    // A version that comes or goes adds or removes the caption line, so the height hint changes
    // too.
    updateGeometry();
    update();
}

// Takes the taller of the text block and the icon and adds 28 for padding, bottom margin and
// shadow offset (2 * 10 + 6 + 2). With a title of 15, a caption of 12 and a lower icon, the
// content is 15 + 1 + 12 = 28 and the height 56.
QSize SidebarUpdateBanner::sizeHint() const
{
    const QFontMetrics title(sized(font(), 12, true));
    const QFontMetrics caption(sized(font(), 10, false));
    int content = title.height();
    if (m_updater && m_updater->availableVersion())
        content += 1 + caption.height();
    content = std::max(content, QFontMetrics(sized(font(), 15, false)).height());
    return {240, content + 2 * padV + outerBottom + shadowDown};
}

void SidebarUpdateBanner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(outerH, 0, -outerH, -outerBottom - shadowDown);

    // A soft accent shadow below the card.
    for (int i = shadowBlur; i > 0; i -= 2) {
        QColor shade = accent;
        shade.setAlphaF(0.35f * 0.12f);
        QPainterPath halo;
        // The passes use i = 8, 6, 4 and 2. The widest halo grows 4 beyond the card and sits 2
        // lower, so it ends 6 below the card, within the 8 left free there. The faint layers
        // overlap towards the card, which gives the soft edge.
        halo.addRoundedRect(card.adjusted(-i / 2.0, -i / 2.0 + shadowDown, i / 2.0, i / 2.0 + shadowDown),
                            cornerRadius + i / 2.0, cornerRadius + i / 2.0);
        p.fillPath(halo, shade);
    }
    QPainterPath shape;
    shape.addRoundedRect(card, cornerRadius, cornerRadius);
    p.fillPath(shape, isDown() ? accent.darker(110) : accent);

    const QRectF inner = card.adjusted(padH, padV, -padH, -padV);
    p.setPen(Qt::white);

    const QFont iconFont = sized(font(), 15, false);
    p.setFont(iconFont);
    const QString icon = QStringLiteral("⬇");
    const qreal iconWidth = QFontMetricsF(iconFont).horizontalAdvance(icon);
    p.drawText(QRectF(inner.left(), inner.top(), iconWidth, inner.height()), Qt::AlignVCenter, icon);

    const QFont installFont = sized(font(), 10, true);
    const QString install = QStringLiteral("Install");
    const QFontMetricsF installMetrics(installFont);
    const QSizeF pill(installMetrics.horizontalAdvance(install) + 18, installMetrics.height() + 6);
    const QRectF pillRect(inner.right() - pill.width(), inner.center().y() - pill.height() / 2, pill.width(),
                          pill.height());
    QPainterPath capsule;
    capsule.addRoundedRect(pillRect, pill.height() / 2, pill.height() / 2);
    p.fillPath(capsule, QColor(255, 255, 255, 51));
    p.setFont(installFont);
    p.drawText(pillRect, Qt::AlignCenter, install);

    const qreal textLeft = inner.left() + iconWidth + spacing;
    // The text gets what remains between the icon and the pill, less a gap of 4, and is elided to
    // that width.
    const QRectF textArea(textLeft, inner.top(), pillRect.left() - 4 - textLeft, inner.height());
    const QFont titleFont = sized(font(), 12, true);
    const QFontMetricsF titleMetrics(titleFont);
    const auto version = m_updater ? m_updater->availableVersion() : std::nullopt;
    const QFont captionFont = sized(font(), 10, false);
    const qreal block = titleMetrics.height() + (version ? 1 + QFontMetricsF(captionFont).height() : 0);
    qreal y = textArea.center().y() - block / 2;
    p.setFont(titleFont);
    p.drawText(QRectF(textArea.left(), y, textArea.width(), titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
               titleMetrics.elidedText(QStringLiteral("Update available"), Qt::ElideRight, textArea.width()));
    if (version) {
        y += titleMetrics.height() + 1;
        p.setFont(captionFont);
        p.setPen(QColor(255, 255, 255, 217));
        const QFontMetricsF captionMetrics(captionFont);
        p.drawText(QRectF(textArea.left(), y, textArea.width(), captionMetrics.height()),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   captionMetrics.elidedText(QStringLiteral("Version ") + *version, Qt::ElideRight, textArea.width()));
    }
}

} // namespace quelvar
