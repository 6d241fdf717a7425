/*
 * Presents the arena as a sheet and leaves the race itself to the controller. Buttons and the
 * prompt call the controller; its signals come back to update methods that reread its state, so
 * the widgets show what the controller holds rather than what was clicked. One of three bodies is
 * on screen: the setup error, the preparing view or the race with its panes. Sessions are set up
 * when the sheet is shown and torn down when it is dismissed or destroyed. A quit that meets an
 * open question or a merge is remembered in m_holdsQuit and carried on later.
 */
#include "views/arena/ArenaSheet.h"

#include "platform/WindowSystem.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Metrics.h"
#include "theme/Symbols.h"
#include "views/arena/ArenaPane.h"
#include "views/components/Divider.h"
#include "views/components/SymbolIcon.h"
#include "views/sheets/SheetParts.h"
#include "views/shell/Controls.h"
#include "views/shell/QuitRequest.h"
#include "views/sheets/PromptRow.h"
#include "views/shell/ThemedLabel.h"
#include "views/transcript/Spinner.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace quelvar {

namespace {

constexpr int headerInset = 14;
constexpr int headerSpacing = 8;
constexpr int headerTextSpacing = 1;
constexpr int composerInsetH = 14;
constexpr int composerInsetV = 12;
constexpr int setupErrorInset = 32;
constexpr int stateSpacing = 12;
constexpr int setupErrorButtonSpacing = 10;
constexpr int setupErrorMessageWidth = 480;
constexpr int readOnlyHintWidth = 460;
constexpr int setupErrorSymbolSize = 34;
constexpr int preparingSpinnerSize = 22;
constexpr int thirdSymbolSize = 12;
constexpr int thirdSpinnerSize = 10;

const QString readOnlyHint = QStringLiteral(
    "Read-only Arena compares both answers in your current checkout without creating worktrees or changing files.");

// A text in centred lines, `width` wide, between stretches so its height
// follows its wrapped lines.
ThemedLabel *centredText(QBoxLayout *column, const QString &text, TextStyle style, ColorRole role, int width,
                         QWidget *parent)
{
    auto *label = new ThemedLabel(text, role, Fonts::style(style), parent);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    label->setFixedWidth(width);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(label);
    row->addStretch(1);
    column->addLayout(row);
    return label;
}

// Shows `message` as it stands: Git's messages name files, and a message
// box would otherwise guess rich text from them.
void setPlainMessage(QMessageBox *box, const QString &message)
{
    // The informative text lives in a label of its own that the box's text format does not reach.
    // Qt creates it on setInformativeText, so it is looked up by its Qt name after that call; an
    // empty message leaves no label, hence the check.
    box->setInformativeText(message);
    if (auto *informative = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
}

} // namespace

// Members are initialised in the order of their declaration, so m_arena has to stand ahead of
// m_parentSession: moving `parent` leaves it empty. The body builds the widgets before connecting
// the controller, because the update methods write to them, and then calls those methods once to
// draw the starting state.
ArenaSheet::ArenaSheet(std::shared_ptr<ChatSession> parent, AppModel &app, ArenaMode initialMode,
                       QWidget *parentWidget, Clock *clock)
    : Sheet(QSize(sheetWidth, sheetHeight), parentWidget), m_app(app), m_clock(clock),
      m_arena(std::make_unique<ArenaController>(app, parent, initialMode)), m_parentSession(std::move(parent))
{
    setObjectName(QStringLiteral("arena.sheet"));
    setAccessibleName(QStringLiteral("Model Arena"));
    setWindowTitle(QStringLiteral("Model Arena"));
    setBackgroundRole(QPalette::Window);
    // Where the compositor places windows the sheet cannot keep itself
    // centred by moving: its window takes the widest width once, the sheet
    // is drawn as a card in the middle of it, and what lies outside the
    // card is see-through and takes no input. No title bar is asked for:
    // one would span the see-through sides.
    m_drawnCentred = WindowSystem::compositorPlacesWindows();
    if (m_drawnCentred) {
        setWindowFlag(Qt::FramelessWindowHint);
        setAttribute(Qt::WA_TranslucentBackground);
        setAutoFillBackground(false);
        setFixedWidth(wideSheetWidth);
    }
    setWidthCentred(sheetWidth);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(makeHeader());
    column->addWidget(new Divider(this));
    m_body = new QStackedWidget(this);
    m_setupErrorView = makeSetupErrorView();
    m_preparingView = makePreparingView();
    m_raceView = makeRaceView();
    m_body->addWidget(m_setupErrorView);
    m_body->addWidget(m_preparingView);
    m_body->addWidget(m_raceView);
    column->addWidget(m_body, 1);

    m_widthAnimation = new QVariantAnimation(this);
    m_widthAnimation->setDuration(int(widthChange.count()));
    m_widthAnimation->setEasingCurve(QEasingCurve::InOutQuad);
    connect(m_widthAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setWidthCentred(value.toInt()); });

