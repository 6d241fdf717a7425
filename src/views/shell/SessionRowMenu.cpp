/*
 * Builds the menu of one session row. makeSessionRowMenu reads the pin and inbox state once to
 * choose titles, icons and which actions exist; the menu does not follow later changes, so a fresh
 * one is needed each time it is shown. Apart from rename, which runs the caller's function as
 * given, the handlers hold the session weakly and do nothing once it has gone. Fork and delete
 * need the application model to be alive as well, and export and delete hand over to functions of
 * their own.
 */
#include "views/shell/SessionRowMenu.h"

#include "core/Timestamp.h"
#include "platform/FileManager.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "theme/Symbols.h"
#include "views/shell/MenuCommands.h"
#include "views/shell/SessionDeletion.h"
#include "views/shell/SessionRowExport.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QPointer>

namespace quelvar {

namespace {

constexpr int menuIconSize = 16;

// "Title<Tab>Hint": the menu shows the hint in its shortcut column without
// registering the key.
QString withHint(const QString &title, QAction *source, const QKeySequence &fallback)
{
    // An action's current shortcut wins, so a changed key shows up in the hint; the fallback is
    // named when there is no action or it has no shortcut.
    const QKeySequence keys = source && !source->shortcut().isEmpty() ? source->shortcut() : fallback;
    return title + QLatin1Char('\t') + keys.toString(QKeySequence::NativeText);
}

} // namespace

QIcon menuIcon(const QString &symbol)
{
    return Symbols::tintedIcon(symbol, menuIconSize, ColorRole::textSecondary);
}

QMenu *makeSessionRowMenu(AppModel &app, const std::shared_ptr<ChatSession> &session, MenuCommands *commands,
                          std::function<void()> beginRename, QWidget *parent)
{
    // The parent owns the menu; with a null parent the caller has to delete it.
    auto *menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("sidebar.session-menu"));
    std::weak_ptr<ChatSession> weak = session;
    // Turns null when the model is destroyed, which makes Fork and Delete do nothing instead of
    // using a dangling reference.
    QPointer<AppModel> model(&app);
    // Each action reaches the session only while it lives.
    auto act = [weak](auto fn) {
        // The locked pointer is held for the whole of fn, so the session stays valid even if the
        // handler makes its other owners let go of it.
        return [weak, fn] {
            if (auto s = weak.lock())
                fn(s);
        };
    };

    // Chooses only the icon and the title; the handler flips whatever the pin state is at the time
    // of the click.
    const bool pinned = session->isPinned();
    menu->addAction(menuIcon(pinned ? QStringLiteral("pin.slash") : QStringLiteral("pin")),
                    pinned ? QStringLiteral("Unpin") : QStringLiteral("Pin to top"),
                    act([](const std::shared_ptr<ChatSession> &s) { s->setIsPinned(!s->isPinned()); }));
    // Not wrapped in act: beginRename is called whether or not the session still lives.
    menu->addAction(menuIcon(QStringLiteral("pencil")),
                    withHint(QStringLiteral("Rename"), commands ? commands->renameSessionAction() : nullptr,
                             QKeySequence(Qt::CTRL | Qt::Key_R)),
                    std::move(beginRename));
    menu->addAction(menuIcon(QStringLiteral("arrow.triangle.branch")),
                    withHint(QStringLiteral("Fork session"), commands ? commands->forkSessionAction() : nullptr,
                             QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F)),
                    act([model](const std::shared_ptr<ChatSession> &s) {
                        // The entries are read at the click, so the fork includes those added
                        // since the menu was built.
                        if (model)
                            model->branch(*s, s->entries(), QStringLiteral("fork"));
                    }));
    menu->addSeparator();
    menu->addAction(menuIcon(QStringLiteral("doc.on.doc")), QStringLiteral("Copy as Markdown"),
                    act([](const std::shared_ptr<ChatSession> &s) {
                        QClipboard *clipboard = QGuiApplication::clipboard();
                        clipboard->clear();
                        clipboard->setText(s->exportMarkdown());
                    }));
    // The top-level window is what the export and delete dialogs belong to. It may close before an
    // action runs, and then they are given null, as they are when the menu has no parent.
    QPointer<QWidget> window(parent ? parent->window() : nullptr);
    menu->addAction(menuIcon(QStringLiteral("square.and.arrow.up")), QStringLiteral("Export Markdown\u2026"),
                    act([window](const std::shared_ptr<ChatSession> &s) { exportSessionMarkdown(s, window); }));
    menu->addAction(menuIcon(QStringLiteral("folder")), QStringLiteral("Show in File Manager"),
                    act([](const std::shared_ptr<ChatSession> &s) {
                        // toLocalFile gives an empty string for a URL that does not name a local
                        // file.
                        FileManager::shared().showFolder(s->workingURL().toLocalFile());
                    }));
    menu->addSeparator();

    const SessionInboxState state = session->inboxState();
    if (state == SessionInboxState::archived) {
        // Clears only the archive time: a pin that Archive took away does not come back.
        menu->addAction(menuIcon(QStringLiteral("tray.and.arrow.up")), QStringLiteral("Restore from Archive"),
                        act([](const std::shared_ptr<ChatSession> &s) { s->setArchivedAt(std::nullopt); }));
    } else {
        // The handler uses this value rather than the state at the click, so it does what its
        // title says: under "Mark Done" done is false and setInboxDone(true) is called, even if
        // the state has changed since.
        const bool done = state == SessionInboxState::done;
        menu->addAction(menuIcon(done ? QStringLiteral("tray.and.arrow.up") : QStringLiteral("checkmark.circle")),
                        done ? QStringLiteral("Keep in Inbox") : QStringLiteral("Mark Done"),
                        act([done](const std::shared_ptr<ChatSession> &s) { s->setInboxDone(!done); }));
        menu->addAction(menuIcon(QStringLiteral("archivebox")), QStringLiteral("Archive"),
                        act([](const std::shared_ptr<ChatSession> &s) {
                            s->setArchivedAt(Timestamp::now());
                            s->setIsPinned(false);
                        }));
    }
    // Added after the branch, so archived sessions offer it too.
    menu->addAction(menuIcon(QStringLiteral("trash")),
                    withHint(QStringLiteral("Delete session"), commands ? commands->deleteSessionAction() : nullptr,
                             QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Delete)),
                    act([model, window](const std::shared_ptr<ChatSession> &s) {
                        if (model)
                            requestSessionDelete(*model, s, window);
                    }));
    return menu;
}

} // namespace quelvar
