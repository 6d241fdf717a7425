/*
 * Tests the path from an agent's output to CodexEvent values, first the line parser alone and then
 * the engine that runs a process and streams its events. The engine tests run a fake agent: a test
 * sets a scenario where it needs one, calls stream(), takes events until the stream ends, and
 * compares them with the expected list. What the fake recorded about its runs shows the arguments,
 * environment, folder and input it was given. A scenario has to be set before stream() starts the
 * process. The cancellation test also replaces the clock, so that the grace period passes only
 * when the test says so.
 */
#include "core/Clock.h"
#include "services/agent/CodexEventParser.h"
#include "services/agent/CodexExecEngine.h"
#include "support/FakeAgent.h"
#include "support/ScratchHome.h"
#include "support/Wait.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

using Phase = CodexEvent::ItemPhase;

// ---------------------------------------------------------------------------
// The event parser

TEST(CodexEventParser, ReadsEachLineLeniently)
{
    TokenUsage inOut;
    inOut.inputTokens = 10;
    inOut.outputTokens = 5;
    TokenUsage cachedOnly;
    cachedOnly.cachedInputTokens = 3;

    // Blank lines give no event, and text that is not a known event object comes back trimmed as a
    // raw event, so nothing the agent prints makes parsing fail. Usage fields are read one by one:
    // 1.5, true and "9" are not whole numbers and are dropped, while cached_input_tokens 3
    // survives. A failure message comes from error.message, then the top-level message, then a
    // fixed text. For the thread id, thread_id wins over session_id, and values that are not
    // strings give an empty id.
    const struct {
        const char *line;
        QList<CodexEvent> events;
    } cases[] = {
        {"", {}},
        {" \t \r", {}},
        {"  plain text \r", {CodexEvent::raw("plain text")}},
        {R"([{"type":"turn.started"}])", {CodexEvent::raw(R"([{"type":"turn.started"}])")}},
        {R"({not json)", {CodexEvent::raw("{not json")}},
        {"\t {\"type\":\"turn.started\"}  \r", {CodexEvent::turnStarted()}},
        {R"({"type":7})", {CodexEvent::raw(R"({"type":7})")}},
        {R"({"kind":"turn.started"})", {CodexEvent::raw(R"({"kind":"turn.started"})")}},
        {R"({"type":"turn.unknown"})", {CodexEvent::raw(R"({"type":"turn.unknown"})")}},
        {R"({"type":"turn.completed"})", {CodexEvent::turnCompleted(std::nullopt)}},
        {R"({"type":"turn.completed","usage":3})", {CodexEvent::turnCompleted(std::nullopt)}},
        {R"({"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":5}})",
         {CodexEvent::turnCompleted(inOut)}},
        {R"({"type":"turn.completed","usage":{"input_tokens":1.5,"output_tokens":true,"total_tokens":"9",)"
         R"("cached_input_tokens":3,"reasoning_output_tokens":4}})",
         {CodexEvent::turnCompleted(cachedOnly)}},
        {R"({"type":"turn.failed","error":"boom","message":"top level"})", {CodexEvent::turnFailed("top level")}},
        {R"({"type":"turn.failed","error":{"message":"disk full"},"message":"x"})",
         {CodexEvent::turnFailed("disk full")}},
        {R"({"type":"turn.failed"})", {CodexEvent::turnFailed("Turn failed.")}},
        {R"({"type":"error","message":"bad"})", {CodexEvent::error("bad")}},
        {R"({"type":"error"})", {CodexEvent::error("Unknown error")}},
        {R"({"type":"thread.started"})", {CodexEvent::threadStarted("")}},
        {R"({"type":"thread.started","thread_id":"t1","session_id":"s1"})", {CodexEvent::threadStarted("t1")}},
        {R"({"type":"session.created","session_id":"s1"})", {CodexEvent::threadStarted("s1")}},
        {R"({"type":"session_configured","thread_id":5,"session_id":6})", {CodexEvent::threadStarted("")}},
        {R"({"type":"item.completed","item":"text"})", {CodexEvent::raw(R"({"type":"item.completed","item":"text"})")}},
        {R"({"type":"item.started"})", {CodexEvent::raw(R"({"type":"item.started"})")}},
    };
    // The comparison covers the whole list, so an extra event fails a case just as a missing one
    // does.
    for (const auto &c : cases)
        EXPECT_EQ(CodexEventParser::parse(QString::fromUtf8(c.line)), c.events) << c.line;
}

