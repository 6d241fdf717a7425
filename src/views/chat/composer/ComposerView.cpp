/*
 * Keeps the text field and the command chip in step with one session's draft, and paints the card
 * around them. An edit goes through fieldEdited() into the session; the session's draft signal
 * leads to draftChanged(), which updates both menus, rewrites the field if it no longer matches,
 * and ends in refresh() for the chip, the baselines and the hint. m_writingField stops a write
 * from the draft being taken for typing. Keys reach handleKey(), where an open menu comes before
 * sending. Submitting, accepting a row and attaching images are left to the installed actions.
 */
#include "views/chat/composer/ComposerView.h"

#include "services/LocalReliabilityMonitor.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "theme/Theme.h"
#include "views/chat/composer/CommandChip.h"
#include "views/chat/composer/ComposerSubmission.h"
#include "views/chat/composer/ComposerInput.h"
#include "views/chat/composer/MentionController.h"
#include "views/chat/composer/SlashController.h"
#include "views/chat/controls/AttachmentStrip.h"
#include "views/chat/controls/ComposerControls.h"
#include "views/chat/controls/ComposerDrop.h"
#include "views/components/DropShadow.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace quelvar {

namespace {

constexpr int insetH = 14;
constexpr int insetTop = 12;
constexpr int insetBottom = 9;
constexpr int rowSpacing = 8;
constexpr int inputRowSpacing = 6;
constexpr int chipTrailingSpace = 1;
constexpr qreal cornerRadius = 16;
constexpr qreal focusedBorderOpacity = 0.40;
constexpr qreal dropBorderWidth = 1.6;
constexpr qreal shadowOpacity = 0.06;
constexpr qreal shadowRadius = 14;
// Taken from shadowRoom, so the margin kept below the card, the painted shadow and cardRect()
// agree on the same 4 pixels.
constexpr qreal shadowOffset = ComposerView::shadowRoom;

// Key_Return is the main key and Key_Enter the keypad's; both must send.
bool isReturn(const QKeyEvent *key)
{
    return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
}


// The keys of an open menu: Down and Up move, Tab accepts the highlighted
// row (and is taken without one), Escape closes, Return accepts a
// highlighted row. False for every other key.
template <typename Menu, typename Accept>
bool menuKey(Menu &menu, const QKeyEvent *key, const Accept &accept)
{
    switch (key->key()) {
    case Qt::Key_Down:
        menu.move(1);
        return true;
    case Qt::Key_Up:
        menu.move(-1);
        return true;
    case Qt::Key_Escape:
        menu.close();
        return true;
    case Qt::Key_Tab:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // selected() returns a copy, so the row stays valid even if accepting it changes the draft
        // and with it the menu's rows.
        if (const auto row = menu.selected()) {
            // Without an installed action the key is still taken, so Return does not go on to send
            // the half-typed word.
            if (accept)
                accept(*row);
            return true;
        }
        // With no row highlighted, Tab is swallowed, while Return answers false and handleKey()
        // goes on to submit.
        return key->key() == Qt::Key_Tab;
    default:
        return false;
    }
}

} // namespace

