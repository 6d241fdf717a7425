/*
 * Shows the command palette: a dimmed backdrop over the host with a panel holding a search field
 * and a list of items. rebuild collects the items from the app's state into the filter, refilter
 * matches them against the typed text and hands the rows to the list model, and layoutPanel then
 * sizes the panel to fit. Typing refilters at once, while changes in the app go through a timer
 * that gathers them into one rebuild. The selection is kept in the list model, where arrow keys
 * and mouse both move it. Closing goes through dismiss, after which the overlay may no longer
 * exist.
 */
#include "views/palette/CommandPaletteOverlay.h"

#include "core/Clock.h"
#include "state/AppModel.h"
#include "state/AppUpdater.h"
#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Metrics.h"
#include "theme/Theme.h"
#include "views/components/Divider.h"
#include "views/components/DropShadow.h"
#include "views/components/SymbolIcon.h"
#include "views/palette/EscapeCatcher.h"
#include "views/palette/PaletteList.h"
#include "views/shell/ThemedLabel.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr qreal backdropOpacity = 0.18;
constexpr qreal shadowOpacity = 0.22;
constexpr qreal shadowRadius = 28;
constexpr qreal shadowOffsetY = 10;
constexpr int searchPaddingH = 14;
constexpr int searchPaddingV = 12;
constexpr int searchSpacing = 8;
constexpr int searchIconSize = 15;
constexpr int noMatchesPaddingV = 22;
constexpr int sideMargin = 16; // between a narrow window's edge and the panel

QColor black(qreal opacity)
{
    QColor c(Qt::black);
    c.setAlphaF(static_cast<float>(opacity));
    return c;
}

// The panel: the surface in a rounded rectangle with a hairline outline. It
// takes every click inside it, so only the backdrop's dismiss.
class PalettePanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath path;
        path.addRoundedRect(shape, CommandPaletteOverlay::panelRadius, CommandPaletteOverlay::panelRadius);
        p.fillPath(path, Theme::color(ColorRole::surface));
        p.setPen(QPen(Theme::color(ColorRole::border), Metrics::hairline));
        p.drawPath(path);
    }
    // An unaccepted press would travel on to the overlay, whose handler closes the palette.
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
};

} // namespace

// Within the constructor the bare name dismiss means the parameter, which has been moved from,
// hence this->dismiss() in the EscapeCatcher's callback. The first rebuild at the end fills the
// list without waiting for the timer.
CommandPaletteOverlay::CommandPaletteOverlay(const ShellContext &context, std::function<void()> dismiss,
                                             QWidget *parent)
    : QWidget(parent), m_context(context), m_dismiss(std::move(dismiss)), m_panel(new PalettePanel(this)),
      m_field(new QLineEdit(m_panel)), m_divider(new Divider(m_panel)),
      m_noMatches(new ThemedLabel(QStringLiteral("No matches"), ColorRole::textTertiary,
                                  Fonts::style(TextStyle::callout), m_panel)),
      m_list(new QListView(m_panel)), m_model(new PaletteListModel(this)),
      m_escape(new EscapeCatcher(this, [this] { this->dismiss(); }, this)), m_rebuildTimer(new ClockTimer(this))
{
    setObjectName(QStringLiteral("command-palette"));
    setAccessibleName(QStringLiteral("Command palette"));
    setAttribute(Qt::WA_NoSystemBackground);
    m_panel->setObjectName(QStringLiteral("command-palette.panel"));

    auto *search = new QWidget(m_panel);
    m_search = search;
    auto *searchLayout = new QHBoxLayout(search);
    searchLayout->setContentsMargins(searchPaddingH, searchPaddingV, searchPaddingH, searchPaddingV);
    searchLayout->setSpacing(searchSpacing);
    auto *icon = new SymbolIcon(QStringLiteral("command"), searchIconSize, ColorRole::textTertiary, search);
    searchLayout->addWidget(icon, 0, Qt::AlignVCenter);
    m_field->setObjectName(QStringLiteral("command-palette.search"));
    m_field->setAccessibleName(QStringLiteral("Search sessions and actions"));
    m_field->setPlaceholderText(QStringLiteral("Search sessions and actions…"));
    m_field->setFrame(false);
    m_field->setFont(Fonts::system(fieldFontSize));
    // Lets the overlay see the arrow keys, Return and Escape before the field does.
    m_field->installEventFilter(this);
    searchLayout->addWidget(m_field, 1);

    m_noMatches->setObjectName(QStringLiteral("command-palette.no-matches"));
    m_noMatches->setAlignment(Qt::AlignCenter);
    // The text's height plus 22 above and below: a font 18 high gives 62. layoutPanel reads this
    // fixed height back through maximumHeight().
    m_noMatches->setFixedHeight(QFontMetrics(m_noMatches->font()).height() + 2 * noMatchesPaddingV);

    m_list->setObjectName(QStringLiteral("command-palette.list"));
    m_list->setAccessibleName(QStringLiteral("Sessions and actions"));
    m_list->setModel(m_model);
    m_list->setItemDelegate(new PaletteRowDelegate(m_list));
    // Holds only as long as the delegate gives each row the same height; refilter counts on that
    // too when it multiplies rows by rowHeight().
    m_list->setUniformItemSizes(true);
    m_list->setFrameShape(QFrame::NoFrame);
    // Keeps the keyboard in the search field when a row is clicked. The view's own selection is
    // off as well, since the highlighted row is the model's selectedIndex.
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    // The view emits entered only with mouse tracking on, and the selection follows the pointer
    // through that signal.
    m_list->setMouseTracking(true);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setAutoFillBackground(false);
    connect(m_list, &QListView::entered, this, [this](const QModelIndex &index) { setSelectedIndex(index.row()); });
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex &index) { runRow(index.row()); });

    auto *layout = new QVBoxLayout(m_panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(search);
    layout->addWidget(m_divider);
    layout->addWidget(m_noMatches);
    // The list sits 6 in from every side of its part of the panel.
    m_listBox = new QWidget(m_panel);
    auto *listLayout = new QVBoxLayout(m_listBox);
    listLayout->setContentsMargins(listPadding, listPadding, listPadding, listPadding);
    listLayout->addWidget(m_list);
    layout->addWidget(m_listBox);

    // Giving the overlay focus puts the cursor in the search field.
    setFocusProxy(m_field);
    // After new text the old index would point at some other item, so the selection goes back to
    // the first row and the list to its top.
    connect(m_field, &QLineEdit::textChanged, this, [this] {
        refilter();
        setSelectedIndex(0);
        m_list->scrollToTop();
    });

    connect(m_rebuildTimer, &ClockTimer::timeout, this, &CommandPaletteOverlay::rebuild);
    AppModel &app = m_context.app;
    // The watch is renewed at once and only the rebuild waits, so a change in a newly added
    // session is not missed in between.
    connect(&app, &AppModel::sessionsChanged, this, [this] {
        watchSessions();
        scheduleRebuild();
    });
    // The transcript watch belongs to the selected session and has to move with the selection.
    connect(&app, &AppModel::selectedSessionIDChanged, this, [this] {
        watchSessions();
        scheduleRebuild();
    });
    connect(&app, &AppModel::repositoriesChanged, this, &CommandPaletteOverlay::scheduleRebuild);
    // The context may come without an updater.
    if (AppUpdater *updater = m_context.updater) {
        connect(updater, &AppUpdater::updateAvailableChanged, this, &CommandPaletteOverlay::scheduleRebuild);
        connect(updater, &AppUpdater::availableVersionChanged, this, &CommandPaletteOverlay::scheduleRebuild);
    }
    watchSessions();
    rebuild();
}

