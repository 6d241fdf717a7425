// End-to-end runs of the real agent through both engines, against a
// scripted model server of our own on 127.0.0.1, each inside a network
// namespace of its own (see support/RealAgentFixture.h).

#include "services/agent/CodexAppServerEngine.h"
#include "services/agent/CodexExecEngine.h"
#include "support/FakeModelServer.h"
#include "support/RealAgentFixture.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace quelvar;
using test::FakeModelServer;

namespace {

// One line per event for failure messages: the case and what tells it apart.
QString describe(const CodexEvent &e)
{
    // The table is indexed by the position of the active alternative in the event's payload, so
    // its order has to follow the order of the payload's cases. An alternative inserted in the
    // middle without a name here would shift each later name by one, and failure messages would
    // then mislabel events.
    static const char *const names[] = {"threadStarted", "turnCompleted", "turnFailed", "usage",
                                        "compactionStarted", "compactionCompleted", "compactionFailed", "error",
                                        "item", "messageDelta", "reasoningDelta", "commandOutputDelta",
                                        "approvalRequest", "userInputRequest", "workPlanUpdated", "stderr",
                                        "raw", "ready", "turnStarted"};
    const std::size_t index = e.payload.index();
    // An index past the table's end prints "?", so a case added after turnStarted still gets a
    // line instead of reading out of bounds.
    QString line = QString::fromLatin1(index < std::size(names) ? names[index] : "?");
    if (const auto *item = e.as<CodexEvent::Item>())
        line += QStringLiteral(" %1 %2").arg(item->item.type, item->item.status.value_or(QString()));
    else if (const auto *failed = e.as<CodexEvent::TurnFailed>())
        line += u' ' + failed->message;
    else if (const auto *error = e.as<CodexEvent::Error>())
        line += u' ' + error->message;
    else if (const auto *line2 = e.as<CodexEvent::Stderr>())
        line += u' ' + line2->line;
    return line;
}

// Engine events travel from m_stream into m_events through pump(), and the helpers below search
// that list without removing anything. A test can therefore ask for events in a different order
// from their arrival, and ask for the same one twice. The list belongs to the test, not to one
// agent process, so a test that starts several processes clears it between them.
class RealAgent : public test::RealAgentFixture {
protected:
    void TearDown() override
    {
        // A failed ASSERT leaves the test body at once, possibly with the agent still running, so
        // the engine is stopped here before the base fixture takes down what is underneath it. The
        // pointer is null in the exec tests and in tests that already stopped their own server.
        if (m_appServer) {
            m_appServer->stop();
            m_appServer.reset();
        }
        RealAgentFixture::TearDown();
    }

    // Baseline settings that the tests copy and then change field by field.
    CodexLaunchConfig config() const
    {
        CodexLaunchConfig c;
        c.codexPath = agent();
        // The canonical path has symbolic links resolved. The file change test builds its expected
        // absolute path from this same value, so both sides compare in one spelling.
        c.repo = QDir(m_repo.path()).canonicalPath();
        c.model = QStringLiteral("fake-model");
        c.sandbox = SandboxMode::workspaceWrite;
        c.wireAPI = WireAPI::responses;
        c.approvalPolicy = ApprovalPolicy::onRequest;
        // The plain answer test expects this same string back as the bearer token at the model
        // server, so the two have to change together.
        c.apiKey = QStringLiteral("bv-real-agent-test-key");
        return c;
    }

    // --- the app server ---

    void startAppServer(const CodexLaunchConfig &c)
    {
        // A resume answered within the wait ceiling counts: on a loaded
        // machine the agent's own start can take longer than the standard
        // timeout, and the test is about the resume, not the timeout.
        CodexAppServerEngine::Options options;
        // The option is in seconds and the ceiling in milliseconds. Dividing by 1000.0 keeps the
        // fraction: 1500 ms gives 1.5, where an integer division would give 1.
        options.resumeTimeout = test::waitCeilingMs / 1000.0;
        m_appServer = CodexAppServerEngine::create(c, options);
        // This replaces the stream of an earlier server but leaves m_events as it is. Events of
        // the old process that were not pumped by then are no longer reachable through the
        // fixture.
        m_stream = m_appServer->events();
    }
    void startAppServer() { startAppServer(config()); }