// Only references to the session, the model and the two controllers are kept, so they must outlive
// the view. The child widgets belong to it through their Qt parent.
ComposerView::ComposerView(ChatSession &session, AppModel &app, SlashController &slash, MentionController &mention,
                           QWidget *parent)
    : QWidget(parent)
    , m_session(session)
    , m_app(app)
    , m_slash(slash)
    , m_mention(mention)
    , m_chip(new CommandChip(this))
    , m_input(new ComposerInput(this))
{
    setObjectName(QStringLiteral("composer"));
    auto *column = new QVBoxLayout(this);
    // Room for the card's shadow below it.
    column->setContentsMargins(insetH, insetTop, insetH, insetBottom + static_cast<int>(shadowOffset));
    column->setSpacing(rowSpacing);
    // The chip and the field share their first baseline: whichever sits
    // higher is moved down.
    auto *inputRow = new QHBoxLayout;
    inputRow->setSpacing(inputRowSpacing);
    auto *chipColumn = new QVBoxLayout;
    chipColumn->setSpacing(0);
    // Both spacers start with no height. The layouts own them; the saved pointers let refresh()
    // resize them.
    chipColumn->addSpacerItem(m_chipDrop = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed));
    chipColumn->addWidget(m_chip);
    chipColumn->addStretch(1);
    auto *inputColumn = new QVBoxLayout;
    inputColumn->setSpacing(0);
    inputColumn->addSpacerItem(m_inputDrop = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed));
    inputColumn->addWidget(m_input);
    inputRow->addLayout(chipColumn);
    inputRow->addSpacing(chipTrailingSpace);
    // The stretch gives the field all spare width, so the chip keeps to its own.
    inputRow->addLayout(inputColumn, 1);
    m_strip = new AttachmentStrip(m_session, this);
    column->addWidget(m_strip);
    column->addLayout(inputRow);
    m_controls = new ComposerControls(*this, m_session, m_app, this);
    column->addWidget(m_controls);
    setFocusProxy(m_input);

    // These hooks capture the view, so the destructor has to clear them before the field is
    // deleted.
    m_input->keyHandler = [this](QKeyEvent *key) { return handleKey(key); };
    m_input->wantsKey = [this](QKeyEvent *key) { return wantsKey(key); };
    m_input->imagePaste = [this](const QMimeData *data) { return pasteImages(data); };
    // The stored focus picks the border colour in paintEvent() and is also a condition for pasting
    // images.
    connect(m_input, &ComposerInput::focusChanged, this, [this](bool focused) {
        m_focused = focused;
        update();
    });
    connect(m_input, &QPlainTextEdit::textChanged, this, &ComposerView::fieldEdited);
    // The action is looked up when files are dropped, so one installed after construction still
    // counts.
    m_drop = new ComposerDrop(*this, m_input->viewport(), static_cast<int>(shadowOffset), [this](QList<QUrl> urls) {
        if (m_actions.addImages)
            m_actions.addImages(urls);
    });
    connect(m_chip, &CommandChip::removeRequested, this, &ComposerView::removeCommand);

    connect(&m_session, &ChatSession::draftChanged, this, &ComposerView::draftChanged);
    // Neither of these two signals touches the draft; they matter here because the placeholder's
    // wording depends on both states.
    connect(&m_session, &ChatSession::statusChanged, this, &ComposerView::refresh);
    connect(&m_session, &ChatSession::workspacePreparationInProgressChanged, this, &ComposerView::refresh);
    // A reloaded command list may make or unmake the chip.
    connect(&m_slash, &SlashController::customCommandsChanged, this, [this] {
        // With the draft "/name now", the field shows all of it while the name is unknown and only
        // "now" once the list holds it. The draft itself stays as it is, so m_fieldDraft needs no
        // update.
        const QString expected = ComposerText::fieldText(m_session.draft(), commandToken());
        if (m_input->text() != expected) {
            m_writingField = true;
            m_input->replaceText(expected);
            m_writingField = false;
        }
        refresh();
    });

    // The textChanged connection already exists, so even this first write needs the guard, or it
    // would come back as an edit.
    m_fieldDraft = m_session.draft();
    m_writingField = true;
    m_input->replaceText(ComposerText::fieldText(m_fieldDraft, commandToken()));
    m_writingField = false;
    refresh();
}

ComposerView::~ComposerView()
{
    // The controls hold a reference to this view, so they go while it is still whole. Left to
    // QWidget's destructor, they would be deleted after the view's members.
    delete m_controls;
    // The field's own teardown edits nothing in the session.
    m_input->keyHandler = nullptr;
    m_input->wantsKey = nullptr;
    m_input->imagePaste = nullptr;
    // The field itself is deleted only in QWidget's destructor. A late text or focus signal would
    // otherwise run a slot on members that are already gone.
    disconnect(m_input, nullptr, this, nullptr);
}

void ComposerView::setActions(Actions actions)
{
    m_actions = std::move(actions);
}

ComposerInputs ComposerView::inputs() const
{
    return ComposerInputs::of(m_app, m_session);
}

bool ComposerView::hasText() const
{
    // Looks at the draft and not at the field, so a bare "/name " counts as text although the
    // field beside the chip is empty.
    return !m_session.draft().trimmed().isEmpty();
}