    connectArena();
    updateBody();
    updateDescription();
    updateThirdButton();
    updatePanes();
    updateComposer();
}

// The controller is disconnected before tearDown, so signals it sends while clearing up do not
// reach widgets about to go. The body is deleted by hand because child widgets would otherwise
// live until the base class destructor, after m_arena is destroyed. The animation is a child
// object that the base class deletes, so here its pointer is just cleared.
ArenaSheet::~ArenaSheet()
{
    m_widthAnimation->stop();
    m_arena->disconnect(this);
    m_arena->tearDown();
    // The panes observe the competitors: they go before the controller.
    delete m_body;
    m_body = nullptr;
    m_widthAnimation = nullptr;
}

// ---- building

QWidget *ArenaSheet::makeHeader()
{
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("arena.header"));
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(headerInset, headerInset, headerInset, headerInset);
    row->setSpacing(headerSpacing);
    const int symbolSize = int(Fonts::size(TextStyle::caption));
    row->addWidget(new SymbolIcon(QStringLiteral("square.split.2x1"), symbolSize, ColorRole::accent, header), 0,
                   Qt::AlignVCenter);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(headerTextSpacing);
    texts->addWidget(
        new ThemedLabel(QStringLiteral("Model Arena"), ColorRole::textPrimary, SheetParts::headlineFont(), header));
    m_description = new ThemedLabel(QString(), ColorRole::textTertiary, Fonts::style(TextStyle::caption2), header);
    m_description->setObjectName(QStringLiteral("arena.description"));
    texts->addWidget(m_description);
    row->addLayout(texts);
    row->addStretch(1);

    m_third = new QPushButton(header);
    // In a dialog Enter presses an auto-default button, and Enter here belongs to the prompt.
    m_third->setAutoDefault(false);
    m_third->setFont(Fonts::style(TextStyle::caption));
    m_third->setIconSize(QSize(thirdSymbolSize, thirdSymbolSize));
    auto *thirdRow = new QHBoxLayout(m_third);
    thirdRow->setContentsMargins(0, 0, 0, 0);
    m_thirdSpinner = new Spinner(thirdSpinnerSize, m_third);
    thirdRow->addWidget(m_thirdSpinner, 0, Qt::AlignCenter);
    connect(m_third, &QPushButton::clicked, m_arena.get(), &ArenaController::toggleThirdCompetitor);
    row->addWidget(m_third, 0, Qt::AlignVCenter);

    m_done = SheetParts::doneButton(QStringLiteral("arena.done"), header);
    connect(m_done, &QPushButton::clicked, m_arena.get(), &ArenaController::requestClose);
    row->addWidget(m_done, 0, Qt::AlignVCenter);
    return header;
}

