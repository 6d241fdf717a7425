/*
 * Shows one strip above or below a chat's content for the most pressing problem, with buttons to
 * recover from a failed turn. Signals from the session and the application model all lead to
 * refresh(), which picks a kind anew from current state and then sets texts, colours and button
 * visibility to match. While an automatic retry is pending, a self-renewing timer updates the
 * countdown text between refreshes. Button and menu actions are noted by name and then handed to
 * the session, the view or the application model.
 */
#include "views/chat/ChatBanners.h"

#include "core/FailureKind.h"
#include "core/ModelCatalog.h"
#include "core/ShortModelName.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "views/chat/ChatView.h"
#include "views/chat/StripParts.h"
#include "views/components/SymbolIcon.h"
#include "views/shell/Controls.h"

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace quelvar {

namespace {

constexpr int rowPaddingV = 9;
constexpr int rowSpacing = 8;
constexpr int textSpacing = 1;
constexpr int symbolSize = 14;
constexpr qreal backgroundOpacity = 0.10;
constexpr qreal detailOpacity = 0.78;
constexpr int messageLines = 2;
// The small controls are as wide as their text and these, not the style's
// usual minimum for a push button.
constexpr int controlPaddingH = 12;
constexpr int menuIndicatorWidth = 16;

const QString runtimeMessage = QStringLiteral("Agent runtime not found. Set it in Settings to run sessions.");
const QString apiKeyMessage = QStringLiteral("No Brenvaldium API key. Add one in Settings.");

// Measures the current text, font and menu once, so call it after all three are set; a later
// change of any of them needs another call.
void makeSmall(QPushButton *button)
{
    const int text = button->fontMetrics().horizontalAdvance(button->text());
    button->setFixedWidth(text + 2 * controlPaddingH + (button->menu() ? menuIndicatorWidth : 0));
}

void setTextColour(QWidget *control, ColorRole tint)
{
    // Changes a copy of the palette, so the control's other colours stay as they are.
    QPalette palette = control->palette();
    palette.setColor(QPalette::ButtonText, Theme::color(tint));
    control->setPalette(palette);
}

} // namespace

ChatBanners::ChatBanners(ChatView &view, QWidget *parent) : QWidget(parent), m_view(view)
{
    setObjectName(QStringLiteral("chat.banner"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(ChatView::stripInset, rowPaddingV, ChatView::stripInset, rowPaddingV);
    row->setSpacing(rowSpacing);

    m_symbol = new SymbolIcon(QString(), symbolSize, ColorRole::warning, this);
    m_symbol->setObjectName(QStringLiteral("banner.symbol"));
    row->addWidget(m_symbol, 0, Qt::AlignVCenter);

    auto *column = new QVBoxLayout;
    column->setSpacing(textSpacing);
    column->setContentsMargins(0, 0, 0, 0);
    m_title = new ClampedText(QString(), Fonts::style(TextStyle::caption, QFont::DemiBold), ColorRole::warning, 1,
                              this);
    m_title->setObjectName(QStringLiteral("banner.title"));
    m_message = new ClampedText(QString(), Fonts::style(TextStyle::caption), ColorRole::warning, messageLines, this);
    m_message->setObjectName(QStringLiteral("banner.message"));
    m_detail = new ClampedText(QString(), Fonts::style(TextStyle::caption2), ColorRole::warning, 1, this);
    m_detail->setObjectName(QStringLiteral("banner.detail"));
    column->addWidget(m_title);
    column->addWidget(m_message);
    column->addWidget(m_detail);
    // The stretch gives spare width to the texts, which keeps the buttons at the right edge.
    row->addLayout(column, 1);

    const QFont controlFont = Fonts::style(TextStyle::caption);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("banner.cancel"));
    m_cancel->setFont(controlFont);
    m_cancel->setAutoDefault(false);
    m_cancel->setToolTip(QStringLiteral("Cancel the automatic retry"));
    makeSmall(m_cancel);
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        act(QStringLiteral("banner.cancel"), [this] { m_view.session().cancelAutomaticRecovery(); });
    });
    row->addWidget(m_cancel, 0, Qt::AlignVCenter);

    m_retrySafely = new QPushButton(QStringLiteral("Retry safely"), this);
    m_retrySafely->setObjectName(QStringLiteral("banner.retry-safely"));
    m_retrySafely->setFont(controlFont);
    makeProminent(m_retrySafely);
    m_retrySafely->setToolTip(QStringLiteral("Send the last prompt again; the failed turn changed nothing"));
    connect(m_retrySafely, &QPushButton::clicked, this, [this] {
        // Uses the same retry mode as "Retry anyway" in the menu. The two differ in when they are
        // offered, since this button is hidden once a side effect was observed, and in the action
        // name noted.
        act(QStringLiteral("banner.retry-safely"),
            [this] { m_view.retry(ChatSession::ManualRetryMode::keepOutput); });
    });
    row->addWidget(m_retrySafely, 0, Qt::AlignVCenter);

    m_more = new QPushButton(QStringLiteral("More"), this);
    m_more->setObjectName(QStringLiteral("banner.more"));
    m_more->setAccessibleName(QStringLiteral("More recovery actions"));
    m_more->setFont(controlFont);
    m_more->setAutoDefault(false);
    m_moreMenu = new QMenu(m_more);
    m_moreMenu->setObjectName(QStringLiteral("banner.more-menu"));
    QAction *anyway = m_moreMenu->addAction(QStringLiteral("Retry anyway"));
    anyway->setObjectName(QStringLiteral("banner.retry-anyway"));
    connect(anyway, &QAction::triggered, this, [this] {
        act(QStringLiteral("banner.retry-anyway"), [this] { m_view.retry(ChatSession::ManualRetryMode::keepOutput); });
    });
    QAction *discard = m_moreMenu->addAction(QStringLiteral("Discard partial output and retry"));
    discard->setObjectName(QStringLiteral("banner.discard-and-retry"));
    connect(discard, &QAction::triggered, this, [this] {
        act(QStringLiteral("banner.discard-and-retry"),
            [this] { m_view.retry(ChatSession::ManualRetryMode::discardPartialOutput); });
    });
    // Kept as members because updateForkItem() shows or hides the separator and the action
    // together.
    m_forkSeparator = m_moreMenu->addSeparator();
    m_fork = m_moreMenu->addAction(QStringLiteral("Fork to another model"));
    m_fork->setObjectName(QStringLiteral("banner.fork"));
    connect(m_fork, &QAction::triggered, this, [this] {
        act(QStringLiteral("banner.fork"), [this] { m_view.app().forkForModelRecovery(m_view.session()); });
    });
    // A model's degraded period ends without a signal: look again as the
    // menu opens.
    connect(m_moreMenu, &QMenu::aboutToShow, this, &ChatBanners::updateForkItem);
    // The menu must be attached before makeSmall(), which adds room for the indicator only when
    // the button has one.
    m_more->setMenu(m_moreMenu);
    makeSmall(m_more);
    row->addWidget(m_more, 0, Qt::AlignVCenter);

    ChatSession *session = &m_view.session();
    // The list needs signals of one common type. No arguments are needed, because refresh() reads
    // the whole state again.
    for (auto signal : {&ChatSession::retryStateChanged, &ChatSession::lastErrorChanged, &ChatSession::statusChanged,
                        &ChatSession::modelIDChanged, &ChatSession::usageChanged})
        connect(session, signal, this, &ChatBanners::refresh);
    AppModel *app = &m_view.app();
    for (auto signal : {&AppModel::runtimeStatusChanged, &AppModel::hasKeyChanged, &AppModel::sessionBudgetChanged,
                        &AppModel::pricingChanged, &AppModel::modelHealthChanged})
        connect(app, signal, this, &ChatBanners::refresh);
    // Must come last, as it touches the widgets made above; it also sets the first visibility.
    refresh();
}

