/*
 * Tests the bubble of a user prompt: its attachments, its actions button and menu, restoring the
 * workspace to the snapshot taken before the turn, and branching the session. Each test builds a
 * bubble over an entry, with a real session and a temporary Git repository behind it. A restore
 * runs asynchronously: it is started from the confirmation or directly, waited for, and then
 * judged by the files in the repository and the notes added to the session. The session is shared
 * by the bubbles of a test, so its status decides whether a restore may be offered or run.
 */
#include "AppModelFixture.h"
#include "ColourChecks.h"

#include "services/git/GitService.h"
#include "support/FakeAgent.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"
#include "theme/Motion.h"
#include "theme/Symbols.h"
#include "views/transcript/TurnView.h"

#include <QAbstractButton>
#include <QLabel>
#include <QRegularExpression>
#include <QEnterEvent>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QToolButton>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// Gives each test a repository with one commit, in which a.txt reads "one", and a session working
// in that repository.
class UserBubbleTest : public AppModelFixture {
protected:
    UserBubbleTest()
    {
        // With animations off, the result of a hover can be checked straight after its event.
        Motion::setEnabled(false);
        repo.write(QStringLiteral("a.txt"), "one\n");
        repo.commitAll(QStringLiteral("start"));
        session = app->createSession(app->addRepository(repo.path()), false, true);
    }
    // The replaced restore steps are static and would carry over into the next test, so they are
    // cleared after each one, whether or not it set them.
    ~UserBubbleTest() override { UserBubble::setRestoreStepsForTesting(std::nullopt); }

    // The bubble gets a pointer to the fixture's context, which in turn holds plain pointers to
    // the session and the model. The context is therefore filled first, and the bubble must not be
    // used after the fixture is gone.
    std::unique_ptr<UserBubble> bubbleFor(std::shared_ptr<UserEntry> entry)
    {
        context.session = session.get();
        context.app = app.get();
        auto bubble = std::make_unique<UserBubble>(std::move(entry), &context);
        // The height depends on how the prompt wraps, so it is asked for at the very width the
        // bubble gets.
        bubble->resize(600, bubble->heightForWidth(600));
        bubble->show();
        return bubble;
    }

    // Comparing the full list with the enabled one tells an action that is shown but greyed out
    // from one that is not offered.
    static QStringList actionLabels(QMenu *menu, bool enabledOnly = false)
    {
        QStringList labels;
        for (const QAction *action : menu->actions())
            if (!enabledOnly || action->isEnabled())
                labels << action->text();
        return labels;
    }

    // Returns the notes in timeline order as pointers into the session's entries, without owning
    // them. The tests call it again after each step, as a restore may have added a note.
    QList<const NoteEntry *> notes() const
    {
        QList<const NoteEntry *> found;
        for (const TimelineEntry &entry : session->entries())
            if (const auto *note = entry.as<NoteEntry>())
                found << note;
        return found;
    }

    // Returns at once if no restore is running, so it must follow a call that has already started
    // one.
    void waitForRestore(const UserBubble &bubble)
    {
        ASSERT_TRUE(waitUntil([&] { return !bubble.isRestoring(); }, quelvar::test::waitCeilingMs));
    }

    TempGitRepo repo;
    std::shared_ptr<ChatSession> session;
    TranscriptContext context;
};

} // namespace

TEST_F(UserBubbleTest, AttachmentRowOnlyWithAttachments)
{
    auto plain = bubbleFor(std::make_shared<UserEntry>(QStringLiteral("fix it")));
    EXPECT_EQ(plain->attachmentRow(), nullptr);
    EXPECT_EQ(plain->promptText(), QStringLiteral("fix it"));

    auto entry = std::make_shared<UserEntry>(QStringLiteral("look"));
    entry->setAttachments({QStringLiteral("/tmp/one.png"), QStringLiteral("/tmp/two.png")});
    auto withImages = bubbleFor(entry);
    ASSERT_NE(withImages->attachmentRow(), nullptr);
    const auto thumbs = withImages->attachmentRow()->findChildren<QAbstractButton *>(QStringLiteral("bubble.attachment"));
    ASSERT_EQ(thumbs.size(), 2);
    // The accessible name is the file's name without its folder, and the thumbnails keep the order
    // of the attachments.
    EXPECT_EQ(thumbs[1]->accessibleName(), QStringLiteral("two.png"));
}

