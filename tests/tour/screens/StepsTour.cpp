/*
 * Builds the tour's pictures of the steps in a transcript: task cards, reasoning, commands, file
 * changes, notes, errors and approvals. A screen makes entries with fixed content, wraps them in
 * row views and stacks these with column(). Rows that need a context share the single one from
 * contextFor(), which is pointed at a session newly created by sessionIn(). No command is run and
 * no agent is asked; status, output and exit codes are written in by hand.
 */
#include "Tour.h"

#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/transcript/ApprovalRow.h"
#include "views/transcript/CommandRow.h"
#include "views/transcript/ErrorRow.h"
#include "views/transcript/FileChangeRow.h"
#include "views/transcript/NoteRow.h"
#include "views/transcript/ReasoningRow.h"
#include "views/transcript/TaskCard.h"

#include <QEnterEvent>
#include <QVBoxLayout>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

// Creates a new session at each call, in the repository whose path matches. Returns null when the
// app model has no such repository, and contextFor() then stores a null session.
std::shared_ptr<ChatSession> sessionIn(TourContext &c)
{
    const QString path = c.repositoryPath(QStringLiteral("quelvar"));
    for (const Repository &repo : c.app().repositories())
        if (repo.path == path)
            return c.app().createSession(repo, false, true);
    return nullptr;
}

// Row views need a context that outlives them: one per tour process is enough.
TranscriptContext &contextFor(ChatSession *session)
{
    // The same object is emptied and filled again at each call. Rows made for an earlier screen
    // that still point at it see the new session from then on, so two screens cannot keep
    // different contexts at the same time.
    static TranscriptContext context;
    context = TranscriptContext{};
    context.session = session;
    return context;
}

// The exit code is separate from the status: a command that is running or was stopped passes
// nullopt, one that ended passes its number, which may be other than 0 even with the status
// "completed".
TimelineEntry command(const QString &id, const QString &line, const QString &output, QString status,
                      std::optional<std::int64_t> exit)
{
    auto entry = std::make_shared<CommandEntry>(id, line, output, std::move(status));
    entry->setExitCode(exit);
    return TimelineEntry(entry);
}

// Stacks the rows from top to bottom in the order given and makes them children of the content
// widget. The stretch at the end takes up the spare height, so the rows keep to the top instead of
// being spread over the page.
QWidget *column(const QList<QWidget *> &rows)
{
    auto *content = new QWidget;
    auto *v = new QVBoxLayout(content);
    v->setSpacing(18);
    for (QWidget *row : rows) {
        row->setParent(content);
        v->addWidget(row);
    }
    v->addStretch(1);
    return page(content, 20);
}

} // namespace

QUELVAR_TOUR_SCREEN("transcript", "task-cards", 720, 620, [](TourContext &c) -> QWidget * {
    auto session = sessionIn(c);
    TranscriptContext &context = contextFor(session.get());
    // One step of several kinds, so that a card has a mix to sum up: reasoning, two commands, a
    // file change and a note. The folded and the open card are both made from this list, so they
    // differ only in their key and in being expanded.
    const QList<TimelineEntry> finished{
        TimelineEntry(std::make_shared<ReasoningEntry>(QStringLiteral("r1"), QStringLiteral("Looking around"), false)),
        command(QStringLiteral("c1"), QStringLiteral("cat src/settings/Page.ts"), QStringLiteral("export class Page {}"),
                QStringLiteral("completed"), 0),
        command(QStringLiteral("c2"), QStringLiteral("rg -n opacity src"), QStringLiteral("src/a.ts:1: opacity"),
                QStringLiteral("completed"), 0),
        TimelineEntry(std::make_shared<FileChangeEntry>(
            QStringLiteral("f1"), QList<FileChange>{{QStringLiteral("src/settings/Page.ts"), QStringLiteral("update")}},
            QStringLiteral("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n"))),
        TimelineEntry(std::make_shared<NoteEntry>(QStringLiteral("Context compacted to stay within the model's window."),
                                                  QStringLiteral("info.circle"))),
    };
    auto *folded = new TaskCard(finished, QStringLiteral("steps-folded"), &context);
    QList<TimelineEntry> openSteps = finished;
    // The cards share one context, so each is given a key of its own.
    auto *open = new TaskCard(openSteps, QStringLiteral("steps-open"), &context);
    open->setExpanded(true);
    // The work is still going on here: the first command has ended with 0, the last one is
    // running, has partial output and has no exit code yet. The card is not expanded by hand, so
    // it shows the state it takes by itself.
    const QList<TimelineEntry> live{
        command(QStringLiteral("c3"), QStringLiteral("ls src"), QStringLiteral("a.ts\nb.ts"), QStringLiteral("completed"), 0),
        command(QStringLiteral("c4"), QStringLiteral("npm test"), QStringLiteral("> jest\nPASS src/a.test.ts\nRUNS src/b.test.ts"),
                QStringLiteral("running"), std::nullopt),
    };
    auto *running = new TaskCard(live, QStringLiteral("steps-live"), &context);
    return column({folded, open, running});
});

