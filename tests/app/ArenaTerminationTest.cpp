#include "RunningApp.h"
#include "core/Json.h"
#include "core/ModelCatalog.h"
#include "core/Repository.h"
#include "core/SessionSnapshot.h"
#include "core/Timestamp.h"
#include "core/Uuid.h"
#include "support/FakeAgent.h"
#include "support/HttpStub.h"
#include "support/OwnXServer.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <ostream>
#include <string>

namespace {

using quelvar::test::OwnXServer;
using quelvar::test::RunningApp;

// How long a step waits for the application's answer before the test fails
// and says what it saw; also how long the application may take to end
// after the signal.
constexpr int answerWithinMs = 60000;

// The session's model, which the arena gives its left competitor, and
// another provider's, which it gives the right one.
const QString ownModel = QStringLiteral("brenvaldium/coder");
const QString rivalModel = QStringLiteral("tessaly/drafter");

// Each competitor writes its answer, naming its own process, into its
// worktree and ends its turn.
const QByteArray answering = R"({"exec": [
    {"out": {"type": "thread.started", "thread_id": "t-${pid}"}},
    {"writeFile": {"path": "answer.txt", "text": "answer of ${pid}\n"}},
    {"out": {"type": "turn.completed", "usage": {"input_tokens": 10, "output_tokens": 5}}}]})";

// How the application is ended: by a termination signal once both
// competitors have ended their turns, or while the left one's result is
// being committed for its merge; or by one Ctrl+Q, pressed in the arena
// after the race, and the answer to the arena's question. Started again
// while it ends during an adoption, the next instance waits for it.
enum class Moment { afterTheRace, duringAnAdoption, ctrlQAfterTheRace, startedAgainDuringAnAdoption };

std::string nameOf(Moment moment)
{
    switch (moment) {
    case Moment::afterTheRace:
        return "AfterTheRace";
    case Moment::duringAnAdoption:
        return "DuringAnAdoption";
    case Moment::ctrlQAfterTheRace:
        return "CtrlQAfterTheRace";
    case Moment::startedAgainDuringAnAdoption:
        return "StartedAgainDuringAnAdoption";
    }
    return {};
}

void PrintTo(Moment moment, std::ostream *out)
{
    *out << nameOf(moment);
}

// The support folder of a previous run: the repository registered, one
// stored session of it on the exec engine, the fake agent as the agent, the
// main screen past onboarding, and the two models' catalog.
void prepareHome(const quelvar::test::ScratchHome &home, const quelvar::test::TempGitRepo &repo,
    const QList<quelvar::BrenvaldiumModel> &catalog)
{
    const quelvar::Repository repository = quelvar::Repository::fromPath(repo.path());
    quelvar::SessionSnapshot session;
    session.id = quelvar::newUuid();
    session.title = QStringLiteral("Arena parent");
    session.repo = repository;
    session.modelID = ownModel;
    session.engineKind = quelvar::EngineKind::exec;
    session.createdAt = quelvar::Timestamp::now();
    ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("sessions")));
    QFile file(home.filePath(QStringLiteral("sessions/%1.json").arg(quelvar::uuidText(session.id))));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(*quelvar::encodeJsonBytes(session));

    auto settings = home.settings();
    settings->setValue(QStringLiteral("codexPathOverride"), quelvar::test::FakeAgent::executable());
    settings->setValue(QStringLiteral("selectedModelID"), ownModel);
    settings->setValue(QStringLiteral("didChooseDefaultModel"), true);
    settings->setValue(
        QStringLiteral("repositories"), *quelvar::encodeJsonBytes(QList<quelvar::Repository> { repository }));
    // Known from the first moment: the arena picks the right competitor's
    // model from the catalog.
    settings->setValue(QStringLiteral("modelCatalogCache"), *quelvar::encodeJsonBytes(catalog));
    settings->sync();
}

// The turns the application has counted as completed, from the metrics it
// keeps in its settings file. A turn's end is marked on its session before
// it is counted, so a count of two says both competitors have stopped
// running, and the arena then lets a result be chosen.
int completedTurns(const QString &settingsFile)
{
    const QSettings settings(settingsFile, QSettings::IniFormat);
    const QJsonArray counts
        = QJsonDocument::fromJson(settings.value(QStringLiteral("reliabilityMetrics.v1")).toByteArray())
              .object()
              .value(QStringLiteral("counts"))
              .toArray();
    for (qsizetype i = 0; i + 1 < counts.size(); i += 2) {
        if (counts.at(i).toString() == u"turnCompleted")
            return counts.at(i + 1).toInt();
    }
    return 0;
}

// The folders under `folder`.
QStringList foldersIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

class ArenaTermination : public ::testing::TestWithParam<Moment> { };

} // namespace