TEST(CodexEventParser, ItemLinesCarryTheirPhase)
{
    const struct {
        const char *type;
        Phase phase;
    } cases[] = {{"item.started", Phase::started}, {"item.updated", Phase::updated}, {"item.completed", Phase::completed}};
    for (const auto &c : cases) {
        // The raw string keeps the backslash in "a\n" for the JSON parser, which turns it into a
        // real line feed; that is why the expected output below holds one.
        const QString line = QStringLiteral(R"({"type":"%1","item":{"id":"i1","type":"command_execution",)"
                                            R"("command":"ls","aggregated_output":"a\n","exit_code":0}})")
                                 .arg(QLatin1String(c.type));
        const QList<CodexEvent> events = CodexEventParser::parse(line);
        ASSERT_EQ(events.size(), 1) << c.type;
        const auto *item = events[0].as<CodexEvent::Item>();
        // as() gives null for another kind of event, so this has to stop the test before the
        // pointer is used.
        ASSERT_NE(item, nullptr) << c.type;
        EXPECT_EQ(item->phase, c.phase);
        EXPECT_EQ(item->item.id, "i1");
        EXPECT_EQ(item->item.command, "ls");
        EXPECT_EQ(item->item.output, "a\n");
        EXPECT_EQ(item->item.exitCode, 0);
    }
}

// ---------------------------------------------------------------------------
// The engine, against the fake agent

// Takes every event until the stream ends; false when it did not end in time.
bool drain(CodexEventStream &stream, QList<CodexEvent> &out, int timeoutMs = 10000)
{
    return test::waitUntil(
        [&] {
            // Empties the stream before asking for its end, so events that are already queued are
            // collected first. On a timeout, out still holds what had arrived.
            while (auto event = stream.tryNext())
                out.append(*event);
            return stream.atEnd();
        },
        timeoutMs);
}

QList<CodexEvent> withoutStderr(const QList<CodexEvent> &events)
{
    // Order between standard output and standard error is not something these tests rely on, so
    // they compare the two separately, with this function and stderrLines().
    QList<CodexEvent> out;
    for (const CodexEvent &e : events) {
        if (!e.is<CodexEvent::Stderr>())
            out.append(e);
    }
    return out;
}

QStringList stderrLines(const QList<CodexEvent> &events)
{
    QStringList out;
    for (const CodexEvent &e : events) {
        // The text is taken unchanged, spaces included, because the tests check that the engine
        // does not trim it.
        if (const auto *s = e.as<CodexEvent::Stderr>())
            out.append(s->line);
    }
    return out;
}

// Members are destroyed in reverse order, so the engine goes first, while the fake agent, the
// repository folder and the scratch home still exist. A member the engine depends on belongs above
// it.
class ExecEngine : public ::testing::Test {
protected:
    CodexLaunchConfig config() const
    {
        CodexLaunchConfig c;
        c.codexPath = test::FakeAgent::executable();
        // The fake reports the folder it really runs in, with links resolved. The canonical path
        // keeps the comparison with run.cwd valid where the temporary folder is reached through a
        // link.
        c.repo = QDir(m_repo.path()).canonicalPath();
        c.model = QStringLiteral("vendor/model-1");
        c.sandbox = SandboxMode::workspaceWrite;
        c.apiKey = QStringLiteral("bv-test-key-0123456789");
        return c;
    }

    test::ScratchHome m_home;
    QTemporaryDir m_repo;
    test::FakeAgent m_fake;
    CodexExecEngine m_engine;
};

