// A new user's first hour, driven through the real main window as a user
// would (key presses and clicks only), against the real agent's pinned
// release with a scripted model server that is also the gateway (see
// support/RealAgentFixture.h). Each step checks what the window shows and
// what reached the model server and the repository.

#include "AppModelFixture.h"

#include "core/BlockingWork.h"
#include "services/Keychain.h"
#include "services/agent/CodexConfig.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "support/FakeModelServer.h"
#include "support/RealAgentFixture.h"
#include "support/ScopedEnv.h"
#include "support/Wait.h"
#include "theme/Motion.h"
#include "views/shell/MainWindow.h"
#include "views/changes/ChangesPanel.h"
#include "views/chat/composer/CompletionMenus.h"
#include "views/chat/composer/ComposerStack.h"
#include "views/chat/composer/MentionController.h"
#include "views/changes/CommentViews.h"
#include "views/changes/CommitSheet.h"
#include "views/changes/DiffHunkView.h"
#include "views/changes/DiffTextView.h"
#include "views/changes/FileDiffRow.h"
#include "views/changes/ReviewTextField.h"
#include "views/components/ProseView.h"
#include "views/onboarding/FirstRunGuideView.h"
#include "views/onboarding/OnboardingView.h"
#include "views/shell/MainView.h"
#include "views/shell/RootView.h"
#include "views/shell/SidebarListModel.h"
#include "views/shell/SidebarView.h"
#include "views/transcript/ConversationView.h"
#include "views/transcript/ApprovalRow.h"
#include "views/transcript/CommandRow.h"
#include "views/transcript/DisclosureHeader.h"
#include "views/transcript/FileChangeRow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QFileInfo>
#include <QAction>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <iostream>

namespace quelvar {
namespace {

using test::FakeModelServer;
using test::waitUntil;

// Typed into the key field in step 1, then expected unchanged in the Authorization header and in
// the keychain.
const QString kKey = QStringLiteral("bv-first-hour-key");
// The catalog of SetUp() pairs this ID with the display name below; step 1 picks the entry by name
// and then expects this ID as the selected model.
const QString kModelID = QLatin1String(AppModel::fallbackModelID);
const QString kModelName = QStringLiteral("First Hour Coder");

// The gateway's key check: a one-token request for the model "auto".
bool isKeyCheck(const FakeModelServer::Request &request)
{
    // Both fields must match, so a prompt that just says "ping" to another model still counts as a
    // turn. A missing field reads as an empty string and gives false.
    return request.json.value(QStringLiteral("model")).toString() == QLatin1String("auto") &&
           request.json.value(QStringLiteral("input")).toString() == QLatin1String("ping");
}

// Every text the window shows now, one per line, for failure messages.
QString shownTexts(const QWidget *window)
{
    QStringList lines;
    for (const QWidget *w : window->findChildren<QWidget *>()) {
        // A widget inside a closed panel or hidden screen is left out, since isVisible() is false
        // when an ancestor is hidden. Text that is scrolled away or covered by another widget
        // still counts as shown.
        if (!w->isVisible())
            continue;
        // Text stays empty for other kinds of widget, so what a line edit holds or a view paints
        // for its rows does not appear in the result.
        QString text;
        if (const auto *label = qobject_cast<const QLabel *>(w))
            text = label->text();
        else if (const auto *button = qobject_cast<const QAbstractButton *>(w))
            text = button->text();
        else if (const auto *prose = qobject_cast<const ProseView *>(w))
            text = prose->plainText();
        else if (const auto *edit = qobject_cast<const QPlainTextEdit *>(w))
            text = edit->toPlainText();
        // A composer holding "Hi" gives "[composer.input] Hi", and a widget without an object name
        // gives "[] Hi". Both values go through one arg() call, so a "%1" inside the shown text is
        // not replaced in turn.
        if (!text.trimmed().isEmpty())
            lines.append(QStringLiteral("[%1] %2").arg(w->objectName(), text.trimmed()));
    }
    return lines.join(u'\n');
}

// Owns one run of the application at a time: launch() builds the model and its window, quit()
// takes them down, and a test may call the two again to restart over the same home and repository.
// The model server outlives a restart, so its recorded requests span both runs.
class RealAgentFirstHour : public test::RealAgentFixture {
protected:
    void SetUp() override
    {
        RealAgentFixture::SetUp();
        // Returning here leaves app and window null and the settings below untouched. TearDown()
        // tests the same two conditions, so it undoes just what was done.
        if (ranOutside() || IsSkipped())
            return;
        // This and the next two calls change state of the whole process, not of this fixture, so
        // TearDown() has to set them again for the tests that follow.
        Motion::setEnabled(false);
        Keychain::resetCacheForTesting();
        CodexConfig::setResourceFolder(QStringLiteral(QUELVAR_TEST_SOURCE_DIR "/src/app/resources"));
        // The patch of step 5 uses these three lines as its context and removed line, so the two
        // texts must change together. Committing the file makes that patch a change to a tracked
        // file.
        m_repo.write(QStringLiteral("notes.md"), "# Notes\n\nFirst line.\n");
        m_repo.commitAll(QStringLiteral("Add notes"));
        // Two entries give the picker of step 1 a real choice.
        m_model.setCatalog(QJsonArray{
            QJsonObject{{QStringLiteral("id"), kModelID}, {QStringLiteral("display_name"), kModelName}},
            QJsonObject{{QStringLiteral("id"), QStringLiteral("acme/other-model")},
                        {QStringLiteral("display_name"), QStringLiteral("Other Model")}},
        });
        // Registered once, before the launch. It looks up the reply member anew for each request,
        // so a step changes the model's script by assigning that member.
        m_model.setHandler([this](const FakeModelServer::Request &request) {
            // Answered ahead of the script, so a step's reply function need not handle the key
            // check.
            if (isKeyCheck(request))
                return FakeModelServer::Reply::text(QStringLiteral("ok"));
            // An empty reply function means that no step has set a script yet; calling it would
            // throw, so a fixed greeting stands in.
            return reply ? reply(request) : FakeModelServer::Reply::text(QStringLiteral("Hello from the fake model."));
        });
        // Comes last because the application may turn to the repository settings, the catalog and
        // the handler as soon as it starts.
        launch();
    }