CommandPaletteOverlay::~CommandPaletteOverlay() = default;

QList<PaletteItem> CommandPaletteOverlay::visible() const
{
    return m_model->items();
}

int CommandPaletteOverlay::selectedIndex() const
{
    return m_model->selectedIndex();
}

bool CommandPaletteOverlay::catchesEscape() const
{
    return m_escape->isInstalled();
}

// Makes one object the context of all session connections. Deleting it cuts them together, so
// calling this again neither doubles a connection nor leaves one to a session that has left the
// list.
void CommandPaletteOverlay::watchSessions()
{
    delete m_sessionWatch;
    m_sessionWatch = new QObject(this);
    const auto selected = m_context.app.selectedSession();
    for (const std::shared_ptr<ChatSession> &session : m_context.app.sessions()) {
        ChatSession *s = session.get();
        for (auto signal : {&ChatSession::titleChanged, &ChatSession::statusChanged, &ChatSession::repoChanged,
                            &ChatSession::modelIDChanged})
            connect(s, signal, m_sessionWatch, [this] { scheduleRebuild(); });
    }
    // Only the selected session's transcript decides an item (copying it).
    if (selected)
        connect(selected.get(), &ChatSession::entriesChanged, m_sessionWatch, [this] { scheduleRebuild(); });
}

// Starts the timer only when it is idle and does not restart it. Were the interval 100 ms, changes
// at 0, 30 and 60 would give one rebuild at about 100, and a steadily growing transcript cannot
// put the rebuild off forever.
void CommandPaletteOverlay::scheduleRebuild()
{
    if (!m_rebuildTimer->isActive())
        m_rebuildTimer->start(Clock::Duration(rebuildIntervalMs));
}

// Gathers the items anew but keeps the typed text, which refilter applies to them.
void CommandPaletteOverlay::rebuild()
{
    PaletteEnvironment environment;
    environment.app = &m_context.app;
    environment.updater = m_context.updater;
    environment.commands = m_context.commands;
    environment.window = window();
    m_filter.setItems(paletteItems(environment));
    refilter();
}