TEST_F(ExecEngine, RunsOneTurnWithThePromptOnStandardInput)
{
    const CodexLaunchConfig c = config();
    CodexEventStream stream = m_engine.stream(QStringLiteral("fix the bug\nplease"), c);

    QList<CodexEvent> events;
    bool done = false;
    // The closure must outlive the coroutine, which refers to its captures.
    auto readAll = [&]() -> QCoro::Task<> {
        // next() gives an empty optional at the end of the stream, which ends the loop and lets
        // done be set.
        while (auto event = co_await stream.next())
            events.append(*event);
        done = true;
    };
    // The task is held in a variable until the test ends, and the events are not examined before
    // done is set.
    QCoro::Task<> reader = readAll();
    ASSERT_TRUE(test::waitUntil([&] { return done; }));

    ASSERT_EQ(events.size(), 4);
    EXPECT_EQ(events[0], CodexEvent::threadStarted("fake-thread-1"));
    EXPECT_EQ(events[1], CodexEvent::turnStarted());
    ASSERT_TRUE(events[2].is<CodexEvent::Item>());
    // The echo proves that the line feed inside the prompt arrived as part of one prompt and did
    // not split it.
    EXPECT_EQ(events[2].as<CodexEvent::Item>()->item.text, "echo: fix the bug\nplease");
    ASSERT_TRUE(events[3].is<CodexEvent::TurnCompleted>());

    const QList<test::FakeAgentRun> runs = m_fake.runs();
    ASSERT_EQ(runs.size(), 1);
    const test::FakeAgentRun &run = runs[0];
    EXPECT_EQ(run.args, *c.arguments(true));
    EXPECT_EQ(run.cwd, c.repo);
    EXPECT_EQ(run.stdinText, "fix the bug\nplease");
    EXPECT_EQ(run.env.value("BRENVALDIUM_API_KEY"), c.apiKey);
    EXPECT_EQ(run.env.value("CODEX_HOME"), m_home.filePath("agent-home"));
    // Command lines can usually be seen by other processes on the machine, so the key travels in
    // the environment and the prompt on standard input, and neither may appear among the
    // arguments.
    EXPECT_FALSE(run.args.join(' ').contains(c.apiKey));
    EXPECT_FALSE(run.args.join(' ').contains("fix the bug"));
    // Once the stream has ended the engine reports no process, which the value 0 stands for.
    EXPECT_EQ(m_engine.processId(), 0);
}

TEST_F(ExecEngine, SplitsOutputIntoLinesHoweverItArrives)
{
    // The split step breaks a line inside a string, and its second piece completes one line and
    // starts the next, so the engine has to join pieces before parsing. Another step brings two
    // lines in one write. The last lines on both channels have no line feed and must still be
    // delivered when the output ends.
    m_fake.setScenario(R"({"exec": [
        {"split": ["{\"type\":\"thread", ".started\",\"thread_id\":\"t1\"}\n{\"type\":", "\"turn.started\"}\n"]},
        {"raw": "{\"type\":\"error\",\"message\":\"a\"}\n{\"type\":\"error\",\"message\":\"b\"}\n"},
        {"raw": "{\"type\":\"error\",\"message\":\"crlf\"}\r\n"},
        {"hex": "7b2274797065223a226572726f72222c226d657373616765223a2278ff7a227d0a"},
        {"raw": "\n   \n"},
        {"err": "  spaced warning  "},
        {"raw": "\n", "stream": "err"},
        {"hex": "6261642dff0a", "stream": "err"},
        {"raw": "last error line", "stream": "err"},
        {"raw": "{\"type\":\"turn.completed\"}"}
    ]})");
    CodexEventStream stream = m_engine.stream(QStringLiteral("go"), config());
    QList<CodexEvent> events;
    ASSERT_TRUE(drain(stream, events));

    // Blank lines leave no event, and the carriage return before a line feed does no harm. Bytes
    // that are not valid UTF-8 become U+FFFD within the message, so the event itself is not lost.
    const QList<CodexEvent> expected{
        CodexEvent::threadStarted("t1"),
        CodexEvent::turnStarted(),
        CodexEvent::error("a"),
        CodexEvent::error("b"),
        CodexEvent::error("crlf"),
        CodexEvent::error(QStringLiteral("x\uFFFDz")),
        CodexEvent::turnCompleted(std::nullopt),
    };
    EXPECT_EQ(withoutStderr(events), expected);
    // Standard error keeps its leading and trailing spaces, unlike raw lines from the parser, but
    // its empty line is dropped too.
    EXPECT_EQ(stderrLines(events),
              QStringList({"  spaced warning  ", QStringLiteral("bad-\uFFFD"), "last error line"}));
}