TEST_F(UserBubbleTest, ActionsButtonKeepsItsPlaceAndShowsOnHoverOrFocus)
{
    auto bubble = bubbleFor(std::make_shared<UserEntry>(QStringLiteral("fix it")));
    QToolButton *button = bubble->actionsButton();
    const QRect before = button->geometry();
    // The button counts as visible although its actions are not shown. It keeps its space in the
    // layout all the time, so a hover moves nothing.
    EXPECT_TRUE(button->isVisible());
    EXPECT_FALSE(bubble->actionsShown());
    EXPECT_EQ(button->accessibleName(), QStringLiteral("Turn actions"));

    // The event is sent directly, so the test does not depend on where the real pointer is.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(bubble.get(), &enter);
    EXPECT_TRUE(bubble->actionsShown());
    EXPECT_EQ(button->geometry(), before) << "showing the button moves nothing";
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(bubble.get(), &leave);
    EXPECT_FALSE(bubble->actionsShown());

    bubble->activateWindow();
    button->setFocus(Qt::TabFocusReason);
    // A platform may refuse to activate the window, and then the button gets no focus; the check
    // applies only where it did.
    if (button->hasFocus())
        EXPECT_TRUE(bubble->actionsShown());

    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        ScopedScheme drawnIn(scheme);
        // Both pictures are drawn at 14 pixels and a ratio of 1.0 under the same scheme, so they
        // can differ only in symbol or colour. The button was made before the scheme changed, so
        // its icon must follow the change.
        EXPECT_TRUE(button->icon().pixmap(QSize(14, 14), 1.0).toImage()
                    == Symbols::pixmap(QStringLiteral("ellipsis.circle"), 14, ColorRole::textTertiary, 1.0).toImage())
            << "the symbol is not drawn in the tertiary text colour";
    }
}

TEST_F(UserBubbleTest, RestoreOfferedWithASnapshotAndNotWhileATurnRuns)
{
    auto plain = bubbleFor(std::make_shared<UserEntry>(QStringLiteral("read only")));
    // Built without a parent, so the test has to own the menu itself.
    std::unique_ptr<QMenu> menu(plain->buildMenu(nullptr));
    EXPECT_EQ(actionLabels(menu.get()), QStringList{UserBubble::branchLabel});

    auto entry = std::make_shared<UserEntry>(QStringLiteral("write"));
    // A commit's id serves as a snapshot here, since the menu is only inspected and nothing is
    // restored.
    entry->setSnapshotSHA(repo.head());
    auto bubble = bubbleFor(entry);
    menu.reset(bubble->buildMenu(nullptr));
    EXPECT_EQ(actionLabels(menu.get(), true), (QStringList{UserBubble::branchLabel, UserBubble::restoreLabel}));

    session->setStatus(SessionStatus::running);
    menu.reset(bubble->buildMenu(nullptr));
    // During a turn the restore action stays in the menu but is disabled: the full list has both
    // labels, the enabled one only the branch label.
    EXPECT_EQ(actionLabels(menu.get()), (QStringList{UserBubble::branchLabel, UserBubble::restoreLabel}));
    EXPECT_EQ(actionLabels(menu.get(), true), QStringList{UserBubble::branchLabel});
}

TEST_F(UserBubbleTest, ConfirmationNamesTheFolderAndEscapeCancels)
{
    auto entry = std::make_shared<UserEntry>(QStringLiteral("write"));
    entry->setSnapshotSHA(repo.head());
    auto bubble = bubbleFor(entry);
    // The call returns while the question is still open, which lets the test inspect the box and
    // answer it.
    auto *box = qobject_cast<QMessageBox *>(bubble->confirmRestore());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), UserBubble::restoreTitle);
    EXPECT_TRUE(box->informativeText().startsWith(QStringLiteral("Files in ") + QFileInfo(repo.path()).fileName() +
                                                  QStringLiteral(" go back")));
    QStringList buttons;
    for (QAbstractButton *button : box->buttons())
        buttons << button->text();
    EXPECT_TRUE(buttons.contains(QStringLiteral("Restore Workspace")));
    EXPECT_TRUE(buttons.contains(QStringLiteral("Cancel")));

    // The box may delete itself when it closes. The guarded pointer then turns null, so the wait
    // accepts either a deleted or a hidden box.
    QPointer<QMessageBox> guard(box);
    QTest::keyClick(box, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return guard.isNull() || !guard->isVisible(); }));
    EXPECT_FALSE(bubble->isRestoring());
    // Cancelling leaves no trace in the session, not even a note.
    EXPECT_TRUE(notes().isEmpty());
}

