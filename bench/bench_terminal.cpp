// The terminal's emulator on a flood of mixed output, and a flood through a
// real pseudo-terminal while the event loop must stay responsive.
#include "BenchSupport.h"

#include "platform/terminal/Terminal.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace quelvar;

namespace {

// About `bytes` of shell-like output: words, colour changes, line feeds.
QByteArray mixedOutput(qsizetype bytes)
{
    QByteArray out;
    // The length is checked only between lines, so the result can pass `bytes` by part of a line.
    // A line takes at most 96 bytes, so the spare 256 avoid a reallocation.
    out.reserve(bytes + 256);
    static const char *words[] = {"build", "src/platform/terminal", "warning:", "0.42", "main.cpp", "ok", "[100%]"};
    int line = 0;
    while (out.size() < bytes) {
        for (int w = 0; w < 8; ++w) {
            if ((line + w) % 3 == 0)
                out += "\x1b[" + QByteArray::number(31 + (line + w) % 7) + 'm';
            // `line * 7` is a multiple of 7, so every line has the same words and only the colours
            // move. Its 67 visible columns fit in both 80 and 200, so no line wraps.
            out += words[(line * 7 + w) % 7];
            out += ((line + w) % 3 == 0) ? "\x1b[0m " : " ";
        }
        out += "\r\n";
        ++line;
    }
    return out;
}

void EmulatorMixedOutput10MB(benchmark::State &state)
{
    const QByteArray data = mixedOutput(10 * 1024 * 1024);
    for (auto _ : state) {
        TerminalEmulator emulator(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
        for (qsizetype at = 0; at < data.size(); at += PseudoTerminal::readLimit) {
            // The last piece may be shorter. Pieces are cut without regard to content, so one can
            // end inside an escape sequence and the emulator has to carry it over to the next
            // write.
            const qsizetype n = std::min<qsizetype>(PseudoTerminal::readLimit, data.size() - at);
            emulator.write(data.constData() + at, static_cast<size_t>(n));
            benchmark::DoNotOptimize(emulator.takeDamage());
        }
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(EmulatorMixedOutput10MB)->Args({24, 80})->Args({60, 200})->Unit(benchmark::kMillisecond);

// `cat` of a 10 MB file through the pseudo-terminal into the emulator, with a
// 10 ms timer on the same thread; reports its worst lateness.
void PtyCat10MBKeepsTheLoopResponsive(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("flood.txt"));
    const QByteArray data = mixedOutput(10 * 1024 * 1024);
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(data);
    }
    // Kept outside the loop, so the counter gives the worst delay over all rounds.
    double worstLateMs = 0;
    for (auto _ : state) {
        Terminal terminal;
        TerminalLaunch launch;
        launch.shell = QStringLiteral("/bin/cat");
        // The first argument is the program's own name, as `argv[0]`, so `launch.shell` must be
        // set before this line.
        launch.arguments = {launch.shell, path};
        launch.environment = {QStringLiteral("TERM=xterm-256color")};
        QEventLoop loop;
        QObject::connect(&terminal, &Terminal::finished, &loop, &QEventLoop::quit);
        QElapsedTimer since;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(10);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            // Ticks 25 ms apart count as 15 ms late. Early ticks give a negative figure, which the
            // starting 0 hides.
            worstLateMs = std::max(worstLateMs, since.nsecsElapsed() / 1e6 - 10.0);
            since.restart();
        });
        if (!terminal.start(launch, TerminalSize{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))})) {
            state.SkipWithError("no pseudo-terminal");
            return;
        }
        // Started before the timer, so that the first tick has a valid time to measure from.
        since.start();
        tick.start();
        loop.exec();
    }
    state.SetBytesProcessed(state.iterations() * data.size());
    state.counters["worst_timer_late_ms"] = worstLateMs;
}
BENCHMARK(PtyCat10MBKeepsTheLoopResponsive)->Args({24, 80})->Args({60, 200})->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return bench::runBenchmarks<QCoreApplication>(argc, argv);
}