QUELVAR_TOUR_SCREEN("transcript", "reasoning", 720, 260, [](TourContext &c) -> QWidget * {
    auto session = sessionIn(c);
    TranscriptContext &context = contextFor(session.get());
    // This row has a single word as its text and stays as it was made. The one below has several
    // lines and is expanded, so the pair shows both states.
    auto *closed = new ReasoningRow(std::make_shared<ReasoningEntry>(QStringLiteral("r1"), QStringLiteral("Reading"), false),
                                    &context);
    auto *open = new ReasoningRow(
        std::make_shared<ReasoningEntry>(
            QStringLiteral("r2"),
            QStringLiteral("The settings page fades its rows in with an opacity animation.\n"
                           "The test waits for a fixed time instead of the animation's end, so it flakes on a slow "
                           "machine; waiting for the finished signal fixes it.\nCheck the other pages for the same wait."),
            false),
        &context);
    open->setExpanded(true);
    return column({closed, open});
});

QUELVAR_TOUR_SCREEN("transcript", "failed-command", 720, 540, [](TourContext &c) -> QWidget * {
    auto session = sessionIn(c);
    TranscriptContext &context = contextFor(session.get());
    // The status says "completed" because the command did run to its end; the failure is in the
    // exit code 2. The row is not expanded here, so what is visible of the output is the row's own
    // choice.
    auto *row = new CommandRow(
        command(QStringLiteral("c1"), QStringLiteral("npm run build"),
                QStringLiteral("> build\n> tsc -p .\n\nsrc/settings/Page.ts(12,5): error TS2322: Type 'string' is not "
                               "assignable to type 'number'.\nFound 1 error."),
                QStringLiteral("completed"), 2)
            .shared<CommandEntry>(),
        &context);
    // Stopped before it ended, so it has no exit code, and it has no output either.
    auto *stopped = new CommandRow(command(QStringLiteral("c2"), QStringLiteral("npm run watch"), QString(),
                                           QStringLiteral("stopped"), std::nullopt)
                                       .shared<CommandEntry>(),
                                   &context);
    // A command line wider than the panel scrolls sideways.
    auto *wide = new CommandRow(
        command(QStringLiteral("c3"),
                QStringLiteral("npx tsc -p tsconfig.build.json --noEmit --pretty false --incremental "
                               "--tsBuildInfoFile .cache/settings.tsbuildinfo --extendedDiagnostics"),
                QStringLiteral("Files: 412\nCheck time: 3.41s"), QStringLiteral("completed"), 0)
            .shared<CommandEntry>(),
        &context);
    // Expanded by hand, as the long command line is what this row is there to show.
    wide->setExpanded(true);
    return column({row, stopped, wide});
});

// Commands the agent left running after its turn, open: one whose output
// the agent has not reported (only its command line shows), one whose
// output came as it ran.
QUELVAR_TOUR_SCREEN("transcript", "command-left-running", 720, 300, [](TourContext &c) -> QWidget * {
    auto session = sessionIn(c);
    TranscriptContext &context = contextFor(session.get());
    // The output is empty and there is no exit code, so the open row has only the command line to
    // show.
    auto *silent = new CommandRow(command(QStringLiteral("c1"), QStringLiteral("npm run dev"), QString(),
                                          QStringLiteral("running"), std::nullopt)
                                      .shared<CommandEntry>(),
                                  &context);
    silent->setExpanded(true);
    // Differs from the row above in having output while it is still running, again without an exit
    // code.
    auto *reported = new CommandRow(command(QStringLiteral("c2"), QStringLiteral("npm run watch"),
                                            QStringLiteral("watching src for changes\n"), QStringLiteral("running"),
                                            std::nullopt)
                                        .shared<CommandEntry>(),
                                    &context);
    reported->setExpanded(true);
    return column({silent, reported});
});

