#include "views/chat/ChatView.h"

#include "services/LocalReliabilityMonitor.h"
#include "services/ReliabilityTelemetry.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Motion.h"
#include "theme/Symbols.h"
#include "views/chat/ChatCommands.h"
#include "views/chat/ChatLoaders.h"
#include "views/chat/ChatPieces.h"
#include "views/chat/ChatStrips.h"
#include "views/chat/composer/ComposerStack.h"
#include "views/chat/composer/ComposerSubmission.h"
#include "views/chat/composer/ComposerView.h"
#include "views/chat/RenameDialog.h"
#include "views/chat/ToolbarPanelMotion.h"
#include "views/chat/TranscriptSelectionView.h"
#include "views/components/Card.h"
#include "views/components/ToolbarSlot.h"
#include "views/components/WorkspaceNotice.h"
#include "views/components/TranscriptSelectAllCatcher.h"
#include "views/shell/Controls.h"
#include "views/shell/ThemedLabel.h"
#include "views/terminal/TerminalPanel.h"
#include "views/terminal/TerminalView.h"
#include "views/transcript/ConversationView.h"
#include "views/components/RichText.h"

#include <QAction>
#include <QCursor>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QStackedLayout>
#include <QLayout>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <utility>

namespace quelvar {

namespace {

const QString missingKeyNote =
    QStringLiteral("Quelvar couldn't read your API key. Re-save it in Settings, then try again.");
const QString missingRuntimeNote =
    QStringLiteral("The bundled agent runtime isn't ready. Check Settings, then try again.");

constexpr int toolbarPanelTop = 8;
constexpr int toolbarIconSize = 13;
constexpr int toolbarPanelInset = 12;
constexpr int toolbarPanelAnchorInset = 24;
constexpr int toolbarItemSpacing = 6;
// The window property naming the chat screen whose title the window shows.
constexpr const char *titleOwnerProperty = "quelvar.chatTitleOwner";

// The centre asks the column for nothing but its least height: a view in
// it whose height follows its width (a changes panel's wrapped texts, of
// every page it holds) would otherwise make the column count that height as
// the centre's least, lay out more than the screen holds, and draw the rows
// below the terminal (the banner, the starter chips) over its last lines.
// The terminal leaves the centre its room (updateTerminalRoom).
class CentreArea : public QWidget {
public:
    using QWidget::QWidget;
    bool hasHeightForWidth() const override { return false; }
};

bool isSheet(ChatView::Flag flag)
{
    switch (flag) {
    case ChatView::Flag::showModelPicker:
    case ChatView::Flag::showDiff:
    case ChatView::Flag::showRename:
    case ChatView::Flag::showSide:
    case ChatView::Flag::showArena:
    case ChatView::Flag::showShipCenter:
        return true;
    default:
        return false;
    }
}

} // namespace

ChatView::ChatView(std::shared_ptr<ChatSession> session, AppModel &app, QWidget *parent)
    : QWidget(parent), m_session(std::move(session)), m_app(app)
{
    setObjectName(QStringLiteral("chat-view"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    setFocusPolicy(Qt::ClickFocus);

    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);

    auto *centre = new CentreArea(this);
    centre->setObjectName(QStringLiteral("chat.centre"));
    m_centreArea = centre;
    m_centre = new QStackedLayout(centre);
    m_centre->setContentsMargins(0, 0, 0, 0);
    m_conversation = new ConversationView(m_session.get(), &m_app, centre);
    m_centre->addWidget(m_conversation);
    // The views kept under the shown one ask nothing of the column; the
    // shown one's least height is kept by the terminal giving way.
    centre->setMinimumHeight(1);
    m_column->addWidget(centre, 1);

    m_terminalSlot = new QWidget(this);
    m_terminalSlot->setObjectName(QStringLiteral("chat.terminal-slot"));
    m_terminalSlot->setFixedHeight(0);
    m_terminalSlot->hide();
    m_column->addWidget(m_terminalSlot);

    m_strips = new ChatStrips(*this, this);
    m_column->addWidget(m_strips);

    m_composer = makeComposer();
    auto *composerRow = new QWidget(this);
    auto *composerLayout = new QVBoxLayout(composerRow);
    // The stack keeps the room above the composer's card, and the composer
    // the room for its shadow below it.
    composerLayout->setContentsMargins(stripInset, 0, stripInset, composerBottom - ComposerView::shadowRoom);
    composerLayout->addWidget(m_composer);
    m_column->addWidget(composerRow);

    m_catcher = new TranscriptSelectAllCatcher(this, [this] { selectWholeTranscript(); });

    auto addShortcut = [this](const char *name, const QKeySequence &keys, std::function<void()> run) {
        auto *action = new QAction(this);
        action->setObjectName(QString::fromLatin1(name));
        action->setShortcut(keys);
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, std::move(run));
        addAction(action);
    };
    addShortcut("chat.toggle-terminal", terminalShortcut, [this] { toggleFromToolbar(Flag::showTerminal); });
    addShortcut("chat.toggle-changes", changesShortcut, [this] { toggleFromToolbar(Flag::showChanges); });
    addShortcut("chat.open-arena", arenaShortcut, [this] { openArena(ArenaMode::isolatedWorktrees); });

    makeToolbar();

    ChatSession *s = m_session.get();
    connect(s, &ChatSession::titleChanged, this, &ChatView::updateTitle);
    for (auto signal : {&ChatSession::repoChanged, &ChatSession::branchChanged, &ChatSession::usageChanged})
        connect(s, signal, this, &ChatView::updateSubtitle);
}

ChatView::~ChatView()
{
    for (const QPointer<QDialog> &dialog : std::as_const(m_dialogs)) {
        if (dialog) {
            dialog->disconnect(this);
            dialog->deleteLater();
        }
    }
    // The toolbar may stand in the column's slot, outside this screen.
    delete m_toolbar.data();
    if (QWidget *w = window(); w != this && w->property(titleOwnerProperty).value<quintptr>() == quintptr(this)) {
        w->setProperty(titleOwnerProperty, QVariant());
        w->setWindowTitle(QStringLiteral("Quelvar"));
    }
}

QWidget *ChatView::makeComposer()
{
    // The completion menus and the composer, with the screen's controllers
    // and submission, its commands and its loaders.
    auto *stack = new ComposerStack(m_session, m_app, this);
    ComposerSubmission &submission = stack->submission();
    submission.showModelPicker = [this] { set(Flag::showModelPicker, true); };
    m_commands = std::make_unique<ChatCommands>(*this, submission);
    submission.runClient = [this](SlashCommand::ClientID id, const QString &args) { m_commands->runClient(id, args); };
    submission.runAction = [this](SlashCommand::ActionID id) { m_commands->runAction(id); };
    ChatLoaders::Hooks hooks;
    hooks.setAgentProfiles = [this](std::vector<AgentProfile> profiles) {
        m_commands->setAgentProfiles(std::move(profiles));
    };
    hooks.openModelPicker = [this] { set(Flag::showModelPicker, true); };
    hooks.openGuidedChanges = [this] { set(Flag::showChanges, true); };
    hooks.openGuidedShipCenter = [this] { presentShipCenter(); };
    m_loaders = new ChatLoaders(m_session, m_app, stack->slash(), stack->mention(), std::move(hooks), this);
    return stack;
}

void ChatView::set(Flag flag, bool on)
{
    if (isSet(flag) == on)
        return;
    m_flags[flag] = on;
    switch (flag) {
    case Flag::showChanges:
    case Flag::showTranscriptSelection:
        updateCentre();
        break;
    case Flag::showTerminal:
        updateTerminal();
        break;
    case Flag::showContextDetail:
    case Flag::showActivity:
        // One panel under the toolbar at a time.
        if (on)
            set(flag == Flag::showActivity ? Flag::showContextDetail : Flag::showActivity, false);
        updateToolbarPanel();
        break;
    default:
        if (isSheet(flag))
            updateDialog(flag);
        break;
    }
    emit flagChanged(flag, on);
}

void ChatView::selectWholeTranscript()
{
    m_enteredViaSelectAll = true;
    set(Flag::showTranscriptSelection, true);
}

void ChatView::presentToolbarDetail(Flag flag, std::optional<qreal> anchorWindowX)
{
    noteAction(flag == Flag::showContextDetail ? QStringLiteral("toolbar.token-usage")
                                               : QStringLiteral("toolbar.background-activity"));
    // Every request moves the anchor, a closing one too: the activity slash
    // command reopens the list under the last one.
    m_toolbarDetailAnchorWindowX =
        anchorWindowX ? anchorWindowX : std::optional<qreal>(window()->mapFromGlobal(QCursor::pos()).x());
    // The panels come, go and swap as the button toggles them.
    setToolbarDetail(flag, !isSet(flag), Motion::toolbarPanelToggle);
}

void ChatView::setToolbarDetail(Flag flag, bool on, Motion::Duration leaving)
{
    const Motion::Duration usual = std::exchange(m_toolbarPanelLeaving, leaving);
    set(flag, on);
    m_toolbarPanelLeaving = usual;
}

void ChatView::openArena(ArenaMode mode)
{
    if (mode == ArenaMode::isolatedWorktrees && m_session->changedFileCount() > 0)
        mode = ArenaMode::readOnly;
    noteAction(mode == ArenaMode::readOnly ? QStringLiteral("toolbar.arena.read-only") : QStringLiteral("toolbar.arena"));
    m_arenaLaunchMode = mode;
    set(Flag::showArena, true);
}

void ChatView::presentShipCenter()
{
    noteAction(QStringLiteral("toolbar.ship-center"));
    if (m_app.defaults().value(QLatin1String(AppModel::telemetryEnabledKey), false).toBool())
        ReliabilityTelemetry::record(ReliabilityTelemetry::EventName::shipCenterOpened);
    m_app.completeFirstRunGuide();
    // The sheet opens once the click or notification has been handled.
    QMetaObject::invokeMethod(this, [this] { set(Flag::showShipCenter, true); }, Qt::QueuedConnection);
}

void ChatView::toggleFromToolbar(Flag flag)
{
    noteAction(flag == Flag::showTerminal ? QStringLiteral("toolbar.terminal") : QStringLiteral("toolbar.changes"));
    toggle(flag);
}

void ChatView::noteAction(const QString &action)
{
    LocalReliabilityMonitor::shared()->noteAction(action);
}

void ChatView::beginRename()
{
    m_renameText = m_session->title();
    set(Flag::showRename, true);
}

// The recovery banner's retries: with the key and the agent the application
// holds now, else a note saying which is missing and nothing sent.
void ChatView::retry(ChatSession::ManualRetryMode mode)
{
    const std::optional<QString> key = m_app.apiKey();
    if (!key) {
        m_session->postSystemNote(missingKeyNote, QStringLiteral("key.fill"));
        return;
    }
    const std::optional<QString> &codexPath = m_app.resolvedCodexPath();
    if (!codexPath) {
        m_session->postSystemNote(missingRuntimeNote, QStringLiteral("wrench.and.screwdriver.fill"));
        return;
    }
    m_session->retry(*key, *codexPath, mode);
}

QString ChatView::subtitleFor(const ChatSession &session)
{
    QStringList parts{session.repo().name};
    if (session.branch())
        parts << *session.branch();
    if (session.usage()) {
        if (const std::optional<qint64> used = AppModel::countedTotal(*session.usage()))
            parts << QString::number(*used) + (*used == 1 ? QStringLiteral(" token") : QStringLiteral(" tokens"));
    }
    return parts.join(subtitleSeparator);
}

QWidget *ChatView::centre() const
{
    return m_centre->currentWidget();
}

void ChatView::updateCentre()
{
    // Read before a removal below lets the stack pick another page.
    QWidget *before = m_centre->currentWidget();
    // The view about to leave, pictured while it still stands there: the
    // stack shows one view at a time, so the picture fades out under the
    // view that fades in.
    QWidget *next = isSet(Flag::showChanges) ? static_cast<QWidget *>(m_changesPanel.data())
                    : isSet(Flag::showTranscriptSelection) ? static_cast<QWidget *>(m_selectionView.data())
                                                            : m_conversation;
    QPixmap leaving;
    QRect leavingAt;
    if (Motion::enabled() && before && before != next && before->isVisible()) {
        leaving = before->grab();
        leavingAt = before->geometry();
    }
    if (isSet(Flag::showChanges) && !m_changesPanel) {
        m_changesPanel = ChatPieces::changesPanel(*this, [this] { set(Flag::showChanges, false); });
        m_centre->addWidget(m_changesPanel);
    } else if (!isSet(Flag::showChanges) && m_changesPanel) {
        m_centre->removeWidget(m_changesPanel);
        m_changesPanel->deleteLater();
        m_changesPanel = nullptr;
    }
    if (isSet(Flag::showTranscriptSelection) && !m_selectionView) {
        m_selectionView = new TranscriptSelectionView(m_session.get(), m_enteredViaSelectAll,
                                                      [this] { set(Flag::showTranscriptSelection, false); });
        m_centre->addWidget(m_selectionView);
    } else if (!isSet(Flag::showTranscriptSelection) && m_selectionView) {
        m_centre->removeWidget(m_selectionView);
        m_selectionView->deleteLater();
        m_selectionView = nullptr;
    }

    QWidget *shown = m_changesPanel ? m_changesPanel.data()
                                    : (m_selectionView ? static_cast<QWidget *>(m_selectionView.data()) : m_conversation);
    const bool swapped = before != shown;
    m_centre->setCurrentWidget(shown);
    // The view taking the centre fades in over the one leaving, which fades
    // out (nothing while motion is off).
    if (swapped && !leaving.isNull()) {
        auto *picture = new QLabel(m_centreArea);
        picture->setObjectName(QStringLiteral("chat.leaving-view"));
        picture->setAttribute(Qt::WA_TransparentForMouseEvents);
        picture->setPixmap(leaving);
        picture->setGeometry(leavingAt);
        picture->show();
        picture->stackUnder(shown);
        animateOutAndDelete(picture, Fade(Motion::panelSwap, Motion::panelSwapCurve));
    }
    if (swapped)
        animateIn(shown, 0, Fade(Motion::panelSwap, Motion::panelSwapCurve));
    if (m_selectionView)
        m_selectionView->setActive(shown == m_selectionView);
    m_catcher->setEnabled(shown == m_conversation);
    shown->setFocus(Qt::OtherFocusReason);
    updateTerminalRoom();
}

bool ChatView::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    // A strip, the composer or the centre's view changed what it needs.
    if (event->type() == QEvent::LayoutRequest)
        updateTerminalRoom();
    return handled;
}

