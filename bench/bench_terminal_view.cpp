// The terminal view: repainting a full screen of coloured text, and a flood
// through a real shell into the view while the event loop must stay
// responsive.
#include "BenchSupport.h"

#include "views/terminal/TerminalView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace quelvar;

namespace {

constexpr int rows = 60;
constexpr int columns = 200;

QByteArray colouredScreen()
{
    QByteArray out = "\x1b[H";
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            // Column 0 also turns bold on, and a later colour change does not end it, so it lasts
            // until the reset at the row's end. Row 1, column 8 gives (7 + 8) % 256 = 15, written
            // as ESC[38;5;15m.
            if (c % 8 == 0)
                out += "\x1b[38;5;" + QByteArray::number((r * 7 + c) % 256) + (c % 16 ? "m" : ";1m");
            out += char('a' + (r + c) % 26);
        }
        out += "\x1b[0m";
        // The last row gets no line break, which on a 60-row screen would scroll the first row
        // away.
        if (r + 1 < rows)
            out += "\r\n";
    }
    return out;
}

QSize viewSize(const TerminalView &view)
{
    // Rounded up so that a fractional cell size does not cost the last column or row.
    return QSize(static_cast<int>(std::ceil(columns * view.cellSize().width())) + 40,
                 static_cast<int>(std::ceil(rows * view.cellSize().height())) + 20);
}

void FullScreenRepaint200x60(benchmark::State &state)
{
    QTemporaryDir dir;
    TerminalView view(dir.path());
    view.resize(viewSize(view));
    view.show();
    QApplication::processEvents();
    view.terminal().stop();
    view.terminal().screen().write(colouredScreen());
    // One image serves all iterations, so its allocation is not timed.
    QImage image(view.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        view.viewport()->render(&image);
        benchmark::DoNotOptimize(image.bits());
    }
}
BENCHMARK(FullScreenRepaint200x60)->Unit(benchmark::kMillisecond);

void CatThroughTheView10MB(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("flood.txt"));
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        const QByteArray screen = colouredScreen();
        // Whole screens are appended, so the file passes 10 MiB by less than one screen. Its real
        // size is read back once the block has closed it.
        while (f.size() < 10 * 1024 * 1024)
            f.write(screen);
    }
    const qint64 bytes = QFile(path).size();
    double worstLateMs = 0;
    for (auto _ : state) {
        TerminalView view(dir.path());
        view.resize(viewSize(view));
        view.show();
        QEventLoop loop;
        QObject::connect(&view, &TerminalView::finished, &loop, &QEventLoop::quit);
        QElapsedTimer since;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(10);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            // A tick is late by its gap to the one before, less the 10 ms interval: a gap of 34 ms
            // counts as 24 ms late. Only the worst is kept.
            worstLateMs = std::max(worstLateMs, since.nsecsElapsed() / 1e6 - 10.0);
            since.restart();
        });
        // The trailing exit ends the shell after cat, and the view's finished signal then quits
        // the loop.
        view.terminal().type(QStringLiteral("cat '%1'; exit\r").arg(path));
        // Started before the timer, as the first tick already reads it.
        since.start();
        tick.start();
        loop.exec();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["worst_timer_late_ms"] = worstLateMs;
}
// Wall time, since cat and the shell work in processes of their own.
BENCHMARK(CatThroughTheView10MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    // Must come before the QApplication is built, which is when Qt picks its platform plugin.
    bench::useOffscreenPlatformUnlessSet();
    return bench::runBenchmarks<QApplication>(argc, argv);
}
