// Whole turns of a session against the real agent, with the application's
// own defaults (workspace-write, on-request, the default model, no context
// window) and its shipped model catalog, the model being a scripted server
// on 127.0.0.1 (see support/RealAgentFixture.h).

#include "ChatSessionRecoveryProbe.h"
#include "ChatSessionTestSupport.h"

#include "services/agent/CodexAppServerEngine.h"
#include "services/agent/CodexConfig.h"
#include "state/AppModel.h"
#include "support/FakeModelServer.h"
#include "support/RealAgentFixture.h"
#include "support/Wait.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>

#include <gtest/gtest.h>

namespace quelvar {
namespace {

using test::engineName;
using test::entriesOf;
using test::errorMessages;
using test::FakeModelServer;
using test::replyTexts;
using test::waitUntil;

const QString kKey = QStringLiteral("bv-real-agent-test-key");

// The timeline, one line per row, for failure messages.
std::string describe(const ChatSession &s)
{
    QStringList lines;
    for (const TimelineEntry &e : s.entries()) {
        QString line = QString::number(static_cast<int>(e.kind())) + u' ' + e.id();
        if (const auto *error = e.as<ErrorEntry>())
            line += u' ' + error->message();
        else if (const auto *reply = e.as<AssistantEntry>())
            line += u' ' + reply->text();
        else if (const auto *command = e.as<CommandEntry>())
            line += u' ' + command->command() + u' ' + command->status();
        lines.append(line);
    }
    return (QStringLiteral("timeline:\n") + lines.join(u'\n') + QStringLiteral("\ndiagnostics:\n") + s.debugLog())
        .toStdString();
}

class RealAgentSession : public test::RealAgentFixture {
protected:
    void SetUp() override
    {
        RealAgentFixture::SetUp();
        if (ranOutside() || IsSkipped())
            return;
        // The catalog the application ships beside its executable.
        CodexConfig::setResourceFolder(QStringLiteral(QUELVAR_TEST_SOURCE_DIR "/src/app/resources"));
    }

    void TearDown() override
    {
        if (session) {
            session->shutdown();
            session.reset();
        }
        test::drainBackgroundWork();
        if (!ranOutside())
            CodexConfig::setResourceFolder(QString());
        RealAgentFixture::TearDown();
    }

    ChatSession &make(EngineKind kind)
    {
        if (session) {
            session->shutdown();
            session.reset();
        }
        session = std::make_unique<ChatSession>(test::repositoryAt(QDir(m_repo.path()).canonicalPath()),
                                                QLatin1String(AppModel::fallbackModelID), SandboxMode::workspaceWrite,
                                                WireAPI::providerDefault, ApprovalPolicy::onRequest, kind,
                                                std::nullopt);
        return *session;
    }

    void send(const QString &text) { session->send(text, {}, kKey, agent()); }

    bool waitStatus(SessionStatus status)
    {
        return waitUntil([&] { return session->status() == status; }, test::waitCeilingMs);
    }
    // Until the turn is over, completed or failed.
    bool waitTurnEnd()
    {
        return waitUntil([&] { return session->status() != SessionStatus::running; }, test::waitCeilingMs);
    }

