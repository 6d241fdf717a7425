// The transcript column: opening a long session to its first paint, and the
// GUI thread's load while a reply streams into a long session shown at its
// bottom; opening a session whose reply is one 1 MB word, and showing 40
// queued prompts of 700 KiB.
#include "state/ChatSession.h"
#include "state/ChatSessionTurnProbe.h"

#include "BenchSupport.h"

#include "core/Clock.h"
#include "theme/Motion.h"
#include "theme/Fonts.h"
#include "theme/Theme.h"
#include "views/chat/StripParts.h"
#include "views/components/MarkdownCaches.h"
#include "views/components/ProseView.h"
#include "views/transcript/ConversationView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <ctime>

using namespace quelvar;

namespace {

QString replyText(QRandomGenerator &rng, int n)
{
    QString text = QStringLiteral("I looked at `src/module%1/view.cpp` and the failing test. The cause is the cache "
                                  "key, which ignores the width; see src/module%1/view.cpp#L%2-L%3.\n\n")
                       .arg(n % 37)
                       .arg(10 + n % 50)
                       .arg(20 + n % 50);
    if (rng.bounded(2) == 0) {
        text += QStringLiteral("```cpp\nint Cache::key(int width) const\n{\n    return qHash(m_text) ^ width;\n}\n```\n\n");
    }
    text += QStringLiteral("- kept the public interface\n- added a test for narrow widths\n\n"
                           "Details are on [the tracker](https://example.com/issues/%1).")
                .arg(n);
    return text;
}

// A session of `entries` entries in `turns` turns: prompts, replies with code
// and links, reasoning, commands with output, file changes and notes.
QList<TimelineEntry> makeTimeline(int entries, int turns)
{
    QRandomGenerator rng(11);
    QList<TimelineEntry> out;
    out.reserve(entries);
    const int perTurn = entries / turns;
    for (int t = 0; t < turns; ++t) {
        out << TimelineEntry(std::make_shared<UserEntry>(
            QStringLiteral("Please fix the flaky test in module %1 and explain what was wrong.").arg(t)));
        for (int i = 1; i < perTurn; ++i) {
            const QString id = QStringLiteral("t%1-%2").arg(t).arg(i);
            switch (i % 6) {
            case 1:
                out << TimelineEntry(std::make_shared<ReasoningEntry>(id, QStringLiteral("Reading the test first."), false));
                break;
            case 2: {
                QString output;
                for (int l = 0; l < 40; ++l)
                    output += QStringLiteral("src/module%1/file%2.cpp:%3: match\n").arg(t % 37).arg(l).arg(l * 7);
                out << TimelineEntry(std::make_shared<CommandEntry>(id, QStringLiteral("rg -n cache src"), output,
                                                                    QStringLiteral("completed")));
                break;
            }
            case 3:
                out << TimelineEntry(std::make_shared<FileChangeEntry>(
                    id, QList<FileChange>{FileChange{QStringLiteral("src/module/view.cpp"), QStringLiteral("update")}},
                    QStringLiteral("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n")));
                break;
            case 4:
                out << TimelineEntry(std::make_shared<NoteEntry>(QStringLiteral("Context compacted."),
                                                                 QStringLiteral("info.circle")));
                break;
            default:
                out << TimelineEntry(std::make_shared<AssistantEntry>(id, replyText(rng, t * 10 + i), false));
                break;
            }
        }
    }
    return out;
}

std::unique_ptr<ChatSession> makeSession(const QString &folder)
{
    return std::make_unique<ChatSession>(Repository::fromPath(folder), QStringLiteral("model"), SandboxMode::readOnly,
                                         WireAPI::providerDefault, ApprovalPolicy::never, EngineKind::exec,
                                         std::nullopt);
}

// A session of `timeline`, cold as when it is first opened: nothing rendered
// yet.
std::unique_ptr<ChatSession> coldSession(const QString &folder, const QList<TimelineEntry> &timeline)
{
    auto session = makeSession(folder);
    session->setEntries(timeline);
    MarkdownCaches::clear();
    return session;
}

void closeSession(std::unique_ptr<ChatSession> session)
{
    session->shutdown();
    session.reset();
    QCoreApplication::processEvents();
}

// Runs the event loop while `busy` holds: how long that took, and the
// longest pass of the loop meanwhile (how long the GUI thread was held).
struct Drained {
    qint64 ms = 0;
    qint64 longestPassMs = 0;
};
Drained runEventsWhile(const std::function<bool()> &busy)
{
    QElapsedTimer all;
    all.start();
    Drained drained;
    while (busy()) {
        QElapsedTimer pass;
        pass.start();
        QCoreApplication::processEvents();
        drained.longestPassMs = std::max(drained.longestPassMs, pass.elapsed());
    }
    drained.ms = all.elapsed();
    return drained;
}

// Each iteration opens a cold session of `timeline` in a new view: `shown`
// is timed, `afterwards` (counters, say) is not, nor is closing.
void timeColdOpens(benchmark::State &state, const QList<TimelineEntry> &timeline,
                   const std::function<void(ConversationView &)> &shown,
                   const std::function<void(ConversationView &)> &afterwards = {})
{
    QTemporaryDir home;
    for (auto _ : state) {
        state.PauseTiming();
        auto session = coldSession(home.path(), timeline);
        state.ResumeTiming();
        {
            ConversationView view(session.get(), nullptr);
            shown(view);
            state.PauseTiming();
            if (afterwards)
                afterwards(view);
        }
        closeSession(std::move(session));
        state.ResumeTiming();
    }
}

void TranscriptOpensToFirstPaint(benchmark::State &state)
{
    const QList<TimelineEntry> timeline = makeTimeline(5000, int(state.range(0)));
    timeColdOpens(
        state, timeline,
        [](ConversationView &view) {
            view.resize(1200, 800);
            view.show();
            QCoreApplication::processEvents();
            benchmark::DoNotOptimize(view.grab());
        },
        [&](ConversationView &view) {
            // Up to the eager limit the other rows are built after the first
            // paint: how long until every one is, and how long the GUI thread
            // is held at most meanwhile.
            const Drained rest = runEventsWhile([&] { return view.isBuildingRows(); });
            state.counters["all_rows_built_ms"] = double(rest.ms);
            state.counters["longest_pass_ms"] = double(rest.longestPassMs);
        });
}
BENCHMARK(TranscriptOpensToFirstPaint)->Arg(1000)->Arg(250)->Unit(benchmark::kMillisecond);

// A reply streams a delta at each 33 ms flush for 10 s into a session of
// 2,000 entries shown at its bottom; reports the GUI thread's CPU time over
// wall time.
void TranscriptStreamingLoad(benchmark::State &state)
{
    QTemporaryDir home;
    for (auto _ : state) {
        auto session = makeSession(home.path());
        session->setEntries(makeTimeline(2000, 400));
        ChatSessionTurnProbe::beginTurn(*session);
        ConversationView view(session.get(), nullptr);
        view.resize(1200, 800);
        view.show();
        QCoreApplication::processEvents();
        QScrollBar *bar = view.scrollArea()->verticalScrollBar();
        bar->setValue(bar->maximum());

        int n = 0;
        QTimer feed;
        feed.setInterval(ChatSession::streamFlushInterval);
        QObject::connect(&feed, &QTimer::timeout, [&] {
            ChatSessionTurnProbe::apply(
                *session, CodexEvent::messageDelta(QStringLiteral("live"),
                                                   n % 12 == 11 ? QStringLiteral("\n\n") : QStringLiteral("word%1 ").arg(n)));
            ++n;
        });
        feed.start();
        const double busy = bench::busyShareOfEventLoop(10'000);
        feed.stop();
        state.counters["gui_busy_percent"] = busy * 100.0;
        // The last flush is pinned when the pin interval is over.
        QEventLoop loop;
        QTimer::singleShot(500, &loop, &QEventLoop::quit);
        loop.exec();
        state.counters["deltas"] = n;
        state.counters["at_bottom"] = bar->value() == bar->maximum() ? 1 : 0;
        session->shutdown();
    }
}
BENCHMARK(TranscriptStreamingLoad)->Iterations(1)->Unit(benchmark::kSecond);

// Shows `view` until every row is built and painted.
void showEveryRow(ConversationView &view)
{
    view.resize(1200, 800);
    view.show();
    QCoreApplication::processEvents();
    while (view.isBuildingRows())
        QCoreApplication::processEvents();
    benchmark::DoNotOptimize(view.grab());
}

// Opening a session whose reply is one word of 1 MB ("A" repeated), cold,
// until every row is built and painted. Not part of the time: how long
// until the reply's height is exact (its pages are measured a few per pass
// of the event loop) and the longest pass meanwhile.
void TranscriptOpensWithAMegabyteWord(benchmark::State &state)
{
    const QList<TimelineEntry> timeline = {
        TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("Print the longest word you know."))),
        TimelineEntry(std::make_shared<AssistantEntry>(QStringLiteral("word"), QString(1'000'000, u'A'), false)),
    };
    timeColdOpens(state, timeline, showEveryRow, [&](ConversationView &view) {
        const Drained rest = runEventsWhile([&] {
            const QList<ProseView *> views = view.findChildren<ProseView *>();
            return std::any_of(views.begin(), views.end(), [](const ProseView *v) { return v->isEstimating(); });
        });
        state.counters["exact_after_ms"] = double(rest.ms);
        state.counters["longest_pass_ms"] = double(rest.longestPassMs);
    });
}
BENCHMARK(TranscriptOpensWithAMegabyteWord)->Unit(benchmark::kMillisecond);

