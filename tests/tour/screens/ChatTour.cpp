#include "Tour.h"

#include "state/AppModel.h"
#include "core/AgentQuestion.h"
#include "state/ChatSession.h"
#include "views/MainWindow.h"
#include "views/chat/ChatView.h"
#include "views/chat/RenameDialog.h"
#include "views/chat/TranscriptSelectionView.h"
#include "views/components/SelectableTranscriptText.h"
#include "views/shell/ChatDetailView.h"
#include "views/shell/MainView.h"
#include "views/shell/RootView.h"

#include <QApplication>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

constexpr int windowWidth = 1200;
constexpr int windowHeight = 780;

// The main window on the selected session, and its chat screen.
std::pair<MainWindow *, ChatView *> chatWindow(TourContext &c)
{
    auto *window = new MainWindow(c.app(), &c.updater());
    window->resize(windowWidth, windowHeight);
    window->show();
    QApplication::processEvents();
    ChatView *chat = window->findChild<ChatView *>();
    return {window, chat};
}

} // namespace

QUELVAR_TOUR_SCREEN("chat", "empty-session", windowWidth, windowHeight, [](TourContext &c) -> QWidget * {
    auto session = c.app().createSession(c.app().repositories().first(), false, true);
    c.app().setSelectedSessionID(session->id());
    return chatWindow(c).first;
});

QUELVAR_TOUR_SCREEN("chat", "selection-view", windowWidth, windowHeight, [](TourContext &c) -> QWidget * {
    c.session(TourContext::SessionKind::replied);
    auto [window, chat] = chatWindow(c);
    if (chat) {
        chat->selectWholeTranscript();
        c.waitFor([chat] {
            return chat->selectionView() && chat->selectionView()->text()->textCursor().hasSelection();
        });
    }
    return window;
});

QUELVAR_TOUR_SCREEN("chat", "rename-dialog", 420, 160, [](TourContext &) -> QWidget * {
    return new RenameDialog(QStringLiteral("Tighten the README introduction"));
});

QUELVAR_TOUR_SCREEN("chat", "running-with-strips", windowWidth, windowHeight, [](TourContext &c) -> QWidget * {
    auto session = c.session(TourContext::SessionKind::working);
    session->setGoal(QStringLiteral("Every settings tab has an object name and the settings tests find them by it"));
    AgentQuestion question;
    question.id = QStringLiteral("pick");
    question.prompt = QStringLiteral("The settings window has two tab builders. Should I change both, or only the "
                                     "one the preferences menu uses?");
    question.options = {{QStringLiteral("both"), QStringLiteral("Both"), QStringLiteral("Change both builders")},
                        {QStringLiteral("menu"), QStringLiteral("Only the menu's"), std::nullopt}};
    session->setPendingQuestions({question});
    session->enqueue(QStringLiteral("Then add a test that opens every tab by its object name"), {});
    session->enqueue(QStringLiteral("Also check the screenshots of the settings window"),
                     {QUrl::fromLocalFile(QStringLiteral("/tmp/general.png")),
                      QUrl::fromLocalFile(QStringLiteral("/tmp/account.png"))});
    return chatWindow(c).first;
});
