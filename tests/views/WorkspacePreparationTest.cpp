#include "ShellFixture.h"

#include "core/DiffParser.h"
#include "services/git/GitDiffLoader.h"
#include "services/git/GitService.h"
#include "services/git/Worktree.h"
#include "support/TempGitRepo.h"
#include "views/changes/ChangesFileList.h"
#include "views/changes/ChangesPanel.h"
#include "views/changes/FileDiffRow.h"
#include "views/chat/ChatView.h"
#include "views/components/WorkspaceNoticeView.h"
#include "views/shell/Controls.h"
#include "views/sheets/DiffContainer.h"
#include "views/sheets/DiffSheets.h"
#include "views/ship/ShipCenter.h"
#include "views/terminal/TerminalPanel.h"
#include "views/terminal/TerminalView.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QMutex>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <functional>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// The folders the screens asked Git about, from any thread.
class FolderLog {
public:
    void add(const QString &folder)
    {
        QMutexLocker lock(&m_lock);
        m_folders << folder;
    }
    QStringList folders() const
    {
        QMutexLocker lock(&m_lock);
        return m_folders;
    }

private:
    mutable QMutex m_lock;
    QStringList m_folders;
};

// An isolated session's four screens of its files, each over its own
// session, opened the moment the session exists, before any Git work of its
// preparation: the changes panel, the ship center, the "/diff" sheet and the
// chat screen's terminal.
struct Screens {
    Screens(const std::shared_ptr<ChatSession> &session, AppModel &app, const std::shared_ptr<FolderLog> &log)
    {
        window.resize(900, 700);
        auto *column = new QVBoxLayout(&window);
        panel = new ChangesPanel(
            session, app, [] {}, nullptr, [log](const QString &folder) {
                log->add(folder);
                return loadGitDiff(folder);
            });
        column->addWidget(panel);
        window.show();

        ShipCenterModel::Services services = ShipCenterModel::Services::live();
        const auto measure = services.readiness;
        services.readiness = [log, measure](const QString &folder) {
            log->add(folder);
            return measure(folder);
        };
        services.commitAll = [log](const QString &folder, const QString &) {
            log->add(QStringLiteral("commit in ") + folder);
            return GitOutcome{false, QStringLiteral("not in this test")};
        };
        ship = new ShipCenter(session.get(), {}, &window, services);
        ship->open();

        diff = new DiffSheet(*session, &window);
        diff->present();

        chat.resize(900, 700);
        auto *chatColumn = new QVBoxLayout(&chat);
        chatView = new ChatView(session, app);
        chatColumn->addWidget(chatView);
        chat.show();
        chatView->set(ChatView::Flag::showTerminal, true);
    }

    TerminalPanel *terminal() const { return chatView->terminal(); }
    // The folder the terminal's shell runs in, when one runs.
    QString shellFolder() const
    {
        TerminalView *view = terminal() ? terminal()->view() : nullptr;
        if (!view)
            return {};
        const pid_t pid = view->terminal().process().pid();
        return QFileInfo(QStringLiteral("/proc/%1/cwd").arg(pid)).canonicalFilePath();
    }

    QWidget window;
    ChangesPanel *panel = nullptr;
    ShipCenter *ship = nullptr;
    DiffSheet *diff = nullptr;
    QWidget chat;
    ChatView *chatView = nullptr;
};

// The utility queue, which runs every screen's loads, runs nothing but the
// `held` jobs, and what the loads handed back to the event loop has been
// delivered: a load of any folder asked for by then has come back.
void drainUtilityQueueBut(int held)
{
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(waitUntil([held] {
            return BlockingWork::utilityQueue()->activeThreadCount() <= held
                && BlockingWork::promptQueue()->activeThreadCount() == 0;
        })) << "the utility queue still runs " << BlockingWork::utilityQueue()->activeThreadCount() << " jobs";
        QCoreApplication::processEvents();
    }
}

class WorkspacePreparationTest : public ShellFixture {
protected:
    ~WorkspacePreparationTest() override
    {
        openGate();
        for (const auto &session : app->sessions())
            waitUntil([&] { return !session->workspacePreparationInProgress(); });
        drainBackgroundWork();
    }

