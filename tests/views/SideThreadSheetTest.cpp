/*
 * Checks the side thread sheet: a short exchange with the agent beside a parent session, which
 * must leave no trace in that parent, in the session list or in storage. The fixture builds an app
 * whose storage records ids and whose runtime is a fake agent. A test normally calls makeReady()
 * for key and path, then open(), which presents the sheet and waits for its side session; type()
 * and pressReturn() then act on the field. Values the side session takes from the parent have to
 * be set before open(), as later changes do not reach it.
 */
#include "AppModelFixture.h"
#include "support/FakeAgent.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"

#include "state/BackgroundActivity.h"
#include "views/chat/QuestionStrip.h"
#include "views/sheets/PromptRow.h"
#include "views/sheets/SideThreadSheet.h"
#include "views/transcript/ConversationView.h"

#include <QDir>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace quelvar;
using namespace quelvar::test;

namespace {

constexpr const char *kKey = "bv-side-key-0123456789";

// Records which sessions were stored.
class RecordingStorage final : public SessionStorage {
public:
    // No stored sessions, so the sessions in the app are the ones a test creates.
    QList<SessionSnapshot> load() override { return {}; }
    void saveSession(const SessionSnapshot &s) override { saved.append(s.id); }
    // Ids from the order go into the same list as those of saved sessions, so a session that was
    // merely listed in the order would be noticed too.
    void saveOrder(const QList<QUuid> &order) override { saved.append(order); }
    // Deletions leave the record alone: an id that was stored once stays visible to the test even
    // if the session is deleted later.
    void deleteSession(const QUuid &) override {}
    void deleteOutputs(const QUuid &) override {}
    void saveAll(const QList<SessionSnapshot> &all) override
    {
        for (const SessionSnapshot &s : all)
            saved.append(s.id);
    }
    void waitUntilIdle() override {}

    // In order of saving and with repeats, since a session may be saved many times; tests ask
    // whether an id occurs.
    QList<QUuid> saved;
};

// Sets up one parent session in a real repository. The sheet refers to both the parent and the
// app, so it has to be gone before either of them.
class SideThreadSheetTest : public AppModelFixture {
protected:
    SideThreadSheetTest()
    {
        AppModelPorts ports = memoryPorts();
        ports.storage = recording;
        // The app is made again with these ports so that its saves reach `recording`, which is
        // initialised before this constructor body runs.
        remakeApp(ports, false);

        window.resize(900, 700);
        window.show();
        const Repository repository = app->addRepository(repo.path());
        parent = app->createSession(repository, false, false);
        parent->setEngineKind(EngineKind::exec);
    }
    ~SideThreadSheetTest() override
    {
        // Deleting the sheet here ends its use of the parent and the window while both still
        // exist. A sheet that closed and went during the test has left the pointer null.
        if (sheet)
            delete sheet.data();
        drainBackgroundWork();
    }

    // A key, the fake agent as the runtime, ready.
    void makeReady(AppModel::RuntimeStatus status = AppModel::RuntimeStatus::ready)
    {
        // The assertion ends this helper, not the calling test, so after a failure the path and
        // the status stay unset.
        ASSERT_TRUE(app->saveAPIKey(QString::fromLatin1(kKey), true));
        app->setResolvedCodexPath(FakeAgent::executable());
        app->setRuntimeStatus(status);
    }

    SideThreadSheet &open()
    {
        sheet = new SideThreadSheet(*parent, *app, &window);
        sheet->present();
        // Callers use side() without checking it, so the wait for the session belongs here.
        EXPECT_TRUE(waitUntil([&] { return sheet->side() != nullptr; }));
        return *sheet;
    }

    void type(const QString &text) { QTest::keyClicks(sheet->field(), text); }
    void pressReturn(Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QTest::keyClick(sheet->field(), Qt::Key_Return, mods);
    }
    bool waitIdle(ChatSession *s)
    {
        // A session that has not started its turn counts as idle too. Callers therefore first make
        // sure that the turn has begun, by its status, by a recorded run or by a question on
        // screen.
        return waitUntil([&] { return s->status() != SessionStatus::running; }, quelvar::test::waitCeilingMs);
    }

