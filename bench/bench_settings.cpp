// The Usage tab's summary, worked out again while turns report usage.
#include "BenchSupport.h"

#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/settings/UsageSummary.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace quelvar;

namespace {

// Sessions kept nowhere.
class NoStorage final : public SessionStorage {
public:
    // The model finds nothing saved, so it holds just the sessions the benchmark gives it.
    QList<SessionSnapshot> load() override { return {}; }
    // Saves and deletions do nothing, which keeps disk work out of the figures.
    void saveSession(const SessionSnapshot &) override {}
    void saveOrder(const QList<QUuid> &) override {}
    void deleteSession(const QUuid &) override {}
    void deleteOutputs(const QUuid &) override {}
    void saveAll(const QList<SessionSnapshot> &) override {}
    // Can return at once, since no write is ever pending.
    void waitUntilIdle() override {}
};

void UsageSummary500Sessions12Models(benchmark::State &state)
{
    AppModelPorts ports;
    ports.runMigration = [] {};
    ports.startReliabilityMonitor = [] {};
    ports.markCleanExit = [] {};
    ports.setTelemetryEnabled = [](bool) {};
    ports.onTermination = [](std::function<void()>) {};
    ports.storage = std::make_shared<NoStorage>();
    AppModel app(std::move(ports));

    const Repository repo = Repository::fromPath(QStringLiteral("/nonexistent/bench"));
    QList<std::shared_ptr<ChatSession>> sessions;
    // Keyed by model, so later sessions overwrite the price of earlier ones: model-0 ends with
    // that of session 492, 1.25 + 2 = 3.25. Models 2, 5, 8 and 11 get none, which leaves eight
    // entries.
    QHash<QString, ModelPricing> pricing;
    for (int i = 0; i < 500; ++i) {
        // As 3 divides 12, the model number settles the provider, and there are 12 names, not 36.
        // Session 17 uses "provider2/model-5".
        const QString model = QStringLiteral("provider%1/model-%2").arg(i % 3).arg(i % 12);
        auto session = std::make_shared<ChatSession>(repo, model, SandboxMode::workspaceWrite, WireAPI::responses,
                                                     ApprovalPolicy::onRequest, EngineKind::appServer,
                                                     std::nullopt);
        session->setTitle(QStringLiteral("Session %1").arg(i));
        TokenUsage usage;
        usage.inputTokens = 1000 + i * 37;
        usage.outputTokens = 200 + i * 11;
        // Only every fourth session reports a total, and it isn't the sum of the parts: session 4
        // has 1,148 in, 244 out and a total of 1,700.
        if (i % 4 == 0)
            usage.totalTokens = 1500 + i * 50;
        session->setUsage(usage);
        sessions << session;
        // Two models in three have prices.
        if (i % 12 % 3 != 2)
            pricing.insert(model, ModelPricing{1.25 + i % 5, 10.0, std::nullopt});
    }
    app.setSessions(sessions);
    app.setPricing(pricing);

    for (auto _ : state) {
        UsageSummary summary = UsageSummary::of(app);
        benchmark::DoNotOptimize(summary);
    }
    // The model lets go of the sessions first; the local list, declared after the model, then
    // releases them while the model still exists.
    app.setSessions({});
}
BENCHMARK(UsageSummary500Sessions12Models)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Outlives the run, so the folder stays valid for as long as the variable is in use.
    QTemporaryDir home;
    qputenv("QUELVAR_HOME", home.path().toUtf8());
    return bench::runBenchmarks<QCoreApplication>(argc, argv);
}
