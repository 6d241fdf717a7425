/*
 * Draws the guide card and keeps its widgets in step with a FirstRunGuideState that it owns.
 * Clicks go straight to the state, the state answers with changed, and refresh copies the symbol,
 * texts and button state into the widgets, so the view keeps no stage of its own. The card is
 * painted rather than being a child widget: shadow() gives its rectangle, paintEvent draws from
 * that, and the layout's margins keep the children inside the same rectangle.
 */
#include "views/onboarding/FirstRunGuideView.h"

#include "theme/Fonts.h"
#include "theme/Metrics.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/components/Card.h"
#include "views/onboarding/FirstRunGuideState.h"
#include "views/shell/Controls.h"
#include "views/shell/ThemedLabel.h"
#include "views/components/SymbolIcon.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int rowSpacing = 14;
constexpr int textSpacing = 2;
constexpr int minimumGap = 12;
constexpr int paddingH = 16;
constexpr int paddingV = 11;
constexpr int marginH = 18;
constexpr int marginTop = 10;
constexpr qreal cardRadius = 14;
constexpr qreal outlineOpacity = 0.22;
constexpr qreal shadowOpacity = 0.08;
constexpr qreal shadowRadius = 10;
constexpr qreal shadowDown = 4;
constexpr int badgeSide = 34;
constexpr int badgeSymbolSize = 16;
constexpr qreal badgeOpacity = 0.12;
constexpr int dismissSymbolSize = 12;

// The stage badge: the stage's symbol on an accent-tinted circle.
class GuideBadge : public QWidget {
public:
    explicit GuideBadge(QWidget *parent = nullptr) : QWidget(parent) { setFixedSize(badgeSide, badgeSide); }
    void setSymbol(const QString &symbol)
    {
        m_symbol = symbol;
        // Only schedules a repaint; the symbol is rendered in paintEvent.
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::color(ColorRole::accent, badgeOpacity));
        painter.drawEllipse(QRectF(rect()));
        // Rendered at paint time for the current pixel ratio, so a move to a screen of another
        // density gets a matching icon.
        const QPixmap icon = Symbols::pixmap(m_symbol, badgeSymbolSize, ColorRole::accent, devicePixelRatioF());
        // Centres the icon: (34 - 16) / 2.0 leaves 9 on each side. Dividing by 2.0 keeps the half
        // pixel if the sizes ever differ by an odd number.
        painter.drawPixmap(QPointF((width() - badgeSymbolSize) / 2.0, (height() - badgeSymbolSize) / 2.0), icon);
    }

private:
    QString m_symbol;
};

} // namespace

// The child widgets are made without a parent; the layout installed on this view adopts them,
// while the state is given the view as its parent. The badge is held as a plain QWidget because
// its class is local to this source file.
FirstRunGuideView::FirstRunGuideView(AppModel &app, QWidget *parent)
    : QWidget(parent), m_state(new FirstRunGuideState(app, this)), m_badge(new GuideBadge),
      m_title(new ThemedLabel(QString(), ColorRole::textPrimary, Fonts::style(TextStyle::callout, QFont::DemiBold))),
      m_detail(new ThemedLabel(QString(), ColorRole::textSecondary, Fonts::style(TextStyle::caption))),
      m_primary(new QPushButton), m_progress(new ActivityIndicator),
      m_dismiss(new SymbolButton(QStringLiteral("xmark"), dismissSymbolSize, ColorRole::textTertiary,
                                 QStringLiteral("Dismiss guide")))
{
    setObjectName(QStringLiteral("first-run.guide"));
    setAccessibleName(QStringLiteral("First-run guide"));
    // The height stays at the size hint, so spare vertical room goes to the neighbours of the
    // guide.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    m_detail->setWordWrap(true);
    // At most two lines.
    m_detail->setMaximumHeight(2 * QFontMetrics(m_detail->font()).lineSpacing());
    m_primary->setObjectName(QStringLiteral("first-run.primary"));
    makeProminent(m_primary);
    m_dismiss->setObjectName(QStringLiteral("first-run.dismiss"));

    auto *row = new QHBoxLayout(this);
    // The outer margin and the card's padding add up: 18 + 16 = 34 at the sides and 10 + 11 = 21
    // at the top. The bottom has the padding alone, since the card reaches the view's lower edge.
    // A change here has to agree with shadow().
    row->setContentsMargins(marginH + paddingH, marginTop + paddingV, marginH + paddingH, paddingV);
    row->setSpacing(rowSpacing);
    row->addWidget(m_badge);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(textSpacing);
    texts->addWidget(m_title);
    texts->addWidget(m_detail);
    // The texts alone have a stretch, so they take the spare width and push the buttons to the
    // right.
    row->addLayout(texts, 1);
    row->addSpacing(minimumGap - rowSpacing);
    row->addWidget(m_primary);
    // Shares the button's place in the row: refresh shows one of the two, and a hidden widget
    // takes no room in the layout.
    row->addWidget(m_progress);
    row->addWidget(m_dismiss);

    // The shadow below the card falls on the detail pane under the guide.
    new ShadowOverflow(this, [this] { return shadow(); });

    connect(m_primary, &QPushButton::clicked, m_state, &FirstRunGuideState::primaryAction);
    connect(m_dismiss, &QToolButton::clicked, m_state, &FirstRunGuideState::dismiss);
    connect(m_state, &FirstRunGuideState::changed, this, &FirstRunGuideView::refresh);
    // The state emitted its first changed inside its own constructor, before the connection above
    // existed, so the first fill is done by hand.
    refresh();
}

QString FirstRunGuideView::title() const
{
    return m_title->text();
}

QString FirstRunGuideView::detail() const
{
    return m_detail->text();
}

void FirstRunGuideView::refresh()
{
    // The cast holds because the constructor puts nothing but a GuideBadge in this member.
    static_cast<GuideBadge *>(m_badge)->setSymbol(m_state->badgeSymbol());
    m_title->setText(m_state->title());
    m_detail->setText(m_state->detail());
    const bool working = m_state->showsProgress();
    m_primary->setVisible(!working);
    m_progress->setVisible(working);
    // The title is empty while working, but the button has been hidden by then.
    m_primary->setText(m_state->actionTitle());
    m_primary->setEnabled(m_state->primaryEnabled());
}

ShadowOverflow::Shadow FirstRunGuideView::shadow() const
{
    // In a guide of 600 by 80 the card starts at (18, 10) and measures 564 by 70. The shadow's
    // alpha is 255 * 0.08 = 20.4, rounded to 20.
    return {QRectF(rect()).adjusted(marginH, marginTop, -marginH, 0), cardRadius,
            QColor(0, 0, 0, qRound(255 * shadowOpacity)), shadowRadius, shadowDown};
}

void FirstRunGuideView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ShadowOverflow::Shadow cast = shadow();
    const QRectF card = cast.shape;
    // Painted first, so that the face covers the part of the shadow under the card and the outline
    // lies on top.
    ShadowOverflow::paint(painter, cast);
    CardStyle style;
    style.radius = cardRadius;
    Card::paintFace(painter, card, style);
    QPainterPath outline;
    // A stroke is centred on its path. Moving the path in by half the line's width puts the outer
    // edge of the stroke on the card's edge instead of beyond it.
    const qreal inset = Metrics::hairline / 2;
    outline.addRoundedRect(card.adjusted(inset, inset, -inset, -inset), cardRadius, cardRadius);
    painter.setPen(QPen(Theme::color(ColorRole::accent, outlineOpacity), Metrics::hairline));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(outline);
}

} // namespace quelvar
