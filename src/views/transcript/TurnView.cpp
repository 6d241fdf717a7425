/*
 * Shows one turn as a column: the prompt's bubble, then a view for each block, reused across
 * updates so that a growing run keeps its card. The bubble places, paints and hit-tests its parts
 * from one geometry function, and its hover button and context menu take their actions from one
 * builder. A restore passes from the menu through a confirmation to restore(), which checks the
 * session once more and starts a coroutine; that runs the file work on a queue and reports the
 * outcome as a note in the session. Changes in entries leave the view through contentChanged.
 */
#include "views/transcript/TurnView.h"

#include "core/BlockingWork.h"
#include "services/git/GitService.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "theme/Symbols.h"
#include "views/components/MarkdownText.h"
#include "views/transcript/AssistantView.h"
#include "views/transcript/AttachmentPreview.h"
#include "views/transcript/AttachmentThumbnails.h"
#include "views/transcript/HoverToolButton.h"
#include "views/transcript/TaskCard.h"
#include "views/transcript/SubagentCard.h"

#include <QContextMenuEvent>
#include <QEnterEvent>

#include <algorithm>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoroTask>

namespace quelvar {

namespace {

// Space left free beyond the actions button, so even a long prompt stays clear of the row's left
// edge.
constexpr int leadingSpace = 40;
constexpr int partSpacing = 6;
constexpr int bubbleMarginX = 14;
constexpr int bubbleMarginY = 9;
constexpr int bubbleRadius = 16;
constexpr int bubbleSpacing = 8;
constexpr int blockSpacing = 14;
// The turn menu's icons, tinted for the scheme in effect when it opens.
constexpr int menuIconSize = 16;

// Shared by all bubbles and read at the start of each restore; while it is empty the Git steps are
// used.
std::optional<WorkspaceRestoreSteps> &restoreStepsOverride()
{
    static std::optional<WorkspaceRestoreSteps> steps;
    return steps;
}


// Tells the outcomes apart: no safety means nothing was attempted, restored means success, and a
// failed restore with paths in inTheWay was blocked by those files.
struct RestoreResult {
    std::optional<QString> safety;
    bool restored = false;
    QStringList inTheWay;
};

QString prefix8(const QString &sha) { return sha.left(8); }

// Runs to its end whatever happens to the bubble; the note goes to the
// session only while it still exists.
QCoro::Task<> runRestore(QPointer<UserBubble> bubble, QPointer<ChatSession> session, QString folder,
                         QString snapshot, WorkspaceRestoreSteps steps, std::function<void()> finished)
{
    // Holds copies only and touches neither bubble nor session, because either may be gone before
    // the job ends.
    auto job = [folder, snapshot, steps] {
        RestoreResult result;
        result.safety = steps.safetySnapshot(folder);
        // Never restore without a copy of the present state to go back to.
        if (result.safety)
            result.restored = steps.restore(folder, snapshot, result.safety, &result.inTheWay);
        return result;
    };
    const RestoreResult result = co_await BlockingWork::run(BlockingWork::promptQueue(), std::move(job));
    // Comes before the session check, so a bubble that outlives its session still has its
    // restoring flag cleared.
    if (bubble)
        finished();
    if (!session)
        co_return;
    // Tested first because restored is false here too, and the later branches would give the wrong
    // reason.
    if (!result.safety) {
        session->postSystemNote(QStringLiteral("Couldn't restore the workspace — a safety snapshot of the current "
                                               "state could not be taken, so nothing was changed."),
                                QStringLiteral("exclamationmark.triangle"));
    } else if (result.restored) {
        session->postSystemNote(QStringLiteral("Workspace restored to before this turn (snapshot ") +
                                    prefix8(snapshot) + QStringLiteral(").") +
                                    QStringLiteral(" The pre-restore state was saved as snapshot ") +
                                    prefix8(*result.safety) + QStringLiteral(" in case you change your mind."),
                                QStringLiteral("clock.arrow.circlepath"));
    } else if (!result.inTheWay.isEmpty()) {
        session->postSystemNote(QStringLiteral("Couldn't restore the workspace: it would replace files Git does not "
                                               "track: %1. Move them out of the way, then restore again.")
                                    .arg(GitService::pathList(result.inTheWay)),
                                QStringLiteral("exclamationmark.triangle"));
    } else {
        session->postSystemNote(
            QStringLiteral("Couldn't restore the workspace — the snapshot may have been pruned by git."),
            QStringLiteral("exclamationmark.triangle"));
    }
    // Reached after failures as well as after a success, as long as the session exists.
    session->refreshRepoMeta();
}

} // namespace

WorkspaceRestoreSteps WorkspaceRestoreSteps::git()
{
    // Filled by position: the first function becomes safetySnapshot, the second restore, so the
    // order must follow the struct's members.
    return {[](const QString &folder) { return GitService::snapshotWorkingTree(folder); },
            [](const QString &folder, const QString &snapshot, const std::optional<QString> &safety,
               QStringList *inTheWay) { return GitService::restoreWorkingTree(folder, snapshot, safety, inTheWay); }};
}

void UserBubble::setRestoreStepsForTesting(std::optional<WorkspaceRestoreSteps> steps)
{
    restoreStepsOverride() = std::move(steps);
}

UserBubble::UserBubble(std::shared_ptr<UserEntry> entry, TranscriptContext *context, QWidget *parent)
    : QWidget(parent), m_entry(std::move(entry)), m_context(context), m_session(context->session)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto *button = new HoverToolButton(this);
    m_actionsButton = button;
    button->setAutoRaise(true);
    button->setIcon(Symbols::tintedIcon(QStringLiteral("ellipsis.circle"), 14, ColorRole::textTertiary));
    button->setIconSize(QSize(14, 14));
    button->setToolTip(QStringLiteral("Turn actions"));
    button->setAccessibleName(QStringLiteral("Turn actions"));
    button->setPopupMode(QToolButton::InstantPopup);
    button->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    button->setFocusPolicy(Qt::StrongFocus);
    auto *menu = new QMenu(button);
    // The menu is refilled at each opening, so the restore action's presence, its enabled state
    // and the icon tints match that moment.
    connect(menu, &QMenu::aboutToShow, this, [this, menu] {
        menu->clear();
        QMenu *fresh = buildMenu(nullptr);
        for (QAction *action : fresh->actions()) {
            // The actions belong to the temporary menu; without a new parent they would be
            // destroyed with it below.
            action->setParent(menu);
            menu->addAction(action);
        }
        delete fresh;
    });
    button->setMenu(menu);

