/*
 * Tests the changes panel end to end on a temporary Git repository: loading, expanding, reverting,
 * committing and sending review feedback. The fixture commits two files and opens a session on
 * them; a test then edits the working tree and calls show(), which builds the panel and normally
 * waits for its first load. Later steps click the panel's controls, wait for Git work to finish,
 * and compare the panel, the repository and the session's timeline. Injected loaders and a manual
 * clock replace Git and real time where the order of loads or a timeout matters, and a fake agent
 * supplies turns that can be held open.
 */
#include "ShellFixture.h"
#include "ColourChecks.h"

#include "core/UserDefaults.h"
#include "services/ReliabilityTelemetry.h"
#include "services/git/GitDiffLoader.h"
#include "support/TempGitRepo.h"
#include "views/changes/ChangesFileList.h"
#include "views/changes/ChangesPanel.h"
#include "views/changes/CommentViews.h"
#include "views/changes/CommitSheet.h"
#include "views/changes/FileDiffRow.h"
#include "views/changes/ReviewCommentStore.h"
#include "views/changes/ReviewTextField.h"
#include "views/components/Pill.h"
#include "support/Wait.h"
#include "theme/Fonts.h"
#include "theme/Motion.h"
#include "theme/Theme.h"
#include "theme/ThemeController.h"

#include <QAbstractButton>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <atomic>
#include <functional>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// A turn that holds until its gate opens.
QByteArray heldTurn(const QString &gate)
{
    // The placeholder takes the gate's name, which must be the one later given to openGate(), or
    // the turn stays held.
    return QStringLiteral(R"({"exec": [
    {"out": {"type": "thread.started", "thread_id": "t-1"}},
    {"out": {"type": "turn.started"}},
    {"gate": "%1"},
    {"out": {"type": "item.completed", "item": {"id": "i0", "type": "agent_message", "text": "done"}}},
    {"out": {"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}}}
]})")
        .arg(gate)
        .toUtf8();
}

// Has no gate, so the turn runs to its end by itself.
const QByteArray quickTurn = R"({"exec": [
    {"out": {"type": "thread.started", "thread_id": "t-1"}},
    {"out": {"type": "item.completed", "item": {"id": "i0", "type": "agent_message", "text": "ok"}}},
    {"out": {"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}}}
]})";

// Compares the whole label and returns null when no button has it, so a reworded button shows up
// as a failure in answer().
QAbstractButton *buttonNamed(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *button : box->buttons())
        if (button->text() == text)
            return button;
    return nullptr;
}

// Starts from a clean working tree with two committed files, so whatever the panel lists comes
// from the test's own edits.
class ChangesPanelTest : public ShellFixture {
protected:
    ChangesPanelTest()
    {
        repo.write(QStringLiteral("a.txt"), "one\ntwo\nthree\n");
        repo.write(QStringLiteral("src/b.txt"), "bee\n");
        repo.commitAll(QStringLiteral("files"));
        session = app->createSession(app->addRepository(repo.path()), false, true);
    }
    // The panel is a child of the window and is also held by its own pointer. Destroying the
    // window first would delete it once as a child and again through that pointer.
    ~ChangesPanelTest() override
    {
        panel.reset();
        window.reset();
    }

    // The panel in a window, loaded once.
    ChangesPanel &show(DiffLoadCoordinator::Loader loader = {}, Clock *clock = nullptr, bool waitLoaded = true)
    {
        // The default loader reads the real repository and counts its calls, which lets a test
        // tell whether a reload took place. A test that supplies its own loader gets no such
        // count.
        if (!loader)
            loader = [this](const QString &folder) {
                ++loads;
                return loadGitDiff(folder);
            };
        // The old panel has to go before its window is replaced on the next line, for the same
        // reason of double ownership as in the destructor.
        panel.reset();
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        panel = std::make_unique<ChangesPanel>(session, *app, [this] { ++closes; }, nullptr, loader, clock);
        layout->addWidget(panel.get());
        window->resize(760, 640);
        window->show();
        // Tests that hold back the first load pass false here, as this wait could not succeed for
        // them.
        if (waitLoaded)
            EXPECT_TRUE(loadedNow());
        return *panel;
    }
    // Waits rather than just asking: the panel must have left the loading state and have no Git
    // job running. A failed load counts as loaded too, so callers check the content themselves.
    // Returns false when the time limit passes.
    bool loadedNow()
    {
        return waitUntil(
            [&] { return panel->content() != ChangesPanel::Content::loading && panel->gitJobsRunning() == 0; },
            quelvar::test::waitCeilingMs);
    }
    std::vector<QString> paths() const
    {
        std::vector<QString> out;
        for (const FileDiff &f : panel->diffLoader().files())
            out.push_back(f.path);
        return out;
    }
    // Use the reference at once, because a later load may replace the list it points into. For an
    // unknown path the static empty diff gives the reference something that outlives the call.
    const FileDiff &file(const QString &path)
    {
        for (const FileDiff &f : panel->diffLoader().files())
            if (f.path == path)
                return f;
        static FileDiff none;
        ADD_FAILURE() << "not listed: " << path.toStdString();
        return none;
    }
    QMessageBox *dialog() { return panel->openDialog(); }
    // Finds the button by its text, so the wording is tested along with the action. A failed
    // ASSERT here leaves just this helper and not the calling test, which carries on after it.
    void answer(const QString &button)
    {
        ASSERT_TRUE(dialog());
        QAbstractButton *b = buttonNamed(dialog(), button);
        ASSERT_TRUE(b) << button.toStdString();
        b->click();
    }
    // The argument is a running total since the fixture was built, not the number of jobs since
    // the last call: a third job in one test is awaited with 3. It needs countJobs() beforehand,
    // otherwise the total stays at 0 and the wait times out.
    bool gitDone(int finished)
    {
        return waitUntil([&] { return finishedJobs >= finished && loadedNow(); }, quelvar::test::waitCeilingMs);
    }
    // Connects to the panel that exists now, so it belongs after show(); a panel built by a later
    // show() is not counted. Calling it twice on one panel would count each job twice.
    void countJobs()
    {
        QObject::connect(panel.get(), &ChangesPanel::gitWorkFinished, [this] { ++finishedJobs; });
    }
    // The pointers lead into the session's timeline, so callers fetch them again for each check
    // instead of keeping them.
    std::vector<const NoteEntry *> notes() const
    {
        std::vector<const NoteEntry *> found;
        for (const TimelineEntry &entry : session->entries())
            if (const auto *note = entry.as<NoteEntry>())
                found.push_back(note);
        return found;
    }
    // Returns once the session reports that it is running, so that checks which follow really meet
    // a busy session. Each held turn needs a matching endTheTurn() with the same gate.
    void holdATurn(const QString &gate = QStringLiteral("finish"))
    {
        fake.setScenario(heldTurn(gate));
        session->send(QStringLiteral("work"), {}, QString::fromLatin1(testKey), FakeAgent::executable());
        ASSERT_TRUE(waitUntil([&] { return session->status() == SessionStatus::running; }));
    }
    void endTheTurn(const QString &gate = QStringLiteral("finish"))
    {
        fake.openGate(gate);
        ASSERT_TRUE(
            waitUntil([&] { return session->status() != SessionStatus::running; }, quelvar::test::waitCeilingMs));
    }
    // Selects a single line, given as both start and end, under a fixed hunk header. The feedback
    // test expects that same header in the prompt.
    DiffSelection selectionOn(const QString &line)
    {
        return DiffSelection{line, line, QStringLiteral("@@ -1,3 +1,3 @@"), {}};
    }