    std::shared_ptr<RecordingStorage> recording = std::make_shared<RecordingStorage>();
    TempGitRepo repo;
    FakeAgent fake;
    QWidget window;
    std::shared_ptr<ChatSession> parent;
    QPointer<SideThreadSheet> sheet;
};

TEST_F(SideThreadSheetTest, AnExchangeLeavesTheParentUntouchedAndIsNeverListedOrStored)
{
    makeReady();
    // Gives the parent a long transcript, so that a side session that took over any of it would
    // not start empty.
    for (int i = 0; i < 60; ++i)
        parent->appendNote(QStringLiteral("parent note %1").arg(i), QStringLiteral("info.circle"));
    parent->rename(QStringLiteral("Parent work"));
    parent->setDraft(QStringLiteral("half a thought"));
    parent->setQueue({QueuedMessage(QStringLiteral("queued later"))});
    const qsizetype parentEntries = parent->entries().size();
    BackgroundActivity activity(*app);

    // Built by hand and not through open(), because the spinner is to be seen between construction
    // and present().
    sheet = new SideThreadSheet(*parent, *app, &window);
    EXPECT_TRUE(sheet->showsSpinner()) << "a spinner until the side session exists";
    EXPECT_EQ(sheet->size(), QSize(640, 560));
    sheet->present();
    ASSERT_NE(sheet->side(), nullptr);
    EXPECT_FALSE(sheet->showsSpinner());
    ChatSession *side = sheet->side();
    EXPECT_TRUE(side->entries().isEmpty()) << "the side transcript starts empty";
    EXPECT_EQ(sheet->conversation()->session(), side);

    // Forgets the saves made during setup, so the final check concerns what the exchange itself
    // caused.
    recording->saved.clear();
    type(QStringLiteral("what does main.cpp do?"));
    pressReturn();
    EXPECT_TRUE(sheet->field()->toPlainText().isEmpty()) << "a sent draft is cleared";
    ASSERT_EQ(side->status(), SessionStatus::running);
    EXPECT_TRUE(sheet->stopButton()->isVisible());
    EXPECT_FALSE(sheet->sendButton()->isVisible());
    // Asked while the side turn is running, the one moment when an empty list of running sessions
    // says something.
    EXPECT_TRUE(activity.runningSessions().isEmpty());
    EXPECT_EQ(activity.count(), 0);
    ASSERT_TRUE(waitIdle(side));
    EXPECT_GE(side->entries().size(), 2);

    EXPECT_EQ(parent->entries().size(), parentEntries);
    EXPECT_EQ(parent->title(), QStringLiteral("Parent work"));
    EXPECT_EQ(parent->draft(), QStringLiteral("half a thought"));
    ASSERT_EQ(parent->queue().size(), 1);
    EXPECT_EQ(parent->queue().first().text, QStringLiteral("queued later"));
    for (const auto &listed : app->sessions())
        EXPECT_NE(listed->id(), side->id());
    EXPECT_EQ(app->sessions().size(), 1);
    // Saves may still be pending; they are forced out first, as otherwise a missing id would prove
    // nothing.
    app->flushSaves();
    EXPECT_FALSE(recording->saved.contains(side->id())) << "the side session is never stored";
}

TEST_F(SideThreadSheetTest, TheSideKeepsTheParentsValuesFromOpeningInItsFolderReadOnly)
{
    makeReady();
    // The parent works in a linked worktree of its repository.
    const QString worktree = QDir(repo.path()).filePath(QStringLiteral("../side-worktree"));
    // Detached, because Git refuses to check out one branch in two worktrees at the same time.
    repo.git({QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("--detach"),
              worktree, QStringLiteral("HEAD")});
    parent->setModelID(QStringLiteral("vendor/first"));
    parent->setSandbox(SandboxMode::workspaceWrite);
    parent->setWireAPI(WireAPI::chat);
    parent->setApprovalPolicy(ApprovalPolicy::never);
    parent->setEngineKind(EngineKind::exec);
    parent->setAdvertisedContextWindow(123456);
    parent->setWorktreePath(worktree);
    SideThreadSheet &s = open();
    ChatSession *side = s.side();

    // Each of these differs from the value set before opening, so a side session that read the
    // parent live would show up in the checks below: a context window of 999, for example, in
    // place of 123456.
    parent->setModelID(QStringLiteral("vendor/second"));
    parent->setWireAPI(WireAPI::responses);
    parent->setApprovalPolicy(ApprovalPolicy::untrusted);
    parent->setEngineKind(EngineKind::appServer);
    parent->setAdvertisedContextWindow(999);
    parent->setSandbox(SandboxMode::dangerFullAccess);

    EXPECT_EQ(side->modelID(), QStringLiteral("vendor/first"));
    EXPECT_EQ(side->wireAPI(), WireAPI::chat);
    EXPECT_EQ(side->approvalPolicy(), ApprovalPolicy::never);
    EXPECT_EQ(side->engineKind(), EngineKind::exec);
    EXPECT_EQ(side->advertisedContextWindow(), std::optional<qint64>(123456));
    EXPECT_EQ(side->repo().path, repo.path());
    // Neither of the parent's two sandbox values, workspaceWrite before opening and
    // dangerFullAccess after it, so this one is not taken from the parent at all.
    EXPECT_EQ(side->sandbox(), SandboxMode::readOnly) << "an aside leaves no edits behind";
    EXPECT_FALSE(side->autoRoute());

    type(QStringLiteral("look around"));
    pressReturn();
    ASSERT_TRUE(fake.waitForRuns(1));
    ASSERT_TRUE(waitIdle(side));
    // The path of the worktree was built with "..", and a temporary folder may lie behind a
    // symbolic link, so both sides are made canonical before they are compared.
    EXPECT_EQ(QDir(fake.runs().first().cwd).canonicalPath(), QDir(worktree).canonicalPath())
        << "the aside sees the parent's own files";
    const QStringList args = fake.runs().first().args;
    // Looks at the arguments the agent was really started with, since the session's own value
    // would not show that the restriction reached the process.
    EXPECT_TRUE(args.join(u' ').contains(QStringLiteral("read-only"))) << args.join(u' ').toStdString();
}

TEST_F(SideThreadSheetTest, ReturnSendsShiftReturnBreaksTheLineAndTheFieldStopsGrowingAtSix)
{
    makeReady();
    SideThreadSheet &s = open();
    s.field()->setFocus();
    // Three spaces are text to the field but blank as a message: Return must neither send them nor
    // clear them.
    type(QStringLiteral("   "));
    pressReturn();
    EXPECT_EQ(s.field()->toPlainText(), QStringLiteral("   ")) << "Return inserts nothing";
    EXPECT_TRUE(s.side()->entries().isEmpty()) << "a blank draft sends nothing";
    EXPECT_FALSE(s.sendButton()->isEnabled());

    s.field()->clear();
    EXPECT_EQ(s.field()->shownLines(), 1);
    type(QStringLiteral("one"));
    pressReturn(Qt::ShiftModifier);
    type(QStringLiteral("two"));
    EXPECT_EQ(s.field()->toPlainText(), QStringLiteral("one\ntwo"));
    EXPECT_EQ(s.field()->shownLines(), 2);
    const int twoLines = s.field()->height();
    // Eight more lines on top of two make ten, well past the limit of six, so shownLines() has to
    // stop at maxLines while the text goes on growing.
    for (int i = 0; i < 8; ++i) {
        pressReturn(Qt::ShiftModifier);
        type(QStringLiteral("more"));
    }
    EXPECT_EQ(s.field()->shownLines(), PromptField::maxLines);
    EXPECT_GT(s.field()->height(), twoLines);
    const int full = s.field()->height();
    pressReturn(Qt::ShiftModifier);
    type(QStringLiteral("still more"));
    EXPECT_EQ(s.field()->height(), full) << "from six lines on the field scrolls";
    EXPECT_TRUE(s.side()->entries().isEmpty());
}

TEST_F(SideThreadSheetTest, SendButtonNeedsAKeyAndAReadyRuntimeButReturnOnlyAKeyAndAPath)
{
    // Opened before makeReady(), so the sheet starts without a key and must pick up the key and
    // the runtime status while it is open.
    SideThreadSheet &s = open();
    type(QStringLiteral("hello"));
    EXPECT_FALSE(s.sendButton()->isEnabled()) << "no key";
    pressReturn();
    EXPECT_TRUE(s.side()->entries().isEmpty());

    makeReady(AppModel::RuntimeStatus::checking);
    EXPECT_FALSE(s.sendButton()->isEnabled()) << "the runtime is not ready";
    app->setRuntimeStatus(AppModel::RuntimeStatus::ready);
    EXPECT_TRUE(s.sendButton()->isEnabled());
    // Back to checking, so that the Return below is pressed while the button is off, which shows
    // that the two follow different rules.
    app->setRuntimeStatus(AppModel::RuntimeStatus::checking);
    EXPECT_FALSE(s.sendButton()->isEnabled());

    pressReturn();
    EXPECT_EQ(s.side()->status(), SessionStatus::running) << "Return sends with a key and a path";
    ASSERT_TRUE(waitIdle(s.side()));
    // One run in all: the Return without a key started none, and it left the draft in place for
    // the second one to send.
    EXPECT_EQ(fake.runs().size(), 1);
}

TEST_F(SideThreadSheetTest, ClosingDuringATurnEndsTheAgentProcess)
{
    makeReady();
    // The gate between the two events is never opened, so the turn cannot complete by itself and
    // the agent is sure to be running when the sheet closes.
    fake.setScenario(QByteArray(R"({"exec": [{"out": {"type": "turn.started"}}, {"gate": "never"},
                                    {"out": {"type": "turn.completed"}}]})"));
    SideThreadSheet &s = open();
    // Closing may delete the session, and the QPointer makes that visible as null.
    QPointer<ChatSession> side = s.side();
    type(QStringLiteral("long aside"));
    pressReturn();
    ASSERT_TRUE(fake.waitForRuns(1));
    const SeenProcess pid = fake.runs().first().process();
    // Without this, a process that had ended early would let the last check pass for the wrong
    // reason.
    ASSERT_TRUE(pid.alive());
    QTest::keyClick(sheet.data(), Qt::Key_Escape);
    // Both outcomes are right: already deleted, or shut down and still to be deleted. The null
    // check comes first so that a deleted session is not touched.
    EXPECT_TRUE(side.isNull() || side->isShutDown());
    EXPECT_TRUE(waitUntil([&] { return sheet.isNull(); })) << "the sheet and its session go";
    EXPECT_TRUE(waitUntil([&] { return !pid.alive(); })) << "no agent process is left";
}