ChatBanners::~ChatBanners()
{
    // Ends the pending tick, whose callback uses this object.
    stopTick();
}

// The order of the tests is the priority, and the first match wins. A session that failed while
// the runtime is unavailable shows only the runtime message, and one that is both failed and over
// budget shows the recovery actions.
ChatBanners::Kind ChatBanners::choose(AppModel &app, const ChatSession &session)
{
    if (app.runtimeStatus() == AppModel::RuntimeStatus::unavailable)
        return Kind::runtime;
    if (!app.hasKey())
        return Kind::apiKey;
    const RetryState &retry = session.retryState();
    // Waiting without a due time has nothing to count down to, so it falls through to the tests
    // below.
    if (retry.phase == RetryState::Phase::waiting && retry.nextRetryAt)
        return Kind::retryCountdown;
    // Both are required: an error left over on a session whose status is no longer failed does not
    // bring up the recovery strip.
    if (session.lastError() && session.status() == SessionStatus::failed)
        return Kind::recovery;
    if (budgetText(app, session))
        return Kind::budget;
    return Kind::none;
}

// Rounds up, so 2.1 seconds left reads as 3 and 0 appears only once the time is reached. A due
// time in the past also gives 0.
qint64 ChatBanners::countdownSeconds(Timestamp due, Timestamp now)
{
    return std::max<qint64>(0, static_cast<qint64>(std::ceil(due.secondsSince(now))));
}

