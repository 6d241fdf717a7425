#include "ShellFixture.h"

#include "ColourChecks.h"
#include "ShadowWatch.h"

#include "core/TimelineEntries.h"
#include "services/git/Worktree.h"
#include "state/ChatSession.h"
#include "support/TempGitRepo.h"
#include "views/shell/InAppNotifications.h"
#include "views/onboarding/FirstRunGuideState.h"
#include "views/onboarding/FirstRunGuideView.h"
#include "views/shell/ChatDetailView.h"
#include "views/shell/Controls.h"

#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

using namespace quelvar;

namespace {

// A turn that holds until the gate "finish" opens.
const QByteArray heldTurn = R"({"exec": [
    {"out": {"type": "thread.started", "thread_id": "t-1"}},
    {"out": {"type": "turn.started"}},
    {"gate": "finish"},
    {"out": {"type": "item.completed", "item": {"id": "i0", "type": "agent_message", "text": "done"}}},
    {"out": {"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}}}
]})";
const QByteArray failedTurn = R"({"exec": [
    {"out": {"type": "thread.started", "thread_id": "t-1"}},
    {"out": {"type": "item.completed", "item": {"id": "i0", "type": "agent_message", "text": "partial output"}}},
    {"out": {"type": "turn.failed", "error": {"message": "boom"}}}
]})";

class FirstRunGuideTest : public test::ShellFixture {
protected:
    FirstRunGuideTest()
    {
        app->setFirstRunGuideActive(true);
        view = std::make_unique<MainView>(context());
        view->resize(1100, 720);
        view->show();
    }
    ~FirstRunGuideTest() override { view.reset(); }

    FirstRunGuideView *guide() const { return view->guide(); }
    QPushButton *primary() const { return guide()->primaryButton(); }
    std::shared_ptr<ChatSession> pinned() const { return guide()->state().pinnedSession(); }
    bool waitTitle(const QString &title, int ms = 30000)
    {
        return test::waitUntil([&] { return guide() && guide()->title() == title; }, ms);
    }
    // The pinned session's worktree is ready.
    bool waitWorktree()
    {
        return test::waitUntil(
            [&] {
                const auto s = pinned();
                return s && !s->workspacePreparationInProgress() && s->worktreePath().has_value();
            },
            quelvar::test::waitCeilingMs);
    }

    std::unique_ptr<MainView> view;
};

} // namespace