// Offers two ways on after a failed setup: Close discards the arena and dismisses it, the other
// button asks the controller for a read-only one. The message label stays empty until updateBody
// fills it.
QWidget *ArenaSheet::makeSetupErrorView()
{
    auto *view = new QWidget(this);
    view->setObjectName(QStringLiteral("arena.setup-error"));
    auto *box = new QVBoxLayout(view);
    box->setContentsMargins(setupErrorInset, setupErrorInset, setupErrorInset, setupErrorInset);
    box->setSpacing(stateSpacing);
    box->addStretch(1);
    box->addWidget(
        new SymbolIcon(QStringLiteral("arrow.triangle.branch"), setupErrorSymbolSize, ColorRole::accent, view), 0,
        Qt::AlignHCenter);
    box->addWidget(new ThemedLabel(QStringLiteral("Writable Arena unavailable"), ColorRole::textPrimary,
                                   SheetParts::headlineFont(), view),
                   0, Qt::AlignHCenter);
    // Plain text: the message may carry Git's words and file names.
    m_setupErrorLabel =
        centredText(box, QString(), TextStyle::callout, ColorRole::textSecondary, setupErrorMessageWidth, view);
    m_setupErrorLabel->setObjectName(QStringLiteral("arena.setup-error-message"));
    m_setupErrorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(setupErrorButtonSpacing);
    auto *close = new QPushButton(QStringLiteral("Close"), view);
    close->setObjectName(QStringLiteral("arena.close"));
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, m_arena.get(), &ArenaController::discardAndDismiss);
    auto *readOnly = new QPushButton(QStringLiteral("Open Read-Only Arena"), view);
    readOnly->setObjectName(QStringLiteral("arena.open-read-only"));
    makeProminent(readOnly);
    connect(readOnly, &QPushButton::clicked, m_arena.get(), &ArenaController::openReadOnlyArena);
    buttons->addStretch(1);
    buttons->addWidget(close);
    buttons->addWidget(readOnly);
    buttons->addStretch(1);
    box->addLayout(buttons);
    centredText(box, readOnlyHint, TextStyle::caption2, ColorRole::textTertiary, readOnlyHintWidth, view);
    box->addStretch(1);
    return view;
}

QWidget *ArenaSheet::makePreparingView()
{
    auto *view = new QWidget(this);
    view->setObjectName(QStringLiteral("arena.preparing"));
    auto *box = new QVBoxLayout(view);
    box->setSpacing(stateSpacing);
    box->addStretch(1);
    box->addWidget(new Spinner(preparingSpinnerSize, view), 0, Qt::AlignHCenter);
    box->addWidget(new ThemedLabel(QStringLiteral("Preparing Model Arena"), ColorRole::textPrimary,
                                   SheetParts::headlineFont(), view),
                   0, Qt::AlignHCenter);
    box->addWidget(new ThemedLabel(QStringLiteral("Checking the Git baseline before creating either workspace."),
                                   ColorRole::textSecondary, Fonts::style(TextStyle::callout), view),
                   0, Qt::AlignHCenter);
    box->addStretch(1);
    return view;
}