TEST_F(UserBubbleTest, RestoreBringsFilesBackAndNamesBothSnapshots)
{
    // Taken while a.txt still reads "one"; the edit and the new file that follow are what the
    // restore has to undo.
    const QString snapshot = *GitService::snapshotWorkingTree(repo.path());
    repo.write(QStringLiteral("a.txt"), "two\n");
    repo.write(QStringLiteral("new.txt"), "made since\n");
    auto entry = std::make_shared<UserEntry>(QStringLiteral("write"));
    entry->setSnapshotSHA(snapshot);
    auto bubble = bubbleFor(entry);

    auto *box = qobject_cast<QMessageBox *>(bubble->confirmRestore());
    ASSERT_NE(box, nullptr);
    for (QAbstractButton *button : box->buttons())
        if (button->text() == QStringLiteral("Restore Workspace"))
            QTest::mouseClick(button, Qt::LeftButton);
    waitForRestore(*bubble);

    EXPECT_EQ(repo.read(QStringLiteral("a.txt")), QByteArray("one\n"));
    // A file made after the snapshot is removed, not merely left beside the restored ones.
    EXPECT_FALSE(QFileInfo::exists(repo.filePath(QStringLiteral("new.txt"))));
    ASSERT_EQ(notes().size(), 1);
    const QString text = notes().first()->text();
    // The note gives the first eight characters of the snapshot's id.
    EXPECT_TRUE(text.startsWith(QStringLiteral("Workspace restored to before this turn (snapshot ") +
                                snapshot.left(8) + QStringLiteral(").")))
        << text.toStdString();
    // The id of the safety snapshot is made during the restore and cannot be known here, so only
    // its form is checked: eight hexadecimal digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(" The pre-restore state was saved as snapshot [0-9a-f]{8} in case "
                                                  "you change your mind\\.$"))
                    .match(text)
                    .hasMatch())
        << text.toStdString();
    EXPECT_EQ(notes().first()->systemImage(), QStringLiteral("clock.arrow.circlepath"));
}

TEST_F(UserBubbleTest, ARestoreThatWouldTakeIgnoredFilesNamesThem)
{
    const QString snapshot = *GitService::snapshotWorkingTree(repo.path());
    // Where the snapshot has a file, the user now keeps a folder of ignored files.
    repo.remove(QStringLiteral("a.txt"));
    // Ignoring through the repository's own exclude file adds no .gitignore to the working tree,
    // which would be one more change.
    repo.write(QStringLiteral(".git/info/exclude"), ".env\n");
    // The file a.txt has to be gone by now, because the same path cannot be both a file and a
    // folder.
    repo.write(QStringLiteral("a.txt/.env"), "SECRET=mine\n");
    auto entry = std::make_shared<UserEntry>(QStringLiteral("write"));
    entry->setSnapshotSHA(snapshot);
    auto bubble = bubbleFor(entry);

    // Starts the restore directly, without the confirmation.
    bubble->restore();
    waitForRestore(*bubble);
    ASSERT_EQ(notes().size(), 1);
    EXPECT_EQ(notes().first()->text(), QStringLiteral("Couldn't restore the workspace: it would replace files Git "
                                                      "does not track: a.txt/.env. Move them out of the way, then "
                                                      "restore again."));
    // The refusal comes before anything is overwritten, so the ignored file keeps its content.
    EXPECT_EQ(repo.read(QStringLiteral("a.txt/.env")), QByteArray("SECRET=mine\n"));
}

TEST_F(UserBubbleTest, PrunedSnapshotPostsTheFailureOnceAndCanBeTriedAgain)
{
    auto entry = std::make_shared<UserEntry>(QStringLiteral("write"));
    // Has the form of a full commit id, but the repository has no such object, as if Git had
    // pruned it.
    entry->setSnapshotSHA(QStringLiteral("0123456789abcdef0123456789abcdef01234567"));
    auto bubble = bubbleFor(entry);

    bubble->restore();
    // The flag is set before `restore()` returns. The wait that follows relies on this, or it
    // could end before the work began.
    EXPECT_TRUE(bubble->isRestoring());
    waitForRestore(*bubble);
    ASSERT_EQ(notes().size(), 1);
    EXPECT_EQ(notes().first()->text(),
              QStringLiteral("Couldn't restore the workspace — the snapshot may have been pruned by git."));
    EXPECT_EQ(notes().first()->systemImage(), QStringLiteral("exclamationmark.triangle"));
    std::unique_ptr<QMenu> menu(bubble->buildMenu(nullptr));
    // The failure leaves the action enabled, so the user can try again.
    EXPECT_TRUE(actionLabels(menu.get(), true).contains(UserBubble::restoreLabel));

    bubble->restore();
    waitForRestore(*bubble);
    EXPECT_EQ(notes().size(), 1) << "the same note is not repeated";
}

