/*
 * Draws the small widgets of the ship center: status pill, stage steps and their picker,
 * repository node, result banner and header tile. Setters store the new state, refresh the
 * accessible texts and leave the drawing to paintEvent(), which works from that stored state. The
 * picker alone touches the model: a click goes to selectStage(), and sync() reads the selected and
 * complete stages back into the steps. Geometry constants are shared between size hints and
 * painting, so the space asked for matches what is drawn.
 */
#include "views/ship/ShipParts.h"

#include "theme/Fonts.h"
#include "theme/Metrics.h"
#include "theme/Symbols.h"
#include "views/components/SymbolIcon.h"
#include "views/shell/ThemedLabel.h"
#include "views/ship/ShipCenterModel.h"
#include "views/ship/ShipRules.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace quelvar {

namespace {

// sizeHint() and paintEvent() both build on these four lengths; a new element in the pill has to
// be counted in both.
constexpr int pillPaddingH = 10;
constexpr int pillPaddingV = 6;
constexpr int pillIconSide = 11;
constexpr int pillIconGap = 5;
constexpr qreal pillFillOpacity = 0.1;

// The gap between circle and name. It enters the height in sizeHint() and the top of the name in
// paintEvent().
constexpr int stepSpacing = 7;
constexpr int stepSymbolSide = 12;
constexpr qreal completeFillOpacity = 0.16;
constexpr qreal completeLineOpacity = 0.45;
constexpr int connectorHeight = 2;
// Also added to the step's height in sizeHint(), not only used as the pen width.
constexpr int focusRingWidth = 2;

constexpr int nodePaddingH = 14;
constexpr int nodePaddingV = 11;
constexpr int nodeIconSide = 13;
constexpr int nodeSpacing = 7;
constexpr qreal nodeRadius = 10;

constexpr int bannerPadding = 10;
constexpr int bannerIconSide = 12;
constexpr qreal bannerRadius = 9;
constexpr qreal bannerFillOpacity = 0.09;

constexpr qreal tileRadius = 11;
constexpr int tileSymbolSide = 18;

// Measuring and painting must use the same font, or the text would not fit the width computed for
// it.
QFont pillFont() { return Fonts::style(TextStyle::caption, QFont::Medium); }

QColor pillColor(bool ready) { return ready ? Brand::success() : Theme::color(ColorRole::textSecondary); }

QString pillSymbol(bool ready)
{
    return ready ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle");
}

} // namespace

// ---- status pill

ShipStatusPill::ShipStatusPill(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ShipStatusPill::setStatus(const QString &text, bool ready)
{
    // An unchanged status costs neither a new layout nor a repaint.
    if (text == m_text && ready == m_ready)
        return;
    m_text = text;
    m_ready = ready;
    setAccessibleName(text);
    // The width depends on the text and the size policy is fixed, so the layout has to ask for the
    // size hint again. The repaint below covers a change of readiness alone.
    updateGeometry();
    update();
}

QSize ShipStatusPill::sizeHint() const
{
    const QFontMetrics fm(pillFont());
    const int textWidth = fm.horizontalAdvance(m_text);
    const int height = std::max(fm.height(), pillIconSide) + 2 * pillPaddingV;
    // A text 40 pixels wide gives 20 + 11 + 5 + 40 + 1 = 77 pixels. The height follows the taller
    // of font and icon: a 14-pixel font gives 14 + 12 = 26.
    return {2 * pillPaddingH + pillIconSide + pillIconGap + textWidth + 1, height};
}

void ShipStatusPill::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor color = pillColor(m_ready);
    const QRectF r = QRectF(rect());
    QColor fill = color;
    fill.setAlphaF(pillFillOpacity);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    // A radius of half the height turns the rectangle into a capsule at whatever height the font
    // gives.
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);

    // The icon is requested for the screen's pixel ratio, then drawn into a rectangle in logical
    // pixels.
    const QPixmap icon = Symbols::pixmap(pillSymbol(m_ready), pillIconSide, color, devicePixelRatioF());
    const int iconTop = (height() - pillIconSide) / 2;
    p.drawPixmap(QRect(pillPaddingH, iconTop, pillIconSide, pillIconSide), icon);
    p.setFont(pillFont());
    p.setPen(color);
    // Starts at 10 + 11 + 5 = 26. For a 77-pixel pill the width is 77 - 20 - 16 + 1 = 42, slightly
    // more than the 40-pixel text, so rounding does not clip it.
    const QRect textRect(pillPaddingH + pillIconSide + pillIconGap, 0,
                         width() - 2 * pillPaddingH - pillIconSide - pillIconGap + 1, height());
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, m_text);
}

// ---- stage step