    // The prompt's Markdown, as wide as its text; no link handler, so a link
    // in a prompt takes its ordinary course.
    m_text = new MarkdownText(this);
    m_text->setProseStyle(ProseStyle::body());
    m_text->setText(m_entry->text());
    connect(m_entry.get(), &UserEntry::textChanged, this, [this] {
        m_text->setText(m_entry->text());
        updateGeometry();
    });
    connect(m_entry.get(), &UserEntry::attachmentsChanged, this, &UserBubble::updateAttachments);
    updateAttachments();
}

QString UserBubble::promptText() const { return m_text->text(); }

void UserBubble::updateAttachments()
{
    // The row is rebuilt rather than updated. The pointer is cleared at once because geometryFor()
    // takes a non-null pointer to mean there is a row to make room for.
    delete m_attachments;
    m_attachments = nullptr;
    if (!m_entry->attachments().isEmpty()) {
        auto *row = new AttachmentRow(m_entry->attachments(), this);
        connect(row, &AttachmentRow::previewRequested, this, &UserBubble::showPreview);
        // A child added to a parent that is already visible stays hidden until it is shown
        // explicitly.
        row->show();
        m_attachments = row;
    }
    updateGeometry();
}

QDialog *UserBubble::showPreview(const QString &path)
{
    auto *preview = new AttachmentPreview(path, this);
    preview->open();
    return preview;
}

void UserBubble::setProseWidth(qreal width)
{
    // The prose width limits the text's natural width, which geometryFor() turns into the bubble's
    // width, hence the request for a new layout.
    m_text->setProseWidth(width);
    updateGeometry();
}

