#include "Tour.h"

#include "state/AppModel.h"
#include "state/ArenaController.h"
#include "state/ChatSession.h"
#include "views/arena/ArenaModelPicker.h"
#include "views/arena/ArenaPane.h"
#include "views/sheets/Sheet.h"

#include <QDir>
#include <QFile>
#include <QHBoxLayout>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

// A read-only arena over the "quelvar" repository; the controller belongs
// to the returned host.
ArenaController *arenaIn(TourContext &c, QWidget *host)
{
    std::shared_ptr<ChatSession> parent = c.session(TourContext::SessionKind::replied);
    auto *arena = new ArenaController(c.app(), parent, ArenaMode::readOnly, host);
    arena->setUpSessions();
    return arena;
}

// The left competitor's pane. With a baseline it measures the repository's
// edits against HEAD, as an isolated competitor's worktree would be.
ArenaPane *paneIn(TourContext &c, QWidget *host, ArenaController *arena, ArenaMode mode, bool withBaseline)
{
    auto *row = new QHBoxLayout(host);
    row->setContentsMargins(0, 0, 0, 0);
    auto *pane = new ArenaPane(arena->left(), c.app(),
                               withBaseline ? std::optional<QString>(QStringLiteral("HEAD")) : std::nullopt, mode, host);
    row->addWidget(pane);
    return pane;
}

void editRepository(TourContext &c)
{
    QFile notes(QDir(c.repositoryPath(QStringLiteral("quelvar"))).filePath(QStringLiteral("ARENA.md")));
    if (notes.open(QIODevice::WriteOnly | QIODevice::Truncate))
        notes.write("# Arena\n\nTwo models, one prompt.\n");
}

void finish(TourContext &c, ArenaController *arena, ArenaPane *pane)
{
    ChatSession &s = *arena->left();
    c.app().setPricing({{s.modelID(), ModelPricing{1.25, 10.0}}});
    s.setStatus(SessionStatus::running);
    c.waitFor([] { return true; });
    s.setStatus(SessionStatus::idle);
    s.setUsage(TokenUsage{18240, 2310, 20550});
    c.waitFor([pane] { return !pane->loadingDiff() && pane->changedFiles() > 0; });
}

} // namespace

QUELVAR_TOUR_SCREEN("arena", "pane-before-race", 480, 420, [](TourContext &c) -> QWidget * {
    auto *host = new QWidget;
    ArenaController *arena = arenaIn(c, host);
    paneIn(c, host, arena, ArenaMode::isolatedWorktrees, true);
    return host;
});

QUELVAR_TOUR_SCREEN("arena", "pane-running", 480, 420, [](TourContext &c) -> QWidget * {
    auto *host = new QWidget;
    ArenaController *arena = arenaIn(c, host);
    paneIn(c, host, arena, ArenaMode::isolatedWorktrees, true);
    arena->left()->setThreadId(QStringLiteral("t-tour"));
    arena->left()->setStatus(SessionStatus::running);
    return host;
});

QUELVAR_TOUR_SCREEN("arena", "pane-finished", 480, 420, [](TourContext &c) -> QWidget * {
    editRepository(c);
    auto *host = new QWidget;
    ArenaController *arena = arenaIn(c, host);
    ArenaPane *pane = paneIn(c, host, arena, ArenaMode::isolatedWorktrees, true);
    pane->setCanChoose(true);
    finish(c, arena, pane);
    return host;
});

QUELVAR_TOUR_SCREEN("arena", "pane-read-only", 480, 420, [](TourContext &c) -> QWidget * {
    auto *host = new QWidget;
    ArenaController *arena = arenaIn(c, host);
    paneIn(c, host, arena, ArenaMode::readOnly, false);
    arena->left()->setUsage(TokenUsage{4200, 0, std::nullopt});
    return host;
});

QUELVAR_TOUR_SCREEN("arena", "review-sheet", 820, 600, [](TourContext &c) -> QWidget * {
    editRepository(c);
    auto *host = new QWidget;
    ArenaController *arena = arenaIn(c, host);
    ArenaPane *pane = paneIn(c, host, arena, ArenaMode::isolatedWorktrees, true);
    c.waitFor([pane] { return !pane->loadingDiff(); });
    pane->review();
    c.waitFor([pane] { return !pane->loadingDiff(); });
    Sheet *sheet = pane->reviewSheet();
    sheet->setAttribute(Qt::WA_DeleteOnClose, false);
    // The sheet stands alone for the picture; the host goes after it.
    sheet->setParent(nullptr);
    QObject::connect(sheet, &QObject::destroyed, host, &QObject::deleteLater);
    host->hide();
    return sheet;
});