TEST_F(FirstRunGuideTest, WalksFromARepositoryThroughTheFirstTaskToShipping)
{
    ASSERT_TRUE(guide());
    EXPECT_EQ(guide()->title(), QStringLiteral("Start with a repository"));
    EXPECT_EQ(primary()->text(), QStringLiteral("Choose Repository"));
    EXPECT_TRUE(primary()->isEnabled());

    // Choosing a folder pins a guided session and sends nothing.
    test::TempGitRepo git;
    picker->answer = git.path();
    QTest::mouseClick(primary(), Qt::LeftButton);
    ASSERT_TRUE(pinned());
    EXPECT_EQ(app->firstRunGuideSessionID(), pinned()->id());
    if (pinned()->workspacePreparationInProgress()) {
        EXPECT_EQ(guide()->title(), QStringLiteral("Try one small, useful task"));
        EXPECT_EQ(guide()->detail(),
                  QStringLiteral("Preparing a separate worktree so your existing changes stay untouched."));
        EXPECT_EQ(primary()->text(), QStringLiteral("Run First Task"));
        EXPECT_FALSE(primary()->isEnabled());
    }
    ASSERT_TRUE(waitWorktree());
    EXPECT_TRUE(fake.runs().isEmpty());
    EXPECT_TRUE(primary()->isEnabled());
    EXPECT_EQ(guide()->detail(), QStringLiteral("Quelvar will make a small README improvement in an isolated "
                                                "worktree and verify the diff."));

    // Run First Task: the guided session is selected and gets exactly the
    // guided prompt; the card shows the work.
    fake.setScenario(heldTurn);
    app->setSelectedSessionID(std::nullopt);
    QTest::mouseClick(primary(), Qt::LeftButton);
    EXPECT_EQ(app->selectedSessionID(), pinned()->id());
    ASSERT_TRUE(waitTitle(QStringLiteral("Quelvar is working")));
    EXPECT_FALSE(primary()->isVisibleTo(guide()));
    EXPECT_TRUE(guide()->progress()->isVisibleTo(guide()));
    ASSERT_TRUE(fake.waitForRuns(1));
    fake.openGate(QStringLiteral("finish"));
    ASSERT_TRUE(
        test::waitUntil([&] { return pinned()->status() == SessionStatus::idle; }, quelvar::test::waitCeilingMs));
    ASSERT_EQ(fake.runs().size(), 1);
    EXPECT_EQ(fake.runs().first().stdinText, FirstRunGuideState::guidedPrompt);
    EXPECT_EQ(fake.runs().first().cwd, *pinned()->worktreePath());

    // A changed file in the worktree: review.
    const QString worktree = *pinned()->worktreePath();
    QFile readme(worktree + QStringLiteral("/README.md"));
    ASSERT_TRUE(readme.open(QIODevice::Append));
    readme.write("\nA clearer line.\n");
    readme.close();
    pinned()->refreshRepoMeta();
    ASSERT_TRUE(waitTitle(QStringLiteral("Review the result")));
    EXPECT_EQ(primary()->text(), QStringLiteral("Review Changes"));

    // Review Changes selects the session, whose page exists when the post
    // arrives.
    app->setSelectedSessionID(std::nullopt);
    std::optional<QUuid> pageAtPost;
    QList<QUuid> changesPosts;
    QObject receiver;
    QObject::connect(&InAppNotifications::center(), &InAppNotifications::openGuidedChanges, &receiver,
                     [&](const QUuid &id) {
                         changesPosts << id;
                         pageAtPost = view->detail()->shownSessionID();
                     });
    QTest::mouseClick(primary(), Qt::LeftButton);
    EXPECT_EQ(changesPosts, QList<QUuid>{pinned()->id()});
    EXPECT_EQ(pageAtPost, pinned()->id());
    EXPECT_EQ(app->selectedSessionID(), pinned()->id());

    // No change left: ship.
    ASSERT_EQ(QProcess::execute(QStringLiteral("git"), {QStringLiteral("-C"), worktree, QStringLiteral("checkout"),
                                                       QStringLiteral("--"), QStringLiteral("README.md")}),
              0);
    pinned()->refreshRepoMeta();
    ASSERT_TRUE(waitTitle(QStringLiteral("Your result is ready to ship")));
    QSignalSpy ship(&InAppNotifications::center(), &InAppNotifications::openGuidedShipCenter);
    const QUuid pinnedID = pinned()->id();
    QTest::mouseClick(primary(), Qt::LeftButton);
    ASSERT_EQ(ship.size(), 1);
    EXPECT_EQ(ship.first().first().value<QUuid>(), pinnedID);

    // The session's chat screen opens the ship center, which completes the
    // guide and removes the card.
    EXPECT_FALSE(app->firstRunGuideActive());
    EXPECT_FALSE(view->guide());
}

TEST_F(FirstRunGuideTest, AFolderThatIsNoRepositoryAsksForAnotherSafeSetup)
{
    const QString folder = newFolder(QStringLiteral("not-yet-a-repo"));
    picker->answer = folder;
    QTest::mouseClick(primary(), Qt::LeftButton);
    ASSERT_TRUE(pinned());
    ASSERT_TRUE(waitTitle(QStringLiteral("The safe workspace needs another try")));
    EXPECT_EQ(primary()->text(), QStringLiteral("Retry Safe Setup"));
    EXPECT_FALSE(pinned()->worktreePath().has_value()) << "never falls back to the checkout";

    // Once the folder is a repository the retry makes the worktree.
    auto git = [&](const QStringList &args) {
        return QProcess::execute(QStringLiteral("git"), QStringList{QStringLiteral("-C"), folder} + args);
    };
    QFile readme(folder + QStringLiteral("/README.md"));
    ASSERT_TRUE(readme.open(QIODevice::WriteOnly));
    readme.write("# Project\n");
    readme.close();
    ASSERT_EQ(git({QStringLiteral("init"), QStringLiteral("-q")}), 0);
    ASSERT_EQ(git({QStringLiteral("add"), QStringLiteral("-A")}), 0);
    ASSERT_EQ(git({QStringLiteral("commit"), QStringLiteral("-qm"), QStringLiteral("first")}), 0);
    QTest::mouseClick(primary(), Qt::LeftButton);
    ASSERT_TRUE(waitWorktree());
    EXPECT_EQ(guide()->title(), QStringLiteral("Try one small, useful task"));
    EXPECT_TRUE(fake.runs().isEmpty());
}

