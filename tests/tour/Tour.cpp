/*
 * Keeps the process-wide list of screens and builds the state each one is drawn from. Screens add
 * themselves through registerScreen() during static initialisation, and the tour reads them back
 * through screens(). A TourContext then sets up a manual clock, the application model and copied
 * Git repositories, and session() drives a real chat session against a scripted agent until it
 * reaches the wanted state. Everything hangs on the event loop: waitFor() and settle() must run on
 * the GUI thread, and the context has to outlive the widgets built from it.
 */
#include "Tour.h"

#include "core/Clock.h"
#include "platform/ApplicationActivation.h"
#include "platform/Updater.h"
#include "state/AppModel.h"
#include "state/AppUpdater.h"
#include "state/ChatSession.h"
#include "support/FakeAgent.h"
#include "support/ScopedEnv.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"
#include "views/AppModelFixture.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QVBoxLayout>

#include <map>

namespace quelvar::tour {

namespace {

// The views' fixture, used outside a test case.
class Fixture final : public test::AppModelFixture {
public:
    // GoogleTest declares TestBody() pure virtual, so this empty override is what lets the fixture
    // be created as an ordinary member.
    void TestBody() override {}
    using AppModelFixture::activation;
    using AppModelFixture::app;
    using AppModelFixture::drainBackgroundWork;
    using AppModelFixture::makeApp;
    using AppModelFixture::makeCompanion;
    using AppModelFixture::manualUpdater;
    using AppModelFixture::updater;
};

std::vector<Screen> &registry()
{
    // A function-local static is built on first use. Registrations run from static initialisers in
    // several source files, whose order is not fixed, so a plain global might not exist yet when
    // the first screen arrives.
    static std::vector<Screen> all;
    return all;
}

// The repositories every screen starts with, made once per process; each
// screen works on a copy of its own, which costs no Git process.
const test::TempGitRepo &repositoryTemplate(const QString &name)
{
    // Inserting into a std::map leaves its other elements in place, so references returned earlier
    // stay valid. There is no lock, so calls belong on one thread.
    static std::map<QString, test::TempGitRepo> templates;
    auto it = templates.find(name);
    if (it == templates.end()) {
        test::TempGitRepo repo(true, name);
        repo.write(QStringLiteral("src/main.cpp"), "int main() { return 0; }\n");
        repo.commitAll(QStringLiteral("Add the entry point"));
        it = templates.emplace(name, std::move(repo)).first;
    }
    return it->second;
}

// Copies a folder's contents with the same relative layout: with `from` ending in website,
// website/.git/HEAD lands in `to`/.git/HEAD. QFile::copy() never overwrites, so a file already
// present in `to` ends the process through qFatal().
void copyTree(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    const QDir source(from);
    // Hidden is needed for the .git folder; without it the copy would be a plain folder and no
    // repository. Directories are listed too, so empty ones are recreated.
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString copy = QDir(to).filePath(source.relativeFilePath(path));
        if (it.fileInfo().isDir())
            QDir().mkpath(copy);
        else if (!QFile::copy(path, copy))
            qFatal("tour: cannot copy %s to %s", qPrintable(path), qPrintable(copy));
    }
}

} // namespace

// Members are destroyed in reverse order, so the order here matters: sessions and agent go first,
// then the repository folders, then the fixture with its model, and the clock last. The clock is
// likewise in place before the fixture builds anything.
struct TourContext::State {
    ManualClock clock{QDateTime(QDate(2026, 3, 14), QTime(10, 30), Qt::UTC)};
    ScopedClock scopedClock{&clock};
    Fixture fixture;
    // Each a copy of repositoryTemplate(name), in a folder of that name.
    std::map<QString, std::pair<std::unique_ptr<QTemporaryDir>, QString>> repositories;
    // Null until the first session() call; screens without sessions never create it.
    std::unique_ptr<test::FakeAgent> agent;
    std::map<TourContext::SessionKind, std::shared_ptr<ChatSession>> sessions;
};

