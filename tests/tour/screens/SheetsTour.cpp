/*
 * Registers named screens for the diff sheet, the side-thread sheet and the model picker; each
 * lambda puts the application model, a session or a folder into one state and returns the widget
 * that shows it. Small builders do the common work: the diff and side-thread ones present the
 * sheet, and the picker one first swaps in services that answer from memory. Order matters
 * throughout: files and catalogs are written before the sheet that reads them is built, while
 * states that a picker's own load could overwrite are set after it has opened.
 */
#include "Tour.h"

#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "support/TempGitRepo.h"
#include "views/sheets/DiffContainer.h"
#include "views/sheets/DiffSheets.h"
#include "views/sheets/ModelPickerSheet.h"
#include "views/sheets/PromptRow.h"
#include "views/sheets/SideThreadSheet.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

// Matches on the path the context gives for the name, not on the repository's own name field. When
// no registered repository has that path the result is a default Repository, and the callers here
// use it without a check.
Repository repositoryNamed(TourContext &c, const QString &name)
{
    const QString path = c.repositoryPath(name);
    for (const Repository &repo : c.app().repositories())
        if (repo.path == path)
            return repo;
    return {};
}

// Edits in the "quelvar" repository: a changed file and a new one.
Repository changedRepository(TourContext &c)
{
    const Repository repo = repositoryNamed(c, QStringLiteral("quelvar"));
    QFile main(QDir(repo.path).filePath(QStringLiteral("src/main.cpp")));
    if (main.open(QIODevice::WriteOnly | QIODevice::Truncate))
        main.write("#include \"app/Application.h\"\n\nint main(int argc, char **argv)\n{\n"
                   "    Application app(argc, argv);\n    return app.run();\n}\n");
    // Closing flushes the buffered text, so the diff that is loaded after this function returns
    // reads the whole file.
    main.close();
    QFile notes(QDir(repo.path).filePath(QStringLiteral("NOTES.md")));
    if (notes.open(QIODevice::WriteOnly | QIODevice::Truncate))
        notes.write("# Release notes\n\n- The application object owns start-up.\n- `main` only runs it.\n");
    return repo;
}

DiffSheet *loadedSheet(TourContext &c, const Repository &repo)
{
    auto *sheet = new DiffSheet(repo, nullptr);
    // The caller gets a raw pointer to the sheet, so closing the sheet must not delete it.
    sheet->setAttribute(Qt::WA_DeleteOnClose, false);
    sheet->present();
    // Without this wait the returned sheet could still show its loading state. The failed screen
    // comes through here too, so loading() has to turn false after an error as well as after a
    // success.
    c.waitFor([sheet] { return !sheet->loading(); });
    return sheet;
}

SideThreadSheet *sideSheet(TourContext &c)
{
    std::shared_ptr<ChatSession> parent = c.session(TourContext::SessionKind::replied);
    // The sheet is built from a reference, and the local shared pointer is released on return, so
    // this function does not keep the parent session alive for it.
    auto *sheet = new SideThreadSheet(*parent, c.app(), nullptr);
    sheet->setAttribute(Qt::WA_DeleteOnClose, false);
    sheet->present();
    return sheet;
}

void fillExchange(ChatSession &side)
{
    QList<TimelineEntry> entries;
    entries << TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("Which file sets the window title?")));
    entries << TimelineEntry(std::make_shared<AssistantEntry>(
        QStringLiteral("a1"),
        QStringLiteral("The title is set in `src/app/MainWindow.cpp`, in the constructor, from the selected "
                       "session's title."),
        false));
    side.setEntries(entries);
}

} // namespace

QUELVAR_TOUR_SCREEN("sheets", "diff-coloured", 720, 600, [](TourContext &c) -> QWidget * {
    return loadedSheet(c, changedRepository(c));
});

// "/diff" of a session whose worktree is still being made.
QUELVAR_TOUR_SCREEN("sheets", "diff-preparing", 720, 600, [](TourContext &c) -> QWidget * {
    auto session = c.app().createSession(repositoryNamed(c, QStringLiteral("quelvar")), false, true);
    // Set before the sheet is built, so the sheet meets a session already in preparation. There is
    // no wait for a load here, unlike in loadedSheet, because the unfinished state is the one to
    // show.
    session->setWorkspacePreparationInProgress(true);
    auto *sheet = new DiffSheet(*session, nullptr);
    sheet->setAttribute(Qt::WA_DeleteOnClose, false);
    sheet->present();
    return sheet;
});

