// App-server line handling: notification lines as the agent streams them
// (message deltas, command output deltas, item completions), sorted by the
// JSON-RPC reader and turned into events, beside a raw parse of the same
// lines. The ratio of the two is the figure that matters.
#include "services/agent/AppServerNotifications.h"
#include "services/agent/JsonRpc.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>

using namespace quelvar;

namespace {

// Builds the same lines for the same `count` on each call, with no randomness, so the two
// benchmarks, which both ask for 10,000, work on identical input. Every ten lines hold five
// message deltas, four command output deltas and one completion: 5,000, 4,000 and 1,000 of the
// 10,000.
QList<QByteArray> makeLines(int count)
{
    QList<QByteArray> lines;
    lines.reserve(count);
    for (int i = 0; i < count; ++i) {
        const QString item = QStringLiteral("item_%1").arg(i / 50);
        QJsonObject params;
        QString method;
        switch (i % 10) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
            method = QStringLiteral("item/agentMessage/delta");
            params = {{"threadId", "thr_1"}, {"turnId", "turn_7"}, {"itemId", item},
                      {"delta", QStringLiteral("word%1 and a few more ").arg(i)}};
            break;
        case 5:
        case 6:
        case 7:
        case 8:
            method = QStringLiteral("item/commandExecution/outputDelta");
            params = {{"threadId", "thr_1"}, {"turnId", "turn_7"}, {"itemId", item},
                      {"delta", QStringLiteral("src/file%1.cpp:42: matched line of output text\n").arg(i)}};
            break;
        // Reached only when i % 10 is 9.
        default:
            method = QStringLiteral("item/completed");
            params = {{"threadId", "thr_1"},
                      {"turnId", "turn_7"},
                      {"item",
                       QJsonObject{{"id", item},
                                   {"type", "commandExecution"},
                                   {"command", "/bin/bash -lc 'rg -n session src'"},
                                   {"aggregatedOutput", "src/a.cpp:1: session\nsrc/b.cpp:2: session\n"},
                                   {"exitCode", 0},
                                   {"status", "completed"}}}};
            break;
        }
        // Trimming drops any whitespace around the frame, such as a line end, so both benchmarks
        // parse the bare message.
        lines << JsonRpc::frame(JsonRpc::notification(method, params)).trimmed();
    }
    return lines;
}

void AppServerLinesToEvents(benchmark::State &state)
{
    // Built before the timed loop, so making the lines is not part of the figure.
    const QList<QByteArray> lines = makeLines(10'000);
    for (auto _ : state) {
        int events = 0;
        for (const QByteArray &line : lines) {
            const JsonRpcIncoming incoming = JsonRpcIncoming::parse(line);
            if (incoming.kind != JsonRpcIncoming::Kind::notification)
                continue;
            const AppServerNotification n = AppServerNotification::read(incoming.method, incoming.params);
            if (n.event)
                ++events;
        }
        // Uses the count, so the compiler can't drop the work that led to it.
        benchmark::DoNotOptimize(events);
    }
    // Counts lines, not events, so the rate compares directly with the raw parse's.
    state.SetItemsProcessed(state.iterations() * lines.size());
}
BENCHMARK(AppServerLinesToEvents)->Unit(benchmark::kMillisecond);

// The baseline: JSON parsing alone, with no sorting by kind and no events.
void RawJsonParseOfTheSameLines(benchmark::State &state)
{
    const QList<QByteArray> lines = makeLines(10'000);
    for (auto _ : state) {
        for (const QByteArray &line : lines) {
            auto doc = QJsonDocument::fromJson(line);
            benchmark::DoNotOptimize(doc);
        }
    }
    state.SetItemsProcessed(state.iterations() * lines.size());
}
BENCHMARK(RawJsonParseOfTheSameLines)->Unit(benchmark::kMillisecond);

} // namespace

// Makes no Qt application object, so code measured here can't rely on one.
BENCHMARK_MAIN();
