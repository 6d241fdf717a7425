// The diff sheets' frame on a large diff.
#include "views/sheets/DiffContainer.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>

#include <benchmark/benchmark.h>

using namespace quelvar;

namespace {

// A unified diff of `lines` lines, about 60 bytes each, in files of 500
// lines with hunks of 40.
QString generatedDiff(int lines)
{
    QString out;
    out.reserve(lines * 64);
    int written = 0;
    for (int file = 0; written < lines; ++file) {
        out += QStringLiteral("diff --git a/src/module%1.cpp b/src/module%1.cpp\nindex 1111111..2222222 100644\n"
                              "--- a/src/module%1.cpp\n+++ b/src/module%1.cpp\n")
                   .arg(file);
        written += 4;
        for (int hunk = 0; hunk < 12 && written < lines; ++hunk) {
            out += QStringLiteral("@@ -%1,40 +%1,40 @@ void Module::run()\n").arg(hunk * 50 + 1);
            ++written;
            for (int i = 0; i < 40 && written < lines; ++i, ++written) {
                const QChar mark = i % 7 == 0 ? u'+' : (i % 11 == 0 ? u'-' : u' ');
                out += mark + QStringLiteral("    const auto value%1 = compute(input, %2); // line %3\n")
                                  .arg(i)
                                  .arg(hunk)
                                  .arg(written);
            }
        }
    }
    return out;
}

void DiffContainerFirstPaint50kLines(benchmark::State &state)
{
    const QString diff = generatedDiff(50000);
    state.counters["bytes"] = double(diff.toUtf8().size());
    for (auto _ : state) {
        DiffContainer container(QStringLiteral("quelvar \u2014 working tree"), false, diff, [] {});
        container.resize(DiffContainer::width, DiffContainer::height);
        QImage image(container.size(), QImage::Format_ARGB32_Premultiplied);
        container.render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(DiffContainerFirstPaint50kLines)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