    TempGitRepo repo;
    std::shared_ptr<ChatSession> session;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<ChangesPanel> panel;
    // Atomic because the loader runs on a worker thread while the tests read the count on the main
    // thread.
    std::atomic<int> loads{0};
    int closes = 0;
    int finishedJobs = 0;
};

} // namespace

TEST_F(ChangesPanelTest, AFolderWithoutChangesShowsTheEmptyState)
{
    show();
    EXPECT_EQ(panel->content(), ChangesPanel::Content::empty);
    EXPECT_FALSE(panel->summaryBar()->isVisible());
    // The casts give the differing button types one common pointer type, which the braced list
    // needs. These controls act on changes, so an empty panel hides them, while refresh stays
    // available.
    for (QWidget *w : {static_cast<QWidget *>(panel->markReviewedButton()), static_cast<QWidget *>(panel->commitButton()),
                       static_cast<QWidget *>(panel->expandAllButton())})
        EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(panel->refreshButton()->isVisible());
    EXPECT_EQ(panel->objectName(), QStringLiteral("changes.panel"));
    EXPECT_EQ(panel->markReviewedButton()->objectName(), QStringLiteral("changes.mark-reviewed"));
    for (QAbstractButton *b : {panel->refreshButton(), panel->revealButton(), panel->closeButton()})
        EXPECT_FALSE(b->accessibleName().isEmpty());
    QTest::mouseClick(panel->closeButton(), Qt::LeftButton);
    EXPECT_EQ(closes, 1);
}