    std::unique_ptr<ChatSession> session;
};

TEST_F(RealAgentSession, TwoExecTurnsKeepTwoRepliesAlsoAfterARestoreAndShowNoMetadataRow)
{
    REAL_AGENT_INSIDE_ONLY();
    int answered = 0;
    m_model.setHandler([&answered](const FakeModelServer::Request &) {
        return FakeModelServer::Reply::text(QStringLiteral("Reply number %1.").arg(++answered));
    });
    ChatSession &s = make(EngineKind::exec);
    for (const QString &prompt : {QStringLiteral("First question."), QStringLiteral("Second question.")}) {
        send(prompt);
        ASSERT_TRUE(waitTurnEnd()) << describe(s);
        ASSERT_EQ(s.status(), SessionStatus::idle) << describe(s);
    }
    const QStringList both{QStringLiteral("Reply number 1."), QStringLiteral("Reply number 2.")};
    EXPECT_EQ(replyTexts(s), both) << describe(s);
    // With the shipped catalog the agent knows the model: no metadata
    // warning, and no error row at all.
    EXPECT_TRUE(errorMessages(s).isEmpty()) << describe(s);

    test::reloadFromStore(session);
    ASSERT_TRUE(session);
    EXPECT_EQ(entriesOf<UserEntry>(*session).size(), 2);
    EXPECT_EQ(replyTexts(*session), both);

    // The restored session resumes the thread; its new reply is a row of its own.
    send(QStringLiteral("Third question."));
    ASSERT_TRUE(waitTurnEnd()) << describe(*session);
    EXPECT_EQ(replyTexts(*session), both + QStringList{"Reply number 3."}) << describe(*session);
}

// Two turns that each run a command and then answer. The exec agent
// numbers its items per process, and the app server takes the model's call
// id for a command, which this model repeats: every entry still has an id
// of its own. One engine per test, as each turn takes a while.
class RealAgentEntryIds : public RealAgentSession {
protected:
    void expectOwnIds(EngineKind kind)
    {
        m_model.setHandler([](const FakeModelServer::Request &request) {
            if (request.lastInputType() == QLatin1String("function_call_output"))
                return FakeModelServer::Reply::text(QStringLiteral("Listed."));
            return FakeModelServer::Reply::shellCommand(QStringLiteral("ls"), QStringLiteral("call_ls_1"), false);
        });
        ChatSession &s = make(kind);
        for (const QString &prompt : {QStringLiteral("List the files."), QStringLiteral("Again.")}) {
            send(prompt);
            ASSERT_TRUE(waitTurnEnd()) << describe(s);
            ASSERT_EQ(s.status(), SessionStatus::idle) << describe(s);
        }
        ASSERT_EQ(entriesOf<CommandEntry>(s).size(), 2) << describe(s);
        ASSERT_EQ(replyTexts(s), (QStringList{"Listed.", "Listed."})) << describe(s);
        QSet<QString> ids;
        for (const TimelineEntry &e : s.entries())
            ids.insert(e.id());
        EXPECT_EQ(ids.size(), s.entries().size()) << describe(s);
    }
};

TEST_F(RealAgentEntryIds, InExec)
{
    REAL_AGENT_INSIDE_ONLY();
    expectOwnIds(EngineKind::exec);
}

TEST_F(RealAgentEntryIds, InTheAppServer)
{
    REAL_AGENT_INSIDE_ONLY();
    expectOwnIds(EngineKind::appServer);
}

// A provider that answers every request with HTTP 500: the agent retries,
// gives up with its own words for it, and the session takes that for a
// model out of capacity. One engine per test, as the agent's retries take
// a while.
class RealAgentProviderDown : public RealAgentSession {
protected:
    void expectCapacityFailure(EngineKind kind)
    {
        m_model.setHandler([this](const FakeModelServer::Request &) {
            ++attempts;
            FakeModelServer::Reply reply = FakeModelServer::Reply::error(500, QStringLiteral("Internal server error"));
            reply.errorBody = R"({"error": {"message": "Internal server error", "type": "server_error"}})";
            return reply;
        });
        ChatSession &s = make(kind);
        QStringList reported;
        s.onCapacityFailure = [&reported](const QString &model) { reported.append(model); };
        send(QStringLiteral("Anything."));
        ASSERT_TRUE(waitStatus(SessionStatus::failed)) << describe(s);
        EXPECT_GT(attempts, 1);
        EXPECT_EQ(s.retryState().failure, FailureKind::capacity) << describe(s);
        EXPECT_EQ(reported, QStringList{s.modelID()});
    }