void ChatView::updateTerminalRoom()
{
    if (!m_terminal)
        return;
    // What the column holds besides the centre and the terminal keeps its
    // height; the centre keeps its least; the terminal has the rest.
    int others = 0;
    for (int i = 0; i < m_column->count(); ++i) {
        QLayoutItem *item = m_column->itemAt(i);
        if (item->widget() == m_centreArea || item->widget() == m_terminalSlot || item->isEmpty())
            continue;
        others += item->hasHeightForWidth() ? item->heightForWidth(width()) : item->sizeHint().height();
    }
    const int centre = std::max(centreMinimumHeight, m_centre->currentWidget()->minimumSizeHint().height());
    m_terminal->setRoom(height() - others - centre);
}

bool ChatView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_toolbarPanel && event->type() == QEvent::LayoutRequest)
        placeToolbarPanel();
    // The panel's own resizing (its handle) moves the slot's edge with it.
    if (watched == m_terminal && event->type() == QEvent::Resize && isSet(Flag::showTerminal)
        && !(m_terminalSlide && m_terminalSlide->state() == QAbstractAnimation::Running)
        && m_terminalSlot->height() != m_terminal->height()) {
        m_terminalSlot->setFixedHeight(m_terminal->height());
        m_column->activate();
    }
    return QWidget::eventFilter(watched, event);
}

