#include "views/transcript/ConversationView.h"

#include "state/ChatSession.h"
#include "state/SubagentRun.h"
#include "theme/Fonts.h"
#include "theme/Motion.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/components/ProseView.h"
#include "views/shell/ThemedLabel.h"
#include "views/transcript/DisclosureHeader.h"
#include "views/transcript/SourceReferenceSheet.h"
#include "views/transcript/ThinkingIndicator.h"
#include "views/transcript/TurnView.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLayout>

#include <limits>
#include <utility>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace quelvar {

namespace {

constexpr int estimatedRowHeight = 160;
// How deep widgets nest inside a row, at most.
constexpr int maxRowNesting = 10;
constexpr int placeholderMinHeight = 380;
constexpr int placeholderMargin = 40;
constexpr int placeholderTextWidth = 420;

// A drag selection started in the row: the row stays while it lasts, since
// its view receives the drag's moves.
bool holdsDrag(const QWidget *row)
{
    const QList<ProseView *> views = row->findChildren<ProseView *>();
    return std::any_of(views.begin(), views.end(), [](const ProseView *view) { return view->isDragging(); });
}

qsizetype entryCount(const Turn &turn)
{
    qsizetype count = turn.user ? 1 : 0;
    for (const TurnBlock &block : turn.blocks)
        count += block.entries.size();
    return count;
}

// The scroll content: the canvas colour under hand-placed rows.
class ColumnCanvas final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter p(this);
        p.fillRect(event->rect(), Theme::color(ColorRole::canvas));
    }
};

class SparklesBadge final : public QWidget {
public:
    explicit SparklesBadge(QWidget *parent) : QWidget(parent) { setFixedSize(64, 64); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::color(ColorRole::accent, 0.10));
        p.drawEllipse(rect());
        const QPixmap icon = Symbols::pixmap(QStringLiteral("sparkles"), 26, ColorRole::accent, devicePixelRatioF());
        p.drawPixmap(QRect((width() - 26) / 2, (height() - 26) / 2, 26, 26), icon);
    }
};

QWidget *makePlaceholder(const QString &repositoryName, QWidget *parent)
{
    auto *box = new QWidget(parent);
    box->setObjectName(QStringLiteral("placeholder"));
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(placeholderMargin, placeholderMargin, placeholderMargin, placeholderMargin);
    column->setSpacing(12);
    column->addStretch(1);
    column->addWidget(new SparklesBadge(box), 0, Qt::AlignHCenter);
    auto *title = new ThemedLabel(QStringLiteral("Work in ") + repositoryName, ColorRole::textPrimary,
                                  Fonts::system(Fonts::size(TextStyle::body) + 2, QFont::DemiBold), box);
    title->setAlignment(Qt::AlignHCenter);
    title->setWordWrap(true);
    // The column's whole width, the text centred in it: a label placed by
    // alignment gets its own guess of a width, and the height of one line
    // for a name that wraps.
    column->addWidget(title);
    auto *detail = new ThemedLabel(ConversationView::placeholderDetail, ColorRole::textSecondary,
                                   Fonts::style(TextStyle::callout), box);
    detail->setAlignment(Qt::AlignHCenter);
    detail->setWordWrap(true);
    detail->setMaximumWidth(placeholderTextWidth);
    // Centred by stretches rather than by alignment, so the layout gives the
    // wrapped text the width it may take and the height that width needs.
    auto *centred = new QHBoxLayout;
    centred->addStretch(1);
    centred->addWidget(detail, 10);
    centred->addStretch(1);
    column->addLayout(centred);
    column->addStretch(1);
    return box;
}

} // namespace

