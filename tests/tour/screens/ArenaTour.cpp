#include "Tour.h"

#include "state/AppModel.h"
#include "state/ArenaController.h"
#include "state/ChatSession.h"
#include "views/arena/ArenaModelPicker.h"
#include "views/arena/ArenaPane.h"
#include "views/arena/ArenaSheet.h"
#include "views/sheets/Sheet.h"

#include "support/FakeAgent.h"

#include <QDir>
#include <QMessageBox>
#include <QTemporaryDir>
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

// The arena sheet over the parent of `kind`, shown on its own.
ArenaSheet *sheetFor(TourContext &c, TourContext::SessionKind kind, ArenaMode mode)
{
    return new ArenaSheet(c.session(kind), c.app(), mode, nullptr, &c.clock());
}

// Sends `prompt` to every competitor, as the composer does, and waits until
// each has `entries` entries (their agents answer with the ready-made
// session's scenario).
void race(TourContext &c, ArenaSheet *sheet, const QString &prompt, int entries)
{
    ArenaController &arena = sheet->arena();
    c.waitFor([&] { return arena.left() && arena.right() && !arena.addingThird(); });
    // Each later start leaves the one before a few seconds ahead, so the
    // panes' response times differ.
    for (const std::shared_ptr<ChatSession> &s : {arena.left(), arena.right(), arena.third()})
        if (s) {
            s->send(prompt, {}, QStringLiteral("bv-tour-key"), test::FakeAgent::executable());
            c.clock().advance(std::chrono::milliseconds(4300));
        }
    c.waitFor([&] {
        for (const std::shared_ptr<ChatSession> &s : {arena.left(), arena.right(), arena.third()})
            if (s && int(s->entries().size()) < entries)
                return false;
        return true;
    });
}

// The sheet after a finished three-model race over clean worktrees.
ArenaSheet *finishedRace(TourContext &c)
{
    ArenaSheet *sheet = sheetFor(c, TourContext::SessionKind::replied, ArenaMode::isolatedWorktrees);
    sheet->show();
    ArenaController &arena = sheet->arena();
    c.waitFor([&] { return arena.left() && arena.right(); });
    arena.addThirdCompetitor();
    race(c, sheet, QStringLiteral("Give every settings tab an object name"), 5);
    c.waitFor([&] { return !arena.anySessionRunning(); });
    return sheet;
}

// A dialog of the sheet as the picture's window, the sheet behind it.
QWidget *dialogOf(ArenaSheet *sheet, QMessageBox *box)
{
    if (!box)
        return sheet;
    box->setParent(nullptr, Qt::Dialog);
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    sheet->setAttribute(Qt::WA_DeleteOnClose, false);
    sheet->hide();
    sheet->setParent(box, Qt::Window);
    return box;
}

} // namespace

QUELVAR_TOUR_SCREEN("arena", "sheet-preparing", 980, 640, [](TourContext &c) -> QWidget * {
    ArenaSheet *sheet = sheetFor(c, TourContext::SessionKind::replied, ArenaMode::isolatedWorktrees);
    // An ended arena makes no worktree, so the picture stays on the preparing view.
    sheet->arena().tearDown();
    return sheet;
});

QUELVAR_TOUR_SCREEN("arena", "sheet-setup-error", 980, 640, [](TourContext &c) -> QWidget * {
    // A folder that is not a Git repository.
    auto *folder = new QTemporaryDir;
    Repository plain = c.app().addRepository(folder->path());
    std::shared_ptr<ChatSession> parent = c.app().createSession(plain, false, false);
    auto *sheet = new ArenaSheet(parent, c.app(), ArenaMode::isolatedWorktrees, nullptr, &c.clock());
    QObject::connect(sheet, &QObject::destroyed, [folder] { delete folder; });
    sheet->show();
    c.waitFor([sheet] { return sheet->body() == sheet->setupErrorView(); });
    return sheet;
});