void ChatView::updateTerminal()
{
    const bool on = isSet(Flag::showTerminal);
    if (m_terminalSlide)
        m_terminalSlide->stop();
    if (on && !m_terminal) {
        // While the session's worktree is being made, could not be made or
        // is gone, its working folder is the checkout or nothing: no shell
        // starts, the panel says why, and the shell starts in the worktree
        // once it is there.
        ChatSession *session = m_session.get();
        m_terminal = new TerminalPanel(
            session->workingURL().toLocalFile(), [this] { set(Flag::showTerminal, false); }, m_terminalSlot,
            [session] { return WorkspaceNotice::of(*session); });
        m_terminal->installEventFilter(this);
        m_terminal->setObjectName(QStringLiteral("terminal.panel"));
        // The session's folder changes when its isolated worktree is ready:
        // the next shell starts there.
        const auto follow = [session, panel = m_terminal.data()] {
            panel->setWorkingFolder(session->workingURL().toLocalFile());
        };
        connect(session, &ChatSession::worktreePathChanged, m_terminal, follow);
        connect(session, &ChatSession::repoChanged, m_terminal, follow);
        connect(session, &ChatSession::workspaceStateChanged, m_terminal, [follow, panel = m_terminal.data()] {
            follow();
            panel->workspaceChanged();
        });
        auto ownSelectAll = [](TerminalView *view) {
            if (view)
                view->setProperty(TranscriptSelectAllCatcher::ownsSelectAllProperty, true);
        };
        ownSelectAll(m_terminal->view());
        connect(m_terminal, &TerminalPanel::viewChanged, this, ownSelectAll);
        updateTerminalRoom();
        m_terminal->move(0, 0);
        m_terminal->resize(width(), m_terminal->shownHeight());
        m_terminalSlot->show();
        m_terminal->show();
    }
    if (!m_terminal)
        return;

    // The slot clips the panel: its height moves between 0 and the panel's
    // while the panel stays pinned to the slot's top edge.
    const int from = m_terminalSlot->height();
    const int to = on ? m_terminal->shownHeight() : 0;
    if (!Motion::enabled() || from == to) {
        if (on) {
            m_terminalSlot->setFixedHeight(to);
            if (m_terminal->view())
                m_terminal->view()->setFocus(Qt::OtherFocusReason);
        } else {
            closeTerminalNow();
        }
        return;
    }
    if (!m_terminalSlide) {
        m_terminalSlide = new QVariantAnimation(this);
        m_terminalSlide->setDuration(int(Motion::terminalSlide.count()));
        m_terminalSlide->setEasingCurve(QEasingCurve::OutCubic);
        connect(m_terminalSlide, &QVariantAnimation::valueChanged, this,
                [this](const QVariant &value) { m_terminalSlot->setFixedHeight(value.toInt()); });
        connect(m_terminalSlide, &QVariantAnimation::finished, this, [this] {
            if (!isSet(Flag::showTerminal))
                closeTerminalNow();
            else if (m_terminal && m_terminal->view())
                m_terminal->view()->setFocus(Qt::OtherFocusReason);
        });
    }
    m_terminalSlide->setStartValue(from);
    m_terminalSlide->setEndValue(to);
    m_terminalSlide->start();
}