TEST_F(ChangesPanelTest, SummaryCountsFilesAndTotals)
{
    // An empty plus or minus text means that side is left out entirely instead of being shown as
    // zero. The minus is the typographic sign U+2212, not a hyphen.
    const struct {
        const char *what;
        std::function<void(TempGitRepo &)> change;
        QString summary;
        QString plus;
        QString minus;
    } cases[] = {
        {"one modified file", [](TempGitRepo &r) { r.write(QStringLiteral("a.txt"), "one\n2\nthree\nfour\n"); },
         QStringLiteral("1 file changed"), QStringLiteral("+2"), QStringLiteral("\u22121")},
        {"only additions in two files",
         [](TempGitRepo &r) {
             // One line added to a.txt and two in the untracked file give +3, so untracked files
             // count towards the totals as well.
             r.write(QStringLiteral("a.txt"), "one\ntwo\nthree\nfour\n");
             r.write(QStringLiteral("new.txt"), "x\ny\n");
         },
         QStringLiteral("2 files changed"), QStringLiteral("+3"), QString()},
        {"only deletions", [](TempGitRepo &r) { r.remove(QStringLiteral("src/b.txt")); }, QStringLiteral("1 file changed"),
         QString(), QStringLiteral("\u22121")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both commands are needed between cases: the reset restores tracked files, and the clean
        // removes new.txt, which a reset leaves behind.
        repo.git({QStringLiteral("reset"), QStringLiteral("--hard"), QStringLiteral("-q")});
        repo.git({QStringLiteral("clean"), QStringLiteral("-fdq")});
        c.change(repo);
        show();
        ASSERT_EQ(panel->content(), ChangesPanel::Content::list);
        EXPECT_TRUE(panel->summaryBar()->isVisible());
        EXPECT_EQ(panel->summaryText(), c.summary);
        EXPECT_EQ(panel->additionsText(), c.plus);
        EXPECT_EQ(panel->deletionsText(), c.minus);
        EXPECT_TRUE(panel->markReviewedButton()->isVisible());
        EXPECT_TRUE(panel->commitButton()->isVisible());
    }
}

TEST_F(ChangesPanelTest, ExpansionFollowsTheButtonAndSurvivesReloadsByPath)
{
    repo.write(QStringLiteral("a.txt"), "one\nTWO\nthree\n");
    repo.write(QStringLiteral("src/b.txt"), "BEE\n");
    show();
    EXPECT_TRUE(panel->expandedPaths().isEmpty()) << "every file starts collapsed";
    // With one of two files open the button still offers to expand; it switches to collapsing once
    // both are open.
    panel->setExpanded(QStringLiteral("a.txt"), true);
    EXPECT_EQ(panel->expandAllButton()->toolTip(), QStringLiteral("Expand all files"));
    QTest::mouseClick(panel->expandAllButton(), Qt::LeftButton);
    EXPECT_EQ(panel->expandedPaths(), (QSet<QString>{QStringLiteral("a.txt"), QStringLiteral("src/b.txt")}));
    // A row has a hunk view while it is expanded and none once collapsed, so the pointer itself
    // tells whether the content was built.
    EXPECT_TRUE(panel->rowFor(QStringLiteral("src/b.txt"))->hunkView());
    EXPECT_EQ(panel->expandAllButton()->toolTip(), QStringLiteral("Collapse all files"));
    QTest::mouseClick(panel->expandAllButton(), Qt::LeftButton);
    EXPECT_TRUE(panel->expandedPaths().isEmpty());
    EXPECT_FALSE(panel->rowFor(QStringLiteral("a.txt"))->hunkView());

    // b leaves, c enters: a keeps its state, c starts collapsed, b is forgotten.
    panel->setExpanded(QStringLiteral("a.txt"), true);
    panel->setExpanded(QStringLiteral("src/b.txt"), true);
    // Restoring the committed text takes the file out of the diff without deleting it.
    repo.git({QStringLiteral("checkout"), QStringLiteral("--"), QStringLiteral("src/b.txt")});
    repo.write(QStringLiteral("c.txt"), "sea\n");
    QTest::mouseClick(panel->refreshButton(), Qt::LeftButton);
    ASSERT_TRUE(loadedNow());
    EXPECT_EQ(paths(), (std::vector<QString>{QStringLiteral("a.txt"), QStringLiteral("c.txt")}));
    EXPECT_EQ(panel->expandedPaths(), QSet<QString>{QStringLiteral("a.txt")});
    EXPECT_FALSE(panel->rowFor(QStringLiteral("c.txt"))->isExpanded());
    EXPECT_TRUE(panel->rowFor(QStringLiteral("a.txt"))->isExpanded());
}

TEST_F(ChangesPanelTest, WithMotionExpandAndCollapseAllMoveTheBuiltRowsTogether)
{
    Motion::setEnabled(true);
    // Puts motion back off even when an ASSERT leaves the test early, because the setting is
    // shared by the whole process.
    const auto motionOff = qScopeGuard([] { Motion::setEnabled(false); });
    std::vector<FileDiff> files(300);
    for (size_t i = 0; i < files.size(); ++i) {
        // Zero-padded to three digits, so f000.txt to f299.txt sort in the same order as their
        // indexes. The checks on the first rows rely on that.
        files[i].path = QStringLiteral("f%1.txt").arg(i, 3, 10, QLatin1Char('0'));
        files[i].additions = files[i].deletions = 1;
        files[i].lines = {{DiffLine::Kind::hunk, QStringLiteral("@@ -1 +1 @@")},
                          {DiffLine::Kind::deletion, QStringLiteral("old")},
                          {DiffLine::Kind::addition, QStringLiteral("new")}};
    }
    // Captures the list by value, so the loader keeps its own copy and does not depend on the
    // local one.
    show([files](const QString &) { return DiffLoadCoordinator::LoadResult{files, std::nullopt}; });
    ASSERT_EQ(panel->content(), ChangesPanel::Content::list);

    // The animation is a direct child of the row for as long as the row moves, so a null result
    // means it stands still. Restricting the search to direct children keeps animations deeper
    // inside the row out of the count.
    const auto motionOf = [](FileDiffRow *row) {
        return row->findChild<QVariantAnimation *>(QStringLiteral("disclosure"), Qt::FindDirectChildrenOnly);
    };
    const auto moving = [&] {
        int count = 0;
        for (FileDiffRow *row : panel->fileList()->rows())
            count += motionOf(row) != nullptr;
        return count;
    };
    // The first rows stand one under the other at their full heights.
    const auto placedEndToEnd = [&] {
        // The expected top starts at the list's padding and grows by each row's height plus the
        // spacing. A row that is missing, displaced or not yet at its hinted height makes the
        // check fail, and the caller keeps waiting.
        int top = ChangesFileList::padding;
        for (size_t i = 0; i < 4; ++i) {
            FileDiffRow *row = panel->rowFor(files[i].path);
            if (!row || row->y() != top || row->height() != row->sizeHint().height())
                return false;
            top += row->height() + ChangesFileList::spacing;
        }
        return true;
    };
    // Both conditions are needed, since a finished animation does not by itself prove that the
    // rows were placed at their final heights.
    const auto settled = [&] { return waitUntil([&] { return moving() == 0 && placedEndToEnd(); }, 30000); };
    const int closedHeight = panel->rowFor(files[0].path)->height();

    // The order matters: expanding comes first from the collapsed start, and the second click on
    // the same button then collapses what the first one opened.
    for (bool expand : {true, false}) {
        SCOPED_TRACE(expand ? "expand all" : "collapse all");
        QTest::mouseClick(panel->expandAllButton(), Qt::LeftButton);
        EXPECT_EQ(panel->expandedPaths().size(), expand ? qsizetype(files.size()) : 0) << "the state changes at once";
        // The list builds widgets just for rows near the view, so the animation checks cover these
        // and not the 300 files, while the expanded state above covers each path.
        const QList<FileDiffRow *> built = panel->fileList()->rows();
        EXPECT_LT(built.size(), 60) << "only the rows near the view exist";
        EXPECT_EQ(moving(), built.size()) << "every built row moves";
        for (FileDiffRow *row : built) {
            const QVariantAnimation *motion = motionOf(row);
            ASSERT_TRUE(motion) << row->file().path.toStdString();
            EXPECT_EQ(motion->duration(), 160);
            EXPECT_EQ(motion->easingCurve().type(), QEasingCurve::OutQuad);
            EXPECT_EQ(row->isExpanded(), expand);
        }
        ASSERT_TRUE(settled()) << moving() << " rows still moving after 30 s";
        // The rows are fetched again, because the set that is built can differ now that heights
        // have changed.
        for (FileDiffRow *row : panel->fileList()->rows())
            EXPECT_EQ(row->hunkView() != nullptr, expand) << row->file().path.toStdString();
        // Compares two truth values: the first row must be taller than at the start after
        // expanding and must not be after collapsing.
        EXPECT_EQ(panel->rowFor(files[0].path)->height() > closedHeight, expand);
    }
    EXPECT_EQ(panel->rowFor(files[0].path)->height(), closedHeight);
}

TEST_F(ChangesPanelTest, OnlyTheNewestOfTwoQuickLoadsIsShown)
{
    QSemaphore firstMayFinish;
    std::atomic<int> calls{0};
    auto loader = [&](const QString &) {
        // The number is taken before any waiting, so each load keeps its identity even though the
        // second one finishes first.
        const int call = ++calls;
        DiffLoadCoordinator::LoadResult result;
        FileDiff f;
        f.path = call == 1 ? QStringLiteral("first.txt") : QStringLiteral("second.txt");
        result.files.push_back(f);
        // Holds the first load on its worker until the test releases it, which makes the
        // overtaking certain rather than a matter of timing.
        if (call == 1)
            firstMayFinish.acquire();
        return result;
    };
    show(loader, nullptr, false);
    // The first load must have begun before the reload is asked for; otherwise the reload could
    // become call 1 and be the one that blocks.
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
    panel->reload();
    ASSERT_TRUE(loadedNow());
    EXPECT_EQ(paths(), std::vector<QString>{QStringLiteral("second.txt")});
    // Now the outdated load finishes. Waiting for the worker queue and then processing events
    // gives its late result the chance to reach the panel, where it must be dropped.
    firstMayFinish.release();
    BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs);
    QCoreApplication::processEvents();
    EXPECT_EQ(paths(), std::vector<QString>{QStringLiteral("second.txt")});
}