    void TearDown() override
    {
        if (!ranOutside() && !IsSkipped()) {
            // The picture needs the live window, so it is taken before quit() destroys it. The
            // null check covers a failure that came while no window existed.
            if (HasFailure() && window)
                saveFailure();
            // The application ends before the shared settings are put back, so it does not see
            // them change while it still runs.
            quit();
            CodexConfig::setResourceFolder(QString());
            Keychain::resetCacheForTesting();
            Motion::setEnabled(true);
        }
        RealAgentFixture::TearDown();
    }

    // Starts the application over the scratch home, as its executable does:
    // its model with the standard session storage, then the main window.
    void launch()
    {
        AppModelPorts ports;
        // The empty functions in this group keep migration, monitoring, exit marking and telemetry
        // out of the run.
        ports.runMigration = [] {};
        ports.startReliabilityMonitor = [] {};
        ports.markCleanExit = [] {};
        ports.setTelemetryEnabled = [](bool) {};
        // The quit hook runs when the application's event loop ends; the
        // test has no such loop and runs it where the loop would end.
        ports.onTermination = [this](std::function<void()> handler) { onQuit.push_back(std::move(handler)); };
        // Both launches use the same storage, which is how the second one in step 7 can find the
        // session made by the first.
        ports.storage = SessionStorage::standard();
        // The restart's resume counts however long the loaded agent takes.
        ports.appServerResumeTimeout = test::waitCeilingMs / 1000.0;
        // The fixture keeps its own share of the picker, so a test can set the answer after the
        // model has taken the port.
        ports.folderPicker = picker;
        // After a restart the old handlers belong to a model that is gone. They are cleared before
        // the new model is built, because it may register its own while being constructed.
        onQuit.clear();
        app = std::make_unique<AppModel>(std::move(ports));
        AppModel::Services services;
        // The two functions below capture the path by value because they can be called after
        // launch() has returned.
        const QString release = agent();
        // Both ways of finding an agent give this one path, so an agent installed on the machine
        // is not picked up instead.
        services.bundledCodexCandidates = [release] { return QStringList{release}; };
        services.locateCodex = [release](const std::optional<QString> &) { return std::optional<QString>(release); };
        app->setServices(services);
        app->startRuntimeAndCatalog();
        // The window takes a reference to the model, so the model must exist first and be
        // destroyed last.
        window = std::make_unique<MainWindow>(*app, nullptr);
        window->show();
        // Focus and shortcuts depend on the active window, so the launch allows up to 2000 ms for
        // this window to become it before going on.
        QApplication::setActiveWindow(window.get());
        waitUntil([&] { return window->isActiveWindow(); }, 2000);
        QCoreApplication::processEvents();
    }

    // Ends every agent, then the window and the model.
    void quit()
    {
        // Step 7 calls quit() and TearDown() calls it again. With app already null the loop is
        // skipped, and resetting an empty pointer does nothing.
        if (app) {
            for (const auto &session : app->sessions())
                session->shutdown();
        }
        // The window goes first because it refers to the model.
        window.reset();
        app.reset();
        drain();
    }