void ChatView::closeTerminalNow()
{
    const bool hadFocus = m_terminal && m_terminal->isAncestorOf(focusWidget());
    if (m_terminal) {
        m_terminal->removeEventFilter(this);
        m_terminal->hide();
        m_terminal->deleteLater();
        m_terminal = nullptr;
    }
    m_terminalSlot->setFixedHeight(0);
    m_terminalSlot->hide();
    if (hadFocus)
        m_composer->setFocus(Qt::OtherFocusReason);
}

void ChatView::updateToolbarPanel()
{
    const bool usage = isSet(Flag::showContextDetail);
    const bool activity = isSet(Flag::showActivity);
    if (m_toolbarPanel) {
        QWidget *closing = m_toolbarPanel;
        m_toolbarPanel = nullptr;
        popOutAndDelete(closing, m_toolbarPanelLeaving);
    }
    if (!usage && !activity)
        return;
    const Flag flag = usage ? Flag::showContextDetail : Flag::showActivity;
    // The panel's own close (the activity list's, after it revealed a
    // session) takes it away at once.
    auto close = [this, flag] { setToolbarDetail(flag, false, Motion::Duration::zero()); };
    m_toolbarPanel = usage ? ChatPieces::usagePanel(*this, close) : ChatPieces::activityPanel(*this, close);
    m_toolbarPanel->setParent(this);
    // What the panel shows arrives after it opens (prices, usage, new
    // activities): it is placed again whenever its size hint changes.
    m_toolbarPanel->installEventFilter(this);
    placeToolbarPanel();
    m_toolbarPanel->show();
    m_toolbarPanel->raise();
    popIn(m_toolbarPanel, Motion::toolbarPanelToggle);
    m_toolbarPanel->setFocus(Qt::OtherFocusReason);
}

