/*
 * Builds the tour's "shell" pictures of the sidebar, of a session's row menu and of the question
 * asked before a session is deleted. All but the empty sidebar start from populate(), which fills
 * the app model with fixed repositories and sessions; a screen then changes the model or the view
 * and returns the widget to draw. Screens find sessions again by the exact title populate() gave
 * them, so a title changed there has to be changed in the screens that look for it.
 */
#include "Tour.h"

#include "core/ApprovalRequest.h"
#include "core/Clock.h"
#include "core/TimelineEntries.h"
#include "platform/Updater.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/shell/SessionDeletion.h"
#include "views/shell/SessionRowMenu.h"
#include "views/shell/SidebarListModel.h"
#include "views/shell/SidebarView.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>

#include <QLineEdit>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

// Shared by the sidebar screens and by hoverAndRename(), which resizes its view to them because it
// needs row positions before the picture is taken.
constexpr int sidebarWidth = 288;
constexpr int sidebarHeight = 780;

// Looks for a registered repository with exactly this path and adds one only when none matches, so
// a repository the app model already has is not registered twice.
Repository repository(TourContext &c, const QString &name)
{
    const QString path = c.repositoryPath(name);
    for (const Repository &r : c.app().repositories()) {
        if (r.path == path)
            return r;
    }
    return c.app().addRepository(path);
}

// Moves the tour's clock on before creating the session, so that sessions made one after another
// are seven minutes apart on it: the nine in populate() come at 7, 14 and so on up to 63 minutes.
// The order of the calls is therefore also an order in time, and moving one changes which session
// is made last.
std::shared_ptr<ChatSession> made(TourContext &c, const Repository &repo, const QString &title,
                                  const QString &model = QStringLiteral("openai/gpt-5.3-codex"))
{
    c.clock().advance(std::chrono::minutes(7));
    auto session = c.app().createSession(repo, false, true);
    session->setTitle(title);
    session->setModelID(model);
    return session;
}

// Appends a question and then its reply, so the transcript ends with the assistant's text. The
// reply gets a fresh UUID, so two calls do not share an id.
void answer(ChatSession &s, const QString &text)
{
    s.appendEntry(std::make_shared<UserEntry>(QStringLiteral("Please look into it")));
    s.appendEntry(std::make_shared<AssistantEntry>(QUuid::createUuid().toString(), text, false));
}

// Three repositories with a session in every inbox state.
void populate(TourContext &c)
{
    const Repository quelvar = repository(c, QStringLiteral("quelvar"));
    const Repository website = repository(c, QStringLiteral("website"));
    const Repository docs = repository(c, QStringLiteral("handbook"));

    // rowMenu() looks this session up by its title for the archived menu.
    auto archived = made(c, docs, QStringLiteral("Old release notes"));
    archived->setArchivedAt(Timestamp::now());
    made(c, docs, QStringLiteral("Glossary for the onboarding guide"), QString());

    // No status or flag is set on this one. What sets it apart is a transcript that ends with an
    // answer, while the selection ends up on another session.
    auto finished = made(c, website, QStringLiteral("Fix the broken pricing table on mobile"));
    answer(*finished, QStringLiteral("The table now scrolls sideways on narrow screens."));
    auto review = made(c, website, QStringLiteral("Tidy the landing page styles"));
    // The work state is filled in by hand, with no real change behind it. The callback gets the
    // state by reference, so the three fields are set in one call.
    review->mutateWorkState([](SessionWorkState &w) {
        w.sessionChangeCount = 3;
        w.baselineSHA = QStringLiteral("base");
        w.reviewState = SessionWorkState::ReviewState::needsAttention;
    });

    auto done = made(c, quelvar, QStringLiteral("Explain the save debounce"));
    done->setInboxDone(true);
    auto failed = made(c, quelvar, QStringLiteral("Upgrade the lexer to the new grammar"));
    failed->setStatus(SessionStatus::failed);
    // This session waits through its transcript, not through a status: the approval entry is
    // appended and nothing here resolves it.
    auto approval = made(c, quelvar, QStringLiteral("Clean the build folder"), QStringLiteral("anthropic/claude-sonnet"));
    approval->appendEntry(std::make_shared<ApprovalEntry>(ApprovalRequest{
        QStringLiteral("ap"), ApprovalRequest::Kind::command, QStringLiteral("Run rm -rf build"),
        QStringLiteral("rm -rf build"), std::nullopt}));
    auto pinned = made(c, quelvar, QStringLiteral("Release checklist"));
    pinned->setIsPinned(true);
    auto working = made(c, quelvar, QStringLiteral("Add the sidebar search with snippets"));
    working->setStatus(SessionStatus::running);
    // The note holds the word "snippet", which the sidebar-search screen puts into the search
    // field. The title holds it too, inside "snippets", so the word is found in both places.
    working->postSystemNote(QStringLiteral("The search walks every transcript entry and shows a snippet of the "
                                           "first match under the session's title."),
                            QStringLiteral("info.circle"));
    // The selection is set once all sessions exist, and settle() comes after the last change,
    // before a caller makes its view.
    c.app().setSelectedSessionID(pinned->id());
    c.settle();
}