QWidget *ArenaSheet::makeRaceView()
{
    auto *view = new QWidget(this);
    view->setObjectName(QStringLiteral("arena.race"));
    auto *column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_paneRow = new QWidget(view);
    auto *row = new QHBoxLayout(m_paneRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    column->addWidget(m_paneRow, 1);
    column->addWidget(new Divider(view));

    m_prompt = new PromptRow({QStringLiteral("arena"), QStringLiteral("Prompt for all models"),
                              QStringLiteral("Prompt all models\u2026  (Enter to send)"),
                              QStringLiteral("Stop all models"), QStringLiteral("Send to all models")},
                             QMargins(composerInsetH, composerInsetV, composerInsetH, composerInsetV), view);
    m_prompt->field()->onSubmit = [this] { m_arena->sendAll(); };
    // The controller keeps the text as its draft, and this is one half of a loop: the draftChanged
    // handler writes the field just when the texts differ, or an edit would set the text again and
    // move the cursor.
    connect(m_prompt->field(), &QPlainTextEdit::textChanged, this,
            [this] { m_arena->setDraft(m_prompt->field()->toPlainText()); });
    connect(m_prompt->stopButton(), &QToolButton::clicked, m_arena.get(), &ArenaController::stopAll);
    connect(m_prompt->sendButton(), &QToolButton::clicked, m_arena.get(), &ArenaController::sendAll);
    column->addWidget(m_prompt);
    return view;
}

// Maps changes in the controller to the parts that depend on them. The handlers take no values
// from the signals and read the controller afresh, so several signals about one change settle on
// the same picture. A changed left or right competitor goes through updateBody, which also
// replaces its pane.
void ArenaSheet::connectArena()
{
    ArenaController *a = m_arena.get();
    connect(a, &ArenaController::setupErrorChanged, this, &ArenaSheet::updateBody);
    connect(a, &ArenaController::leftChanged, this, &ArenaSheet::updateBody);
    connect(a, &ArenaController::rightChanged, this, &ArenaSheet::updateBody);
    connect(a, &ArenaController::thirdChanged, this, [this] {
        placePanes();
        updateDescription();
        updateThirdButton();
        updateWidth();
    });
    connect(a, &ArenaController::modeChanged, this, [this] {
        updateDescription();
        updatePanes();
    });
    connect(m_parentSession.get(), &ChatSession::changedFileCountChanged, this, &ArenaSheet::updateDescription);
    connect(a, &ArenaController::addingThirdChanged, this, &ArenaSheet::updateThirdButton);
    connect(a, &ArenaController::conditionsChanged, this, [this] {
        updateThirdButton();
        updatePanes();
        updateComposer();
    });
    // Set while a result is being merged. Done is disabled for that time, and the panes learn
    // which of them is being chosen.
    connect(a, &ArenaController::selectingSessionIDChanged, this, [this] {
        m_done->setEnabled(!m_arena->selectingSessionID());
        updatePanes();
        // After the rest of the merge's end: a failure is shown first.
        QMetaObject::invokeMethod(this, &ArenaSheet::carryQuitOn, Qt::QueuedConnection);
    });
    connect(a, &ArenaController::worktreesChanged, this, &ArenaSheet::updatePanes);
    connect(a, &ArenaController::draftChanged, this, [this] {
        if (m_prompt->field()->toPlainText() != m_arena->draft())
            m_prompt->field()->setPlainText(m_arena->draft());
        updateComposer();
    });
    connect(a, &ArenaController::showDiscardConfirmationChanged, this, &ArenaSheet::updateDiscardDialog);
    connect(a, &ArenaController::showRemoveThirdConfirmationChanged, this, &ArenaSheet::updateRemoveThirdDialog);
    connect(a, &ArenaController::arenaErrorChanged, this, &ArenaSheet::updateAlert);
    connect(a, &ArenaController::dismissRequested, this, &Sheet::dismiss);
}

// ---- state

QString ArenaSheet::description() const
{
    // The parent session's changes pick the read-only wording: with 4 changed files the text gives
    // them as the reason for being read-only, with 0 it speaks of the comparison alone. In
    // isolated mode that count plays no part; with a third competitor the text there reads three
    // isolated worktrees.
    const QString count = m_arena->third() ? QStringLiteral("three") : QStringLiteral("two");
    if (m_arena->mode() == ArenaMode::isolatedWorktrees)
        return QStringLiteral("Same prompt, %1 isolated worktrees. Compare the work, then merge one result.").arg(count);
    if (m_parentSession->changedFileCount() <= 0)
        return QStringLiteral("Same prompt, %1 read-only agents. Compare answers without changing files.").arg(count);
    return QStringLiteral("Read-only because your current changes stay untouched. Compare %1 answers safely.")
        .arg(count);
}

int ArenaSheet::targetWidth() const
{
    return m_arena->third() ? wideSheetWidth : sheetWidth;
}

QWidget *ArenaSheet::body() const
{
    return m_body ? m_body->currentWidget() : nullptr;
}

QList<ArenaPane *> ArenaSheet::panes() const
{
    QList<ArenaPane *> out;
    for (ArenaPane *pane : {m_leftPane.data(), m_rightPane.data(), m_thirdPane.data()})
        if (pane)
            out.append(pane);
    return out;
}

// A setup error goes before everything else, then the preparing view until both left and right
// exist; a third is not waited for. Panes are placed even when the race is already on screen,
// since a competitor may have been replaced by another session. Focus moves to the prompt just
// when the race view appears, so later signals do not take it from where the user is typing.
void ArenaSheet::updateBody()
{
    const ArenaController &a = *m_arena;
    QWidget *shown = m_raceView;
    if (a.setupError()) {
        m_setupErrorLabel->setText(*a.setupError());
        shown = m_setupErrorView;
    } else if (!a.left() || !a.right()) {
        shown = m_preparingView;
    }
    if (shown == m_raceView)
        placePanes();
    if (m_body->currentWidget() == shown)
        return;
    m_body->setCurrentWidget(shown);
    if (shown == m_raceView)
        m_prompt->field()->setFocus();
}

void ArenaSheet::updateDescription()
{
    m_description->setText(description());
}

void ArenaSheet::updateThirdButton()
{
    const ArenaController &a = *m_arena;
    const bool hasThird = a.third() != nullptr;
    m_third->setEnabled(a.canToggleThird());
    // The one button has two roles, and its object name, tooltip and label follow the role it has
    // now. The tooltip checks for a third first, so after the start it still speaks of removing
    // that model rather than saying that none can join.
    m_third->setObjectName(hasThird ? QStringLiteral("arena.remove-third") : QStringLiteral("arena.add-third"));
    m_third->setToolTip(hasThird              ? QStringLiteral("Remove the third model")
                        : a.hasRaceStarted() ? QStringLiteral("A model cannot join after the first prompt")
                                             : QStringLiteral("Add a third model"));
    const QString text = hasThird ? QStringLiteral("Remove third") : QStringLiteral("Add model");
    m_third->setAccessibleName(a.addingThird() ? QStringLiteral("Adding a model") : text);
    if (a.addingThird()) {
        // The spinner takes the label's place; the button keeps its size.
        m_third->setMinimumSize(m_third->sizeHint());
        m_third->setText(QString());
        m_third->setIcon(QIcon());
        m_thirdSpinner->show();
        return;
    }
    m_third->setMinimumSize(0, 0);
    m_third->setText(text);
    m_third->setIcon(Symbols::tintedIcon(hasThird ? QStringLiteral("rectangle.split.2x1")
                                                  : QStringLiteral("rectangle.split.3x1"),
                                         thirdSymbolSize, ColorRole::textPrimary));
    m_thirdSpinner->hide();
}

void ArenaSheet::updateComposer()
{
    m_prompt->setState(m_arena->anySessionRunning(), m_arena->canSend());
}

ArenaPane *ArenaSheet::makePane(const std::shared_ptr<ChatSession> &session)
{
    auto *pane = new ArenaPane(session, m_app, std::nullopt, m_arena->mode(), m_paneRow, m_clock);
    // Held weakly, so the callback does not become one more owner of the session.
    pane->setOnChoose([this, weak = std::weak_ptr<ChatSession>(session)] {
        if (std::shared_ptr<ChatSession> competitor = weak.lock())
            m_arena->chooseResult(competitor);
    });
    return pane;
}

// Brings the panes in line with the competitors while keeping those whose session is unchanged, so
// adding a third does not rebuild the first two transcripts. A pane whose session is gone or
// replaced is deleted, and a missing one is made. The row is then filled again: with three panes
// it holds pane, divider, pane, divider, pane.
void ArenaSheet::placePanes()
{
    const ArenaController &a = *m_arena;
    auto sync = [this](QPointer<ArenaPane> &pane, const std::shared_ptr<ChatSession> &session) {
        if (pane && (!session || pane->session() != session)) {
            delete pane.data();
            pane.clear();
        }
        if (!pane && session)
            pane = makePane(session);
    };
    sync(m_leftPane, a.left());
    sync(m_rightPane, a.right());
    sync(m_thirdPane, a.third());

    // The row anew: panes with dividers between them, sharing the width.
    auto *row = static_cast<QHBoxLayout *>(m_paneRow->layout());
    // takeAt hands the item to the caller, and deleting an item leaves its widget alone. Dividers
    // are deleted along with their items, as new ones follow; panes lose just their place and get
    // a new one below.
    while (QLayoutItem *item = row->takeAt(0)) {
        if (auto *divider = qobject_cast<Divider *>(item->widget()))
            delete divider;
        delete item;
    }
    const QList<ArenaPane *> shown = panes();
    for (qsizetype i = 0; i < shown.size(); ++i) {
        if (i > 0)
            row->addWidget(new Divider(m_paneRow, 1.0, Qt::Vertical));
        row->addWidget(shown[i], 1);
        shown[i]->show();
    }
    orderTabs();
    updatePanes();
}

void ArenaSheet::orderTabs()
{
    // Reading order: the header, each pane left to right, the composer.
    QList<QWidget *> chain{m_third, m_done};
    // Widgets in another window, such as an open popup, are left out, since setTabOrder links
    // widgets of one window. The focus test looks at the Tab bit: StrongFocus includes it,
    // ClickFocus does not.
    for (ArenaPane *pane : panes())
        for (QWidget *w : pane->findChildren<QWidget *>())
            if ((w->focusPolicy() & Qt::TabFocus) && w->window() == this)
                chain.append(w);
    chain << m_prompt->field() << m_prompt->stopButton() << m_prompt->sendButton();
    for (qsizetype i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
}

// Hands the controller's state to the panes. Until worktrees exist there is no baseline, and the
// panes hold an empty diff. The choosing state goes to the pane whose session is being merged;
// with no merge the id is unset and matches none. Calling this often starts no extra loads,
// because a pane ignores an unchanged mode or baseline.
void ArenaSheet::updatePanes()
{
    const ArenaController &a = *m_arena;
    const std::optional<QString> baseline =
        a.worktrees() ? std::optional<QString>(a.worktrees()->baseCommit) : std::nullopt;
    for (ArenaPane *pane : panes()) {
        pane->setMode(a.mode());
        pane->setBaseline(baseline);
        pane->setCanChoose(a.canChooseResult());
        pane->setChoosing(a.selectingSessionID() == pane->session()->id());
    }
}

// Stopping first keeps an old run from overwriting the new width. The new run starts from the
// card's present width, so removing the third while the sheet is still growing turns it round from
// there. Without motion, or while the sheet is not visible, the width is set in one step.
void ArenaSheet::updateWidth()
{
    const int target = targetWidth();
    m_widthAnimation->stop();
    if (cardWidth() == target)
        return;
    if (!Motion::enabled() || !isVisible()) {
        setWidthCentred(target);
        return;
    }
    m_widthAnimation->setStartValue(cardWidth());
    m_widthAnimation->setEndValue(target);
    m_widthAnimation->start();
}

// Has two ways to stay centred. Where the window's width is fixed, the margins and the mask
// change: a card of 701 in a window of 1000 gets 149 on the left and 150 on the right, the odd
// pixel going right. Elsewhere the window itself is resized and moved by half the difference:
// growing from 800 to 1000 gives a shift of -100, so it starts 100 further left.
void ArenaSheet::setWidthCentred(int width)
{
    // The sheet grows and shrinks about its centre, over its window.
    m_cardWidth = width;
    if (m_drawnCentred) {
        const int left = (QWidget::width() - width) / 2;
        setContentsMargins(left, 0, QWidget::width() - width - left, 0);
        setMask(cardRect());
        update();
        return;
    }
    // Taken before setFixedWidth, which changes the width it is worked out from.
    const int shift = (QWidget::width() - width) / 2;
    setFixedWidth(width);
    if (isWindow() && isVisible())
        move(x() + shift, y());
}

// Where the card is drawn the window stays at its widest, so comparing or animating widths has to
// use this figure instead of the window's.
int ArenaSheet::cardWidth() const
{
    return m_drawnCentred ? m_cardWidth : QWidget::width();
}

QRect ArenaSheet::cardRect() const
{
    if (!m_drawnCentred)
        return rect();
    return QRect(contentsMargins().left(), 0, m_cardWidth, height());
}

void ArenaSheet::paintEvent(QPaintEvent *event)
{
    if (!m_drawnCentred) {
        Sheet::paintEvent(event);
        return;
    }
    QPainter p(this);
    const QRect card = cardRect();
    p.fillRect(card, palette().color(QPalette::Window));
    p.setPen(Theme::color(ColorRole::border));
    // A one-pixel outline reaches one past the rectangle's width and height, so both are reduced
    // by 1: on a card 700 wide the right edge falls on its last column.
    p.drawRect(card.adjusted(0, 0, -1, -1));
}

// ---- dialogs

QMessageBox *ArenaSheet::question(const QString &title, const QString &message, const QString &destructive,
                                  const QString &objectName)
{
    auto *box = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::Cancel, this);
    box->setObjectName(objectName);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    setPlainMessage(box, message);
    QPushButton *accept = box->addButton(destructive, QMessageBox::DestructiveRole);
    accept->setAutoDefault(false);
    // Destructive buttons are never the default.
    box->setDefaultButton(QMessageBox::Cancel);
    box->setEscapeButton(QMessageBox::Cancel);
    return box;
}

// Keeps one box in step with the controller's flag. When the flag falls while the box is open, the
// pointer is cleared and the box disconnected before it closes, so the closing is not taken for
// the user's answer. When the flag is up and a box is open already, nothing happens.
void ArenaSheet::updateDiscardDialog()
{
    const bool show = m_arena->showDiscardConfirmation();
    if (!show && m_discardBox) {
        QMessageBox *box = m_discardBox;
        m_discardBox.clear();
        box->disconnect(this);
        box->close();
    }
    if (!show || m_discardBox)
        return;
    QMessageBox *box = question(QStringLiteral("Discard arena results?"),
                                QStringLiteral("No model's work will be merged into your current branch."),
                                QStringLiteral("Discard results"), QStringLiteral("arena.discard-dialog"));
    // buttons() lists them by role, with Cancel ahead of the destructive one.
    QAbstractButton *discard = box->buttons().constLast();
    connect(box, &QDialog::finished, this, [this, box, discard] {
        const bool discarding = box->clickedButton() == discard;
        // Cleared before the flag: lowering it can signal back into updateDiscardDialog, which
        // would otherwise close this box a second time.
        m_discardBox.clear();
        m_arena->setShowDiscardConfirmation(false);
        // Cancel ends the quit that asked; a question the quit itself
        // closed on its way to this sheet was not answered.
        if (!discarding && m_holdsQuit && !QuitRequest::closingWindows()) {
            m_holdsQuit = false;
            QuitRequest::drop();
        }
        // The quit stays held when discarding; once the sheet is dismissed, onDismissed carries it
        // on.
        if (discarding)
            m_arena->discardAndDismiss();
    });
    m_discardBox = box;
    box->open();
}

// Follows its flag in the same way as updateDiscardDialog: closing from outside is silent, and an
// answer lowers the flag before the removal runs.
void ArenaSheet::updateRemoveThirdDialog()
{
    const bool show = m_arena->showRemoveThirdConfirmation();
    if (!show && m_removeThirdBox) {
        QMessageBox *box = m_removeThirdBox;
        m_removeThirdBox.clear();
        box->disconnect(this);
        box->close();
    }
    if (!show || m_removeThirdBox)
        return;
    QMessageBox *box = question(QStringLiteral("Remove the third model?"),
                                QStringLiteral("The third model's transcript and isolated workspace will be "
                                               "discarded. The other two results stay available."),
                                QStringLiteral("Remove and discard result"), QStringLiteral("arena.remove-third-dialog"));
    QAbstractButton *remove = box->buttons().constLast();
    connect(box, &QDialog::finished, this, [this, box, remove] {
        const bool removing = box->clickedButton() == remove;
        m_removeThirdBox.clear();
        m_arena->setShowRemoveThirdConfirmation(false);
        if (removing)
            m_arena->removeThirdCompetitor(true);
    });
    m_removeThirdBox = box;
    box->open();
}

// Unlike the two questions, an alert that is already open takes over the text of a newer error. An
// unset error closes the box silently; an empty one still shows, with a general sentence.
void ArenaSheet::updateAlert()
{
    const std::optional<QString> &error = m_arena->arenaError();
    if (!error && m_alertBox) {
        QMessageBox *box = m_alertBox;
        m_alertBox.clear();
        box->disconnect(this);
        box->close();
    }
    if (!error)
        return;
    const QString message = error->isEmpty() ? QStringLiteral("Something went wrong.") : *error;
    if (m_alertBox) {
        setPlainMessage(m_alertBox, message);
        return;
    }
    const QString title = QStringLiteral("Model Arena");
    auto *box = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("arena.alert"));
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    setPlainMessage(box, message);
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Ok);
    connect(box, &QDialog::finished, this, [this] {
        // The pointer goes first for two reasons: clearing the error can lead back into
        // updateAlert, and carryQuitOn waits as long as m_alertBox is set.
        m_alertBox.clear();
        m_arena->setArenaError(std::nullopt);
        carryQuitOn();
    });
    m_alertBox = box;
    box->open();
}

