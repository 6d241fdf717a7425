/*
 * Tests the messages a session holds back while a turn runs: queueing and removing them, steering
 * one into the running turn's place, and sending the rest. The sessions run against a fake agent
 * that follows a JSON scenario, and named gates in it hold a turn open until the test has acted.
 * The two engines differ here: an app server session sends the next queued message when a turn
 * completes, an exec session leaves it waiting.
 */
#include "ChatSessionRecoveryProbe.h"

#include "support/TempGitRepo.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace quelvar {
namespace {

using test::entriesOf;
using test::FakeAgent;
using test::waitUntil;

// Gives the waiting texts from the head of the queue on. Together with userTexts it shows whether
// a message is still waiting or has been sent.
QStringList queuedTexts(const ChatSession &s)
{
    QStringList out;
    for (const QueuedMessage &m : s.queue())
        out.append(m.text);
    return out;
}

QStringList userTexts(const ChatSession &s)
{
    QStringList out;
    for (const UserEntry *e : entriesOf<UserEntry>(s))
        out.append(e->text());
    return out;
}

class Queue : public test::LiveSession {};

TEST_F(Queue, EnqueueTrimsTextAndIgnoresBlankMessagesAndRemoveKeepsTheOrder)
{
    ChatSession &s = make(EngineKind::appServer, SandboxMode::readOnly);
    const QUrl image = QUrl::fromLocalFile(QStringLiteral("/tmp/shot.png"));
    // The attachment does not save a message whose text is blank.
    s.enqueue(QStringLiteral(" \t\n "), {image});
    EXPECT_TRUE(s.queue().isEmpty());

    s.enqueue(QStringLiteral("  first\n"), {image});
    s.enqueue(QStringLiteral("second"), {});
    s.enqueue(QStringLiteral("third"), {});
    EXPECT_EQ(queuedTexts(s), (QStringList{"first", "second", "third"}));
    EXPECT_EQ(s.queue()[0].attachments, QList<QUrl>{image});
    EXPECT_NE(s.queue()[0].id, s.queue()[1].id);

    // Messages are removed by id and not by position, so ids must differ; an id that is not in the
    // queue changes nothing.
    s.removeFromQueue(s.queue()[1].id);
    EXPECT_EQ(queuedTexts(s), (QStringList{"first", "third"}));
    s.removeFromQueue(QUuid::createUuid());
    EXPECT_EQ(queuedTexts(s), (QStringList{"first", "third"}));
    EXPECT_EQ(persists, 0);
}

TEST_F(Queue, SteeringStopsTheTurnSendsTheMessageAndLeavesTheOthersQueued)
{
    test::TempGitRepo repo;
    const struct {
        const char *name;
        EngineKind kind;
        SandboxMode sandbox;
    } cases[] = {
        {"exec", EngineKind::exec, SandboxMode::readOnly},
        {"exec, writable", EngineKind::exec, SandboxMode::workspaceWrite},
        {"appServer", EngineKind::appServer, SandboxMode::readOnly},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const EngineKind kind = c.kind;
        // Every turn waits for the gate; the first one never gets past it.
        const QString gate = QStringLiteral("go-") + QString::fromUtf8(c.name).remove(QRegularExpression("\\W"));
        // The gate stands between the turn's start and its reply, so the turn stays open until the
        // test lets it go, and the echoed prompt tells which turn replied.
        if (kind == EngineKind::exec) {
            fake.setScenario(QStringLiteral(R"({"exec": [{"out": {"type": "turn.started"}}, {"gate": "%1"},
                {"out": {"type": "item.completed", "item": {"id": "m", "type": "agent_message", "text": "echo: ${prompt}"}}},
                {"out": {"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}}}]})")
                                 .arg(gate)
                                 .toUtf8());
        } else {
            fake.setScenario(QStringLiteral(R"({"requests": {"turn/start": {"async": true,
                "result": {"turn": {"id": "fake-turn-${n}"}}, "after": [{"gate": "%1"},
                {"out": {"method": "item/completed", "params": {"item": {"id": "msg-${n}", "type": "agentMessage",
                    "text": "echo: ${params.input.0.text}"}}}},
                {"out": {"method": "turn/completed", "params": {"turn": {"id": "fake-turn-${n}"}}}}]}}})")
                                 .arg(gate)
                                 .toUtf8());
        }
        // The three cases share one fixture, so reports from the case before have to go. The
        // number of runs is taken as a baseline below for the same reason.
        finished.clear();
        ChatSession &s = make(kind, c.sandbox, c.sandbox == SandboxMode::readOnly ? QString() : repo.path());
        const int runsBefore = static_cast<int>(fake.runs().size());
        send(QStringLiteral("long job"));
        s.enqueue(QStringLiteral("later"), {});
        s.enqueue(QStringLiteral("now"), {});
        // Steering has to meet a live turn, so the first run must be up before going on.
        ASSERT_TRUE(fake.waitForRuns(runsBefore + 1));

        // A copy, as steer takes this message out of the queue.
        const QueuedMessage steered = s.queue()[1];
        s.steer(steered, test::kRecoveryKey, FakeAgent::executable());
        EXPECT_EQ(queuedTexts(s), QStringList{"later"});
        // Checked right after the call: the stopped turn must not leave the session idle while the
        // steered message takes over.
        EXPECT_EQ(s.status(), SessionStatus::running);
        EXPECT_EQ(userTexts(s), (QStringList{"long job", "now"}));
        // Opened only after steering, so that the first turn cannot complete normally beforehand.
        fake.openGate(gate);
        ASSERT_TRUE(waitStatus(SessionStatus::idle));
        QStringList replies;
        for (const AssistantEntry *reply : entriesOf<AssistantEntry>(s))
            replies.append(reply->text());
        EXPECT_TRUE(replies.contains(QStringLiteral("echo: now"))) << replies.join(" | ").toStdString();

        if (kind == EngineKind::exec) {
            // An exec session never sends a queued message by itself, and a
            // turn that ends with messages waiting is not announced.
            waitUntil([] { return false; }, 300);
            EXPECT_EQ(queuedTexts(s), QStringList{"later"});
            EXPECT_EQ(userTexts(s), (QStringList{"long job", "now"}));
            EXPECT_TRUE(finished.isEmpty());
        } else {
            // The app server sends the next one once the steered turn is done.
            ASSERT_TRUE(waitUntil([&] { return userTexts(s).size() == 3 && s.status() == SessionStatus::idle; }));
            // The wait above needs both conditions: the third prompt appears before its turn is
            // over, and an idle status alone could be the one after the steered turn.
            EXPECT_EQ(userTexts(s), (QStringList{"long job", "now", "later"}));
            EXPECT_TRUE(s.queue().isEmpty());
            // A single report for the whole chain: the end of the steered turn, with "later" still
            // waiting, adds none.
            EXPECT_EQ(finished, QList<bool>{false});
        }
        EXPECT_TRUE(entriesOf<ErrorEntry>(s).isEmpty());
    }
}

