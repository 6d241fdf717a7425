/*
 * Condenses token use and cost into one reading and shows it on a toolbar button.
 * ContextMeterReading::of takes a snapshot of the session and the application, and the reading's
 * other methods derive text, tooltip, colour and icon from it. The button takes a new snapshot on
 * each connected change signal, and a click hands its position to the callback it was given.
 */
#include "views/chat/ContextMeter.h"

#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "theme/AppStyle.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"


namespace quelvar {

ContextMeterReading ContextMeterReading::of(const AppModel &app, const ChatSession &session)
{
    ContextMeterReading r;
    const std::optional<qint64> context =
        session.contextUsage() ? AppModel::countedTotal(*session.contextUsage()) : std::nullopt;
    // The current context is preferred. The cumulative session usage is only a fallback and gets
    // no fraction, because a total over many turns says nothing about how full the window is.
    if (context) {
        r.displayedTokens = context;
        r.currentContext = true;
        std::optional<qint64> window = session.reportedContextWindow();
        if (!window)
            window = session.advertisedContextWindow();
        // A window of 0 is skipped to avoid the division. The cap matters when the count exceeds
        // the window: 150000 of 128000 gives 1.0, not 1.17.
        if (window && *window > 0)
            r.contextFraction = std::min(1.0, double(*context) / double(*window));
    } else if (session.usage()) {
        r.displayedTokens = AppModel::countedTotal(*session.usage());
    }
    // Without a budget above 0 there is no limit to exceed, and an unknown cost does not count as
    // over budget.
    if (app.sessionBudget() > 0) {
        const std::optional<double> cost = app.estimatedCost(session);
        r.overBudget = cost && *cost > app.sessionBudget();
    }
    return r;
}

// Below 10000 and from a million up, one decimal is kept and rounded; between them whole thousands
// are cut off. So 999 stays "999", 1500 gives "1.5K", 45678 gives "45K" and 1250000 lies in the
// "M" range.
QString ContextMeterReading::compact(qint64 n)
{
    if (n < 1000)
        return QString::number(n);
    if (n < 10000)
        return QString::asprintf("%.1fK", double(n) / 1000.0);
    if (n < 1000000)
        return QString::number(n / 1000) + u'K';
    return QString::asprintf("%.1fM", double(n) / 1000000.0);
}

QString ContextMeterReading::label() const
{
    if (!displayedTokens)
        return QString();
    const QString tokens = compact(*displayedTokens);
    if (!contextFraction)
        return tokens;
    return tokens + QStringLiteral(" \u00B7 ") + QString::number(percent(*contextFraction)) + u'%';
}

QString ContextMeterReading::helpText() const
{
    // Over budget comes before the context reading, in the same order as in tint(), so the tooltip
    // explains the colour shown.
    if (overBudget)
        return QStringLiteral("Estimated cost is over your session budget");
    if (contextFraction)
        return QStringLiteral("Current context: %1% of the model window").arg(percent(*contextFraction));
    return QStringLiteral("Total tokens used this session (cumulative across all turns)");
}

ThemeColor ContextMeterReading::tint() const
{
    if (overBudget)
        return ColorRole::danger;
    if (contextFraction && *contextFraction >= 0.8)
        return ColorRole::warning;
    return ColorRole::textSecondary;
}

QString ContextMeterReading::symbol() const
{
    return currentContext ? QStringLiteral("rectangle.compress.vertical") : QStringLiteral("number");
}

ContextMeterButton::ContextMeterButton(AppModel &app, ChatSession &session,
                                       std::function<void(std::optional<qreal>)> onPresent, QWidget *parent)
    : QToolButton(parent), m_app(app), m_session(session), m_onPresent(std::move(onPresent))
{
    setObjectName(QStringLiteral("toolbar.token-usage"));
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setAutoRaise(true);
    // Tab reaches the button, but a click does not take the keyboard focus away from where the
    // user is typing.
    setFocusPolicy(Qt::TabFocus);
    setFont(Fonts::style(TextStyle::caption, QFont::Medium));
    setIconSize({symbolSize, symbolSize});
    setProperty(AppStyle::toolIconSpacingProperty, symbolSpacing);
    connect(this, &QToolButton::clicked, this, [this] {
        const QPoint centre = mapTo(window(), rect().center());
        // The x position is in window coordinates. A button that is not visible has no useful
        // position, so the receiver gets none and must choose its own anchor.
        m_onPresent(isVisible() ? std::optional<qreal>(centre.x()) : std::nullopt);
    });
    for (auto signal : {&ChatSession::usageChanged, &ChatSession::contextUsageChanged,
                        &ChatSession::reportedContextWindowChanged, &ChatSession::advertisedContextWindowChanged,
                        &ChatSession::modelIDChanged})
        connect(&m_session, signal, this, &ContextMeterButton::refresh);
    for (auto signal : {&AppModel::sessionBudgetChanged, &AppModel::pricingChanged})
        connect(&m_app, signal, this, &ContextMeterButton::refresh);
    refresh();
}

void ContextMeterButton::refresh()
{
    // The reading is stored first because retint() draws from the stored one and does not compute
    // it again.
    m_reading = ContextMeterReading::of(m_app, m_session);
    setText(m_reading.label());
    setToolTip(m_reading.helpText());
    setAccessibleName(QStringLiteral("Token usage ") + m_reading.label());
    retint();
    // No used tokens: no meter and no space kept for it. The toolbar shows
    // the action that holds this button.
    emit visibilityWanted(m_reading.displayedTokens.has_value());
}

void ContextMeterButton::retint()
{
    setIcon(Symbols::tintedIcon(m_reading.symbol(), symbolSize, m_reading.tint()));
}

} // namespace quelvar