    int attempts = 0;
};

TEST_F(RealAgentProviderDown, InExec)
{
    REAL_AGENT_INSIDE_ONLY();
    expectCapacityFailure(EngineKind::exec);
}

TEST_F(RealAgentProviderDown, InTheAppServer)
{
    REAL_AGENT_INSIDE_ONLY();
    expectCapacityFailure(EngineKind::appServer);
}

TEST_F(RealAgentSession, AStopDuringALongCommandLeavesItsRowStopped)
{
    REAL_AGENT_INSIDE_ONLY();
    m_model.setHandler([](const FakeModelServer::Request &request) {
        if (request.lastInputType() == QLatin1String("function_call_output"))
            return FakeModelServer::Reply::text(QStringLiteral("Done waiting."));
        return FakeModelServer::Reply::shellCommand(QStringLiteral("sleep 30"), QStringLiteral("call_sleep_1"), false);
    });
    for (EngineKind kind : {EngineKind::exec, EngineKind::appServer}) {
        SCOPED_TRACE(engineName(kind).toStdString());
        ChatSession &s = make(kind);
        send(QStringLiteral("Wait a while."));
        ASSERT_TRUE(waitUntil(
            [&] {
                const QList<CommandEntry *> commands = entriesOf<CommandEntry>(s);
                return !commands.isEmpty() && commands[0]->isRunning();
            },
            test::waitCeilingMs))
            << describe(s);

        s.stop();
        ASSERT_EQ(entriesOf<CommandEntry>(s).size(), 1) << describe(s);
        EXPECT_EQ(entriesOf<CommandEntry>(s)[0]->status(), QStringLiteral("stopped")) << describe(s);
        EXPECT_EQ(s.status(), SessionStatus::idle);
    }
}

// A command the agent leaves running when its tool call yields. What the
// release sends for it (recorded): the app server reports the command
// started ("inProgress", with its process id), then the turn's end without
// the command's; it runs the process on and reports what the command prints
// from then on ("item/commandExecution/outputDelta") and its completion
// ("item/completed" with the exit code and the whole output, what it printed
// at once included) when it ends, also after the turn. `codex exec` reports it started (no
// output) and the turn's end; the process ends with the agent's run.
class RealAgentBackgroundCommand : public RealAgentSession {
protected:
    // The model starts `command` and answers once the agent hands back
    // what it printed within a second; a second prompt gets a plain answer.
    void scriptModel(const QString &command)
    {
        m_model.setHandler([command](const FakeModelServer::Request &request) {
            if (request.lastInputType() == QLatin1String("function_call_output"))
                return FakeModelServer::Reply::text(QStringLiteral("It is still running in the background."));
            if (request.lastInputText() != QLatin1String("Start it."))
                return FakeModelServer::Reply::text(QStringLiteral("Nothing else."));
            return FakeModelServer::Reply::commandLeftRunning(command, QStringLiteral("call_bg_1"), 1000);
        });
    }

    // A sleep no other test starts: its argument holds a number of this
    // run's own.
    static QString uniqueSleep()
    {
        return QStringLiteral("597.%1").arg(QRandomGenerator::global()->bounded(100000, 999999));
    }
    // Whether a process runs `sleep <argument>` (the sandbox may give the
    // command a process-id namespace of its own, so it is looked up here).
    static bool sleeping(const QString &argument)
    {
        const QByteArray wanted = QByteArrayLiteral("sleep") + '\0' + argument.toLatin1() + '\0';
        const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &pid : processes) {
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
            if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll() == wanted)
                return true;
        }
        return false;
    }

    CommandEntry *onlyCommand(const ChatSession &s)
    {
        const QList<CommandEntry *> commands = entriesOf<CommandEntry>(s);
        return commands.size() == 1 ? commands[0] : nullptr;
    }
};

// The app server runs the command on: its row keeps running with the output
// the agent reported, never "stopped" while the process lives, and reads
// stopped once the agent (and the process with it) has gone.
TEST_F(RealAgentBackgroundCommand, TheAppServerRunsItOnAndTheRowSaysSo)
{
    REAL_AGENT_INSIDE_ONLY();
    const QString sleep = uniqueSleep();
    // The line comes a moment after the start: the release reports no line
    // printed at the very start until the command ends (it reaches the
    // model only).
    scriptModel(QStringLiteral("sleep 0.3; echo started; exec sleep ") + sleep);
    ChatSession &s = make(EngineKind::appServer);
    send(QStringLiteral("Start it."));
    ASSERT_TRUE(waitTurnEnd()) << describe(s);
    ASSERT_EQ(s.status(), SessionStatus::idle) << describe(s);
    ASSERT_TRUE(sleeping(sleep)) << "the agent runs the command on";
    CommandEntry *command = onlyCommand(s);
    ASSERT_NE(command, nullptr) << describe(s);
    EXPECT_TRUE(command->isRunning()) << command->status().toStdString();
    // The output the agent reported (its delta may come after the turn's end).
    EXPECT_TRUE(waitUntil([&] { return command->output() == QStringLiteral("started\n"); }, 30000))
        << command->output().toStdString() << describe(s);
    EXPECT_TRUE(command->isRunning()) << command->status().toStdString();
    EXPECT_FALSE(command->exitCode());
    // Saved meanwhile, the row is stored as the agent reported it; a
    // restart, which ends the agent, restores it stopped.
    for (const EntrySnapshot &e : s.snapshot().entries) {
        if (e.kind == QLatin1String("command"))
            EXPECT_TRUE(CommandEntry::isRunningStatus(e.restoredStatus())) << e.restoredStatus().toStdString();
    }

    // The agent ends (the idle agent's cooldown ran out): so does the
    // command, and the row says so.
    s.releaseIdleAppServer();
    EXPECT_EQ(command->status(), QStringLiteral("stopped"));
    EXPECT_TRUE(waitUntil([&] { return !sleeping(sleep); })) << "the command ended with its agent";
}

