/*
 * Builds the sidebar column from top to bottom and keeps its list of repositories and sessions in
 * step with the app model. Model signals, the search text, the filter, folding and renaming lead
 * to rebuild(), which computes the rows afresh and hands them to the list model. Signals from
 * single sessions are first gathered behind a timer, so that a burst costs one pass. Row numbers
 * hold only until the next rebuild, so state that must outlast one is keyed by session or
 * repository id. A group in motion is tracked in m_groupMotion, m_openness and, when closing,
 * m_closing, and these must be cleared together.
 */
#include "views/shell/SidebarView.h"

#include "companion/CompanionHost.h"
#include "core/Clock.h"
#include "services/LocalReliabilityMonitor.h"
#include "platform/FileManager.h"
#include "state/AppModel.h"
#include "state/AppUpdater.h"
#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "theme/Motion.h"
#include "views/shell/InAppNotifications.h"
#include "views/shell/MenuCommands.h"
#include "views/shell/SidebarUpdateBanner.h"
#include "views/companion/CompanionPairView.h"
#include "views/components/PopupPlacement.h"
#include "views/components/QuelvarLogo.h"
#include "views/components/SymbolIcon.h"
#include "views/shell/SessionListing.h"
#include "views/shell/SessionRowDelegate.h"
#include "views/shell/SessionRowMenu.h"
#include "views/shell/SidebarFilterButton.h"
#include "views/shell/SidebarFooterFrame.h"
#include "views/shell/SidebarListModel.h"
#include "views/shell/SidebarListView.h"
#include "views/shell/SidebarSearchFrame.h"
#include "views/shell/ThemedLabel.h"

#include <QAction>
#include <QActionGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