    // Takes what has arrived so far and returns without waiting. An empty result from tryNext()
    // means nothing is ready now; it does not say that the stream has ended, which is why
    // runExec() asks atEnd() as well.
    void pump()
    {
        while (std::optional<CodexEvent> e = m_stream.tryNext())
            m_events.append(*e);
    }

    // Pumps first, so each call also sees events that arrived since the last one. That makes it
    // usable as a polling condition in waitFor() and waitForTurnEnd().
    template <typename Case>
    qsizetype count()
    {
        pump();
        return std::count_if(m_events.begin(), m_events.end(), [](const CodexEvent &e) { return e.is<Case>(); });
    }

    // Waits for the n-th event of a case (counted over the whole run) and
    // returns it.
    template <typename Case>
    std::optional<Case> waitFor(qsizetype n = 1, int timeoutMs = test::waitCeilingMs)
    {
        // Polling through count() means an event received earlier satisfies the wait at once. The
        // exec tests pass a timeout of 0, because runExec() has already collected the whole run by
        // then.
        if (!test::waitUntil([&] { return count<Case>() >= n; }, timeoutMs))
            return std::nullopt;
        // More than n matches may be present by now, so the list is walked again for the n-th.
        // With n = 2 and the events started, delta, started, seen goes 1, 1, 2 and the third entry
        // is returned; the short-circuit keeps the delta from being counted.
        qsizetype seen = 0;
        for (const CodexEvent &e : m_events) {
            if (e.is<Case>() && ++seen == n)
                return *e.as<Case>();
        }
        // Reached for n = 0: the wait is satisfied immediately, but seen is at least 1 at each
        // comparison, so nothing matches.
        return std::nullopt;
    }

    // The turn is over: completed or failed.
    bool waitForTurnEnd(qsizetype n = 1)
    {
        // Both outcomes add to one sum, so one completed and one failed turn satisfy n = 2. The
        // result does not tell which outcome occurred, and tests that care check the TurnFailed
        // count afterwards.
        return test::waitUntil(
            [&] { return count<CodexEvent::TurnCompleted>() + count<CodexEvent::TurnFailed>() >= n; },
            test::waitCeilingMs);
    }

    // Joins the message deltas in arrival order with nothing between them. Deltas of several
    // messages would run together, so the result suits a run with a single answer.
    QString streamedText()
    {
        pump();
        QString text;
        for (const CodexEvent &e : m_events) {
            if (const auto *d = e.as<CodexEvent::MessageDelta>())
                text += d->text;
        }
        return text;
    }

    // Returns the first item of the type that has reached its completed phase and passes over
    // reports of the same item from earlier phases. The type is compared literally, and the two
    // engines spell it differently: "agentMessage" from the app server, "agent_message" from exec.
    std::optional<CodexItem> completedItem(const QString &type)
    {
        pump();
        for (const CodexEvent &e : m_events) {
            const auto *item = e.as<CodexEvent::Item>();
            if (item && item->phase == CodexEvent::ItemPhase::completed && item->item.type == type)
                return item->item;
        }
        return std::nullopt;
    }

    // Pumps before listing, so a failure message also shows events that came in after the last
    // check. GoogleTest evaluates the streamed text just when the assertion fails, so passing
    // checks do not pay for it.
    QString describeEvents()
    {
        pump();
        QStringList lines;
        for (const CodexEvent &e : m_events)
            lines.append(describe(e));
        return QStringLiteral("events:\n") + lines.join(u'\n');
    }