TEST_F(ChangesPanelTest, ALoadPastTenSecondsFailsAndTryAgainLoadsAgain)
{
    ManualClock clock;
    QSemaphore release;
    std::atomic<int> calls{0};
    auto loader = [&](const QString &) {
        // Just the first call blocks, so the retry below can finish while the timed-out worker is
        // still waiting.
        if (++calls == 1)
            release.acquire();
        return DiffLoadCoordinator::LoadResult{};
    };
    show(loader, &clock, false);
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
    // One millisecond past the ten-second limit. The manual clock moves there at once, so the test
    // does not wait in real time.
    clock.advance(std::chrono::milliseconds(10001));
    ASSERT_TRUE(waitUntil([&] { return panel->content() == ChangesPanel::Content::failed; }));
    EXPECT_EQ(panel->failureMessage(), DiffLoadCoordinator::timeoutMessage);
    EXPECT_TRUE(panel->tryAgainButton()->isVisible());
    {
        // The way out of the failure is the filled accent button.
        const ScopedScheme drawn(ColorScheme::light);
        EXPECT_TRUE(holdsColour(panel->tryAgainButton()->grab().toImage(), Brand::accent()));
    }
    QTest::mouseClick(panel->tryAgainButton(), Qt::LeftButton);
    // Checked without waiting: the click itself must switch the panel back to loading.
    EXPECT_EQ(panel->content(), ChangesPanel::Content::loading);
    // Frees the worker of the load that timed out, which would otherwise stay blocked on the
    // semaphore.
    release.release();
    ASSERT_TRUE(loadedNow());
    EXPECT_EQ(panel->content(), ChangesPanel::Content::empty);
}

TEST_F(ChangesPanelTest, AChangeOfTheChangedFileCountReloads)
{
    show();
    const int before = loads;
    // Nothing changes on disk; the new number alone has to trigger the reload. Adding to the
    // current value guarantees that it differs, whatever the session has read so far.
    session->setChangedFileCount(session->changedFileCount() + 3);
    EXPECT_TRUE(waitUntil([&] { return loads > before; }));
}

TEST_F(ChangesPanelTest, BranchPillShowsTheBranchAndTheWorktree)
{
    // The session reads its branch from Git by itself, and again whenever
    // the panel has loaded: the repository itself goes on a branch and off
    // it, so that every read agrees with what the pill should show.
    repo.git({QStringLiteral("switch"), QStringLiteral("-c"), QStringLiteral("feature")});
    session->refreshRepoMeta();
    show();
    ASSERT_TRUE(waitUntil([&] {
        return panel->branchPill()->isVisible() && panel->branchPill()->text() == QLatin1String("feature");
    })) << "the pill shows \"" << panel->branchPill()->text().toStdString() << '"';
    EXPECT_EQ(panel->branchPill()->systemImage(), QStringLiteral("point.3.connected.trianglepath.dotted"));
    // The icon and tint are checked straight after the call, so the pill must follow the worktree
    // path without waiting for a load.
    session->setWorktreePath(repo.path());
    EXPECT_EQ(panel->branchPill()->systemImage(), QStringLiteral("arrow.triangle.branch"));
    EXPECT_EQ(panel->branchPill()->tint(), ThemeColor(ColorRole::accentSecondary));
    // Off any branch, the pill goes.
    repo.git({QStringLiteral("switch"), QStringLiteral("--detach")});
    session->refreshRepoMeta();
    EXPECT_TRUE(waitUntil([&] { return !panel->branchPill()->isVisible(); }));
}

TEST_F(ChangesPanelTest, MarkReviewedSavesOnceAndRecordsOneEvent)
{
    // Switches recording on in the user defaults before the review is marked, since the test later
    // looks for the event in the telemetry queue.
    openUserDefaults()->setValue(QLatin1String(ReliabilityTelemetry::enabledKey), true);
    repo.write(QStringLiteral("a.txt"), "changed\n");
    session->mutateWorkState([](SessionWorkState &s) { s.reviewState = SessionWorkState::ReviewState::inProgress; });
    show();
    int saves = 0;
    // The counter wraps the handler that was already installed and passes each call on, so
    // ordinary saving still takes place. The old handler is put back at the end because the
    // wrapper refers to locals of this test.
    auto previous = session->onPersist;
    session->onPersist = [&] {
        ++saves;
        if (previous)
            previous();
    };
    ASSERT_TRUE(panel->markReviewedButton()->isEnabled());
    QTest::mouseClick(panel->markReviewedButton(), Qt::LeftButton);
    EXPECT_EQ(session->workState().reviewState, SessionWorkState::ReviewState::ready);
    EXPECT_TRUE(session->workState().lastReviewedAt);
    // Equal times show that the review mark and the state's own update belong to one change, in
    // line with the single save expected below.
    EXPECT_EQ(*session->workState().lastReviewedAt, session->workState().updatedAt);
    EXPECT_EQ(saves, 1);
    EXPECT_FALSE(panel->markReviewedButton()->isEnabled());
    // Filters by name and outcome, so other events in the shared queue do not disturb the count.
    const auto reviewEvents = [] {
        int n = 0;
        for (const auto &e : ReliabilityTelemetry::shared()->loadQueue())
            if (e.name == ReliabilityTelemetry::EventName::reviewCompleted && e.outcome == QStringLiteral("success"))
                ++n;
        return n;
    };
    // Waits because the event may reach the queue after the click has returned.
    EXPECT_TRUE(waitUntil([&] { return reviewEvents() == 1; }));
    session->onPersist = previous;
}

