#pragma once

#include "theme/Theme.h"

#include <QToolButton>

#include <functional>
#include <optional>

namespace quelvar {

class AppModel;
class ChatSession;

// The token arithmetic of the context meter and the usage panel: what the
// meter shows for a session, read from its usage and context window and
// from the budget.
struct ContextMeterReading {
    std::optional<qint64> displayedTokens;
    // Whether the shown number is the current context's (else cumulative).
    bool currentContext = false;
    std::optional<double> contextFraction;
    bool overBudget = false;

    static ContextMeterReading of(const AppModel &app, const ChatSession &session);

    // 999, 1.2K, 10K, 1.0M.
    static QString compact(qint64 n);
    // The fraction as a whole percent, cut toward zero.
    static int percent(double fraction) { return int(fraction * 100.0); }

    QString label() const;
    QString helpText() const;
    ThemeColor tint() const;
    QString symbol() const;
};

// The toolbar's context meter: a symbol and, 5 apart, the tokens (with the
// share of the model window when known). Absent, taking no space, while the session
// has no used tokens. A click asks for the usage panel centred under the
// meter, at its centre in window coordinates.
class ContextMeterButton : public QToolButton {
    Q_OBJECT
public:
    static constexpr int symbolSize = 11;
    static constexpr int symbolSpacing = 5;

    ContextMeterButton(AppModel &app, ChatSession &session, std::function<void(std::optional<qreal>)> onPresent,
                       QWidget *parent = nullptr);

    const ContextMeterReading &reading() const { return m_reading; }

signals:
    // Whether the meter has something to show.
    void visibilityWanted(bool visible);

private:
    void refresh();
    void retint();

    AppModel &m_app;
    ChatSession &m_session;
    std::function<void(std::optional<qreal>)> m_onPresent;
    ContextMeterReading m_reading;
};

} // namespace quelvar
