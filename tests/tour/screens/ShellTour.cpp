#include "Tour.h"

#include "core/TimelineEntries.h"
#include "services/git/Worktree.h"
#include "support/FakeAgent.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/shell/MainWindow.h"
#include "views/onboarding/FirstRunGuideView.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

// Plain folders with readable names, registered in place of the context's
// repositories; they live as long as the tour.
void showRepositories(TourContext &c, const QStringList &names)
{
    static QTemporaryDir root;
    for (const Repository &r : QList<Repository>(c.app().repositories()))
        c.app().removeRepository(r);
    // Registering puts each new one first: register in reverse.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        const QString path = root.filePath(QStringLiteral("Developer/") + *it);
        QDir().mkpath(path);
        c.app().addRepository(path);
    }
}

const QStringList someRepositories = {QStringLiteral("quelvar"), QStringLiteral("website"),
                                      QStringLiteral("design-system")};
const QStringList manyRepositories = {QStringLiteral("quelvar"),       QStringLiteral("website"),
                                      QStringLiteral("design-system"), QStringLiteral("billing-service"),
                                      QStringLiteral("mobile-app"),    QStringLiteral("infrastructure"),
                                      QStringLiteral("notes")};

QWidget *mainWindow(TourContext &c)
{
    c.app().setSelectedSessionID(std::nullopt);
    c.app().setRuntimeStatus(AppModel::RuntimeStatus::ready);
    return new MainWindow(c.app(), &c.updater());
}

// A guided session in the given state, pinned to the guide.
// A model that has read a key from the environment (and keeps it). Done
// before any session exists: the environment is not written while sessions'
// worker threads may be starting Git.
void readKey(TourContext &c)
{
    qputenv(AppModel::apiKeyVariable, "bv-tour");
    c.app().apiKey();
    qunsetenv(AppModel::apiKeyVariable);
}

std::shared_ptr<ChatSession> guidedSession(TourContext &c)
{
    readKey(c);
    showRepositories(c, {QStringLiteral("quelvar")});
    c.app().setFirstRunGuideActive(true);
    // Made by hand: no worktree is really prepared behind the picture.
    auto session = c.app().createSession(c.app().repositories().first(), false, true);
    c.app().setFirstRunGuideSessionID(session->id());
    session->setWorktreePath(QDir::tempPath() + QStringLiteral("/worktrees/quelvar-1a2b3c4d"));
    c.app().setResolvedCodexPath(QStringLiteral("/usr/bin/codex"));
    c.app().setRuntimeStatus(AppModel::RuntimeStatus::ready);
    return session;
}

void sendPrompt(ChatSession &session)
{
    session.setEntries({TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("Improve the README")))});
}

// The guide card alone, at the width of a detail pane.
QWidget *guide(TourContext &c)
{
    return page(new FirstRunGuideView(c.app()), 0);
}

} // namespace

QUELVAR_TOUR_SCREEN("shell", "home-empty", 1200, 780, [](TourContext &c) -> QWidget * {
    showRepositories(c, {});
    return mainWindow(c);
});

QUELVAR_TOUR_SCREEN("shell", "home-three-repositories", 1200, 780, [](TourContext &c) -> QWidget * {
    showRepositories(c, someRepositories);
    return mainWindow(c);
});

QUELVAR_TOUR_SCREEN("shell", "home-seven-repositories", 1200, 780, [](TourContext &c) -> QWidget * {
    showRepositories(c, manyRepositories);
    return mainWindow(c);
});

QUELVAR_TOUR_SCREEN("shell", "home-runtime-missing", 1200, 780, [](TourContext &c) -> QWidget * {
    showRepositories(c, someRepositories);
    QWidget *window = mainWindow(c);
    c.app().setRuntimeStatus(AppModel::RuntimeStatus::unavailable);
    return window;
});

QUELVAR_TOUR_SCREEN("shell", "session-page", 1200, 780, [](TourContext &c) -> QWidget * {
    showRepositories(c, someRepositories);
    auto session = c.app().createSession(c.app().repositories().first(), false, true);
    session->setTitle(QStringLiteral("Tighten the README introduction"));
    session->setEntries({
        TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("Make the README's first paragraph shorter."))),
        TimelineEntry(std::make_shared<AssistantEntry>(
            QStringLiteral("a1"),
            QStringLiteral("I shortened the opening paragraph to two sentences and kept the install steps."),
            false)),
    });
    auto *window = new MainWindow(c.app(), &c.updater());
    return window;
});

QUELVAR_TOUR_SCREEN("shell", "main-window-with-guide", 1200, 780, [](TourContext &c) -> QWidget * {
    showRepositories(c, {});
    c.app().setFirstRunGuideActive(true);
    return mainWindow(c);
});

QUELVAR_TOUR_SCREEN("guide", "choose-repository", 900, 110, [](TourContext &c) -> QWidget * {
    readKey(c);
    showRepositories(c, {});
    return guide(c);
});

QUELVAR_TOUR_SCREEN("guide", "first-task", 900, 110, [](TourContext &c) -> QWidget * {
    guidedSession(c);
    return guide(c);
});

QUELVAR_TOUR_SCREEN("guide", "preparing", 900, 110, [](TourContext &c) -> QWidget * {
    guidedSession(c)->setWorkspacePreparationInProgress(true);
    return guide(c);
});

QUELVAR_TOUR_SCREEN("guide", "safe-workspace", 900, 110, [](TourContext &c) -> QWidget * {
    guidedSession(c)->setWorktreePath(std::nullopt);
    return guide(c);
});