// "/diff" of the guided session whose worktree could not be made.
QUELVAR_TOUR_SCREEN("sheets", "diff-worktree-failed", 720, 600, [](TourContext &c) -> QWidget * {
    auto session = c.app().createSession(repositoryNamed(c, QStringLiteral("quelvar")), false, true);
    session->setIsolationFailed(true);
    auto *sheet = new DiffSheet(*session, nullptr);
    sheet->setAttribute(Qt::WA_DeleteOnClose, false);
    sheet->present();
    return sheet;
});

// Nothing in this screen edits "website", so its diff has no changes to list.
QUELVAR_TOUR_SCREEN("sheets", "diff-empty", 720, 600, [](TourContext &c) -> QWidget * {
    return loadedSheet(c, repositoryNamed(c, QStringLiteral("website")));
});

QUELVAR_TOUR_SCREEN("sheets", "diff-failed", 720, 600, [](TourContext &c) -> QWidget * {
    Repository gone;
    gone.name = QStringLiteral("archive");
    // The ".." puts the folder beside "website" rather than inside it. Inside, Git would search
    // upwards, find that repository and load a diff instead of failing.
    gone.path = QDir(c.repositoryPath(QStringLiteral("website"))).filePath(QStringLiteral("../not-a-repository"));
    // The folder has to exist, so that the load fails for want of a repository and not for want of
    // a directory.
    QDir().mkpath(gone.path);
    return loadedSheet(c, gone);
});

QUELVAR_TOUR_SCREEN("sheets", "side-empty", 640, 560, [](TourContext &c) -> QWidget * {
    return sideSheet(c);
});

QUELVAR_TOUR_SCREEN("sheets", "side-exchange", 640, 560, [](TourContext &c) -> QWidget * {
    SideThreadSheet *sheet = sideSheet(c);
    fillExchange(*sheet->side());
    // The question is only typed into the field as an unsent draft; the side session still holds
    // two entries.
    sheet->field()->setPlainText(QStringLiteral("And where is it updated?"));
    return sheet;
});

QUELVAR_TOUR_SCREEN("sheets", "side-running", 640, 560, [](TourContext &c) -> QWidget * {
    SideThreadSheet *sheet = sideSheet(c);
    fillExchange(*sheet->side());
    auto follow = std::make_shared<UserEntry>(QStringLiteral("And where is it updated?"));
    // Takes the present entries, adds one and sets the list back, which gives question, answer,
    // question. The last one has no answer yet, which fits the running status set below.
    QList<TimelineEntry> entries = sheet->side()->entries();
    entries << TimelineEntry(follow);
    sheet->side()->setEntries(entries);
    sheet->side()->setStatus(SessionStatus::running);
    sheet->side()->setTurnPhase(ChatSession::TurnPhase::waitingForModel);
    return sheet;
});

// ---- the model picker