QWidget *sidebar(TourContext &c)
{
    return new SidebarView(c.app(), &c.updater(), nullptr);
}

// The six filter screens show the same sessions and differ only in this argument. The filter is
// set on the view, after the model has been filled.
QWidget *filtered(TourContext &c, SessionInboxFilter filter)
{
    populate(c);
    auto *view = new SidebarView(c.app(), &c.updater(), nullptr);
    view->setInboxFilter(filter);
    return view;
}

} // namespace

QUELVAR_TOUR_SCREEN("shell", "sidebar", sidebarWidth, sidebarHeight, [](TourContext &c) -> QWidget * {
    populate(c);
    return sidebar(c);
});

QUELVAR_TOUR_SCREEN("shell", "sidebar-selected-done", sidebarWidth, sidebarHeight, [](TourContext &c) -> QWidget * {
    // Under "Inbox", the selected session marked done while it is on screen
    // leaves the list, as it leaves the count; it stays selected.
    populate(c);
    auto *view = new SidebarView(c.app(), &c.updater(), nullptr);
    QUuid marked;
    for (const auto &session : c.app().sessions()) {
        if (session->title() == QStringLiteral("Glossary for the onboarding guide")) {
            marked = session->id();
            // Selected before it is marked done, because the picture is about a session that is
            // already the selected one when its state changes.
            c.app().setSelectedSessionID(marked);
            session->setInboxDone(true);
        }
    }
    // Both conditions have to hold: the label shows the new count, and the model gives a negative
    // row for the session, which means it is not listed. The 5 depends on the sessions populate()
    // makes, so adding one there can change the number to wait for.
    c.waitFor([view, marked] {
        return view->countLabel()->text() == QStringLiteral("5") && view->listModel()->rowOfSession(marked) < 0;
    });
    return view;
});

QUELVAR_TOUR_SCREEN("shell", "sidebar-search", sidebarWidth, sidebarHeight, [](TourContext &c) -> QWidget * {
    populate(c);
    auto *view = new SidebarView(c.app(), &c.updater(), nullptr);
    // QLineEdit emits textChanged for setText() as well, so no key events are needed.
    view->searchField()->setText(QStringLiteral("snippet"));
    return view;
});

QUELVAR_TOUR_SCREEN("shell", "sidebar-filter-working", sidebarWidth, sidebarHeight,
                    [](TourContext &c) { return filtered(c, SessionInboxFilter::working); });
QUELVAR_TOUR_SCREEN("shell", "sidebar-filter-needs-you", sidebarWidth, sidebarHeight,
                    [](TourContext &c) { return filtered(c, SessionInboxFilter::needsYou); });
QUELVAR_TOUR_SCREEN("shell", "sidebar-filter-review", sidebarWidth, sidebarHeight,
                    [](TourContext &c) { return filtered(c, SessionInboxFilter::readyToReview); });
QUELVAR_TOUR_SCREEN("shell", "sidebar-filter-done", sidebarWidth, sidebarHeight,
                    [](TourContext &c) { return filtered(c, SessionInboxFilter::done); });
QUELVAR_TOUR_SCREEN("shell", "sidebar-filter-archived", sidebarWidth, sidebarHeight,
                    [](TourContext &c) { return filtered(c, SessionInboxFilter::archived); });
QUELVAR_TOUR_SCREEN("shell", "sidebar-filter-all", sidebarWidth, sidebarHeight,
                    [](TourContext &c) { return filtered(c, SessionInboxFilter::all); });

QUELVAR_TOUR_SCREEN("shell", "sidebar-collapsed", sidebarWidth, sidebarHeight, [](TourContext &c) -> QWidget * {
    populate(c);
    auto *view = new SidebarView(c.app(), &c.updater(), nullptr);
    // A click on the first group's header closes it.
    emit view->listView()->rowActivated(0, false);
    return view;
});

QUELVAR_TOUR_SCREEN("shell", "sidebar-empty", sidebarWidth, sidebarHeight, [](TourContext &c) -> QWidget * {
    // The loop runs over a list of its own, because removeRepository() changes the model's list
    // meanwhile. populate() is not called, so the sidebar is made with no repository registered.
    const QList<Repository> registered = c.app().repositories();
    for (const Repository &r : registered)
        c.app().removeRepository(r);
    return sidebar(c);
});

QUELVAR_TOUR_SCREEN("shell", "sidebar-update", sidebarWidth, sidebarHeight, [](TourContext &c) -> QWidget * {
    populate(c);
    // The update is announced before the sidebar is made, so the view cannot have heard this
    // signal itself; what it shows of the update has to come through the updater it is handed.
    emit c.updateSource().updateFound(UpdateInfo{QStringLiteral("0.2.0"), QStringLiteral("0.2"), QUrl(), QUrl()},
                                      false);
    return sidebar(c);
});

