/*
 * Drives the ship center sheet with mouse clicks and key presses and checks what its widgets and
 * the repositories show afterwards. ShipFixture supplies real Git repositories, a fake `gh` and
 * recorders; the class here adds a window, the sheet and lookups by object name. A test puts
 * files, remote and review state in order before it calls openSheet(), because the stage shown at
 * first follows from the first readiness. Git work runs on worker threads, so results are read
 * after a wait on the model or a widget, and a Gate holds a job where the moment in between
 * matters.
 */
#include "views/chat/StripParts.h"
#include "views/ship/ShipCenter.h"
#include "views/ship/ShipParts.h"

#include "ShipFixture.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

using namespace quelvar;
using namespace quelvar::test;
using ReviewState = SessionWorkState::ReviewState;

namespace {

// The text of the visible labels of `root`, in order.
QStringList shownTexts(const QWidget *root)
{
    QStringList texts;
    // isVisibleTo() asks whether a label would show if `root` did, so labels on a hidden part of
    // the page are left out without `root` itself having to be on screen.
    for (const QLabel *label : root->findChildren<QLabel *>())
        if (label->isVisibleTo(root) && !label->text().isEmpty())
            texts << label->text();
    return texts;
}

} // namespace

// Owns the window and, through it, the sheet. Tests may delete the sheet themselves: the QPointer
// then turns null, and the delete in the destructor does nothing.
class ShipCenterTest : public ShipFixture {
protected:
    ShipCenterTest() { window.resize(900, 700); }
    ~ShipCenterTest() override
    {
        // The sheet has to go before the members do: its callback writes to reviewCalls, and the
        // window would delete it as a child only after that list was destroyed. The drain then
        // lets worker jobs end while the fixture they captured still exists.
        delete sheet.data();
        drain();
    }

    // Opens the sheet over the window and waits for its first measurement.
    ShipCenter &openSheet(bool waitForReadiness = true)
    {
        // EXPECT rather than ASSERT in this method and in child(), since a fatal assertion can
        // stand only in a function that returns void. A failed wait is reported and the test goes
        // on.
        window.show();
        // The callback looks at `sheet`, which is assigned once the constructor has returned, so
        // it must not be called during construction. It records visibility to show whether the
        // sheet had closed by then.
        sheet = new ShipCenter(session.get(), [this] { reviewCalls << sheet->isVisible(); }, &window, services());
        sheet->open();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet));
        // A test that holds readinessGate passes false, because this wait would otherwise run into
        // its time-out: the readiness cannot arrive until that test opens the gate.
        if (waitForReadiness) {
            EXPECT_TRUE(
                waitUntil([&] { return sheet->model().readiness().has_value(); }, quelvar::test::waitCeilingMs));
        }
        return *sheet;
    }
    template <typename T = QWidget>
    T *child(const char *name) const
    {
        // Finds the widget by object name and type at any depth. A name that is missing, or that
        // belongs to a widget of another type, is reported here with the name.
        T *w = sheet->findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    ShipStepButton *step(ShipStage stage) const
    {
        // The object name is the fixed prefix followed by the stage's raw value, so a changed raw
        // value changes the name looked up here as well.
        return sheet->findChild<ShipStepButton *>(QStringLiteral("ship-center.stage.") + rawValue(stage));
    }
    // The stage page shown (its heading's labels).
    QStringList page() const { return shownTexts(sheet->findChild<QStackedWidget *>()->currentWidget()); }
    void waitIdle()
    {
        // A failed assertion leaves this method but not the calling test. The drain afterwards
        // runs what the finished work has posted to the event loop, so widgets are read in their
        // final state.
        ASSERT_TRUE(waitUntil([&] { return !sheet->model().isWorking(); }, quelvar::test::waitCeilingMs));
        drain();
    }

    QWidget window;
    QPointer<ShipCenter> sheet;
    QList<bool> reviewCalls; // whether the sheet was still visible at each call
};

