/*
 * Builds the widgets and dialogs that a chat view hosts, and wires the toolbar's buttons to that
 * view. The panel and sheet functions only construct: showing the result and noticing its end is
 * left to the caller. The terminal and changes buttons do not decide their own state; a click goes
 * to the view, and its flag signal brings the outcome back to the button. Callbacks hold the view
 * by reference, so it has to be alive whenever one of them runs.
 */
#include "views/chat/ChatPieces.h"

#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Motion.h"
#include "theme/Theme.h"
#include "views/activity/BackgroundActivityButton.h"
#include "views/activity/BackgroundActivityList.h"
#include "views/arena/ArenaSheet.h"
#include "views/changes/ChangesPanel.h"
#include "views/chat/ChatView.h"
#include "views/chat/ContextDetailView.h"
#include "views/chat/ContextMeter.h"
#include "views/chat/ToolbarButton.h"
#include "views/components/DiffModeGlyph.h"
#include "views/components/Card.h"
#include "views/ship/ShipCenter.h"
#include "views/sheets/DiffSheets.h"
#include "views/sheets/ModelPickerSheet.h"
#include "views/sheets/SideThreadSheet.h"

#include <QAction>
#include <QCursor>
#include <QDialog>
#include <QHash>
#include <QToolBar>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>
#include <optional>