ConversationView::ConversationView(ChatSession *session, AppModel *app, QWidget *parent, Clock *clock)
    : QWidget(parent), m_clock(clock ? clock : Clock::current()), m_scroll(new QScrollArea(this)),
      m_canvas(new ColumnCanvas), m_pinTimer(new ClockTimer(this, m_clock)), m_buildTimer(new QTimer(this))
{
    // The next event-loop turn, after what is pending (a paint, a key).
    m_buildTimer->setSingleShot(true);
    m_buildTimer->setInterval(0);
    connect(m_buildTimer, &QTimer::timeout, this, &ConversationView::relayout);
    m_context.session = session;
    m_context.app = app;
    m_context.onCodeReference = [this](const QString &link) { return openCodeReference(link); };

    setAccessibleName(QStringLiteral("Transcript"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_scroll);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setWidgetResizable(false);
    m_scroll->setWidget(m_canvas);
    m_scroll->viewport()->installEventFilter(this);
    m_scroll->setFocusPolicy(Qt::NoFocus);

    QScrollBar *bar = m_scroll->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        const int previous = std::exchange(m_scrollValue, value);
        if (m_settingScroll)
            return;
        // A drop to the maximum is the range shrinking under the column,
        // not a move of the user's.
        const bool shrunk = value < previous && value == bar->maximum();
        onUserScroll(shrunk ? 0 : value - previous);
    });

    connect(session, &ChatSession::entriesChanged, this, &ConversationView::onEntriesChanged);
    connect(session, &ChatSession::statusChanged, this, &ConversationView::updateIndicator);
    connect(session, &ChatSession::turnPhaseChanged, this, &ConversationView::updateIndicator);
    connect(session, &ChatSession::compactionTriggerChanged, this, &ConversationView::updateIndicator);
    connect(m_pinTimer, &ClockTimer::timeout, this, &ConversationView::pin);

    m_entryCount = session->entries().size();
    m_streamLength = streamLength(session->entries());
    watchTail();
    updateIndicator();
    // The first layout waits for the column's size: on its first resize, or
    // on the next event-loop turn.
    scheduleRelayout();
}

ConversationView::~ConversationView()
{
    for (const auto &connection : m_tailConnections)
        disconnect(connection);
}

int ConversationView::proseWidthFor(int width)
{
    return width < maxColumnWidth ? std::max(width - 2 * sideMargin, 1) : maxColumnWidth - 2 * sideMargin;
}

std::optional<ConversationView::Indicator> ConversationView::indicatorFor(const ChatSession &session)
{
    if (const auto trigger = session.compactionTrigger()) {
        return Indicator{*trigger == CompactionTrigger::manual ? QStringLiteral("Compacting conversation…")
                                                               : QStringLiteral("Auto-compacting conversation…"),
                         true};
    }
    if (session.status() != SessionStatus::running || hasStreamingTail(session.entries())
        || waitsForUser(session.entries()))
        return std::nullopt;
    using Phase = ChatSession::TurnPhase;
    switch (session.turnPhase()) {
    case Phase::idle: return Indicator{QStringLiteral("Thinking…")};
    case Phase::preparingWorkspace: return Indicator{QStringLiteral("Securing workspace…")};
    case Phase::startingRuntime: return Indicator{QStringLiteral("Starting agent…")};
    case Phase::connecting: return Indicator{QStringLiteral("Connecting…")};
    case Phase::waitingForModel: return Indicator{QStringLiteral("Waiting for model…")};
    case Phase::responding: return Indicator{QStringLiteral("Responding…")};
    }
    return std::nullopt;
}

bool ConversationView::hasStreamingTail(const QList<TimelineEntry> &entries)
{
    if (entries.isEmpty())
        return false;
    const TimelineEntry &last = entries.last();
    if (const auto *text = last.as<AssistantEntry>())
        return text->isStreaming();
    if (const auto *text = last.as<ReasoningEntry>())
        return text->isStreaming();
    if (const auto *command = last.as<CommandEntry>())
        return command->isRunning();
    return false;
}

bool ConversationView::waitsForUser(const QList<TimelineEntry> &entries)
{
    for (qsizetype i = entries.size() - 1; i >= 0; --i) {
        if (entries[i].kind() == TimelineEntry::Kind::user)
            return false;
        if (const auto *approval = entries[i].as<ApprovalEntry>();
            approval && approval->resolution() == ApprovalEntry::Resolution::pending)
            return true;
    }
    return false;
}

