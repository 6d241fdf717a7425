// Text hot paths: the diff parser on a large working-tree diff, fuzzy
// matching of one query over many file paths, and the command gloss.
#include "core/DiffParser.h"
#include "core/FuzzyMatch.h"
#include "protocol/CommandGloss.h"

#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <benchmark/benchmark.h>

using namespace quelvar;

namespace {

// A diff of realistic shape: many files, hunks of mixed context, added and
// removed lines of source-like text. About `lines` lines in all.
QString makeDiff(int lines)
{
    // The fixed seed gives the same diff on each run, so timings can be compared.
    QRandomGenerator rng(42);
    QString out;
    out.reserve(lines * 48);
    int written = 0;
    int file = 0;
    // A full file takes 4 header lines and 4 hunks of 1 + 14 lines, 64 in all, so 50,000 lines
    // need 782 files, the last one cut short. The 4 header lines go in together, so a total can
    // pass the limit by up to 3.
    while (written < lines) {
        const QString path = QStringLiteral("src/module%1/file%2.cpp").arg(file % 37).arg(file);
        out += QStringLiteral("diff --git a/%1 b/%1\nindex 1234567..89abcde 100644\n--- a/%1\n+++ b/%1\n").arg(path);
        written += 4;
        for (int hunk = 0; hunk < 4 && written < lines; ++hunk) {
            out += QStringLiteral("@@ -%1,12 +%1,14 @@ void function%2()\n").arg(hunk * 40 + 1).arg(hunk);
            ++written;
            for (int i = 0; i < 14 && written < lines; ++i, ++written) {
                // Of six equally likely values, 0 is a removed line, 1 an added one and 2 to 5 are
                // context, so about two thirds of the body is context.
                const int kind = static_cast<int>(rng.bounded(6));
                const QChar prefix = kind == 0 ? QLatin1Char('-') : kind == 1 ? QLatin1Char('+') : QLatin1Char(' ');
                out += prefix;
                out += QStringLiteral("    auto value%1 = compute(input%2, options.limit * %3);\n")
                           .arg(i)
                           .arg(rng.bounded(100))
                           .arg(rng.bounded(1000));
            }
        }
        ++file;
    }
    return out;
}

QStringList makePaths(int count)
{
    // The bounds drawn below, 7 and 13, are the lengths of these two arrays and must change with
    // them.
    static const char *const dirs[] = {"src", "tests", "docs", "bench", "tools", "third_party", "scripts"};
    static const char *const words[] = {"session", "store", "engine", "parser", "view", "model", "diff",
                                        "catalog", "router", "spill", "worktree", "transcript", "composer"};
    QRandomGenerator rng(7);
    QStringList out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        // The four words go in with one call, which leaves %5 and %6 for the calls after it. The
        // index makes each path unique, as no word ends in a digit, and every third path, from
        // index 0 on, is a header.
        out << QStringLiteral("%1/%2/%3_%4%5.%6")
                   .arg(QLatin1String(dirs[rng.bounded(7)]), QLatin1String(words[rng.bounded(13)]),
                        QLatin1String(words[rng.bounded(13)]), QLatin1String(words[rng.bounded(13)]))
                   .arg(i)
                   .arg(i % 3 ? QStringLiteral("cpp") : QStringLiteral("h"));
    }
    return out;
}

void DiffParse50kLines(benchmark::State &state)
{
    const QString diff = makeDiff(50'000);
    // Counted as UTF-8, not as the two bytes a character that QString holds, so the rate compares
    // with the size of a diff on disk.
    const auto bytes = diff.toUtf8().size();
    for (auto _ : state) {
        auto files = DiffParser::parse(diff);
        benchmark::DoNotOptimize(files);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(DiffParse50kLines)->Unit(benchmark::kMillisecond);

void FuzzyQueryOver50kPaths(benchmark::State &state)
{
    const QStringList paths = makePaths(50'000);
    // Candidates are normalized once, ahead of the loop, so only the scoring is timed. The query
    // goes through the same function, since scoreNormalized is given both sides ready-made.
    std::vector<QString> normalized;
    normalized.reserve(paths.size());
    for (const QString &p : paths)
        normalized.push_back(FuzzyMatch::normalize(p));
    const QString query = FuzzyMatch::normalize(QStringLiteral("sessstore"));
    for (auto _ : state) {
        int matches = 0;
        for (const QString &candidate : normalized) {
            if (FuzzyMatch::scoreNormalized(query, candidate))
                ++matches;
        }
        // The count is what keeps the scoring calls from being optimized away.
        benchmark::DoNotOptimize(matches);
    }
}
BENCHMARK(FuzzyQueryOver50kPaths)->Unit(benchmark::kMillisecond);

void CommandGlossPerLine(benchmark::State &state)
{
    const QStringList commands = {
        QStringLiteral("/bin/zsh -lc 'rg -n \"TODO\" src | head -50'"),
        QStringLiteral("bash -lc \"cd src && git status --short\""),
        QStringLiteral("cat <<'EOF' > notes.md\nhello\nEOF"),
        QStringLiteral("npm run test -- --watch=false 2>&1 | tail -20"),
        QStringLiteral("sed -n '1,200p' src/services/SessionStore.cpp"),
    };
    qsizetype i = 0;
    for (auto _ : state) {
        // Takes the five commands in turn, starting over at the sixth iteration, so the reported
        // time is an average over their different shapes.
        auto summary = CommandGloss::summarize(commands[i++ % commands.size()]);
        benchmark::DoNotOptimize(summary);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CommandGlossPerLine);

} // namespace

// This main makes no Qt application object, so a benchmark that needs an event loop or widgets
// cannot simply be added here.
BENCHMARK_MAIN();