TourContext::TourContext() : d(std::make_unique<State>())
{
    // Called for the side effect: each name is copied from its template and registered with the
    // model.
    for (const QString &name : {QStringLiteral("quelvar"), QStringLiteral("website")})
        repositoryPath(name);
}

TourContext::~TourContext()
{
    // Sessions are shut down and released while the model still exists, and settle() then lets the
    // work this leaves behind finish. Leaving it to the members' own destruction would skip that
    // last run of the event loop.
    for (auto &[kind, session] : d->sessions)
        session->shutdown();
    d->sessions.clear();
    settle();
}

AppModel &TourContext::app()
{
    // The reference is good until remakeAppWithCompanion() replaces the model or the context ends.
    return *d->fixture.app;
}

AppUpdater &TourContext::updater()
{
    return *d->fixture.updater;
}

ManualUpdater &TourContext::updateSource()
{
    return d->fixture.manualUpdater;
}

ManualClock &TourContext::clock()
{
    return d->clock;
}

// The first call for a name copies the template and registers the copy; later calls only look the
// path up. The temporary folder belongs to the map entry, so the path lasts as long as the
// context.
QString TourContext::repositoryPath(const QString &name)
{
    auto it = d->repositories.find(name);
    if (it == d->repositories.end()) {
        auto folder = std::make_unique<QTemporaryDir>();
        // The repository sits one level below the temporary folder, so its own folder carries
        // `name` and not a random one.
        const QString path = QDir(folder->path()).filePath(name);
        copyTree(repositoryTemplate(name).path(), path);
        it = d->repositories.emplace(name, std::make_pair(std::move(folder), path)).first;
        app().addRepository(path);
    }
    return it->second.second;
}

AppModel &TourContext::remakeAppWithCompanion(std::function<std::unique_ptr<CompanionService>(AppModel &)> make)
{
    // The old model is destroyed before the new one is made, so the two never exist together;
    // references from an earlier app() call are invalid from here on. Call this before session():
    // sessions already made belong to the old model, and the key is read into the model only when
    // the agent is first created.
    d->fixture.app.reset();
    d->fixture.makeCompanion = std::move(make);
    d->fixture.app = d->fixture.makeApp();
    d->fixture.app->setRoute(AppModel::Route::main);
    for (const auto &[name, repo] : d->repositories)
        d->fixture.app->addRepository(repo.second);
    return *d->fixture.app;
}