TEST_F(SideThreadSheetTest, ASideQuestionIsAnsweredInTheStrip)
{
    makeReady();
    // Set before open(), as the side session keeps the engine the parent has at that time.
    parent->setEngineKind(EngineKind::appServer);
    // The agent asks its question as request 70 and holds back turn/completed until a message with
    // id 70 arrives. The turn can thus end only after an answer.
    fake.setScenario(QByteArray(R"({"requests": {"turn/start": {"async": true,
        "result": {"turn": {"id": "fake-turn-${n}"}},
        "after": [
          {"out": {"id": 70, "method": "item/tool/requestUserInput",
                   "params": {"questions": [{"id": "pick", "question": "Which one?",
                                             "options": [{"label": "Left"}, {"label": "Right"}]}]}}},
          {"waitFor": {"id": 70}},
          {"out": {"method": "turn/completed", "params": {"turn": {"id": "fake-turn-${n}"}}}}]}}})"));
    SideThreadSheet &s = open();
    EXPECT_FALSE(s.questions()->isVisibleTo(&s));
    type(QStringLiteral("ask me"));
    pressReturn();
    ASSERT_TRUE(waitUntil([&] { return s.questions()->isVisibleTo(&s); }));
    QPushButton *right = nullptr;
    for (QPushButton *b : s.questions()->findChildren<QPushButton *>())
        if (b->text() == QStringLiteral("Right"))
            right = b;
    ASSERT_NE(right, nullptr);
    QTest::mouseClick(right, Qt::LeftButton);
    ASSERT_TRUE(waitIdle(s.side()));
    EXPECT_FALSE(s.questions()->isVisibleTo(&s));
    bool answered = false;
    // Kept in a local variable, because the loop below walks a list inside it and a temporary
    // could be gone before the first round.
    const QList<FakeAgentRun> runs = fake.runs();
    // In this protocol a reply carries the id of the request but no method, which sets it apart
    // from a request of the client's own that happened to use the number 70.
    for (const QJsonObject &m : runs.back().messages)
        if (!m.contains(QStringLiteral("method")) && m.value(QStringLiteral("id")).toInt() == 70)
            answered = true;
    EXPECT_TRUE(answered) << "the answer reached the agent";
}

} // namespace