// "git worktree add" that fails after Git made the folder and the branch (a
// failing post-checkout hook): the card says what it says for any failed
// add, never Git's words, after the first failure and after each failed
// retry; once the hook is fixed the retry makes the worktree.
TEST_F(FirstRunGuideTest, AFailedAddAndAFailedRetryShowTheSafeWorkspaceCard)
{
    test::TempGitRepo git;
    git.writeHook(QStringLiteral("post-checkout"), "#!/bin/sh\necho 'the hook says no' >&2\nexit 1\n");
    picker->answer = git.path();
    QTest::mouseClick(primary(), Qt::LeftButton);
    ASSERT_TRUE(pinned());
    const QString title = QStringLiteral("The safe workspace needs another try");
    const QString detail =
        QStringLiteral("Quelvar did not touch your checkout. Retry the isolated setup when the repository is ready.");
    for (const char *attempt : {"the first add", "a retry", "another retry"}) {
        SCOPED_TRACE(attempt);
        if (QByteArray(attempt) != "the first add") {
            QTest::mouseClick(primary(), Qt::LeftButton);
            EXPECT_TRUE(pinned()->workspacePreparationInProgress()) << "the press started no retry";
        }
        ASSERT_TRUE(test::waitUntil([&] { return !pinned()->workspacePreparationInProgress(); },
                                    quelvar::test::waitCeilingMs))
            << "the add never ended";
        EXPECT_EQ(guide()->title(), title);
        EXPECT_EQ(guide()->detail(), detail);
        EXPECT_EQ(primary()->text(), QStringLiteral("Retry Safe Setup"));
        EXPECT_TRUE(primary()->isEnabled());
    }

    git.remove(QStringLiteral(".git/hooks/post-checkout"));
    QTest::mouseClick(primary(), Qt::LeftButton);
    ASSERT_TRUE(waitWorktree()) << guide()->detail().toStdString();
    EXPECT_EQ(guide()->title(), QStringLiteral("Try one small, useful task"));
    EXPECT_TRUE(fake.runs().isEmpty());
}

// The guide shows over any chat of the window; its Retry Safe Setup,
// pressed while another chat shows, takes the user to the guided chat,
// where the retry's answer lands.
TEST_F(FirstRunGuideTest, RetrySafeSetupOverAnotherChatShowsTheGuidedChatWithItsAnswer)
{
    test::TempGitRepo git;
    git.writeHook(QStringLiteral("post-checkout"), "#!/bin/sh\necho 'the hook says no' >&2\nexit 1\n");
    picker->answer = git.path();
    QTest::mouseClick(primary(), Qt::LeftButton);
    ASSERT_TRUE(pinned());
    ASSERT_TRUE(test::waitUntil([&] { return !pinned()->workspacePreparationInProgress(); },
                                quelvar::test::waitCeilingMs))
        << "the add never ended";
    // What the failed add left holds a file of the user's now: the retry
    // keeps it and says so.
    git.remove(QStringLiteral(".git/hooks/post-checkout"));
    const QString planned = GitService::managedWorktreePath(git.path(), pinned()->id());
    {
        QFile mine(planned + QStringLiteral("/notes.txt"));
        ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
        mine.write("mine\n");
    }
    // A copy: making the session rewrites the list it comes from.
    const Repository repository = app->repositories().constFirst();
    const auto other = app->createSession(repository, false, true);
    ASSERT_EQ(view->detail()->shownSessionID(), std::optional<QUuid>(other->id()));
    ASSERT_EQ(primary()->text(), QStringLiteral("Retry Safe Setup"));

    QTest::mouseClick(primary(), Qt::LeftButton);
    EXPECT_EQ(view->detail()->shownSessionID(), std::optional<QUuid>(pinned()->id()))
        << "the retry's answer shows in a chat that is not on screen";
    ASSERT_TRUE(test::waitUntil([&] { return !pinned()->workspacePreparationInProgress(); },
                                quelvar::test::waitCeilingMs))
        << "the retry never ended";
    const NoteEntry *said = pinned()->entries().isEmpty() ? nullptr : pinned()->entries().back().as<NoteEntry>();
    ASSERT_TRUE(said) << "the retry said nothing";
    EXPECT_TRUE(said->text().startsWith(QStringLiteral("Quelvar kept the folder"))) << said->text().toStdString();
    EXPECT_EQ(view->detail()->shownSessionID(), std::optional<QUuid>(pinned()->id()));
}

