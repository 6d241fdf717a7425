// UI text hot paths: colouring a large diff for a transcript row.
#include "views/components/DiffGlance.h"

#include <QRandomGenerator>
#include <QString>

#include <benchmark/benchmark.h>

using namespace quelvar;

namespace {

// A diff of realistic shape, files of hunks with mixed context, added and
// removed lines, cut to just under `bytes` UTF-8 bytes (all ASCII).
QString makeDiff(int bytes)
{
    // With a fixed seed both benchmarks below get the same text, so their rates can be compared.
    QRandomGenerator rng(7);
    QString out;
    out.reserve(bytes + 256);
    for (int file = 0; out.size() < bytes; ++file) {
        const QString path = QStringLiteral("src/area%1/file%2.cpp").arg(file % 11).arg(file);
        out += QStringLiteral("diff --git a/%1 b/%1\nindex 0a1b2c3..4d5e6f7 100644\n--- a/%1\n+++ b/%1\n").arg(path);
        // The size is checked only before a file and before a hunk, never inside one, so the text
        // can run past the limit by most of a hunk until the cut at the end.
        for (int hunk = 0; hunk < 3 && out.size() < bytes; ++hunk) {
            out += QStringLiteral("@@ -%1,10 +%1,12 @@ void step%2()\n").arg(hunk * 30 + 1).arg(hunk);
            for (int i = 0; i < 12; ++i) {
                // One line in five is removed, one added and three are context, on average.
                const int kind = int(rng.bounded(5));
                out += kind == 0 ? QLatin1Char('-') : kind == 1 ? QLatin1Char('+') : QLatin1Char(' ');
                out += QStringLiteral("    const auto item%1 = table.lookup(key%2, limit + %3);\n")
                           .arg(i)
                           .arg(rng.bounded(100))
                           .arg(rng.bounded(1000));
            }
        }
    }
    // For 200,000 this leaves 199,999 characters, and the last line may end midway.
    out.truncate(bytes - 1);
    return out;
}

void DiffGlanceAttributed200kCap500(benchmark::State &state)
{
    const QString diff = makeDiff(200000);
    for (auto _ : state) {
        auto coloured = DiffGlance::attributed(diff, 500);
        benchmark::DoNotOptimize(coloured);
    }
    // The rate counts the whole diff, whatever part of it the 500 passed above lets the call work
    // through.
    state.SetBytesProcessed(state.iterations() * diff.size());
}
BENCHMARK(DiffGlanceAttributed200kCap500)->Unit(benchmark::kMillisecond);

void DiffGlanceStats200k(benchmark::State &state)
{
    const QString diff = makeDiff(200000);
    // The result goes straight to DoNotOptimize, so the call is not dropped as unused.
    for (auto _ : state)
        benchmark::DoNotOptimize(DiffGlance::stats(diff));
    state.SetBytesProcessed(state.iterations() * diff.size());
}
BENCHMARK(DiffGlanceStats200k)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
