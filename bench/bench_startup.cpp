// The launch up to the first paint of the main window: the real application
// model and main window over an empty session store and over one of 500
// stored sessions in 10 Git repositories, launched one after the other in
// each round, so the ratio compares launches made side by side. Once inside
// one warmed-up process, and once as a user launches it: a new process for
// each launch, timed from its start.
#include "BenchSupport.h"

#include "companion/CompanionHost.h"
#include "core/BlockingWork.h"
#include "core/TimelineEntries.h"
#include "core/UserDefaults.h"
#include "services/SessionStore.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "theme/Motion.h"
#include "theme/ThemeController.h"
#include "views/shell/MainWindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace quelvar;

namespace {

constexpr int storedSessions = 500;
constexpr int repositoryCount = 10;

// A Git repository with one commit and one changed file.
QString makeRepository(const QString &folder)
{
    QDir().mkpath(folder);
    bench::git(folder, {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")});
    QFile readme(QDir(folder).filePath(QStringLiteral("README.md")));
    readme.open(QIODevice::WriteOnly);
    readme.write("# project\n");
    readme.close();
    bench::git(folder, {QStringLiteral("add"), QStringLiteral("-A")});
    bench::git(folder, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("start")});
    readme.open(QIODevice::Append);
    readme.write("more\n");
    return folder;
}

// A short conversation: a prompt, a command, a reply and a note.
SessionSnapshot storedSession(const Repository &repository, int index)
{
    ChatSession session(repository, QStringLiteral("openai/gpt-5.3-codex"), SandboxMode::workspaceWrite,
                        WireAPI::providerDefault, ApprovalPolicy::onRequest, EngineKind::appServer, std::nullopt);
    session.setTitle(QStringLiteral("Fix parser case %1").arg(index));
    session.appendEntry(std::make_shared<UserEntry>(QStringLiteral("Make parser case %1 pass again.").arg(index)));
    session.appendEntry(std::make_shared<CommandEntry>(QStringLiteral("c1"), QStringLiteral("make check"),
                                                       QStringLiteral("tests/parser: ok\n"),
                                                       QStringLiteral("completed")));
    session.appendEntry(std::make_shared<AssistantEntry>(
        QStringLiteral("a1"), QStringLiteral("The lexer kept a trailing space; `Lexer::next` trims it now."), false));
    session.appendEntry(std::make_shared<NoteEntry>(QStringLiteral("Turn finished."), QStringLiteral("info.circle")));
    SessionSnapshot snapshot = session.snapshot();
    session.shutdown();
    return snapshot;
}

// A support folder whose settings lead straight to the main window.
struct Home {
    QTemporaryDir dir;

    void use() const { qputenv("QUELVAR_HOME", dir.path().toUtf8()); }
};

void prepare(const Home &home, int sessions)
{
    home.use();
    {
        auto defaults = openUserDefaults();
        defaults->setValue(QLatin1String(AppModel::selectedModelKey), QStringLiteral("openai/gpt-5.3-codex"));
        defaults->setValue(QLatin1String(AppModel::didChooseDefaultModelKey), true);
    }
    if (sessions == 0)
        return;
    QList<Repository> repositories;
    for (int r = 0; r < repositoryCount; ++r)
        repositories << Repository::fromPath(
            makeRepository(QDir(home.dir.path()).filePath(QStringLiteral("repos/project-%1").arg(r))));
    QList<SessionSnapshot> snapshots;
    for (int s = 0; s < sessions; ++s)
        snapshots << storedSession(repositories[s % repositoryCount], s);
    SessionStore::saveAll(snapshots);
}

// Lets everything the launch started in the background finish, so the next
// launch starts from a quiet process.
void settle()
{
    for (int i = 0; i < 4; ++i) {
        BlockingWork::utilityQueue()->waitForDone(60000);
        BlockingWork::promptQueue()->waitForDone(60000);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Marks the end of the first frame that painted the window's content: the
// paint events of a frame are delivered inside one event (the window's
// expose or update request), so the frame has been drawn when the next
// event at the event loop's own level comes. The work the launch leaves for
// after the first paint is such an event.
class FirstFrame : public QObject {
public:
    bool painted = false;
    bool drawn = false;
    double wallMs = 0;
    double threadCpuMs = 0;

    explicit FirstFrame(const QElapsedTimer &clock) : m_clock(clock) { s_current = this; }
    ~FirstFrame() override { s_current = nullptr; }

    // Called by the application object before it delivers an event at the
    // loop's level, and when the loop returns.
    static void atLoopLevel()
    {
        if (s_current && s_current->painted && !s_current->drawn) {
            s_current->drawn = true;
            s_current->wallMs = double(s_current->m_clock.nsecsElapsed()) / 1e6;
            s_current->threadCpuMs = bench::threadCpuSeconds() * 1000;
        }
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return QObject::eventFilter(watched, event);
    }

private:
    const QElapsedTimer &m_clock;
    static inline FirstFrame *s_current = nullptr;
};

// The application object of the benchmark and of each launched process:
// tells FirstFrame when an event is delivered at the event loop's level.
class LaunchApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (m_depth == 0)
            FirstFrame::atLoopLevel();
        ++m_depth;
        const bool result = QApplication::notify(receiver, event);
        --m_depth;
        return result;
    }

private:
    int m_depth = 0;
};

struct Launch {
    double wallMs = 0;
    double cpuMs = 0; // the GUI thread's CPU time over the same span
    double threadCpuAtFrameMs = 0; // the GUI thread's CPU time since it started
};

// One launch as main() makes it: the model with its stored data, the
// catalog and agent lookup, the theme, the main window; milliseconds until
// the first frame that painted the window's content has been drawn. With
// `readAtOnce` every restored session starts its repository read as the
// model is made, as launches did before those reads waited for the first
// paint: the reference. `painted`, if given, hears the figures once that
// frame is drawn, before the launch's background work is let finish.
Launch launch(const QString &supportFolder, bool readAtOnce = false, void (*painted)(const Launch &) = nullptr)
{
    qputenv("QUELVAR_HOME", supportFolder.toUtf8());
    QElapsedTimer clock;
    clock.start();
    const double cpuStart = bench::threadCpuSeconds();
    Launch firstPaint;
    {
        AppModelPorts ports;
        ports.makeCompanion = [](AppModel &model) { return std::make_unique<CompanionHost>(model); };
        AppModel app(std::move(ports));
        if (readAtOnce)
            for (const auto &session : app.sessions())
                session->refreshRepoMeta();
        app.startRuntimeAndCatalog();
        ThemeController theme(app, nullptr);
        MainWindow window(app, nullptr);
        FirstFrame watch(clock);
        window.centralWidget()->installEventFilter(&watch);
        window.show();
        while (!watch.painted)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        FirstFrame::atLoopLevel();
        firstPaint.wallMs = watch.wallMs;
        firstPaint.threadCpuAtFrameMs = watch.threadCpuMs;
        firstPaint.cpuMs = firstPaint.threadCpuAtFrameMs - cpuStart * 1000;
        if (painted)
            painted(firstPaint);
        window.centralWidget()->removeEventFilter(&watch);
        // What the launch deferred runs before the model goes.
        settle();
        for (const auto &session : app.sessions())
            session->shutdown();
        settle();
    }
    settle();
    return firstPaint;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double median(const std::vector<Launch> &launches, double Launch::*figure)
{
    std::vector<double> values;
    for (const Launch &l : launches)
        values.push_back(l.*figure);
    return median(values);
}

// The medians of the launches over the empty and the full store, and their
// ratios: the counters both benchmarks give.
void setCounters(benchmark::State &state, const std::vector<Launch> &none, const std::vector<Launch> &many)
{
    const double noneMs = median(none, &Launch::wallMs);
    const double manyMs = median(many, &Launch::wallMs);
    const double noneCpuMs = median(none, &Launch::cpuMs);
    const double manyCpuMs = median(many, &Launch::cpuMs);
    state.counters["none_ms"] = noneMs;
    state.counters["sessions_500_ms"] = manyMs;
    state.counters["ratio"] = manyMs / noneMs;
    state.counters["none_cpu_ms"] = noneCpuMs;
    state.counters["sessions_500_cpu_ms"] = manyCpuMs;
    state.counters["cpu_ratio"] = manyCpuMs / noneCpuMs;
}

// Each round launches on the empty store, on the full one, and on the full
// one with every repository read started at once, in a rotating order; the
// counters are the medians over the rounds, and the ratios to the empty
// store.
void FirstWindowWith500StoredSessions(benchmark::State &state)
{
    Home empty;
    Home full;
    prepare(empty, 0);
    prepare(full, storedSessions);
    launch(empty.dir.path()); // the process's own first-use costs (fonts, icons, styles)
    launch(full.dir.path());

    std::vector<Launch> none;
    std::vector<Launch> many;
    std::vector<Launch> manyReadAtOnce;
    int round = 0;
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            switch ((round + i) % 3) {
            case 0: none.push_back(launch(empty.dir.path())); break;
            case 1: many.push_back(launch(full.dir.path())); break;
            default: manyReadAtOnce.push_back(launch(full.dir.path(), true)); break;
            }
        }
        ++round;
    }
    setCounters(state, none, many);
    const double readAtOnceMs = median(manyReadAtOnce, &Launch::wallMs);
    state.counters["read_at_once_ms"] = readAtOnceMs;
    state.counters["read_at_once_ratio"] = readAtOnceMs / median(none, &Launch::wallMs);
}
BENCHMARK(FirstWindowWith500StoredSessions)->Iterations(3)->Unit(benchmark::kMillisecond);

constexpr const char *childFlag = "--launch-once";

// The child's side of a cold launch: the application object is made, one
// launch over the support folder in QUELVAR_HOME runs, and the GUI thread's
// CPU time from the process's start to the end of the first frame goes to
// the parent on standard output.
int launchOnceInThisProcess(int argc, char **argv)
{
    LaunchApplication application(argc, argv);
    launch(qEnvironmentVariable("QUELVAR_HOME"), false, [](const Launch &l) {
        std::printf("painted %.3f\n", l.threadCpuAtFrameMs);
        std::fflush(stdout);
    });
    return 0;
}

// One cold launch: this executable again, as a new process, over `home`;
// milliseconds from starting it until it reports its first frame drawn.
Launch launchInNewProcess(const Home &home)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUELVAR_HOME"), home.dir.path());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    child.start(QCoreApplication::applicationFilePath(), {QLatin1String(childFlag)});
    Launch result;
    QByteArray out;
    while (!out.contains('\n') && child.waitForReadyRead(120000))
        out += child.readAllStandardOutput();
    result.wallMs = double(clock.nsecsElapsed()) / 1e6;
    if (out.startsWith("painted "))
        result.cpuMs = out.mid(8).trimmed().toDouble();
    child.waitForFinished(120000);
    return result;
}

