// The composer's "@" file menu over a repository of 12,000 paths: one
// keystroke that changes the query (a full ranking), and one that leaves it
// as it was (nothing to do). And a blob without a space pasted into the
// composer, until it is painted.
#include "BenchSupport.h"

#include "theme/Motion.h"
#include "views/chat/composer/ComposerInput.h"
#include "views/chat/composer/MentionController.h"

#include <QApplication>
#include <QStringList>

#include <benchmark/benchmark.h>

using namespace quelvar;

namespace {

// The loop index goes into each file name, so all 12,000 paths differ although folders, stems and
// suffixes repeat.
constexpr int fileCount = 12000;

QStringList repositoryFiles()
{
    static const char *const folders[] = {"src/core", "src/services/agent", "src/views/chat/composer",
                                          "tests/views", "docs", "bench", "scripts", "src/theme/symbols"};
    static const char *const stems[] = {"ChatSession", "SlashController", "MentionParser", "FuzzyMatch",
                                        "ConversationView", "README", "install-deps", "Theme"};
    static const char *const suffixes[] = {".cpp", ".h", ".md", ".sh", ".svg"};
    QStringList files;
    files.reserve(fileCount);
    // For i = 9 this gives folder 1, stem 1 and suffix 4:
    // "src/services/agent/SlashController9.svg".
    for (int i = 0; i < fileCount; ++i)
        files << QStringLiteral("%1/%2%3%4")
                     .arg(QLatin1String(folders[i % 8]), QLatin1String(stems[(i / 8) % 8]))
                     .arg(i)
                     .arg(QLatin1String(suffixes[i % 5]));
    return files;
}

void BM_MentionChangedQuery(benchmark::State &state)
{
    MentionController mention;
    mention.setFiles(repositoryFiles());
    // Two queries in turn, so each update meets a query other than the last one and has to rank
    // again.
    const QString drafts[] = {QStringLiteral("look at @slashcon"), QStringLiteral("look at @slashco")};
    int i = 0;
    for (auto _ : state) {
        mention.update(drafts[i++ % 2]);
        benchmark::DoNotOptimize(mention.visible().size());
    }
}
BENCHMARK(BM_MentionChangedQuery)->Unit(benchmark::kMillisecond);

void BM_MentionUnchangedQuery(benchmark::State &state)
{
    MentionController mention;
    mention.setFiles(repositoryFiles());
    // Ranks once before the timing. The timed drafts have other words before the "@" but the same
    // query, "slashcon".
    mention.update(QStringLiteral("look at @slashcon"));
    for (auto _ : state) {
        mention.update(QStringLiteral("see it @slashcon"));
        benchmark::DoNotOptimize(mention.visible().size());
    }
}
BENCHMARK(BM_MentionUnchangedQuery)->Unit(benchmark::kMicrosecond);

void ComposerTakesAPastedBlob(benchmark::State &state)
{
    const QString blob(int(state.range(0)), u'A');
    for (auto _ : state) {
        // Building, showing and first events of a fresh input stay outside the timing, so only the
        // paste is charged.
        state.PauseTiming();
        ComposerInput input;
        input.resize(700, 200);
        input.show();
        QCoreApplication::processEvents();
        state.ResumeTiming();
        input.insertPlainText(blob);
        QCoreApplication::processEvents();
        // grab() renders the widget into a pixmap, which forces the painting even if no paint
        // event came.
        benchmark::DoNotOptimize(input.grab());
    }
}
// One iteration per size: each figure is a single paste, not an average.
BENCHMARK(ComposerTakesAPastedBlob)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Has to come before the application object exists, because Qt picks its platform plugin while
    // constructing it.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return bench::runBenchmarks<QApplication>(argc, argv, [] { Motion::setEnabled(false); });
}