    // Lets background work and the events it leaves behind run out, so that nothing of the old
    // application is still under way when a new one starts or the fixture ends.
    static void drain()
    {
        // One round may not be enough: finished work can post an event, whose handler can start
        // more work or call deleteLater(). Four rounds follow such a chain a few links deep.
        for (int i = 0; i < 4; ++i) {
            BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs);
            BlockingWork::promptQueue()->waitForDone(quelvar::test::waitCeilingMs);
            QCoreApplication::processEvents();
            // Outside a running event loop, processEvents() does not carry out deleteLater(), so
            // those deletions are delivered here explicitly.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    // The window's picture beside the test binary, and what it shows.
    void saveFailure()
    {
        const QString folder = QStringLiteral(QUELVAR_TEST_BINARY_DIR "/test-output");
        QDir().mkpath(folder);
        // The step is part of the name, so failures in different steps keep separate pictures,
        // while a repeat in the same step overwrites the earlier one.
        const QString file = folder + QStringLiteral("/RealAgentFirstHour-%1.png").arg(step);
        // grab() renders the widget itself, so other windows lying over it do not spoil the
        // picture.
        window->grab().toImage().save(file);
        std::cout << "failed at step \"" << step.toStdString() << "\"; the window is saved as " << file.toStdString()
                  << "\nthe window shows:\n"
                  << shownTexts(window.get()).toStdString() << std::endl;
    }

    // Streamed into assertions, whose message is built just when they fail, so walking all the
    // widgets costs nothing on a passing check. It needs a live window.
    std::string screen() const { return ("the window shows:\n" + shownTexts(window.get())).toStdString(); }

    template<typename T>
    T *find(const QString &name) const
    {
        // Several widgets may carry the same object name, for instance in hidden pages; the first
        // visible one is returned, or null when there is none.
        for (T *w : window->findChildren<T *>(name)) {
            if (w->isVisible())
                return w;
        }
        return nullptr;
    }
    // Asked of the current window on each call, because a restart replaces the window and
    // everything in it.
    MainView *mainView() const { return window->root().mainView(); }
    // The cast gives null when another screen is up, which lets step 1 use it to check that
    // onboarding is shown.
    OnboardingView *onboarding() const { return qobject_cast<OnboardingView *>(window->root().screen()); }
    QPlainTextEdit *composer() const { return find<QPlainTextEdit>(QStringLiteral("composer.input")); }
    ConversationView *conversation() const
    {
        for (ConversationView *c : window->findChildren<ConversationView *>()) {
            if (c->isVisible())
                return c;
        }
        return nullptr;
    }
    // The model requests of the agent (the key check left out).
    QList<FakeModelServer::Request> turns() const
    {
        // The order of arrival is kept, so the size taken before an action is also the index of
        // the first request that follows it. One prompt can cause several requests: a tool call
        // and the report of its result make two.
        QList<FakeModelServer::Request> found;
        for (const FakeModelServer::Request &r : m_model.modelRequests()) {
            if (!isKeyCheck(r))
                found.append(r);
        }
        return found;
    }
    template<typename T>
    QList<T *> shown() const
    {
        // An empty list means that nothing of the type is visible, so callers test for that before
        // they take first() or last().
        QList<T *> found;
        for (T *w : window->findChildren<T *>()) {
            if (w->isVisible())
                found.append(w);
        }
        return found;
    }
    // Types a prompt into the composer and sends it with Return.
    void sendPrompt(const QString &text)
    {
        // A fatal assertion leaves just the function it stands in, and needs it to return void. A
        // missing composer therefore ends sendPrompt(), and the test itself goes on to its next
        // check.
        QPlainTextEdit *input = composer();
        ASSERT_NE(input, nullptr) << screen();
        input->setFocus();
        QTest::keyClicks(input, text);
        QTest::keyClick(input, Qt::Key_Return);
    }
    // Until the indicator of the running turn went away.
    bool waitTurnShownEnded()
    {
        // Without a visible conversation the wait goes on rather than succeeding. No indicator is
        // also what an idle conversation has, so the steps first wait for the reply's text and
        // then call this.
        return waitUntil([&] { return conversation() && !conversation()->indicator(); }, test::waitCeilingMs);
    }
    // Whether a visible text of the window contains `text`.
    bool shows(const QString &text) const { return shownTexts(window.get()).contains(text); }

    // Takes the key variable out of the environment for as long as the fixture lives. As a member
    // it is in place before SetUp() launches the application, so a key set on the machine cannot
    // replace the one typed in onboarding.
    test::ScopedEnv noKey{AppModel::apiKeyVariable, std::nullopt};
    std::shared_ptr<test::ScriptedFolderPicker> picker = std::make_shared<test::ScriptedFolderPicker>();
    // The script of the current step, read by the handler from SetUp(). It is assigned before the
    // prompt that needs it is sent.
    std::function<FakeModelServer::Reply(const FakeModelServer::Request &)> reply;
    // What the current model registered to run at its end; step 7 calls these by hand.
    std::vector<std::function<void()>> onQuit;
    // Declared before the window so that, with members destroyed in reverse order, the window
    // still goes first if quit() did not run.
    std::unique_ptr<AppModel> app;
    std::unique_ptr<MainWindow> window;
    // Names the failure picture, so each step sets it before its first check.
    QString step = QStringLiteral("launch");
};

// One long test, because each step builds on what the one before left: the stored key, the
// session, the changed files and finally the commit.
TEST_F(RealAgentFirstHour, OnboardingToAReviewedCommitAndBackAfterARestart)
{
    // Stands before the first use of the window, which is null when SetUp() returned early.
    REAL_AGENT_INSIDE_ONLY();

    // 1. Onboarding: the key is verified against the gateway, a model is
    // chosen from its catalog, and "Start using Quelvar" leads to the main
    // screen.
    step = QStringLiteral("1-onboarding");
    ASSERT_NE(onboarding(), nullptr) << screen();
    OnboardingView &board = *onboarding();
    board.keyField()->setFocus();
    QTest::keyClicks(board.keyField(), kKey);
    ASSERT_TRUE(board.continueButton()->isEnabled()) << screen();
    QTest::mouseClick(board.continueButton(), Qt::LeftButton);
    // The catalog arrives in the background, so the card alone is not enough: the picker must also
    // have entries to choose from.
    ASSERT_TRUE(waitUntil([&] { return board.modelCard()->isVisible() && board.modelPicker()->count() > 0; },
                          test::waitCeilingMs))
        << screen();
    ASSERT_FALSE(m_model.modelRequests().isEmpty());
    // Reads modelRequests() and not turns(), because turns() leaves out the key check looked for
    // here.
    EXPECT_EQ(m_model.modelRequests().first().header("Authorization"), "Bearer " + kKey.toUtf8());
    EXPECT_EQ(Keychain::readValue(QLatin1String(Keychain::apiKeyAccount)).value_or(QString()), kKey);
    // Matches on a part of the entry, so an entry may show more than the display name. The result
    // is -1 when nothing matches, which the next assertion catches.
    const int chosen = board.modelPicker()->findText(kModelName, Qt::MatchContains);
    ASSERT_GE(chosen, 0) << screen();
    board.modelPicker()->setFocus();
    // Moves one entry per key press, as a user would: from index 1 to a chosen index 0 takes a
    // single Up.
    while (board.modelPicker()->currentIndex() != chosen) {
        const int before = board.modelPicker()->currentIndex();
        QTest::keyClick(board.modelPicker(), board.modelPicker()->currentIndex() < chosen ? Qt::Key_Down : Qt::Key_Up);
        // A key press that moves nothing would make the loop endless, so it fails the test
        // instead.
        ASSERT_NE(board.modelPicker()->currentIndex(), before) << screen();
    }
    ASSERT_EQ(board.startButton()->text(), QStringLiteral("Start using Quelvar"));
    ASSERT_TRUE(board.startButton()->isEnabled()) << screen();
    QTest::mouseClick(board.startButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return mainView() && mainView()->isVisible(); })) << screen();
    EXPECT_EQ(app->selectedModelID(), kModelID);
    ASSERT_TRUE(waitUntil([&] { return mainView()->guide() && mainView()->guide()->isVisible(); }))
        << "the first-run guide shows; " << screen();