namespace quelvar {

namespace {

using Kind = SessionListingRow::Kind;

// Layout of the column, in device-independent pixels.
constexpr int columnPadH = 12;
constexpr int headerTop = 14;
constexpr int headerBottom = 10;
constexpr int headerSpacing = 9;
constexpr int logoSize = 24;
constexpr int searchSpacing = 7;
constexpr int searchPadH = 9;
constexpr int searchPadV = 6;
constexpr int filterTop = 8;
constexpr int filterBottom = 4;
constexpr int filterSpacing = 6;
constexpr int noticeSpacing = 4;
constexpr int noticeTop = 12;
constexpr int footerSpacing = 8;
constexpr int footerPadV = 10;
constexpr int footerControlHeight = 30;
// Between the pairing popover and the button it opens above.
constexpr int pairingGap = 4;

} // namespace

// ---- the sidebar

std::function<QWidget *(AppModel &, QWidget *)> &SidebarView::pairingPaneFactory()
{
    // Created on the first call and shared by every sidebar. It is returned by reference, so
    // assigning to the result installs a factory; while it is empty, showPairing() builds a
    // CompanionPairView instead.
    static std::function<QWidget *(AppModel &, QWidget *)> factory;
    return factory;
}

// The order matters: rebuild() uses the notice, the model, the list and the spinner, and
// updateCount() the label from the filter bar, so the first listing is made only at the end. Both
// updater and commands may be null: without the first there is no banner, without the second the
// settings button does nothing.
SidebarView::SidebarView(AppModel &app, AppUpdater *updater, MenuCommands *commands, QWidget *parent)
    : QWidget(parent), m_app(app), m_updater(updater), m_commands(commands)
{
    setObjectName(QStringLiteral("sidebar"));
    m_coalesce = new ClockTimer(this);
    connect(m_coalesce, &ClockTimer::timeout, this, &SidebarView::flushSessionChanges);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(makeHeader());
    layout->addWidget(makeSearch());
    layout->addWidget(makeFilterBar());

    m_emptyNotice = new QWidget(this);
    auto *notice = new QVBoxLayout(m_emptyNotice);
    notice->setContentsMargins(columnPadH + SessionRowDelegate::rowInsetH, noticeTop, columnPadH, 0);
    notice->setSpacing(noticeSpacing);
    notice->addWidget(new ThemedLabel(QStringLiteral("No repositories yet"), ColorRole::textPrimary,
                                    Fonts::style(TextStyle::callout, QFont::Medium)));
    notice->addWidget(new ThemedLabel(QStringLiteral("Add a folder to start a session."), ColorRole::textSecondary,
                                    Fonts::style(TextStyle::caption)));
    layout->addWidget(m_emptyNotice);

    m_list = new SidebarListView(this);
    m_model = new SidebarListModel(m_list);
    m_delegate = new SessionRowDelegate(m_list);
    // The delegate asks for selection, hover and openness through these callbacks instead of being
    // told, so after a change of selection a repaint of the viewport is enough.
    m_delegate->selectedSession = [this] { return m_app.selectedSessionID(); };
    m_delegate->hoverRow = [this] { return m_list->hoverRow(); };
    // An id has an entry in m_openness only while its group moves, with a value between 0.0
    // (closed) and 1.0 (open). No value therefore means the group is at rest.
    m_delegate->groupOpenness = [this](const QUuid &repositoryID) -> std::optional<qreal> {
        if (const auto found = m_openness.constFind(repositoryID); found != m_openness.constEnd())
            return *found;
        return std::nullopt;
    };
    // After the list is done closing the field: its row may go.
    m_delegate->renameClosed = [this] {
        // With this sidebar as the context object, a queued call still waiting when the sidebar is
        // destroyed is dropped.
        QMetaObject::invokeMethod(this, &SidebarView::renameClosed, Qt::QueuedConnection);
    };
    m_list->setModel(m_model);
    m_list->setItemDelegate(m_delegate);
    auto *listRow = new QHBoxLayout;
    // The row inset is taken off the left margin, so content drawn that far inside a row lands
    // columnPadH from the sidebar's edge. The right margin is zero, which lets the list reach the
    // edge.
    listRow->setContentsMargins(columnPadH - SessionRowDelegate::rowInsetH, 0, 0, 0);
    listRow->addWidget(m_list);
    layout->addLayout(listRow, 1);
    connect(m_list, &SidebarListView::rowActivated, this, &SidebarView::activateRow);
    connect(m_list, &SidebarListView::rowMenuRequested, this, &SidebarView::openRowMenu);
    // The row is looked up again and checked, since only session rows can be renamed and a number
    // outside the model yields null.
    connect(m_list, &SidebarListView::rowRenameRequested, this, [this](int row) {
        if (const SessionListingRow *r = m_model->row(row); r && r->kind == Kind::session)
            beginRename(r->session->id());
    });
    connect(&InAppNotifications::center(), &InAppNotifications::renameSession, this, &SidebarView::beginRename);

    // Ages refresh once a minute; working rows spin while they are in view.
    m_minute = new ClockTimer(this);
    // A repaint is enough here because the rows themselves stay the same. The timer is started
    // again from its own handler, so the next minute counts from this repaint.
    connect(m_minute, &ClockTimer::timeout, this, [this] {
        m_list->viewport()->update();
        m_minute->start(std::chrono::minutes(1));
    });
    m_minute->start(std::chrono::minutes(1));
    m_spinner = new QTimer(this);
    m_spinner->setInterval(Motion::spinnerStep);
    connect(m_spinner, &QTimer::timeout, this, &SidebarView::spinnerTick);
    // Scrolling can bring a working row into view or take the last one out, so the spinner timer
    // has to be reconsidered.
    connect(m_list->verticalScrollBar(), &QScrollBar::valueChanged, this, &SidebarView::updateSpinner);

    if (m_updater)
        layout->addWidget(new SidebarUpdateBanner(*m_updater, this));
    layout->addWidget(makeFooter());

    connect(&m_app, &AppModel::repositoriesChanged, this, &SidebarView::rebuild);
    connect(&m_app, &AppModel::sessionsChanged, this, [this] {
        // The signals are reconnected first, so that sessions just added are already observed when
        // the new rows appear. The count is updated separately because rebuild() does not touch
        // it.
        observeSessions();
        rebuild();
        updateCount();
    });
    connect(&m_app, &AppModel::selectedSessionIDChanged, this, &SidebarView::followSelection);
    observeSessions();
    rebuild();
    updateCount();
    followSelection();
}

SidebarView::~SidebarView()
{
    // The delegate is a child of the list, so it is destroyed by the QWidget base, after this
    // class's own members are gone. Clearing the callback keeps a field that closes that late from
    // calling back into them.
    m_delegate->renameClosed = nullptr;
    for (const auto &connection : std::as_const(m_sessionConnections))
        disconnect(connection);
}

QWidget *SidebarView::makeHeader()
{
    auto *header = new QWidget(this);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(columnPadH + 4, headerTop, columnPadH, headerBottom);
    row->setSpacing(headerSpacing);
    row->addWidget(new QuelvarLogo(logoSize, false, header));
    row->addWidget(
        new ThemedLabel(QStringLiteral("Quelvar"), ColorRole::textPrimary, Fonts::system(15, QFont::DemiBold)));
    row->addStretch(1);
    m_newSessionButton = new SymbolButton(QStringLiteral("square.and.pencil"), 15, ColorRole::textSecondary,
                                          QStringLiteral("New session"), header);
    m_newSessionButton->setObjectName(QStringLiteral("sidebar.new-session"));
    connect(m_newSessionButton, &QToolButton::clicked, this, &SidebarView::newSessionFromHeader);
    row->addWidget(m_newSessionButton);
    return header;
}

QWidget *SidebarView::makeSearch()
{
    auto *outer = new QWidget(this);
    auto *outerLayout = new QHBoxLayout(outer);
    outerLayout->setContentsMargins(columnPadH, 0, columnPadH, 0);
    auto *frame = new SidebarSearchFrame(outer);
    auto *row = new QHBoxLayout(frame);
    // Integer division makes the right padding 4 pixels (9 / 2), so the clear button sits closer
    // to the edge than the magnifier does on the left.
    row->setContentsMargins(searchPadH, searchPadV, searchPadH / 2, searchPadV);
    row->setSpacing(searchSpacing);
    row->addWidget(new SymbolIcon(QStringLiteral("magnifyingglass"), 12, ColorRole::textTertiary, frame));

    m_search = new QLineEdit(frame);
    m_search->setObjectName(QStringLiteral("sidebar.search"));
    m_search->setPlaceholderText(QStringLiteral("Search sessions"));
    m_search->setAccessibleName(QStringLiteral("Search sessions"));
    m_search->setFrame(false);
    m_search->setFont(Fonts::style(TextStyle::callout));
    m_search->setAttribute(Qt::WA_MacShowFocusRect, false);
    // The palette is a copy and must be set back to take effect. A transparent base lets the
    // surrounding frame show through the field.
    QPalette pal = m_search->palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    m_search->setPalette(pal);
    row->addWidget(m_search, 1);

    auto *clear = new SymbolButton(QStringLiteral("xmark.circle.fill"), 12, ColorRole::textTertiary,
                                   QStringLiteral("Clear search"), frame);
    clear->setObjectName(QStringLiteral("sidebar.search-clear"));
    // Without focus of its own, the button leaves the keyboard in the field when clicked, and
    // typing can go on.
    clear->setFocusPolicy(Qt::NoFocus);
    clear->setVisible(false);
    row->addWidget(clear);
    connect(clear, &QToolButton::clicked, m_search, &QLineEdit::clear);
    // Clearing the field also arrives here, which hides the button, empties m_query and lists
    // everything again. Each edit rebuilds at once, without the coalescing timer. The count stays
    // as it is, because it does not depend on the search text.
    connect(m_search, &QLineEdit::textChanged, this, [this, clear](const QString &text) {
        clear->setVisible(!text.isEmpty());
        m_query = text;
        rebuild();
    });
    outerLayout->addWidget(frame);
    return outer;
}

QWidget *SidebarView::makeFilterBar()
{
    auto *bar = new QWidget(this);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(columnPadH, filterTop, columnPadH + 4, filterBottom);
    row->setSpacing(filterSpacing);

    m_filterButton = new SidebarFilterButton(bar);
    m_filterButton->setObjectName(QStringLiteral("sidebar.filter"));
    m_filterButton->setPopupMode(QToolButton::InstantPopup);
    m_filterButton->setCursor(Qt::PointingHandCursor);
    m_filterButton->setFont(Fonts::system(11, QFont::DemiBold));
    auto *menu = new QMenu(m_filterButton);
    auto *group = new QActionGroup(menu);
    group->setExclusive(true);
    for (SessionInboxFilter filter : allCases<SessionInboxFilter>()) {
        QAction *action = menu->addAction(filterTitle(filter));
        action->setCheckable(true);
        action->setChecked(filter == m_filter);
        // setInboxFilter() finds the action to check by this number.
        action->setData(static_cast<int>(filter));
        group->addAction(action);
        // Connected to triggered, not toggled: setInboxFilter() calls setChecked() on the actions,
        // which emits toggled but not triggered, so the call does not come back here.
        connect(action, &QAction::triggered, this, [this, filter] { setInboxFilter(filter); });
    }
    m_filterButton->setMenu(menu);
    m_filterButton->setText(filterTitle(m_filter));
    m_filterButton->setAccessibleName(QStringLiteral("Filter: ") + filterTitle(m_filter));
    row->addWidget(m_filterButton);
    row->addStretch(1);

    m_countLabel = new ThemedLabel(QString(), ColorRole::textSecondary, Fonts::system(10, QFont::DemiBold), bar);
    m_countLabel->setObjectName(QStringLiteral("sidebar.filter-count"));
    row->addWidget(m_countLabel);
    return bar;
}

QWidget *SidebarView::makeFooter()
{
    auto *footer = new SidebarFooterFrame(this);
    auto *row = new QHBoxLayout(footer);
    row->setContentsMargins(columnPadH, footerPadV, columnPadH, footerPadV);
    row->setSpacing(footerSpacing);

    m_addRepository = new QPushButton(QStringLiteral("Add repository"), footer);
    m_addRepository->setObjectName(QStringLiteral("sidebar.add-repository"));
    m_addRepository->setIcon(Symbols::tintedIcon(QStringLiteral("folder.badge.plus"), 14, ColorRole::textPrimary));
    m_addRepository->setFont(Fonts::style(TextStyle::callout));
    m_addRepository->setMinimumHeight(footerControlHeight);
    m_addRepository->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(m_addRepository, &QPushButton::clicked, this, &SidebarView::addRepository);
    row->addWidget(m_addRepository, 1);

    m_pairButton = new SymbolButton(QStringLiteral("iphone"), 15, ColorRole::textPrimary, QString(), footer);
    m_pairButton->setObjectName(QStringLiteral("sidebar.pair-device"));
    m_pairButton->setAutoRaise(false);
    m_pairButton->setFixedSize(footerControlHeight + 4, footerControlHeight);
    connect(m_pairButton, &QToolButton::clicked, this, &SidebarView::showPairing);
    row->addWidget(m_pairButton);
    if (CompanionService *companion = m_app.companion())
        companion->observeClientCount(this, [this] { updatePairButton(); });
    // Sets the first state without waiting for a change of the client count, and hides the button
    // when there is no companion to observe.
    updatePairButton();

    m_settingsButton = new SymbolButton(QStringLiteral("gearshape"), 15, ColorRole::textPrimary,
                                        QStringLiteral("Settings"), footer);
    m_settingsButton->setObjectName(QStringLiteral("sidebar.settings"));
    m_settingsButton->setAutoRaise(false);
    m_settingsButton->setFixedSize(footerControlHeight + 4, footerControlHeight);
    // openSettings is looked up at the click, so it may be assigned after the sidebar has been
    // built.
    connect(m_settingsButton, &QToolButton::clicked, this, [this] {
        if (m_commands && m_commands->openSettings)
            m_commands->openSettings();
    });
    row->addWidget(m_settingsButton);
    return footer;
}

// ---- state

void SidebarView::setInboxFilter(SessionInboxFilter filter)
{
    // Choosing the current filter again costs no rebuild.
    if (m_filter == filter)
        return;
    m_filter = filter;
    m_filterButton->setText(filterTitle(filter));
    m_filterButton->setAccessibleName(QStringLiteral("Filter: ") + filterTitle(filter));
    // A click has already checked its own action; the loop makes the menu agree when the new
    // filter comes from elsewhere.
    for (QAction *action : m_filterButton->menu()->actions())
        action->setChecked(action->data().toInt() == static_cast<int>(filter));
    rebuild();
    updateCount();
}

void SidebarView::rebuild()
{
    // A closing group lists its rows until they have gone, under a header
    // that already shows it closed (a search shows every group open).
    QSet<QUuid> collapsed = m_collapsed;
    // Works on the copy, so m_collapsed keeps the state the user chose. With A and B collapsed and
    // B still closing, the listing gets only A as collapsed and goes on including B's rows.
    if (!m_closing.isEmpty())
        collapsed.subtract(m_closing);
    SessionListing listing =
        makeSessionListing(m_app.repositories(), m_app.sessions(), m_filter, m_query, collapsed, m_renaming);
    // Marks only the header row of a closing group; its session rows stay listed until the
    // animation's finished handler takes the id out of m_closing.
    if (!m_closing.isEmpty() && m_query.isEmpty()) {
        for (SessionListingRow &row : listing.rows) {
            if (row.kind == Kind::repository && m_closing.contains(row.repo.id))
                row.collapsed = true;
        }
    }
    m_emptyNotice->setVisible(listing.showsEmptyNotice);
    m_model->setRows(listing.rows);
    // This listing already holds the pending changes, so a flush still waiting need not rebuild
    // again. It will still report the touched sessions to the model.
    m_listingDirty = false;
    // New rows may have put working sessions into view or taken them out.
    updateSpinner();
}

void SidebarView::updateCount()
{
    // Counts by filter alone: neither the search text nor collapsed groups change the number.
    const int count = countSessions(m_app.sessions(), m_filter);
    m_countLabel->setText(QString::number(count));
    m_countLabel->setToolTip(filterCountHelp(count, m_filter));
    m_countLabel->setAccessibleName(filterCountHelp(count, m_filter));
}

void SidebarView::observeSessions()
{
    // The old connections go first; otherwise a session present both before and after the change
    // would be connected twice and report each signal twice.
    for (const auto &connection : std::as_const(m_sessionConnections))
        disconnect(connection);
    m_sessionConnections.clear();
    for (const auto &session : m_app.sessions()) {
        ChatSession *s = session.get();
        const QUuid id = s->id();
        // The lambdas capture the id, not the session, so they keep no session alive. The flag
        // tells whether the change can alter which rows are listed or their order, or only how one
        // row is painted.
        auto listing = [this, id] { sessionChanged(id, true); };
        auto repaint = [this, id] { sessionChanged(id, false); };
        // The entries handler reads m_query when the signal fires, not when it is connected. New
        // entries thus force a rebuild only during a search and otherwise just touch the session's
        // row.
        m_sessionConnections << connect(s, &ChatSession::inboxStateChanged, this, listing)
                             << connect(s, &ChatSession::isPinnedChanged, this, listing)
                             << connect(s, &ChatSession::repoChanged, this, listing)
                             << connect(s, &ChatSession::titleChanged, this, listing)
                             << connect(s, &ChatSession::modelIDChanged, this, repaint)
                             << connect(s, &ChatSession::entriesChanged, this, [this, id] {
                                    sessionChanged(id, !m_query.isEmpty());
                                });
    }
}

void SidebarView::sessionChanged(const QUuid &id, bool affectsListing)
{
    // A set, so a session that changes many times before the flush is reported once.
    m_touched.insert(id);
    // Once set, the flag stays until a rebuild. A title change followed by a model change within
    // the same wait still rebuilds, although the second alone would not.
    m_listingDirty = m_listingDirty || affectsListing;
    // A running timer is not started again. The first change fixes the moment of the flush, so a
    // steady stream of entries cannot keep putting it off.
    if (!m_coalesce->isActive())
        m_coalesce->start(std::chrono::milliseconds(coalesceMilliseconds));
}

void SidebarView::flushSessionChanges()
{
    // The rebuild comes before the touched sessions are reported, so the model resolves their ids
    // against the new rows.
    if (m_listingDirty) {
        rebuild();
        updateCount();
    }
    // The set is emptied before the call begins, so a session touched during it is kept for the
    // next flush instead of being lost.
    m_model->sessionsTouched(std::exchange(m_touched, {}));
    updateSpinner();
}

// The rows in view whose session is working.
static QList<int> visibleWorkingRows(SidebarListView *list, SidebarListModel *model)
{
    QList<int> rows;
    // The walk starts at the row under the viewport's top left corner and ends at the first row
    // below the bottom, so its cost follows the rows in view and not the whole list. If no row is
    // there, it starts at row 0, and an empty model gives an empty result.
    const QModelIndex first = list->indexAt(QPoint(1, 1));
    const int start = first.isValid() ? first.row() : 0;
    const int bottom = list->viewport()->height();
    for (int row = start; row < model->rowCount(); ++row) {
        const QRect rect = list->visualRect(model->index(row));
        if (rect.top() > bottom)
            break;
        const SessionListingRow *r = model->row(row);
        if (r->kind == SessionListingRow::Kind::session && r->session->inboxState() == SessionInboxState::working)
            rows.append(row);
    }
    return rows;
}

void SidebarView::updateSpinner()
{
    // The cheap tests come first, so the rows are not walked when motion is off or the sidebar is
    // hidden.
    const bool wanted = Motion::enabled() && isVisible() && !visibleWorkingRows(m_list, m_model).isEmpty();
    // Starting a QTimer that runs begins its interval anew. With frequent calls from scrolling and
    // flushes, that would hold back the next tick.
    if (wanted && !m_spinner->isActive())
        m_spinner->start();
    else if (!wanted)
        m_spinner->stop();
}

void SidebarView::spinnerTick()
{
    const QList<int> rows = visibleWorkingRows(m_list, m_model);
    // The timer also stops itself here, since a row can leave the view, for example when the
    // window is resized, without a call to updateSpinner().
    if (rows.isEmpty()) {
        m_spinner->stop();
        return;
    }
    // The delegate moves one step per tick however many rows are working, so they turn together
    // and at the same speed.
    m_delegate->advanceSpinner();
    for (int row : rows)
        m_list->viewport()->update(m_list->visualRect(m_model->index(row)));
}

void SidebarView::followSelection()
{
    // A selected session the filter leaves out stays selected unlisted; its
    // row shows selected wherever a filter lists it.
    if (const auto id = m_app.selectedSessionID()) {
        const int row = m_model->rowOfSession(*id);
        // A negative row means the session is not listed; the list's current index is then left
        // where it was.
        if (row >= 0) {
            m_list->setCurrentIndex(m_model->index(row));
            m_list->scrollTo(m_model->index(row));
        }
    }
    // Needed even when the row was not found: the delegate takes the selected id from the app
    // model, so the row selected before has to be painted anew.
    m_list->viewport()->update();
}

void SidebarView::updatePairButton()
{
    CompanionService *companion = m_app.companion();
    m_pairButton->setVisible(companion != nullptr);
    // A missing companion counts as zero clients, which leads to the plain pairing look on a
    // button that is hidden anyway.
    const qint64 clients = companion ? companion->clientCount() : 0;
    if (clients < 1) {
        m_pairButton->setColor(ColorRole::textPrimary);
        m_pairButton->setSymbol(QStringLiteral("iphone"), QStringLiteral("Pair your phone"));
    } else {
        m_pairButton->setColor(ColorRole::accent);
        // One client reads "1 companion device connected", three read "3 companion devices
        // connected".
        m_pairButton->setSymbol(QStringLiteral("iphone.radiowaves.left.and.right"),
                                QStringLiteral("%1 companion device%2 connected")
                                    .arg(clients)
                                    .arg(clients == 1 ? QString() : QStringLiteral("s")));
    }
}

// ---- actions

void SidebarView::activateRow(int row, bool onAction)
{
    const SessionListingRow *r = m_model->row(row);
    if (!r)
        return;
    switch (r->kind) {
    case Kind::repository:
        // The action area opens the menu just below itself; a click anywhere else on the header
        // folds or unfolds the group.
        if (onAction)
            openRowMenu(row, m_list->viewport()->mapToGlobal(
                                 SessionRowDelegate::actionRect(m_list->visualRect(m_model->index(row)),
                                                                static_cast<int>(r->kind))
                                     .bottomLeft()));
        else
            toggleCollapsed(r->repo.id);
        break;
    case Kind::session:
        // The action area of a session row counts only while the action is visible. Otherwise a
        // click there selects the session like the rest of the row.
        if (onAction && m_delegate->actionVisible(m_model->index(row)))
            openRowMenu(row, m_list->viewport()->mapToGlobal(
                                 SessionRowDelegate::actionRect(m_list->visualRect(m_model->index(row)),
                                                                static_cast<int>(r->kind))
                                     .bottomLeft()));
        else
            m_app.setSelectedSessionID(r->session->id());
        break;
    case Kind::newSession:
        startSession(r->repo);
        break;
    }
}

void SidebarView::openRowMenu(int row, const QPoint &at)
{
    const SessionListingRow *r = m_model->row(row);
    if (!r || r->kind == Kind::newSession)
        return;
    QMenu *menu = nullptr;
    if (r->kind == Kind::repository) {
        menu = repositoryMenu(r->repo, this);
    } else {
        // The id is copied because the callback runs later, while the menu is open, when a rebuild
        // may have replaced the row.
        const QUuid id = r->session->id();
        menu = makeSessionRowMenu(m_app, r->session, m_commands, [this, id] { beginRename(id); }, this);
    }
    // popup() returns at once, so the menu cannot be deleted here and does it itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Emitted before the menu is shown, so a listener gets it complete but not yet on screen.
    emit menuOpened(menu);
    menu->popup(at);
}

QMenu *SidebarView::repositoryMenu(const Repository &repository, QWidget *parent)
{
    auto *menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("sidebar.repository-menu"));
    // The actions capture the repository by value, since the list can be rebuilt while the menu is
    // open. The text, icon and handler use this sidebar as context, so nothing runs after it is
    // gone.
    menu->addAction(menuIcon(QStringLiteral("plus")), QStringLiteral("New session"), this,
                    [this, repository] { startSession(repository); });
    menu->addAction(menuIcon(QStringLiteral("folder")), QStringLiteral("Show in File Manager"), this,
                    [repository] { FileManager::shared().showFolder(repository.path); });
    menu->addSeparator();
    menu->addAction(menuIcon(QStringLiteral("minus.circle")), QStringLiteral("Remove"), this,
                    [this, repository] { m_app.removeRepository(repository); });
    return menu;
}