TEST_F(ExecEngine, OversizedLineGivesOneErrorAndItsTailIsALineOfItsOwn)
{
    // Derived from the engine's own limit, so the lines stay too long if that limit changes. All
    // three places marked %1 receive this count.
    const qint64 big = CodexExecEngine::maxLineBytes + 600000;
    m_fake.setScenario(QStringLiteral(R"({"exec": [
        {"out": {"type": "turn.started"}},
        {"fill": {"text": "x", "count": %1}},
        {"raw": "\n"},
        {"out": {"type": "error", "message": "after"}},
        {"fill": {"text": "y", "count": %1}},
        {"raw": "\n"},
        {"fill": {"text": "z", "count": %1, "stream": "err"}},
        {"raw": "\n", "stream": "err"},
        {"out": {"type": "turn.completed"}}
    ]})")
                           .arg(big)
                           .toUtf8());
    CodexEventStream stream = m_engine.stream(QStringLiteral("go"), config());
    QList<CodexEvent> events;
    // Three lines of more than maxLineBytes have to pass through, hence a longer limit than
    // drain's default of 10 seconds.
    ASSERT_TRUE(drain(stream, events, 30000));

    int oversize = 0;
    QList<CodexEvent> rest;
    for (const CodexEvent &e : events) {
        if (const auto *err = e.as<CodexEvent::Error>();
            err && err->message == "codex produced an oversized output line; truncating it.") {
            ++oversize;
            continue;
        }
        if (const auto *raw = e.as<CodexEvent::Raw>()) {
            // What is left of an over-long line after the discard is parsed as
            // a line of its own, never longer than the cap.
            EXPECT_LE(raw->line.size(), CodexExecEngine::maxLineBytes);
            // The tail consists of the same letter as its line, so a raw event starting with
            // anything else would mean that neighbouring lines had been mixed.
            EXPECT_TRUE(raw->line.startsWith('x') || raw->line.startsWith('y'));
            continue;
        }
        if (const auto *s = e.as<CodexEvent::Stderr>()) {
            EXPECT_LE(s->line.size(), CodexExecEngine::maxLineBytes);
        }
        // Standard error events reach this list as well, after their length check, and
        // withoutStderr() takes them out below.
        rest.append(e);
    }
    // Two lines on standard output and one on standard error are too long, yet the whole run
    // reports it once.
    EXPECT_EQ(oversize, 1);
    // The events between and after the long lines must survive, which shows that the engine finds
    // the next line start again.
    EXPECT_EQ(withoutStderr(rest), QList<CodexEvent>({CodexEvent::turnStarted(), CodexEvent::error("after"),
                                                      CodexEvent::turnCompleted(std::nullopt)}));
}

TEST_F(ExecEngine, LaunchFailureGivesOneErrorAndTheEnd)
{
    CodexLaunchConfig missing = config();
    missing.codexPath = QDir(m_repo.path()).filePath("no-such-codex");
    CodexLaunchConfig refused = config();
    // A model name that begins with dashes could be read by the agent as an option, so the launch
    // has to be refused.
    refused.model = QStringLiteral("--dangerously-bypass-approvals-and-sandbox");
    CodexLaunchConfig badFolder = config();
    badFolder.repo = QDir(m_repo.path()).filePath("gone");

    // The three launches share one engine, so this also shows that a failed launch leaves it ready
    // for the next.
    for (const CodexLaunchConfig &c : {missing, refused, badFolder}) {
        CodexEventStream stream = m_engine.stream(QStringLiteral("go"), c);
        QList<CodexEvent> events;
        ASSERT_TRUE(drain(stream, events));
        ASSERT_EQ(events.size(), 1) << c.model.toStdString();
        const auto *error = events[0].as<CodexEvent::Error>();
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(error->message.startsWith("Failed to launch codex: ")) << error->message.toStdString();
    }
    // For the refused model and the missing folder the executable does exist, so an empty list
    // proves that the fake did not run there either.
    EXPECT_TRUE(m_fake.runs().isEmpty());
}