    // 2. The repository through the folder dialog; "New Session" selects a
    // new session in the sidebar.
    step = QStringLiteral("2-new-session");
    // Resolves symbolic links, so the path given to the application is the repository's real one.
    const QString repoPath = QDir(m_repo.path()).canonicalPath();
    // Set before the click, because the picker is asked during it: the count is checked right
    // after, without a wait.
    picker->answer = repoPath;
    auto *sidebar = mainView()->findChild<SidebarView *>();
    ASSERT_NE(sidebar, nullptr);
    QTest::mouseClick(sidebar->newSessionButton(), Qt::LeftButton);
    EXPECT_EQ(picker->asked, 1);
    ASSERT_TRUE(waitUntil([&] { return composer() != nullptr; })) << screen();
    ASSERT_EQ(app->sessions().size(), 1);
    // Kept by value, since step 7 uses it to recognise the session after this model is destroyed.
    const QUuid sessionID = app->sessions().first()->id();
    ASSERT_TRUE(waitUntil([&] {
        return sidebar->listView()->currentIndex().row() == sidebar->listModel()->rowOfSession(sessionID);
    })) << "the new session's row is the current one; "
        << screen();
    EXPECT_TRUE(shows(QStringLiteral("repo"))) << screen();
    // Wait for the agent to be ready before typing.
    ASSERT_TRUE(waitUntil([&] { return app->runtimeStatus() == AppModel::RuntimeStatus::ready; }, test::waitCeilingMs))
        << screen();