TEST_F(UserBubbleTest, FailedSafetySnapshotChangesNothing)
{
    const QString snapshot = *GitService::snapshotWorkingTree(repo.path());
    repo.write(QStringLiteral("a.txt"), "two\n");
    int restores = 0;
    // The first step stands for the safety snapshot and fails by returning no id. The second
    // counts its calls and would report success, so a restore that ran in spite of the failure
    // would show in the counter.
    UserBubble::setRestoreStepsForTesting(WorkspaceRestoreSteps{
        [](const QString &) { return std::optional<QString>(); },
        [&restores](const QString &, const QString &, const std::optional<QString> &, QStringList *) {
            ++restores;
            return true;
        }});
    auto entry = std::make_shared<UserEntry>(QStringLiteral("write"));
    entry->setSnapshotSHA(snapshot);
    auto bubble = bubbleFor(entry);
    bubble->restore();
    waitForRestore(*bubble);

    // The safety snapshot comes first, and without one the restore step is never reached.
    EXPECT_EQ(restores, 0);
    EXPECT_EQ(repo.read(QStringLiteral("a.txt")), QByteArray("two\n"));
    ASSERT_EQ(notes().size(), 1);
    EXPECT_EQ(notes().first()->text(),
              QStringLiteral("Couldn't restore the workspace — a safety snapshot of the current state could not be "
                             "taken, so nothing was changed."));
    EXPECT_EQ(notes().first()->systemImage(), QStringLiteral("exclamationmark.triangle"));
}

TEST_F(UserBubbleTest, RestoreOutlivesItsBubble)
{
    const QString snapshot = *GitService::snapshotWorkingTree(repo.path());
    repo.write(QStringLiteral("a.txt"), "two\n");
    auto entry = std::make_shared<UserEntry>(QStringLiteral("write"));
    entry->setSnapshotSHA(snapshot);
    auto bubble = bubbleFor(entry);
    bubble->restore();
    // The bubble is destroyed while its restore is under way. It can no longer be asked about
    // progress, so the note in the session signals the end.
    bubble.reset();
    ASSERT_TRUE(waitUntil([&] { return !notes().isEmpty(); }, quelvar::test::waitCeilingMs));
    EXPECT_EQ(repo.read(QStringLiteral("a.txt")), QByteArray("one\n"));
}

TEST_F(UserBubbleTest, BranchFromHereSelectsACopyUpToTheNextPrompt)
{
    // The bubble is built over the same entry object that the session holds, not over a copy with
    // the same text.
    auto first = std::make_shared<UserEntry>(QStringLiteral("first"));
    QList<TimelineEntry> entries{TimelineEntry(first),
                                 TimelineEntry(std::make_shared<AssistantEntry>(QStringLiteral("a1"),
                                                                                QStringLiteral("one"), false)),
                                 TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("second"))),
                                 TimelineEntry(std::make_shared<AssistantEntry>(QStringLiteral("a2"),
                                                                                QStringLiteral("two"), false))};
    session->setEntries(entries);
    auto bubble = bubbleFor(first);
    std::unique_ptr<QMenu> menu(bubble->buildMenu(nullptr));
    // The branch action comes first in the menu.
    menu->actions().first()->trigger();

    const std::shared_ptr<ChatSession> selected = app->selectedSession();
    ASSERT_NE(selected, nullptr);
    ASSERT_NE(selected, session);
    // The first turn's two entries, then the fork's own note.
    ASSERT_EQ(selected->entries().size(), 3);
    EXPECT_EQ(selected->entries()[0].as<UserEntry>()->text(), QStringLiteral("first"));
    EXPECT_EQ(selected->entries()[1].as<AssistantEntry>()->text(), QStringLiteral("one"));
    EXPECT_NE(selected->entries()[2].as<NoteEntry>(), nullptr);
}

