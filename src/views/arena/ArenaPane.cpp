/*
 * Lays out one competitor as a column and keeps its figures in step with the session. Signals from
 * the session and the app model lead to small refresh methods that reread the present state and
 * redraw their part. The diff takes a longer path: a key made of the running flag, the
 * changed-file count and the baseline tells when to load, the load runs on a worker queue, and a
 * generation number picks the result that is applied. An applied result feeds the footer's count
 * and the review sheet, if one is open.
 */
#include "views/arena/ArenaPane.h"

#include "core/BlockingWork.h"
#include "core/Clock.h"
#include "core/DiffParser.h"
#include "core/ModelCatalog.h"
#include "core/ShortModelName.h"
#include "core/Timestamp.h"
#include "services/git/GitService.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Metrics.h"
#include "theme/Symbols.h"
#include "views/arena/ArenaModelPicker.h"
#include "views/components/Divider.h"
#include "views/components/RoleFill.h"
#include "views/components/StatusDot.h"
#include "views/sheets/DiffContainer.h"
#include "views/chat/QuestionStrip.h"
#include "views/sheets/Sheet.h"
#include "views/shell/Controls.h"
#include "views/shell/SymbolLabel.h"
#include "views/transcript/ConversationView.h"
#include "views/shell/ThemedLabel.h"
#include "views/transcript/Spinner.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int symbolSize = 11;
constexpr int symbolSpacing = 4;

QFont caption2(bool semibold = false)
{
    return Fonts::style(TextStyle::caption2, semibold ? QFont::DemiBold : QFont::Normal);
}

// A footer figure: `symbol` before a caption in the secondary text colour.
SymbolLabel *figure(const QString &symbol, const QFont &font, QWidget *parent)
{
    auto *label = new SymbolLabel(font, symbolSize, symbolSpacing, parent);
    label->set(QString(), symbol, ColorRole::textSecondary);
    return label;
}

// The pane's header: the status dot, then the model picker with its name 8
// from the dot. The dot's widget is wider than the dot (its ring grows past
// it), and the picker's name sits inside the picker's own padding, so the
// two are placed by hand: the picker over the room the ring takes.
class PaneHeader final : public RoleFill {
public:
    static constexpr int paddingH = 12;
    static constexpr int paddingV = 9;
    static constexpr int spacing = 8;

