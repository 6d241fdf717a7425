// A new user's first hour, screen by screen, in the whole main window:
// onboarding, a session with a streamed reply, an approval, the changes
// panel with a review comment, and the panel after the commit.

#include "Tour.h"

#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/shell/MainWindow.h"
#include "views/changes/ChangesPanel.h"
#include "views/changes/ReviewCommentStore.h"
#include "views/chat/ChatView.h"

#include <QApplication>
#include <QDir>
#include <QFile>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

MainWindow *shownWindow(TourContext &c)
{
    auto *window = new MainWindow(c.app(), &c.updater());
    window->resize(1200, 780);
    window->show();
    QApplication::processEvents();
    return window;
}

// The main window on the selected session, its changes panel open and
// loaded.
MainWindow *withChanges(TourContext &c)
{
    MainWindow *window = shownWindow(c);
    if (auto *chat = window->findChild<ChatView *>()) {
        chat->set(ChatView::Flag::showChanges, true);
        c.waitFor([chat] {
            auto *panel = qobject_cast<ChangesPanel *>(chat->changesPanel());
            return panel && panel->content() != ChangesPanel::Content::loading;
        });
    }
    return window;
}

} // namespace

QUELVAR_TOUR_SCREEN("journey", "onboarding", 1200, 780, [](TourContext &c) -> QWidget * {
    c.app().setRoute(AppModel::Route::onboarding);
    return shownWindow(c);
});

QUELVAR_TOUR_SCREEN("journey", "streamed-reply", 1200, 780, [](TourContext &c) -> QWidget * {
    c.session(TourContext::SessionKind::replied);
    return shownWindow(c);
});

QUELVAR_TOUR_SCREEN("journey", "approval", 1200, 780, [](TourContext &c) -> QWidget * {
    c.session(TourContext::SessionKind::needsApproval);
    return shownWindow(c);
});

QUELVAR_TOUR_SCREEN("journey", "review-comment", 1200, 780, [](TourContext &c) -> QWidget * {
    auto session = c.session(TourContext::SessionKind::replied);
    QFile notes(QDir(c.repositoryPath(QStringLiteral("quelvar"))).filePath(QStringLiteral("NOTES.md")));
    if (notes.open(QIODevice::WriteOnly))
        notes.write("# Notes\n\nFirst line, improved.\n");
    notes.close();
    ReviewCommentStore::of(c.app()).add(
        session->id(), QStringLiteral("NOTES.md"),
        DiffSelection{QStringLiteral("+First line, improved."), QStringLiteral("+First line, improved."),
                      QStringLiteral("@@ -0,0 +1,3 @@"), {}},
        QStringLiteral("Say what improved."));
    MainWindow *window = withChanges(c);
    if (auto *panel = window->findChild<ChangesPanel *>())
        panel->setExpanded(QStringLiteral("NOTES.md"), true);
    return window;
});

// Everything committed: the panel has nothing left to show.
QUELVAR_TOUR_SCREEN("journey", "committed", 1200, 780, [](TourContext &c) -> QWidget * {
    c.session(TourContext::SessionKind::replied);
    return withChanges(c);
});