QString ChatBanners::countdownText(const ChatSession &session, Timestamp now)
{
    const RetryState &retry = session.retryState();
    const qint64 seconds = retry.nextRetryAt ? countdownSeconds(*retry.nextRetryAt, now) : 0;
    return QStringLiteral("Retrying ") + shortModelName(session.modelID()) + QStringLiteral(" in ")
           + QString::number(seconds) + QStringLiteral("s (attempt ") + QString::number(retry.automaticAttempts)
           + QStringLiteral(" of ") + QString::number(automaticRetryCount) + QStringLiteral(").");
}

// Counts the whole retry history and uses the singular for exactly one entry; zero reads "0
// recorded failures".
QString ChatBanners::detailText(const ChatSession &session)
{
    const auto failures = session.retryState().history.size();
    return shortModelName(session.modelID()) + QStringLiteral(" \u00B7 ") + QString::number(failures)
           + QStringLiteral(" recorded failure") + (failures == 1 ? QString() : QStringLiteral("s"));
}

std::optional<QString> ChatBanners::budgetText(AppModel &app, const ChatSession &session)
{
    const double budget = app.sessionBudget();
    // Written as a negation so that NaN counts as no budget, along with zero and negative values.
    if (!(budget > 0))
        return std::nullopt;
    const std::optional<double> cost = app.estimatedCost(session);
    // No text without an estimate, nor when the cost equals the budget: with a budget of 5, a cost
    // of 5 stays silent and 5.01 warns.
    if (!cost || !(*cost > budget))
        return std::nullopt;
    return QStringLiteral("Estimated cost ") + formattedUSD(*cost) + QStringLiteral(" is over your ")
           + formattedUSD(budget) + QStringLiteral(" session budget. Consider a fresh session or a cheaper model.");
}

// Needs both a capacity-related failure and a model that is degraded at this moment, so the answer
// can change while the strip is showing.
bool ChatBanners::offersFork(AppModel &app, const ChatSession &session)
{
    const std::optional<FailureKind> &failure = session.retryState().failure;
    return failure && isCapacityRelated(*failure) && app.isModelDegraded(session.modelID());
}

// Safe to repeat, since each call derives the display from current state and an already running
// countdown keeps its tick.
void ChatBanners::refresh()
{
    ChatSession &session = m_view.session();
    const Kind kind = choose(m_view.app(), session);
    // Leaving the countdown ends its timer before another kind is shown, so a late tick can't
    // overwrite the new message.
    if (kind != Kind::retryCountdown)
        stopTick();
    m_kind = kind;
    m_cancel->setVisible(kind == Kind::retryCountdown);
    // Once the failed turn had a side effect, the claim in this button's tooltip no longer holds,
    // so the retry is offered only through the menu.
    m_retrySafely->setVisible(kind == Kind::recovery && !session.retryState().sideEffectObserved);
    m_more->setVisible(kind == Kind::recovery);
    switch (kind) {
    case Kind::none:
        // Returns early because the lines after the switch would show the strip again.
        hide();
        return;
    case Kind::runtime:
        showWarning(QStringLiteral("wrench.and.screwdriver"), ColorRole::warning, runtimeMessage);
        break;
    case Kind::apiKey:
        showWarning(QStringLiteral("key"), ColorRole::warning, apiKeyMessage);
        break;
    case Kind::retryCountdown:
        showRecovery(QStringLiteral("arrow.clockwise"), ColorRole::accent, countdownText(session, Timestamp::now()));
        // A tick is already pending when a signal arrives mid-countdown. Scheduling another each
        // time would restart the interval, and frequent signals could hold the update back.
        if (!m_tick)
            scheduleTick();
        break;
    case Kind::recovery:
        showRecovery(QStringLiteral("exclamationmark.octagon"), ColorRole::danger,
                     session.lastError().value_or(QString()));
        updateForkItem();
        break;
    case Kind::budget:
        showWarning(QStringLiteral("dollarsign.circle"), ColorRole::warning,
                    budgetText(m_view.app(), session).value_or(QString()));
        break;
    }
    // Repaints explicitly, because the tint may have changed while the strip was already visible,
    // where show() does nothing.
    show();
    update();
}