namespace {

// Returns the first session with exactly this title, or null when there is none. The callers use
// the result without a check, so they must run populate() first and spell the title as it does.
std::shared_ptr<ChatSession> titled(TourContext &c, const QString &title)
{
    for (const auto &s : c.app().sessions()) {
        if (s->title() == title)
            return s;
    }
    return nullptr;
}

// The sidebar with the pointer over one row and another row being renamed.
QWidget *hoverAndRename(TourContext &c)
{
    populate(c);
    auto *view = new SidebarView(c.app(), &c.updater(), nullptr);
    // The row's rectangle is asked for below, before the widget is shown, so the view needs its
    // final size now.
    view->resize(sidebarWidth, sidebarHeight);
    // Both titles used below contain an "e", so both sessions match the search.
    view->searchField()->setText(QStringLiteral("e"));
    SidebarListView *list = view->listView();
    const int hovered = view->listModel()->rowOfSession(titled(c, QStringLiteral("Clean the build folder"))->id());
    // visualRect() answers in viewport coordinates, and an item view gets its mouse moves through
    // the viewport, so the event is sent there. sendEvent() delivers it before returning, which
    // lets the event live on the stack.
    QMouseEvent move(QEvent::MouseMove, list->visualRect(view->listModel()->index(hovered)).center(), QPoint(),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list->viewport(), &move);
    // A row the Inbox lists (a session marked done is not among them).
    view->beginRename(titled(c, QStringLiteral("Tidy the landing page styles"))->id());
    return view;
}

// The flag only picks the session. The menu is not told about it, so any difference between the
// two menus comes from the session's own state.
QWidget *rowMenu(TourContext &c, bool archived)
{
    populate(c);
    auto session = titled(c, archived ? QStringLiteral("Old release notes") : QStringLiteral("Release checklist"));
    return page(makeSessionRowMenu(c.app(), session, nullptr, [] {}, nullptr), 12);
}

} // namespace

QUELVAR_TOUR_SCREEN("shell", "session-rows-hover-rename", sidebarWidth, sidebarHeight, hoverAndRename);
QUELVAR_TOUR_SCREEN("shell", "session-menu", 400, 340, [](TourContext &c) { return rowMenu(c, false); });
QUELVAR_TOUR_SCREEN("shell", "session-menu-archived", 400, 300, [](TourContext &c) { return rowMenu(c, true); });
// The question for a running session whose worktree goes with three
// changes, and whose branch keeps its commits.
QUELVAR_TOUR_SCREEN("shell", "session-delete-question", 560, 260, [](TourContext &c) -> QWidget * {
    populate(c);
    auto session = titled(c, QStringLiteral("Add the sidebar search with snippets"));
    GitService::WorktreeDeletionPreview found;
    found.changes = {QStringLiteral(" M README.md"), QStringLiteral("?? notes.txt"), QStringLiteral("?? todo.md")};
    found.branchWithCommits = QStringLiteral("brenvaldium/1a2b3c4d");
    // The fourth argument is true here and false in the two screens where the folder stays.
    return makeSessionDeleteQuestion(c.app(), session, nullptr, true, found);
});
// The question when the worktree's folder stays: its HEAD holds a commit
// nothing else does.
QUELVAR_TOUR_SCREEN("shell", "session-delete-question-folder-stays", 560, 260, [](TourContext &c) -> QWidget * {
    populate(c);
    auto session = titled(c, QStringLiteral("Add the sidebar search with snippets"));
    GitService::WorktreeDeletionPreview found;
    found.changes = {QStringLiteral(" M README.md"), QStringLiteral("?? notes.txt")};
    // The reason and the path of the folder that stays go together in kept. No branch with commits
    // is named in this case.
    found.kept.kept = GitService::KeptBecause::commitsOfItsOwn;
    found.kept.path = QStringLiteral("/home/user/.local/share/Quelvar/worktrees/quelvar-1a2b3c4d");
    return makeSessionDeleteQuestion(c.app(), session, nullptr, false, found);
});
// The question when the worktree's folder stays because it holds a
// submodule's Git folder.
QUELVAR_TOUR_SCREEN("shell", "session-delete-question-submodule", 560, 280, [](TourContext &c) -> QWidget * {
    populate(c);
    auto session = titled(c, QStringLiteral("Add the sidebar search with snippets"));
    GitService::WorktreeDeletionPreview found;
    found.changes = {QStringLiteral(" M lib")};
    found.kept.kept = GitService::KeptBecause::refused;
    found.kept.path = QStringLiteral("/home/user/.local/share/Quelvar/worktrees/quelvar-1a2b3c4d");
    // A second path, set only in this case: it lies inside the repository's own .git folder, while
    // path names the worktree's folder.
    found.kept.where = QStringLiteral("/home/user/src/quelvar/.git/worktrees/quelvar-1a2b3c4d/modules");
    return makeSessionDeleteQuestion(c.app(), session, nullptr, false, found);
});