// Works out where everything goes at a given width, without moving anything. Placing, painting,
// the height and the context menu's hit test all use it, so they cannot disagree. With width 400
// and a button 20 wide the bubble may take 400 - 40 - 12 - 20 = 328 and its text 300. A text 120
// wide then gives a bubble of 148 starting at x = 252, with the button at x = 226.
UserBubble::Geometry UserBubble::geometryFor(int width) const
{
    Geometry g;
    const QSize buttonSize = m_actionsButton->sizeHint();
    // The lower bound of 29 leaves one pixel for text in a very narrow row, which keeps the
    // clamp's upper limit from falling below its lower one.
    const int maxBubble = std::max(bubbleMarginX * 2 + 1, width - leadingSpace - 2 * partSpacing - buttonSize.width());
    const int maxText = maxBubble - 2 * bubbleMarginX;
    const QFontMetrics metrics(ProseStyle::body().font());
    // The text's natural width, up to the prose width.
    int natural = m_text->sizeHint().width();
    int attachHeight = 0;
    if (m_attachments)
        natural = std::max(natural, m_attachments->sizeHint().width());
    const int textWidth = std::clamp(natural, 1, maxText);
    if (m_attachments)
        attachHeight = m_attachments->sizeHint().height();
    // An empty prompt still gets the height of one line.
    const int textHeight = std::max(m_text->heightForWidth(textWidth), metrics.height());
    const int bubbleWidth = textWidth + 2 * bubbleMarginX;
    const int bubbleHeight =
        2 * bubbleMarginY + textHeight + (m_attachments ? attachHeight + bubbleSpacing : 0);
    // The bubble sits against the right edge and the button is centred vertically beside it.
    g.bubble = QRect(width - bubbleWidth, 0, bubbleWidth, bubbleHeight);
    g.button = QRect(g.bubble.left() - partSpacing - buttonSize.width(),
                     (bubbleHeight - buttonSize.height()) / 2, buttonSize.width(), buttonSize.height());
    // Attachments go above the text and share its width; without them the text starts right at the
    // top margin.
    int y = bubbleMarginY;
    if (m_attachments) {
        g.attachments = QRect(g.bubble.left() + bubbleMarginX, y, textWidth, attachHeight);
        y += attachHeight + bubbleSpacing;
    }
    g.text = QRect(g.bubble.left() + bubbleMarginX, y, textWidth, textHeight);
    return g;
}

int UserBubble::heightForWidth(int width) const
{
    const Geometry g = geometryFor(width);
    // QRect's bottom() is the last row inside the rectangle, so one is added to get a height.
    return std::max(g.bubble.height(), g.button.bottom() + 1);
}

QSize UserBubble::sizeHint() const { return QSize(400, heightForWidth(400)); }

void UserBubble::resizeEvent(QResizeEvent *) { placeParts(); }

void UserBubble::placeParts()
{
    const Geometry g = geometryFor(width());
    m_actionsButton->setGeometry(g.button);
    if (m_attachments)
        m_attachments->setGeometry(g.attachments);
    m_text->setGeometry(g.text);
    // The background is painted from the same geometry, so it has to be redrawn when the parts
    // move.
    update();
}

bool UserBubble::event(QEvent *event)
{
    // The bubble places its parts itself: a part whose size changed (the
    // prompt's height once a long text is measured) asks here, and the
    // bubble takes its new size and tells the turn its own changed.
    if (event->type() == QEvent::LayoutRequest) {
        placeParts();
        updateGeometry();
    }
    return QWidget::event(event);
}

void UserBubble::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Drawn half a pixel inwards, so the one-pixel outline falls on whole pixels and stays inside
    // the bubble.
    const QRectF bubble = QRectF(geometryFor(width()).bubble).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(bubble, bubbleRadius, bubbleRadius);
    p.fillPath(path, Theme::color(ColorRole::accent, 0.09));
    p.setPen(QPen(Theme::color(ColorRole::accent, 0.12), 1));
    p.drawPath(path);
}

// Keyboard focus counts as well as the pointer.
bool UserBubble::actionsShown() const { return m_hovering || m_actionsButton->hasFocus(); }

void UserBubble::setHovering(bool hovering)
{
    m_hovering = hovering;
    // The cast relies on the constructor having made this button as a HoverToolButton.
    static_cast<HoverToolButton *>(m_actionsButton)->shown = hovering;
    m_actionsButton->update();
}

void UserBubble::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    setHovering(true);
}

void UserBubble::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    setHovering(false);
}