QUELVAR_TOUR_SCREEN("arena", "sheet-race-running", 980, 640, [](TourContext &c) -> QWidget * {
    ArenaSheet *sheet = sheetFor(c, TourContext::SessionKind::working, ArenaMode::readOnly);
    sheet->show();
    race(c, sheet, QStringLiteral("Build the sidebar and run its tests"), 3);
    return sheet;
});

QUELVAR_TOUR_SCREEN("arena", "sheet-three-finished", 1320, 640, [](TourContext &c) -> QWidget * {
    return finishedRace(c);
});

QUELVAR_TOUR_SCREEN("arena", "sheet-discard-dialog", 480, 200, [](TourContext &c) -> QWidget * {
    ArenaSheet *sheet = finishedRace(c);
    sheet->reject();
    return dialogOf(sheet, sheet->discardDialog());
});

QUELVAR_TOUR_SCREEN("arena", "sheet-adoption-alert", 480, 220, [](TourContext &c) -> QWidget * {
    ArenaSheet *sheet = finishedRace(c);
    sheet->arena().setArenaError(QStringLiteral(
        "CONFLICT (add/add): Merge conflict in src/views/SettingsWindow.cpp\n"
        "Automatic merge failed; fix conflicts and then commit the result. "
        "The merge was aborted; both arena results are still available."));
    return dialogOf(sheet, sheet->alert());
});

// The panes at about the size the two-model sheet gives each.
QUELVAR_TOUR_SCREEN("arena", "pane-before-race", 490, 530, [](TourContext &c) -> QWidget * {
    auto *host = new QWidget;
    ArenaController *arena = arenaIn(c, host);
    paneIn(c, host, arena, ArenaMode::isolatedWorktrees, true);
    return host;
});

QUELVAR_TOUR_SCREEN("arena", "pane-running", 490, 530, [](TourContext &c) -> QWidget * {
    auto *host = new QWidget;
    ArenaController *arena = arenaIn(c, host);
    paneIn(c, host, arena, ArenaMode::isolatedWorktrees, true);
    arena->left()->setThreadId(QStringLiteral("t-tour"));
    arena->left()->setStatus(SessionStatus::running);
    return host;
});

QUELVAR_TOUR_SCREEN("arena", "pane-finished", 490, 530, [](TourContext &c) -> QWidget * {
    editRepository(c);
    auto *host = new QWidget;
    ArenaController *arena = arenaIn(c, host);
    ArenaPane *pane = paneIn(c, host, arena, ArenaMode::isolatedWorktrees, true);
    pane->setCanChoose(true);
    finish(c, arena, pane);
    return host;
});

QUELVAR_TOUR_SCREEN("arena", "pane-read-only", 490, 530, [](TourContext &c) -> QWidget * {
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

QUELVAR_TOUR_SCREEN("arena", "picker-open", 282, 303, [](TourContext &c) -> QWidget * {
    QList<BrenvaldiumModel> catalog;
    for (const auto &[id, name] : {std::pair{"openai/gpt-5.3-codex", "GPT-5.3 Codex"},
                                   std::pair{"anthropic/claude-sonnet-5", "Claude Sonnet 5"},
                                   std::pair{"google/gemini-3-pro", "Gemini 3 Pro"},
                                   std::pair{"mistral/devstral-2", "Devstral 2"},
                                   std::pair{"qwen/qwen3-coder", "Qwen3 Coder"}}) {
        BrenvaldiumModel model;
        model.id = QString::fromLatin1(id);
        model.displayName = QString::fromLatin1(name);
        catalog.append(model);
    }
    auto *host = new QWidget;
    ArenaController *arena = arenaIn(c, host);
    ArenaPane *pane = paneIn(c, host, arena, ArenaMode::readOnly, false);
    host->resize(480, 420);
    host->show();
    pane->picker()->click();
    c.settle();
    // The catalog as the opening's load would bring it (the tour's gateway has none).
    c.app().setModels(catalog);
    QFrame *popup = pane->picker()->popup();
    if (!popup)
        return host;
    // The popup stands alone for the picture; the pane goes with it.
    popup->hide();
    popup->setParent(nullptr, Qt::Window);
    host->hide();
    host->setParent(popup, Qt::Window);
    return popup;
});