void ChatView::placeToolbarPanel()
{
    if (!m_toolbarPanel)
        return;
    // The card's edges, not its shadow's, keep their distance from the
    // screen's edges and stand under the anchor.
    QMargins shadow;
    if (auto *card = qobject_cast<CardFrame *>(m_toolbarPanel.data()))
        shadow = Card::shadowMargins(card->style().elevated);
    const QSize hint = m_toolbarPanel->sizeHint();
    const int cardWidth = hint.width() - shadow.left() - shadow.right();
    // Without an anchor the panel stands under a point 24 in from the right.
    const qreal anchor = m_toolbarDetailAnchorWindowX
        ? mapFrom(window(), QPointF(*m_toolbarDetailAnchorWindowX, 0)).x()
        : qreal(width() - toolbarPanelAnchorInset);
    const int centred = qRound(anchor - cardWidth / 2.0);
    const int left = std::min(std::max(width() - cardWidth - toolbarPanelInset, toolbarPanelInset),
                              std::max(centred, toolbarPanelInset));
    // Under the toolbar, at the top of the content.
    m_column->activate();
    const bool headed = m_toolbar && m_toolbar->parentWidget() == this && !m_toolbar->isHidden();
    const int top = (headed ? m_toolbar->geometry().bottom() + 1 : 0) + toolbarPanelTop;
    // A screen narrower than the card cuts it on the right, never on the left.
    const int height = std::min(hint.height(), this->height() - top + shadow.top());
    m_toolbarPanel->setGeometry(QRect(left - shadow.left(), top - shadow.top(), hint.width(), height));
}

