/*
 * Builds the token-usage panel from session and application state and keeps it current. Change
 * signals from both lead to rebuild(), which throws away the whole content widget and lays out a
 * new one, so no row is updated in place. The wait for prices runs beside that, and a generation
 * counter tells a resumed wait whether it is still the current one. The wait delivers no prices
 * itself: they reach the panel through pricingChanged and another rebuild.
 */
#include "views/chat/ContextDetailView.h"

#include "core/ModelCatalog.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "views/chat/ContextMeter.h"
#include "views/components/Divider.h"
#include "views/shell/ThemedLabel.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int sectionSpacing = 12;
constexpr int contextSpacing = 7;
constexpr int rowSpacing = 6;
constexpr int barHeight = 4;

// A thin bar filled to a fraction in a tint.
class FractionBar final : public QWidget {
public:
    // The fraction is not clamped here. rebuild() passes one that ContextMeterReading::of has
    // capped at 1.0, so the fill stays inside the track.
    FractionBar(double fraction, ThemeColor tint, QWidget *parent) : QWidget(parent), m_fraction(fraction), m_tint(tint)
    {
        setObjectName(QStringLiteral("token-usage.bar"));
        setFixedHeight(barHeight);
    }
    double fraction() const { return m_fraction; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const qreal r = height() / 2.0;
        p.setBrush(Theme::color(ColorRole::surfaceInset));
        p.drawRoundedRect(QRectF(rect()), r, r);
        p.setBrush(m_tint.resolve());
        // The panel leaves 280 - 2 * 14 = 252 pixels between its insets, so a fraction of 0.5
        // fills 126 of them.
        p.drawRoundedRect(QRectF(0, 0, width() * m_fraction, height()), r, r);
    }

private:
    double m_fraction;
    ThemeColor m_tint;
};

ThemedLabel *label(const QString &text, const QFont &font, ThemeColor color, QWidget *parent)
{
    auto *l = new ThemedLabel(text, color, font, parent);
    // Plain text keeps a value that looks like markup from being shown as rich text.
    l->setTextFormat(Qt::PlainText);
    return l;
}

// A label on the left and a value on the right.
QHBoxLayout *pair(QWidget *left, QWidget *right)
{
    // The row has no parent until the caller adds it to another layout, so each result must be
    // added to one.
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(left);
    row->addStretch(1);
    row->addWidget(right);
    return row;
}

} // namespace

ContextDetailView::ContextDetailView(AppModel &app, ChatSession &session, QWidget *parent)
    : QWidget(parent), m_app(app), m_session(session)
{
    setObjectName(QStringLiteral("token-usage.detail"));
    setAccessibleName(QStringLiteral("Token usage"));
    setFixedWidth(panelWidth);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    // The loop deduces a single pointer type, so only signals with the same signature fit in this
    // list.
    for (auto signal : {&ChatSession::contextUsageChanged, &ChatSession::usageChanged,
                        &ChatSession::reportedContextWindowChanged, &ChatSession::advertisedContextWindowChanged,
                        &ChatSession::compactionTriggerChanged})
        connect(&m_session, signal, this, &ContextDetailView::rebuild);
    // A model change also needs a new price wait. A hidden panel only rebuilds, because
    // showEvent() starts the wait for whichever model is current by then.
    connect(&m_session, &ChatSession::modelIDChanged, this, [this] {
        rebuild();
        if (isVisible())
            loadPrices();
    });
    for (auto signal : {&AppModel::sessionBudgetChanged, &AppModel::pricingChanged})
        connect(&m_app, signal, this, &ContextDetailView::rebuild);
    // m_layout must exist by now, since rebuild() adds the content to it.
    rebuild();
}

void ContextDetailView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    loadPrices();
}

void ContextDetailView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    cancelPriceLoad();
}

void ContextDetailView::loadPrices()
{
    // A new generation cancels the task of an earlier model.
    const quint64 generation = ++m_priceGeneration;
    // Set before the coroutine is called: it runs at once up to its first suspension, and if
    // nothing suspends it, it also reaches its own reset. Setting this afterwards would make a
    // finished wait look as if it were still under way.
    m_priceLoad = m_session.modelID();
    awaitPrices(generation, m_session.modelID());
}

void ContextDetailView::cancelPriceLoad()
{
    // Raising the counter is the whole cancellation: a wait started as generation 3 finds 4 when
    // it resumes and returns without touching m_priceLoad.
    ++m_priceGeneration;
    m_priceLoad.reset();
}

