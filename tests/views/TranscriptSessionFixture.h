/*
 * Builds a chat session with a known transcript for the view tests. The constructor makes an empty
 * session on a temporary folder. One of two calls then fills it: fill plays a scripted agent turn
 * through the session and waits for it to end, while fillFromSnapshots restores the same kinds of
 * rows directly. Both finish with the same extra restored rows, so tests can rely on one order of
 * entries. The destructor shuts the session down and drains background work while the folder and
 * the fake agent still exist.
 */
#pragma once

#include "core/BlockingWork.h"
#include "core/Repository.h"
#include "core/SessionSnapshot.h"
#include "state/ChatSession.h"
#include "support/FakeAgent.h"
#include "support/ScratchHome.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

namespace quelvar::test {

// The numbers 1 to n, one per line, without a final line feed.
inline QString numberedLines(int first, int last)
{
    // Both ends are included, and line feeds stand only between numbers: 1 to 3 gives "1\n2\n3". A
    // last below first leaves the list empty, so numberedLines(1, 0) is an empty string, which
    // fillFromSnapshots uses for the command without output.
    QStringList lines;
    for (int i = first; i <= last; ++i)
        lines.append(QString::number(i));
    return lines.join(u'\n');
}

// A session whose transcript holds every entry kind: one exec turn of the
// fake agent (reasoning, commands with 120, 121 and no output lines by default, a file
// change without paths, a reply and an error), then restored rows the agent
// cannot make (an empty prompt, an approval, a subagent, empty replies and
// reasoning, a note).
class TranscriptSession {
public:
    TranscriptSession()
    {
        Repository repo;
        repo.id = QUuid::fromString(QStringLiteral("{11111111-2222-3333-4444-555555555555}"));
        repo.path = folder.path();
        // This name and the model's part after the slash make up the transcript's second line,
        // "demo · model-1", so changing either breaks the text expected in TranscriptTextTest.
        repo.name = QStringLiteral("demo");
        repo.addedAt = Timestamp(1000.0);
        repo.lastOpenedAt = Timestamp(2000.0);
        // The engine kind has to agree with the "exec" key under which fill stores its scenario.
        session = std::make_unique<ChatSession>(repo, QStringLiteral("vendor/model-1"), SandboxMode::readOnly,
                                                WireAPI::providerDefault, ApprovalPolicy::onRequest,
                                                EngineKind::exec, std::nullopt);
    }
    ~TranscriptSession()
    {
        // The session goes first, so that nothing new starts from it, and the queues are drained
        // after it. The other members are destroyed only after this body, so late jobs still find
        // the folder and the scratch home.
        session->shutdown();
        session.reset();
        // A finished job can post an event whose handler queues another job, so a single wait
        // could miss work. Each wait is bounded, so a stuck job delays the teardown but cannot
        // hang it.
        for (int round = 0; round < 3; ++round) {
            BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs);
            BlockingWork::promptQueue()->waitForDone(quelvar::test::waitCeilingMs);
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }
    TranscriptSession(const TranscriptSession &) = delete;
    TranscriptSession &operator=(const TranscriptSession &) = delete;

    // Runs the agent's turn and adds the restored rows; false when the turn
    // did not end. The two commands print `first` and `second` lines.
    bool fill(int first = 120, int second = 121)
    {
        // Wraps an item's fields in the envelope shared by the completed items, so the list below
        // shows only what differs.
        auto item = [](const QJsonObject &fields) {
            return QJsonObject{{"out", QJsonObject{{"type", "item.completed"}, {"item", fields}}}};
        };
        // The order here is the order of the rows in the transcript. The default counts lie on
        // both sides of the display limit: 120 lines are shown whole, 121 lose their first.
        const QJsonArray steps{
            QJsonObject{{"out", QJsonObject{{"type", "turn.started"}}}},
            item({{"id", "r1"}, {"type", "reasoning"}, {"text", "Looking at the numbers"}}),
            item({{"id", "c1"}, {"type", "command_execution"}, {"command", QStringLiteral("seq %1").arg(first)},
                  {"aggregated_output", numberedLines(1, first)}, {"exit_code", 0}}),
            item({{"id", "c2"}, {"type", "command_execution"}, {"command", QStringLiteral("seq %1").arg(second)},
                  {"aggregated_output", numberedLines(1, second)}, {"exit_code", 0}}),
            item({{"id", "c3"}, {"type", "command_execution"}, {"command", "true"}, {"aggregated_output", ""},
                  {"exit_code", 0}}),
            item({{"id", "f1"}, {"type", "file_change"}, {"changes", QJsonArray()}}),
            item({{"id", "m1"}, {"type", "agent_message"}, {"text", "Counted **both** ranges."}}),
            item({{"id", "e1"}, {"type", "error"}, {"message", "disk full"}}),
            QJsonObject{{"out", QJsonObject{{"type", "turn.completed"}}}},
        };
        // The scenario must be in place before send is given the fake executable to run.
        fake.setScenario(QJsonObject{{"exec", steps}});
        session->send(QStringLiteral("count to 121"), {}, QStringLiteral("bv-test-key-0123456789"),
                      FakeAgent::executable());
        // Any status other than running ends the wait, a failed turn included. On a timeout the
        // restored rows are not added, so callers must check the result before relying on the
        // transcript.
        if (!waitUntil([&] { return session->status() != SessionStatus::running; }, quelvar::test::waitCeilingMs))
            return false;
        addRestoredRows();
        return true;
    }