void ChatView::updateDialog(Flag flag)
{
    QPointer<QDialog> &dialog = m_dialogs[flag];
    if (!isSet(flag)) {
        if (dialog) {
            QDialog *d = dialog;
            dialog.clear();
            d->disconnect(this);
            d->close();
            d->deleteLater();
        }
        return;
    }
    if (dialog)
        return;
    dialog = makeDialog(flag);
    dialog->setWindowModality(Qt::WindowModal);
    // Escape, the window's close button and every button end in finished():
    // the one way the flag goes back.
    connect(dialog, &QDialog::finished, this, [this, flag] {
        if (QDialog *d = m_dialogs.take(flag)) {
            d->disconnect(this);
            d->deleteLater();
        }
        set(flag, false);
    });
    dialog->open();
}

QDialog *ChatView::makeDialog(Flag flag)
{
    switch (flag) {
    case Flag::showRename: {
        auto *dialog = new RenameDialog(m_renameText, this);
        connect(dialog, &RenameDialog::nameEdited, this, [this](const QString &text) { m_renameText = text; });
        connect(dialog, &QDialog::accepted, this, [this] { m_session->rename(m_renameText); });
        return dialog;
    }
    case Flag::showModelPicker:
        return ChatPieces::modelPickerSheet(*this);
    case Flag::showDiff:
        return ChatPieces::diffSheet(*this);
    case Flag::showSide:
        return ChatPieces::sideThreadSheet(*this);
    case Flag::showArena:
        return ChatPieces::arenaSheet(*this);
    case Flag::showShipCenter:
        return ChatPieces::shipCenterSheet(*this, [this] { set(Flag::showChanges, true); });
    default:
        Q_UNREACHABLE();
    }
}

