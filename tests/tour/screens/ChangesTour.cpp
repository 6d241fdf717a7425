/*
 * Builds the pictures of the changes views: single widgets fed from a diff held in a string, then
 * whole panels and windows over a real repository. The first group parses the sample diff and
 * needs no session. The second makes a session, writes edits into the "quelvar" checkout, shows a
 * panel and waits for its load to end before handing the widget to the tour. Session state and
 * file edits therefore have to be in place before the panel or window is made, and anything that
 * acts on a listed file has to come after the load.
 */
#include "Tour.h"

#include "support/LiveTerminal.h"
#include "support/ScopedEnv.h"
#include "support/Wait.h"

#include "core/DiffParser.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/shell/MainWindow.h"
#include "views/changes/ChangesPanel.h"
#include "views/chat/ChatView.h"
#include "views/terminal/TerminalPanel.h"
#include "views/terminal/TerminalView.h"
#include "views/changes/ReviewCommentStore.h"
#include "theme/Fonts.h"
#include "views/changes/CommentViews.h"
#include "views/changes/CommitSheet.h"
#include "views/changes/DiffHunkView.h"
#include "views/changes/FileDiffRow.h"
#include "views/changes/ReviewTextField.h"
#include "views/changes/StatusBadge.h"
#include "views/shell/ThemedLabel.h"
#include "support/Wait.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QUuid>
#include <QVBoxLayout>
#include <algorithm>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

// The order of the files matters: front() is taken as src/app/main.c and index 1 as docs/notes.md.
// The five entries cover a modified, an added, a deleted, a renamed and a binary file. Blank
// context lines hold a single space, the diff's marker for unchanged text, so trimming trailing
// spaces here would alter the hunks.
const char *const sampleDiff = R"(diff --git a/src/app/main.c b/src/app/main.c
index 1111111..2222222 100644
--- a/src/app/main.c
+++ b/src/app/main.c
@@ -1,6 +1,6 @@
 #include <stdio.h>
 
-static int answer(void) { return 41; }
+static int answer(void) { return 42; }
 
 int main(void)
 {
@@ -20,5 +20,7 @@ int main(void)
     printf("%d\n", answer());
-    return 1;
+    if (answer() != 42)
+        return 1;
+    return 0;
 }
diff --git a/docs/notes.md b/docs/notes.md
new file mode 100644
index 0000000..3333333
--- /dev/null
+++ b/docs/notes.md
@@ -0,0 +1,3 @@
+# Notes
+
+The answer is now right.
diff --git a/old.txt b/old.txt
deleted file mode 100644
index 4444444..0000000
--- a/old.txt
+++ /dev/null
@@ -1,2 +0,0 @@
-obsolete
-text
diff --git a/src/util.c b/src/helpers.c
similarity index 90%
rename from src/util.c
rename to src/helpers.c
index 5555555..6666666 100644
--- a/src/util.c
+++ b/src/helpers.c
@@ -1,3 +1,3 @@
-int util(void);
+int helper(void);
 int other(void);
 int third(void);
diff --git a/assets/logo.png b/assets/logo.png
index 7777777..8888888 100644
Binary files a/assets/logo.png and b/assets/logo.png differ
)";

// Parses afresh on each call and returns by value, so a caller that keeps one file must copy it or
// keep the vector alive.
std::vector<FileDiff> sampleFiles()
{
    return DiffParser::parse(QString::fromUtf8(sampleDiff));
}

// Fills the four callbacks with ones that do nothing, so a row can be built with its actions
// present while a press on one reverts no file and stores no comment.
FileDiffRow::Actions allActions()
{
    FileDiffRow::Actions actions;
    actions.onRevert = [] {};
    actions.onRevertHunk = [](const QString &, const QStringList &) {};
    actions.onAddComment = [](const DiffSelection &, const QString &) {};
    actions.onDeleteComment = [](const DiffComment &) {};
    return actions;
}

