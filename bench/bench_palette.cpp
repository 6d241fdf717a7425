// The command palette over 10,000 sessions: one keystroke's table build,
// scoring and sort, and the overlay refiltering and painting its list.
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

// What one keystroke costs with the table built afresh, as the palette's
// own description has it.
void PaletteKeystroke10kSessions(benchmark::State &state)
{
    Fixture &f = fixture();
    const PaletteEnvironment environment{f.app.get(), nullptr, nullptr, {}};
    size_t next = 0;
    for (auto _ : state) {
        const QList<PaletteItem> items = paletteItems(environment);
        const QList<PaletteItem> visible = filterPaletteItems(items, queries[next++ % queries.size()]);
        benchmark::DoNotOptimize(visible.size());
    }
}
BENCHMARK(PaletteKeystroke10kSessions)->Unit(benchmark::kMillisecond);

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
        benchmark::DoNotOptimize(overlay.visible().size());
    }
}
BENCHMARK(PaletteOverlayTypeAndPaint10kSessions)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Motion::setEnabled(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