void ChatView::makeToolbar()
{
    m_toolbar = new QToolBar(QStringLiteral("Session"), this);
    m_toolbar->setObjectName(QStringLiteral("chat.toolbar"));
    m_toolbar->setMovable(false);
    m_toolbar->setFloatable(false);
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_toolbar->setIconSize({toolbarIconSize, toolbarIconSize});
    // Two toggles on side by side read as two: their fills stand apart.
    m_toolbar->layout()->setSpacing(toolbarItemSpacing);
    m_subtitle = new ThemedLabel(QString(), ColorRole::textSecondary, Fonts::style(TextStyle::callout), m_toolbar);
    m_subtitle->setObjectName(QStringLiteral("chat.subtitle"));
    m_subtitle->setContentsMargins(8, 0, 8, 0);
    m_toolbar->addWidget(m_subtitle);
    auto *spacer = new QWidget(m_toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_toolbar->addWidget(spacer);
    ChatPieces::addToolbarItems(*this, *m_toolbar);
    updateSubtitle();
    // Without a column slot (a screen shown on its own) the toolbar heads
    // the screen.
    m_column->insertWidget(0, m_toolbar);
}

void ChatView::placeToolbar()
{
    // In the slot at the top of the column this screen is shown in: over
    // this screen only, never across the sidebar.
    ToolbarSlot *slot = ToolbarSlot::of(this);
    if (!m_toolbar || !slot || m_toolbar->parentWidget() == slot)
        return;
    m_column->removeWidget(m_toolbar);
    slot->hold(m_toolbar);
}

void ChatView::updateTitle()
{
    QWidget *w = window();
    if (w == this || !isVisible())
        return;
    w->setProperty(titleOwnerProperty, QVariant::fromValue(quintptr(this)));
    w->setWindowTitle(m_session->title());
}

void ChatView::updateSubtitle()
{
    const QString text = subtitleFor(*m_session);
    m_subtitle->setText(text);
    m_subtitle->setToolTip(RichText::toolTipText(text));
}

void ChatView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_loaders->start();
    placeToolbar();
    if (m_toolbar)
        m_toolbar->show();
    updateTitle();
}

void ChatView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous())
        return;
    if (m_toolbar && m_toolbar->parentWidget() != this)
        m_toolbar->hide();
    if (QWidget *w = window(); w != this && w->property(titleOwnerProperty).value<quintptr>() == quintptr(this)) {
        w->setProperty(titleOwnerProperty, QVariant());
        w->setWindowTitle(QStringLiteral("Quelvar"));
    }
}

void ChatView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateTerminalRoom();
    if (m_terminal)
        m_terminal->resize(width(), m_terminal->shownHeight());
    placeToolbarPanel();
}

void ChatView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && (m_toolbarPanel)) {
        set(isSet(Flag::showContextDetail) ? Flag::showContextDetail : Flag::showActivity, false);
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace quelvar