TEST_F(ChangesPanelTest, RevertsPutFilesBackOnARealRepository)
{
    repo.write(QStringLiteral("added.txt"), "new\n");
    // Staging the new file makes it an addition known to the index, so its revert has to clear the
    // index entry as well as the file. The edit and the rename below give two further kinds of
    // change.
    repo.git({QStringLiteral("add"), QStringLiteral("added.txt")});
    repo.write(QStringLiteral("a.txt"), "one\nTWO\nthree\n");
    repo.git({QStringLiteral("mv"), QStringLiteral("src/b.txt"), QStringLiteral("src/c.txt")});
    show();
    countJobs();

    // The dialog names the file; Cancel runs nothing.
    panel->requestRevert(file(QStringLiteral("added.txt")));
    ASSERT_TRUE(dialog());
    EXPECT_EQ(dialog()->text(), QStringLiteral("Revert changes?"));
    EXPECT_EQ(dialog()->informativeText(), QStringLiteral("Discards all changes to added.txt. This can't be undone."));
    // With Cancel as both the default and the escape button, neither Enter nor Esc can discard
    // work by accident.
    EXPECT_EQ(dialog()->defaultButton(), dialog()->button(QMessageBox::Cancel));
    EXPECT_EQ(dialog()->escapeButton(), dialog()->button(QMessageBox::Cancel));
    answer(QStringLiteral("Cancel"));
    // Lets pending events run first, so a job that was wrongly queued by Cancel would have its
    // chance to show.
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->gitJobsRunning(), 0);
    EXPECT_TRUE(QFile::exists(repo.filePath(QStringLiteral("added.txt"))));

    // The button names just the last part of the path: src/c.txt gives "Revert c.txt".
    const struct {
        QString path;
        QString button;
    } reverts[] = {
        {QStringLiteral("added.txt"), QStringLiteral("Revert added.txt")},
        {QStringLiteral("a.txt"), QStringLiteral("Revert a.txt")},
        {QStringLiteral("src/c.txt"), QStringLiteral("Revert c.txt")},
    };
    // Counts along with the fixture's total of finished jobs, so each round waits for its own
    // revert and the reload after it.
    int done = 0;
    for (const auto &r : reverts) {
        SCOPED_TRACE(r.path.toStdString());
        panel->requestRevert(file(r.path));
        answer(r.button);
        ASSERT_TRUE(gitDone(++done));
        const std::vector<QString> listed = paths();
        // Checks the reverted path alone, because the files of later rounds are still listed.
        EXPECT_EQ(std::count(listed.begin(), listed.end(), r.path), 0);
    }
    EXPECT_FALSE(QFile::exists(repo.filePath(QStringLiteral("added.txt"))));
    EXPECT_EQ(repo.read(QStringLiteral("a.txt")), "one\ntwo\nthree\n");
    // Reverting a rename has two halves: the old name is back with its text and the new name is
    // gone.
    EXPECT_EQ(repo.read(QStringLiteral("src/b.txt")), "bee\n");
    EXPECT_FALSE(QFile::exists(repo.filePath(QStringLiteral("src/c.txt"))));
    // An empty status covers the index too, so a revert that fixed the files but left something
    // staged would fail here.
    EXPECT_EQ(repo.git({QStringLiteral("status"), QStringLiteral("--porcelain")}), QString());
    EXPECT_EQ(panel->content(), ChangesPanel::Content::empty);
    EXPECT_TRUE(notes().empty());
}

TEST_F(ChangesPanelTest, ARevertThatWouldTakeIgnoredFilesNamesThem)
{
    // The deleted file's place now holds a folder of the user's ignored files.
    repo.remove(QStringLiteral("src/b.txt"));
    // The exclude file inside .git makes .env ignored without adding another change to the working
    // tree.
    repo.write(QStringLiteral(".git/info/exclude"), ".env\n");
    repo.write(QStringLiteral("src/b.txt/.env"), "SECRET=mine\n");
    show();
    countJobs();

    // Restoring the deleted file would need the path that the folder now occupies, so carrying on
    // would cost the user the ignored file.
    panel->requestRevert(file(QStringLiteral("src/b.txt")));
    answer(QStringLiteral("Revert b.txt"));
    ASSERT_TRUE(gitDone(1));
    // The job finishes even though it refuses to act. The refusal is recorded as a note in the
    // session that names the file in the way.
    ASSERT_EQ(notes().size(), 1u);
    EXPECT_EQ(notes()[0]->text(), QStringLiteral("Couldn't revert src/b.txt: it would replace files Git does not "
                                                 "track: src/b.txt/.env. Move them out of the way, then try again."));
    EXPECT_EQ(repo.read(QStringLiteral("src/b.txt/.env")), "SECRET=mine\n");
}