qsizetype ConversationView::streamLength(const QList<TimelineEntry> &entries)
{
    if (entries.isEmpty())
        return 0;
    const TimelineEntry &last = entries.last();
    if (const auto *text = last.as<AssistantEntry>())
        return text->text().size();
    if (const auto *text = last.as<ReasoningEntry>())
        return text->text().size();
    if (const auto *command = last.as<CommandEntry>())
        return command->output().size();
    if (const auto *subagent = last.as<SubagentEntry>(); subagent && subagent->run())
        return subagent->run()->result().size() + subagent->run()->steps().size();
    return entries.size();
}

// ---- observation

void ConversationView::onEntriesChanged()
{
    const QList<TimelineEntry> &entries = m_context.session->entries();
    watchTail();
    updateIndicator();
    if (entries.size() != m_entryCount) {
        m_entryCount = entries.size();
        if (m_nearBottom)
            m_follow = Follow::animated;
    }
    onStreamChanged();
    scheduleRelayout();
}

void ConversationView::watchTail()
{
    for (const auto &connection : m_tailConnections)
        disconnect(connection);
    m_tailConnections.clear();
    const QList<TimelineEntry> &entries = m_context.session->entries();
    if (entries.isEmpty())
        return;
    const TimelineEntry &last = entries.last();
    auto changed = [this] {
        updateIndicator();
        onStreamChanged();
    };
    m_tailConnections << connect(last.object(), &TimelineEntryObject::changed, this, changed);
    // An answered approval of the running turn gives the indicator back.
    for (qsizetype i = entries.size() - 1; i >= 0 && entries[i].kind() != TimelineEntry::Kind::user; --i) {
        if (const auto *approval = entries[i].as<ApprovalEntry>();
            approval && approval->resolution() == ApprovalEntry::Resolution::pending)
            m_tailConnections << connect(approval, &ApprovalEntry::resolutionChanged, this,
                                         &ConversationView::updateIndicator);
    }
    if (const auto *subagent = last.as<SubagentEntry>(); subagent && subagent->run()) {
        m_tailConnections << connect(subagent->run().get(), &SubagentRun::resultChanged, this, changed);
        m_tailConnections << connect(subagent->run().get(), &SubagentRun::stepsChanged, this, changed);
    }
}

void ConversationView::onStreamChanged()
{
    const qsizetype length = streamLength(m_context.session->entries());
    if (length == m_streamLength)
        return;
    m_streamLength = length;
    if (!m_nearBottom)
        return;
    m_streamGrew = true;
    const Clock::Duration since = m_clock->monotonic() - m_lastPin;
    if (since > pinInterval)
        pin();
    else if (!m_pinTimer->isActive())
        // The end of a stream is always pinned: one pin when the interval is over.
        m_pinTimer->start(pinInterval - since + Clock::Duration(1));
}

void ConversationView::pin()
{
    m_streamOwed = 0;
    if (!m_nearBottom)
        return;
    m_lastPin = m_clock->monotonic();
    if (m_follow == Follow::none)
        m_follow = Follow::pin;
    scheduleRelayout();
}

void ConversationView::updateIndicator()
{
    const std::optional<Indicator> wanted =
        m_context.session->entries().isEmpty() && !m_context.session->compactionTrigger()
            ? std::nullopt
            : indicatorFor(*m_context.session);
    if (wanted && m_indicator && m_indicatorState && m_indicatorState->compaction == wanted->compaction) {
        m_indicator->setLabel(wanted->label);
        m_indicatorState = wanted;
        return;
    }
    if (!wanted && !m_indicator)
        return;
    delete m_indicator;
    m_indicator = nullptr;
    m_indicatorState = wanted;
    if (wanted) {
        m_indicator = new ThinkingIndicator(wanted->label, m_canvas, m_clock);
        m_indicator->show();
    }
    scheduleRelayout();
}

// ---- layout

const TimelineEntryObject *ConversationView::keyOf(const Turn &turn)
{
    if (turn.user)
        return turn.user.get();
    return turn.blocks.isEmpty() ? nullptr : turn.blocks.first().entries.first().object();
}

