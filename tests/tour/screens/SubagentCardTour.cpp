/*
 * Builds one picture with two subagent cards, one at work with its steps open and one finished and
 * merged. The first run is made up entirely from values, while the second gets a real worktree so
 * that its merge button can be pressed. A run is filled in before its card is made, and the merge
 * has to end before the cards are laid out and returned.
 */
#include "Tour.h"

#include "services/git/Worktree.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "state/SubagentRun.h"
#include "views/transcript/SubagentCard.h"

#include <QPushButton>
#include <QVBoxLayout>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

// These steps always succeed: the output is "ok" and the exit code 0.
TimelineEntry command(const QString &id, const QString &line)
{
    auto entry = std::make_shared<CommandEntry>(id, line, QStringLiteral("ok"), QStringLiteral("completed"));
    entry->setExitCode(0);
    return TimelineEntry(entry);
}

// All paths are given as updated, and they share one made-up patch, whatever files are named.
TimelineEntry fileChange(const QString &id, const QStringList &paths)
{
    QList<FileChange> changes;
    for (const QString &path : paths)
        changes.append({path, QStringLiteral("update")});
    return TimelineEntry(
        std::make_shared<FileChangeEntry>(id, changes, QStringLiteral("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n")));
}

// Cards need a context and runs that outlive them: one per tour process.
TranscriptContext &context()
{
    static TranscriptContext context;
    return context;
}

std::shared_ptr<SubagentRun> keep(std::shared_ptr<SubagentRun> run)
{
    // The list holds a reference to each run until the process ends, so a run outlives the
    // function that made it and the card that shows it.
    static QList<std::shared_ptr<SubagentRun>> runs;
    runs.append(run);
    return run;
}

} // namespace

// A subagent at work, its steps open; another done, merged back with Git's
// own message under its worktree line.
QUELVAR_TOUR_SCREEN("transcript", "subagent-cards", 760, 720, [](TourContext &c) -> QWidget * {
    const QString repo = c.repositoryPath(QStringLiteral("quelvar"));

    auto running = keep(std::make_shared<SubagentRun>(
        QStringLiteral("explorer"),
        QStringLiteral("Find where the settings page loses its opacity when the window is resized, and list the "
                       "components involved.")));
    running->setStatus(SubagentStatus::running);
    running->setSteps({command(QStringLiteral("c1"), QStringLiteral("rg -n opacity src/settings")),
                       command(QStringLiteral("c2"), QStringLiteral("cat src/settings/Page.ts")),
                       fileChange(QStringLiteral("f1"), {QStringLiteral("src/settings/Page.ts")})});
    // Only a path made from text; no worktree is created for this run.
    running->setWorktreePath(repo + QStringLiteral("-explorer"));
    running->setChangedFileCount(1);
    auto *working = new SubagentCard(makeSubagentEntry(running), &context());
    working->setStepsExpanded(true);

    auto done = keep(std::make_shared<SubagentRun>(QStringLiteral("worker"),
                                                   QStringLiteral("Add a test for the opacity fix.")));
    done->setSteps({command(QStringLiteral("c1"), QStringLiteral("npm test -- Page")),
                    fileChange(QStringLiteral("f1"), {QStringLiteral("src/settings/Page.test.ts"),
                                                      QStringLiteral("src/settings/Page.ts")})});
    done->setResult(QStringLiteral("Added **`Page.test.ts`** covering the resize path:\n\n"
                                   "- the opacity stays at 1 after a resize\n- the panel keeps its blur"));
    // When no worktree can be made, the repository, path and branch stay unset and the card is
    // still built.
    if (const auto worktree = GitService::createManagedWorktree(repo, done->id(), QStringLiteral("HEAD"))) {
        done->setParentRepoPath(repo);
        done->setWorktreePath(worktree->path);
        done->setBranch(worktree->branch);
    }
    // Set by hand, and has to agree with the two paths in the file change step above.
    done->setChangedFileCount(2);
    done->setStatus(SubagentStatus::completed);
    auto *finished = new SubagentCard(makeSubagentEntry(done), &context());
    // A card may have no merge button, so it is checked first. click() runs the button's handlers
    // at once, and the wait lets the merge end, so the picture shows its outcome.
    if (QPushButton *merge = finished->mergeButton()) {
        merge->click();
        c.waitFor([finished] { return !finished->isMerging(); });
    }

    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setSpacing(18);
    for (SubagentCard *card : {working, finished}) {
        card->setParent(content);
        column->addWidget(card);
    }
    column->addStretch(1);
    return page(content, 20);
});
