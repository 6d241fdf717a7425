// A session applying a long stream of deltas, as an agent streams them:
// message, reasoning and command-output deltas spread over many items, with
// the 33 ms coalescing flush running on a manual clock.
#include "BenchSupport.h"

#include "state/ChatSession.h"
#include "state/ChatSessionTurnProbe.h"

#include "core/Clock.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace quelvar;

namespace {

void SessionApplies100kDeltas(benchmark::State &state)
{
    // The deltas go round the items, 1,000 to each.
    constexpr int deltas = 100'000;
    constexpr int items = 100;
    // One flush per 330 deltas: an agent streaming 10,000 deltas a second.
    constexpr int deltasPerFlush = 330;
    QTemporaryDir home;
    // Set before any session is created, so none starts with the user's own value.
    qputenv("QUELVAR_HOME", home.path().toLocal8Bit());
    // Built ahead of the loop so that formatting 100,000 strings isn't timed.
    std::vector<CodexEvent> events;
    events.reserve(deltas);
    for (int i = 0; i < deltas; ++i) {
        const QString item = QStringLiteral("item_%1").arg(i % items);
        const QString text = QStringLiteral("token%1 ").arg(i);
        // The kind follows from the item number, so an item gets one kind of delta throughout.
        // Delta 205 goes to item_5, and 5 % 3 = 2 makes it command output.
        switch ((i % items) % 3) {
        case 0:
            events.push_back(CodexEvent::messageDelta(item, text));
            break;
        case 1:
            events.push_back(CodexEvent::reasoningDelta(item, text));
            break;
        default:
            events.push_back(CodexEvent::commandOutputDelta(item, text));
            break;
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        // The manual clock is put in place before the session is made, and the session is gone
        // before the clock is.
        ManualClock clock;
        ScopedClock scoped(&clock);
        auto session = std::make_unique<ChatSession>(Repository::fromPath(home.path()), QStringLiteral("model"),
                                                     SandboxMode::readOnly, WireAPI::providerDefault,
                                                     ApprovalPolicy::never, EngineKind::exec, std::nullopt);
        ChatSessionTurnProbe::beginTurn(*session);
        state.ResumeTiming();
        for (int i = 0; i < deltas; ++i) {
            ChatSessionTurnProbe::apply(*session, events[static_cast<size_t>(i)]);
            if (i % deltasPerFlush == deltasPerFlush - 1)
                clock.advance(ChatSession::streamFlushInterval);
        }
        // The loop advances the clock 303 times, which covers 99,990 deltas; this last step lets
        // the remaining 10 be flushed inside the timing.
        clock.advance(ChatSession::streamFlushInterval);
        state.PauseTiming();
        session->shutdown();
        // Destroyed by hand while the timing is paused; at the end of the scope it would be
        // counted.
        session.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * deltas);
}
BENCHMARK(SessionApplies100kDeltas)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return bench::runBenchmarks<QCoreApplication>(argc, argv);
}