    // Git runs this hook once it has checked a new worktree out: the
    // preparation holds there, as in a repository far slower than the test,
    // until the gate opens (a minute at most). It leaves a mark when it
    // starts holding.
    void holdWorktreesOf(const TempGitRepo &repo) const
    {
        const QString hook = repo.path() + QStringLiteral("/.git/hooks/post-checkout");
        QDir().mkpath(QFileInfo(hook).absolutePath());
        QFile file(hook);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("#!/bin/sh\n: > '%1'\ni=0\nwhile [ ! -e '%2' ] && [ $i -lt 1200 ]; do sleep 0.05; "
                                  "i=$((i+1)); done\n")
                       .arg(holding(), gate())
                       .toUtf8());
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString gate() const { return gates.filePath(QStringLiteral("go")); }
    QString holding() const { return gates.filePath(QStringLiteral("holding")); }
    void openGate() const
    {
        QFile file(gate());
        file.open(QIODevice::WriteOnly);
    }

    // Nothing of the checkout is listed, measured or offered; no Git action.
    static void expectNothingOfTheCheckout(Screens &s, const ChatSession &session, const QString &checkout,
                                           const FolderLog &log, ChangesPanel::Content content)
    {
        EXPECT_EQ(s.panel->content(), content);
        EXPECT_TRUE(s.panel->diffLoader().files().empty());
        EXPECT_TRUE(s.panel->fileList()->rows().isEmpty());
        EXPECT_FALSE(s.panel->commitButton()->isVisible());
        EXPECT_FALSE(s.panel->refreshButton()->isVisible());
        EXPECT_FALSE(s.panel->revealButton()->isVisible());
        EXPECT_FALSE(s.panel->workspaceNoticeText().isEmpty());

        // A row's Revert and the Commit button, pressed anyway: they say why
        // nothing happens, and ask nothing.
        FileDiff edit;
        edit.path = QStringLiteral("a.txt");
        s.panel->requestRevert(edit);
        ASSERT_NE(s.panel->openDialog(), nullptr);
        EXPECT_EQ(s.panel->openDialog()->text(), QStringLiteral("Nothing was reverted"));
        s.panel->openCommitSheet();
        EXPECT_EQ(s.panel->commitSheet(), nullptr);
        ASSERT_NE(s.panel->openDialog(), nullptr);
        EXPECT_EQ(s.panel->openDialog()->text(), QStringLiteral("Nothing was committed"));
        s.panel->openDialog()->close();

        ShipCenterModel &ship = s.ship->model();
        EXPECT_TRUE(ship.workspaceNotice().has_value());
        EXPECT_EQ(ship.readiness(), std::nullopt);
        EXPECT_EQ(ship.enablement(), ShipRules::Enablement{});
        ship.setCommitMessage(QStringLiteral("take it all"));
        ship.runCommit();
        ship.runPush();
        EXPECT_FALSE(ship.isWorking());
        const auto *page = s.ship->findChild<QWidget *>(QStringLiteral("ship-center.workspace"));
        ASSERT_NE(page, nullptr);
        EXPECT_TRUE(page->isVisible());

        EXPECT_EQ(s.diff->container()->body(), DiffContainer::Body::notice);
        EXPECT_FALSE(s.diff->container()->noticeText().isEmpty());

        // The terminal runs no shell, in the checkout or anywhere, and says
        // why in the shell's place.
        ASSERT_NE(s.terminal(), nullptr);
        EXPECT_EQ(s.terminal()->view(), nullptr) << "a shell runs in " << s.shellFolder().toStdString();
        EXPECT_TRUE(s.terminal()->noticeView()->isVisible());
        EXPECT_EQ(s.terminal()->noticeView()->text(), s.panel->workspaceNoticeText());
        EXPECT_TRUE(s.terminal()->shellFolder().isEmpty());

        EXPECT_TRUE(session.workspaceState() != ChatSession::WorkspaceState::ready);
        EXPECT_NE(session.branch(), std::optional<QString>(QStringLiteral("main")))
            << "the checkout's branch is not the session's";
        EXPECT_EQ(session.changedFileCount(), 0) << "nor is its edit";
        for (const QString &folder : log.folders())
            EXPECT_FALSE(folder.contains(checkout)) << folder.toStdString();
    }