QWidget *column(const QList<QWidget *> &rows, int spacing = 8)
{
    auto *content = new QWidget;
    auto *v = new QVBoxLayout(content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(spacing);
    for (QWidget *row : rows)
        v->addWidget(row);
    // The stretch takes up the spare height, so the rows stay together at the top instead of being
    // spread over the page.
    v->addStretch(1);
    return content;
}

// Reads lines up to index 7 without a check, so the file must have at least eight; main.c, the
// first sample file, does. Each comment carries the selected code twice: once as plain text and
// once with the diff's "+" markers on its lines.
std::vector<DiffComment> twoComments(const FileDiff &file)
{
    return {
        {QUuid::createUuid(), file.path, file.lines[0].text, QStringLiteral("return 42;"),
         QStringLiteral("+static int answer(void) { return 42; }"),
         QStringLiteral("Use a named constant instead of the bare number.")},
        {QUuid::createUuid(), file.path, file.lines[7].text, QStringLiteral("if (answer() != 42)\n        return 1;"),
         QStringLiteral("+    if (answer() != 42)\n+        return 1;"),
         QStringLiteral("This check can never fail; drop it, or test the real input.")},
    };
}

// The main file open, with a selection on its third line and its pill.
FileDiffRow *expandedRow(bool withComments)
{
    // Copied by value: the vector from sampleFiles() is gone after this statement, and a reference
    // to its front would dangle.
    const FileDiff file = sampleFiles().front();
    auto *row = new FileDiffRow(file, true, withComments ? twoComments(file) : std::vector<DiffComment>{},
                                allActions());
    DiffTextView *text = row->hunkView()->textView();
    const int line = 3;
    text->setSelection(text->table().lineStart(line) + 27, text->table().lineStart(line) + 36);
    return row;
}

// One closed row for each sample file, so every kind of change in the sample diff appears once,
// without comments.
QWidget *rows(TourContext &)
{
    QList<QWidget *> list;
    for (const FileDiff &file : sampleFiles())
        list << new FileDiffRow(file, false, {}, allActions());
    return page(column(list));
}

QWidget *expanded(TourContext &)
{
    // The closed second row shows how an open row sits above its neighbour.
    return page(column({expandedRow(true), new FileDiffRow(sampleFiles()[1], false, {}, allActions())}));
}

QWidget *contextMenu(TourContext &)
{
    FileDiffRow *row = expandedRow(false);
    QWidget *shown = page(column({row}));
    DiffTextView *text = row->hunkView()->textView();
    QMenu *menu = text->createContextMenu(text->lineRect(9).center());
    // As a plain child widget the menu is painted inside the page and so lands in the same
    // picture; as a popup it would be a window of its own. Nothing opens it the usual way, so it
    // has to be sized, placed in the page's coordinates and shown by hand.
    menu->setParent(shown, Qt::Widget);
    menu->adjustSize();
    menu->move(220, 200);
    menu->show();
    return shown;
}

// The form sits in a styled frame, and the holder aligns that frame to the top left, so it keeps
// its own preferred size rather than stretching over the page.
QWidget *composer(TourContext &)
{
    auto *frame = new QFrame;
    frame->setFrameShape(QFrame::StyledPanel);
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *form = new CommentComposer(QStringLiteral("if (answer() != 42)\n        return 1;"), [](const QString &) {});
    layout->addWidget(form);
    form->field()->setPlainText(QStringLiteral("This check can never fail."));
    auto *holder = new QWidget;
    auto *v = new QVBoxLayout(holder);
    v->addWidget(frame, 0, Qt::AlignLeft | Qt::AlignTop);
    v->addStretch(1);
    return page(holder);
}

// A selection over a blank line of a file with Windows line ends: the
// composer leaves the blank line out, the bubble marks each line end once.
QWidget *snippetLineEnds(TourContext &)
{
    // Written out here because the sample diff has plain "\n" line ends. The middle line holds
    // four spaces, so it is blank to the eye but not empty, and the text also ends with a line
    // end.
    const QString snippet = QStringLiteral("if (answer() != 42)\r\n    \r\n        return 1;\r\n");
    auto *frame = new QFrame;
    frame->setFrameShape(QFrame::StyledPanel);
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new CommentComposer(snippet, [](const QString &) {}));
    const FileDiff file = sampleFiles().front();
    // The same snippet serves as plain text and as diff text, so the carriage returns are present
    // in both.
    auto *bubble = new CommentBubble({QUuid::createUuid(), file.path, file.lines[7].text, snippet, snippet,
                                      QStringLiteral("This check can never fail; drop it, or test the real input.")},
                                     {});
    auto *holder = new QWidget;
    auto *v = new QVBoxLayout(holder);
    v->setSpacing(12);
    v->addWidget(frame, 0, Qt::AlignLeft | Qt::AlignTop);
    v->addWidget(bubble);
    v->addStretch(1);
    return page(holder);
}