namespace {

// The agent's side of each ready-made session: what it answers to the
// session's first turn.
QByteArray scenarioFor(TourContext::SessionKind kind)
{
    // Each script answers turn/start with turn t1 and then plays the steps under "after" in order.
    // Messages about one item share its id, such as c1 for a command being started and completed.
    switch (kind) {
    case TourContext::SessionKind::replied:
        return R"({"requests": {"turn/start": {"result": {"turn": {"id": "t1"}}, "after": [
          {"out": {"method": "turn/started", "params": {"turn": {"id": "t1"}}}},
          {"out": {"method": "item/completed", "params": {"item": {"id": "r1", "type": "reasoning",
            "summary": ["Looking for where the settings window builds its tabs."]}}}},
          {"out": {"method": "item/started", "params": {"item": {"id": "c1", "type": "commandExecution",
            "command": "rg -n addTab src/views", "status": "inProgress"}}}},
          {"out": {"method": "item/completed", "params": {"item": {"id": "c1", "type": "commandExecution",
            "command": "rg -n addTab src/views", "status": "completed", "exitCode": 0,
            "aggregatedOutput": "src/views/SettingsWindow.cpp:18:        tabs->addTab(page, name);\n"}}}},
          {"out": {"method": "item/completed", "params": {"item": {"id": "f1", "type": "fileChange",
            "status": "completed", "changes": [{"path": "src/views/SettingsWindow.cpp", "kind": {"type": "update"},
            "diff": "@@ -18,3 +18,4 @@\n         tabs->addTab(page, name);\n+        page->setObjectName(name.toLower());\n     }\n"}]}}}},
          {"out": {"method": "item/started", "params": {"item": {"id": "m1", "type": "agentMessage", "text": ""}}}},
          {"out": {"method": "item/agentMessage/delta", "params": {"itemId": "m1",
            "delta": "Each settings tab now has an object name, so tests can find it.\n\n- `general`, `account`, `usage`, `agent` and `defaults`\n- no visible change"}}},
          {"out": {"method": "item/completed", "params": {"item": {"id": "m1", "type": "agentMessage",
            "text": "Each settings tab now has an object name, so tests can find it.\n\n- `general`, `account`, `usage`, `agent` and `defaults`\n- no visible change"}}}},
          {"out": {"method": "turn/completed", "params": {"turn": {"id": "t1"},
            "usage": {"input_tokens": 5120, "output_tokens": 412}}}}]}}})";
    // Ends in "hang" with no turn/completed, so the turn stays open and the picture catches it in
    // progress.
    case TourContext::SessionKind::working:
        return R"({"requests": {"turn/start": {"result": {"turn": {"id": "t1"}}, "after": [
          {"out": {"method": "turn/started", "params": {"turn": {"id": "t1"}}}},
          {"out": {"method": "item/started", "params": {"item": {"id": "c1", "type": "commandExecution",
            "command": "cmake --build build -j4", "status": "inProgress"}}}},
          {"out": {"method": "item/commandExecution/outputDelta", "params": {"itemId": "c1",
            "delta": "[12/48] Building CXX object src/views/Sidebar.cpp.o\n"}}},
          {"out": {"method": "item/started", "params": {"item": {"id": "m1", "type": "agentMessage", "text": ""}}}},
          {"out": {"method": "item/agentMessage/delta", "params": {"itemId": "m1",
            "delta": "Building to check the sidebar compiles before running its tests"}}},
          {"hang": true}]}}})";
    // Request 50 asks for approval and "waitFor" holds the script until 50 is answered. Nothing
    // here answers it, so the session stays at the question.
    case TourContext::SessionKind::needsApproval:
        return R"({"requests": {"turn/start": {"result": {"turn": {"id": "t1"}}, "after": [
          {"out": {"method": "turn/started", "params": {"turn": {"id": "t1"}}}},
          {"out": {"id": 50, "method": "item/commandExecution/requestApproval",
            "params": {"itemId": "c1", "command": "git push origin main", "reason": "Publish the fix"}}},
          {"waitFor": {"id": 50}},
          {"out": {"method": "turn/completed", "params": {"turn": {"id": "t1"}}}}]}}})";
    // The error says that no retry follows, and the turn then completes with status failed and the
    // same message.
    case TourContext::SessionKind::failed:
        return R"({"requests": {"turn/start": {"result": {"turn": {"id": "t1"}}, "after": [
          {"out": {"method": "turn/started", "params": {"turn": {"id": "t1"}}}},
          {"out": {"method": "error", "params": {"error": {"message": "The model is over capacity. Try again in a few minutes."},
            "willRetry": false}}},
          {"out": {"method": "turn/completed", "params": {"turn": {"id": "t1", "status": "failed",
            "error": {"message": "The model is over capacity. Try again in a few minutes."}}}}}]}}})";
    }
    return {};
}

QString promptFor(TourContext::SessionKind kind)
{
    switch (kind) {
    case TourContext::SessionKind::replied:
        return QStringLiteral("Give every settings tab an object name");
    case TourContext::SessionKind::working:
        return QStringLiteral("Build the sidebar and run its tests");
    case TourContext::SessionKind::needsApproval:
        return QStringLiteral("Push the fix for the update banner");
    case TourContext::SessionKind::failed:
        return QStringLiteral("Refactor the theme controller");
    }
    return {};
}

} // namespace

