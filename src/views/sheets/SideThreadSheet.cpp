#include "views/sheets/SideThreadSheet.h"

#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "views/chat/QuestionStrip.h"
#include "views/sheets/SheetParts.h"
#include "views/transcript/ConversationView.h"
#include "views/transcript/RoleLabel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int headerSpacing = 8;
constexpr int headerTextSpacing = 2;
constexpr int composerPaddingH = 12;
constexpr int composerPaddingV = 10;
constexpr int composerSpacing = 8;
constexpr int sendIconSize = 22;
constexpr int stopIconSize = 16;

// A box filled with one colour role.
class FilledBox final : public QWidget {
public:
    FilledBox(ColorRole role, QWidget *parent) : QWidget(parent), m_role(role) {}

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), Theme::color(m_role)); }

private:
    ColorRole m_role;
};

QToolButton *iconButton(const QString &name, const QString &objectName, int size, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setAccessibleName(name);
    button->setToolTip(name);
    button->setAutoRaise(true);
    button->setIconSize(QSize(size, size));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

// ---- the field

SideComposerField::SideComposerField(QWidget *parent) : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("side.composer"));
    setAccessibleName(QStringLiteral("Side conversation message"));
    setPlaceholderText(QStringLiteral("Quick aside\u2026  (Enter to send)"));
    setFrameShape(QFrame::NoFrame);
    setTabChangesFocus(true);
    setFont(Fonts::style(TextStyle::body));
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    viewport()->setAutoFillBackground(false);
    setBackgroundVisible(false);
    connect(this, &QPlainTextEdit::textChanged, this, &SideComposerField::fit);
    fit();
}