void SidebarView::beginRename(const QUuid &sessionID)
{
    // Renaming the session whose field is already open starts over: the typed text gives way to
    // the stored title, fully selected. If its row is no longer listed, the ordinary path below is
    // taken.
    if (QLineEdit *open = m_delegate->editor(); open && m_delegate->editingSession() == sessionID) {
        if (const int row = m_model->rowOfSession(sessionID); row >= 0) {
            open->setText(m_model->row(row)->session->title());
            open->selectAll();
            open->setFocus();
            return;
        }
    }
    // Only a session of a registered repository has a place in the list.
    const auto &sessions = m_app.sessions();
    const auto session = std::find_if(sessions.begin(), sessions.end(),
                                      [&](const auto &s) { return s->id() == sessionID; });
    if (session == sessions.end() || !std::any_of(m_app.repositories().begin(), m_app.repositories().end(),
                                                  [&](const Repository &r) { return r.id == (*session)->repo().id; }))
        return;

    // Another open field closes first, keeping what it holds.
    m_list->commitOpenEditor();
    // Set before rebuild(), which passes it on to the listing, and the row is looked up only
    // afterwards because it may have moved. The queued renameClosed() of a field closed just above
    // runs later, finds the field open on this new id and leaves it alone.
    m_renaming = sessionID;
    rebuild();
    const int row = m_model->rowOfSession(sessionID);
    const QModelIndex index = m_model->index(row);
    if (row >= 0) {
        m_list->setCurrentIndex(index);
        m_list->scrollTo(index);
        m_list->edit(index);
    }
    // The delegate has no field if the row was not listed or the view did not open an editor. The
    // rename is then taken back and the rows are listed without it.
    QLineEdit *field = m_delegate->editor();
    if (!field) {
        m_renaming = QUuid();
        rebuild();
        return;
    }
    field->setFocus();
    m_list->viewport()->update();
}