ShipStepButton::ShipStepButton(ShipStage stage, QWidget *parent) : QAbstractButton(parent), m_stage(stage)
{
    // The object name is built from the stage's raw value, not from the name shown, so rewording
    // the label leaves it unchanged.
    setObjectName(QStringLiteral("ship-center.stage.") + rawValue(stage));
    setText(ShipRules::stageName(stage));
    setAccessibleName(ShipRules::stageName(stage));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedWidth(ShipRules::stepWidth(stage));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ShipStepButton::setState(bool selected, bool complete)
{
    if (selected == m_selected && complete == m_complete)
        return;
    m_selected = selected;
    m_complete = complete;
    // Gives "Complete", "Selected", "Complete, selected" or an empty text, since colour and symbol
    // alone tell a screen reader nothing.
    QString description = complete ? QStringLiteral("Complete") : QString();
    if (selected)
        description = description.isEmpty() ? QStringLiteral("Selected") : description + QStringLiteral(", selected");
    setAccessibleDescription(description);
    update();
}

QString ShipStepButton::shownSymbol() const
{
    return m_complete ? QStringLiteral("checkmark") : ShipRules::stageSymbol(m_stage);
}

QSize ShipStepButton::sizeHint() const
{
    // Measured in the semibold font of the selected state even when not selected, so the step
    // keeps its size when the selection moves. A 14-pixel font gives 30 + 7 + 14 + 2 = 53.
    const QFontMetrics fm(Fonts::style(TextStyle::caption, QFont::DemiBold));
    return {ShipRules::stepWidth(m_stage), circleSide + stepSpacing + fm.height() + focusRingWidth};
}

void ShipStepButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill;
    QColor symbol;
    // Selection is tested first and wins over completion: a step that is both gets the accent
    // fill, with a white checkmark from shownSymbol().
    if (m_selected) {
        fill = Brand::accent();
        symbol = Qt::white;
    } else if (m_complete) {
        fill = Brand::success();
        fill.setAlphaF(completeFillOpacity);
        symbol = Brand::success();
    } else {
        fill = Theme::color(ColorRole::surface);
        symbol = Theme::color(ColorRole::textTertiary);
    }
    const QRectF circle((width() - circleSide) / 2.0, 0, circleSide, circleSide);
    // Only a step neither selected nor complete has an outline; the others stand out by their
    // fill.
    p.setPen(m_selected || m_complete ? QPen(Qt::NoPen) : QPen(Theme::color(ColorRole::border), Metrics::hairline));
    p.setBrush(fill);
    // A pen is centred on the edge it draws, so the half-pixel inset gives the outline room within
    // the circle's square.
    p.drawEllipse(circle.adjusted(0.5, 0.5, -0.5, -0.5));
    if (hasFocus()) {
        p.setPen(QPen(Theme::color(ColorRole::accent, 0.6), focusRingWidth));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(circle.adjusted(-1, -1, 1, 1));
    }
    const QPixmap icon = Symbols::pixmap(shownSymbol(), stepSymbolSide, symbol, devicePixelRatioF());
    // Kept in fractions because the circle's centre may fall on half a pixel when the step's width
    // is odd.
    const QPointF iconAt = circle.center() - QPointF(stepSymbolSide / 2.0, stepSymbolSide / 2.0);
    p.drawPixmap(QRectF(iconAt, QSizeF(stepSymbolSide, stepSymbolSide)), icon, QRectF(icon.rect()));

    p.setFont(Fonts::style(TextStyle::caption, m_selected ? QFont::DemiBold : QFont::Normal));
    p.setPen(Theme::color(m_selected ? ColorRole::textPrimary : ColorRole::textSecondary));
    // The name begins at 30 + 7 = 37, below the circle and the gap.
    const QRect nameRect(0, circleSide + stepSpacing, width(), height() - circleSide - stepSpacing);
    p.drawText(nameRect, Qt::AlignHCenter | Qt::AlignTop, text());
}

// ---- stage picker

ShipStagePicker::ShipStagePicker(ShipCenterModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    const auto stages = allCases<ShipStage>();
    for (std::size_t i = 0; i < stages.size(); ++i) {
        const ShipStage stage = stages[i];
        auto *step = new ShipStepButton(stage, this);
        connect(step, &QAbstractButton::clicked, this, [this, stage] { m_model.selectStage(stage); });
        // step() looks steps up by the stage's numeric value, so allCases() has to list the stages
        // in that order from zero, and no more of them than m_steps holds.
        m_steps[i] = step;
        row->addWidget(step, 0, Qt::AlignTop);
        // Stretch goes between steps but not after the last one, so the first and last sit at the
        // picker's edges and the gaps share the rest.
        if (i + 1 < stages.size())
            row->addStretch(1);
    }
    // Shows the model's state from the start. Nothing here listens to changed(), so later changes
    // appear when sync() is called again.
    sync();
}

ShipStepButton *ShipStagePicker::step(ShipStage stage) const { return m_steps[static_cast<std::size_t>(stage)]; }

void ShipStagePicker::sync()
{
    for (ShipStepButton *step : m_steps)
        step->setState(step->stage() == m_model.selectedStage(), m_model.stageIsComplete(step->stage()));
    // The connectors belong to the picker, not to the steps, so the steps' own repaints would not
    // redraw them.
    update();
}