void SideComposerField::keyPressEvent(QKeyEvent *event)
{
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (isReturn && !(event->modifiers() & Qt::ShiftModifier)) {
        event->accept();
        if (onSubmit)
            onSubmit();
        return;
    }
    if (isReturn) {
        // Shift+Return: a plain line break (not the editor's soft break).
        insertPlainText(QStringLiteral("\n"));
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void SideComposerField::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    fit();
}

void SideComposerField::fit()
{
    // The plain-text layout measures its document in lines, wrapped ones
    // included.
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    m_lines = std::clamp(lines, 1, maxLines);
    const int margin = int(document()->documentMargin());
    const int height = m_lines * fontMetrics().lineSpacing() + 2 * margin + 2 * frameWidth();
    if (this->height() != height)
        setFixedHeight(height);
    setVerticalScrollBarPolicy(lines > maxLines ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

// ---- the sheet

SideThreadSheet::SideThreadSheet(ChatSession &parent, AppModel &app, QWidget *parentWidget)
    : Sheet(QSize(width, height), parentWidget), m_parent(&parent), m_app(app)
{
    setObjectName(QStringLiteral("side.sheet"));
    setWindowTitle(QStringLiteral("Side conversation"));
    setBackgroundRole(QPalette::Window);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    SheetParts::padHeader(header);
    header->setSpacing(headerSpacing);
    auto *icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("side.icon"));
    icon->setProperty("symbol", QStringLiteral("bubble.left.and.bubble.right"));
    header->addWidget(icon, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(headerTextSpacing);
    texts->addWidget(new RoleLabel(QStringLiteral("Side conversation"), SheetParts::headlineFont(),
                                   ColorRole::textPrimary, this));
    texts->addWidget(new RoleLabel(QStringLiteral("Ephemeral aside \u2014 discarded when you close."),
                                   Fonts::style(TextStyle::caption2), ColorRole::textTertiary, this));
    header->addLayout(texts);
    header->addStretch(1);
    auto *done = SheetParts::doneButton(QStringLiteral("side.done"), this);
    connect(done, &QPushButton::clicked, this, &Sheet::dismiss);
    header->addWidget(done);
    column->addLayout(header);
    column->addWidget(new SheetDivider(this));

    m_stack = new QStackedWidget(this);
    column->addWidget(m_stack, 1);
    m_spinnerPage = SheetParts::addSpinnerPage(m_stack, QStringLiteral("side.spinner"));
    recolour();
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
    Sheet::showEvent(event);
    makeSide();
}

void SideThreadSheet::makeSide()
{
    if (m_side || !m_parent || isDismissed())
        return;
    ChatSession &parent = *m_parent;
    // Read-only, so an aside never leaves edits behind; in the parent's own
    // folder, so an aside about an isolated session sees that session's files.
    m_side = std::make_unique<ChatSession>(parent.repo(), parent.modelID(), SandboxMode::readOnly, parent.wireAPI(),
                                           parent.approvalPolicy(), parent.engineKind(),
                                           parent.advertisedContextWindow());
    const std::optional<QString> worktree = parent.worktreePath();
    if (worktree && !worktree->isEmpty()) {
        m_side->setWorktreePath(worktree);
        m_side->refreshRepoMeta();
    }

    m_threadPage = new QWidget(m_stack);
    auto *column = new QVBoxLayout(m_threadPage);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_conversation = new ConversationView(m_side.get(), &m_app, m_threadPage);
    column->addWidget(m_conversation, 1);
    m_questions = new QuestionStrip(m_side.get(), m_threadPage);
    column->addWidget(m_questions);
    column->addWidget(new SheetDivider(m_threadPage));

    auto *composer = new FilledBox(ColorRole::surface, m_threadPage);
    composer->setObjectName(QStringLiteral("side.composer-row"));
    auto *row = new QHBoxLayout(composer);
    row->setContentsMargins(composerPaddingH, composerPaddingV, composerPaddingH, composerPaddingV);
    row->setSpacing(composerSpacing);
    m_field = new SideComposerField(composer);
    m_field->onSubmit = [this] { sendSide(); };
    row->addWidget(m_field, 1, Qt::AlignBottom);
    m_stop = iconButton(QStringLiteral("Stop"), QStringLiteral("side.stop"), stopIconSize, composer);
    connect(m_stop, &QToolButton::clicked, this, [this] {
        if (m_side)
            m_side->stop();
    });
    row->addWidget(m_stop, 0, Qt::AlignBottom);
    m_send = iconButton(QStringLiteral("Send"), QStringLiteral("side.send"), sendIconSize, composer);
    connect(m_send, &QToolButton::clicked, this, &SideThreadSheet::sendSide);
    row->addWidget(m_send, 0, Qt::AlignBottom);
    column->addWidget(composer);

    m_stack->addWidget(m_threadPage);
    m_stack->setCurrentWidget(m_threadPage);

    connect(m_field, &QPlainTextEdit::textChanged, this, &SideThreadSheet::updateButtons);
    connect(m_side.get(), &ChatSession::statusChanged, this, &SideThreadSheet::updateButtons);
    connect(&m_app, &AppModel::hasKeyChanged, this, &SideThreadSheet::updateButtons);
    connect(&m_app, &AppModel::runtimeStatusChanged, this, &SideThreadSheet::updateButtons);
    connect(&m_app, &AppModel::resolvedCodexPathChanged, this, &SideThreadSheet::updateButtons);
    recolour();
    m_field->setFocus();
}

void SideThreadSheet::sendSide()
{
    if (!m_side)
        return;
    const std::optional<QString> key = m_app.apiKey();
    if (!key)
        return;
    const std::optional<QString> path = m_app.resolvedCodexPath();
    if (!path || path->isEmpty())
        return;
    const QString text = m_field->toPlainText().trimmed();
    if (text.isEmpty())
        return;
    if (m_side->status() == SessionStatus::running)
        return;
    m_side->send(text, {}, *key, *path);
    m_field->clear();
}

void SideThreadSheet::updateButtons()
{
    if (!m_side)
        return;
    const bool running = m_side->status() == SessionStatus::running;
    const bool canStart = m_app.canStartAgentTurn();
    m_stop->setVisible(running);
    m_send->setVisible(!running);
    m_send->setEnabled(canStart && !m_field->toPlainText().trimmed().isEmpty());
    m_send->setIcon(Symbols::tintedIcon(QStringLiteral("arrow.up.circle.fill"), sendIconSize,
                                        canStart ? ColorRole::accent : ColorRole::textTertiary));
}

void SideThreadSheet::recolour()
{
    if (auto *icon = findChild<QLabel *>(QStringLiteral("side.icon")))
        icon->setPixmap(Symbols::pixmap(QStringLiteral("bubble.left.and.bubble.right"),
                                        int(Fonts::size(TextStyle::caption)), ColorRole::accent,
                                        devicePixelRatioF()));
    if (m_stop)
        m_stop->setIcon(Symbols::tintedIcon(QStringLiteral("stop.fill"), stopIconSize, ColorRole::danger));
    updateButtons();
}

void SideThreadSheet::changeEvent(QEvent *event)
{
    Sheet::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        recolour();
}

void SideThreadSheet::onDismissed()
{
    if (m_side)
        m_side->shutdown();
}

} // namespace quelvar