// Worked out from the current draft and command list on each call and never cached, so callers
// must ask again after changing either.
std::optional<ComposerText::CommandToken> ComposerView::commandToken() const
{
    return ComposerText::commandToken(m_session.draft(), m_slash.commandList());
}

QString ComposerView::placeholder() const
{
    // The first match wins: a command's hint hides the preparation notice, which in turn hides the
    // wording for a running turn.
    if (const auto token = commandToken())
        return ComposerText::commandHint(token->command);
    if (m_session.workspacePreparationInProgress())
        return QStringLiteral("Preparing isolated workspace…");
    if (m_session.status() == SessionStatus::running)
        return QStringLiteral("Message the agent…  (Enter to queue · Shift+Enter for new line)");
    return QStringLiteral("Message the agent…  (Enter to send · Shift+Enter for new line)");
}

void ComposerView::attemptSubmit()
{
    if (!inputs().canSend || !hasText())
        return;
    // Noted before the action runs, because submitting may change the status that tells a queued
    // message from a sent one.
    LocalReliabilityMonitor::shared()->noteAction(m_session.status() == SessionStatus::running
                                                      ? QStringLiteral("composer.queue")
                                                      : QStringLiteral("composer.send"));
    if (m_actions.submit)
        m_actions.submit();
}

bool ComposerView::pasteImages(const QMimeData *data)
{
    // False lets the paste go on as text, so an unfocused field or a model without image support
    // falls back to that.
    if (!m_focused || !inputs().modelSupportsImages || !m_actions.pasteImages)
        return false;
    return m_actions.pasteImages(data);
}

void ComposerView::draftChanged()
{
    const QString draft = m_session.draft();
    // The menus judge the full draft, including the command the field hides. They come first so
    // that the steps below and the next key meet menus that fit the draft.
    m_slash.update(draft);
    m_mention.update(draft);

    // Written elsewhere, or a change that makes or unmakes the chip: the
    // field follows the draft. An edit of the field itself already matches.
    const QString expected = ComposerText::fieldText(draft, commandToken());
    // Typing the space after "/name" shows the second test at work: the draft and m_fieldDraft are
    // both "/name ", but the expected text is now empty, so the field is cleared and the chip
    // stands in for the word.
    if (draft != m_fieldDraft || m_input->text() != expected) {
        m_fieldDraft = draft;
        // A draft written elsewhere can still give the same field text. Then only m_fieldDraft
        // moves on, and the caret and undo history survive.
        if (m_input->text() != expected) {
            m_writingField = true;
            m_input->replaceText(expected);
            m_writingField = false;
        }
    }
    refresh();
}

void ComposerView::fieldEdited()
{
    if (m_writingField)
        return;
    // The session still holds the draft from before this edit, so its token tells whether a chip
    // was hiding a command. With the chip shown and "now" in the field, the result is "/name now".
    const QString draft = ComposerText::draftFromField(m_input->text(), commandToken());
    // Must be set before setDraft(): draftChanged() may run inside that call and would take the
    // edit for a change from elsewhere.
    m_fieldDraft = draft;
    m_session.setDraft(draft);
}

void ComposerView::removeCommand()
{
    // Makes the field's text the whole draft, so "/name now" becomes "now". If the rest starts
    // with another known command and white space, that one becomes the next chip.
    m_session.setDraft(ComposerText::fieldText(m_session.draft(), commandToken()));
    m_input->setFocus(Qt::OtherFocusReason);
}

void ComposerView::refresh()
{
    const auto token = commandToken();
    if (token) {
        m_chip->setCommand(token->name, token->command.systemImage());
        m_chip->show();
    } else {
        m_chip->hide();
    }
    // Positive when the chip's baseline lies lower. Baselines of 16 for the chip and 12 for the
    // field give 4, so the field drops by 4 and the chip's spacer stays 0; a negative offset does
    // the reverse. Without a chip both are 0.
    const int offset = token ? m_chip->baseline() - m_input->firstBaseline() : 0;
    m_chipDrop->changeSize(0, std::max(-offset, 0), QSizePolicy::Minimum, QSizePolicy::Fixed);
    m_inputDrop->changeSize(0, std::max(offset, 0), QSizePolicy::Minimum, QSizePolicy::Fixed);
    // Resizing a spacer already in a layout has no effect until the layout is invalidated.
    if (layout())
        layout()->invalidate();
    const QString hint = placeholder();
    if (m_input->placeholderText() != hint) {
        m_input->setPlaceholderText(hint);
        // The field repaints only when its placeholder appears or goes; a
        // new hint over an empty field needs a repaint of its own.
        m_input->viewport()->update();
    }
}