    std::shared_ptr<CodexAppServerEngine> m_appServer;
    AsyncStream<CodexEvent> m_stream;
    // Grows for the whole test unless the test clears it. The counts given to waitFor() and
    // waitForTurnEnd() start from the last clear.
    QList<CodexEvent> m_events;
};


TEST_F(RealAgent, AppServerPlainAnswerStreamsAndCompletes)
{
    REAL_AGENT_INSIDE_ONLY();
    m_model.setHandler([](const FakeModelServer::Request &) {
        return FakeModelServer::Reply::text(QStringLiteral("Hello from the fake model, streamed in pieces."));
    });
    startAppServer();
    m_appServer->send(QStringLiteral("Say hello."), QStringLiteral("fake-model"), ApprovalPolicy::onRequest);

    // Waiting for either outcome lets a failed turn show up at once, with its events, instead of
    // running into the wait ceiling.
    ASSERT_TRUE(waitForTurnEnd()) << describeEvents().toStdString();
    ASSERT_EQ(count<CodexEvent::TurnFailed>(), 0) << describeEvents().toStdString();
    // This event came before the end of the turn and is found in the collected list, so there is
    // no further wait in the normal case.
    const auto started = waitFor<CodexEvent::ThreadStarted>();
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->threadId.isEmpty());
    EXPECT_EQ(count<CodexEvent::Ready>(), 1);
    EXPECT_EQ(count<CodexEvent::TurnStarted>(), 1);
    // The same answer is checked along two routes: pieced together from the deltas here, and as
    // the text of the completed item below.
    EXPECT_EQ(streamedText(), QStringLiteral("Hello from the fake model, streamed in pieces."));
    const std::optional<CodexItem> message = completedItem(QStringLiteral("agentMessage"));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, QStringLiteral("Hello from the fake model, streamed in pieces."));
    const auto usage = waitFor<CodexEvent::Usage>();
    ASSERT_TRUE(usage);
    // The total agrees with the 10 input and 5 output tokens that the exec test reads separately.
    EXPECT_EQ(usage->total.totalTokens, 15);

    // The agent reached the model through the configured provider, with the
    // key from its environment, and passed the prompt on.
    const QList<FakeModelServer::Request> requests = m_model.modelRequests();
    // An ASSERT, since the lines below index the list. One prompt with a plain answer takes
    // exactly one request.
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].target, QByteArray("/v1/responses"));
    EXPECT_EQ(requests[0].header("authorization"), QByteArray("Bearer bv-real-agent-test-key"));
    EXPECT_EQ(requests[0].json.value(QStringLiteral("model")).toString(), QStringLiteral("fake-model"));
    EXPECT_EQ(requests[0].lastInputText(), QStringLiteral("Say hello."));
}

TEST_F(RealAgent, AppServerShellCommandWaitsForApprovalThenRuns)
{
    REAL_AGENT_INSIDE_ONLY();
    // The reply depends on what the agent sent last, not on a request counter. The first request
    // ends with the prompt and gets a command; the next ends with that command's output and gets a
    // closing text. Without the first branch the model would ask for another command each time and
    // the turn would not finish.
    m_model.setHandler([](const FakeModelServer::Request &request) {
        if (request.lastInputType() == QLatin1String("function_call_output"))
            return FakeModelServer::Reply::text(QStringLiteral("The file is written."));
        return FakeModelServer::Reply::shellCommand(QStringLiteral("echo approved > approved.txt"));
    });
    startAppServer();
    m_appServer->send(QStringLiteral("Write the file."), QStringLiteral("fake-model"), ApprovalPolicy::onRequest);

    // The turn cannot finish until the request is answered, so the test waits for the approval
    // here and for the end of the turn after respond().
    const auto approval = waitFor<CodexEvent::ApprovalRequested>();
    ASSERT_TRUE(approval) << describeEvents().toStdString();
    EXPECT_EQ(approval->request.kind, ApprovalRequest::Kind::command);
    EXPECT_EQ(approval->request.title, QStringLiteral("Run command"));
    EXPECT_TRUE(approval->request.detail.contains(QLatin1String("echo approved > approved.txt")))
        << approval->request.detail.toStdString();
    EXPECT_EQ(approval->request.reason, QStringLiteral("May I run this command?"));
    // Nothing runs before the answer.
    EXPECT_FALSE(QFile::exists(m_repo.filePath(QStringLiteral("approved.txt"))));

    // The key ties the answer to this particular request.
    m_appServer->respond(approval->request.key, ApprovalDecision::accept);
    ASSERT_TRUE(waitForTurnEnd()) << describeEvents().toStdString();
    EXPECT_EQ(count<CodexEvent::TurnFailed>(), 0) << describeEvents().toStdString();
    EXPECT_EQ(m_repo.read(QStringLiteral("approved.txt")), QByteArray("approved\n"));
    const std::optional<CodexItem> command = completedItem(QStringLiteral("commandExecution"));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->exitCode, 0);
    // One request carried the prompt and the other the command's output.
    EXPECT_EQ(m_model.modelRequests().size(), 2);
}

