/*
 * Shows token use, cost and the session budget, and keeps the figures current. Signals from the
 * application model and from each watched session lead to scheduleRefresh, which folds them into
 * one refresh from the event loop. That refresh takes a new UsageSummary, sets the two totals and
 * rebuilds the model and session rows from nothing. While the tab is visible it also asks for the
 * prices of the listed models, and pricingChanged starts the next round. The budget field runs
 * beside this: the application model holds the value and showBudget copies it into the field.
 */
#include "views/settings/UsageSettings.h"

#include "core/ModelCatalog.h"
#include "core/ShortModelName.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/settings/SettingsForm.h"

#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr double budgetMaximum = 1'000'000;
constexpr int modelRowSpacing = 4;
constexpr int modelRowMargin = 2;
constexpr int sessionLineSpacing = 1;

QString approximately(double dollars) { return QStringLiteral("≈ ") + formattedUSD(dollars); }

QWidget *modelRow(const UsageSummary::ModelRow &row)
{
    auto *widget = new QWidget;
    widget->setObjectName(QStringLiteral("usage.model.") + row.usage.id);
    auto *column = new QVBoxLayout(widget);
    column->setContentsMargins(0, modelRowMargin, 0, modelRowMargin);
    column->setSpacing(modelRowSpacing);
    auto *line = new QHBoxLayout;
    auto *name = new ThemedLabel(shortModelName(row.usage.id), ColorRole::textPrimary, Fonts::style(TextStyle::body));
    name->setFont(Fonts::style(TextStyle::body, QFont::Medium));
    line->addWidget(name, 1);
    // A model without a cost gets no cost label at all, so its token count follows the name
    // directly.
    if (row.cost) {
        auto *cost = new ThemedLabel(approximately(*row.cost), ColorRole::textSecondary, Fonts::style(TextStyle::body));
        // Digits of equal width let the figures line up from row to row.
        cost->setFont(Fonts::monospacedDigits(Fonts::style(TextStyle::body)));
        line->addWidget(cost);
    }
    auto *tokens = new ThemedLabel(QLocale().toString(row.usage.total) + QStringLiteral(" tok"),
                                   ColorRole::textTertiary, Fonts::style(TextStyle::body));
    tokens->setFont(Fonts::monospacedDigits(Fonts::style(TextStyle::body)));
    line->addWidget(tokens);
    column->addLayout(line);
    column->addWidget(new UsageBar(row.fraction));
    return widget;
}

QWidget *sessionLabel(const UsageSummary::SessionRow &row)
{
    auto *widget = new QWidget;
    auto *column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(sessionLineSpacing);
    auto *title = new ThemedLabel(row.title, ColorRole::textPrimary, Fonts::style(TextStyle::body));
    title->setObjectName(QStringLiteral("usage.session-title"));
    title->setMinimumWidth(0);
    // The Ignored policy makes the layout disregard the title's own width, so a long title gives
    // way instead of pushing the cost out of the row.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(title);
    column->addWidget(new ThemedLabel(row.detail, ColorRole::textTertiary, Fonts::style(TextStyle::caption)));
    return widget;
}

} // namespace