TEST_F(ShipCenterTest, BeforeTheFirstRefreshItChecksTheRepository)
{
    // The gate must be in place before the sheet opens, as the worker looks at it when the
    // readiness job starts. The job then stays inside the service, which keeps the sheet in its
    // state before any readiness.
    readinessGate = std::make_shared<Gate>();
    ShipCenter &s = openSheet(false);
    EXPECT_EQ(s.objectName(), QStringLiteral("ship-center.sheet"));
    EXPECT_EQ(s.size(), QSize(720, 540));
    EXPECT_TRUE(s.isModal());
    EXPECT_TRUE(page().contains(QStringLiteral("Checking repository…")));
    EXPECT_FALSE(child("ship-center.status")->isVisible());
    EXPECT_TRUE(step(ShipStage::review)->isSelectedStage());
    // Nothing is known to be complete yet, so the steps show their own stage symbols and no
    // checkmark.
    for (ShipStage stage : allCases<ShipStage>()) {
        SCOPED_TRACE(rawValue(stage).toStdString());
        EXPECT_EQ(step(stage)->shownSymbol(), ShipRules::stageSymbol(stage));
        EXPECT_FALSE(step(stage)->accessibleName().isEmpty());
    }
    // One open() lets one waiting job through, which is enough for the single readiness held here.
    readinessGate->open();
    ASSERT_TRUE(waitUntil([&] { return s.model().readiness().has_value(); }, quelvar::test::waitCeilingMs));
    EXPECT_EQ(child<QWidget>("ship-center.status")->accessibleName(), QStringLiteral("Clean"));
}

TEST_F(ShipCenterTest, EveryControlIsNamedAndNoneIsTheDefault)
{
    repo.write(QStringLiteral("parser.c"), "int x;\n");
    ShipCenter &s = openSheet();
    // In a dialog a push button is autoDefault unless told otherwise, and Return typed elsewhere
    // in the sheet could then press it. Both properties have to be off to prevent that.
    for (auto *button : s.findChildren<QPushButton *>()) {
        SCOPED_TRACE(button->objectName().toStdString());
        EXPECT_FALSE(button->isDefault());
        EXPECT_FALSE(button->autoDefault());
    }
    // A button may do without text, as one with just an icon does, but then it needs an accessible
    // name for screen readers.
    for (auto *button : s.findChildren<QAbstractButton *>())
        EXPECT_FALSE(button->text().isEmpty() && button->accessibleName().isEmpty()) << button->objectName().toStdString();
    EXPECT_NE(s.findChild<QWidget *>(QStringLiteral("ship-center.done")), nullptr);
    EXPECT_NE(s.findChild<QLineEdit *>(QStringLiteral("ship-center.commit-message")), nullptr);

    // Return on the sheet starts nothing.
    child("ship-center.review-changes")->setFocus();
    // The focus is on the very button that asks for the review, so a Return that pressed it would
    // add an entry to reviewCalls.
    QTest::keyClick(child("ship-center.review-changes"), Qt::Key_Return);
    EXPECT_TRUE(reviewCalls.isEmpty());
    EXPECT_TRUE(s.isVisible());
}

TEST_F(ShipCenterTest, ChangesWithTheReviewReadyShowTheCommitStage)
{
    repo.write(QStringLiteral("parser.c"), "int x;\n");
    // Set before the sheet opens: with a changed file and the review already ready, the review
    // step counts as complete and the sheet starts on commit. Without this state the same file
    // leaves it on review.
    setReviewState(ReviewState::ready);
    openSheet();
    EXPECT_TRUE(step(ShipStage::commit)->isSelectedStage());
    EXPECT_TRUE(step(ShipStage::review)->isComplete());
    EXPECT_EQ(step(ShipStage::review)->shownSymbol(), QStringLiteral("checkmark"));
    EXPECT_EQ(child("ship-center.status")->accessibleName(), QStringLiteral("1 changed"));
    EXPECT_TRUE(page().contains(QStringLiteral("Capture this work in a commit")));
    EXPECT_TRUE(page().contains(QStringLiteral("This will stage and commit the 1 changed file.")));
    // The message is filled in from the session's title, which the fixture sets.
    EXPECT_EQ(child<QLineEdit>("ship-center.commit-message")->text(), QStringLiteral("Tidy the parser"));

    // A completed step can still be picked, and its page then shows the review state.
    QTest::mouseClick(step(ShipStage::review), Qt::LeftButton);
    EXPECT_TRUE(page().contains(QStringLiteral("Review 1 changed file")));
    EXPECT_EQ(child("ship-center.review-state")->accessibleName(), QStringLiteral("Ready to commit"));
}