// The confirmation is answered after it was asked: a turn that started
// meanwhile (a prompt, typed or from a device; a retry) or a worktree being
// made since takes its button away, and a click that comes anyway rewrites
// nothing under the agent.
TEST_F(UserBubbleTest, ARestoreConfirmedAfterATurnStartedRewritesNothing)
{
    FakeAgent fake;
    const QString key = QStringLiteral("bv-test-key-0123456789");
    const QString agent = FakeAgent::executable();
    const QString snapshot = *GitService::snapshotWorkingTree(repo.path());
    // Written after the snapshot, so a restore that slipped through would turn the text back to
    // "one".
    repo.write(QStringLiteral("a.txt"), "the agent is writing this\n");
    // The scenarios below script the exec engine only, so the session has to use it.
    session->setEngineKind(EngineKind::exec);
    session->setSandbox(SandboxMode::readOnly);
    // Builds a turn that starts and then waits at the named gate. It stays running until the test
    // opens that gate, however long the checks take.
    const auto heldTurn = [](const QString &gate) {
        return QStringLiteral(R"({"exec": [{"out": {"type": "thread.started", "thread_id": "t-1"}}, {"gate": "%1"},
            {"out": {"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}}}]})")
            .arg(gate)
            .toUtf8();
    };
    // This turn gives some output and then fails with exit code 1, which brings the session to the
    // failed state that the retry starts from.
    const QByteArray failedTurn = R"({"exec": [{"out": {"type": "thread.started", "thread_id": "t-1"}},
        {"out": {"type": "item.completed", "item": {"id": "i0", "type": "agent_message", "text": "partial"}}},
        {"out": {"type": "turn.failed", "error": {"message": "boom"}}}], "exitCode": 1})";
    // Each case has a step that makes the session busy and one that frees it again. The functions
    // capture the test's local variables by reference and are called only within this test.
    const struct {
        const char *name;
        std::function<void()> start;
        std::function<void()> end;
    } cases[] = {
        {"a prompt",
         [&] {
             fake.setScenario(heldTurn(QStringLiteral("prompt")));
             EXPECT_TRUE(session->send(QStringLiteral("go on"), {}, key, agent));
         },
         [&] { fake.openGate(QStringLiteral("prompt")); }},
        {"a retry",
         [&] {
             fake.setScenario(failedTurn);
             EXPECT_TRUE(session->send(QStringLiteral("try this"), {}, key, agent));
             // The failed turn has to be over before the retry. This assertion leaves only the
             // lambda, not the test.
             ASSERT_TRUE(waitUntil([&] { return session->status() == SessionStatus::failed; }));
             // The question is still open when the user retries the turn.
             fake.setScenario(heldTurn(QStringLiteral("retry")));
             session->retry(key, agent, ChatSession::ManualRetryMode::keepOutput);
         },
         [&] { fake.openGate(QStringLiteral("retry")); }},
        {"its worktree being made", [&] { session->setWorkspacePreparationInProgress(true); },
         [&] { session->setWorkspacePreparationInProgress(false); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own entry, bubble and question, and the question is opened while the
        // session is idle, so its button starts out enabled.
        auto entry = std::make_shared<UserEntry>(QStringLiteral("write"));
        entry->setSnapshotSHA(snapshot);
        auto bubble = bubbleFor(entry);
        auto *box = qobject_cast<QMessageBox *>(bubble->confirmRestore());
        ASSERT_NE(box, nullptr);
        QAbstractButton *confirm = nullptr;
        for (QAbstractButton *button : box->buttons())
            if (button->text() == QStringLiteral("Restore Workspace"))
                confirm = button;
        ASSERT_NE(confirm, nullptr);
        EXPECT_TRUE(confirm->isEnabled());

        c.start();
        // Checked without waiting: the button must already be disabled when the turn's start
        // returns.
        EXPECT_FALSE(confirm->isEnabled());
        bubble->restore(); // what the button's click does
        EXPECT_FALSE(bubble->isRestoring());
        EXPECT_EQ(repo.read(QStringLiteral("a.txt")), QByteArray("the agent is writing this\n"));
        ASSERT_FALSE(notes().isEmpty());
        // The cases share one session and its notes pile up, so only the last note belongs to the
        // current case.
        EXPECT_TRUE(notes().last()->text().startsWith(QStringLiteral("The workspace was not restored"))) <<
            notes().last()->text().toStdString();

        c.end();
        // The worktree case never sets the running status, so its wait ends at once; what counts
        // there is that the next check allows a restore again.
        ASSERT_TRUE(waitUntil([&] { return session->status() != SessionStatus::running; }));
        EXPECT_TRUE(bubble->restoreAllowed());
        box->close();
    }
    // The fake agent is local to this test and is destroyed before the fixture's session, so the
    // session is shut down while the agent still exists.
    session->shutdown();
}