// Answers without acting on the key, and has to stay in step with handleKey(). Return and
// Backspace are claimed at all times, the other menu keys only while a menu shows, so that Tab and
// the arrows otherwise keep their usual meaning.
bool ComposerView::wantsKey(QKeyEvent *key) const
{
    if (isReturn(key))
        return true;
    const bool menu = m_slash.showsMenu() || m_mention.showsMenu();
    switch (key->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Tab:
    case Qt::Key_Escape:
        return menu;
    case Qt::Key_Backspace:
        return true;
    default:
        return false;
    }
}

// The order of the tests matters. Shift+Return comes before the menus, so it breaks the line
// instead of accepting a row. Backspace comes before the auto-repeat test, so holding it clears
// the text and then the chip. Return sends only after an open menu has passed on it. True means
// the key is used up.
bool ComposerView::handleKey(QKeyEvent *key)
{
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    const bool shift = modifiers.testFlag(Qt::ShiftModifier);

    // Shift+Return breaks the line with a line feed at the caret, replacing
    // the selection; with Ctrl or Alt as well it inserts nothing.
    if (isReturn(key) && shift) {
        if (!(modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
            m_input->textCursor().insertText(QStringLiteral("\n"));
            m_input->ensureCursorVisible();
        }
        return true;
    }
    // Backspace in an empty field after the chip removes the command.
    if (key->key() == Qt::Key_Backspace) {
        const auto token = commandToken();
        // An empty field with a chip means the draft is just the command, so clearing the draft
        // loses no typed text.
        if (token && ComposerText::fieldText(m_session.draft(), token).isEmpty()) {
            m_session.setDraft(QString());
            return true;
        }
        return false;
    }
    // Holding Return sends once and never types line breaks.
    if (key->isAutoRepeat())
        return isReturn(key);

    // At most one menu is asked, and the slash menu comes first when both show.
    if (m_slash.showsMenu()) {
        if (menuKey(m_slash, key, m_actions.acceptCommand))
            return true;
    } else if (m_mention.showsMenu()) {
        if (menuKey(m_mention, key, m_actions.acceptMention))
            return true;
    }

    if (isReturn(key)) {
        // Return is used up even when attemptSubmit() declines, so a blocked send does not type a
        // line break.
        attemptSubmit();
        return true;
    }
    return false;
}

void ComposerView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_shownOnce) {
        // Only the first showing takes the focus; later ones leave it where it is.
        m_shownOnce = true;
        m_input->setFocus(Qt::OtherFocusReason);
    }
}

QRect ComposerView::cardRect() const
{
    return rect().adjusted(0, 0, 0, -static_cast<int>(shadowOffset));
}

void ComposerView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the one-pixel border on whole pixels and inside the card.
    const QRectF card = QRectF(cardRect()).adjusted(0.5, 0.5, -0.5, -0.5);
    DropShadow::paint(p, card, cornerRadius, QColor(0, 0, 0, qRound(255 * shadowOpacity)), shadowRadius,
                      shadowOffset);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::color(ColorRole::surface));
    p.drawRoundedRect(card, cornerRadius, cornerRadius);
    // The drop border appears only if the model takes images. It outranks the focus border, which
    // outranks the plain one.
    const bool dropping = m_drop && m_drop->isTargeted() && inputs().modelSupportsImages;
    const QColor border = dropping    ? Theme::color(ColorRole::accent)
                          : m_focused ? Theme::color(ColorRole::accent, focusedBorderOpacity)
                                      : Theme::color(ColorRole::border);
    p.setPen(QPen(border, dropping ? dropBorderWidth : 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(card, cornerRadius, cornerRadius);
}

} // namespace quelvar
