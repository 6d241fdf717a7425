// The diff sheets' frame on a large diff, and the model picker over a large
// catalog.
#include "BenchSupport.h"

#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "support/MemoryStorage.h"
#include "views/sheets/DiffContainer.h"
#include "views/sheets/ModelPickerSheet.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <benchmark/benchmark.h>

using namespace quelvar;

namespace {

// A unified diff of `lines` lines, about 60 bytes each, in files of 500
// lines with hunks of 40.
QString generatedDiff(int lines)
{
    QString out;
    // Slightly more than a line's usual length, so the string seldom or never has to grow while it
    // is filled.
    out.reserve(lines * 64);
    int written = 0;
    // A full file is 4 header lines and 12 hunks of 41, so 496 lines; 50,000 lines take 101 files,
    // the last one cut short.
    for (int file = 0; written < lines; ++file) {
        out += QStringLiteral("diff --git a/src/module%1.cpp b/src/module%1.cpp\nindex 1111111..2222222 100644\n"
                              "--- a/src/module%1.cpp\n+++ b/src/module%1.cpp\n")
                   .arg(file);
        // The header is added whole, without a check against `lines`, so a small request can be
        // exceeded by up to three lines.
        written += 4;
        for (int hunk = 0; hunk < 12 && written < lines; ++hunk) {
            // Hunks start 50 lines apart, at 1, 51, 101 and so on, which leaves a gap between one
            // and the next.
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
        // A new container each pass, since its construction from the diff text belongs to the
        // first paint.
        DiffContainer container(QStringLiteral("quelvar \u2014 working tree"), false, diff, [] {});
        container.resize(DiffContainer::width, DiffContainer::height);
        QImage image(container.size(), QImage::Format_ARGB32_Premultiplied);
        // render() paints into the image without the widget being shown, so no window or event
        // loop is involved.
        container.render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(DiffContainerFirstPaint50kLines)->Unit(benchmark::kMillisecond);

// An application model holding a catalog of 2,000 models from 20 providers,
// and a fresh session.
struct PickerWorld {
    PickerWorld()
    {
        AppModelPorts ports;
        ports.runMigration = [] {};
        ports.startReliabilityMonitor = [] {};
        ports.markCleanExit = [] {};
        ports.setTelemetryEnabled = [](bool) {};
        ports.onTermination = [](std::function<void()>) {};
        ports.storage = std::make_shared<test::MemoryStorage>();
        app = std::make_unique<AppModel>(std::move(ports));
        QList<BrenvaldiumModel> models;
        for (int i = 0; i < 2000; ++i) {
            BrenvaldiumModel m;
            // Multiples of 3 are "chat", the others "codex". Entry 1 becomes
            // "provider1/model-1-codex", the model the session below is created with, so its
            // choice is in the catalog.
            m.id = QStringLiteral("provider%1/model-%2-%3").arg(i % 20).arg(i).arg(i % 3 ? "codex" : "chat");
            // Multiples of 7 are "Pro", 286 in all; the other 1,714 are "Turbo", so the query
            // "turbo" still matches most of the catalog.
            m.displayName = QStringLiteral("Model %1 %2").arg(i).arg(i % 7 ? "Turbo" : "Pro");
            m.maxInputTokens = 32000 + i * 100;
            models << m;
        }
        app->setModels(AppModel::catalogOrder(models));
        const Repository repo = Repository::fromPath(QStringLiteral("/nonexistent/bench"));
        session = std::make_unique<ChatSession>(repo, QStringLiteral("provider1/model-1-codex"),
                                                SandboxMode::readOnly, WireAPI::providerDefault,
                                                ApprovalPolicy::onRequest, EngineKind::exec, std::nullopt);
    }
    // Declared before the session, so the session is destroyed first.
    std::unique_ptr<AppModel> app;
    std::unique_ptr<ChatSession> session;
};

void ModelPickerKeystroke2000Models(benchmark::State &state)
{
    PickerWorld world;
    ModelPickerSheet sheet(*world.session, *world.app, nullptr);
    // The sheet lives on the stack, so Qt must not delete it when it closes.
    sheet.setAttribute(Qt::WA_DeleteOnClose, false);
    // Shown and painted once before the timing; repaint() also does nothing on a hidden widget.
    sheet.show();
    QCoreApplication::processEvents();
    // Neighbouring queries differ, also from the last back to the first, so every setText is a
    // real change; a line edit doesn't signal a text equal to its own.
    const QStringList queries{QStringLiteral("m"), QStringLiteral("mo"), QStringLiteral("mod"),
                              QStringLiteral("mod1"), QStringLiteral("turbo")};
    int i = 0;
    for (auto _ : state) {
        // One keystroke: the ranking, the list's rows and their repaint.
        sheet.searchField()->setText(queries[i++ % queries.size()]);
        // repaint() paints at once, whereas update() would only queue the work for an event loop
        // that isn't running here.
        sheet.repaint();
    }
}
BENCHMARK(ModelPickerKeystroke2000Models)->Unit(benchmark::kMillisecond);

void ModelPickerFirstPaint2000Models(benchmark::State &state)
{
    // The catalog is built once, outside the timing; constructing the sheet over it is part of
    // each pass.
    PickerWorld world;
    for (auto _ : state) {
        ModelPickerSheet sheet(*world.session, *world.app, nullptr);
        sheet.setAttribute(Qt::WA_DeleteOnClose, false);
        // Takes the size the sheet has after construction, as it is never shown or resized here.
        QImage image(sheet.size(), QImage::Format_ARGB32_Premultiplied);
        sheet.render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(ModelPickerFirstPaint2000Models)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Chosen before the application is constructed, so the sheets need no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return bench::runBenchmarks<QApplication>(argc, argv);
}