namespace {

BrenvaldiumModel catalogModel(const QString &id, const QString &name, const QString &owner, qint64 window,
                              bool vision, bool thinking)
{
    BrenvaldiumModel m;
    m.id = id;
    m.displayName = name;
    m.ownedBy = owner;
    m.maxInputTokens = window;
    // A false argument writes no flag at all. With both false, as for "acme/bolt-2", capabilities
    // stays unset; with thinking alone, as for "brenvaldium/gpt-5.6-luna", imageInput keeps its
    // default.
    if (vision || thinking) {
        // The value must be put in place first, since the arrow accesses below need one to write
        // into.
        m.capabilities = BrenvaldiumModel::Capabilities{};
        if (vision)
            m.capabilities->imageInput = BrenvaldiumModel::Capabilities::Flag{true};
        if (thinking)
            m.capabilities->thinking = BrenvaldiumModel::Capabilities::Flag{true};
    }
    return m;
}

void fillCatalog(AppModel &app)
{
    app.setModels(AppModel::catalogOrder({
        catalogModel(QStringLiteral("anthropic/claude-sonnet-5"), QStringLiteral("Claude Sonnet 5"),
                     QStringLiteral("anthropic"), 1000000, true, true),
        catalogModel(QStringLiteral("openai/gpt-5.3-codex"), QStringLiteral("GPT-5.3 Codex"), QStringLiteral("openai"),
                     400000, true, true),
        catalogModel(QStringLiteral("openai/gpt-5.1-codex-mini"), QStringLiteral("GPT-5.1 Codex Mini"),
                     QStringLiteral("openai"), 272000, false, false),
        catalogModel(QStringLiteral("brenvaldium/gpt-5.6-luna"), QStringLiteral("GPT-5.6 Luna"),
                     QStringLiteral("brenvaldium"), 256000, false, true),
        catalogModel(QStringLiteral("acme/bolt-2"), QStringLiteral("Bolt 2"), QStringLiteral("acme"), 32000, false,
                     false),
    }));
    // Prices are keyed by model ID, so these strings must equal the IDs in the catalog above.
    app.setPricing({{QStringLiteral("openai/gpt-5.3-codex"), ModelPricing{1.25, 10, std::nullopt}},
                    {QStringLiteral("openai/gpt-5.1-codex-mini"), ModelPricing{0.25, 2, std::nullopt}},
                    {QStringLiteral("brenvaldium/gpt-5.6-luna"), ModelPricing{0.15, 0.6, std::nullopt}},
                    {QStringLiteral("anthropic/claude-sonnet-5"), ModelPricing{3, 15, std::nullopt}},
                    {QStringLiteral("acme/bolt-2"), ModelPricing{0, 0.0075, std::nullopt}}});
}

// Takes the list by value so that the coroutine frame owns its copy. It awaits nothing, so the
// result is complete as soon as the body has run.
QCoro::Task<BrenvaldiumAPI::FetchModelsResult> fixedCatalog(QList<BrenvaldiumModel> models)
{
    BrenvaldiumAPI::FetchModelsResult result;
    result.models.assign(models.begin(), models.end());
    co_return result;
}

QCoro::Task<std::optional<ModelPricing>> noPrice(QString)
{
    co_return std::nullopt;
}

// A picker over a fresh session of "quelvar"; the load it starts on showing
// gets the catalog the model holds, at once and without the network.
ModelPickerSheet *picker(TourContext &c)
{
    AppModel::Services services;
    // Copied now, so later calls to setModels do not change what the fetch answers. A screen that
    // wants rows therefore calls fillCatalog before picker.
    const QList<BrenvaldiumModel> models = c.app().models();
    services.fetchModels = [models](bool) { return fixedCatalog(models); };
    services.fetchPricing = [](QString id) { return noPrice(std::move(id)); };
    // Must come before the sheet opens, because opening starts the load that uses these services.
    c.app().setServices(services);
    const Repository repo = repositoryNamed(c, QStringLiteral("quelvar"));
    std::shared_ptr<ChatSession> session = c.app().createSession(repo, false, true);
    session->setModelID(QStringLiteral("openai/gpt-5.3-codex"));
    auto *sheet = new ModelPickerSheet(*session, c.app(), nullptr);
    sheet->setAttribute(Qt::WA_DeleteOnClose, false);
    sheet->open();
    return sheet;
}

} // namespace

QUELVAR_TOUR_SCREEN("sheets", "model-picker-loading", 560, 580, [](TourContext &c) -> QWidget * {
    ModelPickerSheet *sheet = picker(c);
    // Emptied and marked as loading only after picker, whose load on showing could otherwise
    // replace this state with a finished one.
    c.app().setModels({});
    c.app().setModelsLoading(true);
    return sheet;
});

QUELVAR_TOUR_SCREEN("sheets", "model-picker-error", 560, 580, [](TourContext &c) -> QWidget * {
    ModelPickerSheet *sheet = picker(c);
    c.app().setModels({});
    // Also set after the picker's own load; with the models emptied, the error stands without any
    // rows.
    c.app().setModelsError(QStringLiteral("Could not connect to the server."));
    return sheet;
});

QUELVAR_TOUR_SCREEN("sheets", "model-picker-list", 560, 580, [](TourContext &c) -> QWidget * {
    fillCatalog(c.app());
    return picker(c);
});

QUELVAR_TOUR_SCREEN("sheets", "model-picker-results", 560, 580, [](TourContext &c) -> QWidget * {
    fillCatalog(c.app());
    ModelPickerSheet *sheet = picker(c);
    // "codex" occurs in two of the five catalog entries, GPT-5.3 Codex and GPT-5.1 Codex Mini.
    sheet->searchField()->setText(QStringLiteral("codex"));
    return sheet;
});

QUELVAR_TOUR_SCREEN("sheets", "model-picker-no-results", 560, 580, [](TourContext &c) -> QWidget * {
    fillCatalog(c.app());
    ModelPickerSheet *sheet = picker(c);
    // No ID, name or owner in the catalog contains "zzz".
    sheet->searchField()->setText(QStringLiteral("zzz"));
    return sheet;
});

QUELVAR_TOUR_SCREEN("sheets", "model-picker-auto", 560, 580, [](TourContext &c) -> QWidget * {
    fillCatalog(c.app());
    ModelPickerSheet *sheet = picker(c);
    // picker returns only the sheet, so its session is reached through the model, and this relies
    // on the newest session standing first in the list. The change comes after opening, so the
    // sheet has to follow it while shown.
    c.app().sessions().first()->setAutoRoute(true);
    return sheet;
});