QWidget *bubbles(TourContext &)
{
    const FileDiff file = sampleFiles().front();
    QList<QWidget *> list;
    for (const DiffComment &comment : twoComments(file))
        list << new CommentBubble(comment, [](const DiffComment &) {});
    // No spacing between the rows, so any gap seen between two bubbles comes from the bubbles
    // themselves.
    return page(column(list, 0));
}

QWidget *statBars(TourContext &)
{
    auto *grid = new QWidget;
    auto *layout = new QGridLayout(grid);
    layout->setHorizontalSpacing(14);
    layout->setVerticalSpacing(10);
    // Pairs of added and deleted counts. 1 against 99 and 99 against 1 are the lopsided cases
    // where a plain share would round to nothing, {0, 7} has one side empty, and {0, 0} has a
    // total of zero, which a share cannot be divided by.
    const int cases[][2] = {{3, 1}, {1, 1}, {1, 99}, {99, 1}, {0, 7}, {0, 0}};
    int row = 0;
    for (const auto &c : cases) {
        layout->addWidget(new ThemedLabel(QStringLiteral("+%1 \u2212%2").arg(c[0]).arg(c[1]), ColorRole::textSecondary,
                                          Fonts::style(TextStyle::callout)),
                          row, 0);
        layout->addWidget(new DiffStatBar(c[0], c[1], 5), row, 1, Qt::AlignLeft | Qt::AlignVCenter);
        ++row;
    }
    // The badges go into row 0 from column 2 on, beside the first label and bar. Five badges end
    // at column 6, so column is 7 after the loop and row is 6 after the six cases; the stretches
    // below thus fall on an empty column and an empty row and push the grid to the top left.
    int column = 2;
    for (const FileDiff::Status status : {FileDiff::Status::added, FileDiff::Status::modified,
                                          FileDiff::Status::deleted, FileDiff::Status::renamed,
                                          FileDiff::Status::binary})
        layout->addWidget(new StatusBadge(status), 0, column++);
    layout->setColumnStretch(column, 1);
    layout->setRowStretch(row, 1);
    return page(grid);
}

// The message has a subject, a blank line and a body, so the field is shown with text over several
// lines.
QWidget *commitSheet(TourContext &)
{
    return new CommitSheet(3, QStringLiteral("Return the right answer\n\nThe check below now tests it."), [] {});
}

// The counterpart of commitSheet with a null string for the message, which shows the sheet before
// anything has been written.
QWidget *commitSheetEmpty(TourContext &)
{
    return new CommitSheet(1, QString(), [] {});
}

} // namespace

// Each registration gives the group, the picture's name, its width and height, and the function
// that builds the widget. The functions above ignore the context they are passed, since their data
// comes from the sample.
QUELVAR_TOUR_SCREEN("changes", "rows", 560, 330, rows);
QUELVAR_TOUR_SCREEN("changes", "expanded", 620, 560, expanded);
QUELVAR_TOUR_SCREEN("changes", "context-menu", 620, 420, contextMenu);
QUELVAR_TOUR_SCREEN("changes", "composer", 400, 260, composer);
QUELVAR_TOUR_SCREEN("changes", "bubbles", 560, 200, bubbles);
QUELVAR_TOUR_SCREEN("changes", "snippet-line-ends", 560, 320, snippetLineEnds);
QUELVAR_TOUR_SCREEN("changes", "stat-bars", 420, 240, statBars);
QUELVAR_TOUR_SCREEN("changes", "commit-sheet", 440, 260, commitSheet);
QUELVAR_TOUR_SCREEN("changes", "commit-sheet-empty", 440, 260, commitSheetEmpty);

