/*
 * Runs a short-lived conversation in a sheet beside a parent session. The constructor builds the
 * header and a page stack that starts on a spinner; the first show event creates the side session
 * with its views and switches the stack to them. Text from the prompt row goes through sendSide()
 * to the side session, and changes in that session or in the application model come back through
 * updateButtons(). The session object outlives dismissal and is released by the destructor, after
 * the views that point at it.
 */
#include "views/sheets/SideThreadSheet.h"

#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "views/chat/QuestionStrip.h"
#include "views/components/Divider.h"
#include "views/components/SymbolIcon.h"
#include "views/sheets/PromptRow.h"
#include "views/sheets/SheetParts.h"
#include "views/transcript/ConversationView.h"
#include "views/shell/ThemedLabel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int headerSpacing = 8;
constexpr int headerTextSpacing = 2;
constexpr int composerPaddingH = 12;
constexpr int composerPaddingV = 10;

} // namespace

// ---- the sheet

SideThreadSheet::SideThreadSheet(ChatSession &parent, AppModel &app, QWidget *parentWidget)
    : Sheet(QSize(width, height), parentWidget), m_parent(&parent), m_app(app)
{
    setObjectName(QStringLiteral("side.sheet"));
    setWindowTitle(QStringLiteral("Side conversation"));
    setBackgroundRole(QPalette::Window);

    // No outer margins, so the dividers and pages reach the sheet's edges; the header gets its own
    // padding from SheetParts.
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    SheetParts::padHeader(header);
    header->setSpacing(headerSpacing);
    auto *icon = new SymbolIcon(QStringLiteral("bubble.left.and.bubble.right"), int(Fonts::size(TextStyle::caption)),
                                ColorRole::accent, this);
    header->addWidget(icon, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(headerTextSpacing);
    texts->addWidget(
        new ThemedLabel(QStringLiteral("Side conversation"), ColorRole::textPrimary, SheetParts::headlineFont(), this));
    texts->addWidget(new ThemedLabel(QStringLiteral("Ephemeral aside \u2014 discarded when you close."),
                                     ColorRole::textTertiary, Fonts::style(TextStyle::caption2), this));
    header->addLayout(texts);
    header->addStretch(1);
    auto *done = SheetParts::doneButton(QStringLiteral("side.done"), this);
    connect(done, &QPushButton::clicked, this, &Sheet::dismiss);
    header->addWidget(done);
    column->addLayout(header);
    column->addWidget(new Divider(this));

    m_stack = new QStackedWidget(this);
    column->addWidget(m_stack, 1);
    // Kept as a member so that showsSpinner() can compare it with the stack's current page.
    m_spinnerPage = SheetParts::addSpinnerPage(m_stack, QStringLiteral("side.spinner"));
}

SideThreadSheet::~SideThreadSheet()
{
    // The views observe the side session: they go first.
    delete m_threadPage;
    m_threadPage = nullptr;
    if (m_side)
        m_side->shutdown();
    m_side.reset();
}

void SideThreadSheet::present()
{
    open();
}

bool SideThreadSheet::showsSpinner() const
{
    return m_stack->currentWidget() == m_spinnerPage;
}

void SideThreadSheet::showEvent(QShowEvent *event)
{
    // A window can get more than one show event, for instance when it is restored. makeSide()
    // returns at once when the session is already there.
    Sheet::showEvent(event);
    makeSide();
}

void SideThreadSheet::makeSide()
{
    // One side session per sheet, and none for a sheet already dismissed. m_parent is a QPointer,
    // so it reads null once the parent session is destroyed; the spinner page then stays up.
    if (m_side || !m_parent || isDismissed())
        return;
    ChatSession &parent = *m_parent;
    // Read-only, so an aside never leaves edits behind; in the parent's own
    // folder, so an aside about an isolated session sees that session's files.
    m_side = std::make_unique<ChatSession>(parent.repo(), parent.modelID(), SandboxMode::readOnly, parent.wireAPI(),
                                           parent.approvalPolicy(), parent.engineKind(),
                                           parent.advertisedContextWindow());
    // A missing or empty path leaves the side session as constructed, on the parent's repository.
    // Otherwise the path is set first, so that the metadata refresh runs with it in place.
    const std::optional<QString> worktree = parent.worktreePath();
    if (worktree && !worktree->isEmpty()) {
        m_side->setWorktreePath(worktree);
        m_side->refreshRepoMeta();
    }

    // Conversation, questions and prompt are all children of this page, so deleting the page takes
    // them away together.
    m_threadPage = new QWidget(m_stack);
    auto *column = new QVBoxLayout(m_threadPage);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The views get a plain pointer; ownership stays with m_side.
    m_conversation = new ConversationView(m_side.get(), &m_app, m_threadPage);
    column->addWidget(m_conversation, 1);
    m_questions = new QuestionStrip(m_side.get(), m_threadPage);
    column->addWidget(m_questions);
    column->addWidget(new Divider(m_threadPage));

    m_prompt = new PromptRow({QStringLiteral("side"), QStringLiteral("Side conversation message"),
                              QStringLiteral("Quick aside\u2026  (Enter to send)"), QStringLiteral("Stop"),
                              QStringLiteral("Send")},
                             QMargins(composerPaddingH, composerPaddingV, composerPaddingH, composerPaddingV),
                             m_threadPage);
    // Enter and the Send button share sendSide(), so both pass the same checks.
    m_prompt->field()->onSubmit = [this] { sendSide(); };
    connect(m_prompt->stopButton(), &QToolButton::clicked, this, [this] {
        if (m_side)
            m_side->stop();
    });
    connect(m_prompt->sendButton(), &QToolButton::clicked, this, &SideThreadSheet::sendSide);
    column->addWidget(m_prompt);

    // Adding a page to a stack that already shows one does not switch to it, hence the explicit
    // call after it.
    m_stack->addWidget(m_threadPage);
    m_stack->setCurrentWidget(m_threadPage);

    // The buttons depend on the side session's status and on whether the application can start a
    // turn. These signals cover changes in either, and the direct call below sets the first state,
    // before a signal has come.
    connect(m_side.get(), &ChatSession::statusChanged, this, &SideThreadSheet::updateButtons);
    connect(&m_app, &AppModel::hasKeyChanged, this, &SideThreadSheet::updateButtons);
    connect(&m_app, &AppModel::runtimeStatusChanged, this, &SideThreadSheet::updateButtons);
    connect(&m_app, &AppModel::resolvedCodexPathChanged, this, &SideThreadSheet::updateButtons);
    updateButtons();
    m_prompt->field()->setFocus();
}

void SideThreadSheet::sendSide()
{
    // Each early return leaves the typed text in the field, so nothing is lost when the key, the
    // path or the session is not ready.
    if (!m_side)
        return;
    const std::optional<QString> key = m_app.apiKey();
    if (!key)
        return;
    const std::optional<QString> path = m_app.resolvedCodexPath();
    if (!path || path->isEmpty())
        return;
    // Outer white space is dropped: "  hello " goes out as "hello", and a message of blanks alone
    // is not sent.
    const QString text = m_prompt->field()->toPlainText().trimmed();
    if (text.isEmpty())
        return;
    // Enter gets here without going through the Send button, so the running state is checked here
    // too.
    if (m_side->status() == SessionStatus::running)
        return;
    // The field is emptied just when the session accepts the message; a refused one stays for
    // another try.
    if (m_side->send(text, {}, *key, *path))
        m_prompt->field()->clear();
}

PromptField *SideThreadSheet::field() const
{
    // Null until makeSide() has built the prompt row, as with the two button accessors below.
    return m_prompt ? m_prompt->field() : nullptr;
}

QToolButton *SideThreadSheet::sendButton() const
{
    return m_prompt ? m_prompt->sendButton() : nullptr;
}

QToolButton *SideThreadSheet::stopButton() const
{
    return m_prompt ? m_prompt->stopButton() : nullptr;
}

void SideThreadSheet::updateButtons()
{
    if (m_side)
        m_prompt->setState(m_side->status() == SessionStatus::running, m_app.canStartAgentTurn());
}

void SideThreadSheet::onDismissed()
{
    // The session is shut down but kept, because the views still point at it.
    if (m_side)
        m_side->shutdown();
}

} // namespace quelvar