TEST_F(ShipCenterTest, ACleanTrackedBranchShowsThreeCheckmarksAndThePullRequest)
{
    // Pushing main and making origin its upstream leaves no changed file and no commit to push, so
    // the first three steps are complete and the pull request is next.
    addRemote(true);
    openSheet();
    for (ShipStage stage : {ShipStage::review, ShipStage::commit, ShipStage::push})
        EXPECT_EQ(step(stage)->shownSymbol(), QStringLiteral("checkmark")) << rawValue(stage).toStdString();
    EXPECT_TRUE(step(ShipStage::pullRequest)->isSelectedStage());
    EXPECT_TRUE(page().contains(QStringLiteral("Open a pull request")));
    EXPECT_TRUE(child("ship-center.create-pull-request")->isEnabled());
    // The title field exists from the start but stays hidden until the details are opened; by then
    // it holds the session's title.
    EXPECT_FALSE(child("ship-center.pull-request-title")->isVisible());
    QTest::mouseClick(child("ship-center.pull-request-details"), Qt::LeftButton);
    EXPECT_TRUE(child("ship-center.pull-request-title")->isVisible());
    EXPECT_EQ(child<QLineEdit>("ship-center.pull-request-title")->text(), QStringLiteral("Tidy the parser"));
}

TEST_F(ShipCenterTest, APickSurvivesRefreshAndAnEmptiedMessageIsFilledAgain)
{
    repo.write(QStringLiteral("parser.c"), "int x;\n");
    ShipCenter &s = openSheet();
    // The keyboard reaches the steps.
    step(ShipStage::commit)->setFocus();
    // Space presses a focused button even when it is not autoDefault, so the steps stay usable
    // without a mouse.
    QTest::keyClick(step(ShipStage::commit), Qt::Key_Space);
    auto *field = child<QLineEdit>("ship-center.commit-message");
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_FALSE(child("ship-center.commit")->isEnabled());
    // Return in the field does nothing while "Commit Changes" is off.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_FALSE(s.model().isWorking());

    // Picks a stage the sheet would not choose by itself: a changed file without a review leads to
    // the review stage. If the refresh chose anew, the later check for push would fail.
    QTest::mouseClick(step(ShipStage::push), Qt::LeftButton);
    QTest::mouseClick(child("ship-center.push-refresh"), Qt::LeftButton);
    // The refilled message is the sign that the refresh has come through, so the stage and the
    // page are checked after it.
    ASSERT_TRUE(
        waitUntil([&] { return field->text() == QStringLiteral("Tidy the parser"); }, quelvar::test::waitCeilingMs));
    EXPECT_TRUE(step(ShipStage::push)->isSelectedStage());
    EXPECT_TRUE(page().contains(QStringLiteral("Add a Git remote in Terminal, then refresh this screen.")));
}