// modelID is taken by value so that it lives in the coroutine's frame; a reference could dangle
// once the caller has returned.
QCoro::Task<> ContextDetailView::awaitPrices(quint64 generation, QString modelID)
{
    // The application fetches once per model and publishes the prices; the
    // panel shows them through pricingChanged. The fetch is the
    // application's and may serve other askers, so a cancelled task stops
    // waiting without stopping it.
    const QPointer<ContextDetailView> self(this);
    co_await m_app.loadPricing(std::move(modelID));
    // The pointer is tested first because the panel may have been destroyed during the wait, and
    // m_priceGeneration is its member. The generation test protects a newer wait: if model A waits
    // as 1 and model B as 2, A ending late must not clear B's entry.
    if (!self || generation != m_priceGeneration)
        co_return;
    m_priceLoad.reset();
}

QString ContextDetailView::contextValue() const
{
    // The reported window goes before the advertised one, in the same order as in
    // ContextMeterReading::of, so the panel and the meter measure against the same window. Only a
    // missing value falls through; a reported 0 is kept.
    std::optional<qint64> window = m_session.reportedContextWindow();
    if (!window)
        window = m_session.advertisedContextWindow();
    if (!window)
        return QString();
    const std::optional<qint64> used =
        m_session.contextUsage() ? AppModel::countedTotal(*m_session.contextUsage()) : std::nullopt;
    const QString windowText = ContextMeterReading::compact(*window);
    // 45000 used tokens in a window of 128000 read "45K / 128K". Without a counted total, or with
    // a window below 1, a dash takes the place of the used part.
    if (used && *window >= 1)
        return ContextMeterReading::compact(*used) + QStringLiteral(" / ") + windowText;
    return QStringLiteral("\u2014 / ") + windowText;
}

QString ContextDetailView::contextHelp() const
{
    // Compaction is tested first, so its text shows whether or not there is context usage.
    if (m_session.compactionTrigger())
        return QStringLiteral("Compaction is replacing older history with a concise summary.");
    if (!m_session.contextUsage())
        return QStringLiteral("Refreshes on the next model request, including after compaction.");
    return QStringLiteral("Live usage from Codex's most recent inference in this thread.");
}

QString ContextDetailView::priceLine() const
{
    // No entry for the model gives an empty string, which rebuild() takes as the sign to leave the
    // line out.
    const auto prices = m_app.pricing().constFind(m_session.modelID());
    if (prices == m_app.pricing().cend())
        return QString();
    return ModelPricing::dollars(prices->inputPerMillion) + QStringLiteral(" in \u00B7 ")
        + ModelPricing::dollars(prices->outputPerMillion) + QStringLiteral(" out per 1M tokens");
}