// A command that ends after its turn, even after the next turn began: its
// row (one row) takes its further output, its exit code and "completed".
TEST_F(RealAgentBackgroundCommand, ItsEndReachesItsRowAfterTheNextTurn)
{
    REAL_AGENT_INSIDE_ONLY();
    scriptModel(QStringLiteral("echo started; while [ ! -e gate ]; do sleep 0.1; done; echo finished"));
    ChatSession &s = make(EngineKind::appServer);
    send(QStringLiteral("Start it."));
    ASSERT_TRUE(waitTurnEnd()) << describe(s);
    ASSERT_NE(onlyCommand(s), nullptr) << describe(s);
    EXPECT_TRUE(onlyCommand(s)->isRunning());
    send(QStringLiteral("Anything else?"));
    ASSERT_TRUE(waitTurnEnd()) << describe(s);
    EXPECT_EQ(replyTexts(s).size(), 2) << describe(s);

    QFile gate(m_repo.filePath(QStringLiteral("gate")));
    ASSERT_TRUE(gate.open(QIODevice::WriteOnly));
    gate.close();
    CommandEntry *command = onlyCommand(s);
    ASSERT_NE(command, nullptr) << "the end reaches the row of its turn, no new one: " << describe(s);
    EXPECT_TRUE(waitUntil([&] { return command->exitCode().has_value(); })) << describe(s);
    EXPECT_EQ(command->exitCode(), std::optional<std::int64_t>(0));
    EXPECT_EQ(command->status(), QStringLiteral("completed"));
    EXPECT_EQ(command->output(), QStringLiteral("started\nfinished\n"));
    EXPECT_EQ(onlyCommand(s), command) << describe(s);
}

// `codex exec` ends with its turn, and the command with it: "stopped" is
// true there, and the agent reported no output for it.
TEST_F(RealAgentBackgroundCommand, ExecEndsItWithTheTurn)
{
    REAL_AGENT_INSIDE_ONLY();
    const QString sleep = uniqueSleep();
    scriptModel(QStringLiteral("echo started; exec sleep ") + sleep);
    ChatSession &s = make(EngineKind::exec);
    send(QStringLiteral("Start it."));
    ASSERT_TRUE(waitTurnEnd()) << describe(s);
    EXPECT_TRUE(waitUntil([&] { return !sleeping(sleep); })) << "the command ended with the agent's run";
    CommandEntry *command = onlyCommand(s);
    ASSERT_NE(command, nullptr) << describe(s);
    EXPECT_EQ(command->status(), QStringLiteral("stopped"));
    EXPECT_TRUE(command->output().isEmpty()) << command->output().toStdString();
}

TEST_F(RealAgentSession, AProviderRefusalGivesOneRowWithTheProvidersMessage)
{
    REAL_AGENT_INSIDE_ONLY();
    m_model.setHandler([](const FakeModelServer::Request &) {
        return FakeModelServer::Reply::error(400, QStringLiteral("fake provider says no"));
    });
    for (EngineKind kind : {EngineKind::exec, EngineKind::appServer}) {
        SCOPED_TRACE(engineName(kind).toStdString());
        ChatSession &s = make(kind);
        send(QStringLiteral("Anything."));
        ASSERT_TRUE(waitStatus(SessionStatus::failed)) << describe(s);
        // Whatever the agent still sends about this failure arrives meanwhile.
        waitUntil([] { return false; }, 500);
        EXPECT_EQ(errorMessages(s), QStringList{"fake provider says no"}) << describe(s);
        EXPECT_EQ(s.lastError(), QStringLiteral("fake provider says no"));
        EXPECT_EQ(s.retryState().failure, FailureKind::invalidRequest);
    }
}

TEST_F(RealAgentSession, FiveFailedAttemptsThenSuccessCompleteTheTurnWithoutAnErrorRow)
{
    REAL_AGENT_INSIDE_ONLY();
    for (EngineKind kind : {EngineKind::exec, EngineKind::appServer}) {
        SCOPED_TRACE(engineName(kind).toStdString());
        int attempts = 0;
        m_model.setHandler([&attempts](const FakeModelServer::Request &) {
            if (++attempts <= 5)
                return FakeModelServer::Reply::error(500, QStringLiteral("the fake model is busy"));
            return FakeModelServer::Reply::text(QStringLiteral("Made it."));
        });
        ChatSession &s = make(kind);
        QStringList notices;
        QObject::connect(&s, &ChatSession::retryNoticeChanged, &s, [&] {
            if (s.retryNotice())
                notices.append(*s.retryNotice());
        });
        send(QStringLiteral("Anything."));
        ASSERT_TRUE(waitTurnEnd()) << describe(s);
        EXPECT_EQ(s.status(), SessionStatus::idle) << describe(s);
        EXPECT_EQ(attempts, 6);
        EXPECT_EQ(replyTexts(s), QStringList{"Made it."}) << describe(s);
        EXPECT_TRUE(errorMessages(s).isEmpty()) << describe(s);
        // The agent's retries were shown while they ran, and are gone.
        EXPECT_FALSE(notices.isEmpty());
        for (const QString &notice : std::as_const(notices))
            EXPECT_TRUE(notice.startsWith(QLatin1String("Reconnecting..."))) << notice.toStdString();
        EXPECT_FALSE(s.retryNotice());
    }
}