TEST_F(RealAgent, AppServerEveryApprovalDecisionEndsTheTurn)
{
    REAL_AGENT_INSIDE_ONLY();
    m_model.setHandler([](const FakeModelServer::Request &request) {
        if (request.lastInputType() == QLatin1String("function_call_output"))
            return FakeModelServer::Reply::text(QStringLiteral("Finished."));
        return FakeModelServer::Reply::shellCommand(QStringLiteral("echo ran >> ran.txt"));
    });
    // Plain accept is covered by the test above; these are the remaining decisions, each with
    // whether the command may leave its file behind.
    const struct {
        ApprovalDecision decision;
        bool runs;
    } cases[] = {
        {ApprovalDecision::acceptForSession, true},
        {ApprovalDecision::decline, false},
        {ApprovalDecision::cancel, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(rawValue(c.decision).toStdString());
        // Without the clear, waitFor() would hand back the approval of the previous pass, whose
        // key belongs to a process that is gone.
        m_events.clear();
        // The file written in the acceptForSession pass would otherwise still exist and make the
        // decline pass look as if the command had run.
        QFile::remove(m_repo.filePath(QStringLiteral("ran.txt")));
        // Each decision gets a new agent process, so an acceptance given for one session is not
        // carried into the next case.
        startAppServer();
        m_appServer->send(QStringLiteral("Run it."), QStringLiteral("fake-model"), ApprovalPolicy::onRequest);
        const auto approval = waitFor<CodexEvent::ApprovalRequested>();
        ASSERT_TRUE(approval) << describeEvents().toStdString();
        m_appServer->respond(approval->request.key, c.decision);
        ASSERT_TRUE(waitForTurnEnd()) << describeEvents().toStdString();
        // Together with the wait above this means the turn completed. Refusing a command is a
        // normal outcome for the turn, not a failure.
        EXPECT_EQ(count<CodexEvent::TurnFailed>(), 0) << describeEvents().toStdString();
        EXPECT_EQ(QFile::exists(m_repo.filePath(QStringLiteral("ran.txt"))), c.runs);
        m_appServer->stop();
        m_appServer.reset();
    }
}

TEST_F(RealAgent, AppServerFileChangeApprovalNamesThePathsOfItsItem)
{
    REAL_AGENT_INSIDE_ONLY();
    m_model.setHandler([](const FakeModelServer::Request &request) {
        if (request.lastInputType() == QLatin1String("function_call_output"))
            return FakeModelServer::Reply::text(QStringLiteral("Patched."));
        // The patch arrives as a shell command, yet the agent is expected to recognise it and ask
        // for a file change, not for a command. The checks on kind and detail below depend on
        // that.
        return FakeModelServer::Reply::shellCommand(
            QStringLiteral("apply_patch <<'EOF'\n*** Begin Patch\n*** Add File: hello.txt\n+hi\n*** End Patch\nEOF\n"),
            QStringLiteral("call_patch_1"), false);
    });
    CodexLaunchConfig settings = config();
    // The policy is set in the launch settings and again in the send below, so the process and the
    // turn agree on it.
    settings.approvalPolicy = ApprovalPolicy::untrusted;
    startAppServer(settings);
    m_appServer->send(QStringLiteral("Add the file."), QStringLiteral("fake-model"), ApprovalPolicy::untrusted);

    const auto approval = waitFor<CodexEvent::ApprovalRequested>();
    ASSERT_TRUE(approval) << describeEvents().toStdString();
    EXPECT_EQ(approval->request.kind, ApprovalRequest::Kind::fileChange);
    // The patch names the file relative to the repository; the approval shows the absolute path.
    EXPECT_EQ(approval->request.detail, QDir(config().repo).filePath(QStringLiteral("hello.txt")));
    m_appServer->respond(approval->request.key, ApprovalDecision::accept);
    ASSERT_TRUE(waitForTurnEnd()) << describeEvents().toStdString();
    EXPECT_EQ(m_repo.read(QStringLiteral("hello.txt")), QByteArray("hi\n"));
    const std::optional<CodexItem> change = completedItem(QStringLiteral("fileChange"));
    ASSERT_TRUE(change) << describeEvents().toStdString();
    ASSERT_EQ(change->changes.size(), 1u);
    EXPECT_EQ(change->changes[0].kind, QStringLiteral("add"));
    ASSERT_TRUE(change->diff);
    EXPECT_TRUE(change->diff->contains(QLatin1String("@@ -0,0 +1,1 @@\n+hi\n"))) << change->diff->toStdString();
}

TEST_F(RealAgent, AppServerModelRefusalFailsTheTurnWithItsMessage)
{
    REAL_AGENT_INSIDE_ONLY();
    m_model.setHandler([](const FakeModelServer::Request &) {
        return FakeModelServer::Reply::error(400, QStringLiteral("the fake model refuses this request"));
    });
    startAppServer();
    m_appServer->send(QStringLiteral("Anything."), QStringLiteral("fake-model"), ApprovalPolicy::onRequest);

    const auto failed = waitFor<CodexEvent::TurnFailed>();
    ASSERT_TRUE(failed) << describeEvents().toStdString();
    // A substring check, so the agent may wrap the server's text in words of its own.
    EXPECT_TRUE(failed->message.contains(QLatin1String("the fake model refuses this request")))
        << failed->message.toStdString();
    // A failed turn never also looks completed.
    test::waitUntil([] { return false; }, 300);
    // The condition above is never true, so that wait is a plain 300 ms pause. It gives a stray
    // completion time to arrive; counting straight after the failure could pass too early.
    EXPECT_EQ(count<CodexEvent::TurnCompleted>(), 0) << describeEvents().toStdString();
}

TEST_F(RealAgent, AppServerInterruptEndsTheRunningTurn)
{
    REAL_AGENT_INSIDE_ONLY();
    // The reply is held open, so the turn stays in progress until the test interrupts it.
    m_model.setHandler([](const FakeModelServer::Request &) { return FakeModelServer::Reply::held(); });
    startAppServer();
    m_appServer->send(QStringLiteral("Think for a long time."), QStringLiteral("fake-model"), ApprovalPolicy::onRequest);
    ASSERT_TRUE(waitFor<CodexEvent::TurnStarted>()) << describeEvents().toStdString();
    // The interrupt has to hit a request that is already open at the model. If it came earlier,
    // the final check for zero held streams could pass without the agent having dropped anything.
    ASSERT_TRUE(test::waitUntil([&] { return m_model.heldStreams() == 1; }, test::waitCeilingMs));

    m_appServer->interrupt();
    ASSERT_TRUE(waitForTurnEnd()) << describeEvents().toStdString();
    // An interrupted turn is expected to end as completed, not as failed.
    EXPECT_EQ(count<CodexEvent::TurnFailed>(), 0) << describeEvents().toStdString();
    // The agent gave up its request to the model.
    EXPECT_TRUE(test::waitUntil([&] { return m_model.heldStreams() == 0; }, test::waitCeilingMs));
}

TEST_F(RealAgent, AppServerManualCompactionRunsAsItsOwnTurn)
{
    REAL_AGENT_INSIDE_ONLY();
    startAppServer();
    m_appServer->send(QStringLiteral("Say hello."), QStringLiteral("fake-model"), ApprovalPolicy::onRequest);
    ASSERT_TRUE(waitForTurnEnd()) << describeEvents().toStdString();
    // The summary handler is installed after this point, so it cannot answer the first turn by
    // mistake.
    ASSERT_EQ(count<CodexEvent::TurnCompleted>(), 1);

    m_model.setHandler([](const FakeModelServer::Request &) {
        return FakeModelServer::Reply::text(QStringLiteral("Summary: the user said hello."));
    });
    m_appServer->compact(CompactionTrigger::manual);
    const auto completed = waitFor<CodexEvent::CompactionCompleted>();
    ASSERT_TRUE(completed) << describeEvents().toStdString();
    EXPECT_EQ(completed->trigger, CompactionTrigger::manual);
    EXPECT_EQ(count<CodexEvent::CompactionStarted>(), 1) << describeEvents().toStdString();
    EXPECT_EQ(count<CodexEvent::CompactionFailed>(), 0);
    // The summarising request carries no tools.
    const QList<FakeModelServer::Request> requests = m_model.modelRequests();
    // The first turn made one request and the compaction the second, so requests[1] below is the
    // summarising one.
    ASSERT_EQ(requests.size(), 2);
    EXPECT_FALSE(requests[1].hasTools());

    // The compaction's own turn is not a user turn; the next user turn is.
    test::waitUntil([] { return false; }, 300);
    // Both counts still stand at the first turn's single event after the pause, so the compaction
    // added neither a start nor a completion.
    EXPECT_EQ(count<CodexEvent::TurnStarted>(), 1) << describeEvents().toStdString();
    EXPECT_EQ(count<CodexEvent::TurnCompleted>(), 1) << describeEvents().toStdString();
    m_model.setHandler([](const FakeModelServer::Request &) {
        return FakeModelServer::Reply::text(QStringLiteral("Still here."));
    });
    m_appServer->send(QStringLiteral("Again."), QStringLiteral("fake-model"), ApprovalPolicy::onRequest);
    // The first turn's end is still in m_events, so waiting for 1 would return before the new turn
    // had run.
    ASSERT_TRUE(waitForTurnEnd(2)) << describeEvents().toStdString();
    EXPECT_EQ(count<CodexEvent::TurnCompleted>(), 2) << describeEvents().toStdString();
}

TEST_F(RealAgent, AppServerResumesTheThreadInANewProcess)
{
    REAL_AGENT_INSIDE_ONLY();
    startAppServer();
    m_appServer->send(QStringLiteral("Remember the word heron."), QStringLiteral("fake-model"),
                      ApprovalPolicy::onRequest);
    ASSERT_TRUE(waitForTurnEnd()) << describeEvents().toStdString();
    const QString thread = waitFor<CodexEvent::ThreadStarted>()->threadId;
    m_appServer->stop();
    m_appServer.reset();

    // The thread id is saved before the list is emptied. After the clear, the ThreadStarted found
    // further down can come from the second process alone, which makes the comparison of ids
    // meaningful.
    m_events.clear();
    CodexLaunchConfig resumed = config();
    resumed.resumeThreadId = thread;
    startAppServer(resumed);
    m_appServer->send(QStringLiteral("Which word?"), QStringLiteral("fake-model"), ApprovalPolicy::onRequest);
    ASSERT_TRUE(waitForTurnEnd()) << describeEvents().toStdString();
    EXPECT_EQ(count<CodexEvent::TurnCompleted>(), 1) << describeEvents().toStdString();
    EXPECT_EQ(waitFor<CodexEvent::ThreadStarted>()->threadId, thread);
    // The second process sent the model the whole conversation.
    const QList<FakeModelServer::Request> requests = m_model.modelRequests();
    // The model server outlives both agent processes, so its list holds one request from each.
    ASSERT_EQ(requests.size(), 2);
    // The test gave the second process just the new question and the thread id, so the earlier
    // prompt in this body shows that the agent restored the conversation itself.
    EXPECT_TRUE(requests[1].body.contains("Remember the word heron."));
    EXPECT_EQ(requests[1].lastInputText(), QStringLiteral("Which word?"));
}

TEST_F(RealAgent, AppServerRejectedSettingsFailWithTheAgentsOwnMessage)
{
    REAL_AGENT_INSIDE_ONLY();
    // Each message is a fragment to look for in the failure text, not the full wording.
    const struct {
        const char *name;
        ApprovalPolicy approval;
        WireAPI wire;
        const char *message;
    } cases[] = {
        {"approval on-failure", ApprovalPolicy::onFailure, WireAPI::responses, "on-failure"},
        {"wire protocol chat", ApprovalPolicy::onRequest, WireAPI::chat, "no longer supported"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The failure of the first case would otherwise satisfy the second case's wait.
        m_events.clear();
        CodexLaunchConfig settings = config();
        settings.approvalPolicy = c.approval;
        settings.wireAPI = c.wire;
        startAppServer(settings);
        // The rejection is reported as a failed turn, so a prompt is sent even though it is not
        // expected to reach the model.
        m_appServer->send(QStringLiteral("Anything."), QStringLiteral("fake-model"), c.approval);
        const auto failed = waitFor<CodexEvent::TurnFailed>();
        ASSERT_TRUE(failed) << describeEvents().toStdString();
        EXPECT_TRUE(failed->message.contains(QLatin1String(c.message))) << failed->message.toStdString();
        m_appServer->stop();
        m_appServer.reset();
    }
    // The server is shared by both cases, so one check after the loop shows that neither sent it a
    // request.
    EXPECT_TRUE(m_model.modelRequests().isEmpty());
}

// --- exec ---

class RealAgentExec : public RealAgent {
protected:
    // Runs one prompt to the end of its stream and leaves the events in m_events for the fixture's
    // helpers. True means that the stream ended within the ceiling, whether the turn succeeded or
    // failed; the caller has to check the outcome itself.
    bool runExec(const QString &prompt, const CodexLaunchConfig &c)
    {
        // Putting the exec stream into the shared member lets pump(), count() and the other
        // helpers work unchanged.
        m_stream = m_exec.stream(prompt, c);
        bool ended = false;
        const bool done = test::waitUntil(
            [&] {
                while (std::optional<CodexEvent> e = m_stream.tryNext())
                    m_events.append(*e);
                // Asked after draining, because the loop also stops when the agent is merely
                // between two events.
                ended = m_stream.atEnd();
                return ended;
            },
            test::waitCeilingMs);
        return done;
    }

    CodexExecEngine m_exec;
};

TEST_F(RealAgentExec, PlainAnswer)
{
    REAL_AGENT_INSIDE_ONLY();
    m_model.setHandler([](const FakeModelServer::Request &) {
        return FakeModelServer::Reply::text(QStringLiteral("Hello from exec."));
    });
    ASSERT_TRUE(runExec(QStringLiteral("Say hello."), config())) << describeEvents().toStdString();
    const auto started = waitFor<CodexEvent::ThreadStarted>(1, 0);
    ASSERT_TRUE(started) << describeEvents().toStdString();
    EXPECT_FALSE(started->threadId.isEmpty());
    const std::optional<CodexItem> message = completedItem(QStringLiteral("agent_message"));
    ASSERT_TRUE(message) << describeEvents().toStdString();
    EXPECT_EQ(message->text, QStringLiteral("Hello from exec."));
    const auto completed = waitFor<CodexEvent::TurnCompleted>(1, 0);
    // Exec delivers the token usage inside the completion event, where it may be absent, while the
    // app server test reads it from a Usage event of its own.
    ASSERT_TRUE(completed && completed->usage) << describeEvents().toStdString();
    EXPECT_EQ(completed->usage->inputTokens, 10);
    EXPECT_EQ(completed->usage->outputTokens, 5);
    ASSERT_EQ(m_model.modelRequests().size(), 1);
    EXPECT_EQ(m_model.modelRequests()[0].lastInputText(), QStringLiteral("Say hello."));
}

TEST_F(RealAgentExec, ModelRefusalFailsTheTurn)
{
    REAL_AGENT_INSIDE_ONLY();
    m_model.setHandler([](const FakeModelServer::Request &) {
        return FakeModelServer::Reply::error(400, QStringLiteral("the fake model refuses this request"));
    });
    // A refused request still lets the run end normally, so runExec() returns true and the failure
    // is found among the events.
    ASSERT_TRUE(runExec(QStringLiteral("Anything."), config())) << describeEvents().toStdString();
    const auto failed = waitFor<CodexEvent::TurnFailed>(1, 0);
    ASSERT_TRUE(failed) << describeEvents().toStdString();
    EXPECT_TRUE(failed->message.contains(QLatin1String("the fake model refuses this request")));
    EXPECT_EQ(count<CodexEvent::TurnCompleted>(), 0);
}

TEST_F(RealAgentExec, RejectedWireProtocolFailsWithTheAgentsMessage)
{
    REAL_AGENT_INSIDE_ONLY();
    CodexLaunchConfig settings = config();
    settings.wireAPI = WireAPI::chat;
    ASSERT_TRUE(runExec(QStringLiteral("Anything."), settings)) << describeEvents().toStdString();
    const auto failed = waitFor<CodexEvent::TurnFailed>(1, 0);
    ASSERT_TRUE(failed) << describeEvents().toStdString();
    EXPECT_TRUE(failed->message.contains(QLatin1String("no longer supported"))) << failed->message.toStdString();
    // The setting is rejected before the model is contacted.
    EXPECT_TRUE(m_model.modelRequests().isEmpty());
}

} // namespace