// A stop followed at once by a new prompt on a writable exec session: the
// stopped run's end arrives while the new prompt still waits for its Git
// baseline, and must not fail it.
// A steered message the session refuses (its worktree is gone) is not
// lost: it goes back to the head of the queue.
TEST_F(Queue, ASteeredMessageTheSessionRefusesStaysQueued)
{
    ChatSession &s = make(EngineKind::appServer, SandboxMode::readOnly);
    // A worktree path that does not exist makes the session refuse the message before any turn
    // starts.
    s.setWorktreePath(QStringLiteral("/nonexistent/worktree-of-the-session"));
    s.enqueue(QStringLiteral("first"), {});
    s.enqueue(QStringLiteral("second"), {});
    s.steer(s.queue()[1], test::kRecoveryKey, FakeAgent::executable());
    // "second" was at index 1 and returns at index 0, ahead of "first", so it does not go back to
    // its old place.
    EXPECT_EQ(queuedTexts(s), (QStringList{"second", "first"}));
    EXPECT_TRUE(userTexts(s).isEmpty());
    EXPECT_EQ(s.status(), SessionStatus::idle);
}

// The second prompt is sent straight after the stop, with no wait between them, so that the end of
// the first run can arrive while the second is being prepared.
TEST_F(Queue, AStopThenASendOnAWritableExecSessionRunsTheNewPrompt)
{
    test::TempGitRepo repo;
    fake.setScenario(QByteArray(R"({"exec": [{"out": {"type": "turn.started"}}, {"gate": "stopsend"},
        {"out": {"type": "item.completed", "item": {"id": "m", "type": "agent_message", "text": "echo: ${prompt}"}}},
        {"out": {"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}}}]})"));
    ChatSession &s = make(EngineKind::exec, SandboxMode::workspaceWrite, repo.path());
    const int runsBefore = static_cast<int>(fake.runs().size());
    send(QStringLiteral("first"));
    ASSERT_TRUE(fake.waitForRuns(runsBefore + 1));
    s.stop();
    send(QStringLiteral("second"));
    // Both runs pause at the same gate, so it stays shut until the second has started.
    ASSERT_TRUE(fake.waitForRuns(runsBefore + 2));
    fake.openGate(QStringLiteral("stopsend"));
    ASSERT_TRUE(waitStatus(SessionStatus::idle));
    QStringList replies;
    for (const AssistantEntry *reply : entriesOf<AssistantEntry>(s))
        replies.append(reply->text());
    EXPECT_TRUE(replies.contains(QStringLiteral("echo: second"))) << replies.join(" | ").toStdString();
    EXPECT_TRUE(entriesOf<ErrorEntry>(s).isEmpty());
    EXPECT_EQ(s.status(), SessionStatus::idle);
}

TEST_F(Queue, AnAppServerSessionSendsOneQueuedMessagePerCompletedTurn)
{
    fake.setScenario(QByteArray("{}"));
    ChatSession &s = make(EngineKind::appServer, SandboxMode::readOnly);
    QList<QStringList> queueAtEachSend;
    // Records the queue at the moment a user row is the last entry, which shows that a message has
    // left the queue by the time its row appears.
    QObject::connect(&s, &ChatSession::entriesChanged, [&] {
        if (!s.entries().isEmpty() && s.entries().last().kind() == TimelineEntry::Kind::user)
            queueAtEachSend.append(queuedTexts(s));
    });
    send(QStringLiteral("one"));
    s.enqueue(QStringLiteral("two"), {});
    s.enqueue(QStringLiteral("three"), {});
    ASSERT_TRUE(waitUntil([&] { return finished.size() == 1; }));
    EXPECT_EQ(userTexts(s), (QStringList{"one", "two", "three"}));
    // "one" went out before anything was queued, "two" left "three" waiting, and "three" left
    // nothing.
    EXPECT_EQ(queueAtEachSend, (QList<QStringList>{{}, {"three"}, {}}));
    EXPECT_EQ(finished, QList<bool>{false});
    // All three turns are found in the latest run, so one agent process served them.
    const QList<QJsonObject> turns = fake.runs().back().withMethod(QStringLiteral("turn/start"));
    EXPECT_EQ(turns.size(), 3);
}

TEST_F(Queue, AFailedTurnSendsNothingFromTheQueue)
{
    // The agent exits as soon as it starts, so every retry fails as well.
    fake.setScenario(QByteArray(R"({"onStart": [{"exit": 1}]})"));
    ChatSession &s = make(EngineKind::appServer, SandboxMode::readOnly);
    send(QStringLiteral("doomed"));
    s.enqueue(QStringLiteral("waiting"), {});
    // The retry budget runs out first; automatic retries re-send the prompt,
    // never a queued message.
    ASSERT_TRUE(waitUntil([&] { return s.status() == SessionStatus::failed; }));
    EXPECT_EQ(queuedTexts(s), QStringList{"waiting"});
    // The retries reuse the prompt's row: one entry, however often it was sent.
    EXPECT_EQ(userTexts(s), QStringList{"doomed"});
}

} // namespace
} // namespace quelvar
