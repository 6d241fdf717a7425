#pragma once

#include "core/Clock.h"

#include <QWidget>

class QLabel;
class QVariantAnimation;

namespace quelvar {

// The live line under the last turn while the agent works and nothing
// streams: a pulsing "sparkles", the label, and once the wait grows long the
// seconds since the indicator appeared and a hint. A label change keeps the
// count; a new indicator starts again at zero.
class ThinkingIndicator : public QWidget {
    Q_OBJECT
public:
    static inline const QString hintText = QStringLiteral("· some models take a while before their first token");

    explicit ThinkingIndicator(QString label, QWidget *parent = nullptr, Clock *clock = nullptr);

    void setLabel(const QString &label);
    QString label() const;
    // Whole seconds since the indicator was made, as of the last tick.
    int elapsed() const { return m_elapsed; }
    // The count as shown ("12s"), empty below 5 seconds.
    QString elapsedText() const;
    bool hintShown() const;

private:
    void tick();

    Clock *m_clock;
    Clock::Duration m_startedAt;
    int m_elapsed = 0;
    qreal m_pulse = 0; // 0 shrunk and faded .. 1 swollen and bright
    QWidget *m_symbol;
    QLabel *m_label;
    QLabel *m_count;
    QLabel *m_hint;
    ClockTimer *m_timer;
    QVariantAnimation *m_animation = nullptr;
};

} // namespace quelvar
