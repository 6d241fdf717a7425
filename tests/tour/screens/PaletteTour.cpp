/*
 * Shows the command palette over the main window with a given query and highlight. One helper
 * creates four sessions in different states, opens the window and the palette, types the query and
 * moves the highlight with real key events. The three screens differ only in the query and in the
 * number of key presses.
 */
#include "Tour.h"

#include "core/TimelineEntries.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/shell/MainWindow.h"
#include "views/palette/CommandPaletteOverlay.h"
#include "views/shell/MainView.h"
#include "views/shell/RootView.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

// The main window with a few sessions, the palette shown and `query` typed.
QWidget *paletteOver(TourContext &c, const QString &query, int highlight)
{
    const Repository repo = c.app().repositories().first();
    struct Made {
        const char *title;
        const char *model;
        SessionStatus status;
    };
    for (const Made &m : {Made{"Fix flaky upload test", "openai/gpt-5.3-codex", SessionStatus::idle},
                          Made{"Add dark mode to settings", "anthropic/claude-sonnet-4.5", SessionStatus::failed},
                          Made{"Speed up the search index", "openai/gpt-5.3-codex", SessionStatus::running},
                          Made{"Tighten the README introduction", "openai/gpt-5.3-codex", SessionStatus::idle}}) {
        auto session = c.app().createSession(repo, false, true);
        session->setTitle(QString::fromUtf8(m.title));
        session->setModelID(QString::fromUtf8(m.model));
        session->setStatus(m.status);
    }
    // The message and one title both contain "README", so the query "readme" occurs in a title and
    // in a conversation.
    c.app().sessions().constFirst()->setEntries(
        {TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("Make the README's first paragraph shorter.")))});
    c.app().setRuntimeStatus(AppModel::RuntimeStatus::ready);
    auto *window = new MainWindow(c.app(), &c.updater());
    MainView *main = window->root().mainView();
    // The palette is fetched only after it has been shown, and the cast must succeed because its
    // field is used right away.
    main->setPaletteShown(true);
    auto *palette = qobject_cast<CommandPaletteOverlay *>(main->palette());
    // The query goes in first, so the key presses move through the filtered list.
    palette->field()->setText(query);
    for (int i = 0; i < highlight; ++i) {
        QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
        // sendEvent delivers the key before it returns and does not take ownership, so a local
        // event is enough and the highlight has moved by the next step.
        QCoreApplication::sendEvent(palette->field(), &down);
    }
    return window;
}

} // namespace

QUELVAR_TOUR_SCREEN("palette", "all-items", 1200, 780,
                    [](TourContext &c) -> QWidget * { return paletteOver(c, QString(), 0); });

// One press of Down moves the highlight one step from where the query left it.
QUELVAR_TOUR_SCREEN("palette", "filtered", 1200, 780,
                    [](TourContext &c) -> QWidget * { return paletteOver(c, QStringLiteral("readme"), 1); });

QUELVAR_TOUR_SCREEN("palette", "no-matches", 1200, 780,
                    [](TourContext &c) -> QWidget * { return paletteOver(c, QStringLiteral("kubernetes"), 0); });