TurnView *ConversationView::buildRow(const Turn &turn, int width)
{
    auto *view = new TurnView(turn, &m_context, m_canvas);
    view->setProseWidth(m_proseWidth);
    // Showing lays the row out at its size: give it its width first.
    view->resize(width, estimatedRowHeight);
    view->installEventFilter(this);
    connect(view, &TurnView::contentChanged, this, [this, view] {
        m_dirty.insert(view);
        scheduleRelayout();
    });
    view->show();
    return view;
}

void ConversationView::scheduleRelayout()
{
    if (m_relayoutPending)
        return;
    m_relayoutPending = true;
    QMetaObject::invokeMethod(this, &ConversationView::relayout, Qt::QueuedConnection);
}

void ConversationView::relayoutNow() { relayout(); }

void ConversationView::relayout()
{
    if (m_inRelayout)
        return;
    m_inRelayout = true;
    flushNestedLayoutRequests();
    m_relayoutPending = false;
    const int oldValue = m_scroll->verticalScrollBar()->value();
    const int oldContentHeight = m_contentHeight;
    const Anchor anchor = anchorAt(oldValue);
    const Pass pass = beginPass();
    const QList<Turn> turns = m_turns;

    if (turns.isEmpty()) {
        showPlaceholder(pass);
        afterContentChange(m_contentHeight - oldContentHeight);
        m_inRelayout = false;
        return;
    }
    delete m_placeholder;
    m_placeholder = nullptr;

    keepRowsOf(turns);
    const QSet<const TimelineEntryObject *> backgroundBuilds = pickBackgroundBuilds(turns, pass);
    const int contentHeight = placeRows(turns, pass, backgroundBuilds);
    settleScroll(contentHeight, pass, anchor);
    afterContentChange(contentHeight - oldContentHeight);
    m_inRelayout = false;

    // Scrolling to keep the anchor can bring unbuilt rows into view.
    if ((pass.lazy || m_unbuiltRows > 0) && m_scroll->verticalScrollBar()->value() != oldValue)
        scheduleRelayout();
    if (m_unbuiltRows > 0 && !m_buildTimer->isActive())
        m_buildTimer->start();
}