namespace {

// The guided session after its add failed and a retry kept what the add
// left in a folder of repository "My Project's": its screens show the
// failure, and an agent that answers, so the chat shows no failure of its
// own. `kept` is filled with that folder and the branches' names.
std::shared_ptr<ChatSession> guidedSessionThatKept(TourContext &c, GitService::KeptLeftover &kept)
{
    auto session = guidedSession(c);
    c.app().setResolvedCodexPath(test::FakeAgent::executable());
    session->setWorktreePath(std::nullopt);
    session->setSandbox(SandboxMode::readOnly);
    session->setIsolationFailed(true);
    kept.path = QDir::tempPath() + QStringLiteral("/Quelvar/worktrees/My Project's-1a2b3c4d");
    kept.worktree = kept.path;
    kept.branch = QStringLiteral("brenvaldium/1a2b3c4d");
    kept.newBranch = QStringLiteral("quelvar-kept-1a2b3c4d");
    return session;
}

void postKeptNote(ChatSession &session, const GitService::KeptLeftover &kept, const QString &before = {})
{
    session.postSystemNote(before + AppModel::keptLeftoverNote(kept, session.repo().path),
                           QStringLiteral("exclamationmark.triangle"));
}

} // namespace

// The guided chat after Retry Safe Setup kept the folder of the failed add,
// which holds a file of the user's: the card, and the note that says why.
QUELVAR_TOUR_SCREEN("shell", "guide-retry-kept-folder", 1200, 780, [](TourContext &c) -> QWidget * {
    GitService::KeptLeftover kept;
    auto session = guidedSessionThatKept(c, kept);
    session->postSystemNote(QStringLiteral("The guided task could not create its isolated workspace. Your repository "
                                           "was not changed. You can retry setup or dismiss the guide."),
                            QStringLiteral("exclamationmark.triangle"));
    kept.kept = GitService::KeptBecause::uncommittedWork;
    postKeptNote(*session, kept);
    return new MainWindow(c.app(), &c.updater());
});

// The guided chat after Retry Safe Setup kept a folder with a part another
// user made unreadable, and then, once it was made readable, for the files
// of the user's in it: each note with the commands that go on from there.
QUELVAR_TOUR_SCREEN("shell", "guide-retry-kept-unreadable", 1200, 780, [](TourContext &c) -> QWidget * {
    GitService::KeptLeftover kept;
    auto session = guidedSessionThatKept(c, kept);
    kept.kept = GitService::KeptBecause::unreadable;
    kept.where = kept.path + QStringLiteral("/build cache");
    kept.whereIsAnotherUsers = true;
    postKeptNote(*session, kept);
    kept.kept = GitService::KeptBecause::uncommittedWork;
    kept.where.clear();
    kept.whereIsAnotherUsers = false;
    postKeptNote(*session, kept);
    return new MainWindow(c.app(), &c.updater());
});

// The same after a second press that found the folder as it was: the note
// says when that retry ran.
QUELVAR_TOUR_SCREEN("shell", "guide-retry-kept-again", 1200, 780, [](TourContext &c) -> QWidget * {
    GitService::KeptLeftover kept;
    auto session = guidedSessionThatKept(c, kept);
    kept.kept = GitService::KeptBecause::commitsOfItsOwn;
    postKeptNote(*session, kept);
    postKeptNote(*session, kept, QStringLiteral("Retry Safe Setup ran again at 14:32:07. "));
    return new MainWindow(c.app(), &c.updater());
});

// The guided chat after Retry Safe Setup kept a folder whose worktree holds
// a submodule's Git folder: the note names it and says what Git's forced
// removal would take.
QUELVAR_TOUR_SCREEN("shell", "guide-retry-kept-submodule", 1200, 780, [](TourContext &c) -> QWidget * {
    GitService::KeptLeftover kept;
    auto session = guidedSessionThatKept(c, kept);
    kept.kept = GitService::KeptBecause::refused;
    kept.where = QDir::tempPath() + QStringLiteral("/My Project's/.git/worktrees/My Project's-1a2b3c4d/modules");
    postKeptNote(*session, kept);
    return new MainWindow(c.app(), &c.updater());
});

QUELVAR_TOUR_SCREEN("guide", "failed", 900, 110, [](TourContext &c) -> QWidget * {
    auto session = guidedSession(c);
    sendPrompt(*session);
    session->setStatus(SessionStatus::failed);
    return guide(c);
});

QUELVAR_TOUR_SCREEN("guide", "working", 900, 110, [](TourContext &c) -> QWidget * {
    auto session = guidedSession(c);
    sendPrompt(*session);
    session->setStatus(SessionStatus::running);
    return guide(c);
});

QUELVAR_TOUR_SCREEN("guide", "review", 900, 110, [](TourContext &c) -> QWidget * {
    // A worktree with a changed file, as the session's own reading finds it.
    const QString worktree = c.repositoryPath(QStringLiteral("guided-worktree"));
    QFile readme(worktree + QStringLiteral("/README.md"));
    readme.open(QIODevice::Append);
    readme.write("\nA clearer first paragraph.\n");
    readme.close();
    auto session = guidedSession(c);
    session->setWorktreePath(worktree);
    sendPrompt(*session);
    session->refreshRepoMeta();
    return guide(c);
});

QUELVAR_TOUR_SCREEN("guide", "ship", 900, 110, [](TourContext &c) -> QWidget * {
    auto session = guidedSession(c);
    sendPrompt(*session);
    return guide(c);
});
