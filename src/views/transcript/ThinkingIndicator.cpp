/*
 * Builds a row of pulsing symbol, label, seconds count and hint, driven by two independent
 * sources. A one-second clock timer calls tick(), which recomputes the elapsed time, updates the
 * count and hint and starts the timer again. A looping animation writes m_pulse, which the symbol
 * reads through a pointer whenever it repaints. With motion disabled no animation is made, so the
 * symbol stays at pulse 0 while the count still runs.
 */
#include "views/transcript/ThinkingIndicator.h"

#include "theme/Fonts.h"
#include "theme/Motion.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/shell/ThemedLabel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVariantAnimation>

namespace quelvar {

namespace {

constexpr int symbolSize = 13;

// A pulse from shrunk to swollen and back, each half easing in and out on
// its own, over the progress of one whole cycle.
qreal swellAndShrink(qreal progress)
{
    static const QEasingCurve half(Motion::thinkingPulseCurve);
    // The second half reads the curve backwards: progress 0.25 and 0.75 both look it up at 0.5,
    // and 0 and 1 both at 0, so the loop restarts without a jump.
    return half.valueForProgress(progress < 0.5 ? 2 * progress : 2 - 2 * progress);
}

// The "sparkles" mark, scaled and faded by the indicator's pulse.
class PulseSymbol final : public QWidget {
public:
    PulseSymbol(const qreal *pulse, QWidget *parent) : QWidget(parent), m_pulse(pulse)
    {
        // The swollen symbol measures 13 * 1.12 = 14.56, so the 17-pixel square holds it
        // unclipped.
        setFixedSize(symbolSize + 4, symbolSize + 4);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const qreal scale = 0.86 + (1.12 - 0.86) * *m_pulse;
        p.setOpacity(0.45 + 0.55 * *m_pulse);
        // The origin moves to the centre before scaling, so the symbol swells evenly about its
        // middle.
        p.translate(width() / 2.0, height() / 2.0);
        p.scale(scale, scale);
        const QPixmap pixmap = Symbols::pixmap(QStringLiteral("sparkles"), symbolSize, ColorRole::accent,
                                               devicePixelRatioF());
        p.drawPixmap(QRectF(-symbolSize / 2.0, -symbolSize / 2.0, symbolSize, symbolSize), pixmap,
                     QRectF(pixmap.rect()));
    }

private:
    // Borrowed from the parent indicator, so a repaint picks up the latest value.
    const qreal *m_pulse;
};

} // namespace

// m_clock must stay declared ahead of m_startedAt and m_timer, whose initialisers read it.
ThinkingIndicator::ThinkingIndicator(QString label, QWidget *parent, Clock *clock)
    : QWidget(parent), m_clock(clock ? clock : Clock::current()), m_startedAt(m_clock->monotonic()),
      m_timer(new ClockTimer(this, m_clock))
{
    setAccessibleName(label);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(8);
    m_symbol = new PulseSymbol(&m_pulse, this);
    row->addWidget(m_symbol);
    m_label = new ThemedLabel(label, ColorRole::textSecondary, Fonts::style(TextStyle::callout, QFont::Medium), this);
    row->addWidget(m_label);
    m_count = new ThemedLabel(QString(), ColorRole::textTertiary,
                              Fonts::monospacedDigits(Fonts::style(TextStyle::callout)), this);
    m_count->hide();
    row->addWidget(m_count);
    m_hint = new ThemedLabel(hintText, ColorRole::textTertiary, Fonts::style(TextStyle::caption), this);
    m_hint->hide();
    row->addWidget(m_hint);
    row->addStretch(1);

    connect(m_timer, &ClockTimer::timeout, this, &ThinkingIndicator::tick);
    m_timer->start(std::chrono::seconds(1));

    if (Motion::enabled()) {
        m_animation = new QVariantAnimation(this);
        // thinkingPulse is the length of one half, so a whole cycle takes two.
        m_animation->setDuration(int(2 * Motion::thinkingPulse.count()));
        m_animation->setStartValue(0.0);
        m_animation->setEndValue(1.0);
        QEasingCurve cycle;
        cycle.setCustomType(&swellAndShrink);
        m_animation->setEasingCurve(cycle);
        m_animation->setLoopCount(-1);
        connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
            m_pulse = value.toReal();
            m_symbol->update();
        });
        m_animation->start();
    }
}

void ThinkingIndicator::setLabel(const QString &label)
{
    if (m_label->text() == label)
        return;
    m_label->setText(label);
    setAccessibleName(label);
}

QString ThinkingIndicator::label() const { return m_label->text(); }

QString ThinkingIndicator::elapsedText() const
{
    return m_elapsed >= 5 ? QString::number(m_elapsed) + u's' : QString();
}

// Asks for the hint's own hidden flag, so the answer holds even while the window is not on screen.
bool ThinkingIndicator::hintShown() const { return !m_hint->isHidden(); }

void ThinkingIndicator::tick()
{
    // Counted from the start, not by ticks, so a late wake-up never falls behind.
    const auto since = m_clock->monotonic() - m_startedAt;
    // Rounds down: 4999 gives 4 and shows no count, 5000 gives 5 and shows "5s".
    m_elapsed = int(since.count() / 1000);
    const QString count = elapsedText();
    m_count->setText(count);
    m_count->setVisible(!count.isEmpty());
    m_hint->setVisible(m_elapsed >= 15);
    m_timer->start(std::chrono::seconds(1));
}

} // namespace quelvar