// Hides the title and detail, which may still be showing from an earlier recovery or countdown.
void ChatBanners::showWarning(const QString &symbol, ColorRole tint, const QString &message)
{
    m_tint = tint;
    m_symbol->setSymbol(symbol, tint);
    m_title->hide();
    m_detail->hide();
    m_message->setColor(tint);
    m_message->setText(message);
    m_message->show();
    setAccessibleName(message);
}

void ChatBanners::showRecovery(const QString &symbol, ColorRole tint, const QString &message)
{
    const ChatSession &session = m_view.session();
    m_tint = tint;
    m_symbol->setSymbol(symbol, tint);
    const std::optional<FailureKind> &failure = session.retryState().failure;
    // Without a known failure kind the title is hidden, and the message alone describes the
    // problem.
    m_title->setText(failure ? label(*failure) : QString());
    m_title->setColor(tint);
    m_title->setVisible(failure.has_value());
    m_message->setText(message);
    m_message->setColor(tint);
    m_message->setVisible(!message.isEmpty());
    m_detail->setText(detailText(session));
    // The same tint at lower opacity sets the detail line back behind the message.
    m_detail->setColor(Theme::color(tint, detailOpacity));
    m_detail->show();
    // Cancel and More are coloured on each call, because the countdown and the recovery strip use
    // different tints.
    setTextColour(m_cancel, tint);
    setTextColour(m_more, tint);
    setAccessibleName((failure ? label(*failure) + QStringLiteral(". ") : QString()) + message);
}

// Refreshes only the words that depend on time; the title, tint and buttons stay as the last
// refresh() set them.
void ChatBanners::updateCountdown()
{
    m_message->setText(countdownText(m_view.session(), Timestamp::now()));
    setAccessibleName(m_message->text());
}

void ChatBanners::scheduleTick()
{
    // Remembers which clock issued the timer, as stopTick() may cancel the id only on that same
    // clock.
    m_tickClock = Clock::current();
    // Each schedule takes a new generation, and the callback carries the value it was made with.
    // If tick 4 could not be cancelled, stopTick() has moved the counter to 5, so the late
    // callback sees a mismatch and returns.
    const quint64 generation = ++m_tickGeneration;
    m_tick = m_tickClock->schedule(countdownTick, this, [this, generation] {
        if (generation != m_tickGeneration)
            return;
        // The timer has fired, so its id is spent. Clearing it first lets a later refresh() start
        // a new tick even if this callback stops below.
        m_tick = 0;
        if (m_kind != Kind::retryCountdown)
            return;
        updateCountdown();
        // Each tick arranges the next one, so the chain ends as soon as a callback returns early.
        scheduleTick();
    });
}

void ChatBanners::stopTick()
{
    // A clock that is no longer the current one may be gone (a test's
    // manual clock): its timer dies with this widget as its context.
    if (m_tick && m_tickClock == Clock::current())
        m_tickClock->cancel(m_tick);
    // Raised even when nothing was cancelled, which disarms a callback that may still arrive.
    ++m_tickGeneration;
    m_tick = 0;
    m_tickClock = nullptr;
}

// Hides the separator along with the action, so the menu doesn't end in a stray line.
void ChatBanners::updateForkItem()
{
    const bool fork = offersFork(m_view.app(), m_view.session());
    m_forkSeparator->setVisible(fork);
    m_fork->setVisible(fork);
}

// The action is noted before it runs, so the name is recorded even if running it changes or hides
// the strip.
void ChatBanners::act(const QString &action, std::function<void()> run)
{
    ChatView::noteAction(action);
    run();
}

void ChatBanners::paintEvent(QPaintEvent *)
{
    // Fills with the tint set by the last showWarning() or showRecovery(), so the background
    // matches the symbol and text.
    QPainter(this).fillRect(rect(), Theme::color(m_tint, backgroundOpacity));
}

} // namespace quelvar