void SidebarView::renameClosed()
{
    // A field open again, on the same session, keeps its row.
    if (m_renaming.isNull() || (m_delegate->editor() && m_delegate->editingSession() == m_renaming))
        return;
    // Cleared before the rebuild, so the listing no longer takes the renamed session into account.
    m_renaming = QUuid();
    rebuild();
}

void SidebarView::toggleCollapsed(const QUuid &repositoryID)
{
    // remove() returns true if the id was in the set, so one call both reads the old state and
    // clears it: a group that was collapsed is now opening.
    const bool opening = m_collapsed.remove(repositoryID);
    if (!opening)
        m_collapsed.insert(repositoryID);
    // While searching every group shows open, so nothing moves.
    if (Motion::enabled() && isVisible() && m_query.isEmpty()) {
        moveGroup(repositoryID, opening);
        return;
    }
    // An animation can still be running here, for instance when a search began while the group
    // moved. It is disconnected before it is stopped, so its handlers cannot write old values
    // back, and its entries are dropped so the group shows at rest.
    QVariantAnimation *moving = m_groupMotion.take(repositoryID);
    if (moving) {
        moving->disconnect(this);
        moving->stop();
        m_openness.remove(repositoryID);
        m_closing.remove(repositoryID);
    }
    rebuild();
    // The last layout used the heights of a half-open group, so the rows are laid out again at
    // their full ones.
    if (moving)
        m_list->doItemsLayout();
}