TEST_F(ExecEngine, ExitMidTurnEndsTheStreamQuietly)
{
    m_fake.setScenario(R"({"exec": [
        {"out": {"type": "turn.started"}},
        {"raw": "{\"type\":\"item.started\",\"item\":{\"id\":\"c1\",\"type\":\"command_execution\"}}"},
        {"exit": 3}
    ]})");
    CodexEventStream stream = m_engine.stream(QStringLiteral("go"), config());
    QList<CodexEvent> events;
    ASSERT_TRUE(drain(stream, events));
    // Exit code 3 adds no event of its own: the two events are the two lines the agent printed,
    // and then the stream ends.
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0], CodexEvent::turnStarted());
    ASSERT_TRUE(events[1].is<CodexEvent::Item>()); // the last line, without its line feed
    EXPECT_EQ(events[1].as<CodexEvent::Item>()->item.id, "c1");
}

TEST_F(ExecEngine, CancelKillsAnAgentThatIgnoresTerminationAfterTheGrace)
{
    // The manual clock is in place before the engine starts, so the grace period is measured on it
    // and not in real time.
    ManualClock clock;
    ScopedClock scoped(&clock);
    m_fake.setScenario(R"({"ignoreSigterm": true, "exec": [{"out": {"type": "turn.started"}}, {"hang": true}]})");
    CodexEventStream stream = m_engine.stream(QStringLiteral("go"), config());
    QList<CodexEvent> events;
    ASSERT_TRUE(test::waitUntil([&] {
        while (auto e = stream.tryNext())
            events.append(*e);
        return !events.isEmpty();
    }));
    // The process has to be noted before cancel(), because processId() is 0 right afterwards
    // although the agent is still running.
    const auto pid = test::SeenProcess::now(m_engine.processId());
    ASSERT_GT(pid.started, 0u);

    m_engine.cancel();
    // Waiting for the fake to report the signal ensures that termination was requested and ignored
    // before any time passes.
    ASSERT_TRUE(m_fake.waitForSigterm(1));
    EXPECT_EQ(m_engine.processId(), 0);
    clock.advance(std::chrono::milliseconds(1400));
    // A real pause gives a kill that came too early the time to show itself before the checks
    // below.
    QThread::msleep(100);
    EXPECT_TRUE(pid.alive());
    EXPECT_FALSE(stream.atEnd());

    // 1400 and 100 add up to 1500 milliseconds, where the grace period ends and the agent is
    // killed.
    clock.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(drain(stream, events));
    // Cancelling adds no error event; the stream just ends with what it had already delivered.
    EXPECT_EQ(events, QList<CodexEvent>({CodexEvent::turnStarted()}));
    EXPECT_FALSE(pid.alive());
}

TEST_F(ExecEngine, DroppingTheStreamStopsTheAgent)
{
    m_fake.setScenario(R"({"exec": [{"out": {"type": "turn.started"}}, {"hang": true}]})");
    {
        CodexEventStream stream = m_engine.stream(QStringLiteral("go"), config());
        // Taking one event proves that the agent is running before the stream goes out of scope.
        // The scenario then hangs, so the process would not finish by itself.
        ASSERT_TRUE(test::waitUntil([&] { return stream.tryNext().has_value(); }));
    }
    ASSERT_TRUE(m_fake.waitForSigterm(1));
    ASSERT_TRUE(test::waitUntil([&] { return m_engine.processId() == 0; }));
}

TEST_F(ExecEngine, ResumedRunStartsInTheSessionFolder)
{
    CodexLaunchConfig c = config();
    c.resumeThreadId = QStringLiteral("thread-7");
    c.sandbox = SandboxMode::readOnly;
    CodexEventStream stream = m_engine.stream(QStringLiteral("again"), c);
    QList<CodexEvent> events;
    ASSERT_TRUE(drain(stream, events));
    // The fake reports the resumed id here, not the fake-thread-1 of a fresh run. value(0) gives a
    // default event if the list is empty, so the check fails without an out-of-range access.
    EXPECT_EQ(events.value(0), CodexEvent::threadStarted("thread-7"));
    const QList<test::FakeAgentRun> runs = m_fake.runs();
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs[0].cwd, c.repo);
    EXPECT_EQ(runs[0].args.mid(0, 4), QStringList({"exec", "resume", "thread-7", "--json"}));
    // In a resumed run the sandbox choice travels as a configuration setting, with the quotes as
    // part of the argument.
    EXPECT_TRUE(runs[0].args.contains(R"(sandbox_mode="read-only")"));
}

} // namespace