// A termination signal ends the application while the model arena is open,
// whatever the arena would answer a request to close: after the race (it
// would ask whether to discard the results) its worktrees are discarded;
// during an adoption (it would refuse) the merge is finished first. Ctrl+Q
// pressed in the arena asks the arena first, as its close button does; the
// one answer "Discard results" ends the application. Either way
// every session is written and the exit code is 0. Driven through a real X
// display with real input, on the keys the README lists.
TEST_P(ArenaTermination, TheApplicationEndsWithTheArenaOpen)
{
    const Moment moment = GetParam();
    OwnXServer x;
    if (!x.running())
        GTEST_SKIP() << x.reason;
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (xdotool.isEmpty())
        GTEST_SKIP() << "xdotool is not installed";

    // During an adoption the repository's pre-commit hook (run by the commit
    // of the chosen result in its worktree) says it started and then waits
    // for the test's gate.
    quelvar::test::TempGitRepo repo;
    const QString base = repo.head();
    QTemporaryDir hookFiles;
    const QString marker = hookFiles.filePath(QStringLiteral("committing"));
    const QString gate = hookFiles.filePath(QStringLiteral("gate"));
    const bool adopting = moment == Moment::duringAnAdoption || moment == Moment::startedAgainDuringAnAdoption;
    if (adopting) {
        repo.writeHook(QStringLiteral("pre-commit"),
            QStringLiteral("#!/bin/sh\ntouch '%1'\nwhile [ ! -e '%2' ]; do sleep 0.05; done\n")
                .arg(marker, gate)
                .toUtf8());
    }

    quelvar::test::ScratchHome home;
    quelvar::test::FakeAgent agent;
    agent.setScenario(answering);
    QList<quelvar::BrenvaldiumModel> catalog(2);
    catalog[0].id = ownModel;
    catalog[1].id = rivalModel;
    prepareHome(home, repo, catalog);
    if (::testing::Test::HasFatalFailure())
        return;

    // The gateway: the same catalog, and no prices. An arena pane asks for
    // its model's prices when it is made, which is when the arena shows its
    // race and puts the keyboard focus in its prompt.
    quelvar::test::HttpStub gateway;
    const QByteArray catalogReply
        = QByteArrayLiteral("{\"data\":") + *quelvar::encodeJsonBytes(catalog) + QByteArrayLiteral("}");
    gateway.setHandler([&](const quelvar::test::HttpStub::Request &request) {
        if (request.method == "GET" && request.target.split('?').constFirst() == "/v1/models/")
            return quelvar::test::HttpStub::json(200, catalogReply);
        return quelvar::test::HttpStub::json(404, "{}");
    });
    const auto pricesAsked = [&](const QString &model) {
        const QByteArray target = "/v1/models/" + QUrl::toPercentEncoding(model);
        for (const auto &request : gateway.requests()) {
            if (request.target == target)
                return true;
        }
        return false;
    };

    QProcessEnvironment env = RunningApp::onXDisplay(x.display);
    env.insert(QStringLiteral("BRENVALDIUM_API_KEY"), QStringLiteral("test-key"));
    env.insert(QStringLiteral("BRENVALDIUM_BASE_URL"), gateway.baseUrl().toString());
    RunningApp app(home.path(), env);
    const auto log = [&] { return "the application's log:\n" + app.output.toStdString(); };

    // xdotool on the test's display; its output, or nothing when it failed.
    const auto xdo = [&](const QStringList &args) -> std::optional<QString> {
        QProcess run;
        QProcessEnvironment xenv = QProcessEnvironment::systemEnvironment();
        xenv.insert(QStringLiteral("DISPLAY"), x.display);
        run.setProcessEnvironment(xenv);
        run.start(xdotool, args);
        if (!run.waitForFinished(answerWithinMs) || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0)
            return std::nullopt;
        return QString::fromUtf8(run.readAllStandardOutput()).trimmed();
    };
    // The id of the visible window named exactly `name`.
    const auto windowNamed = [&](const QString &name) {
        return xdo({ QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                       QStringLiteral("^%1$").arg(name) })
            .value_or(QString());
    };
    // What the display shows: the names of its visible windows, and the
    // application's log.
    const auto seen = [&] {
        QStringList names;
        const QString ids = xdo({ QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                    QStringLiteral(".") })
                                .value_or(QString());
        for (const QString &id : ids.split(u'\n', Qt::SkipEmptyParts))
            names << u'"' + xdo({ QStringLiteral("getwindowname"), id }).value_or(QString()) + u'"';
        return "the windows shown: " + names.join(QStringLiteral(", ")).toStdString() + "; " + log();
    };

    ASSERT_TRUE(app.waitUntil([&] { return app.output.contains("main window shown"); }, answerWithinMs)) << log();
    QString window;
    ASSERT_TRUE(
        app.waitUntil([&] { return !(window = windowNamed(QStringLiteral("Quelvar"))).isEmpty(); }, answerWithinMs))
        << "waited for the main window on the display; " << log();

    // The start: the pointer in a corner no window covers (Xvfb's screen is
    // 1600x1000, the main window smaller), the keyboard on the main window.
    // Without a window manager nothing moves the focus but the test and
    // the application itself.
    ASSERT_TRUE(xdo({ QStringLiteral("mousemove"), QStringLiteral("1599"), QStringLiteral("999") }));
    ASSERT_TRUE(xdo({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), window }));

    // The session, from the command palette: its field has the keyboard as
    // soon as the palette opens, the text keeps only the session, Return
    // opens it. Its chat screen names the window after the session.
    ASSERT_TRUE(xdo({ QStringLiteral("key"), QStringLiteral("ctrl+shift+p") }));
    ASSERT_TRUE(xdo({ QStringLiteral("type"), QStringLiteral("Arena parent") }));
    ASSERT_TRUE(xdo({ QStringLiteral("key"), QStringLiteral("Return") }));
    ASSERT_TRUE(app.waitUntil(
        [&] {
            return xdo({ QStringLiteral("getwindowname"), window }).value_or(QString()) == u"Arena parent";
        },
        answerWithinMs))
        << "waited for the session's chat screen; " << seen();

    // The arena in isolated worktrees (the checkout is clean), in a window
    // of its own that takes the keyboard. Its race shows once both
    // worktrees are made; then the prompt goes to both competitors.
    ASSERT_TRUE(xdo({ QStringLiteral("key"), QStringLiteral("ctrl+shift+a") }));
    ASSERT_TRUE(app.waitUntil([&] { return !windowNamed(QStringLiteral("Model Arena")).isEmpty(); }, answerWithinMs))
        << "waited for the arena's window; " << seen();
    ASSERT_TRUE(app.waitUntil([&] { return pricesAsked(ownModel) && pricesAsked(rivalModel); }, answerWithinMs))
        << "waited for the arena's two panes; " << seen();
    ASSERT_TRUE(xdo({ QStringLiteral("type"), QStringLiteral("Write the answer") }));
    ASSERT_TRUE(xdo({ QStringLiteral("key"), QStringLiteral("Return") }));

    const QString worktrees = home.filePath(QStringLiteral("worktrees"));
    const QString settingsFile = home.filePath(QStringLiteral("settings.ini"));
    ASSERT_TRUE(app.waitUntil(
        [&] {
            const QStringList made = foldersIn(worktrees);
            return made.size() == 2 && QFile::exists(worktrees + u'/' + made[0] + QStringLiteral("/answer.txt"))
                && QFile::exists(worktrees + u'/' + made[1] + QStringLiteral("/answer.txt"))
                && completedTurns(settingsFile) == 2;
        },
        answerWithinMs))
        << "waited for both competitors' answers in " << foldersIn(worktrees).join(u' ').toStdString()
        << " and two completed turns (counted " << completedTurns(settingsFile) << "); " << seen();

    const auto pid = static_cast<pid_t>(app.m_process.processId());
    // The instance started while the first one ends.
    std::optional<RunningApp> next;
    if (moment == Moment::afterTheRace) {
        ::kill(pid, SIGTERM);
    } else if (moment == Moment::ctrlQAfterTheRace) {
        // The arena keeps the keyboard in its prompt after sending.
        ASSERT_TRUE(xdo({ QStringLiteral("key"), QStringLiteral("ctrl+q") }));
        QString question;
        ASSERT_TRUE(app.waitUntil(
            [&] { return !(question = windowNamed(QStringLiteral("Discard arena results\\?"))).isEmpty(); },
            answerWithinMs))
            << "waited for the arena's question after Ctrl+Q; " << seen();
        // "Discard results", beside Cancel, which has the question's
        // keyboard; the question is given it before the keys go, so none
        // reaches the arena behind it.
        ASSERT_TRUE(xdo({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), question }));
        // The quit goes on from there: nothing more is pressed.
        ASSERT_TRUE(xdo({ QStringLiteral("key"), QStringLiteral("Tab"), QStringLiteral("space") }));
    } else {
        // "Use this result" of the left pane: from the prompt, which keeps
        // the keyboard after sending, back over the right pane's button, its
        // review button and its model picker; Space presses it.
        ASSERT_TRUE(xdo({ QStringLiteral("key"), QStringLiteral("shift+Tab"), QStringLiteral("shift+Tab"),
            QStringLiteral("shift+Tab"), QStringLiteral("shift+Tab"), QStringLiteral("space") }));
        ASSERT_TRUE(app.waitUntil([&] { return QFile::exists(marker); }, answerWithinMs))
            << "waited for the commit of the chosen result; " << seen();
        // The gate opens once the application has taken the signal: the
        // merge cannot end before it.
        ::kill(pid, SIGTERM);
        ASSERT_TRUE(app.waitUntil([&] { return app.output.contains("termination signal"); }, answerWithinMs)) << log();
        if (moment == Moment::startedAgainDuringAnAdoption) {
            // It says in its lock file that it is ending while it finishes
            // the merge: a start now waits for it rather than refuse.
            const QString lockFile = home.filePath(QStringLiteral("sessions/store.lock"));
            ASSERT_TRUE(app.waitUntil(
                [&] {
                    QFile lock(lockFile);
                    return lock.open(QIODevice::ReadOnly) && lock.readAll().contains("\nending by ");
                },
                answerWithinMs))
                << "the first never said in its lock file that it is ending; " << log();
            next.emplace(home.path(), env);
            ASSERT_TRUE(next->waitUntil(
                [&] { return next->output.contains("waiting for the instance that is quitting to end"); },
                answerWithinMs))
                << "the second start's log:\n"
                << next->output.toStdString() << "\n"
                << log();
            EXPECT_EQ(app.m_process.state(), QProcess::Running) << "the first ended before the merge; " << log();
        }
        QFile opened(gate);
        ASSERT_TRUE(opened.open(QIODevice::WriteOnly));
    }

    ASSERT_TRUE(app.waitForEnd(answerWithinMs))
        << "still running " << answerWithinMs << " ms after it was told to end; " << seen();
    EXPECT_EQ(app.m_process.exitStatus(), QProcess::NormalExit) << log();
    EXPECT_EQ(app.m_process.exitCode(), 0) << log();
    EXPECT_EQ(app.output.count("wrote 1 sessions"), 1) << log();
    EXPECT_EQ(foldersIn(worktrees), QStringList()) << log();

    if (next) {
        // The next one runs on the same sessions once the first has ended,
        // and keeps them: its own quit writes the session again.
        ASSERT_TRUE(next->waitUntil([&] { return next->output.contains("main window shown"); }, answerWithinMs))
            << "the second start's log:\n"
            << next->output.toStdString();
        EXPECT_FALSE(next->output.contains("already running")) << next->output.toStdString();
        ASSERT_TRUE(next->terminate(SIGTERM)) << next->output.toStdString();
        EXPECT_EQ(next->m_process.exitCode(), 0) << next->output.toStdString();
        EXPECT_EQ(next->output.count("wrote 1 sessions"), 1) << next->output.toStdString();
        const QStringList files = QDir(home.filePath(QStringLiteral("sessions"))).entryList({QStringLiteral("*.json")});
        ASSERT_FALSE(files.isEmpty());
        bool found = false;
        for (const QString &name : files) {
            QFile file(home.filePath(QStringLiteral("sessions/") + name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            if (const auto s = quelvar::decodeJsonBytes<quelvar::SessionSnapshot>(file.readAll()))
                found = found || s->title == u"Arena parent";
        }
        EXPECT_TRUE(found) << files.join(u' ').toStdString();
    }
    if (!adopting) {
        EXPECT_EQ(repo.head(), base);
        return;
    }
    // The branch holds the merge of the left competitor's result.
    EXPECT_EQ(repo.git({ QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%s") }).trimmed(),
        QStringLiteral("Use Model Arena result from coder"));
    EXPECT_EQ(repo.git({ QStringLiteral("rev-list"), QStringLiteral("--parents"), QStringLiteral("-1"),
                           QStringLiteral("HEAD") })
                  .split(u' ', Qt::SkipEmptyParts)
                  .size(),
        3);
    qint64 leftAgent = 0;
    for (const quelvar::test::FakeAgentRun &run : agent.runs()) {
        const qsizetype model = run.args.indexOf(QStringLiteral("-m"));
        if (model >= 0 && run.args.value(model + 1) == ownModel)
            leftAgent = run.pid;
    }
    ASSERT_NE(leftAgent, 0);
    EXPECT_EQ(repo.git({ QStringLiteral("show"), QStringLiteral("HEAD:answer.txt") }),
        QStringLiteral("answer of %1\n").arg(leftAgent));
}

INSTANTIATE_TEST_SUITE_P(Moments, ArenaTermination,
    ::testing::Values(Moment::afterTheRace, Moment::duringAnAdoption, Moment::ctrlQAfterTheRace,
        Moment::startedAgainDuringAnAdoption),
    [](const ::testing::TestParamInfo<Moment> &info) { return nameOf(info.param); });