TEST_F(ShipCenterTest, ReturnInTheMessageCommitsAndTheBannerShowsGitsSummary)
{
    // The push comes before the file is written, so origin has the first commit and the commit
    // made below is the one the push page counts.
    addRemote(true);
    repo.write(QStringLiteral("parser.c"), "int x;\n");
    ShipCenter &s = openSheet();
    QTest::mouseClick(step(ShipStage::commit), Qt::LeftButton);
    auto *field = child<QLineEdit>("ship-center.commit-message");
    field->selectAll();
    // The keys replace the filled-in title, because the whole text is selected first.
    QTest::keyClicks(field, QStringLiteral("Strict parser"));
    QTest::keyClick(field, Qt::Key_Return);
    // Checked straight after the key and before any wait, while the commit is still under way.
    EXPECT_TRUE(child("ship-center.working")->isVisible());
    EXPECT_FALSE(child("ship-center.commit")->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return step(ShipStage::push)->isSelectedStage(); }, quelvar::test::waitCeilingMs));
    // The stage may move on while the model is still working, so the banner is read once the work
    // has ended.
    waitIdle();

    auto *text = child<QLabel>("ship-center.result-text");
    EXPECT_TRUE(child("ship-center.result")->isVisible());
    EXPECT_TRUE(text->text().contains(QStringLiteral("Strict parser")));
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    // The summary repeats the commit message. As plain text, characters such as "<" in a message
    // are shown as typed and not taken for markup.
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_FALSE(qobject_cast<ShipResultBanner *>(child("ship-center.result"))->isError());
    EXPECT_TRUE(page().contains(QStringLiteral("1 local commit is ready to push.")));
    EXPECT_EQ(subject(repo), QStringLiteral("Strict parser"));

    // A step click takes the banner away.
    QTest::mouseClick(step(ShipStage::review), Qt::LeftButton);
    EXPECT_FALSE(child("ship-center.result")->isVisible());
    EXPECT_FALSE(s.model().resultMessage().has_value());
}

TEST_F(ShipCenterTest, CommitWaitsForTheAgentsTurn)
{
    repo.write(QStringLiteral("parser.c"), "int x;\n");
    setReviewState(ReviewState::ready);
    openSheet();
    auto *commit = child<QPushButton>("ship-center.commit");
    EXPECT_TRUE(commit->isEnabled());
    // The open sheet has to follow the session's status in both directions, without a refresh.
    session->setStatus(SessionStatus::running);
    EXPECT_FALSE(commit->isEnabled());
    EXPECT_EQ(commit->toolTip(), QStringLiteral("Wait for the agent's turn to finish."));
    // Return in the field is a second way to commit besides the button, so it needs its own check
    // during a turn.
    QTest::keyClick(child("ship-center.commit-message"), Qt::Key_Return);
    EXPECT_FALSE(sheet->model().isWorking());
    session->setStatus(SessionStatus::idle);
    EXPECT_TRUE(commit->isEnabled());
    EXPECT_TRUE(commit->toolTip().isEmpty());
}

TEST_F(ShipCenterTest, AFailedPullRequestShowsAnErrorBanner)
{
    addRemote(true);
    // Both variables are set before the click, because a process takes over its environment when
    // it starts. The banner is expected to show the error text without its closing line break.
    ScopedEnv err("FAKE_GH_STDERR", "gh: not logged in\n");
    ScopedEnv exit("FAKE_GH_EXIT", "4");
    openSheet();
    QTest::mouseClick(child("ship-center.create-pull-request"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheet->model().resultMessage().has_value(); }, quelvar::test::waitCeilingMs));
    waitIdle();
    EXPECT_TRUE(qobject_cast<ShipResultBanner *>(child("ship-center.result"))->isError());
    EXPECT_EQ(child<QLabel>("ship-center.result-text")->text(), QStringLiteral("gh: not logged in"));
    EXPECT_TRUE(opened.empty());
}

TEST_F(ShipCenterTest, MarkReviewedMovesToCommitAndReviewChangesClosesFirst)
{
    repo.write(QStringLiteral("parser.c"), "int x;\n");
    ShipCenter &s = openSheet();
    // Creating the session may already have caused saves, so the click is measured against the
    // count before it: it must add exactly one.
    const int savesBefore = saves;
    QTest::mouseClick(child("ship-center.mark-reviewed"), Qt::LeftButton);
    EXPECT_EQ(saves, savesBefore + 1);
    EXPECT_TRUE(step(ShipStage::commit)->isSelectedStage());
    EXPECT_EQ(step(ShipStage::review)->shownSymbol(), QStringLiteral("checkmark"));
    QTest::mouseClick(step(ShipStage::review), Qt::LeftButton);
    EXPECT_EQ(child("ship-center.review-state")->accessibleName(), QStringLiteral("Ready to commit"));
    EXPECT_FALSE(child("ship-center.mark-reviewed")->isEnabled());

    QTest::mouseClick(child("ship-center.review-changes"), Qt::LeftButton);
    // One entry with the value false means one call, made when the sheet was already hidden.
    EXPECT_EQ(reviewCalls, QList<bool>{false});
    EXPECT_FALSE(s.isVisible());
}