void ConversationView::flushNestedLayoutRequests()
{
    // A change deep inside a row climbs to it one widget level per layout
    // request (each level's layout, activated, posts its parent's request).
    // Let the pending requests climb now, so a row that changed is measured
    // with its new size and its own request (eventFilter) marks it.
    for (int level = 0; level < maxRowNesting; ++level)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

ConversationView::Pass ConversationView::beginPass()
{
    Pass pass;
    pass.viewportWidth = std::max(m_scroll->viewport()->width(), 1);
    pass.viewportHeight = std::max(m_scroll->viewport()->height(), 1);
    const int columnWidth = std::min(pass.viewportWidth, maxColumnWidth);
    pass.rowWidth = std::max(columnWidth - 2 * sideMargin, 1);
    pass.left = (pass.viewportWidth - columnWidth) / 2 + sideMargin;
    pass.proseWidth = proseWidthFor(pass.viewportWidth);
    pass.widthChanged = pass.proseWidth != m_proseWidth;
    m_proseWidth = pass.proseWidth;

    m_turns = m_cache.turns(m_context.session->entries());
    pass.regrouped = m_cache.groupings() != m_groupingsSeen;
    m_groupingsSeen = m_cache.groupings();

    const int scrollValue = m_scroll->verticalScrollBar()->value();
    pass.lazy = m_turns.size() > eagerTurnLimit;
    pass.wantedTop = scrollValue - pass.viewportHeight;
    pass.wantedBottom = scrollValue + 2 * pass.viewportHeight;
    return pass;
}

// The row the user looks at, to keep it in place when rows above it change.
ConversationView::Anchor ConversationView::anchorAt(int scrollValue) const
{
    for (const Turn &turn : std::as_const(m_turns)) {
        const auto found = m_rows.constFind(keyOf(turn));
        if (found != m_rows.cend() && found->y + found->height > scrollValue)
            return {found.key(), found->y - scrollValue};
    }
    return {};
}

void ConversationView::showPlaceholder(const Pass &pass)
{
    for (const Row &row : std::as_const(m_rows))
        delete row.view;
    m_rows.clear();
    m_dirty.clear();
    if (!m_placeholder)
        m_placeholder = makePlaceholder(m_context.session->repo().name, m_canvas);
    const int height = std::max({placeholderMinHeight, pass.viewportHeight,
                                 m_placeholder->heightForWidth(pass.viewportWidth)});
    m_placeholder->setGeometry(0, 0, pass.viewportWidth, height);
    m_placeholder->show();
    m_canvas->resize(pass.viewportWidth, height);
    m_contentHeight = height;
}

// Rows whose turn is gone go with it.
void ConversationView::keepRowsOf(const QList<Turn> &turns)
{
    QHash<const TimelineEntryObject *, Row> rows;
    rows.reserve(turns.size());
    for (const Turn &turn : turns) {
        const TimelineEntryObject *key = keyOf(turn);
        auto found = m_rows.find(key);
        if (found != m_rows.end()) {
            rows.insert(key, *found);
            m_rows.erase(found);
        } else {
            rows.insert(key, Row{});
        }
    }
    for (const Row &row : std::as_const(m_rows)) {
        m_dirty.remove(row.view);
        delete row.view;
    }
    m_rows = std::move(rows);
}

// Up to the eager limit every row is built: those within a screen of the
// viewport now, the others a few at a time, nearest first, on later
// event-loop turns, so a long session paints at once.
QSet<const TimelineEntryObject *> ConversationView::pickBackgroundBuilds(const QList<Turn> &turns, const Pass &pass)
{
    QSet<const TimelineEntryObject *> backgroundBuilds;
    if (pass.lazy) {
        m_unbuiltRows = 0;
        return backgroundBuilds;
    }
    QList<std::pair<int, const Turn *>> waiting;
    int y = turnSpacing;
    for (const Turn &turn : turns) {
        const Row &row = m_rows[keyOf(turn)];
        const int height = row.measuredWidth < 0 && !row.view ? estimatedRowHeight : row.height;
        if (!row.view && (y + height < pass.wantedTop || y > pass.wantedBottom))
            waiting.append({y + height < pass.wantedTop ? pass.wantedTop - y - height : y - pass.wantedBottom, &turn});
        y += height + turnSpacing;
    }
    std::stable_sort(waiting.begin(), waiting.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    qsizetype budget = backgroundBuildEntries;
    for (const auto &[distance, turn] : std::as_const(waiting)) {
        if (budget <= 0 || m_buildTimer->isActive())
            break;
        backgroundBuilds.insert(keyOf(*turn));
        budget -= entryCount(*turn);
    }
    m_unbuiltRows = int(waiting.size() - backgroundBuilds.size());
    return backgroundBuilds;
}

// Builds the rows near the viewport (and the background ones), measures
// those that changed, drops far ones, and places them all; the content
// height it comes to.
int ConversationView::placeRows(const QList<Turn> &turns, const Pass &pass,
                                const QSet<const TimelineEntryObject *> &backgroundBuilds)
{
    auto measure = [&](Row &row) {
        // Sizes cached inside the row are current: the layout requests that
        // invalidate them climbed at the start of this pass. (Invalidating
        // every inner layout here instead would post a request at every
        // level, coming back as the row's own request: a relayout loop.)
        row.height = std::max(row.view->heightForWidth(pass.rowWidth), row.view->minimumSizeHint().height());
        row.measuredWidth = pass.rowWidth;
    };

    int y = turnSpacing;
    for (const Turn &turn : turns) {
        Row &row = m_rows[keyOf(turn)];
        if (row.measuredWidth < 0 && !row.view)
            row.height = estimatedRowHeight;
        const bool near = y + row.height >= pass.wantedTop && y <= pass.wantedBottom;
        if (near || (!pass.lazy && (row.view || backgroundBuilds.contains(keyOf(turn))))) {
            if (!row.view) {
                row.view = buildRow(turn, pass.rowWidth);
                measure(row);
            } else {
                if (pass.regrouped)
                    row.view->setTurn(turn);
                if (pass.widthChanged)
                    row.view->setProseWidth(pass.proseWidth);
                // Only rows that changed or a new width are measured again.
                if (pass.regrouped || row.measuredWidth != pass.rowWidth || m_dirty.contains(row.view))
                    measure(row);
            }
        } else if (row.view && !holdsDrag(row.view)) {
            // Keeps its last known height.
            m_dirty.remove(row.view);
            delete row.view;
            row.view = nullptr;
        }
        row.y = y;
        if (row.view) {
            row.view->setGeometry(pass.left, y, pass.rowWidth, row.height);
            if (m_dirty.contains(row.view) && row.view->layout())
                row.view->layout()->activate();
        }
        y += row.height + turnSpacing;
    }
    if (m_indicator) {
        const int height = m_indicator->sizeHint().height();
        m_indicator->setGeometry(pass.left, y, pass.rowWidth, height);
        y += height + turnSpacing;
    }
    // The bottom anchor: one point, then the bottom margin.
    y += 1 + turnSpacing;
    m_contentHeight = y;
    m_canvas->resize(pass.viewportWidth, y);
    m_dirty.clear();
    return y;
}

// Follows the end when asked to, else keeps the anchor row where it was.
void ConversationView::settleScroll(int contentHeight, const Pass &pass, const Anchor &anchor)
{
    QScrollBar *bar = m_scroll->verticalScrollBar();
    const int maximum = std::max(0, contentHeight - pass.viewportHeight);
    m_settingScroll = true;
    bar->setRange(0, maximum);
    if (m_follow == Follow::pin || (m_follow == Follow::animated && !Motion::enabled())) {
        setScrollValue(maximum);
        m_followingBegan = true;
    } else if (m_follow == Follow::animated) {
        scrollToEnd(true);
        m_followingBegan = true;
    } else if (anchor.entry && m_rows.contains(anchor.entry) && !m_followAnimation) {
        setScrollValue(m_rows.value(anchor.entry).y - anchor.offset);
    }
    m_settingScroll = false;
    m_follow = Follow::none;
    if (m_followAnimation)
        m_followAnimation->setEndValue(maximum);
}

// ---- scrolling

void ConversationView::setScrollValue(int value)
{
    const bool was = m_settingScroll;
    m_settingScroll = true;
    m_scroll->verticalScrollBar()->setValue(value);
    m_settingScroll = was;
}

void ConversationView::scrollToEnd(bool animated)
{
    QScrollBar *bar = m_scroll->verticalScrollBar();
    if (!animated) {
        setScrollValue(bar->maximum());
        return;
    }
    if (!m_followAnimation) {
        m_followAnimation = new QVariantAnimation(this);
        m_followAnimation->setObjectName(QStringLiteral("conversation.follow"));
        m_followAnimation->setDuration(int(Motion::follow.count()));
        m_followAnimation->setEasingCurve(Motion::followCurve);
        connect(m_followAnimation, &QVariantAnimation::valueChanged, this,
                [this](const QVariant &value) { setScrollValue(value.toInt()); });
        connect(m_followAnimation, &QVariantAnimation::finished, this, [this] {
            m_followAnimation->deleteLater();
            m_followAnimation = nullptr;
            if (m_context.session->entries().size() > eagerTurnLimit)
                scheduleRelayout();
        });
        m_followAnimation->setStartValue(bar->value());
        m_followAnimation->setEndValue(bar->maximum());
        m_followAnimation->start();
    } else {
        m_followAnimation->setEndValue(bar->maximum());
    }
}

void ConversationView::cancelFollowAnimation()
{
    if (m_followAnimation) {
        m_followAnimation->stop();
        m_followAnimation->deleteLater();
        m_followAnimation = nullptr;
    }
}

void ConversationView::onUserScroll(int moved)
{
    // A scroll of the user's own cancels a follow under way.
    cancelFollowAnimation();
    m_followingBegan = true;
    m_streamOwed = 0;
    if (moved < 0)
        stopFollowing();
    else if (moved > 0 && endInReach())
        m_leftByUser = false;
    updateNearBottom();
    if (m_turns.size() > eagerTurnLimit || m_unbuiltRows > 0)
        relayout();
}

void ConversationView::stopFollowing()
{
    // However near the end the column still is: a pin or a follow already
    // asked for would take away what the user went to.
    m_leftByUser = true;
    m_nearBottom = false;
    m_follow = Follow::none;
    m_pinTimer->stop();
    m_streamGrew = false;
    m_streamOwed = 0;
    cancelFollowAnimation();
}

void ConversationView::afterContentChange(int growth)
{
    if (m_streamGrew && m_pinTimer->isActive())
        m_streamOwed += std::max(growth, 0);
    m_streamGrew = false;
    const QScrollBar *bar = m_scroll->verticalScrollBar();
    if (bar->value() == bar->maximum())
        m_streamOwed = 0;
    // A row opening or growing above the end takes the end away as a
    // scroll would. Until following begins the column keeps what it
    // opened with.
    if (m_followingBegan)
        updateNearBottom();
}

void ConversationView::updateNearBottom() { m_nearBottom = !m_leftByUser && endInReach(); }

bool ConversationView::endInReach() const
{
    const QScrollBar *bar = m_scroll->verticalScrollBar();
    const int visible = m_scroll->viewport()->height();
    // A follow under way counts where it goes.
    const int position = m_followAnimation ? bar->maximum() : bar->value();
    return position + m_streamOwed + visible >= m_contentHeight - nearBottomFactor * visible;
}

bool ConversationView::event(QEvent *event)
{
    if (event->type() == disclosureToggledEvent()) {
        // The row the user opened or closed stays where it is on screen.
        stopFollowing();
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void ConversationView::keyPressEvent(QKeyEvent *event)
{
    // Home and End, alone or with Ctrl, that no row took: the column's top
    // and end, as the scroll area's own keys go there by steps and pages.
    const bool plain = (event->modifiers() & ~(Qt::ControlModifier | Qt::KeypadModifier)) == 0;
    if (plain && (event->key() == Qt::Key_Home || event->key() == Qt::Key_End)) {
        m_scroll->verticalScrollBar()->triggerAction(event->key() == Qt::Key_Home ? QAbstractSlider::SliderToMinimum
                                                                                  : QAbstractSlider::SliderToMaximum);
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool ConversationView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_scroll->viewport() && event->type() == QEvent::Resize) {
        // A column that follows its end stays at its end whatever changes
        // its height (a panel opening below it, the window, the composer):
        // keeping its top instead would leave the end out of sight, and the
        // next reply with it.
        if (m_followingBegan && m_nearBottom && m_follow == Follow::none)
            m_follow = Follow::pin;
        relayout();
        updateNearBottom();
    } else if (event->type() == QEvent::LayoutRequest && qobject_cast<TurnView *>(watched)) {
        m_dirty.insert(static_cast<TurnView *>(watched));
        scheduleRelayout();
    }
    return QWidget::eventFilter(watched, event);
}

// ---- probes and links

QList<TurnView *> ConversationView::builtRows() const
{
    QList<TurnView *> rows;
    for (const Turn &turn : m_turns)
        if (TurnView *view = m_rows.value(keyOf(turn)).view)
            rows << view;
    return rows;
}

TurnView *ConversationView::rowForTurn(const QString &turnId) const
{
    for (const Turn &turn : m_turns)
        if (turn.id == turnId)
            return m_rows.value(keyOf(turn)).view;
    return nullptr;
}

QRect ConversationView::turnGeometry(const QString &turnId) const
{
    for (const Turn &turn : m_turns) {
        if (turn.id == turnId) {
            const Row row = m_rows.value(keyOf(turn));
            return QRect(0, row.y, m_proseWidth, row.height);
        }
    }
    return {};
}

bool ConversationView::openCodeReference(const QString &link)
{
    const std::optional<SourceReference> reference =
        SourceReference::resolve(link, m_context.session->workingURL());
    if (!reference)
        return false;
    m_sourceReference = reference;
    emit sourceReferenceRequested(*reference);
    SourceReferenceSheet::present(*reference, m_context.session->workingURL().toLocalFile(), this);
    return true;
}

} // namespace quelvar