TEST_F(RealAgentSession, APatchIsAppliedThroughThePatchToolInBothEngines)
{
    REAL_AGENT_INSIDE_ONLY();
    m_model.setHandler([](const FakeModelServer::Request &request) {
        if (request.lastInputType() == QLatin1String("custom_tool_call_output"))
            return FakeModelServer::Reply::text(QStringLiteral("Patched."));
        return FakeModelServer::Reply::patch(
            QStringLiteral("*** Begin Patch\n*** Add File: hello.txt\n+hi\n*** End Patch\n"));
    });
    for (EngineKind kind : {EngineKind::exec, EngineKind::appServer}) {
        SCOPED_TRACE(engineName(kind).toStdString());
        QFile::remove(m_repo.filePath(QStringLiteral("hello.txt")));
        ChatSession &s = make(kind);
        send(QStringLiteral("Add the file."));
        ASSERT_TRUE(waitTurnEnd()) << describe(s);
        EXPECT_EQ(s.status(), SessionStatus::idle) << describe(s);
        EXPECT_EQ(m_repo.read(QStringLiteral("hello.txt")), QByteArray("hi\n"));
        const QList<FileChangeEntry *> changes = entriesOf<FileChangeEntry>(s);
        ASSERT_EQ(changes.size(), 1) << describe(s);
        ASSERT_EQ(changes[0]->changes().size(), 1);
        EXPECT_EQ(QFileInfo(changes[0]->changes()[0].path).fileName(), QStringLiteral("hello.txt"));
        EXPECT_EQ(replyTexts(s), QStringList{"Patched."}) << describe(s);
        EXPECT_TRUE(errorMessages(s).isEmpty()) << describe(s);
    }
}

// The sandbox changed in the composer between turns reaches the agent that
// is already running: a write is refused under read-only and allowed again
// after the change back, all in one agent process.
TEST_F(RealAgentSession, AWarmAgentTakesEachTurnsSandbox)
{
    REAL_AGENT_INSIDE_ONLY();
    // Each prompt names the file the model then writes with a shell command.
    m_model.setHandler([](const FakeModelServer::Request &request) {
        if (request.lastInputType() == QLatin1String("function_call_output"))
            return FakeModelServer::Reply::text(QStringLiteral("Tried."));
        const QString file = request.lastInputText().trimmed();
        return FakeModelServer::Reply::shellCommand(QStringLiteral("echo written > ") + file,
                                                    QStringLiteral("call_") + file.section(u'.', 0, 0), false);
    });
    ChatSession &s = make(EngineKind::appServer);
    // Nothing waits for an answer: a refused write just fails.
    s.setApprovalPolicy(ApprovalPolicy::never);
    const struct {
        SandboxMode sandbox;
        const char *file;
        bool written;
    } turns[] = {
        {SandboxMode::workspaceWrite, "first.txt", true},
        {SandboxMode::readOnly, "second.txt", false},
        {SandboxMode::workspaceWrite, "third.txt", true},
    };
    std::shared_ptr<CodexAppServerEngine> engine;
    for (const auto &turn : turns) {
        SCOPED_TRACE(turn.file);
        s.setSandbox(turn.sandbox);
        send(QString::fromLatin1(turn.file));
        ASSERT_TRUE(waitTurnEnd()) << describe(s);
        ASSERT_EQ(s.status(), SessionStatus::idle) << describe(s);
        EXPECT_EQ(QFileInfo::exists(m_repo.filePath(QString::fromLatin1(turn.file))), turn.written) << describe(s);
        if (!engine)
            engine = s.appServer();
        EXPECT_EQ(s.appServer(), engine) << "the same agent runs every turn";
    }
    EXPECT_EQ(replyTexts(s), (QStringList{"Tried.", "Tried.", "Tried."})) << describe(s);
}

} // namespace
} // namespace quelvar