UsageBar::UsageBar(double fraction, QWidget *parent) : QWidget(parent), m_fraction(fraction)
{
    setFixedHeight(barHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

qreal UsageBar::fillWidth(double fraction, qreal width)
{
    // A share of 0.5 in a 200 px bar fills 100 px, and a share of 0 still fills 3 px. The outer
    // min has the last word: a bar 2 px wide is filled with 2 px, and a share above 1 stops at the
    // bar's width.
    return std::min(width, std::max(minimumFill, fraction * width));
}

void UsageBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Half the height turns the ends into half circles: 2.5 px for the fixed height of 5.
    const qreal radius = height() / 2.0;
    p.setBrush(Theme::color(ColorRole::surfaceInset));
    p.drawRoundedRect(QRectF(rect()), radius, radius);
    p.setBrush(Theme::color(ColorRole::accent, 0.75));
    p.drawRoundedRect(QRectF(0, 0, fillWidth(m_fraction, width()), height()), radius, radius);
}

UsageSettings::UsageSettings(AppModel &app, QWidget *parent) : QWidget(parent), m_app(app)
{
    SettingsForm *form = SettingsForm::fill(this);

    auto *all = form->addSection(QStringLiteral("All sessions on this computer"));
    m_totalTokens = new ThemedLabel({}, ColorRole::textPrimary, Fonts::style(TextStyle::body));
    m_totalTokens->setObjectName(QStringLiteral("usage.total-tokens"));
    m_totalTokens->setFont(Fonts::monospacedDigits(Fonts::style(TextStyle::body)));
    all->addRow(QStringLiteral("Total tokens"), m_totalTokens);
    m_spend = new ThemedLabel({}, ColorRole::textPrimary, Fonts::style(TextStyle::body));
    m_spend->setObjectName(QStringLiteral("usage.estimated-spend"));
    m_spend->setFont(Fonts::monospacedDigits(Fonts::style(TextStyle::body, QFont::DemiBold)));
    all->addRow(QStringLiteral("Estimated spend"), m_spend);

    // These two sections are made once, to fix their place on the page. A refresh replaces their
    // rows and leaves header and footer alone.
    m_byModel = form->addSection(QStringLiteral("By model"));
    m_topSessions = form->addSection(QStringLiteral("Top sessions by cost"));
    m_topSessions->setFooter(QStringLiteral(
        "Estimates from each model's published per-1M price. Exact billing lives in the Brenvaldium dashboard."));

    auto *budget = form->addSection(QStringLiteral("Session budget"));
    auto *budgetRow = new QWidget;
    auto *budgetLayout = new QHBoxLayout(budgetRow);
    budgetLayout->setContentsMargins(0, 0, 0, 0);
    budgetLayout->addWidget(new ThemedLabel(QStringLiteral("Budget per session"), ColorRole::textPrimary, Fonts::style(TextStyle::body)),
                            1);
    m_budget = new QDoubleSpinBox;
    m_budget->setObjectName(QStringLiteral("usage.budget"));
    m_budget->setAccessibleName(QStringLiteral("Budget per session"));
    m_budget->setPrefix(QStringLiteral("$"));
    m_budget->setDecimals(2);
    m_budget->setRange(0, budgetMaximum);
    m_budget->setGroupSeparatorShown(true);
    m_budget->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // valueChanged fires while the user types, so entering 25 stores 2 first and then 25.
    m_budget->setKeyboardTracking(true);
    budgetLayout->addWidget(m_budget);
    m_budgetOff = new QPushButton(QStringLiteral("Off"));
    m_budgetOff->setAutoDefault(false);
    budgetLayout->addWidget(m_budgetOff);
    budget->addWidget(budgetRow);
    budget->setFooter(QStringLiteral("When a session's estimated cost crosses this, its context meter turns red and a "
                                     "warning banner appears. Set to $0 to disable. Sessions are never stopped "
                                     "automatically."));
    connect(m_budget, &QDoubleSpinBox::valueChanged, this, [this](double value) {
        // showBudget sets the field, which emits valueChanged again; the comparison stops that
        // echo from being written back to the model.
        if (value != m_app.sessionBudget())
            m_app.setSessionBudget(value);
    });
    // Writes to the model alone; the field and this button follow through sessionBudgetChanged.
    connect(m_budgetOff, &QPushButton::clicked, this, [this] { m_app.setSessionBudget(0); });
    connect(&m_app, &AppModel::sessionBudgetChanged, this, &UsageSettings::showBudget);
    showBudget();

    // The list itself changed, so the connections are renewed to take in new sessions before the
    // figures are worked out.
    connect(&m_app, &AppModel::sessionsChanged, this, [this] {
        watchSessions();
        scheduleRefresh();
    });
    connect(&m_app, &AppModel::pricingChanged, this, &UsageSettings::scheduleRefresh);
    connect(&m_app, &AppModel::sessionBudgetChanged, this, &UsageSettings::scheduleRefresh);
    // No signal has arrived yet, so the first round is run directly: summary() and the labels are
    // filled when the constructor returns.
    watchSessions();
    refresh();
}

void UsageSettings::showBudget()
{
    const double budget = m_app.sessionBudget();
    // While the user types, the field already holds the budget that the model reports. Setting it
    // again could reformat the text under the cursor.
    if (m_budget->value() != budget)
        m_budget->setValue(std::clamp(budget, 0.0, budgetMaximum));
    m_budgetOff->setVisible(budget > 0);
}

void UsageSettings::watchSessions()
{
    // Without this, a session that stays in the list would gain four more connections with each
    // sessionsChanged. A handle whose session is already gone does no harm: disconnect just
    // returns false.
    for (const auto &connection : std::as_const(m_sessionConnections))
        disconnect(connection);
    m_sessionConnections.clear();
    for (const auto &session : m_app.sessions()) {
        ChatSession *s = session.get();
        // The summary is built from a session's usage, title, model and repository name, so a
        // change of these makes the shown figures or texts stale.
        for (auto signal : {&ChatSession::usageChanged, &ChatSession::titleChanged, &ChatSession::modelIDChanged,
                            &ChatSession::repoChanged})
            m_sessionConnections << connect(s, signal, this, &UsageSettings::scheduleRefresh);
    }
}

void UsageSettings::scheduleRefresh()
{
    if (m_refreshPending)
        return;
    m_refreshPending = true;
    // A zero timer fires once control is back in the event loop, so ten signals in a row cost one
    // refresh. With `this` as context, the call is dropped if the tab is destroyed first.
    QTimer::singleShot(0, this, [this] {
        // Cleared before the work starts, so a change signalled during the refresh schedules
        // another one instead of being lost.
        m_refreshPending = false;
        refresh();
    });
}

void UsageSettings::refresh()
{
    m_summary = UsageSummary::of(m_app);
    m_totalTokens->setText(QLocale().toString(m_summary.totalTokens));
    m_spend->setText(approximately(m_summary.estimatedSpend));

    // The old row widgets are deleted here, so nothing may hold on to one across a refresh.
    m_byModel->clearRows();
    if (m_summary.models.isEmpty()) {
        auto *empty = new ThemedLabel(QStringLiteral("No usage yet — run a session and it shows up here."),
                                      ColorRole::textSecondary, Fonts::style(TextStyle::body));
        empty->setWordWrap(true);
        m_byModel->addWidget(empty);
    }
    for (const UsageSummary::ModelRow &row : std::as_const(m_summary.models))
        m_byModel->addWidget(modelRow(row));

    // With no session to list, nothing is added below and the box stays hidden, leaving the header
    // and the footer.
    m_topSessions->clearRows();
    for (const UsageSummary::SessionRow &row : std::as_const(m_summary.topSessions)) {
        auto *value = new ThemedLabel(approximately(row.cost), ColorRole::textSecondary, Fonts::style(TextStyle::body));
        value->setFont(Fonts::monospacedDigits(Fonts::style(TextStyle::body)));
        m_topSessions->addLabelledRow(sessionLabel(row), value);
    }
    // A hidden tab asks for no prices; showEvent makes up for it when the tab appears. This comes
    // last because loadPrices walks the new summary.
    if (isVisible())
        loadPrices();
}

void UsageSettings::loadPrices()
{
    // Each model's price is asked for once per showing of the tab.
    for (const UsageSummary::ModelRow &row : std::as_const(m_summary.models)) {
        if (m_pricesAsked.contains(row.usage.id))
            continue;
        // pricingChanged leads back here through a refresh, and this mark keeps that from asking
        // for the same model endlessly. The refresh is deferred, so a signal emitted straight from
        // loadPricing does not replace the list under this loop.
        m_pricesAsked.insert(row.usage.id);
        m_app.loadPricing(row.usage.id);
    }
}

void UsageSettings::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Forgetting the earlier requests lets each showing ask again, also for a price that never
    // arrived.
    m_pricesAsked.clear();
    loadPrices();
}

} // namespace quelvar
