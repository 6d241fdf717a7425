#include "views/shell/Controls.h"

#include "theme/Motion.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/shell/ThemedLabel.h"

#include <QHBoxLayout>
#include <QLabel>

#include <QPainter>
#include <QPushButton>
#include <QTimer>

namespace quelvar {

namespace {
constexpr int frameMs = 50;
constexpr int stepDegrees = 30;
constexpr int arcDegrees = 90;
constexpr qreal strokeRatio = 0.14;
constexpr int statusSpacing = 6;
} // namespace

void makeProminent(QPushButton *button)
{
    QPalette p = button->palette();
    p.setColor(QPalette::Button, Brand::accent());
    p.setColor(QPalette::ButtonText, Qt::white);
    p.setColor(QPalette::Disabled, QPalette::Button, Theme::color(ColorRole::accent, 0.45));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(255, 255, 255, 200));
    button->setPalette(p);
    button->setAutoDefault(false);
}

ActivityIndicator::ActivityIndicator(int side, QWidget *parent)
    : QWidget(parent), m_side(side), m_timer(new QTimer(this))
{
    setObjectName(QStringLiteral("activity-indicator"));
    setAccessibleName(QStringLiteral("In progress"));
    setFixedSize(side, side);
    m_timer->setInterval(frameMs);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + stepDegrees) % 360;
        update();
    });
}

void ActivityIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = std::max<qreal>(1.5, m_side * strokeRatio);
    const QRectF box = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
    painter.setPen(QPen(Theme::color(ColorRole::border), stroke));
    painter.drawEllipse(box);
    QPen arc(Theme::color(ColorRole::textSecondary), stroke);
    arc.setCapStyle(Qt::RoundCap);
    painter.setPen(arc);
    painter.drawArc(box, -m_angle * 16, arcDegrees * 16);
}

void ActivityIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (Motion::enabled())
        m_timer->start();
}

void ActivityIndicator::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}

StatusLine::StatusLine(const QFont &font, QWidget *parent)
    : QWidget(parent), m_icon(new QLabel), m_text(new ThemedLabel(QString(), ColorRole::textSecondary, font))
{
    m_text->setWordWrap(true);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(statusSpacing);
    row->addWidget(m_icon, 0, Qt::AlignTop);
    row->addWidget(m_text, 1);
    QWidget::hide();
}

void StatusLine::setStatus(const QString &symbol, const QString &text, ThemeColor color)
{
    const int side = QFontMetrics(m_text->font()).height();
    m_icon->setPixmap(Symbols::pixmap(symbol, side, color, devicePixelRatioF()));
    m_icon->setFixedSize(side, side);
    m_text->setColor(color);
    m_text->setText(text);
    m_symbol = symbol;
    setVisible(!text.isEmpty());
}

void StatusLine::clear()
{
    m_text->clear();
    QWidget::hide();
}

QString StatusLine::text() const
{
    return isHidden() ? QString() : m_text->text();
}

} // namespace quelvar