TEST_F(ChangesPanelTest, FailedRevertsSayWhereTheUserActs)
{
    repo.write(QStringLiteral("a.txt"), "one\nTWO\nthree\n");
    show();
    countJobs();

    // Git refuses while another process holds the index lock: a note, once.
    QFile lock(repo.filePath(QStringLiteral(".git/index.lock")));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    lock.close();
    // Two failed attempts finish two jobs but must leave one note, so an identical failure is not
    // repeated in the timeline.
    for (int i = 1; i <= 2; ++i) {
        panel->requestRevert(file(QStringLiteral("a.txt")));
        answer(QStringLiteral("Revert a.txt"));
        ASSERT_TRUE(gitDone(i));
    }
    ASSERT_EQ(notes().size(), 1u);
    EXPECT_EQ(notes()[0]->text(), QStringLiteral("Couldn't revert a.txt. Refresh the diff and try again."));
    // With the lock gone, the hunk revert below fails because of the changed text and not because
    // of the index.
    QFile::remove(lock.fileName());

    // A hunk whose file changed after it was shown: the alert, and a reload.
    panel->setExpanded(QStringLiteral("a.txt"), true);
    const DiffLineTable &table = panel->rowFor(QStringLiteral("a.txt"))->hunkView()->textView()->table();
    // The target is taken from the lines on display, before the file changes on disk. By the time
    // of the revert those lines say TWO while the file says TWO!, so the hunk no longer matches.
    const ChangesPanel::HunkTarget target{QStringLiteral("a.txt"), table.hunkOf(0), *table.hunkLinesAt(0)};
    repo.write(QStringLiteral("a.txt"), "one\nTWO!\nthree\n");
    const int before = loads;
    panel->requestRevertHunk(target);
    EXPECT_EQ(dialog()->text(), QStringLiteral("Revert this hunk?"));
    EXPECT_EQ(dialog()->informativeText(),
              QStringLiteral("Discards just this hunk of a.txt; the file's other changes stay. This can't be undone."));
    answer(QStringLiteral("Revert Hunk"));
    // The third job in this test, after the two attempts on the whole file.
    ASSERT_TRUE(gitDone(3));
    ASSERT_TRUE(dialog());
    EXPECT_EQ(dialog()->text(), QStringLiteral("Couldn't revert the hunk"));
    EXPECT_GT(int(loads), before);
    // The newer edit has to survive, since the user confirmed discarding a hunk that looked
    // different.
    EXPECT_EQ(repo.read(QStringLiteral("a.txt")), "one\nTWO!\nthree\n");
}

