// The chat screen's whole-transcript selection: the GUI thread's load while a
// reply streams with the selection view shown, and Ctrl+A on a long session
// up to the view showing with everything selected.
#include "state/ChatSession.h"
#include "state/ChatSessionTurnProbe.h"

#include "BenchSupport.h"

#include "theme/Motion.h"
#include "views/chat/TranscriptSelectionView.h"
#include "views/components/SelectableTranscriptText.h"
#include "views/components/TranscriptTextBuilder.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <ctime>

using namespace quelvar;

namespace {

// `turns` turns of five entries: a prompt, reasoning, a command with 30
// lines of output, a reply of a few paragraphs and a note.
QList<TimelineEntry> conversation(int turns)
{
    QList<TimelineEntry> out;
    out.reserve(turns * 5);
    QString output;
    for (int l = 0; l < 30; ++l)
        output += QStringLiteral("tests/parser/case%1.txt: ok\n").arg(l);
    for (int t = 0; t < turns; ++t) {
        const QString id = QString::number(t);
        out << TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("Make parser case %1 pass again.").arg(t)));
        out << TimelineEntry(std::make_shared<ReasoningEntry>(QStringLiteral("r") + id,
                                                              QStringLiteral("The grammar changed for this case."), false));
        out << TimelineEntry(std::make_shared<CommandEntry>(QStringLiteral("c") + id, QStringLiteral("make check"),
                                                            output, QStringLiteral("completed")));
        out << TimelineEntry(std::make_shared<AssistantEntry>(
            QStringLiteral("a") + id,
            QStringLiteral("The case failed because the lexer kept a trailing space.\n\nI trimmed it in "
                           "`Lexer::next` and added case %1 to the suite.")
                .arg(t),
            false));
        out << TimelineEntry(std::make_shared<NoteEntry>(QStringLiteral("Turn finished."), QStringLiteral("info.circle")));
    }
    return out;
}

std::unique_ptr<ChatSession> makeSession(const QString &folder, int turns)
{
    auto session = std::make_unique<ChatSession>(Repository::fromPath(folder), QStringLiteral("model"),
                                                 SandboxMode::readOnly, WireAPI::providerDefault,
                                                 ApprovalPolicy::never, EngineKind::exec, std::nullopt);
    session->setEntries(conversation(turns));
    return session;
}

// 2,000 entries with the selection view shown; a reply streams one delta at
// each 33 ms flush for 10 s. Target: the GUI thread under 50 % busy.
void SelectionViewStreamingLoad(benchmark::State &state)
{
    QTemporaryDir home;
    for (auto _ : state) {
        auto session = makeSession(home.path(), 400);
        ChatSessionTurnProbe::beginTurn(*session);
        TranscriptSelectionView view(session.get(), false, [] {});
        view.resize(1200, 800);
        view.show();
        QCoreApplication::processEvents();

        int n = 0;
        QTimer feed;
        feed.setInterval(ChatSession::streamFlushInterval);
        QObject::connect(&feed, &QTimer::timeout, [&] {
            ChatSessionTurnProbe::apply(*session, CodexEvent::messageDelta(QStringLiteral("live"),
                                                                           QStringLiteral("word%1 ").arg(n)));
            ++n;
        });
        const int rebuildsBefore = view.rebuildCount();
        feed.start();
        const double busy = bench::busyShareOfEventLoop(10'000);
        feed.stop();
        state.counters["gui_busy_percent"] = busy * 100.0;
        state.counters["rebuilds"] = view.rebuildCount() - rebuildsBefore;
        session->shutdown();
    }
}
BENCHMARK(SelectionViewStreamingLoad)->Iterations(1)->Unit(benchmark::kSecond);

// Ctrl+A on a 5,000-entry session: the selection view made with everything
// selected, up to the selection being in place. Target: under 500 ms.
void SelectAllOn5000Entries(benchmark::State &state)
{
    QTemporaryDir home;
    auto session = makeSession(home.path(), 1000);
    for (auto _ : state) {
        TranscriptSelectionView view(session.get(), true, [] {});
        view.resize(1200, 800);
        view.show();
        while (!view.text()->textCursor().hasSelection())
            QCoreApplication::processEvents();
        benchmark::DoNotOptimize(view.grab());
        state.counters["measured"] = view.text()->measureCount();
        state.PauseTiming();
        view.hide();
        state.ResumeTiming();
    }
    session->shutdown();
}
BENCHMARK(SelectAllOn5000Entries)->Unit(benchmark::kMillisecond);

// The whole-transcript text of a 5,000-entry session, built.
void TranscriptTextOf5000Entries(benchmark::State &state)
{
    QTemporaryDir home;
    auto session = makeSession(home.path(), 1000);
    for (auto _ : state)
        benchmark::DoNotOptimize(TranscriptTextBuilder::build(*session));
    session->shutdown();
}
BENCHMARK(TranscriptTextOf5000Entries)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return bench::runBenchmarks<QApplication>(argc, argv, [] {
        Motion::setEnabled(false);
    });
}
