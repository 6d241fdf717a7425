/*
 * Shows a draft's attached images as a row of thumbnails that scrolls sideways, and paints the
 * hint for dropping images. The session's attachment list is the one source: a thumbnail only asks
 * to be removed, the strip writes the shortened list to the session, and the session's change
 * signal leads to rebuild(). Thumbnails keep just their URL and fetch the picture from the shared
 * cache when painted. The drop hint is a separate widget that takes no part in this.
 */
#include "views/chat/controls/AttachmentStrip.h"

#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/chat/controls/ThumbnailCache.h"
#include "views/components/RichText.h"

#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QWheelEvent>

namespace quelvar {

namespace {

constexpr qreal thumbRadius = 8;
constexpr int removeSize = 14;
// How far the remove button juts out above and to the right of the square. The thumbnail's size,
// the square's position and the strip's height all allow for it.
constexpr int removeShift = 5;
constexpr int placeholderSymbol = 18;
constexpr int stripSpacing = 8;
constexpr int stripExtraV = 2;
constexpr qreal hintRadius = 16;
constexpr int hintSymbol = 16;
constexpr int hintSpacing = 6;
// The card's drop border, 1.6 wide, stays visible around the hint.
constexpr qreal hintBorderRoom = 2;

// The remove button: a dark disc with a white cross.
class RemoveButton final : public QAbstractButton {
public:
    explicit RemoveButton(QWidget *parent) : QAbstractButton(parent)
    {
        setFixedSize(removeSize, removeSize);
        // Reachable with Tab as well as by click, which is why paintEvent() draws a focus ring.
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // No rim at rest: the ring only marks the keyboard focus.
        p.setPen(hasFocus() ? QPen(Theme::color(ColorRole::accent), 1.5) : QPen(Qt::NoPen));
        p.setBrush(QColor(0, 0, 0, qRound(255 * 0.55)));
        p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        const int cross = 8;
        p.drawPixmap(QPoint((width() - cross) / 2, (height() - cross) / 2),
                     Symbols::pixmap(QStringLiteral("xmark"), cross, QColor(Qt::white), devicePixelRatioF()));
    }
};

} // namespace

AttachmentThumb::AttachmentThumb(const QUrl &url, QWidget *parent)
    : QWidget(parent), m_url(url), m_remove(new RemoveButton(this))
{
    setObjectName(QStringLiteral("composer.attachment"));
    const QString name = QFileInfo(url.toLocalFile()).fileName();
    setToolTip(RichText::toolTipText(name));
    setAccessibleName(name);
    m_remove->setObjectName(QStringLiteral("composer.attachment.remove"));
    m_remove->setToolTip(RichText::toolTipText(QStringLiteral("Remove %1").arg(name)));
    m_remove->setAccessibleName(QStringLiteral("Remove %1").arg(name));
    // The button's right edge lands at side + removeShift, exactly the widget's width, and its top
    // at 0, above the square.
    m_remove->move(side - removeSize + removeShift, 0);
    setFixedSize(sizeHint());
    connect(m_remove, &QAbstractButton::clicked, this, [this] { emit removeRequested(m_url); });
}

QSize AttachmentThumb::sizeHint() const
{
    return {side + removeShift, side + removeShift};
}

void AttachmentThumb::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Starts removeShift down to leave room for the button. The half pixels keep the one-pixel
    // outline sharp and inside the widget.
    const QRectF square(0.5, removeShift + 0.5, side - 1, side - 1);
    QPainterPath shape;
    shape.addRoundedRect(square, thumbRadius, thumbRadius);
    const QImage image = ThumbnailCache::shared().image(m_url.toLocalFile());
    // Records what the latest paint showed, so it says nothing reliable before the first one.
    m_showsImage = !image.isNull();
    p.save();
    p.setClipPath(shape);
    if (m_showsImage) {
        // Scaled to fill the square, the overflow cut off.
        const QSizeF filled = QSizeF(image.size()).scaled(square.size(), Qt::KeepAspectRatioByExpanding);
        // Centred, so both sides lose the same amount: in a 50 by 50 square, a 300 by 100 image is
        // scaled to 150 by 50 and loses 50 on the left and on the right.
        const QRectF target(square.center().x() - filled.width() / 2, square.center().y() - filled.height() / 2,
                            filled.width(), filled.height());
        p.drawImage(target, image);
    } else {
        p.fillRect(square, Theme::color(ColorRole::surfaceInset));
        p.drawPixmap(QPointF(square.center().x() - placeholderSymbol / 2.0, square.center().y() - placeholderSymbol / 2.0),
                     Symbols::pixmap(QStringLiteral("photo"), placeholderSymbol, Theme::color(ColorRole::textTertiary),
                                     devicePixelRatioF()));
    }
    // Lifts the clip before the outline is drawn, or its outer half would be cut away.
    p.restore();
    p.setPen(QPen(Theme::color(ColorRole::border), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
}

AttachmentStrip::AttachmentStrip(ChatSession &session, QWidget *parent)
    : QScrollArea(parent), m_session(session), m_row(new QWidget)
{
    setObjectName(QStringLiteral("composer.attachments"));
    setAccessibleName(QStringLiteral("Attachments"));
    setFrameShape(QFrame::NoFrame);
    // Hidden, but the horizontal bar still holds the scroll position that wheelEvent() moves.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The row keeps its own width and may grow wider than the viewport, which is what makes it
    // scroll.
    setWidgetResizable(false);
    setFocusPolicy(Qt::NoFocus);
    viewport()->setAutoFillBackground(false);
    setWidget(m_row);
    // The thumbnails lie on the composer's card: setWidget turned the row's
    // own fill on.
    m_row->setAutoFillBackground(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(&m_session, &ChatSession::draftAttachmentsChanged, this, &AttachmentStrip::rebuild);
    // The session may already have attachments, and no signal will announce those.
    rebuild();
}

QSize AttachmentStrip::sizeHint() const
{
    return {m_row->sizeHint().width(), AttachmentThumb::side + removeShift + 2 * stripExtraV};
}

QSize AttachmentStrip::minimumSizeHint() const
{
    // No minimum width, so a long row scrolls instead of forcing the composer wider.
    return {0, sizeHint().height()};
}

void AttachmentStrip::wheelEvent(QWheelEvent *event)
{
    // Whichever way the wheel or trackpad moved most; towards the user and
    // to the right move on to later thumbnails.
    const auto dominant = [](QPoint p) { return qAbs(p.x()) > qAbs(p.y()) ? p.x() : p.y(); };
    QScrollBar *bar = horizontalScrollBar();
    // A wheel notch is 120 units of angle. With 3 lines and a single step of 20, a notch of -120
    // gives -60, and the bar moves on by 60. Dividing last keeps small turns from being lost: -15
    // still gives -7. Trackpads that report pixels are followed directly.
    const int step = event->pixelDelta().isNull()
        ? dominant(event->angleDelta()) * QApplication::wheelScrollLines() * bar->singleStep() / 120
        : dominant(event->pixelDelta());
    const int before = bar->value();
    bar->setValue(before - step);
    // At either end the value stays put, and the ignored event can go on to scroll a parent.
    event->setAccepted(bar->value() != before);
}

void AttachmentStrip::rebuild()
{
    qDeleteAll(m_thumbs);
    m_thumbs.clear();
    // A widget accepts no new layout while it still has one, so the old one has to go first.
    delete m_row->layout();
    auto *row = new QHBoxLayout(m_row);
    row->setContentsMargins(0, stripExtraV, 0, stripExtraV);
    row->setSpacing(stripSpacing);
    for (const QUrl &url : m_session.draftAttachments()) {
        auto *thumb = new AttachmentThumb(url, m_row);
        connect(thumb, &AttachmentThumb::removeRequested, this, [this](const QUrl &removed) {
            // Read at the time of the click, so later additions are kept. Every equal URL is
            // removed, so duplicates go together.
            QList<QUrl> kept = m_session.draftAttachments();
            kept.removeAll(removed);
            m_session.setDraftAttachments(kept);
        });
        row->addWidget(thumb, 0, Qt::AlignVCenter);
        m_thumbs << thumb;
    }
    // The scroll area does not resize the row itself, so it must be fitted to the new thumbnails
    // here.
    m_row->adjustSize();
    // An empty strip is hidden, so the composer's layout gives it no room.
    setVisible(!m_thumbs.isEmpty());
    updateGeometry();
}

DropHint::DropHint(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("composer.drop-hint"));
    // Clicks pass through to whatever lies under the hint.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(text);
}

void DropHint::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The card's own surface first, inside its accent border: the draft and
    // the controls under the hint would otherwise show through its label.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setBrush(Theme::color(ColorRole::surface));
    // The radius shrinks by the same 2 pixels as the rectangle, from 16 to 14, so the corners run
    // parallel to the outer shape.
    p.drawRoundedRect(shape.adjusted(hintBorderRoom, hintBorderRoom, -hintBorderRoom, -hintBorderRoom),
                      hintRadius - hintBorderRoom, hintRadius - hintBorderRoom);
    // A 7 percent accent tint over the full shape, laid on the opaque surface painted just before.
    QColor wash = Brand::accent();
    wash.setAlphaF(0.07);
    p.setBrush(wash);
    p.drawRoundedRect(shape, hintRadius, hintRadius);
    const QFont font = Fonts::style(TextStyle::callout, QFont::Medium);
    const QFontMetrics fm(font);
    // Icon, gap and label are centred as one group: a label 100 wide makes 16 + 6 + 100 = 122,
    // which starts at x = 100 in a hint 322 wide.
    const int width = hintSymbol + hintSpacing + fm.horizontalAdvance(text);
    const int x = (this->width() - width) / 2;
    p.drawPixmap(QPoint(x, (height() - hintSymbol) / 2),
                 Symbols::pixmap(QStringLiteral("photo.badge.plus"), hintSymbol, Brand::accent(), devicePixelRatioF()));
    p.setFont(font);
    p.setPen(Brand::accent());
    // The rectangle spans the full height, so the label is centred on the same line as the icon.
    p.drawText(QRect(x + hintSymbol + hintSpacing, 0, fm.horizontalAdvance(text) + 1, height()),
               Qt::AlignVCenter | Qt::AlignLeft, text);
}

} // namespace quelvar