TEST_F(ChangesPanelTest, RevertAndCommitWaitForTheAgentsTurn)
{
    repo.write(QStringLiteral("a.txt"), "one\nTWO\nthree\n");
    show();
    panel->setExpanded(QStringLiteral("a.txt"), true);
    const DiffLineTable &table = panel->rowFor(QStringLiteral("a.txt"))->hunkView()->textView()->table();
    // Taken once and used after the first round too, which works because no round changes a.txt.
    const ChangesPanel::HunkTarget hunk{QStringLiteral("a.txt"), table.hunkOf(0), *table.hunkLinesAt(0)};

    // A confirmation opened while idle and accepted after a turn began runs
    // nothing and says why.
    struct Case {
        const char *name;
        std::function<void()> open;
        QString accept;
    };
    const Case cases[] = {
        {"file", [&] { panel->requestRevert(file(QStringLiteral("a.txt"))); }, QStringLiteral("Revert a.txt")},
        {"hunk", [&] { panel->requestRevertHunk(hunk); }, QStringLiteral("Revert Hunk")},
    };
    int turn = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each turn has a gate name of its own, so opening one round's gate does not let the next
        // round's turn through.
        const QString gate = QStringLiteral("finish-%1").arg(++turn);
        c.open();
        ASSERT_TRUE(dialog());
        // The turn starts while the dialog is already open. A check made just when the dialog
        // opens would miss it, so accepting must check again.
        holdATurn(gate);
        answer(c.accept);
        QCoreApplication::processEvents();
        EXPECT_EQ(panel->gitJobsRunning(), 0);
        // This is the follow-up dialog that explains the refusal; answering the confirmation
        // closed the first one.
        ASSERT_TRUE(dialog());
        EXPECT_EQ(dialog()->text(), QStringLiteral("Nothing was reverted"));
        EXPECT_EQ(dialog()->informativeText(), ChangesPanel::waitForTurn);
        FileDiffRow *row = panel->rowFor(QStringLiteral("a.txt"));
        EXPECT_FALSE(row->revertButton()->isEnabled());
        EXPECT_EQ(row->revertButton()->toolTip(), ChangesPanel::waitForTurn);
        EXPECT_FALSE(panel->commitButton()->isEnabled());
        EXPECT_EQ(panel->commitButton()->toolTip(), ChangesPanel::waitForTurn);
        answer(QStringLiteral("OK"));
        endTheTurn(gate);
        EXPECT_TRUE(panel->commitButton()->isEnabled());
        EXPECT_EQ(repo.read(QStringLiteral("a.txt")), "one\nTWO\nthree\n");
    }

    // The commit sheet keeps the typed message open and says why; once the
    // turn is over the same message commits.
    countJobs();
    QTest::mouseClick(panel->commitButton(), Qt::LeftButton);
    // The guarded pointer turns null if the sheet is destroyed, so the check after Return can
    // detect a sheet that closed instead of reading freed memory.
    QPointer<CommitSheet> sheet = panel->commitSheet();
    ASSERT_TRUE(sheet);
    QTest::keyClicks(sheet->messageField(), QStringLiteral("Fix two"));
    holdATurn(QStringLiteral("finish-commit"));
    QTest::keyClick(sheet->messageField(), Qt::Key_Return);
    QCoreApplication::processEvents();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->message(), QStringLiteral("Fix two"));
    EXPECT_EQ(sheet->noticeText(), ChangesPanel::waitForTurn);
    EXPECT_EQ(panel->gitJobsRunning(), 0);
    endTheTurn(QStringLiteral("finish-commit"));
    // The notice goes away with the end of the turn, without the user typing or clicking anything.
    EXPECT_EQ(sheet->noticeText(), QString());
    QTest::mouseClick(sheet->commitButton(), Qt::LeftButton);
    ASSERT_TRUE(gitDone(1));
    EXPECT_EQ(repo.git({QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%B")}).trimmed(),
              QStringLiteral("Fix two"));
}

TEST_F(ChangesPanelTest, CommitTrimsTheMessageAndReportsGitsWords)
{
    repo.write(QStringLiteral("a.txt"), "one\nTWO\nthree\n");
    show();
    // The session's own read of its changed files may still be under way and
    // would reload the panel when it lands; let it land first, so the failed
    // commit below is the only thing that could reload.
    session->refreshRepoMeta();
    ASSERT_TRUE(waitUntil([&] { return session->changedFileCount() == 1; }));
    ASSERT_TRUE(loadedNow());
    countJobs();
    QTest::mouseClick(panel->commitButton(), Qt::LeftButton);
    CommitSheet *sheet = panel->commitSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->summaryText(), QStringLiteral("Stages and commits the 1 changed file in the working tree."));
    QTest::keyClicks(sheet->messageField(), QStringLiteral("  "));
    QTest::keyClick(sheet->messageField(), Qt::Key_Return);
    EXPECT_TRUE(sheet->isVisible()) << "a blank message keeps the sheet open";

    // A failing pre-commit hook: "Commit failed" with Git's words, no reload.
    const QString hook = repo.filePath(QStringLiteral(".git/hooks/pre-commit"));
    QFile h(hook);
    ASSERT_TRUE(h.open(QIODevice::WriteOnly));
    // The script writes to standard error and exits with 1, which makes Git abort the commit and
    // gives the test a phrase to find in the dialog.
    h.write("#!/bin/sh\necho 'hook says no' >&2\nexit 1\n");
    h.close();
    // Git skips a hook that is not executable, and the commit would then succeed.
    h.setPermissions(h.permissions() | QFile::ExeOwner);
    // Typed after the two spaces that are still in the field, so the message submitted is "  Fix
    // two".
    QTest::keyClicks(sheet->messageField(), QStringLiteral("Fix two"));
    const int before = loads;
    QTest::keyClick(sheet->messageField(), Qt::Key_Return);
    ASSERT_TRUE(gitDone(1));
    ASSERT_TRUE(dialog());
    EXPECT_EQ(dialog()->text(), QStringLiteral("Commit failed"));
    EXPECT_TRUE(dialog()->informativeText().contains(QStringLiteral("hook says no")));
    // A failed commit changes nothing in the working tree, so the diff on display stays valid and
    // no load is expected.
    EXPECT_EQ(int(loads), before);
    // The failed message is kept exactly as typed, leading spaces included; trimming applies to
    // what Git receives.
    EXPECT_EQ(panel->commitMessage(), QStringLiteral("  Fix two"));
    answer(QStringLiteral("OK"));

    // Reopened, the sheet starts empty; a padded message is committed trimmed.
    QFile::remove(hook);
    QTest::mouseClick(panel->commitButton(), Qt::LeftButton);
    sheet = panel->commitSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->message(), QString());
    QTest::keyClicks(sheet->messageField(), QStringLiteral("  Fix two  "));
    // Shift+Return must not commit: the sheet is still there for the click on the next line, and
    // that click runs the one job which brings the total to 2.
    QTest::keyClick(sheet->messageField(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::mouseClick(sheet->commitButton(), Qt::LeftButton);
    ASSERT_TRUE(gitDone(2));
    EXPECT_EQ(repo.git({QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%B")}).trimmed(),
              QStringLiteral("Fix two"));
    EXPECT_EQ(panel->content(), ChangesPanel::Content::empty);
    EXPECT_EQ(panel->commitMessage(), QString());
}

TEST_F(ChangesPanelTest, FeedbackIsSentAsOnePromptOrQueuedBehindTheTurn)
{
    repo.write(QStringLiteral("a.txt"), "one\nTWO\nthree\n");
    show();
    // The comments live in a store reached through the app and not in the panel. The test adds to
    // it directly, and the panel has to notice and show its feedback area.
    ReviewCommentStore &store = ReviewCommentStore::of(*app);
    EXPECT_FALSE(panel->feedbackArea()->isVisible());
    store.add(session->id(), QStringLiteral("a.txt"), selectionOn(QStringLiteral("+TWO")), QStringLiteral("Lower case"));
    ASSERT_TRUE(panel->feedbackArea()->isVisible());
    EXPECT_EQ(panel->commentCountText(), QStringLiteral("1 review comment"));
    EXPECT_EQ(panel->sendButton()->toolTip(), QStringLiteral("Send the comments to the agent"));
    EXPECT_TRUE(panel->sendButton()->isEnabled());
    // Small and semibold, as the caption beside it.
    const QFont send = panel->sendButton()->font();
    EXPECT_EQ(send.pointSizeF(), Fonts::style(TextStyle::caption).pointSizeF());
    EXPECT_EQ(send.weight(), QFont::DemiBold);
    QTest::keyClicks(panel->noteField(), QStringLiteral(" Keep it short "));
    // The prompt starts with the general note, trimmed of the spaces typed above, and then gives
    // each comment under its file's heading with the hunk, the selected line and the text.
    const QString expected = QStringLiteral("Please address this review feedback on your current working-tree changes:\n"
                                            "\nOverall: Keep it short\n\n### a.txt\n\nHunk: `@@ -1,3 +1,3 @@`\n"
                                            "Selected: `+TWO`\nComment: Lower case");

    // Idle: a new turn with the trimmed prompt.
    fake.setScenario(quickTurn);
    QTest::mouseClick(panel->sendButton(), Qt::LeftButton);
    // The area and the note are cleared by the click itself, before the agent has started.
    EXPECT_FALSE(panel->feedbackArea()->isVisible());
    EXPECT_EQ(panel->generalNote(), QString());
    ASSERT_TRUE(fake.waitForRuns(1));
    ASSERT_TRUE(waitUntil([&] { return session->status() != SessionStatus::running; }, quelvar::test::waitCeilingMs));
    // Compares the complete text that the agent process read on standard input, so a change to the
    // prompt's layout fails here.
    EXPECT_EQ(fake.runs().first().stdinText, expected);

    // Running: queued behind the turn.
    holdATurn();
    store.add(session->id(), QStringLiteral("a.txt"), selectionOn(QStringLiteral("+TWO")), QStringLiteral("Again"));
    EXPECT_EQ(panel->sendButton()->toolTip(), QStringLiteral("Queues after the current turn"));
    QTest::mouseClick(panel->sendButton(), Qt::LeftButton);
    ASSERT_EQ(session->queue().size(), 1);
    // Checks the end alone, since the full layout was compared above. The comments leave the store
    // when the prompt is queued, not when it is eventually sent.
    EXPECT_TRUE(session->queue().first().text.endsWith(QStringLiteral("Comment: Again")));
    EXPECT_TRUE(store.review(session->id()).comments.empty());
    // Without this, the end of the held turn could start another run for the queued prompt.
    session->removeFromQueue(session->queue().first().id);
    endTheTurn();
}

TEST_F(ChangesPanelTest, DiscardIsASmallFaintTextButtonInEitherScheme)
{
    repo.write(QStringLiteral("a.txt"), "one\nTWO\nthree\n");
    show();
    ReviewCommentStore::of(*app).add(session->id(), QStringLiteral("a.txt"), selectionOn(QStringLiteral("+TWO")),
                                     QStringLiteral("Lower case"));
    ASSERT_TRUE(panel->feedbackArea()->isVisible());
    QPushButton *discard = panel->discardButton();
    EXPECT_TRUE(discard->isFlat()) << "text only, no bordered button";
    EXPECT_EQ(discard->font().pixelSize(), Fonts::style(TextStyle::caption).pixelSize());
    EXPECT_FALSE(discard->font().bold());
    // The same button is checked after each switch, so its colour must follow the scheme and not
    // stay as it was when the panel was built.
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        ThemeController::apply(scheme);
        EXPECT_EQ(discard->palette().color(QPalette::ButtonText), Theme::color(ColorRole::textTertiary))
            << (scheme == ColorScheme::dark ? "dark" : "light");
    }
    // The scheme applies to the whole process, so it is set back to light for the tests that
    // follow.
    ThemeController::apply(ColorScheme::light);
}

TEST_F(ChangesPanelTest, FeedbackWaitsForAKeyAndOutlivesThePanelButNotTheSession)
{
    repo.write(QStringLiteral("a.txt"), "one\nTWO\nthree\n");
    // Set before the panel is built, so the send button must start out disabled and later react to
    // the change.
    setAgentReady(false);
    show();
    ReviewCommentStore &store = ReviewCommentStore::of(*app);
    store.add(session->id(), QStringLiteral("a.txt"), selectionOn(QStringLiteral("+TWO")), QStringLiteral("first"));
    store.add(session->id(), QStringLiteral("a.txt"), selectionOn(QStringLiteral("three")), QStringLiteral("second"));
    EXPECT_EQ(panel->commentCountText(), QStringLiteral("2 review comments"));
    EXPECT_FALSE(panel->sendButton()->isEnabled());
    // Calls the action directly, past the disabled button. It must refuse by itself and keep both
    // comments, or the feedback would be lost without reaching an agent.
    panel->sendFeedback();
    EXPECT_EQ(store.review(session->id()).comments.size(), 2u);
    EXPECT_TRUE(session->entries().isEmpty());
    setAgentReady(true);
    EXPECT_TRUE(panel->sendButton()->isEnabled());

    // The bubbles of an open row follow the store; removing one keeps the other.
    panel->setExpanded(QStringLiteral("a.txt"), true);
    DiffHunkView *hunks = panel->rowFor(QStringLiteral("a.txt"))->hunkView();
    ASSERT_EQ(hunks->bubbles().size(), 2);
    // The first bubble belongs to the comment added first. After its removal the second one moves
    // to index 0, which is why the later deletion uses the same index.
    QTest::mouseClick(hunks->bubbles()[0]->deleteButton(), Qt::LeftButton);
    ASSERT_EQ(store.review(session->id()).comments.size(), 1u);
    EXPECT_EQ(store.review(session->id()).comments[0].text, QStringLiteral("second"));

    // Deleting the last one hides the area and keeps the note.
    QTest::keyClicks(panel->noteField(), QStringLiteral("note"));
    QTest::mouseClick(hunks->bubbles()[0]->deleteButton(), Qt::LeftButton);
    EXPECT_FALSE(panel->feedbackArea()->isVisible());
    // The note is hidden with the area but not cleared; it has to come back when a new comment
    // shows the area again.
    EXPECT_EQ(panel->generalNote(), QStringLiteral("note"));

    // Closing and reopening the panel keeps comments and the note; rows start collapsed.
    store.add(session->id(), QStringLiteral("a.txt"), selectionOn(QStringLiteral("+TWO")), QStringLiteral("kept"));
    // Builds a new panel and destroys the old one, so the hunk view pointer from above must not be
    // used beyond this line.
    show();
    EXPECT_TRUE(panel->expandedPaths().isEmpty());
    EXPECT_TRUE(panel->feedbackArea()->isVisible());
    EXPECT_EQ(panel->noteField()->toPlainText(), QStringLiteral("note"));
    // Discard clears the general note along with the comments, unlike deleting the last comment,
    // which keeps the note.
    QTest::mouseClick(panel->discardButton(), Qt::LeftButton);
    EXPECT_FALSE(panel->feedbackArea()->isVisible());
    EXPECT_EQ(panel->generalNote(), QString());

    // Deleting the session drops what was queued for it.
    store.add(session->id(), QStringLiteral("a.txt"), selectionOn(QStringLiteral("+TWO")), QStringLiteral("gone"));
    // The panel goes first because it was built on this session. The id is copied next, as it is
    // still needed for the store after the session has been released.
    panel.reset();
    const QUuid id = session->id();
    app->deleteSession(session);
    session.reset();
    EXPECT_FALSE(store.holds(id));
}

TEST_F(ChangesPanelTest, AFolderThatIsNoRepositoryCannotLoad)
{
    // Replaces the fixture's session with one on a plain folder, so the real loader meets a folder
    // in which Git finds no repository.
    session = app->createSession(addFolder(QStringLiteral("plain")), false, true);
    show();
    // Such a folder must count as a failure with a message and a retry, and must not look like a
    // repository without changes.
    EXPECT_EQ(panel->content(), ChangesPanel::Content::failed);
    EXPECT_FALSE(panel->failureMessage().isEmpty());
    EXPECT_TRUE(panel->tryAgainButton()->isVisible());
}