void UserBubble::contextMenuEvent(QContextMenuEvent *event)
{
    // The widget spans the whole row, so a click beside the painted bubble opens no menu here.
    if (!geometryFor(width()).bubble.contains(event->pos()))
        return;
    QMenu *menu = buildMenu(this);
    // popup() returns at once, so the menu has to delete itself after it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

// Builds a fresh menu each time. With a null parent the caller must delete it, as the button's
// menu does after taking its actions.
QMenu *UserBubble::buildMenu(QWidget *parent)
{
    auto *menu = new QMenu(parent);
    menu->setAccessibleName(QStringLiteral("Turn actions"));
    QAction *branch = menu->addAction(Symbols::tintedIcon(QStringLiteral("arrow.triangle.branch"), menuIconSize, ColorRole::textSecondary), branchLabel);
    connect(branch, &QAction::triggered, this, [this] {
        if (m_context->app && m_session)
            m_context->app->branchSession(*m_session, m_entry->id());
    });
    // A prompt without a snapshot gets no restore action; one with a snapshot keeps it, greyed
    // out, while a restore is not allowed.
    if (m_entry->snapshotSHA()) {
        QAction *restore = menu->addAction(Symbols::tintedIcon(QStringLiteral("clock.arrow.circlepath"), menuIconSize, ColorRole::textSecondary), restoreLabel);
        restore->setEnabled(restoreAllowed());
        connect(restore, &QAction::triggered, this, [this] { confirmRestore(); });
    }
    return menu;
}

QMessageBox *UserBubble::makeConfirmation(const QString &folderName, QWidget *parent)
{
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Restore Workspace"), restoreTitle,
                                QMessageBox::NoButton, parent);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(QStringLiteral("Files in ") + folderName +
                            QStringLiteral(" go back to how they were when you sent this message; files created "
                                           "since are deleted. A safety snapshot of the current state is taken "
                                           "first, so this is undoable. Commits and staged changes are untouched."));
    // confirmRestore() finds this button by its role, so no other button may be given the same
    // one.
    box->addButton(QStringLiteral("Restore Workspace"), QMessageBox::DestructiveRole);
    QPushButton *cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Both Enter and Escape land on Cancel, so restoring takes a deliberate choice.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    return box;
}

QWidget *UserBubble::confirmRestore()
{
    // Asking again while the question is open gives back the same box instead of stacking a second
    // one.
    if (m_dialog)
        return m_dialog;
    const QString folderName =
        m_session ? QFileInfo(m_session->workingURL().toLocalFile()).fileName() : QString();
    QMessageBox *box = makeConfirmation(folderName, window());
    for (QAbstractButton *button : box->buttons()) {
        if (box->buttonRole(button) != QMessageBox::DestructiveRole)
            continue;
        button->setEnabled(restoreAllowed());
        connect(button, &QAbstractButton::clicked, this, &UserBubble::restore);
        // A turn that starts while the question is open (a retry, a
        // device's prompt) takes the button away again.
        if (m_session) {
            const QPointer<QAbstractButton> guard(button);
            const auto follow = [this, guard] {
                if (guard)
                    guard->setEnabled(restoreAllowed());
            };
            connect(m_session, &ChatSession::statusChanged, box, follow);
            connect(m_session, &ChatSession::workspaceStateChanged, box, follow);
        }
    }
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // Does not block: the answer arrives later through the button's clicked signal.
    box->open();
    m_dialog = box;
    return box;
}

// The one rule behind the menu action, the dialog's button and the last check in restore(): a live
// session that is not running, a ready workspace, and no restore of this bubble under way.
bool UserBubble::restoreAllowed() const
{
    return m_session && !m_isRestoring && m_session->status() != SessionStatus::running &&
           m_session->workspaceState() == ChatSession::WorkspaceState::ready;
}

void UserBubble::restore()
{
    const std::optional<QString> snapshot = m_entry->snapshotSHA();
    // These cases end silently. Past this point a refusal can only come from the session's status
    // or its workspace, which is why the note below has just two wordings.
    if (!snapshot || m_isRestoring || !m_session)
        return;
    // Checked again now: the files must not change under a running agent.
    if (!restoreAllowed()) {
        m_session->postSystemNote(
            m_session->status() == SessionStatus::running
                ? QStringLiteral("The workspace was not restored: a turn started meanwhile. Restore again once it "
                                 "ends.")
                : QStringLiteral("The workspace was not restored: this session\u2019s worktree is not ready."),
            QStringLiteral("exclamationmark.triangle"));
        return;
    }
    const QString folder = m_session->workingURL().toLocalFile();
    // Set before the coroutine starts, so a second request is turned away until the callback below
    // clears the flag.
    m_isRestoring = true;
    WorkspaceRestoreSteps steps = restoreStepsOverride().value_or(WorkspaceRestoreSteps::git());
    QPointer<UserBubble> self(this);
    // Nothing waits for the returned task; the callback and the session note are the only ways its
    // end is noticed.
    runRestore(self, m_session, folder, *snapshot, std::move(steps), [self] {
        if (self)
            self->m_isRestoring = false;
    });
}

TurnView::TurnView(const Turn &turn, TranscriptContext *context, QWidget *parent)
    : QWidget(parent), m_context(context)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(blockSpacing);
    // The bubble is made only here. setTurn() deals with the blocks alone, so a view keeps the
    // prompt it was built with.
    if (turn.user) {
        m_bubble = new UserBubble(turn.user, context, this);
        column->addWidget(m_bubble);
    }
    setTurn(turn);
}

