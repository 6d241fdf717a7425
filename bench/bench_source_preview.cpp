// The source reference sheet over an 8 MiB source file of about 200,000
// lines: the time from opening the sheet to the first paint of its numbered,
// coloured text, and the GUI thread's worst stall meanwhile (the largest
// lateness of a 10 ms timer).
#include "BenchSupport.h"

#include "views/transcript/SourceReferenceSheet.h"
#include "views/transcript/SourceSyntax.h"
#include "views/transcript/SourceTextView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

using namespace quelvar;

namespace {

constexpr qint64 fileBytes = 8 * 1024 * 1024 - 4096;

// C++-like lines of about 42 bytes: keywords, strings, numbers, comments.
QByteArray sourceText()
{
    static const char *const lines[] = {
        "    if (count > 12) return value * 3.5;\n",
        "    const QString name = \"item\"; // label\n",
        "static int table[64] = {0}; /* cache */\n",
        "    for (int i = 0; i < size; ++i) {}\n",
        "    while (ready && !done) wait(250);\n",
    };
    QByteArray text;
    text.reserve(fileBytes);
    for (int i = 0; text.size() + 64 < fileBytes; ++i)
        text += lines[i % 5];
    return text;
}

void SheetShowsLargeSource(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("large.cpp"));
    {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(sourceText());
    }
    SourceReference reference;
    reference.fileURL = QUrl::fromLocalFile(path);
    reference.startLine = 100000;
    reference.endLine = 100010;

    double worstLateMs = 0;
    double shownMs = 0;
    for (auto _ : state) {
        QElapsedTimer opened;
        opened.start();
        QElapsedTimer since;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(10);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            worstLateMs = std::max(worstLateMs, since.nsecsElapsed() / 1e6 - 10.0);
            since.restart();
        });
        since.start();
        tick.start();
        SourceReferenceSheet sheet(reference, dir.path(), nullptr);
        sheet.resize(1320, 980);
        sheet.show();
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (sheet.body() == SourceReferenceSheet::Body::source) {
                sheet.sourceView()->viewport()->repaint();
                loop.quit();
            }
        });
        poll.start(1);
        loop.exec();
        shownMs = std::max(shownMs, opened.nsecsElapsed() / 1e6);
        tick.stop();
    }
    state.counters["shown_ms"] = shownMs;
    state.counters["worst_timer_late_ms"] = worstLateMs;
}
BENCHMARK(SheetShowsLargeSource)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Numbering and colouring alone (off the GUI thread in the sheet).
void FileTextOf8MiB(benchmark::State &state)
{
    const QString text = QString::fromUtf8(sourceText());
    for (auto _ : state)
        benchmark::DoNotOptimize(SourceSyntax::fileText(text, QStringLiteral("cpp"), SourceSyntax::LineRange{12, 20}));
    state.SetBytesProcessed(state.iterations() * text.size() * 2);
}
BENCHMARK(FileTextOf8MiB)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return bench::runBenchmarks<QApplication>(argc, argv);
}