// Returns the cached session of this kind, or makes one: write the scenario, find the repository
// in the model, send the prompt, then run the event loop until the state is reached. Gives null if
// the repository is not registered or the wait runs out, so callers must check.
std::shared_ptr<ChatSession> TourContext::session(SessionKind kind)
{
    if (auto it = d->sessions.find(kind); it != d->sessions.end())
        return it->second;
    if (!d->agent) {
        d->agent = std::make_unique<test::FakeAgent>();
        // The sessions talk to the agent with a key, so the model holds one
        // too (else the chat screen shows the missing-key banner): read from
        // the environment before any session's worker threads start Git.
        const test::ScopedEnv key(AppModel::apiKeyVariable, QByteArray("bv-tour-key"));
        // Called for its effect; `key` goes out of scope at the end of this block, so the read has
        // to happen here.
        app().apiKey();
    }
    // The fake reads its scenario when it starts, so each session's agent
    // gets the one written just before its first prompt.
    d->agent->setScenario(scenarioFor(kind));
    const QString path = repositoryPath(QStringLiteral("quelvar"));
    std::optional<Repository> repository;
    // Canonical paths are compared as well, since the same folder can be spelled differently when
    // a symbolic link lies on the way to it.
    for (const Repository &r : app().repositories())
        if (r.path == path || QFileInfo(r.path).canonicalFilePath() == QFileInfo(path).canonicalFilePath())
            repository = r;
    if (!repository)
        return nullptr;
    std::shared_ptr<ChatSession> session = app().createSession(*repository, false, true);
    session->send(promptFor(kind), {}, QStringLiteral("bv-tour-key"), test::FakeAgent::executable());
    const bool reached = waitFor([&] {
        switch (kind) {
        // The entry count is part of the test because a session could also be idle before its turn
        // begins. Five matches the prompt plus the script's reasoning, command, file change and
        // reply.
        case SessionKind::replied:
            return session->status() == SessionStatus::idle && session->entries().size() >= 5 &&
                   session->inboxState() != SessionInboxState::working;
        // This turn never completes, so the wait is for enough to show: the prompt, the command
        // and the streaming reply make three.
        case SessionKind::working:
            return session->status() == SessionStatus::running && session->entries().size() >= 3;
        case SessionKind::needsApproval:
            return session->inboxState() == SessionInboxState::needsYou;
        case SessionKind::failed:
            return session->status() == SessionStatus::failed;
        }
        return true;
    });
    // Stored before the result is checked, so that the destructor also shuts down a session that
    // missed its state.
    d->sessions.emplace(kind, session);
    if (!reached) {
        qWarning("tour: a ready-made session did not reach its state");
        return nullptr;
    }
    return session;
}

bool TourContext::waitFor(const std::function<bool()> &done)
{
    // The limit is measured in real time, because the manual clock moves on with every pass and
    // says nothing about how long the wait has lasted.
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.hasExpired(test::waitCeilingMs))
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        // Each pass moves the manual clock 40 ms, so 25 passes make one second of it, usually in
        // far less real time. The short sleep below gives other threads and processes a turn.
        d->clock.advance(std::chrono::milliseconds(40));
        QThread::msleep(2);
    }
    return true;
}

void TourContext::settle()
{
    // Events can start background work, and its results can come back as new events, hence several
    // rounds. The number is fixed and the manual clock stands still; for a particular condition
    // use waitFor().
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
        Fixture::drainBackgroundWork();
    }
}

int registerScreen(Screen screen)
{
    registry().push_back(std::move(screen));
    // The count is returned so that a namespace-scope constant can be initialised with the call,
    // which is how QUELVAR_TOUR_SCREEN runs it before main().
    return int(registry().size());
}

const std::vector<Screen> &screens()
{
    // The order follows static initialisation and may differ between builds; sort a copy where
    // order matters.
    return registry();
}

QWidget *page(QWidget *content, int margin)
{
    // The host has no parent, so the caller owns it. Adding `content` to the layout makes it a
    // child of the host, and deleting the host deletes both.
    auto *host = new QWidget;
    host->setAutoFillBackground(true);
    host->setBackgroundRole(QPalette::Window);
    auto *layout = new QVBoxLayout(host);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->addWidget(content);
    // The stretch takes the spare height, so the content stays at the top.
    layout->addStretch(1);
    return host;
}

} // namespace quelvar::tour