// Creates the view for a block that has none yet. Replies and subagent cards receive the stored
// prose width here because they may appear long after setProseWidth() was called.
QWidget *TurnView::makeBlockView(const TurnBlock &block)
{
    const TimelineEntry &first = block.entries.first();
    if (block.kind == TurnBlock::Kind::steps)
        return new TaskCard(block.entries, block.id(), m_context, this);
    // An assistant block may also hold a subagent run; the null result for any other entry type
    // sends it on to the card below.
    if (auto assistant = first.shared<AssistantEntry>()) {
        auto *view = new AssistantView(assistant, m_context->onCodeReference, this);
        view->setProseWidth(m_proseWidth);
        return view;
    }
    auto *card = new SubagentCard(first.shared<SubagentEntry>(), m_context, this);
    card->setProseWidth(m_proseWidth);
    connect(card, &SubagentCard::contentChanged, this, &TurnView::contentChanged);
    return card;
}

// Matches the new blocks against the views already shown. Going from steps-a with two entries and
// reply b to steps-a with three, b and steps-c, it hands the new list to the first card, keeps b
// untouched and creates one card for steps-c.
void TurnView::setTurn(const Turn &turn)
{
    m_turn = turn;
    auto *column = static_cast<QVBoxLayout *>(layout());
    QList<Shown> next;
    for (const TurnBlock &block : turn.blocks) {
        const QString id = block.id();
        TimelineEntryObject *first = block.entries.first().object();
        // The id alone is not enough: a view is bound to its entry object, so an equal id on a
        // different object needs a new view.
        auto found = std::find_if(m_shown.begin(), m_shown.end(),
                                  [&](const Shown &s) { return s.id == id && s.first == first; });
        if (found != m_shown.end()) {
            Shown kept = *found;
            // Matched views leave m_shown, so whatever remains after the loop has no block any
            // more and is deleted. The copy above is needed because erasing invalidates the
            // iterator.
            m_shown.erase(found);
            // Only a change in the number of entries is passed on.
            if (kept.size != block.entries.size()) {
                if (auto *card = qobject_cast<TaskCard *>(kept.view))
                    card->setSteps(block.entries);
                kept.size = int(block.entries.size());
            }
            next.append(kept);
        } else {
            next.append({id, first, int(block.entries.size()), makeBlockView(block)});
        }
    }
    for (const Shown &gone : m_shown)
        delete gone.view;
    m_shown = next;
    // Put the views in block order after the bubble; only views out of
    // place move.
    const int offset = m_bubble ? 1 : 0;
    for (int i = 0; i < m_shown.size(); ++i) {
        QWidget *view = m_shown[i].view;
        // A new view has index -1 and so is always inserted; removing it first does nothing.
        if (column->indexOf(view) != offset + i) {
            column->removeWidget(view);
            column->insertWidget(offset + i, view);
        }
        // Under a hidden row the views show with it. A view new to a shown
        // row starts at the row's width, so the first layout of its text is
        // at the width it keeps.
        if (isVisible() && view->isHidden()) {
            view->resize(width(), view->height());
            view->show();
        }
    }
    // Comes last, and on every call, because the entries in the blocks may differ even where the
    // views were kept.
    watchEntries();
}

// Drops the old connections before making new ones; otherwise an entry kept across updates would
// emit contentChanged once more after each setTurn().
void TurnView::watchEntries()
{
    for (const auto &connection : m_entryConnections)
        disconnect(connection);
    m_entryConnections.clear();
    if (m_turn.user)
        m_entryConnections << connect(m_turn.user.get(), &TimelineEntryObject::changed, this,
                                      &TurnView::contentChanged);
    for (const TurnBlock &block : m_turn.blocks)
        for (const TimelineEntry &entry : block.entries)
            m_entryConnections << connect(entry.object(), &TimelineEntryObject::changed, this,
                                          &TurnView::contentChanged);
}

void TurnView::setProseWidth(qreal width)
{
    // Remembered for views that makeBlockView() creates later. Task cards are not given a prose
    // width.
    m_proseWidth = width;
    if (m_bubble)
        m_bubble->setProseWidth(width);
    for (const Shown &shown : m_shown)
        if (auto *assistant = qobject_cast<AssistantView *>(shown.view))
            assistant->setProseWidth(width);
        else if (auto *card = qobject_cast<SubagentCard *>(shown.view))
            card->setProseWidth(width);
}

// In block order and without the bubble, so index 0 is the first block even when the turn has a
// prompt.
QList<QWidget *> TurnView::blockViews() const
{
    QList<QWidget *> views;
    for (const Shown &shown : m_shown)
        views << shown.view;
    return views;
}

} // namespace quelvar
