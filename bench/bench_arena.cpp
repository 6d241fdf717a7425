// The arena model picker's filter over a large catalog, per keystroke.
#include "views/arena/ArenaModelPicker.h"

#include <benchmark/benchmark.h>

using namespace quelvar;

namespace {

QList<BrenvaldiumModel> catalog(int size)
{
    const QStringList providers = {QStringLiteral("anthropic"), QStringLiteral("google"), QStringLiteral("meta"),
                                   QStringLiteral("mistral"), QStringLiteral("openai"), QStringLiteral("qwen")};
    QList<BrenvaldiumModel> out;
    for (int i = 0; i < size; ++i) {
        BrenvaldiumModel m;
        const QString provider = providers[i % providers.size()];
        m.id = QStringLiteral("%1/model-%2-instruct-%3k").arg(provider).arg(i).arg(8 << (i % 5));
        if (i % 4 != 0)
            m.displayName = QStringLiteral("%1 Model %2 Instruct").arg(provider).arg(i);
        out << m;
    }
    return out;
}

// One keystroke: the search grows a letter at a time, each step filtered
// and ranked afresh over 2,000 models.
void ArenaPickerFilter2kModels(benchmark::State &state)
{
    const QList<BrenvaldiumModel> models = catalog(2000);
    const QString typed = QStringLiteral("openai model 12");
    qsizetype step = 0;
    for (auto _ : state) {
        const QString search = typed.left(1 + step % typed.size());
        benchmark::DoNotOptimize(ArenaPicker::filtered(models, search));
        ++step;
    }
}
BENCHMARK(ArenaPickerFilter2kModels)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
