/*
 * Sets up a scripted agent program for one test and reads back what its processes did. The
 * constructor writes the scenario and points two environment variables at the scenario and record
 * files; the destructor puts the old values back. The record holds one JSON object per line, and
 * runs() folds those lines into one entry per process. Nothing is cached: each query reads the
 * whole record again, which is how the wait methods see progress.
 */
#include "support/FakeAgent.h"

#include "support/Environment.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <signal.h>

namespace quelvar::test {

namespace {

const char *const kScenarioVar = "FAKE_CODEX_SCENARIO";
const char *const kRecordVar = "FAKE_CODEX_RECORD";

void restoreVar(const char *name, const QByteArray &previous)
{
    // Null, not merely empty, means the variable was unset before, so it is removed again instead
    // of being set to nothing.
    changeEnvironment(name, previous.isNull() ? std::nullopt : std::optional(previous));
}

} // namespace

// A message without a method, such as a response, reads as an empty string here and so matches
// only an empty `method`.
QList<QJsonObject> FakeAgentRun::withMethod(const QString &method) const
{
    QList<QJsonObject> found;
    for (const QJsonObject &msg : messages) {
        if (msg.value(QStringLiteral("method")).toString() == method)
            found.append(msg);
    }
    return found;
}

// The old values are taken in the initialiser list, before the body overwrites them. The scenario
// file is written before the variable names it, so an agent never finds the path without a file.
FakeAgent::FakeAgent()
    : m_previousScenario(qEnvironmentVariableIsSet(kScenarioVar) ? qgetenv(kScenarioVar) : QByteArray())
    , m_previousRecord(qEnvironmentVariableIsSet(kRecordVar) ? qgetenv(kRecordVar) : QByteArray())
{
    // The environment is written here once: setScenario only rewrites the
    // file it names. Changing the environment later would race the agent
    // processes that sessions start from worker threads, which read it.
    setScenario(QJsonObject());
    changeEnvironment(kScenarioVar, scenarioPath().toLocal8Bit());
    changeEnvironment(kRecordVar, QDir(m_dir.path()).filePath(QStringLiteral("record.jsonl")).toLocal8Bit());
}

QString FakeAgent::scenarioPath() const
{
    return QDir(m_dir.path()).filePath(QStringLiteral("scenario.json"));
}

FakeAgent::~FakeAgent()
{
    // Runs before m_dir is destroyed, so the variables stop naming the folder before it is
    // deleted.
    restoreVar(kScenarioVar, m_previousScenario);
    restoreVar(kRecordVar, m_previousRecord);
}

QString FakeAgent::executable()
{
    return QStringLiteral(QUELVAR_FAKE_CODEX);
}

void FakeAgent::setScenario(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    // Valid JSON that is no object, such as [1], is refused as well. The file then keeps the
    // scenario it had.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        ADD_FAILURE() << "fake agent scenario does not parse: " << error.errorString().toStdString();
        return;
    }
    setScenario(doc.object());
}

void FakeAgent::setScenario(const QJsonObject &scenario)
{
    // Replaced whole, so an agent starting meanwhile reads the old scenario
    // or the new one, never half of one.
    const QString path = scenarioPath();
    QSaveFile file(path);
    // Without a successful commit the file at `path` stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(scenario).toJson()) < 0 || !file.commit())
        ADD_FAILURE() << "cannot write " << path.toStdString();
}

QString FakeAgent::folder() const
{
    return m_dir.path();
}

void FakeAgent::openGate(const QString &name) const
{
    // The file's existence is the signal; it stays empty. An absolute `name` is used as it is, not
    // placed in the folder.
    QFile gate(QDir(m_dir.path()).filePath(name));
    if (!gate.open(QIODevice::WriteOnly))
        ADD_FAILURE() << "cannot open gate " << name.toStdString();
}

QList<FakeAgentRun> FakeAgent::runs() const
{
    QList<FakeAgentRun> runs;
    QFile file(QDir(m_dir.path()).filePath(QStringLiteral("record.jsonl")));
    // No record file yet means that no agent has written anything, which is an empty result and
    // not a failure.
    if (!file.open(QIODevice::ReadOnly))
        return runs;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.isEmpty())
            continue; // a line still being written
        const qint64 pid = entry.value(QStringLiteral("pid")).toInteger();
        const auto started = static_cast<std::uint64_t>(entry.value(QStringLiteral("started")).toInteger());
        const QString event = entry.value(QStringLiteral("event")).toString();
        // Lines of runs that overlap are mixed in the record, so each line is matched by pid and
        // start. Lines for (41, 900), (57, 905) and (41, 900) give two runs, the third line
        // joining the first run.
        auto run = std::find_if(runs.begin(), runs.end(),
                                [&](const FakeAgentRun &r) { return r.pid == pid && r.started == started; });
        if (run == runs.end()) {
            runs.append(FakeAgentRun{});
            // Appending may move the list's storage, so the iterator is taken anew.
            run = runs.end() - 1;
            run->pid = pid;
            run->started = started;
        }
        if (event == QLatin1String("start")) {
            for (const QJsonValue &a : entry.value(QStringLiteral("args")).toArray())
                run->args.append(a.toString());
            run->cwd = entry.value(QStringLiteral("cwd")).toString();
            const QJsonObject env = entry.value(QStringLiteral("env")).toObject();
            for (auto it = env.begin(); it != env.end(); ++it)
                run->env.insert(it.key(), it.value().toString());
        } else if (event == QLatin1String("stdin")) {
            const QString text = entry.value(QStringLiteral("line")).toString();
            run->input.append(text);
            const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
            if (doc.isObject())
                run->messages.append(doc.object());
        } else if (event == QLatin1String("stdinEof")) {
            // Set even when the text is empty, which tells an input that ended with nothing from
            // one still open.
            run->stdinText = entry.value(QStringLiteral("text")).toString();
        } else if (event == QLatin1String("turn")) {
            run->turnSandboxes.append(entry.value(QStringLiteral("sandbox")).toString());
        } else if (event == QLatin1String("child")) {
            run->children.append(
                SeenProcess{entry.value(QStringLiteral("child")).toInteger(),
                            static_cast<std::uint64_t>(entry.value(QStringLiteral("childStarted")).toInteger())});
        } else if (event == QLatin1String("signal")) {
            ++run->sigterms;
        } else if (event == QLatin1String("exit")) {
            run->exitCode = entry.value(QStringLiteral("code")).toInt();
        } else {
            // Every other event name lands here. Fields that are absent read as empty, so an event
            // "x" whose "waiting" is "gate" gives "x gate".
            run->problems.append(event + QLatin1Char(' ') + entry.value(QStringLiteral("waiting")).toString() +
                                 entry.value(QStringLiteral("message")).toString());
        }
    }
    return runs;
}

QStringList FakeAgent::turnSandboxes() const
{
    QStringList sandboxes;
    for (const FakeAgentRun &run : runs())
        sandboxes << run.turnSandboxes;
    return sandboxes;
}

bool FakeAgent::waitForRuns(int count, int timeoutMs) const
{
    return waitUntil([&] { return runs().size() >= count; }, timeoutMs);
}

bool FakeAgent::waitForSigterm(int count, int timeoutMs) const
{
    return waitUntil(
        [&] {
            // Counts from the start of the record, not from this call: two runs with 2 and 1
            // signals already satisfy a `count` of 3.
            int total = 0;
            for (const FakeAgentRun &run : runs())
                total += run.sigterms;
            return total >= count;
        },
        timeoutMs);
}


} // namespace quelvar::test