    QTemporaryDir gates;
    std::shared_ptr<FolderLog> log = std::make_shared<FolderLog>();
    // The terminal's login shell, with a home of its own: no start-up file
    // of the machine's runs.
    QTemporaryDir shellHome;
    ScopedEnv homeEnv{"HOME", shellHome.path().toLocal8Bit()};
    ScopedEnv shellEnv{"SHELL", QByteArray("/bin/bash")};
};

} // namespace

// A new isolated session's changes panel, ship center and diff, opened at
// once while Git is still making its worktree in a slow repository: they say
// so and hold nothing of the user's checkout (whose edit stays), then load
// the worktree by themselves once it is there.
TEST_F(WorkspacePreparationTest, WhileItsWorktreeIsMadeASessionShowsNothingOfTheCheckout)
{
    TempGitRepo repo;
    repo.write(QStringLiteral("a.txt"), "one\n");
    repo.commitAll(QStringLiteral("start"));
    repo.write(QStringLiteral("a.txt"), "the user's own edit\n");
    holdWorktreesOf(repo);

    auto session = app->createSession(app->addRepository(repo.path()), true, true);
    Screens screens(session, *app, log);
    ASSERT_TRUE(session->workspacePreparationInProgress());
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(holding()); })) << "Git reached the hook";
    // Every load the screens asked for has come back; only the held
    // preparation still runs.
    drainUtilityQueueBut(1);
    ASSERT_TRUE(session->workspacePreparationInProgress()) << "the hook holds the preparation";
    expectNothingOfTheCheckout(screens, *session, repo.path(), *log, ChangesPanel::Content::preparing);
    EXPECT_TRUE(screens.ship->model().workspaceNotice()->preparing);
    // One notice, drawn by the one view on every screen: the spinner, the
    // title and the detail.
    const WorkspaceNoticeView *notices[] = {screens.panel->workspaceNoticeView(), screens.ship->workspaceNotice(),
                                            screens.diff->container()->noticeView(), screens.terminal()->noticeView()};
    for (const WorkspaceNoticeView *notice : notices) {
        EXPECT_TRUE(notice->isVisible());
        EXPECT_TRUE(notice->indicator()->isVisible());
        EXPECT_EQ(notice->text(), WorkspaceNotice::of(*session)->title + u'\n' + WorkspaceNotice::of(*session)->detail);
    }

    openGate();
    ASSERT_TRUE(waitUntil([&] { return !session->workspacePreparationInProgress(); }));
    ASSERT_TRUE(session->worktreePath());
    const QString worktree = *session->worktreePath();
    // Each screen reloads by itself, from the worktree.
    ASSERT_TRUE(waitUntil([&] { return screens.panel->content() == ChangesPanel::Content::empty; }));
    ASSERT_TRUE(waitUntil([&] { return screens.ship->model().readiness().has_value(); }));
    ASSERT_TRUE(waitUntil([&] { return screens.diff->container()->body() == DiffContainer::Body::empty; }));
    ASSERT_TRUE(waitUntil([&] { return screens.shellFolder() == QDir(worktree).canonicalPath(); }))
        << "the terminal's shell runs in " << screens.shellFolder().toStdString();
    EXPECT_FALSE(screens.terminal()->noticeView()->isVisible());
    EXPECT_EQ(screens.terminal()->folderLabel()->text(), QDir(worktree).dirName());
    EXPECT_TRUE(screens.panel->refreshButton()->isVisible());
    EXPECT_TRUE(log->folders().contains(worktree));
    for (const QString &folder : log->folders())
        EXPECT_FALSE(folder.contains(repo.path())) << folder.toStdString();

    // The agent's edit in the worktree is what the screens show.
    QFile edit(worktree + QStringLiteral("/a.txt"));
    ASSERT_TRUE(edit.open(QIODevice::WriteOnly));
    edit.write("the agent's edit\n");
    edit.close();
    screens.panel->reload();
    ASSERT_TRUE(waitUntil([&] { return screens.panel->content() == ChangesPanel::Content::list; }));
    ASSERT_NE(screens.panel->rowFor(QStringLiteral("a.txt")), nullptr);
    EXPECT_TRUE(screens.panel->commitButton()->isVisible());

    EXPECT_EQ(repo.read(QStringLiteral("a.txt")), QByteArray("the user's own edit\n"));
}

