#include "Tour.h"

#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "support/TempGitRepo.h"
#include "views/sheets/DiffContainer.h"
#include "views/sheets/DiffSheets.h"
#include "views/sheets/SideThreadSheet.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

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
    main.close();
    QFile notes(QDir(repo.path).filePath(QStringLiteral("NOTES.md")));
    if (notes.open(QIODevice::WriteOnly | QIODevice::Truncate))
        notes.write("# Release notes\n\n- The application object owns start-up.\n- `main` only runs it.\n");
    return repo;
}

DiffSheet *loadedSheet(TourContext &c, const Repository &repo)
{
    auto *sheet = new DiffSheet(repo, nullptr);
    sheet->setAttribute(Qt::WA_DeleteOnClose, false);
    sheet->present();
    c.waitFor([sheet] { return !sheet->loading(); });
    return sheet;
}

SideThreadSheet *sideSheet(TourContext &c)
{
    std::shared_ptr<ChatSession> parent = c.session(TourContext::SessionKind::replied);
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

QUELVAR_TOUR_SCREEN("sheets", "diff-empty", 720, 600, [](TourContext &c) -> QWidget * {
    return loadedSheet(c, repositoryNamed(c, QStringLiteral("website")));
});

QUELVAR_TOUR_SCREEN("sheets", "diff-failed", 720, 600, [](TourContext &c) -> QWidget * {
    Repository gone;
    gone.name = QStringLiteral("archive");
    gone.path = QDir(c.repositoryPath(QStringLiteral("website"))).filePath(QStringLiteral("../not-a-repository"));
    QDir().mkpath(gone.path);
    return loadedSheet(c, gone);
});

QUELVAR_TOUR_SCREEN("sheets", "side-empty", 640, 560, [](TourContext &c) -> QWidget * {
    return sideSheet(c);
});

QUELVAR_TOUR_SCREEN("sheets", "side-exchange", 640, 560, [](TourContext &c) -> QWidget * {
    SideThreadSheet *sheet = sideSheet(c);
    fillExchange(*sheet->side());
    sheet->field()->setPlainText(QStringLiteral("And where is it updated?"));
    return sheet;
});

QUELVAR_TOUR_SCREEN("sheets", "side-running", 640, 560, [](TourContext &c) -> QWidget * {
    SideThreadSheet *sheet = sideSheet(c);
    fillExchange(*sheet->side());
    auto follow = std::make_shared<UserEntry>(QStringLiteral("And where is it updated?"));
    QList<TimelineEntry> entries = sheet->side()->entries();
    entries << TimelineEntry(follow);
    sheet->side()->setEntries(entries);
    sheet->side()->setStatus(SessionStatus::running);
    sheet->side()->setTurnPhase(ChatSession::TurnPhase::waitingForModel);
    return sheet;
});