TEST_F(FirstRunGuideTest, AFailedTaskIsRetriedKeepingItsOutput)
{
    // Without a pinned session the first press makes one for the first
    // listed repository (not the selected session's) and sends nothing
    // until its worktree is ready.
    const Repository other = addFolder(QStringLiteral("selected-elsewhere"));
    test::TempGitRepo git;
    app->addRepository(git.path());
    app->createSession(other, false, true);
    app->setFirstRunGuideSessionID(std::nullopt);
    const Repository first = app->repositories().first();
    EXPECT_EQ(guide()->title(), QStringLiteral("Try one small, useful task"));
    QTest::mouseClick(primary(), Qt::LeftButton);
    ASSERT_TRUE(pinned());
    EXPECT_EQ(pinned()->repo().id, first.id);
    EXPECT_EQ(app->selectedSessionID(), pinned()->id());
    ASSERT_TRUE(waitWorktree());
    EXPECT_TRUE(fake.runs().isEmpty());

    fake.setScenario(failedTurn);
    QTest::mouseClick(primary(), Qt::LeftButton);
    ASSERT_TRUE(waitTitle(QStringLiteral("The first task needs another try")));
    EXPECT_EQ(guide()->detail(),
              QStringLiteral("The failure is preserved. Retry when the model or connection is ready."));
    EXPECT_EQ(primary()->text(), QStringLiteral("Retry Task"));
    const QString failedTranscript = pinned()->selectableTranscript();
    EXPECT_TRUE(failedTranscript.contains(QStringLiteral("partial output")));

    fake.setScenario(QByteArray("{}"));
    QTest::mouseClick(primary(), Qt::LeftButton);
    ASSERT_TRUE(fake.waitForRuns(2));
    ASSERT_TRUE(
        test::waitUntil([&] { return pinned()->status() == SessionStatus::idle; }, quelvar::test::waitCeilingMs));
    EXPECT_TRUE(pinned()->selectableTranscript().contains(QStringLiteral("partial output")));
    EXPECT_EQ(fake.runs().last().stdinText, FirstRunGuideState::guidedPrompt);
}

TEST_F(FirstRunGuideTest, FirstTaskNeedsAKeyAndTheAgent)
{
    addFolder(QStringLiteral("alpha"));
    ASSERT_TRUE(guide());
    EXPECT_EQ(guide()->title(), QStringLiteral("Try one small, useful task"));
    EXPECT_TRUE(primary()->isEnabled());

    setAgentReady(false);
    EXPECT_FALSE(primary()->isEnabled()) << "no agent";
    setAgentReady(true);
    EXPECT_TRUE(primary()->isEnabled());

    test::ScopedEnv noKey(AppModel::apiKeyVariable, std::nullopt);
    app->signOut();
    EXPECT_FALSE(primary()->isEnabled()) << "no key";
    // Pressed anyway, it sends nothing.
    primary()->setEnabled(true);
    QTest::mouseClick(primary(), Qt::LeftButton);
    EXPECT_TRUE(fake.runs().isEmpty());
    // The press made the guided session, whose Git reads must end before
    // the environment changes back under them.
    drainBackgroundWork();
}

TEST_F(FirstRunGuideTest, DismissRemovesTheCardAndUnpins)
{
    const Repository repo = addFolder(QStringLiteral("alpha"));
    app->setFirstRunGuideSessionID(app->createSession(repo, false, true)->id());
    const int sessions = app->sessions().size();
    ASSERT_TRUE(guide());
    EXPECT_EQ(guide()->dismissButton()->toolTip(), QStringLiteral("Dismiss guide"));
    QTest::mouseClick(guide()->dismissButton(), Qt::LeftButton);
    EXPECT_FALSE(view->guide());
    EXPECT_FALSE(app->firstRunGuideActive());
    EXPECT_EQ(app->firstRunGuideSessionID(), std::nullopt);
    EXPECT_EQ(app->sessions().size(), sessions) << "the session stays";
}

// The card hangs 10 under the top of the detail column, 18 in from its
// sides, on a soft black shadow; the pane below starts right under the card,
// and the shadow falls on it.
TEST_F(FirstRunGuideTest, TheCardHangsTenUnderTheToolbarAndCastsItsShadowOnThePane)
{
    const test::ScopedScheme drawn(ColorScheme::light);
    ASSERT_TRUE(guide());
    QCoreApplication::processEvents();
    test::ShadowWatch watch;
    const auto shadows = watch.paintedBy(guide());
    ASSERT_EQ(shadows.size(), 1u);
    const QRectF card = shadows[0].shape;
    EXPECT_EQ(card.left(), 18);
    EXPECT_EQ(guide()->width() - card.right(), 18);
    EXPECT_EQ(card.top(), 10);
    EXPECT_EQ(card.bottom(), guide()->height()) << "nothing under the card";
    EXPECT_EQ(shadows[0].color.rgb(), QColor(Qt::black).rgb());
    EXPECT_NEAR(shadows[0].color.alphaF(), 0.08, 0.003);
    EXPECT_EQ(shadows[0].radius, 10);
    EXPECT_EQ(shadows[0].offsetY, 4);

    auto *detail = view->findChild<ChatDetailView *>();
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->y(), guide()->geometry().bottom() + 1);
    // On the pane, just under the card's middle, darker than beside the card.
    QWidget *column = guide()->parentWidget();
    const QImage image = column->grab().toImage();
    const int y = guide()->geometry().bottom() + 4;
    const QColor under = image.pixelColor(guide()->x() + qRound(card.center().x()), y);
    const QColor beside = image.pixelColor(2, y);
    EXPECT_GE(beside.red() - under.red(), 4)
        << "under " << under.name().toStdString() << ", beside " << beside.name().toStdString();
}