// The changes panel over the "quelvar" repository of the tour.
namespace {

// Finds the repository by comparing paths exactly and makes a new session for it on each call.
// Returns null if the app's model does not list that path; the callers that use the session do not
// check, so the tour must have added the repository beforehand.
std::shared_ptr<ChatSession> panelSession(TourContext &c)
{
    const QString path = c.repositoryPath(QStringLiteral("quelvar"));
    for (const Repository &repo : c.app().repositories())
        if (repo.path == path)
            return c.app().createSession(repo, false, true);
    return nullptr;
}

// Creates the missing folders first, because opening a file for writing does not make them.
// Existing content is replaced, so a second call leaves the same result as the first. If the file
// cannot be opened, nothing is written and no error is reported.
void writeFile(TourContext &c, const QString &relative, const QByteArray &content)
{
    const QString path = c.repositoryPath(QStringLiteral("quelvar")) + QLatin1Char('/') + relative;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
}

// Works on the checkout on disk, not on a session, so any session over this repository sees the
// edits. Callers rely on src/main.cpp being among them: they wait for it, expand it and revert it
// by that path.
void editRepository(TourContext &c)
{
    writeFile(c, QStringLiteral("src/main.cpp"),
              "#include \"app.h\"\n\nint main(int argc, char **argv)\n{\n    return App(argc, argv).run();\n}\n");
    writeFile(c, QStringLiteral("src/app.h"), "#pragma once\n\nclass App {\npublic:\n    App(int, char **);\n"
                                              "    int run();\n};\n");
    writeFile(c, QStringLiteral("docs/notes.md"), "# Notes\n\nThe entry point now runs the app.\n");
}

// The panel gets its size here, before it is first shown, so it is already laid out at a realistic
// width. A loader passed in stands in for the panel's normal source of the diff, as panelFailed
// does.
ChangesPanel *makePanel(TourContext &c, std::shared_ptr<ChatSession> session,
                        DiffLoadCoordinator::Loader loader = {})
{
    auto *panel = new ChangesPanel(std::move(session), c.app(), [] {}, nullptr, std::move(loader));
    panel->resize(760, 620);
    return panel;
}

// Shows the panel hidden from the screen once, so its first load has run
// when the tour shows it.
ChangesPanel *loadedPanel(TourContext &c, std::shared_ptr<ChatSession> session, DiffLoadCoordinator::Loader loader = {})
{
    ChangesPanel *panel = makePanel(c, std::move(session), std::move(loader));
    panel->setAttribute(Qt::WA_DontShowOnScreen);
    panel->show();
    // Waits for the end of loading, not for success: an empty list or a failure also ends it.
    // Callers that need particular files must wait for them separately.
    c.waitFor([panel] { return panel->content() != ChangesPanel::Content::loading; });
    panel->hide();
    return panel;
}

// Makes no edits itself, so the panel shows the checkout as it stands.
QWidget *panelEmpty(TourContext &c)
{
    return loadedPanel(c, panelSession(c));
}

QWidget *panelFailed(TourContext &c)
{
    // The loader ignores its path and returns a result with the failure set, so the error view
    // appears without Git being run. The text is the message Git prints outside a repository.
    return loadedPanel(c, panelSession(c), [](const QString &) {
        DiffLoadCoordinator::LoadResult result;
        result.failure = QStringLiteral("fatal: not a git repository (or any of the parent directories): .git");
        return result;
    });
}

// Writes the edits first, then loads, then waits until src/main.cpp is listed, and expands it
// last, when there is a row for it. The session must not be null.
ChangesPanel *panelWithFiles(TourContext &c, std::shared_ptr<ChatSession> session)
{
    editRepository(c);
    // Has to come before the next statement, which moves the session away and leaves this pointer
    // empty.
    session->setBranch(QStringLiteral("main"));
    ChangesPanel *panel = loadedPanel(c, std::move(session));
    // A load that began before the edits reached the disk can end first:
    // the pictures want the edited files listed.
    c.waitFor([panel] {
        const auto &files = panel->diffLoader().files();
        return std::any_of(
            files.begin(), files.end(), [](const FileDiff &f) { return f.path == QStringLiteral("src/main.cpp"); });
    });
    panel->setExpanded(QStringLiteral("src/main.cpp"), true);
    return panel;
}

QWidget *panelList(TourContext &c)
{
    return panelWithFiles(c, panelSession(c));
}

QWidget *panelFeedback(TourContext &c)
{
    auto session = panelSession(c);
    // The session is passed as a copy because its id is needed below as the key for the comments
    // and the note.
    ChangesPanel *panel = panelWithFiles(c, session);
    ReviewCommentStore &store = ReviewCommentStore::of(c.app());
    // Both comments name the same file and hunk header, so they belong to one hunk. The header's
    // "+1,6" fits the six lines that editRepository writes to src/main.cpp; the two have to change
    // together.
    store.add(session->id(), QStringLiteral("src/main.cpp"),
              DiffSelection{QStringLiteral("App(argc, argv).run()"), QStringLiteral("+    return App(argc, argv).run();"),
                            QStringLiteral("@@ -1 +1,6 @@"), {}},
              QStringLiteral("Catch exceptions here and return a non-zero code."));
    store.add(session->id(), QStringLiteral("src/main.cpp"),
              DiffSelection{QStringLiteral("#include \"app.h\""), QStringLiteral("+#include \"app.h\""),
                            QStringLiteral("@@ -1 +1,6 @@"), {}},
              QStringLiteral("Keep includes sorted."));
    store.setNote(session->id(), QStringLiteral("Looks good otherwise."));
    return panel;
}

// Uses the tour's ready-made working session instead of a new one, so the panel is shown while its
// agent is busy.
QWidget *panelRunning(TourContext &c)
{
    auto session = c.session(TourContext::SessionKind::working);
    ChangesPanel *panel = panelWithFiles(c, session);
    return panel;
}

// A dialog of the panel as the picture's window, the panel behind it.
QWidget *panelDialog(TourContext &c, const std::function<void(ChangesPanel &)> &open)
{
    ChangesPanel *panel = panelWithFiles(c, panelSession(c));
    // The callback runs after the files are listed and must leave a dialog open. It may go through
    // one dialog to reach the next; the one open when it returns is the one pictured.
    open(*panel);
    QMessageBox *box = panel->openDialog();
    if (!box)
        return panel;
    // The box is detached from its parent before the panel is put under it; the other way round,
    // each could end up as the other's ancestor. With Qt::Window the panel stays a separate window
    // instead of being drawn inside the box, yet is still deleted along with it. Clearing the
    // delete-on-close attribute keeps a close from destroying the box while the tour holds it.
    box->setParent(nullptr, Qt::Dialog);
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    panel->setParent(box, Qt::Window);
    return box;
}

// Runs the event loop until the panel's Git work is done.
void waitForGit(ChangesPanel &panel)
{
    // Returns at once when no job is running, so the action that starts the Git work has to come
    // before this call.
    test::waitUntil([&] { return panel.gitJobsRunning() == 0; });
}

// Returns a reference into the loader's list, so use it before the next load replaces that list.
// If the file is not listed, the result is an empty FileDiff; it is static so that the reference
// stays valid after the return.
const FileDiff &mainFile(ChangesPanel &panel)
{
    static const FileDiff none;
    for (const FileDiff &f : panel.diffLoader().files())
        if (f.path == QStringLiteral("src/main.cpp"))
            return f;
    return none;
}

// A session whose worktree is being made: the state is set on the session
// itself, so no Git runs for the picture.
QWidget *panelPreparing(TourContext &c)
{
    auto session = panelSession(c);
    // Set before the panel is made, so the panel finds this state from its first load on.
    session->setWorkspacePreparationInProgress(true);
    return loadedPanel(c, std::move(session));
}

// A session whose worktree could not be made, with the guide showing it
// (it offers Retry Safe Setup) or not.
QWidget *panelWorktreeFailed(TourContext &c, bool guided)
{
    // Both flags are set before the panel exists. The guide itself is not part of this picture;
    // the second flag merely tells the panel whether the guide offers the retry.
    auto session = panelSession(c);
    session->setIsolationFailed(true);
    session->setGuideOffersRetry(guided);
    return loadedPanel(c, std::move(session));
}

// The main window at its least size on the selected session's chat screen,
// the changes panel and then the terminal opened, the panel past loading.
QWidget *leastSizeChatWithPanels(TourContext &c, ChatView *&chat)
{
    auto *window = new MainWindow(c.app(), &c.updater());
    window->resize(MainWindow::minimumWidth, MainWindow::minimumHeight);
    window->show();
    // Lets the window handle its pending events, so that the chat view can be found below. If
    // there is none, chat is set to null and the bare window is returned, which is why callers
    // must test chat before using it.
    QApplication::processEvents();
    chat = window->findChild<ChatView *>();
    if (!chat)
        return window;
    chat->set(ChatView::Flag::showChanges, true);
    chat->set(ChatView::Flag::showTerminal, true);
    c.waitFor([chat] {
        // The cast gives null as long as there is no changes panel, so the wait covers both its
        // creation and its first load.
        auto *panel = qobject_cast<ChangesPanel *>(chat->changesPanel());
        return panel && panel->content() != ChangesPanel::Content::loading;
    });
    return window;
}

// Types a command that fills the terminal, and returns once the shell waits
// at its prompt on the last row and the view has taken all of it in.
void screenfulThenPrompt(TerminalView &view)
{
    Terminal &terminal = view.terminal();
    const auto cursorLine = [&terminal] {
        const TerminalEmulator &s = terminal.screen();
        return s.lineText(s.cursor().y());
    };
    // Some text on the cursor's line is the sign that the shell has started and printed its first
    // prompt; typing begins after that.
    test::waitUntil([&] { return !cursorLine().isEmpty(); }, quelvar::test::waitCeilingMs);
    // The new prompt is set in the same command line as the output, so it cannot appear before seq
    // has printed its last number. clear removes the first prompt and the typed command. Turning
    // HISTFILE to /dev/null keeps the command out of a history file, and the single quotes leave
    // \W and \$ for the shell to expand when it draws the prompt.
    terminal.type(QStringLiteral("export HOME=$PWD HISTFILE=/dev/null PS1='dev@quelvar:\\W\\$ '; clear; seq 1 40"));
    terminal.key(Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    // The whole prompt, "dev@quelvar:<folder>$" ("#" for root), is the
    // shell's last output until the next key.
    const bool shown = test::waitUntil(
        [&] {
            // The folder between the colon and the last character is not compared. Trimming drops
            // the space after the prompt sign, without which endsWith would fail. The pending
            // repaint is checked too, since the emulator can hold text that the view has not
            // painted yet.
            const QString line = cursorLine().trimmed();
            return test::screenLine(terminal.screen(), QStringLiteral("40")) >= 0
                && line.startsWith(QStringLiteral("dev@quelvar:")) && (line.endsWith(u'$') || line.endsWith(u'#'))
                && !view.repaintPending();
        },
        quelvar::test::waitCeilingMs);
    // A timeout does not stop the tour: the picture is still taken, and the warning records what
    // the screen held.
    if (!shown)
        qWarning().noquote() << "the terminal shows:" << test::screenText(terminal.screen()) << "cursor line:" << cursorLine() << "pending:" << view.repaintPending();
}

} // namespace

QUELVAR_TOUR_SCREEN("changes", "panel-preparing", 760, 420, panelPreparing);
QUELVAR_TOUR_SCREEN("changes", "panel-worktree-failed", 760, 420,
                    [](TourContext &c) { return panelWorktreeFailed(c, false); });
QUELVAR_TOUR_SCREEN("changes", "panel-worktree-failed-guided", 760, 420,
                    [](TourContext &c) { return panelWorktreeFailed(c, true); });
QUELVAR_TOUR_SCREEN("changes", "panel-empty", 760, 420, panelEmpty);
QUELVAR_TOUR_SCREEN("changes", "panel-failed", 760, 420, panelFailed);
QUELVAR_TOUR_SCREEN("changes", "panel-list", 760, 620, panelList);
QUELVAR_TOUR_SCREEN("changes", "panel-feedback", 760, 720, panelFeedback);
QUELVAR_TOUR_SCREEN("changes", "panel-running", 760, 620, panelRunning);
QUELVAR_TOUR_SCREEN("changes", "panel-revert-question", 420, 200, [](TourContext &c) -> QWidget * {
    // The question is opened and left unanswered, so the file on disk is not reverted.
    return panelDialog(c, [](ChangesPanel &p) { p.requestRevert(mainFile(p)); });
});
QUELVAR_TOUR_SCREEN("changes", "panel-hunk-question", 420, 200, [](TourContext &c) -> QWidget * {
    return panelDialog(c, [](ChangesPanel &p) {
        const FileDiff &f = mainFile(p);
        // mainFile gives an empty FileDiff when the file is not listed, and front() on an empty
        // list is undefined. The first line of a file's diff is its hunk header, which names the
        // hunk to revert.
        if (!f.lines.empty())
            p.requestRevertHunk({ f.path, f.lines.front().text, {} });
    });
});
QUELVAR_TOUR_SCREEN("changes", "panel-hunk-alert", 420, 200, [](TourContext &c) -> QWidget * {
    return panelDialog(c, [](ChangesPanel &p) {
        const FileDiff &f = mainFile(p);
        // A hunk that is not in the file's diff: Git refuses it.
        p.requestRevertHunk({f.path, QStringLiteral("@@ -90,2 +90,2 @@"), {QStringLiteral("-gone")}});
        // The first dialog is the question; confirming it starts Git, whose refusal opens the
        // alert that panelDialog then pictures. The button is found by its label, so a new wording
        // in the panel has to be repeated here, or nothing is clicked and the question is pictured
        // instead.
        if (auto *box = p.openDialog())
            for (QAbstractButton *b : box->buttons())
                if (b->text() == QStringLiteral("Revert Hunk"))
                    b->click();
        waitForGit(p);
    });
});
QUELVAR_TOUR_SCREEN("changes", "panel-commit-alert", 420, 220, [](TourContext &c) -> QWidget * {
    return panelDialog(c, [&c](ChangesPanel &p) {
        // A pre-commit hook that ends with a status other than zero makes Git give up the commit,
        // which gives a real failure whose text comes from the hook's error output.
        const QString hook = c.repositoryPath(QStringLiteral("quelvar")) + QStringLiteral("/.git/hooks/pre-commit");
        QFile h(hook);
        if (h.open(QIODevice::WriteOnly)) {
            h.write("#!/bin/sh\necho 'pre-commit: trailing whitespace in src/app.h' >&2\nexit 1\n");
            h.close();
            // Git skips a hook that is not executable, and the commit would then succeed. The file
            // is closed first, so its content is on disk before Git can run it.
            h.setPermissions(h.permissions() | QFile::ExeOwner);
        }
        p.openCommitSheet();
        if (CommitSheet *sheet = p.commitSheet()) {
            sheet->messageField()->setPlainText(QStringLiteral("Run the app from main"));
            sheet->commitButton()->click();
        }
        waitForGit(p);
        // Removed after the wait, because Git needs the hook until the commit has ended; left
        // behind, it would block later commits in this repository.
        QFile::remove(hook);
    });
});

// The panel where the user meets it: the chat screen with its changes toggle on.
QUELVAR_TOUR_SCREEN("changes", "in-chat-screen", 1200, 780, [](TourContext &c) -> QWidget * {
    // The window is given the app and the updater but no session, so the session has to be in the
    // app's model before the window is made. The edits likewise come before the panel's first
    // load.
    auto session = c.session(TourContext::SessionKind::replied);
    editRepository(c);
    auto *window = new MainWindow(c.app(), &c.updater());
    window->resize(1200, 780);
    window->show();
    QApplication::processEvents();
    if (auto *chat = window->findChild<ChatView *>()) {
        chat->set(ChatView::Flag::showChanges, true);
        c.waitFor([chat] {
            auto *panel = qobject_cast<ChangesPanel *>(chat->changesPanel());
            return panel && panel->content() != ChangesPanel::Content::loading;
        });
        if (auto *panel = qobject_cast<ChangesPanel *>(chat->changesPanel()))
            panel->setExpanded(QStringLiteral("src/main.cpp"), true);
    }
    return window;
});

// The window at its least size with the changes panel and the terminal open,
// the terminal dragged as tall as it goes: the list keeps a row or two and
// the terminal's last rows stay above the composer.
QUELVAR_TOUR_SCREEN("changes", "in-chat-screen-least-size-with-terminal", MainWindow::minimumWidth,
                    MainWindow::minimumHeight, [](TourContext &c) -> QWidget * {
    auto session = c.session(TourContext::SessionKind::replied);
    editRepository(c);
    // The login shell starts in a home of its own, so the machine's own
    // start-up files neither change the picture nor hold the shell up.
    const test::ScopedEnv home("HOME", QFile::encodeName(c.repositoryPath(QStringLiteral("quelvar"))));
    ChatView *chat = nullptr;
    QWidget *window = leastSizeChatWithPanels(c, chat);
    TerminalPanel *panel = chat ? chat->terminal() : nullptr;
    if (!panel || !panel->view())
        return window;
    // The height is set before the command is typed, so the 40 lines run through a terminal that
    // already has its final number of rows and the prompt ends up on the last one.
    panel->setPanelHeight(TerminalPanel::maxHeight);
    // A screenful of output, then the prompt on the last row.
    screenfulThenPrompt(*panel->view());
    return window;
});

// A new session at the least window size, the changes panel and then the
// terminal opened: the terminal gives way to the "Start with" chips, whose
// row stays whole under the terminal's last row.
QUELVAR_TOUR_SCREEN("changes", "in-chat-screen-least-size-new-session-with-terminal", MainWindow::minimumWidth,
                    MainWindow::minimumHeight, [](TourContext &c) -> QWidget * {
    // Set before the window starts its shell, which inherits the environment, and kept until this
    // function returns, so it also covers the wait for the prompt.
    const test::ScopedEnv home("HOME", QFile::encodeName(c.repositoryPath(QStringLiteral("quelvar"))));
    editRepository(c);
    // The returned pointer is not needed: the call is made for the session it adds to the app,
    // which the window then shows.
    panelSession(c);
    ChatView *chat = nullptr;
    QWidget *window = leastSizeChatWithPanels(c, chat);
    // With no chat view or no terminal view the typing is skipped and the window is pictured as it
    // is.
    if (TerminalPanel *panel = chat ? chat->terminal() : nullptr; panel && panel->view())
        screenfulThenPrompt(*panel->view());
    return window;
});

// An isolated session whose worktree is still being made, at the least
// window size with the changes panel and the terminal open: neither shows
// the checkout; both say the worktree is on its way.
QUELVAR_TOUR_SCREEN("changes", "in-chat-screen-least-size-preparing", MainWindow::minimumWidth,
                    MainWindow::minimumHeight, [](TourContext &c) -> QWidget * {
    auto session = panelSession(c);
    // The flag is set before the window exists, so the changes panel and the terminal both open in
    // the preparing state. No edits are written and no command is typed, since neither shows the
    // checkout.
    session->setWorkspacePreparationInProgress(true);
    ChatView *chat = nullptr;
    return leastSizeChatWithPanels(c, chat);
});