// Swaps the list for the “No matches” line when nothing fits, and sets the heights before
// layoutPanel reads them.
void CommandPaletteOverlay::refilter()
{
    m_model->setRows(m_filter.items(), m_filter.filter(m_field->text()));
    const int rows = m_model->rowCount();
    m_noMatches->setVisible(rows == 0);
    m_listBox->setVisible(rows > 0);
    // The list grows with its rows up to a limit and scrolls beyond it. Were the limit 360, the
    // padding 6 and a row 36, 3 rows would take 108 and the box 120, while 20 rows would stop at
    // 348 and the box at 360.
    const int listHeight = std::min(listMaxHeight - 2 * listPadding, rows * PaletteRowDelegate::rowHeight());
    m_list->setFixedHeight(listHeight);
    m_listBox->setFixedHeight(listHeight + 2 * listPadding);
    layoutPanel();
}

void CommandPaletteOverlay::layoutPanel()
{
    // Takes the full panel width unless the window is too narrow: an overlay 400 wide leaves at
    // most 400 - 32 = 368. The lower bound of 1 keeps the width positive before the overlay has a
    // real size.
    const int width = std::min(panelWidth, std::max(1, this->width() - 2 * sideMargin));
    // Measured from the parts, since a layout learns of their new sizes only
    // on its next pass.
    const int bodyHeight = m_model->rowCount() > 0 ? m_listBox->maximumHeight() : m_noMatches->maximumHeight();
    const int height = m_search->sizeHint().height() + m_divider->height() + bodyHeight;
    m_panel->setGeometry((this->width() - width) / 2, panelTop, width, height);
    // The overlay paints the shadow around the panel's geometry, so it has to repaint when the
    // panel moves or changes size.
    update();
}

// The index goes to the model as given, and only the scrolling needs an existing row: clearing
// down to no matches still asks for row 0.
void CommandPaletteOverlay::setSelectedIndex(int index)
{
    m_model->setSelectedIndex(index);
    if (index >= 0 && index < m_model->rowCount())
        m_list->scrollTo(m_model->index(index), QAbstractItemView::EnsureVisible);
}

void CommandPaletteOverlay::moveSelection(int step)
{
    const int n = m_model->rowCount();
    if (n == 0)
        return;
    // Adding n before the remainder keeps it from going negative, so the selection wraps both
    // ways: with 5 rows, up from 0 gives (0 - 1 + 5) % 5 = 4 and down from 4 gives 0. The check
    // above avoids a division by zero.
    setSelectedIndex((m_model->selectedIndex() + step + n) % n);
}

void CommandPaletteOverlay::runSelected()
{
    runRow(m_model->selectedIndex());
}

void CommandPaletteOverlay::runRow(int row)
{
    const PaletteItem *item = m_model->item(row);
    // Without an item for the row, the palette stays open.
    if (!item)
        return;
    // The overlay may be gone once dismissed: run a copy, and only after the
    // palette stopped catching keys, so a dialog the item opens gets them.
    const std::function<void()> run = item->run;
    dismiss();
    if (run)
        run();
}

void CommandPaletteOverlay::dismiss()
{
    // Comes before the host is told, so Escape is free again even if the host keeps the overlay
    // for a while, for instance to fade it out.
    m_escape->remove();
    if (m_dismiss) {
        // The host may delete the overlay, and m_dismiss with it, during the call; the local copy
        // keeps the running function alive. No member may be used after it.
        const auto dismissHost = m_dismiss;
        dismissHost();
    }
}

// Child widgets hand Tab and Shift+Tab up to here by default, so focus stays in the search field
// and does not wander to the window behind the palette.
bool CommandPaletteOverlay::focusNextPrevChild(bool)
{
    m_field->setFocus(Qt::TabFocusReason);
    return true;
}

// The handled keys are consumed and do not reach the line edit; the rest are typed as usual.
// Return and Escape may end with the overlay deleted, so their branches return directly without
// touching a member.
bool CommandPaletteOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_field && event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent *>(event)->key()) {
        case Qt::Key_Down:
            moveSelection(1);
            return true;
        case Qt::Key_Up:
            moveSelection(-1);
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            runSelected();
            return true;
        case Qt::Key_Escape:
            dismiss();
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CommandPaletteOverlay::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), black(backdropOpacity));
    // The shadow is drawn here because the panel cannot paint outside its own rectangle; the
    // panel, as a child, then covers the middle.
    DropShadow::paint(p, QRectF(m_panel->geometry()), panelRadius, black(shadowOpacity), shadowRadius, shadowOffsetY);
}

// A press that arrives here fell outside the panel, which accepts its own. Accepting it keeps it
// from the widgets behind the overlay.
void CommandPaletteOverlay::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    dismiss();
}

void CommandPaletteOverlay::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The panel is placed by hand and not by a layout, so each new size has to centre it again.
    layoutPanel();
}

// Disabling gives up Escape for good as far as this class goes: enabling the overlay again does
// not take it back.
void CommandPaletteOverlay::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A host that fades the palette out disables it first: from then on it
    // no longer takes Escape from the application.
    if (event->type() == QEvent::EnabledChange && !isEnabled())
        m_escape->remove();
}

} // namespace quelvar