void ContextDetailView::rebuild()
{
    // Deleting the content widget deletes its labels, bars and layouts with it and takes it out of
    // m_layout. Pointers to any of them do not survive a rebuild. On the first call the pointer is
    // null and the delete does nothing.
    delete m_content;
    m_content = new QWidget(this);
    auto *column = new QVBoxLayout(m_content);
    column->setContentsMargins(inset, inset, inset, inset);
    column->setSpacing(sectionSpacing);
    const QFont caption = Fonts::style(TextStyle::caption);
    const QFont captionBold = Fonts::style(TextStyle::caption, QFont::DemiBold);
    const QFont caption2 = Fonts::style(TextStyle::caption2);

    column->addWidget(label(QStringLiteral("Token usage"), Fonts::style(TextStyle::body, QFont::DemiBold),
                            ColorRole::textPrimary, m_content));

    auto *context = new QVBoxLayout;
    context->setSpacing(contextSpacing);
    const QString value = contextValue();
    // The leading dash from contextValue() marks a missing reading and gets the regular weight; a
    // real reading gets the medium one.
    auto *valueLabel = label(value, value.startsWith(u'\u2014') ? caption : Fonts::style(TextStyle::caption, QFont::Medium),
                             ColorRole::textPrimary, m_content);
    valueLabel->setObjectName(QStringLiteral("token-usage.context"));
    context->addLayout(pair(label(QStringLiteral("Current model context"), captionBold, ColorRole::textPrimary, m_content),
                            valueLabel));
    const ContextMeterReading reading = ContextMeterReading::of(m_app, m_session);
    if (reading.contextFraction) {
        const double fraction = *reading.contextFraction;
        // The limit is inclusive: 102400 of 128000 tokens is 0.8 and already shows the warning
        // colour. ContextMeterReading::tint() uses the same limit, so change both together.
        context->addWidget(new FractionBar(fraction, fraction >= 0.8 ? ColorRole::warning : ColorRole::accent, m_content));
    }
    auto *help = label(contextHelp(), caption2, ColorRole::textTertiary, m_content);
    help->setObjectName(QStringLiteral("token-usage.help"));
    help->setWordWrap(true);
    context->addWidget(help);
    column->addLayout(context);

    column->addWidget(new Divider(m_content));
    column->addWidget(label(QStringLiteral("Cumulative session usage"), captionBold, ColorRole::textPrimary, m_content));
    if (const std::optional<TokenUsage> &usage = m_session.usage()) {
        auto *rows = new QVBoxLayout;
        rows->setSpacing(rowSpacing);
        // The row's caption is also the end of the value label's object name, as in
        // "token-usage.row.Input", so a new caption renames the label too.
        auto addRow = [&](const QString &name, qint64 n, bool bold, bool dim) {
            auto *number = label(QLocale().toString(n), Fonts::style(TextStyle::caption, bold ? QFont::DemiBold : QFont::Normal),
                                 dim ? ColorRole::textTertiary : ColorRole::textPrimary, m_content);
            number->setObjectName(QStringLiteral("token-usage.row.") + name);
            rows->addLayout(pair(label(name, caption, dim ? ColorRole::textTertiary : ColorRole::textSecondary, m_content),
                                 number));
        };
        if (usage->inputTokens)
            addRow(QStringLiteral("Input"), *usage->inputTokens, false, false);
        // Input and output rows appear whenever a count exists, even 0, while a cached count of 0
        // is left out.
        if (usage->cachedInputTokens && *usage->cachedInputTokens >= 1)
            addRow(QStringLiteral("\u00B7 cached"), *usage->cachedInputTokens, false, true);
        if (usage->outputTokens)
            addRow(QStringLiteral("Output"), *usage->outputTokens, false, false);
        if (const std::optional<qint64> total = AppModel::countedTotal(*usage))
            addRow(QStringLiteral("Total"), *total, true, false);
        column->addLayout(rows);
    }

    // Budget and prices sit inside this block, so without an estimated cost neither is shown.
    if (const std::optional<double> cost = m_app.estimatedCost(m_session)) {
        column->addWidget(new Divider(m_content));
        auto *costLabel = label(formattedUSD(*cost), Fonts::style(TextStyle::callout, QFont::DemiBold),
                                ColorRole::textPrimary, m_content);
        costLabel->setObjectName(QStringLiteral("token-usage.cost"));
        column->addLayout(pair(label(QStringLiteral("Estimated cost"), caption, ColorRole::textSecondary, m_content),
                               costLabel));
        const double budget = m_app.sessionBudget();
        // A budget of 0 or less counts as none. The comparison below is strict: with a budget of
        // 5.00, a cost of 5.00 keeps the normal colour and 5.01 turns the budget figure to danger.
        if (budget > 0) {
            auto *budgetLabel = label(formattedUSD(budget), Fonts::style(TextStyle::caption, QFont::Medium),
                                      *cost > budget ? ColorRole::danger : ColorRole::textPrimary, m_content);
            budgetLabel->setObjectName(QStringLiteral("token-usage.budget"));
            column->addLayout(pair(label(QStringLiteral("Session budget"), caption, ColorRole::textSecondary, m_content),
                                   budgetLabel));
        }
        if (const QString prices = priceLine(); !prices.isEmpty()) {
            auto *line = label(prices, caption2, ColorRole::textTertiary, m_content);
            line->setObjectName(QStringLiteral("token-usage.prices"));
            column->addWidget(line);
        }
    }
    auto *footnote = label(QStringLiteral("Current context follows Codex's latest model call. Session totals remain "
                                          "cumulative for cost reporting."),
                           caption2, ColorRole::textTertiary, m_content);
    footnote->setWordWrap(true);
    column->addWidget(footnote);
    m_layout->addWidget(m_content);
    // The number of rows may have changed, and with it the height, so the parent's layout has to
    // ask for the size hint again.
    updateGeometry();
}

int ContextDetailView::heightForWidth(int) const
{
    // The argument is ignored because the constructor fixes the width. The wrapped labels make the
    // height depend on that width, so the layout is asked for it.
    return m_layout->heightForWidth(panelWidth);
}

QSize ContextDetailView::sizeHint() const
{
    return {panelWidth, heightForWidth(panelWidth)};
}

} // namespace quelvar