    // 3. A prompt with a file mention and a command; Return sends it, the
    // reply streams in and the indicator goes at the end.
    step = QStringLiteral("3-first-prompt");
    reply = [](const FakeModelServer::Request &) {
        return FakeModelServer::Reply::text(QStringLiteral("The notes have one line, and it reads well."));
    };
    QPlainTextEdit *input = composer();
    input->setFocus();
    // The command is typed in part, so the Return that follows completes it and leaves the prompt
    // in the field instead of sending it. The check on the text below confirms that.
    QTest::keyClicks(input, QStringLiteral("/revi"));
    QTest::keyClick(input, Qt::Key_Return);
    const QString command = input->toPlainText();
    ASSERT_TRUE(command.startsWith(QStringLiteral("Review my current working-tree changes."))) << screen();
    // Puts the cursor behind the whole inserted text, however many lines it has, so the mention is
    // appended and does not split the command.
    QTest::keyClick(input, Qt::Key_End, Qt::ControlModifier);
    // The repository's files arrive in the background, as a user waits a
    // moment before typing an "@".
    auto *stack = find<ComposerStack>(QStringLiteral("composer-stack"));
    ASSERT_NE(stack, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !stack->mention().files().isEmpty(); })) << "the file list never came";
    QTest::keyClicks(input, QStringLiteral(" Also look at @note"));
    // What Return does depends on this menu. While it is open the key picks the file, so pressing
    // it too early would send the unfinished "@note".
    ASSERT_TRUE(waitUntil([&] { return stack->mentionMenu().isVisible(); })) << screen();
    QTest::keyClick(input, Qt::Key_Return);
    ASSERT_TRUE(input->toPlainText().contains(QStringLiteral("notes.md"))) << screen();
    // The menu has closed with the choice, so this second Return sends the prompt.
    QTest::keyClick(input, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !turns().isEmpty(); }, test::waitCeilingMs)) << screen();
    const QString sent = turns().first().lastInputText();
    EXPECT_TRUE(sent.contains(QStringLiteral("Review my current working-tree changes."))) << sent.toStdString();
    EXPECT_TRUE(sent.contains(QStringLiteral("notes.md"))) << sent.toStdString();
    EXPECT_EQ(input->toPlainText(), QString());
    ASSERT_TRUE(waitUntil([&] { return shows(QStringLiteral("The notes have one line, and it reads well.")); },
                          test::waitCeilingMs))
        << screen();
    ASSERT_TRUE(waitTurnShownEnded()) << screen();

    // 4. The model asks to run a command that writes a file; the approval
    // row appears, Approve runs it, the command row shows its output and no
    // failure.
    step = QStringLiteral("4-approval");
    // Two requests make up this turn. The prompt itself is answered with a command to run; once
    // the agent reports the command's output, the last input has the type tested here and the
    // closing text ends the turn.
    reply = [](const FakeModelServer::Request &request) {
        if (request.lastInputType() == QLatin1String("function_call_output"))
            return FakeModelServer::Reply::text(QStringLiteral("The command wrote out.txt."));
        // The doubled backslash reaches the shell as \n, which printf turns into the newline
        // expected in the file. The echo runs just when the write succeeded, and its word is what
        // the command row must show.
        return FakeModelServer::Reply::shellCommand(QStringLiteral("printf 'made by the agent\\n' > out.txt && echo wrote-it"),
                                                    QStringLiteral("call_write_1"), true,
                                                    QStringLiteral("May I write out.txt?"));
    };
    const int turnsBefore = turns().size();
    sendPrompt(QStringLiteral("Write out.txt."));
    ASSERT_TRUE(waitUntil([&] { return !shown<ApprovalRow>().isEmpty(); }, test::waitCeilingMs)) << screen();
    ApprovalRow *approval = shown<ApprovalRow>().first();
    QPushButton *approve = nullptr;
    for (QPushButton *b : approval->buttons()) {
        if (b->text() == QLatin1String("Approve"))
            approve = b;
    }
    ASSERT_NE(approve, nullptr) << screen();
    ASSERT_TRUE(approve->isEnabled());
    EXPECT_FALSE(QFileInfo::exists(m_repo.filePath(QStringLiteral("out.txt")))) << "nothing runs before the approval";
    QTest::mouseClick(approve, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return shows(QStringLiteral("The command wrote out.txt.")); }, test::waitCeilingMs))
        << screen();
    ASSERT_TRUE(waitTurnShownEnded()) << screen();
    EXPECT_EQ(m_repo.read(QStringLiteral("out.txt")), QByteArray("made by the agent\n"));
    ASSERT_FALSE(shown<CommandRow>().isEmpty()) << screen();
    CommandRow *commandRow = shown<CommandRow>().last();
    // Its header opens it.
    auto *commandHeader = commandRow->findChild<DisclosureHeader *>();
    ASSERT_NE(commandHeader, nullptr);
    QTest::mouseClick(commandHeader, Qt::LeftButton, {}, QPoint(20, commandHeader->height() / 2));
    // The output appears after the header was clicked, not within the click, so it is waited for.
    ASSERT_TRUE(waitUntil([&] { return !commandRow->shownOutput().isEmpty(); })) << screen();
    EXPECT_TRUE(commandRow->commandLineText().contains(QStringLiteral("out.txt"))) << screen();
    EXPECT_TRUE(commandRow->shownOutput().contains(QStringLiteral("wrote-it"))) << commandRow->shownOutput().toStdString();
    EXPECT_EQ(commandRow->statusMark(), QString()) << "neither running nor failed";
    // The turn needs at least two more requests, the prompt and the command's result. With 1
    // before, 3 passes as greater than 2, while 2 would mean that the result never went back.
    EXPECT_GT(turns().size(), turnsBefore + 1);
    EXPECT_EQ(turns().last().lastInputType(), QStringLiteral("function_call_output"));

    // 5. The model applies a patch; the file-change row names the file, the
    // changes panel shows its diff, and a line comment goes back to the
    // model as the review prompt.
    step = QStringLiteral("5-patch-and-review");
    // The order of the tests matters. The patch result and the later review prompt are recognised
    // first, and whatever is left, here "Improve the notes.", gets the patch. A review prompt
    // answered with the patch again would not apply, because its removed line is gone by then.
    reply = [](const FakeModelServer::Request &request) {
        if (request.lastInputType() == QLatin1String("custom_tool_call_output"))
            return FakeModelServer::Reply::text(QStringLiteral("Patched the notes."));
        if (request.lastInputText().contains(QStringLiteral("review feedback")))
            return FakeModelServer::Reply::text(QStringLiteral("I will address the comment."));
        // In the patch a leading space marks a line that stays, so the " \n" in the middle is the
        // blank second line of the file.
        return FakeModelServer::Reply::patch(QStringLiteral(
            "*** Begin Patch\n*** Update File: notes.md\n@@\n # Notes\n \n-First line.\n+First line, improved.\n*** End Patch\n"));
    };
    sendPrompt(QStringLiteral("Improve the notes."));
    ASSERT_TRUE(waitUntil([&] { return shows(QStringLiteral("Patched the notes.")); }, test::waitCeilingMs)) << screen();
    ASSERT_TRUE(waitTurnShownEnded()) << screen();
    EXPECT_EQ(m_repo.read(QStringLiteral("notes.md")), QByteArray("# Notes\n\nFirst line, improved.\n"));
    ASSERT_FALSE(shown<FileChangeRow>().isEmpty()) << screen();
    EXPECT_EQ(shown<FileChangeRow>().last()->header(), QStringLiteral("Edited 1 file"));
    QStringList changedPaths;
    for (const auto &[name, folder] : shown<FileChangeRow>().last()->pathLines())
        changedPaths << name + u' ' + folder;
    EXPECT_TRUE(changedPaths.join(u'\n').contains(QStringLiteral("notes.md"))) << changedPaths.join(u'\n').toStdString();

    auto *changesButton = find<QToolButton>(QStringLiteral("toolbar.changes"));
    ASSERT_NE(changesButton, nullptr) << screen();
    QTest::mouseClick(changesButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !shown<ChangesPanel>().isEmpty(); })) << screen();
    ChangesPanel *panel = shown<ChangesPanel>().first();
    // The panel can be visible before its files are read, so the row is waited for separately.
    ASSERT_TRUE(waitUntil([&] { return panel->rowFor(QStringLiteral("notes.md")) != nullptr; }, test::waitCeilingMs))
        << screen();
    EXPECT_TRUE(panel->rowFor(QStringLiteral("out.txt")) != nullptr) << "the command's file is a change too";
    FileDiffRow *row = panel->rowFor(QStringLiteral("notes.md"));
    // The button toggles, so clicking it on a row that is already open would close it.
    if (!row->isExpanded())
        QTest::mouseClick(row->disclosureButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return row->hunkView() && row->hunkView()->isVisible(); })) << screen();
    DiffHunkView *hunk = row->hunkView();
    DiffTextView *text = hunk->textView();
    // Stays -1 when the line is not found. The diff table keeps the leading "+" in its text, so
    // the comparison includes it.
    int line = -1;
    for (int i = 0; i < text->table().lineCount(); ++i) {
        if (text->table().line(i).text == QLatin1String("+First line, improved."))
            line = i;
    }
    ASSERT_GE(line, 0) << screen();
    {
        // Turns a column of the found line into a point of the window: 1 pixel right of the
        // column's left edge and halfway down the line.
        const auto at = [&](int column) {
            const QPointF p = text->pointOf(text->table().lineStart(line) + column);
            return text->mapTo(window.get(), QPoint(int(p.x()) + 1, int(p.y()) + text->lineHeight() / 2));
        };
        const int length = text->table().lineLength(line) - 1;
        // The list lays the grown row out on its next turn of the event loop;
        // until then the line is not where a pointer would find it.
        ASSERT_TRUE(waitUntil([&] {
            // These are the very points used for the press and release below. childAt() returns
            // the innermost widget there, so getting the text view means that it is laid out and
            // nothing covers it.
            return window->childAt(at(0) - QPoint(1, 0)) == text && window->childAt(at(length) + QPoint(2, 0)) == text;
        })) << screen();
        // Taking 1 off undoes the pixel added by at(), so the drag starts on the left edge of
        // column 0. Adding 2 ends it 3 pixels beyond the last column, so the whole line is
        // selected.
        const QPoint from = at(0) - QPoint(1, 0);
        const QPoint to = at(length) + QPoint(2, 0);
        // Sent to the native window rather than to the text view, so Qt finds the widget under the
        // pointer itself, as with a real mouse.
        QTest::mousePress(window->windowHandle(), Qt::LeftButton, {}, from);
        QTest::mouseMove(window->windowHandle(), to);
        QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, to);
    }
    ASSERT_TRUE(hunk->selection()) << screen();
    ASSERT_NE(hunk->commentPill(), nullptr) << screen();
    QTest::mouseClick(hunk->commentPill(), Qt::LeftButton);
    ASSERT_NE(hunk->composer(), nullptr) << screen();
    QTest::keyClicks(hunk->composer()->field(), QStringLiteral("Say what improved."));
    QTest::keyClick(hunk->composer()->field(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return panel->feedbackArea()->isVisible(); })) << screen();
    EXPECT_EQ(panel->commentCountText(), QStringLiteral("1 review comment"));
    ASSERT_TRUE(panel->sendButton()->isEnabled());
    // Counted before the click, because the request can arrive at any time after it.
    const int beforeReview = turns().size();
    QTest::mouseClick(panel->sendButton(), Qt::LeftButton);
    // The panel covers the transcript; its close button shows it again.
    QTest::mouseClick(panel->closeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !panel->isVisible(); })) << screen();
    ASSERT_TRUE(waitUntil([&] { return shows(QStringLiteral("I will address the comment.")); }, test::waitCeilingMs))
        << screen();
    ASSERT_TRUE(waitTurnShownEnded()) << screen();
    ASSERT_GT(turns().size(), beforeReview);
    // With 5 turns before the click, index 5 is the first one after it. The assertion above makes
    // sure that it exists.
    const QString review = turns().at(beforeReview).lastInputText();
    EXPECT_TRUE(review.contains(QStringLiteral("### notes.md"))) << review.toStdString();
    EXPECT_TRUE(review.contains(QStringLiteral("Selected: `+First line, improved.`"))) << review.toStdString();
    EXPECT_TRUE(review.contains(QStringLiteral("Comment: Say what improved."))) << review.toStdString();

    // 6. A commit from the changes panel's commit sheet.
    step = QStringLiteral("6-commit");
    QTest::mouseClick(changesButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !shown<ChangesPanel>().isEmpty(); })) << screen();
    // Looked up again, since the panel was closed in between and the one shown now need not be the
    // same object.
    panel = shown<ChangesPanel>().first();
    // Commit acts on the files the panel lists: it waits for them.
    ASSERT_TRUE(waitUntil([&] { return panel->commitButton()->isVisible() && panel->commitButton()->isEnabled(); },
                          test::waitCeilingMs))
        << screen();
    QTest::mouseClick(panel->commitButton(), Qt::LeftButton);
    CommitSheet *sheet = panel->commitSheet();
    ASSERT_NE(sheet, nullptr) << screen();
    QTest::keyClicks(sheet->messageField(), QStringLiteral("Improve the notes"));
    QTest::keyClick(sheet->messageField(), Qt::Key_Return);
    // Git runs anew on each poll. Until the commit lands, the newest subject is still "Add notes"
    // from SetUp().
    ASSERT_TRUE(waitUntil(
        [&] {
            return m_repo.git({QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%s")}).trimmed() ==
                   QLatin1String("Improve the notes");
        },
        test::waitCeilingMs))
        << screen();
    // An empty status shows that both changes went in: a forgotten out.txt would still be listed
    // as untracked.
    EXPECT_TRUE(m_repo.git({QStringLiteral("status"), QStringLiteral("--porcelain")}).trimmed().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return panel->content() == ChangesPanel::Content::empty; }, test::waitCeilingMs))
        << screen();

    // 7. Ctrl+Q, a new start over the same home: the session is listed with
    // its whole transcript, and a follow-up resumes the same thread.
    step = QStringLiteral("7-restart");
    QStringList replies;
    for (ProseView *prose : shown<ProseView>())
        replies.append(prose->plainText());
    // The test has no application loop for the quit to end, so it notes that the action fired and
    // performs the shutdown itself below.
    bool quitAsked = false;
    QAction *quitAction = nullptr;
    for (QAction *a : window->findChildren<QAction *>()) {
        if (a->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_Q))
            quitAction = a;
    }
    ASSERT_NE(quitAction, nullptr);
    // Connected before the key press. The lambda refers to a local variable, which is still alive
    // when quit() destroys the window with its action.
    QObject::connect(quitAction, &QAction::triggered, [&quitAsked] { quitAsked = true; });
    QApplication::setActiveWindow(window.get());
    // Keys go to the focused widget, as from a keyboard. With nothing focused the window takes
    // them, and the shortcut is found either way.
    QWidget *focused = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
    QTest::keyClick(focused, Qt::Key_Q, Qt::ControlModifier);
    QCoreApplication::processEvents();
    ASSERT_TRUE(quitAsked) << screen();
    // Run while the model still exists, as at a real exit; quit() then destroys it, and launch()
    // clears the list.
    for (const auto &handler : onQuit)
        handler();
    quit();
    // Empties the cache between the two runs, so the new application has to read the key from
    // where it was stored, as a new process would.
    Keychain::resetCacheForTesting();
    launch();
    step = QStringLiteral("7-after-restart");
    ASSERT_NE(mainView(), nullptr) << "no onboarding the second time; " << screen();
    // The old sidebar went with the old window, as did the other widgets found so far, so it is
    // fetched again before use.
    sidebar = mainView()->findChild<SidebarView *>();
    ASSERT_EQ(app->sessions().size(), 1) << screen();
    // A session the user has seen to its end is not in the inbox: the
    // filter's "All" lists it.
    if (sidebar->listModel()->rowOfSession(sessionID) < 0) {
        QAction *all = nullptr;
        for (QAction *a : sidebar->filterButton()->menu()->actions()) {
            if (a->text() == QLatin1String("All"))
                all = a;
        }
        ASSERT_NE(all, nullptr);
        all->trigger();
    }
    ASSERT_TRUE(waitUntil([&] { return sidebar->listModel()->rowOfSession(sessionID) >= 0; })) << screen();
    // The session may already be open after the restart; the click is needed just when no composer
    // is visible.
    if (!composer()) {
        // Click the session's row.
        const QModelIndex row = sidebar->listModel()->index(sidebar->listModel()->rowOfSession(sessionID), 0);
        // The click goes to the viewport because visualRect() gives viewport coordinates.
        QTest::mouseClick(sidebar->listView()->viewport(), Qt::LeftButton, {},
                          sidebar->listView()->visualRect(row).center());
    }
    ASSERT_TRUE(waitUntil([&] { return composer() != nullptr; })) << screen();
    // Uses a check that does not stop the test, so one missing reply does not hide whether the
    // others came back.
    for (const QString &earlier : {QStringLiteral("The notes have one line, and it reads well."),
                                   QStringLiteral("The command wrote out.txt."), QStringLiteral("Patched the notes."),
                                   QStringLiteral("I will address the comment.")})
        EXPECT_TRUE(waitUntil([&] { return shows(earlier); })) << earlier.toStdString() << "\n" << screen();
    reply = [](const FakeModelServer::Request &) { return FakeModelServer::Reply::text(QStringLiteral("Welcome back.")); };
    ASSERT_TRUE(waitUntil([&] { return app->runtimeStatus() == AppModel::RuntimeStatus::ready; }, test::waitCeilingMs));
    // The server kept the requests of the first run, so the follow-up is found by index here too.
    const int beforeFollowUp = turns().size();
    sendPrompt(QStringLiteral("Anything else?"));
    ASSERT_TRUE(waitUntil([&] { return shows(QStringLiteral("Welcome back.")); }, test::waitCeilingMs)) << screen();
    ASSERT_GT(turns().size(), beforeFollowUp);
    // Takes the whole input and not just its last text. A new thread would carry "Anything else?"
    // alone, so the prompt from step 4 beside it proves that the old one was resumed.
    const QJsonArray history = turns().at(beforeFollowUp).input();
    const QString all = QString::fromUtf8(QJsonDocument(history).toJson());
    EXPECT_TRUE(all.contains(QStringLiteral("Write out.txt."))) << "the earlier turns are resumed";
    EXPECT_TRUE(all.contains(QStringLiteral("Anything else?")));
}

} // namespace
} // namespace quelvar