// A worktree that could not be made, or one that is gone: the screens say so
// and never show the checkout in its place; the guided session does not wait
// for ever. A session allowed to fall back works in the checkout, as its note
// says, and its screens show that.
TEST_F(WorkspacePreparationTest, AWorktreeThatFailedOrWentShowsItsStateNotTheCheckout)
{
    struct Case {
        const char *name;
        bool allowFallback;
        // Makes the worktree fail (before Git runs), or takes it away after.
        std::function<void(const TempGitRepo &, ChatSession &)> before;
        std::function<void(ChatSession &)> after;
        ChangesPanel::Content content;
    };
    const auto occupyFolder = [](const TempGitRepo &repo, ChatSession &session) {
        // Git refuses to make a worktree where a folder already holds files.
        const QString folder = GitService::managedWorktreePath(repo.path(), session.id());
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile file(folder + QStringLiteral("/in-the-way"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    };
    const auto removeWorktree = [](ChatSession &session) {
        ASSERT_TRUE(session.worktreePath());
        ASSERT_TRUE(QDir(*session.worktreePath()).removeRecursively());
    };
    const Case cases[] = {
        {"guided, not made", false, occupyFolder, {}, ChangesPanel::Content::unavailable},
        {"made, then gone", true, {}, removeWorktree, ChangesPanel::Content::unavailable},
        {"not made, falls back", true, occupyFolder, {}, ChangesPanel::Content::list},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempGitRepo repo;
        repo.write(QStringLiteral("a.txt"), "one\n");
        repo.commitAll(QStringLiteral("start"));
        repo.write(QStringLiteral("a.txt"), "the user's own edit\n");
        auto session = app->createSession(app->addRepository(repo.path()), true, c.allowFallback);
        if (c.before)
            c.before(repo, *session);
        ASSERT_TRUE(waitUntil([&] { return !session->workspacePreparationInProgress(); }));
        if (c.after)
            c.after(*session);
        log = std::make_shared<FolderLog>();
        Screens screens(session, *app, log);
        ASSERT_TRUE(waitUntil([&] { return screens.panel->content() != ChangesPanel::Content::loading; }));
        if (c.content == ChangesPanel::Content::unavailable) {
            // Every load the screens asked for has come back.
            drainBackgroundWork();
            expectNothingOfTheCheckout(screens, *session, repo.path(), *log, c.content);
            EXPECT_FALSE(screens.ship->model().workspaceNotice()->preparing);
        } else {
            EXPECT_EQ(screens.panel->content(), c.content);
            EXPECT_NE(screens.panel->rowFor(QStringLiteral("a.txt")), nullptr);
            EXPECT_EQ(session->workspaceState(), ChatSession::WorkspaceState::ready);
            EXPECT_TRUE(waitUntil([&] { return screens.shellFolder() == QDir(repo.path()).canonicalPath(); }))
                << "the session works in its checkout, and so does its terminal";
        }
        EXPECT_EQ(repo.read(QStringLiteral("a.txt")), QByteArray("the user's own edit\n"));
        app->deleteSession(session);
        drainBackgroundWork();
    }
}

// A worktree removed after the changes panel listed its files: Revert and
// Commit, pressed on that list, say why nothing happens, and the panel shows
// that the worktree is missing in place of the list.
TEST_F(WorkspacePreparationTest, RevertAndCommitAnswerWhenTheWorktreeWentUnderTheList)
{
    struct Case {
        const char *name;
        std::function<void(ChangesPanel &)> press;
        const char *alert;
    };
    const Case cases[] = {
        {"revert", [](ChangesPanel &panel) { panel.rowFor(QStringLiteral("a.txt"))->revertButton()->click(); },
         "Nothing was reverted"},
        {"commit", [](ChangesPanel &panel) { panel.commitButton()->click(); }, "Nothing was committed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempGitRepo repo;
        repo.write(QStringLiteral("a.txt"), "one\n");
        repo.commitAll(QStringLiteral("start"));
        auto session = app->createSession(app->addRepository(repo.path()), true, true);
        ASSERT_TRUE(waitUntil([&] { return !session->workspacePreparationInProgress(); }));
        ASSERT_TRUE(session->worktreePath());
        QFile edit(*session->worktreePath() + QStringLiteral("/a.txt"));
        ASSERT_TRUE(edit.open(QIODevice::WriteOnly));
        edit.write("the agent's edit\n");
        edit.close();

        QWidget window;
        window.resize(900, 700);
        auto *column = new QVBoxLayout(&window);
        auto *panel = new ChangesPanel(session, *app, [] {});
        column->addWidget(panel);
        window.show();
        ASSERT_TRUE(waitUntil([&] { return panel->rowFor(QStringLiteral("a.txt")) != nullptr; }));

        ASSERT_TRUE(QDir(*session->worktreePath()).removeRecursively());
        c.press(*panel);
        ASSERT_NE(panel->openDialog(), nullptr) << "the press is answered";
        EXPECT_EQ(panel->openDialog()->text(), QString::fromLatin1(c.alert));
        EXPECT_EQ(panel->openDialog()->informativeText(), QStringLiteral("This session\u2019s worktree is missing"));
        EXPECT_EQ(panel->commitSheet(), nullptr);
        EXPECT_TRUE(waitUntil([&] { return panel->content() == ChangesPanel::Content::unavailable; }));
        EXPECT_TRUE(panel->workspaceNoticeView()->isVisible());
        EXPECT_TRUE(panel->workspaceNoticeText().contains(QStringLiteral("is gone or was left unfinished")))
            << panel->workspaceNoticeText().toStdString();
        EXPECT_TRUE(panel->fileList()->rows().isEmpty());
        EXPECT_FALSE(panel->commitButton()->isVisible());
        EXPECT_EQ(panel->gitJobsRunning(), 0);
        panel->openDialog()->close();
        app->deleteSession(session);
        drainBackgroundWork();
    }
}

// The notice of a guided session whose worktree could not be made names
// Retry Safe Setup while the guide shows it, on every screen, and sends the
// user to a new session once the guide has ended (Ship Center, or its
// dismiss button) or shows another session.
TEST_F(WorkspacePreparationTest, TheFailedNoticeNamesRetryOnlyWhileTheGuideOffersIt)
{
    TempGitRepo repo;
    repo.writeHook(QStringLiteral("post-checkout"), "#!/bin/sh\nexit 1\n");
    app->setFirstRunGuideActive(true);
    auto session = app->newFirstRunSession(app->addRepository(repo.path()));
    ASSERT_TRUE(waitUntil([&] { return !session->workspacePreparationInProgress(); }, 30000));
    ASSERT_EQ(session->workspaceState(), ChatSession::WorkspaceState::failed);
    Screens screens(session, *app, log);
    const WorkspaceNoticeView *notices[] = {screens.panel->workspaceNoticeView(), screens.ship->workspaceNotice(),
                                            screens.diff->container()->noticeView(), screens.terminal()->noticeView()};
    const QString retry = QStringLiteral("choose Retry Safe Setup in the guide");
    const QString restart = QStringLiteral("To go on, start a new session.");
    const struct Step {
        const char *name;
        std::function<void()> apply;
        bool offersRetry;
    } steps[] = {
        {"the guide shows the session", [] {}, true},
        {"the guide shows another session", [&] { app->setFirstRunGuideSessionID(QUuid::createUuid()); }, false},
        {"the guide shows it again", [&] { app->setFirstRunGuideSessionID(session->id()); }, true},
        {"Ship Center ended the guide", [&] { app->completeFirstRunGuide(); }, false},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.apply();
        for (const WorkspaceNoticeView *notice : notices) {
            EXPECT_TRUE(notice->isVisible());
            EXPECT_EQ(notice->text().contains(retry), step.offersRetry) << notice->text().toStdString();
            EXPECT_EQ(notice->text().endsWith(restart), !step.offersRetry) << notice->text().toStdString();
        }
    }
}