    PaneHeader(StatusDot *dot, ArenaModelPicker *picker, QWidget *parent)
        : RoleFill(ColorRole::surface, parent), m_dot(dot), m_picker(picker)
    {
        setObjectName(QStringLiteral("arena.pane-header"));
        m_dot->setParent(this);
        m_picker->setParent(this);
        // The ring lies over the picker's padding and lets clicks through.
        m_dot->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_dot->raise();
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override
    {
        const int height = std::max(m_dot->sizeHint().height(), m_picker->sizeHint().height());
        return {pickerLeft() + m_picker->sizeHint().width() + paddingH, height + 2 * paddingV};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // No layout manages the two children, so Qt posts a child's changed size hint to this widget
    // as a LayoutRequest. The children are placed anew, and the header's own hint, which depends
    // on the picker's width, is passed up to the pane's column.
    bool event(QEvent *event) override
    {
        // The picker's name changed its size.
        if (event->type() == QEvent::LayoutRequest) {
            place();
            updateGeometry();
        }
        return RoleFill::event(event);
    }
    void resizeEvent(QResizeEvent *event) override
    {
        RoleFill::resizeEvent(event);
        place();
    }

private:
    // Works back from where the name must start: the padding, the dot and the gap, less the name's
    // inset in the picker. With a dot of 8 and a name 6 into the picker, the picker starts at 12 +
    // 8 + 8 - 6 = 22 and the name at 28.
    int pickerLeft() const
    {
        return paddingH + qRound(Metrics::statusDotDiameter) + spacing - m_picker->nameLeft(m_picker->sizeHint());
    }
    void place()
    {
        const QSize dot = m_dot->sizeHint();
        const qreal centre = paddingH + Metrics::statusDotDiameter / 2;
        m_dot->setGeometry(QRect(QPoint(qRound(centre - dot.width() / 2.0), (height() - dot.height()) / 2), dot));
        const QSize picker = m_picker->sizeHint();
        m_picker->setGeometry(QRect(QPoint(pickerLeft(), (height() - picker.height()) / 2), picker));
    }

    StatusDot *m_dot;
    ArenaModelPicker *m_picker;
};

} // namespace

// ---- ArenaPane

struct ArenaPane::Loaded {
    QString text;
    bool ok = true;
    QString error;
    int files = 0;
};

ArenaPane::ArenaPane(std::shared_ptr<ChatSession> session, AppModel &app, std::optional<QString> baseline,
                     ArenaMode mode, QWidget *parent, Clock *clock)
    : QWidget(parent), m_session(std::move(session)), m_app(app), m_clock(clock ? clock : Clock::current()),
      m_baseline(std::move(baseline)), m_mode(mode)
{
    setObjectName(QStringLiteral("arena.pane"));
    ChatSession *s = m_session.get();

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_dot = new StatusDot(ColorRole::success, false);
    m_picker = new ArenaModelPicker(m_session, m_app);
    column->addWidget(new PaneHeader(m_dot, m_picker, this));
    column->addWidget(new Divider(this));

    m_conversation = new ConversationView(s, &m_app, this, m_clock);
    column->addWidget(m_conversation, 1);
    // The competitor's questions are answered here: an arena turn that asks
    // would otherwise wait for ever.
    column->addWidget(new QuestionStrip(s, this));
    column->addWidget(new Divider(this));

    m_footer = new RoleFill(ColorRole::surface, this);
    m_footer->setObjectName(QStringLiteral("arena.pane-footer"));
    auto *footerRow = new QHBoxLayout(m_footer);
    footerRow->setContentsMargins(12, 7, 12, 7);
    footerRow->setSpacing(10);

    // The read-only mark, the preparing row and the changed count share one place in the footer;
    // refreshWorkspace shows one of them at a time.
    m_readOnly = figure(QStringLiteral("lock.fill"), caption2(), m_footer);
    m_readOnly->setText(QStringLiteral("Read only"));
    m_readOnly->setObjectName(QStringLiteral("arena.read-only"));
    m_readOnly->setAccessibleName(QStringLiteral("Read only"));
    footerRow->addWidget(m_readOnly);

    m_preparing = new QWidget(m_footer);
    m_preparing->setObjectName(QStringLiteral("arena.preparing-worktree"));
    auto *preparingRow = new QHBoxLayout(m_preparing);
    preparingRow->setContentsMargins(0, 0, 0, 0);
    preparingRow->setSpacing(5);
    preparingRow->addWidget(new Spinner(10, m_preparing));
    preparingRow->addWidget(new ThemedLabel(QStringLiteral("Creating isolated worktree"), ColorRole::textSecondary,
                                            caption2(), m_preparing));
    footerRow->addWidget(m_preparing);

    m_changed = figure(QStringLiteral("doc.badge.ellipsis"), caption2(), m_footer);
    m_changed->setObjectName(QStringLiteral("arena.changed-files"));
    footerRow->addWidget(m_changed);

    m_tokens = figure(QStringLiteral("circle.dotted"), caption2(), m_footer);
    m_tokens->setObjectName(QStringLiteral("arena.tokens"));
    footerRow->addWidget(m_tokens);
    m_cost = new ThemedLabel(QString(), ColorRole::textSecondary, Fonts::monospacedDigits(caption2(true)), m_footer);
    m_cost->setObjectName(QStringLiteral("arena.cost"));
    footerRow->addWidget(m_cost);

    // Digits of one width, as the text is rewritten every tenth of a second while the competitor
    // runs and would otherwise jitter.
    m_responseTime = figure(QStringLiteral("stopwatch"), Fonts::monospacedDigits(caption2(true)), m_footer);
    m_responseTime->setObjectName(QStringLiteral("arena.response-time"));
    footerRow->addWidget(m_responseTime);
    footerRow->addStretch(1);

    m_reviewButton = new QToolButton(m_footer);
    m_reviewButton->setObjectName(QStringLiteral("arena.review-changes"));
    m_reviewButton->setAutoRaise(true);
    m_reviewButton->setIcon(Symbols::tintedIcon(QStringLiteral("doc.text.magnifyingglass"), 14,
                                                ColorRole::textSecondary));
    m_reviewButton->setIconSize(QSize(14, 14));
    m_reviewButton->setToolTip(QStringLiteral("Review this model's complete diff"));
    m_reviewButton->setAccessibleName(QStringLiteral("Review this model's complete diff"));
    connect(m_reviewButton, &QToolButton::clicked, this, &ArenaPane::review);
    footerRow->addWidget(m_reviewButton);

    m_useButton = new QPushButton(m_footer);
    m_useButton->setObjectName(QStringLiteral("arena.use-result"));
    m_useButton->setAccessibleName(QStringLiteral("Use this result"));
    makeProminent(m_useButton);
    m_useButton->setFont(Fonts::style(TextStyle::caption));
    m_useButton->setIconSize(QSize(12, 12));
    auto *useRow = new QHBoxLayout(m_useButton);
    useRow->setContentsMargins(0, 0, 0, 0);
    m_useSpinner = new Spinner(10, m_useButton);
    useRow->addWidget(m_useSpinner, 0, Qt::AlignCenter);
    // The callback is looked up at the click, since it is set after construction and calling an
    // empty std::function would throw.
    connect(m_useButton, &QPushButton::clicked, this, [this] {
        if (m_onChoose)
            m_onChoose();
    });
    footerRow->addWidget(m_useButton);
    column->addWidget(m_footer);

    connect(s, &ChatSession::statusChanged, this, [this] {
        refreshHeader();
        refreshResponseTime();
        scheduleTick();
        reloadIfKeyChanged();
    });
    connect(s, &ChatSession::changedFileCountChanged, this, &ArenaPane::reloadIfKeyChanged);
    connect(s, &ChatSession::workspacePreparationInProgressChanged, this, [this] {
        refreshWorkspace();
        refreshButtons();
    });
    connect(s, &ChatSession::usageChanged, this, &ArenaPane::refreshTokens);
    connect(s, &ChatSession::lastTurnDurationChanged, this, &ArenaPane::refreshResponseTime);
    connect(s, &ChatSession::modelIDChanged, this, [this] {
        requestPrice();
        refreshTokens();
        if (m_reviewContainer && m_reviewSheet)
            m_reviewSheet->setWindowTitle(shortModelName(m_session->modelID()) + QStringLiteral(" result"));
    });
    connect(&m_app, &AppModel::pricingChanged, this, &ArenaPane::refreshTokens);

    // Signals tell of later changes, so the present state is drawn here, and a session that is
    // already running gets its tick. The last call loads the diff in any case: m_key is still
    // empty, while a key holds at least its two dashes, as in false-0-.
    refreshHeader();
    refreshWorkspace();
    refreshTokens();
    refreshResponseTime();
    refreshButtons();
    scheduleTick();
    requestPrice();
    reloadIfKeyChanged();
}

// The tick's callback captures this pane, so it is cancelled first. The review sheet belongs to
// the window and would outlive the pane; its onClosed is dropped before dismissing, so that
// closing it does not call back during destruction.
ArenaPane::~ArenaPane()
{
    if (m_tick)
        m_clock->cancel(*m_tick);
    if (m_reviewSheet) {
        m_reviewSheet->onClosed = nullptr;
        m_reviewSheet->dismiss();
    }
}

// The baseline enables the review button and is part of the reload key, so both are brought up to
// date. An unchanged value returns early, which lets the arena sheet pass it on each update
// without starting a load.
void ArenaPane::setBaseline(std::optional<QString> baseline)
{
    if (m_baseline == baseline)
        return;
    m_baseline = std::move(baseline);
    refreshButtons();
    reloadIfKeyChanged();
}

void ArenaPane::setMode(ArenaMode mode)
{
    if (m_mode == mode)
        return;
    m_mode = mode;
    refreshWorkspace();
    refreshButtons();
}

void ArenaPane::setCanChoose(bool canChoose)
{
    m_canChoose = canChoose;
    refreshButtons();
}

void ArenaPane::setChoosing(bool choosing)
{
    m_choosing = choosing;
    refreshButtons();
}

// Read-only mode goes first: it uses no worktree, so neither preparation nor a changed count is
// shown.
QWidget *ArenaPane::workspaceItem() const
{
    if (m_mode == ArenaMode::readOnly)
        return m_readOnly;
    return m_session->workspacePreparationInProgress() ? m_preparing : static_cast<QWidget *>(m_changed);
}

// ---- the result diff

QString ArenaPane::reloadKey() const
{
    // A running competitor with 3 changed files against abc gives true-3-abc; when its turn ends
    // this becomes false-3-abc, which differs even though the count does not. Going from one
    // stopped status to another leaves the key alone. The baseline is filled in last, so nothing
    // in it is taken for a placeholder.
    return QStringLiteral("%1-%2-%3")
        .arg(m_session->status() == SessionStatus::running ? QStringLiteral("true") : QStringLiteral("false"))
        .arg(m_session->changedFileCount())
        .arg(m_baseline.value_or(QString()));
}

// The key is stored before the load starts, so a burst of signals about the same state starts one
// load, not several.
void ArenaPane::reloadIfKeyChanged()
{
    const QString key = reloadKey();
    if (key == m_key)
        return;
    m_key = key;
    reloadResultDiff();
}

void ArenaPane::reloadResultDiff()
{
    // Each reload supersedes the ones before it: only the newest applies.
    const quint64 generation = ++m_generation;
    // With no commit to compare against, the result is empty at once. The generation has already
    // moved on, so a load still under way cannot bring the old diff back.
    if (!m_baseline) {
        m_resultDiff.clear();
        m_diffError.reset();
        m_changedFiles = 0;
        // Only a superseded reload could have left this set.
        m_loadingDiff = false;
        refreshWorkspace();
        pushToSheet();
        emit resultDiffChanged();
        return;
    }
    m_loadingDiff = true;
    pushToSheet();
    runReload(this, generation, m_session->workingURL().toLocalFile(), *m_baseline);
}

// Static, with a guarded pointer in place of `this`: the pane can be deleted while the coroutine
// waits, so its members are touched after the check that follows the wait. The parameters are
// copies for the same reason. Running Git and parsing the diff both happen on the worker queue,
// which keeps a large diff from blocking the interface.
QCoro::Task<> ArenaPane::runReload(QPointer<ArenaPane> self, quint64 generation, QString folder, QString baseline)
{
    auto job = [folder, baseline] {
        const GitService::DiffText diff = GitService::loadFullDiff(folder, baseline);
        Loaded loaded{diff.text, diff.ok, diff.error, 0};
        loaded.files = int(DiffParser::parse(diff.text).size());
        return loaded;
    };
    const std::optional<Loaded> result =
        co_await BlockingWork::run(BlockingWork::utilityQueue(), self.data(), std::move(job));
    // A pane that went away, or a newer reload, leaves this result unused.
    if (!result || !self || self->m_generation != generation)
        co_return;
    self->m_resultDiff = result->text;
    // A failed load is applied as well, with its error kept for the sheet; a successful one clears
    // the error of the load before.
    self->m_diffError = result->ok ? std::nullopt : std::optional<QString>(result->error);
    self->m_changedFiles = result->files;
    self->m_loadingDiff = false;
    self->refreshWorkspace();
    self->pushToSheet();
    emit self->resultDiffChanged();
}

bool ArenaPane::showDiff() const
{
    return m_reviewSheet && !m_reviewSheet->isDismissed();
}

// A sheet that is already open is kept and merely loaded again. The reload at the end goes around
// the key: editing the same three files once more leaves the count at 3, so the key would see no
// change.
void ArenaPane::review()
{
    if (!showDiff()) {
        const QString title = shortModelName(m_session->modelID()) + QStringLiteral(" result");
        auto *sheet = new Sheet(QSize(reviewWidth, reviewHeight), window());
        sheet->setObjectName(QStringLiteral("arena.review-sheet"));
        sheet->setWindowTitle(title);
        auto *row = new QHBoxLayout(sheet);
        row->setContentsMargins(0, 0, 0, 0);
        auto *container = new DiffContainer(title, m_loadingDiff, m_resultDiff, [sheet] { sheet->dismiss(); }, sheet);
        container->setFixedSize(DiffContainer::width, DiffContainer::height);
        row->addWidget(container, 0, Qt::AlignCenter);
        QPointer<ArenaPane> self(this);
        sheet->onClosed = [self] {
            if (self)
                self->m_reviewContainer = nullptr;
        };
        m_reviewSheet = sheet;
        m_reviewContainer = container;
        // The container was built without the error, so this hands it over before the sheet opens.
        pushToSheet();
        sheet->open();
    }
    reloadResultDiff();
}

void ArenaPane::pushToSheet()
{
    if (m_reviewContainer && m_reviewSheet && !m_reviewSheet->isDismissed())
        m_reviewContainer->setState(m_loadingDiff, m_resultDiff, m_diffError);
}

// ---- header and footer

void ArenaPane::refreshHeader()
{
    const SessionStatus status = m_session->status();
    const bool running = status == SessionStatus::running;
    m_dot->setColor(running ? ColorRole::accent : status == SessionStatus::failed ? ColorRole::danger
                                                                                   : ColorRole::success);
    m_dot->setActive(running);
}

void ArenaPane::refreshWorkspace()
{
    QWidget *shown = workspaceItem();
    m_readOnly->setVisible(shown == m_readOnly);
    m_preparing->setVisible(shown == m_preparing);
    m_changed->setVisible(shown == m_changed);
    m_changed->setText(QStringLiteral("%1 changed").arg(m_changedFiles));
    m_changed->setAccessibleName(m_changed->text());
}

// The cost hangs on the total: without a countable total both labels are hidden and no estimate is
// asked for. A total of 1 reads 1 token; 1234 reads 1,234 tokens in an English locale.
void ArenaPane::refreshTokens()
{
    const std::optional<TokenUsage> &usage = m_session->usage();
    const std::optional<qint64> total = usage ? AppModel::countedTotal(*usage) : std::nullopt;
    m_tokens->setVisible(total.has_value());
    if (total) {
        m_tokens->setText(QLocale().toString(*total) +
                          (*total == 1 ? QStringLiteral(" token") : QStringLiteral(" tokens")));
        m_tokens->setAccessibleName(m_tokens->text());
    }
    const std::optional<double> cost = total ? m_app.estimatedCost(*m_session) : std::nullopt;
    m_cost->setVisible(cost.has_value());
    m_cost->setText(cost ? formattedUSD(*cost) : QString());
}

// A session without a duration reads 0.0 s, and a negative one, as after the clock was set back,
// is raised to the same. A duration of 12.34 reads 12.3 s.
void ArenaPane::refreshResponseTime()
{
    const bool running = m_session->status() == SessionStatus::running;
    const double seconds =
        std::max(0.0, m_session->responseDuration(Timestamp::fromDateTime(m_clock->now())).value_or(0.0));
    const QString text = QString::asprintf("%.1f s", seconds);
    m_responseTime->setText(text);
    m_responseTime->setColor(running ? ColorRole::accent : ColorRole::textSecondary);
    m_responseTime->setAccessibleName(running ? QStringLiteral("Response time, running")
                                              : QStringLiteral("Response time"));
    m_responseTime->setAccessibleDescription(text);
}

// A tick fires once and arms the next, 100 ms apart, to match the one decimal shown. A pending
// m_tick makes a further call return, so repeated status signals do not start a second chain.
void ArenaPane::scheduleTick()
{
    // The time changes only while the competitor runs; only its label is
    // redrawn on the tick.
    if (m_session->status() != SessionStatus::running) {
        if (m_tick)
            m_clock->cancel(*m_tick);
        m_tick.reset();
        return;
    }
    if (m_tick)
        return;
    m_tick = m_clock->schedule(Clock::Duration(tickMs), this, [this] {
        // Cleared before scheduleTick, which would otherwise take the fired tick for a pending one
        // and stop the chain. If the competitor has stopped, that call arms no further tick.
        m_tick.reset();
        refreshResponseTime();
        scheduleTick();
    });
}

// Both buttons belong to isolated worktrees, since a read-only answer leaves nothing to merge.
// Reviewing needs a baseline and a workspace that is no longer being prepared; choosing depends on
// what setCanChoose was given.
void ArenaPane::refreshButtons()
{
    const bool isolated = m_mode == ArenaMode::isolatedWorktrees;
    m_reviewButton->setVisible(isolated);
    m_useButton->setVisible(isolated);
    m_reviewButton->setEnabled(m_baseline.has_value() && !m_session->workspacePreparationInProgress());
    m_useButton->setEnabled(m_canChoose);
    if (m_choosing) {
        const QSize size = m_useButton->sizeHint();
        m_useButton->setMinimumSize(size);
        m_useButton->setText(QString());
        m_useButton->setIcon(QIcon());
        m_useSpinner->show();
    } else {
        m_useButton->setMinimumSize(0, 0);
        m_useButton->setText(QStringLiteral("Use this result"));
        // White on the accent fill, as the prominent button's text.
        m_useButton->setIcon(Symbols::tintedIcon(QStringLiteral("arrow.triangle.merge"), 12, QColor(Qt::white)));
        m_useSpinner->hide();
    }
}

void ArenaPane::requestPrice()
{
    m_app.loadPricing(m_session->modelID());
}

void ArenaPane::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Theme::color(ColorRole::canvas));
}

} // namespace quelvar