// ---- presentation

void ArenaSheet::reject()
{
    if (isDismissed()) {
        Sheet::reject();
        return;
    }
    // Before the race this closes at once; after it, it asks first; while a
    // result is being merged nothing happens.
    m_arena->requestClose();
    // A quit that met the question, or the merge, goes on once the user
    // answers to go on, or once the merge has ended.
    if (QuitRequest::pending() && !isDismissed())
        m_holdsQuit = true;
}

// Called when the merging state changes and when an alert closes, and goes on once neither a
// merge, an alert nor a discard question stands in the way. After a failed merge the first call
// stops at the alert, and closing that alert makes the second one.
void ArenaSheet::carryQuitOn()
{
    // The failure of a merge is read first; the sheet then closes or asks
    // as for any quit.
    if (!m_holdsQuit || isDismissed() || m_arena->selectingSessionID() || m_alertBox || m_discardBox)
        return;
    // Cleared first, so that a further reject can hold the quit again.
    m_holdsQuit = false;
    QuitRequest::goOn();
}

// Setup waits for the sheet to be shown instead of running in the constructor. Qt can deliver a
// show event more than once, so setUpSessions may be called again for the same arena.
void ArenaSheet::showEvent(QShowEvent *event)
{
    Sheet::showEvent(event);
    if (!isDismissed())
        m_arena->setUpSessions();
}

// The competitors are torn down before the quit goes on. tearDown runs again in the destructor, so
// it has to bear a second call. std::exchange clears the flag while reading it, so one held quit
// is carried on here at most once.
void ArenaSheet::onDismissed()
{
    m_widthAnimation->stop();
    m_arena->tearDown();
    if (std::exchange(m_holdsQuit, false))
        QuitRequest::goOn();
}

} // namespace quelvar
