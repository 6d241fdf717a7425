/*
 * Posts the notes of the status and roster commands into the chat of a replied session, through
 * the chat view found in a shown main window.
 */
#include "Tour.h"

#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/shell/MainWindow.h"
#include "views/chat/ChatCommands.h"
#include "views/chat/ChatView.h"

#include <QApplication>

using namespace quelvar;
using namespace quelvar::tour;

// The answers of "/status" and "/agent" in a replied session.
QUELVAR_TOUR_SCREEN("chat", "status-and-roster-notes", 1200, 780, [](TourContext &c) -> QWidget * {
    auto session = c.session(TourContext::SessionKind::replied);
    session->setGoal(QStringLiteral("Every settings tab has an object name"));
    auto *window = new MainWindow(c.app(), &c.updater());
    window->resize(1200, 780);
    window->show();
    QApplication::processEvents();
    if (ChatView *chat = window->findChild<ChatView *>()) {
        chat->commands().postStatus();
        chat->commands().postAgentRoster();
    }
    // Runs the events still queued after the two posts, before the window is handed back.
    QApplication::processEvents();
    return window;
});
