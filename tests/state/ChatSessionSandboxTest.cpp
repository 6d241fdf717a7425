/*
 * Drives real sessions against the fake agent and checks what reached it: the sandbox and thread
 * of each turn, and whether an agent was kept or replaced. The tests note how much the fake has
 * recorded, act, then look at what was added since. That noting is needed because one fixture, and
 * so one fake, serves all the cases a test loops over. make() destroys the previous case's
 * session, so a reference to it must not outlive its iteration.
 */
#include "ChatSessionRecoveryProbe.h"
#include "ChatSessionTestSupport.h"

#include "core/StarterPrompt.h"
#include "core/StarterPromptApply.h"
#include "services/agent/CodexAppServerEngine.h"
#include "support/FakeAgent.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

namespace quelvar {
namespace {

using test::FakeAgent;
using test::waitUntil;

// The same key the fixture's send() passes, so a turn sent through runTurn() after a warm-up
// brings no change of key, which would itself replace the agent.
const QString kKey = test::kRecoveryKey;

// Every turn runs under the sandbox the session shows when it is
// dispatched, whatever the agent was started with.
class SessionSandbox : public test::LiveSession {
protected:
    // Returns void because ASSERT_TRUE needs that. A timeout leaves only this helper, and the
    // calling test goes on with its next statement. The error check covers the whole timeline, so
    // an error row from an earlier turn fails later calls too.
    void runTurn(const QString &prompt)
    {
        send(prompt);
        ASSERT_TRUE(waitStatus(SessionStatus::idle));
        EXPECT_TRUE(test::errorMessages(*session).isEmpty()) << test::errorMessages(*session).join(u'\n').toStdString();
    }
    // The thread each turn was sent on, in order: the app server's turn
    // requests, or the thread an exec run resumes (none for the first).
    QStringList turnThreads() const
    {
        QStringList threads;
        for (const test::FakeAgentRun &run : fake.runs()) {
            // One app server run can carry several turns, so each request adds its own entry.
            for (const QJsonObject &turn : run.withMethod(QStringLiteral("turn/start")))
                threads << turn[QStringLiteral("params")][QStringLiteral("threadId")].toString();
            // indexOf() gives -1 when the argument is absent, and 0 is the place of "exec" itself,
            // so only a higher position counts. For the arguments exec, resume, T the position is
            // 1 and value(2) yields T. A first run adds an empty string, which keeps one entry per
            // exec run.
            const qsizetype resume = run.args.indexOf(QStringLiteral("resume"));
            if (run.args.value(0) == QStringLiteral("exec"))
                threads << (resume > 0 ? run.args.value(resume + 1) : QString());
        }
        return threads;
    }
};

TEST_F(SessionSandbox, AChangeBetweenTurnsAppliesToTheNextTurnOnTheSameThread)
{
    struct Case {
        SandboxMode from;
        SandboxMode to;
    };
    const Case cases[] = {
        {SandboxMode::workspaceWrite, SandboxMode::readOnly},
        {SandboxMode::readOnly, SandboxMode::workspaceWrite},
        {SandboxMode::dangerFullAccess, SandboxMode::readOnly},
    };
    fake.setScenario(QByteArray("{}"));
    for (EngineKind kind : {EngineKind::exec, EngineKind::appServer}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(test::engineName(kind).toStdString() + ": " + rawValue(c.from).toStdString() + " to "
                         + rawValue(c.to).toStdString());
            // The recordings grow over the six combinations. With two turns in each, the second
            // combination starts at 2 recorded sandboxes, and mid(2) leaves just its own pair.
            const QStringList sandboxesBefore = fake.turnSandboxes();
            const QStringList threadsBefore = turnThreads();
            ChatSession &s = make(kind, c.from);
            runTurn(QStringLiteral("one"));
            s.setSandbox(c.to);
            runTurn(QStringLiteral("two"));

            EXPECT_EQ(fake.turnSandboxes().mid(sandboxesBefore.size()), (QStringList{rawValue(c.from), rawValue(c.to)}));
            // The conversation goes on: the second turn is sent on the
            // thread the first one opened.
            const QStringList threads = turnThreads().mid(threadsBefore.size());
            // Stops here on a missing turn, since at() below must stay in range.
            ASSERT_EQ(threads.size(), 2);
            EXPECT_EQ(threads.at(1), s.threadId());
            // The first exec run resumes nothing, so its entry is empty and only the app server's
            // two entries can be equal.
            if (kind == EngineKind::appServer) {
                EXPECT_EQ(threads.at(0), threads.at(1));
            }
        }
    }
}

TEST_F(SessionSandbox, TheFirstTurnAfterTheWarmUpRunsUnderTheSandboxChosenMeanwhile)
{
    const StarterPrompt &review = StarterPrompt::suggestions().at(1);
    // The starter is picked by position, so a reordered list fails here instead of testing another
    // prompt.
    ASSERT_EQ(review.id, QStringLiteral("review-changes"));
    struct Case {
        const char *what;
        std::function<void(ChatSession &)> choose;
    };
    const Case cases[] = {
        {"the composer's picker", [](ChatSession &s) { s.setSandbox(SandboxMode::readOnly); }},
        {"the review starter", [&review](ChatSession &s) { applyStarterPrompt(review, s); }},
    };
    fake.setScenario(QByteArray("{}"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Counted before prewarm(), so that a run it starts is among those examined after the
        // turn.
        const int runsBefore = fake.runs().size();
        ChatSession &s = make(EngineKind::appServer, SandboxMode::workspaceWrite);
        // What the chat screen does when it is shown.
        s.prewarm(kKey, FakeAgent::executable());
        // The choice must come after the agent is warm. Made earlier, it could already shape the
        // agent's start, and the turn would prove nothing.
        ASSERT_TRUE(waitUntil([&] { return s.runtimeWarm(); }));
        c.choose(s);
        ASSERT_EQ(s.sandbox(), SandboxMode::readOnly);

        runTurn(QStringLiteral("look, do not touch"));
        const QList<test::FakeAgentRun> runs = fake.runs().mid(runsBefore);
        ASSERT_FALSE(runs.isEmpty());
        EXPECT_EQ(runs.back().turnSandboxes, QStringList{QStringLiteral("read-only")});
    }
}

// What the agent keeps from its start, unlike the model, sandbox and
// approval policy that travel with each turn, replaces a warm agent when it
// changed; the new one resumes the same thread.
TEST_F(SessionSandbox, ChangedStartSettingsReplaceTheWarmAgentOnTheSameThread)
{
    struct Case {
        const char *what;
        std::function<void(ChatSession &)> change;
        QString key;
        bool replaced;
        const char *argument; // in the new agent's command line
    };
    const QString otherKey = QStringLiteral("bv-other-key-9876543210");
    // The key is an argument of send(), not session state, so the first case has nothing to change
    // beforehand. Both window cases start from 200000: 20000 must give a limit of 10000, while
    // 400000 must leave the limit, and so the agent, as it was.
    const Case cases[] = {
        {"a new API key", [](ChatSession &) {}, otherKey, true, nullptr},
        {"the reasoning effort", [](ChatSession &s) { s.setReasoningEffort(ReasoningEffort::low); }, kKey, true,
         "model_reasoning_effort=\"low\""},
        {"a context window with another compaction limit",
         [](ChatSession &s) { s.setAdvertisedContextWindow(20000); }, kKey, true,
         "model_auto_compact_token_limit=10000"},
        {"a context window with the same compaction limit",
         [](ChatSession &s) { s.setAdvertisedContextWindow(400000); }, kKey, false, nullptr},
        {"the sandbox, approval policy and model",
         [](ChatSession &s) {
             s.setSandbox(SandboxMode::readOnly);
             s.setApprovalPolicy(ApprovalPolicy::never);
             s.setModelID(QStringLiteral("vendor/model-2"));
         },
         kKey, false, nullptr},
    };
    fake.setScenario(QByteArray("{}"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ChatSession &s = make(EngineKind::appServer, SandboxMode::workspaceWrite);
        s.setAdvertisedContextWindow(200000);
        runTurn(QStringLiteral("one"));
        const auto first = s.appServer();
        const int runsBefore = fake.runs().size();

        c.change(s);
        // Sent directly because the fixture's send() has a fixed key.
        s.send(QStringLiteral("two"), {}, c.key, FakeAgent::executable());
        ASSERT_TRUE(waitStatus(SessionStatus::idle));
        EXPECT_EQ(s.appServer() != first, c.replaced);
        const QList<test::FakeAgentRun> runs = fake.runs();
        // A kept agent adds no run, so there is no new command line or resume request to inspect.
        if (!c.replaced) {
            EXPECT_EQ(runs.size(), runsBefore);
            continue;
        }
        // Exactly one more run: the agent is replaced once, and runs.back() is the new one.
        ASSERT_EQ(runs.size(), runsBefore + 1);
        const test::FakeAgentRun &fresh = runs.back();
        EXPECT_EQ(fresh.env.value(QStringLiteral("BRENVALDIUM_API_KEY")), c.key);
        if (c.argument) {
            EXPECT_TRUE(fresh.args.contains(QString::fromUtf8(c.argument))) << fresh.args.join(u' ').toStdString();
        }
        const QList<QJsonObject> resumed = fresh.withMethod(QStringLiteral("thread/resume"));
        ASSERT_EQ(resumed.size(), 1);
        EXPECT_EQ(resumed[0][QStringLiteral("params")][QStringLiteral("threadId")].toString(),
                  QStringLiteral("fake-thread-1"));
    }
}

} // namespace
} // namespace quelvar