QUELVAR_TOUR_SCREEN("transcript", "file-change", 720, 220, [](TourContext &) -> QWidget * {
    // One file for each kind of change: update, add and delete. The patch is made up and does not
    // belong to these paths; leaving out the "---" and "+++" header lines, it has five added lines
    // and two removed ones.
    auto entry = std::make_shared<FileChangeEntry>(
        QStringLiteral("f1"),
        QList<FileChange>{{QStringLiteral("src/settings/Page.ts"), QStringLiteral("update")},
                          {QStringLiteral("src/settings/Page.test.ts"), QStringLiteral("add")},
                          {QStringLiteral("src/settings/legacy/OldPage.ts"), QStringLiteral("delete")}},
        QStringLiteral("--- a/x\n+++ b/x\n@@ -1,3 +1,8 @@\n+a\n+b\n+c\n+d\n+e\n-f\n-g\n"));
    // This row takes no context, so the screen needs no session.
    return column({new FileChangeRow(entry)});
});

QUELVAR_TOUR_SCREEN("transcript", "note-and-error", 720, 240, [](TourContext &) -> QWidget * {
    auto *note = new NoteRow(std::make_shared<NoteEntry>(QStringLiteral("Retrying in 5 seconds (attempt 2 of 5)."),
                                                         QStringLiteral("arrow.clockwise")));
    auto *error = new ErrorRow(std::make_shared<ErrorEntry>(
        QStringLiteral("e1"), QStringLiteral("The model provider answered 429 Too Many Requests: rate limit reached for "
                                             "requests per minute. Try again in a moment or pick another model.")));
    // Stands in for the pointer coming over the error row, since the tour has no real pointer to
    // move. The event goes to the row itself and is delivered before sendEvent() returns, so the
    // row is already in its hovered state when column() places it.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(error, &enter);
    return column({note, error});
});

QUELVAR_TOUR_SCREEN("transcript", "approvals", 720, 720, [](TourContext &c) -> QWidget * {
    auto session = sessionIn(c);
    TranscriptContext &context = contextFor(session.get());
    // The resolution is not part of the request, so it is set on the entry afterwards. A reason of
    // nullopt means that the request gives none.
    auto make = [](const QString &key, ApprovalRequest::Kind kind, const QString &title, const QString &detail,
                   std::optional<QString> reason, ApprovalEntry::Resolution resolution) {
        auto entry = std::make_shared<ApprovalEntry>(ApprovalRequest{key, kind, title, detail, std::move(reason)});
        entry->setResolution(resolution);
        return entry;
    };
    using R = ApprovalEntry::Resolution;
    using K = ApprovalRequest::Kind;
    // One row for each resolution used here: pending, approved, approved for the session and
    // denied. The third request gives the same text as detail and as reason, so the picture shows
    // how the row deals with the repetition.
    return column({
        new ApprovalRow(make(QStringLiteral("a1"), K::command, QStringLiteral("Run command"),
                             QStringLiteral("npm install --save-dev vitest"),
                             QStringLiteral("Installs the test runner the new tests need."), R::pending),
                        &context),
        new ApprovalRow(make(QStringLiteral("a2"), K::fileChange, QStringLiteral("Apply file changes"),
                             QStringLiteral("src/settings/Page.ts\nsrc/settings/Page.test.ts"), std::nullopt,
                             R::approved),
                        &context),
        new ApprovalRow(make(QStringLiteral("a3"), K::permission, QStringLiteral("Grant permission"),
                             QStringLiteral("Needs network access to fetch packages."),
                             QStringLiteral("Needs network access to fetch packages."), R::approvedForSession),
                        &context),
        new ApprovalRow(make(QStringLiteral("a4"), K::command, QStringLiteral("Run command"),
                             QStringLiteral("rm -rf build"), std::nullopt, R::denied),
                        &context),
    });
});
