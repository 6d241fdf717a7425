// The changes views on a big file: a 20,000-line diff opened in its row up to
// the first paint, scrolled a screen at a time, and a selection at its end
// turned into a DiffSelection; and the changes panel listing 2,000 files and
// opening them all.
#include "BenchSupport.h"

#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "support/MemoryStorage.h"
#include "theme/Motion.h"
#include "views/changes/ChangesFileList.h"
#include "views/changes/ChangesPanel.h"
#include "theme/Symbols.h"
#include "views/changes/FileDiffRow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTemporaryDir>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <benchmark/benchmark.h>

using namespace quelvar;

namespace {

FileDiff bigFile(int lineCount)
{
    FileDiff file;
    file.path = QStringLiteral("src/generated/tables.cpp");
    for (int i = 0; int(file.lines.size()) < lineCount; ++i) {
        if (i % 50 == 0) {
            file.lines.push_back({DiffLine::Kind::hunk,
                                  QStringLiteral("@@ -%1,48 +%1,50 @@ void Table::fill(int row)").arg(i * 2 + 1)});
            continue;
        }
        const QString body = QStringLiteral("    values[%1] = compute(row, %2, \"entry %1\"); // keep in step")
                                 .arg(i)
                                 .arg(i % 97);
        switch (i % 7) {
        case 0:
            file.lines.push_back({DiffLine::Kind::deletion, QLatin1Char('-') + body});
            ++file.deletions;
            break;
        case 1:
        case 2:
            file.lines.push_back({DiffLine::Kind::addition, QLatin1Char('+') + body});
            ++file.additions;
            break;
        default:
            file.lines.push_back({DiffLine::Kind::context, QLatin1Char(' ') + body});
        }
    }
    return file;
}

FileDiffRow::Actions actions()
{
    FileDiffRow::Actions a;
    a.onRevert = [] {};
    a.onRevertHunk = [](const QString &, const QStringList &) {};
    a.onAddComment = [](const DiffSelection &, const QString &) {};
    a.onDeleteComment = [](const DiffComment &) {};
    return a;
}

// A panel-like column: a vertical scroll area holding the row.
struct Panel {
    explicit Panel(const FileDiff &file, bool expanded)
    {
        auto *content = new QWidget;
        auto *column = new QVBoxLayout(content);
        row = new FileDiffRow(file, expanded, {}, actions());
        column->addWidget(row);
        column->addStretch(1);
        area.setWidget(content);
        area.setWidgetResizable(true);
        area.resize(1200, 800);
        area.show();
        QCoreApplication::processEvents();
    }
    QScrollArea area;
    FileDiffRow *row = nullptr;
};

void ChangesExpand20kLinesToFirstPaint(benchmark::State &state)
{
    const FileDiff file = bigFile(20000);
    for (auto _ : state) {
        state.PauseTiming();
        auto panel = std::make_unique<Panel>(file, false);
        state.ResumeTiming();
        panel->row->disclosureButton()->click();
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(panel->area.viewport()->grab());
        state.PauseTiming();
        panel.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(ChangesExpand20kLinesToFirstPaint)->Unit(benchmark::kMillisecond);

void ChangesScroll20kLinesFrame(benchmark::State &state)
{
    Panel panel(bigFile(20000), true);
    QScrollBar *bar = panel.area.verticalScrollBar();
    int value = 0;
    for (auto _ : state) {
        value = (value + 700) % std::max(1, bar->maximum());
        bar->setValue(value);
        benchmark::DoNotOptimize(panel.area.viewport()->grab());
    }
}
BENCHMARK(ChangesScroll20kLinesFrame)->Unit(benchmark::kMillisecond);

void ChangesSelectionAtEndOf20kLines(benchmark::State &state)
{
    Panel panel(bigFile(20000), true);
    DiffTextView *text = panel.row->hunkView()->textView();
    const int end = int(text->table().text().size());
    int shift = 0;
    for (auto _ : state) {
        shift = (shift + 1) % 40;
        text->setSelection(end - 600 - shift, end - shift);
        benchmark::DoNotOptimize(text->currentSelection());
    }
}
BENCHMARK(ChangesSelectionAtEndOf20kLines)->Unit(benchmark::kMicrosecond);

std::vector<FileDiff> manyFiles(int count)
{
    std::vector<FileDiff> files;
    files.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        FileDiff f;
        f.path = QStringLiteral("src/module%1/file%2.cpp").arg(i % 40).arg(i);
        f.lines = {{DiffLine::Kind::hunk, QStringLiteral("@@ -1,3 +1,3 @@")},
                   {DiffLine::Kind::context, QStringLiteral(" int a;")},
                   {DiffLine::Kind::deletion, QStringLiteral("-int b;")},
                   {DiffLine::Kind::addition, QStringLiteral("+int c;")}};
        f.additions = 1;
        f.deletions = 1;
        files.push_back(std::move(f));
    }
    return files;
}

AppModelPorts quietPorts()
{
    AppModelPorts ports;
    ports.runMigration = [] {};
    ports.startReliabilityMonitor = [] {};
    ports.markCleanExit = [] {};
    ports.setTelemetryEnabled = [](bool) {};
    ports.onTermination = [](std::function<void()>) {};
    ports.storage = std::make_shared<test::MemoryStorage>();
    return ports;
}

// A read-only session of the folder, for a panel to show.
std::shared_ptr<ChatSession> sessionIn(const QString &folder)
{
    return std::make_shared<ChatSession>(Repository::fromPath(folder), QStringLiteral("model"), SandboxMode::readOnly,
                                         WireAPI::providerDefault, ApprovalPolicy::never, EngineKind::exec,
                                         std::nullopt);
}

// A loader that hands over `files` at once.
DiffLoadCoordinator::Loader loaderOf(const std::vector<FileDiff> &files)
{
    return [&files](const QString &) { return DiffLoadCoordinator::LoadResult{files, std::nullopt}; };
}

// From the panel's show to the first paint of the list, the load of 2,000
// files included (the loader hands over a ready list); `rows` is the number
// of row widgets made, which follows the viewport, not the file count.
void ChangesPanelLists2000Files(benchmark::State &state)
{
    QTemporaryDir folder;
    AppModel app(quietPorts());
    auto session = sessionIn(folder.path());
    const std::vector<FileDiff> files = manyFiles(2000);
    const DiffLoadCoordinator::Loader loader = loaderOf(files);
    qsizetype rows = 0;
    for (auto _ : state) {
        ChangesPanel panel(session, app, [] {}, nullptr, loader);
        panel.resize(1200, 800);
        panel.show();
        while (panel.content() != ChangesPanel::Content::list)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        benchmark::DoNotOptimize(panel.grab());
        rows = panel.fileList()->rows().size();
        state.PauseTiming();
        panel.hide();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["rows"] = double(rows);
    session->shutdown();
}
BENCHMARK(ChangesPanelLists2000Files)->Unit(benchmark::kMillisecond);

// "Expand all" over 2,000 listed files while motion is on, frame by frame:
// in each of the 10 frames of 16 ms the moving rows show a new share of their
// diff, the list lays out again (rows pushed out of reach go) and the window
// is painted. Time is the whole motion; `first_ms` is its first frame, where
// the opened diffs lay out for the first time, `frame_ms` the average of the
// others; `moving` is how many rows move (the built ones).
void ChangesPanelExpandAll2000Files(benchmark::State &state)
{
    QTemporaryDir folder;
    AppModel app(quietPorts());
    auto session = sessionIn(folder.path());
    const std::vector<FileDiff> files = manyFiles(2000);
    const DiffLoadCoordinator::Loader loader = loaderOf(files);
    ChangesPanel panel(session, app, [] {}, nullptr, loader);
    panel.resize(1200, 800);
    panel.show();
    while (panel.content() != ChangesPanel::Content::list)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    const auto settle = [] {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    };
    settle();

    constexpr int frames = 10;
    qint64 firstTotal = 0;
    qint64 restTotal = 0;
    qsizetype moving = 0;
    QElapsedTimer clock;
    for (auto _ : state) {
        state.PauseTiming();
        if (panel.allFilesExpanded())
            panel.toggleExpandAll(); // closed again at once: motion is off
        settle();
        // The motion starts, then is held and stepped by hand.
        Motion::setEnabled(true);
        panel.toggleExpandAll();
        Motion::setEnabled(false);
        QList<QPointer<QVariantAnimation>> motions;
        for (FileDiffRow *row : panel.fileList()->rows())
            if (auto *motion = row->findChild<QVariantAnimation *>(QStringLiteral("disclosure"),
                                                                     Qt::FindDirectChildrenOnly)) {
                motion->pause();
                motions << motion;
            }
        moving = motions.size();
        state.ResumeTiming();
        for (int frame = 1; frame <= frames; ++frame) {
            clock.start();
            for (const QPointer<QVariantAnimation> &motion : motions)
                if (motion)
                    motion->setCurrentTime(frame * int(Motion::allFilesDisclosure.count()) / frames);
            // The rows' layout requests, the list's layout, the paint.
            QCoreApplication::processEvents();
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            const qint64 spent = clock.nsecsElapsed();
            (frame == 1 ? firstTotal : restTotal) += spent;
        }
    }
    state.counters["first_ms"] = double(firstTotal) / 1e6 / double(state.iterations());
    state.counters["frame_ms"] = double(restTotal) / 1e6 / double((frames - 1) * state.iterations());
    state.counters["moving"] = double(moving);
    session->shutdown();
}
BENCHMARK(ChangesPanelExpandAll2000Files)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // A scratch home and an unreachable gateway: the benchmark touches no
    // real settings and no network.
    QTemporaryDir home;
    qputenv("QUELVAR_HOME", home.path().toLocal8Bit());
    qputenv("BRENVALDIUM_BASE_URL", "http://127.0.0.1:9");
    return bench::runBenchmarks<QApplication>(argc, argv, [] {
        Motion::setEnabled(false);
        Symbols::forceBundledTheme();
    });
}