namespace quelvar {

namespace {

// A panel under the toolbar: its content on an opaque, raised card.
QWidget *toolbarPanel(QWidget *content, const QString &name)
{
    CardStyle style;
    style.elevated = true;
    style.padding = 0;
    // No parent is passed for the card, so the caller takes it over.
    auto *card = new CardFrame(style, content);
    card->setObjectName(name);
    // Lets the card take the keyboard focus by Tab as well as by click, even if nothing in its
    // content accepts it.
    card->setFocusPolicy(Qt::StrongFocus);
    return card;
}

} // namespace

namespace ChatPieces {

// Hands over the shared pointer, not a plain reference, so the panel can keep the session alive by
// itself.
QWidget *changesPanel(ChatView &view, std::function<void()> onClose)
{
    return new ChangesPanel(view.sharedSession(), view.app(), std::move(onClose));
}

// The detail view takes no close action, so the parameter stays unnamed; it keeps the signature
// the same as that of activityPanel().
QWidget *usagePanel(ChatView &view, std::function<void()>)
{
    return toolbarPanel(new ContextDetailView(view.app(), view.session()), QStringLiteral("token-usage.card"));
}

QWidget *activityPanel(ChatView &view, std::function<void()> onClose)
{
    return toolbarPanel(new BackgroundActivityList(view.app(), std::move(onClose)),
                        QStringLiteral("background-activity.card"));
}

void addToolbarItems(ChatView &view, QToolBar &toolbar)
{
    using Flag = ChatView::Flag;
    auto *meter = new ContextMeterButton(view.app(), view.session(), [&view](std::optional<qreal> anchor) {
        view.presentToolbarDetail(Flag::showContextDetail, anchor);
    });
    // A widget in a QToolBar is shown and hidden through the action that addWidget() returns, not
    // through its own setVisible(). The first state is set by hand, from whether there is a token
    // count to display; from then on the meter's signal drives it.
    QAction *meterAction = toolbar.addWidget(meter);
    meterAction->setVisible(meter->reading().displayedTokens.has_value());
    QObject::connect(meter, &ContextMeterButton::visibilityWanted, meterAction, &QAction::setVisible);

    auto keys = [](const QKeySequence &sequence) { return sequence.toString(QKeySequence::NativeText); };
    auto button = [&toolbar](const QString &label, const char *name, const QString &help, const char *symbol) {
        auto *b = new ToolbarButton(label, QString::fromLatin1(name), help, &toolbar);
        b->setSymbol(QString::fromLatin1(symbol));
        return b;
    };

    // The arena: a click opens it with isolated worktrees (read-only while
    // there are changes), the menu always read-only.
    auto *arena = button(QStringLiteral("Arena"), "toolbar.arena",
                         QStringLiteral("Race two models on the same prompt (%1)").arg(keys(ChatView::arenaShortcut)),
                         "square.split.2x1");
    // Splits the button in two: the main part emits clicked, and the arrow beside it opens the
    // menu, so each opens the arena in its own mode.
    arena->setPopupMode(QToolButton::MenuButtonPopup);
    auto *arenaMenu = new QMenu(arena);
    arenaMenu->setObjectName(QStringLiteral("toolbar.arena.menu"));
    QAction *readOnly = arenaMenu->addAction(QStringLiteral("Open Read-Only Arena"));
    readOnly->setObjectName(QStringLiteral("toolbar.arena.read-only"));
    QObject::connect(readOnly, &QAction::triggered, &view, [&view] { view.openArena(ArenaMode::readOnly); });
    arena->setMenu(arenaMenu);
    QObject::connect(arena, &QToolButton::clicked, &view, [&view] { view.openArena(ArenaMode::isolatedWorktrees); });
    toolbar.addWidget(arena);

    for (const Flag flag : {Flag::showTerminal, Flag::showChanges}) {
        // Both buttons start with the terminal's tooltip; for the changes button the first
        // refresh() below replaces it straight away.
        const bool terminal = flag == Flag::showTerminal;
        auto *toggle = button(terminal ? QStringLiteral("Terminal") : QStringLiteral("Changes"),
                              terminal ? "toolbar.terminal" : "toolbar.changes",
                              QStringLiteral("Toggle terminal (%1)").arg(keys(ChatView::terminalShortcut)),
                              terminal ? "terminal" : DiffModeGlyph::symbol);
        toggle->setCheckable(true);
        // Qt has already flipped a checkable button when clicked arrives, so it is first put back
        // to what the flag says. If the view then changes the flag, flagChanged checks or unchecks
        // it; if not, the button is already right.
        QObject::connect(toggle, &QToolButton::clicked, &view, [&view, flag, toggle] {
            // The flag, not the click, decides the checked state.
            toggle->setChecked(view.isSet(flag));
            view.toggleFromToolbar(flag);
        });
        // Needed besides the click handler, because the flags also change elsewhere, for instance
        // through the slash commands.
        QObject::connect(&view, &ChatView::flagChanged, toggle, [toggle, flag](Flag changed, bool on) {
            if (changed == flag)
                toggle->setChecked(on);
        });
        if (!terminal) {
            // Whether the two-colour glyph shows; nothing drawn yet at first.
            auto glyphShown = std::make_shared<std::optional<bool>>();
            // This closure outlives the function, so the local helper is copied into it. It is
            // itself copied into two connections, which is why the last drawn state sits behind a
            // shared pointer: with a plain value each copy would remember its own.
            auto refresh = [toggle, &view, keys, glyphShown] {
                const int count = view.session().changedFileCount();
                toggle->setText(count > 0 ? QStringLiteral("Changes (%1)").arg(count) : QStringLiteral("Changes"));
                toggle->setAccessibleName(toggle->text());
                toggle->setToolTip(view.isSet(Flag::showChanges)
                                       ? QStringLiteral("Back to the conversation (%1)").arg(keys(ChatView::changesShortcut))
                                       : QStringLiteral("Review the diff \u2014 replaces the chat while open (%1)")
                                             .arg(keys(ChatView::changesShortcut)));
                // The two-colour glyph says the changes replace the conversation.
                // It swaps with the panel, crossfading as long as the panel's
                // own swap; the first drawing shows at once.
                const bool glyph = view.isSet(Flag::showChanges);
                // An optional without a value equals neither true nor false, so the first run
                // always draws, with no fade. Later runs caused by a new file count or another
                // flag stop here, having updated only the texts, and do not start the crossfade
                // again.
                if (*glyphShown == glyph)
                    return;
                const Motion::Duration crossfade = glyphShown->has_value() ? Motion::panelSwap : Motion::Duration::zero();
                *glyphShown = glyph;
                if (glyph)
                    toggle->setIconSource([] { return DiffModeGlyph::icon(ToolbarButton::iconSide); }, crossfade);
                else
                    toggle->setSymbol(QString::fromLatin1(DiffModeGlyph::symbol), crossfade);
            };
            refresh();
            QObject::connect(&view.session(), &ChatSession::changedFileCountChanged, toggle, refresh);
            QObject::connect(&view, &ChatView::flagChanged, toggle, refresh);
        }
        toolbar.addWidget(toggle);
    }

    auto *ship = button(QStringLiteral("Ship"), "toolbar.ship-center",
                        QStringLiteral("Review, commit, push, and create a pull request"), "paperplane");
    QObject::connect(ship, &QToolButton::clicked, &view, [&view] { view.presentShipCenter(); });
    toolbar.addWidget(ship);

    // Created without a parent, since the toolbar takes ownership when the button is added.
    auto *activity = new BackgroundActivityButton(view.app(), nullptr);
    activity->setFocusPolicy(Qt::TabFocus);
    QObject::connect(activity, &QToolButton::clicked, &view, [&view, activity] {
        // Under the pointer that clicked it; from the keyboard, under the button.
        const bool pointed = activity->rect().contains(activity->mapFromGlobal(QCursor::pos()));
        // From the keyboard the anchor is the x of the button's centre, mapped to its window,
        // because the button's own rectangle starts at 0. No value stands for a click made with
        // the pointer.
        view.presentToolbarDetail(Flag::showActivity,
                                  pointed ? std::nullopt
                                          : std::optional<qreal>(activity->mapTo(activity->window(), activity->rect().center()).x()));
    });
    toolbar.addWidget(activity);
}

QDialog *modelPickerSheet(ChatView &view)
{
    return new ModelPickerSheet(view.session(), view.app(), &view);
}

QDialog *diffSheet(ChatView &view)
{
    return new DiffSheet(view.session(), &view);
}

QDialog *sideThreadSheet(ChatView &view)
{
    return new SideThreadSheet(view.session(), view.app(), &view);
}

// The launch mode is read while the sheet is being built, so the view must have settled it before
// it asks for one.
QDialog *arenaSheet(ChatView &view)
{
    return new ArenaSheet(view.sharedSession(), view.app(), view.arenaLaunchMode(), &view);
}

QDialog *shipCenterSheet(ChatView &view, std::function<void()> onReviewChanges)
{
    return new ShipCenter(&view.session(), std::move(onReviewChanges), &view);
}

} // namespace ChatPieces

} // namespace quelvar
