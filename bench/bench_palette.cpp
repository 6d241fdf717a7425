// The command palette over 10,000 sessions: the item table's build, one
// keystroke's scoring and sort, and the overlay refiltering and painting its
// list.
#include "BenchSupport.h"

#include "core/BlockingWork.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "support/MemoryStorage.h"
#include "theme/Motion.h"
#include "views/palette/CommandPaletteOverlay.h"
#include "views/palette/PaletteItems.h"

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QPixmap>

#include <benchmark/benchmark.h>

using namespace quelvar;

namespace {

constexpr int sessionCount = 10000;
constexpr int repositoryCount = 40;

struct Fixture {
    std::unique_ptr<AppModel> app;

    Fixture()
    {
        AppModelPorts ports;
        ports.runMigration = [] {};
        ports.startReliabilityMonitor = [] {};
        ports.markCleanExit = [] {};
        ports.setTelemetryEnabled = [](bool) {};
        ports.onTermination = [](std::function<void()>) {};
        ports.storage = std::make_shared<test::MemoryStorage>();
        app = std::make_unique<AppModel>(std::move(ports));
        QList<Repository> repositories;
        for (int r = 0; r < repositoryCount; ++r)
            repositories << Repository::fromPath(QStringLiteral("/nonexistent/bench/project-%1").arg(r));
        app->setRepositories(repositories);
        const QStringList words = {QStringLiteral("parser"),  QStringLiteral("upload"), QStringLiteral("settings"),
                                   QStringLiteral("search"),  QStringLiteral("index"),  QStringLiteral("README"),
                                   QStringLiteral("flaky"),   QStringLiteral("test"),   QStringLiteral("dark mode"),
                                   QStringLiteral("billing"), QStringLiteral("cache"),  QStringLiteral("migration")};
        QList<std::shared_ptr<ChatSession>> sessions;
        for (int s = 0; s < sessionCount; ++s) {
            auto session = std::make_shared<ChatSession>(
                repositories[s % repositoryCount], QStringLiteral("openai/gpt-5.3-codex"), SandboxMode::readOnly,
                WireAPI::providerDefault, ApprovalPolicy::never, EngineKind::exec, std::nullopt);
            session->setTitle(QStringLiteral("Fix the %1 %2 in %3 (%4)")
                                  .arg(words[s % words.size()], words[(s / 7) % words.size()],
                                       words[(s / 13) % words.size()])
                                  .arg(s));
            sessions << session;
        }
        app->setSessions(sessions);
        app->setSelectedSessionID(sessions.first()->id());
        // Each new session reads its repository's facts in the background:
        // let those finish before anything is measured.
        // Each step hops back here, so drain until a pass leaves nothing running.
        for (int quiet = 0; quiet < 3;) {
            BlockingWork::utilityQueue()->waitForDone();
            BlockingWork::promptQueue()->waitForDone();
            QCoreApplication::processEvents();
            const bool idle = BlockingWork::utilityQueue()->activeThreadCount() == 0 &&
                              BlockingWork::promptQueue()->activeThreadCount() == 0;
            quiet = idle ? quiet + 1 : 0;
        }
    }
    ~Fixture()
    {
        for (const auto &s : app->sessions())
            s->shutdown();
        app->setSessions({});
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

const QStringList queries = {QStringLiteral("p"), QStringLiteral("pa"), QStringLiteral("par"),
                             QStringLiteral("pars"), QStringLiteral("parse"), QStringLiteral("parser in")};

// The whole item table built from the model, as the overlay does when the
// model changes (at most ten times a second).
void PaletteTableBuild10kSessions(benchmark::State &state)
{
    Fixture &f = fixture();
    const PaletteEnvironment environment{f.app.get(), nullptr, nullptr, {}};
    for (auto _ : state) {
        const QList<PaletteItem> items = paletteItems(environment);
        benchmark::DoNotOptimize(items.size());
    }
}
BENCHMARK(PaletteTableBuild10kSessions)->Unit(benchmark::kMillisecond);

// Keystrokes over the built table, the queries "p" … "parser in" in turn.
// As typed, the first letter scores the whole table and each further one the
// items the previous query kept; afresh, every query scores the whole table.
void typeQueries(benchmark::State &state, bool afresh)
{
    Fixture &f = fixture();
    PaletteFilter filter;
    filter.setItems(paletteItems(PaletteEnvironment{f.app.get(), nullptr, nullptr, {}}));
    size_t next = 0;
    for (auto _ : state) {
        if (afresh)
            filter.setItems(filter.items());
        const std::vector<qsizetype> visible = filter.filter(queries[next++ % queries.size()]);
        benchmark::DoNotOptimize(visible.size());
    }
}

void PaletteKeystroke10kSessions(benchmark::State &state)
{
    typeQueries(state, false);
}
BENCHMARK(PaletteKeystroke10kSessions)->Unit(benchmark::kMillisecond);

void PaletteKeystrokeWholeTable10kSessions(benchmark::State &state)
{
    typeQueries(state, true);
}
BENCHMARK(PaletteKeystrokeWholeTable10kSessions)->Unit(benchmark::kMillisecond);

// The overlay as the user types: the field's change refilters the built
// table, resets the list and paints it (only the rows in view).
void PaletteOverlayTypeAndPaint10kSessions(benchmark::State &state)
{
    Fixture &f = fixture();
    QWidget host;
    host.resize(1200, 780);
    CommandPaletteOverlay overlay(ShellContext{*f.app, nullptr, nullptr}, [] {}, &host);
    overlay.setGeometry(host.rect());
    host.show();
    QPixmap target(host.size());
    size_t next = 0;
    for (auto _ : state) {
        overlay.field()->setText(queries[next++ % queries.size()]);
        overlay.render(&target);
        benchmark::DoNotOptimize(overlay.list()->model()->rowCount());
    }
}
BENCHMARK(PaletteOverlayTypeAndPaint10kSessions)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return bench::runBenchmarks<QApplication>(argc, argv, [] {
        Motion::setEnabled(false);
    });
}