// Runs the three ways of closing on a fresh sheet each. Whichever is used, the dialog must report
// `finished` once and must not ask for the review.
TEST_F(ShipCenterTest, DoneEscapeAndCloseAllCloseTheSheet)
{
    struct Case {
        const char *name;
        std::function<void(ShipCenter &)> close;
    };
    const Case cases[] = {
        {"Done", [this](ShipCenter &) { QTest::mouseClick(child("ship-center.done"), Qt::LeftButton); }},
        {"Escape", [](ShipCenter &s) { QTest::keyClick(&s, Qt::Key_Escape); }},
        {"the window's close button", [](ShipCenter &s) { s.close(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShipCenter &s = openSheet();
        int finishedCount = 0;
        QObject::connect(&s, &QDialog::finished, [&] { ++finishedCount; });
        c.close(s);
        EXPECT_FALSE(s.isVisible());
        EXPECT_EQ(finishedCount, 1);
        EXPECT_TRUE(reviewCalls.isEmpty());
        // Deleted inside the round, while the counter captured by the connection still exists. It
        // also keeps the old sheet from staying behind in the window when openSheet() overwrites
        // the pointer.
        delete sheet.data();
    }
}

TEST_F(ShipCenterTest, APullRequestStillOpensAfterTheSheetClosed)
{
    enableTelemetry();
    addRemote(true);
    ScopedEnv out("FAKE_GH_STDOUT", "https://github.test/acme/quelvar/pull/3\n");
    ShipCenter &s = openSheet();
    // Set after the readiness has arrived and before the click. The readiness job uses the other
    // gate, so this one stops just the action.
    actionGate = std::make_shared<Gate>();
    QTest::mouseClick(child("ship-center.create-pull-request"), Qt::LeftButton);
    // A waiting count of 1 shows that the job has reached the service. Closing earlier would not
    // prove that a running request outlives the sheet.
    ASSERT_TRUE(waitUntil([&] { return actionGate->waiting() == 1; }, quelvar::test::waitCeilingMs));
    QTest::keyClick(&s, Qt::Key_Escape);
    // Deleted and not merely hidden, so the address and the telemetry event must arrive without
    // any help from the sheet.
    delete sheet.data();
    actionGate->open();
    ASSERT_TRUE(waitUntil([&] { return !opened.empty(); }, quelvar::test::waitCeilingMs));
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl(QStringLiteral("https://github.test/acme/quelvar/pull/3"))});
    EXPECT_EQ(events, std::vector<ReliabilityTelemetry::EventName>{ReliabilityTelemetry::EventName::pullRequestCompleted});
}

// The push step's line names the remote the push goes to: with
// remote.pushDefault set, a branch that tracks origin goes to that remote,
// and pressing Push Branch puts it there and leaves origin as it was.
TEST_F(ShipCenterTest, ThePushLineNamesTheRemoteGitPushesToAndThePushGoesThere)
{
    TempGitRepo fork = TempGitRepo::bare();
    addRemote(true);
    repo.git({QStringLiteral("remote"), QStringLiteral("add"), QStringLiteral("fork"), fork.path()});
    // origin stays the upstream of main, but Git prefers remote.pushDefault for pushes, so fetch
    // and push now have different remotes.
    repo.git({QStringLiteral("config"), QStringLiteral("remote.pushDefault"), QStringLiteral("fork")});
    repo.write(QStringLiteral("fix.txt"), "the session's work\n");
    const QString head = repo.commitAll(QStringLiteral("the session's work"));
    // Noted before the push, so that the last check can tell that origin's main has not moved.
    const QString originMain = remote.git({QStringLiteral("rev-parse"), QStringLiteral("main")}).trimmed();

    openSheet();
    EXPECT_EQ(child<ShipRepositoryNode>("ship-center.remote")->text(), QStringLiteral("fork"));
    QTest::mouseClick(child("ship-center.push"), Qt::LeftButton);
    waitIdle();
    EXPECT_EQ(fork.git({QStringLiteral("rev-parse"), QStringLiteral("main")}).trimmed(), head);
    EXPECT_EQ(remote.git({QStringLiteral("rev-parse"), QStringLiteral("main")}).trimmed(), originMain);
}

// The verification text takes at most two lines, and a blank or
// white-space-only line of it takes none; CR-LF ends one line.
TEST_F(ShipCenterTest, TheVerificationTextLeavesOutBlankLines)
{
    repo.write(QStringLiteral("parser.c"), "int x;\n");
    openSheet();
    ASSERT_TRUE(step(ShipStage::review)->isSelectedStage());
    auto *text = child<ClampedText>("ship-center.verification-text");
    // child() reports a missing widget but returns it all the same; this stops the test before the
    // pointer is used.
    ASSERT_TRUE(text);
    const QString failed = QStringLiteral("Request failed.");
    const QString said = QStringLiteral("The provider said: quota exceeded");
    // The repeated part has 21 characters, so 12 of them add 252 to the 33 of `said`. The
    // resulting 285 characters do not fit on one line of a sheet 720 pixels wide.
    const QString reason = said + QStringLiteral(" for the organisation").repeated(12);
    const QChar ellipsis(0x2026);
    struct Case {
        const char *name;
        QString verification;
        QStringList shown;
        bool cut = false; // the last line is longer than its room: it starts as given and ends in "…"
    };
    // In the CR-LF case the text breaks into five pieces: blank, `failed`, blank, `said`, blank.
    // Two remain, as in the cases with a plain line feed.
    const Case cases[] = {
        {"a leading blank line", QStringLiteral("\n\nRequest failed: rate limit"),
         {QStringLiteral("Request failed: rate limit")}},
        {"a blank gap", failed + QStringLiteral("\n\n") + said, {failed, said}},
        {"a white-space-only line", failed + QStringLiteral("\n \t\n") + said, {failed, said}},
        {"CR-LF", QStringLiteral("\r\n") + failed + QStringLiteral("\r\n\r\n") + said + QStringLiteral("\r\n"),
         {failed, said}},
        {"a reason longer than its line", failed + QStringLiteral("\n\n") + reason, {failed, said}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        session->mutateWorkState([&](SessionWorkState &s) { s.verification = c.verification; });
        // The label changes first and its height follows with the layout. shownLines() is read
        // after both have settled, since what fits depends on the size.
        ASSERT_TRUE(waitUntil([&] {
            return text->text() == c.verification && text->height() == text->heightForWidth(text->width());
        })) << "the text shown is \"" << text->text().toStdString() << "\", " << text->height() << " high";
        EXPECT_TRUE(text->isVisible());
        const QStringList lines = text->shownLines();
        // Fatal, because the code below indexes both lists and takes their last elements.
        ASSERT_EQ(lines.size(), c.shown.size()) << lines.join(u'|').toStdString();
        // Compares the lines before the last one, which may be cut and is judged on its own. With
        // a single line, 0 + 1 < 1 is false and the loop does not run.
        for (qsizetype i = 0; i + 1 < lines.size(); ++i)
            EXPECT_EQ(lines[i], c.shown[i]);
        if (c.cut) {
            // Where the cut falls depends on the font, so the check covers the known beginning and
            // the ellipsis, not the exact text.
            EXPECT_TRUE(lines.last().startsWith(c.shown.last()) && lines.last().endsWith(ellipsis))
                << lines.last().toStdString();
        } else {
            EXPECT_EQ(lines.last(), c.shown.last());
        }
        EXPECT_EQ(text->isCut(), c.cut);
    }
}