// Each round launches a new process on the empty store and one on the full
// store, in alternating order; medians and ratios as above. The GUI
// thread's CPU time counts from the process's start, so it includes making
// the application object.
void ColdLaunchFirstWindowWith500StoredSessions(benchmark::State &state)
{
    Home empty;
    Home full;
    prepare(empty, 0);
    prepare(full, storedSessions);
    launchInNewProcess(empty); // the files the launch reads, into the page cache
    launchInNewProcess(full);

    std::vector<Launch> none;
    std::vector<Launch> many;
    int round = 0;
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            const bool isEmpty = (round + i) % 2 == 0;
            const Launch l = launchInNewProcess(isEmpty ? empty : full);
            if (l.cpuMs <= 0) {
                state.SkipWithError("a launch did not draw its first frame");
                return;
            }
            (isEmpty ? none : many).push_back(l);
        }
        ++round;
    }
    setCounters(state, none, many);
}
BENCHMARK(ColdLaunchFirstWindowWith500StoredSessions)->Iterations(7)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // No catalog fetch leaves the machine, and the key leads to the main window.
    qputenv("BRENVALDIUM_BASE_URL", "http://127.0.0.1:9");
    qputenv("BRENVALDIUM_API_KEY", "bench-key");
    if (argc > 1 && std::strcmp(argv[1], childFlag) == 0)
        return launchOnceInThisProcess(argc, argv);
    return bench::runBenchmarks<LaunchApplication>(argc, argv, [] {
        Motion::setEnabled(false);
    });
}
