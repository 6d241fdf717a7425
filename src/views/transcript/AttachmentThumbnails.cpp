/*
 * Draws a prompt's attachments as a row of small buttons, each of which becomes a plain label when
 * the thumbnail cache has no image for its path. The state is taken at construction and again at
 * every paint, and size, focus, cursor, tooltip and clicks all follow it. A click travels from the
 * button to the row, which emits the path for a preview.
 */
#include "views/transcript/AttachmentThumbnails.h"

#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/chat/controls/ThumbnailCache.h"
#include "views/components/RichText.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace quelvar {

namespace {

constexpr qreal thumbRadius = 9;
constexpr qreal fallbackRadius = 7;
constexpr int fallbackMargin = 6;
constexpr int fallbackSpacing = 4;
constexpr int rowSpacing = 6;

// Used for both measuring and drawing the fallback; if the two differed, the name would no longer
// fit the size asked for.
QFont fallbackFont() { return Fonts::style(TextStyle::caption2); }
int fallbackSymbol() { return qRound(Fonts::size(TextStyle::caption2)); }

} // namespace

AttachmentThumbnail::AttachmentThumbnail(const QString &path, QWidget *parent)
    : QAbstractButton(parent), m_path(path), m_name(QFileInfo(path).fileName())
{
    setObjectName(QStringLiteral("bubble.attachment"));
    setAccessibleName(m_name);
    look();
}

void AttachmentThumbnail::look()
{
    const bool shows = !ThumbnailCache::shared().image(m_path).isNull();
    // look() runs at every paint, so it must stop here when nothing changed, or each paint would
    // ask for a new layout. m_looked lets the first call through even when the answer is false,
    // which is also the field's initial value.
    if (m_looked && shows == m_showsImage)
        return;
    m_looked = true;
    m_showsImage = shows;
    setToolTip(shows ? RichText::toolTipText(m_name) : QString());
    setFocusPolicy(shows ? Qt::StrongFocus : Qt::NoFocus);
    setCursor(shows ? Qt::PointingHandCursor : Qt::ArrowCursor);
    updateGeometry();
}

QSize AttachmentThumbnail::sizeHint() const
{
    if (m_showsImage)
        return {thumbWidth, thumbHeight};
    const QFontMetrics fm(fallbackFont());
    // With a symbol of 10 and a name 50 wide this gives 12 + 10 + 4 + 50 = 76.
    return {2 * fallbackMargin + fallbackSymbol() + fallbackSpacing + fm.horizontalAdvance(m_name),
            2 * fallbackMargin + std::max(fm.height(), fallbackSymbol())};
}

bool AttachmentThumbnail::hitButton(const QPoint &pos) const
{
    // Refusing the hit is what makes the label form ignore the mouse, as the base class then never
    // presses the button.
    return m_showsImage && QAbstractButton::hitButton(pos);
}

void AttachmentThumbnail::paintEvent(QPaintEvent *)
{
    look();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QImage image = ThumbnailCache::shared().image(m_path);
    if (!image.isNull()) {
        // The half-pixel inset centres a 1-wide outline on whole pixels and keeps it inside the
        // widget; the box becomes 95 by 67.
        const QRectF box = QRectF(0, 0, thumbWidth, thumbHeight).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath shape;
        shape.addRoundedRect(box, thumbRadius, thumbRadius);
        p.save();
        p.setClipPath(shape);
        // Fills the box and lets the excess be clipped: a 100 by 100 image is drawn at 95 by 95,
        // losing 14 at the top and 14 at the bottom.
        const QSizeF filled = QSizeF(image.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
        p.drawImage(QRectF(box.center().x() - filled.width() / 2, box.center().y() - filled.height() / 2,
                           filled.width(), filled.height()),
                    image);
        // The clip has to go before the outline is drawn, or the outer half of its stroke would be
        // cut away.
        p.restore();
        QColor outline = Brand::accent();
        outline.setAlphaF(hasFocus() ? 0.8 : 0.2);
        p.setPen(QPen(outline, hasFocus() ? 1.5 : 1));
        p.setBrush(Qt::NoBrush);
        p.drawPath(shape);
        return;
    }
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::color(ColorRole::surfaceInset));
    p.drawRoundedRect(QRectF(rect()), fallbackRadius, fallbackRadius);
    const QColor color = Theme::color(ColorRole::textTertiary);
    const int symbol = fallbackSymbol();
    p.drawPixmap(QPoint(fallbackMargin, (height() - symbol) / 2),
                 Symbols::pixmap(QStringLiteral("photo"), symbol, color, devicePixelRatioF()));
    p.setFont(fallbackFont());
    p.setPen(color);
    const int x = fallbackMargin + symbol + fallbackSpacing;
    // At the hinted width of 76 the text starts at 20 and gets 51 for a name 50 wide; the extra 1
    // is slack against rounding.
    p.drawText(QRect(x, 0, width() - x - fallbackMargin + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, m_name);
}

AttachmentRow::AttachmentRow(const QStringList &paths, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("bubble.attachments"));
    setAccessibleName(QStringLiteral("Attachments"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(rowSpacing);
    for (const QString &path : paths) {
        auto *thumb = new AttachmentThumbnail(path, this);
        // The path is captured by value because the loop's reference does not outlive the
        // constructor.
        connect(thumb, &QAbstractButton::clicked, this, [this, path] { emit previewRequested(path); });
        row->addWidget(thumb, 0, Qt::AlignVCenter);
        m_thumbs << thumb;
    }
    row->addStretch(1);
}

} // namespace quelvar