void SidebarView::moveGroup(const QUuid &repositoryID, bool opening)
{
    // Turned back while it moves, it goes on from where it stands.
    const qreal from = m_openness.value(repositoryID, opening ? 0.0 : 1.0);
    // The openness was read above, before the old animation is dropped. Its entry in m_openness
    // stays and is overwritten below, so there is no moment without a value.
    if (QVariantAnimation *moving = m_groupMotion.take(repositoryID)) {
        moving->disconnect(this);
        moving->stop();
    }
    // Has to happen before rebuild(). m_collapsed already holds a group that is closing, so
    // without the entry in m_closing its rows would vanish at once instead of shrinking.
    if (opening)
        m_closing.remove(repositoryID);
    else
        m_closing.insert(repositoryID);
    m_openness.insert(repositoryID, from);
    // Opening, the rows come now, at no height; closing, they stay.
    rebuild();
    // Applies the starting openness right away; the rows of an opening group would otherwise wait
    // for the first animation step.
    m_list->doItemsLayout();

    auto *animation = new QVariantAnimation(this);
    animation->setObjectName(QStringLiteral("sidebar.group-motion"));
    animation->setDuration(static_cast<int>(Motion::groupToggle.count()));
    animation->setEasingCurve(Motion::groupToggleCurve);
    // A closing group turned back at 0.4 runs from 0.4 to 1.0, an untouched one from 0.0 to 1.0.
    // Both take the same duration, so the shorter way is covered more slowly.
    animation->setStartValue(from);
    animation->setEndValue(opening ? 1.0 : 0.0);
    m_groupMotion.insert(repositoryID, animation);
    // The set of rows does not change during the motion, so each step needs only a new layout and
    // no rebuild.
    connect(animation, &QVariantAnimation::valueChanged, this, [this, repositoryID](const QVariant &value) {
        m_openness.insert(repositoryID, value.toReal());
        m_list->doItemsLayout();
    });
    // With the entries gone, the delegate treats the group as at rest. After closing, the id is
    // left in m_collapsed alone, so this rebuild is the one that removes the rows.
    connect(animation, &QVariantAnimation::finished, this, [this, repositoryID] {
        m_groupMotion.remove(repositoryID);
        m_openness.remove(repositoryID);
        m_closing.remove(repositoryID);
        rebuild();
        m_list->doItemsLayout();
    });
    // The animation deletes itself when it stops. That is why its pointer is taken out of
    // m_groupMotion in the finished handler, and before each explicit stop().
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void SidebarView::startSession(const Repository &repository)
{
    m_app.createSession(repository, m_app.isolateSessions(), true);
}

void SidebarView::newSessionFromHeader()
{
    // The repository of the selected session comes first, then the first one in the app's list,
    // and only with none at all is the user asked to add one. If that yields nothing, no session
    // starts.
    std::optional<Repository> target;
    if (const auto selected = m_app.selectedSession())
        target = selected->repo();
    else if (!m_app.repositories().isEmpty())
        target = m_app.repositories().front();
    else
        target = m_app.addRepositoryViaPanel();
    if (target)
        startSession(*target);
}

void SidebarView::addRepository()
{
    // When the panel yields no repository, nothing is started.
    if (const auto added = m_app.addRepositoryViaPanel())
        startSession(*added);
}

void SidebarView::showPairing()
{
    // Noted before the checks below, so a click counts even when it opens no popover.
    if (LocalReliabilityMonitor *monitor = LocalReliabilityMonitor::shared())
        monitor->noteAction(QStringLiteral("sidebar.pair-device"));
    if (m_pairingPopover)
        return;
    const auto &factory = pairingPaneFactory();
    // CompanionPairView needs a CompanionHost. The cast gives null for no companion and for one of
    // another kind, and then only an installed factory can supply the pane.
    auto *host = dynamic_cast<CompanionHost *>(m_app.companion());
    if (!factory && !host)
        return;
    auto *popover = new QFrame(this, Qt::Popup);
    popover->setObjectName(QStringLiteral("sidebar.pairing-popover"));
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setFrameShape(QFrame::StyledPanel);
    auto *layout = new QVBoxLayout(popover);
    layout->setContentsMargins(0, 0, 0, 0);
    // A factory takes precedence over the host. If there is none, the check above has made sure
    // that host is not null. A factory may return null, which leaves the popover without a pane.
    if (QWidget *pane = factory ? factory(m_app, popover) : new CompanionPairView(*host, popover))
        layout->addWidget(pane);
    // The position is worked out from the popover's width and height, so it must have its final
    // size first.
    popover->adjustSize();
    const QPoint anchor = m_pairButton->mapToGlobal(QPoint(m_pairButton->width() / 2, 0));
    // Centred over the button and ending pairingGap above it. With the button's middle at x 200
    // and its top at y 700, a popover of 260 by 300 is wanted at x 70 and y 396, before it is kept
    // inside the usable area.
    const QRect wanted(QPoint(anchor.x() - popover->width() / 2, anchor.y() - popover->height() - pairingGap),
                       popover->size());
    PopupPlacement::setGeometry(popover,
                                PopupPlacement::keptInside(wanted, PopupPlacement::usableArea(m_pairButton)));
    m_pairingPopover = popover;
    popover->show();
}

} // namespace quelvar