void ShipStagePicker::paintEvent(QPaintEvent *)
{
    // The connectors run between the circles, level with their centres.
    QPainter p(this);
    for (std::size_t i = 0; i + 1 < m_steps.size(); ++i) {
        const ShipStepButton *left = m_steps[i];
        const ShipStepButton *right = m_steps[i + 1];
        QColor color = Theme::color(ColorRole::border);
        // The step on the left decides the colour, so the line after a complete stage changes even
        // if the next stage is open.
        if (left->isComplete()) {
            color = Brand::success();
            color.setAlphaF(completeLineOpacity);
        }
        // With a 30-pixel circle and a 2-pixel line this is 15 - 1 = 14 below the step's top, so
        // rows 14 and 15 straddle the middle.
        const int y = left->y() + ShipStepButton::circleSide / 2 - connectorHeight / 2;
        // QRect::right() is the last pixel inside the step, hence the corrections by one. A step
        // ending at pixel 59 and a neighbour starting at 100 give a line from 60, 40 pixels wide.
        p.fillRect(QRect(left->geometry().right() + 1, y, right->x() - left->geometry().right() - 1, connectorHeight),
                   color);
    }
}

// ---- repository node

ShipRepositoryNode::ShipRepositoryNode(const QString &symbol, QWidget *parent)
    : QWidget(parent),
      m_label(new ThemedLabel(QString(), ColorRole::textPrimary, Fonts::style(TextStyle::callout, QFont::Medium), this))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(nodePaddingH, nodePaddingV, nodePaddingH, nodePaddingV);
    row->setSpacing(nodeSpacing);
    row->addWidget(new SymbolIcon(symbol, nodeIconSide, ColorRole::textSecondary, this));
    row->addWidget(m_label);
    // With a fixed policy the tile keeps the size its layout asks for, icon, text and padding, and
    // does not stretch in a wider row.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ShipRepositoryNode::setText(const QString &text)
{
    m_label->setText(text);
    setAccessibleName(text);
}

QString ShipRepositoryNode::text() const { return m_label->text(); }

void ShipRepositoryNode::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The inset keeps the border, drawn centred on the edge, from being cut off at the widget's
    // bounds.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(Theme::color(ColorRole::border), Metrics::hairline));
    p.setBrush(Theme::color(ColorRole::surface));
    p.drawRoundedRect(r, nodeRadius, nodeRadius);
}

// ---- result banner

ShipResultBanner::ShipResultBanner(QWidget *parent)
    : QWidget(parent), m_icon(new SymbolIcon(QString(), bannerIconSide, Brand::success(), this)),
      m_label(new ThemedLabel(QString(), Brand::success(), Fonts::style(TextStyle::caption), this))
{
    setObjectName(QStringLiteral("ship-center.result"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(bannerPadding, bannerPadding, bannerPadding, bannerPadding);
    row->setSpacing(bannerPadding / 2 + 1);
    row->addWidget(m_icon, 0, Qt::AlignTop);
    m_label->setObjectName(QStringLiteral("ship-center.result-text"));
    // A long message, such as the output of a failed command, grows downwards instead of widening
    // the banner.
    m_label->setWordWrap(true);
    m_label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_label->setCursor(Qt::IBeamCursor);
    row->addWidget(m_label, 1);
}

void ShipResultBanner::setResult(const QString &message, bool isError)
{
    m_isError = isError;
    const QColor color = isError ? Brand::danger() : Brand::success();
    // Text, icon and background must agree: label and icon are coloured here, while the background
    // takes its colour from m_isError in paintEvent().
    m_label->setColor(color);
    m_label->setText(message);
    m_icon->setSymbol(
        isError ? QStringLiteral("exclamationmark.triangle.fill") : QStringLiteral("checkmark.circle.fill"), color);
    // The kind of result is spoken as the name and the message as the description, because the
    // icon and colour are visual only.
    setAccessibleName(isError ? QStringLiteral("Error") : QStringLiteral("Done"));
    setAccessibleDescription(message);
    update();
}

QString ShipResultBanner::message() const { return m_label->text(); }

void ShipResultBanner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = m_isError ? Brand::danger() : Brand::success();
    fill.setAlphaF(bannerFillOpacity);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), bannerRadius, bannerRadius);
}

// ---- header tile and divider

ShipHeaderTile::ShipHeaderTile(QWidget *parent) : QWidget(parent) { setFixedSize(side, side); }

void ShipHeaderTile::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Brand::accent());
    p.drawRoundedRect(QRectF(rect()), tileRadius, tileRadius);
    const QPixmap icon = Symbols::pixmap(QStringLiteral("paperplane.fill"), tileSymbolSide, QColor(Qt::white),
                                         devicePixelRatioF());
    // (38 - 18) / 2 = 10 pixels on every side centres the symbol in the square tile.
    const int at = (side - tileSymbolSide) / 2;
    p.drawPixmap(QRect(at, at, tileSymbolSide, tileSymbolSide), icon);
}

} // namespace quelvar
