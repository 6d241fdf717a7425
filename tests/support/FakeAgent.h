#pragma once

#include "support/SeenProcess.h"
#include "support/Wait.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

namespace quelvar::test {

// What one run of the fake agent received, read back from its record file.
struct FakeAgentRun {
    qint64 pid = 0;
    // When it started (clock ticks after boot): a run is its number and its
    // start, as the system may give the number to a later process.
    std::uint64_t started = 0;
    SeenProcess process() const { return {pid, started}; }
    QStringList args;
    QString cwd;
    QMap<QString, QString> env;
    // Lines received on standard input, without their line feeds (a final
    // unterminated line included).
    QStringList input;
    // The input lines that parsed as JSON objects, in order.
    QList<QJsonObject> messages;
    // All of standard input, once the agent saw it end.
    std::optional<QString> stdinText;
    // The sandbox each turn of this run was asked to run under, as the
    // agent applies it ("read-only", ...; empty when none was named): an
    // exec run's from its command line; an app server's from the thread's
    // start or resume, replaced by a turn's own sandbox policy from that
    // turn on.
    QStringList turnSandboxes;
    // SIGTERMs the agent received (also those it ignored).
    int sigterms = 0;
    // Processes the agent started with a "spawn" step.
    QList<SeenProcess> children;
    // The exit code, when it left through its own exit (not by a signal).
    std::optional<int> exitCode;
    // Waits that ran out and scenario errors, as reported by the fake.
    QStringList problems;

    // The JSON-RPC messages received with this method, in order.
    QList<QJsonObject> withMethod(const QString &method) const;
};

// A fake `codex` for one test: a private folder holding the scenario, the
// record and the gates. While it lives, FAKE_CODEX_SCENARIO and
// FAKE_CODEX_RECORD point there in this process's environment, which every
// child started from it inherits. See tests/fakes/README.md for the scenario
// format.
class FakeAgent {
public:
    FakeAgent();
    ~FakeAgent();
    FakeAgent(const FakeAgent &) = delete;
    FakeAgent &operator=(const FakeAgent &) = delete;

    // The fake agent executable.
    static QString executable();

    // Writes the scenario (JSON text or object). A scenario that does not
    // parse fails the current test.
    void setScenario(const QByteArray &json);
    void setScenario(const QJsonObject &scenario);

    // The folder that holds the scenario; relative gate names resolve here.
    QString folder() const;
    // Creates the gate file `name`, releasing a fake waiting on it.
    void openGate(const QString &name) const;

    // Every run recorded so far, in the order they started.
    QList<FakeAgentRun> runs() const;
    // The sandboxes of every turn so far, run after run.
    QStringList turnSandboxes() const;
    // Runs the event loop until at least `count` runs have started.
    bool waitForRuns(int count, int timeoutMs = waitCeilingMs) const;
    // Runs the event loop until the runs together have received `count`
    // SIGTERMs, per the record.
    bool waitForSigterm(int count = 1, int timeoutMs = waitCeilingMs) const;

private:
    QString scenarioPath() const;

    QTemporaryDir m_dir;
    QByteArray m_previousScenario;
    QByteArray m_previousRecord;
};

// How long a test waits for the fake's processes to be ended: half the
// fake's default maximum wait, after which they leave by themselves. A
// process of the fake gone within this was ended by the code under test.
inline constexpr int fakeEndedWithinMs = 30000;

} // namespace quelvar::test