    // The same transcript without an agent: the turn's rows are restored as
    // stored rows (for the screens tour, which must not wait on a process).
    void fillFromSnapshots(int first, int second)
    {
        auto row = [&](const char *kind, const QString &id) {
            EntrySnapshot e;
            e.kind = QString::fromLatin1(kind);
            e.id = id;
            return e;
        };
        EntrySnapshot prompt = row("user", QString());
        prompt.text = QStringLiteral("count to %1").arg(second);
        session->restore(prompt);
        EntrySnapshot reasoning = row("reasoning", QStringLiteral("r1"));
        reasoning.text = QStringLiteral("Looking at the numbers");
        session->restore(reasoning);
        int index = 0;
        // The ids count up to c1, c2 and c3 as in fill. With 120 and 121 the commands are "seq
        // 120", "seq 121" and, for the zero, "true" with empty output.
        for (const int lines : {first, second, 0}) {
            EntrySnapshot command = row("command", QStringLiteral("c%1").arg(++index));
            command.command = lines > 0 ? QStringLiteral("seq %1").arg(lines) : QStringLiteral("true");
            command.output = numberedLines(1, lines);
            command.exitCode = 0;
            session->restore(command);
        }
        EntrySnapshot fileChange = row("fileChange", QStringLiteral("f1"));
        fileChange.changes = QList<FileChange>();
        session->restore(fileChange);
        EntrySnapshot reply = row("assistant", QStringLiteral("m1"));
        reply.text = QStringLiteral("Counted **both** ranges.");
        session->restore(reply);
        EntrySnapshot error = row("error", QStringLiteral("e1"));
        error.message = QStringLiteral("disk full");
        session->restore(error);
        addRestoredRows();
    }

private:
    // The rows the agent cannot make, and the title.
    void addRestoredRows()
    {
        session->rename(QStringLiteral("Counting session"));
        EntrySnapshot empty;
        empty.kind = QStringLiteral("user");
        empty.text = QString();
        session->restore(empty);
        EntrySnapshot approval;
        approval.kind = QStringLiteral("approval");
        approval.id = QStringLiteral("a1");
        approval.title = QStringLiteral("Run a command?");
        approval.detail = QStringLiteral("rm -rf build");
        approval.approvalKind = QStringLiteral("command");
        session->restore(approval);
        EntrySnapshot subagent;
        subagent.kind = QStringLiteral("subagent");
        subagent.id = QStringLiteral("5B0B0B0B-0000-4000-8000-000000000001");
        subagent.agentName = QStringLiteral("reviewer");
        subagent.agentTask = QStringLiteral("Review the diff");
        subagent.agentStatus = QStringLiteral("completed");
        subagent.agentResult = QStringLiteral("Looks fine");
        session->restore(subagent);
        // Rows without text are expected to leave no trace in the built text: TranscriptTextTest
        // goes straight from the subagent to the closing note.
        for (const char *kind : {"assistant", "reasoning"}) {
            EntrySnapshot blank;
            blank.kind = QString::fromLatin1(kind);
            // The kind is set first because the id is made from it, giving "blank-assistant" and
            // "blank-reasoning".
            blank.id = QStringLiteral("blank-") + blank.kind;
            blank.text = QString();
            session->restore(blank);
        }
        session->appendNote(QStringLiteral("Turn stopped."), QStringLiteral("info.circle"));
    }

public:

    // Members are destroyed from the last to the first, so the home is set up before the others
    // and outlives them.
    ScratchHome home;
    FakeAgent fake;
    QTemporaryDir folder;
    std::unique_ptr<ChatSession> session;
};

} // namespace quelvar::test