// The same with the megabyte as one line of a code block, and as one line
// of a command's output (its row folded, as a session opens).
void TranscriptOpensWithAMegabyteLine(benchmark::State &state)
{
    const QString line(1'000'000, u'A');
    QList<TimelineEntry> timeline = {
        TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("Print it."))),
    };
    if (state.range(0) == 0)
        timeline << TimelineEntry(std::make_shared<AssistantEntry>(QStringLiteral("word"), QStringLiteral("```\n") + line + QStringLiteral("\n```"), false));
    else
        timeline << TimelineEntry(std::make_shared<CommandEntry>(QStringLiteral("c1"), QStringLiteral("cat x"), line, QStringLiteral("completed")));
    timeColdOpens(state, timeline, showEveryRow);
}
BENCHMARK(TranscriptOpensWithAMegabyteLine)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The queue strip's rows for 40 queued prompts of 700 KiB each: made, laid
// out and painted.
void QueuedLongPromptsShow(benchmark::State &state)
{
    const QString prompt(700 * 1024, u'p');
    for (auto _ : state) {
        QWidget strip;
        auto *rows = new QVBoxLayout(&strip);
        for (int i = 0; i < 40; ++i)
            rows->addWidget(new ClampedText(prompt, Fonts::style(TextStyle::callout), ColorRole::textSecondary, 1, &strip));
        strip.resize(900, 1200);
        strip.show();
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(strip.grab());
    }
}
BENCHMARK(QueuedLongPromptsShow)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return bench::runBenchmarks<QApplication>(argc, argv, [] {
        Motion::setEnabled(false);
    });
}
