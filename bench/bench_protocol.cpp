// The companion transport's hot paths: sealing and opening 1 KiB frames and
// the key schedule a hello runs once per paired device.

#include "protocol/Transport.h"

#include <benchmark/benchmark.h>

using namespace quelvar::protocol;

namespace {

const QByteArray kiloByte(1024, 'x');

void SealFrame1KiB(benchmark::State &state)
{
    TransportCipher server("secret", "client-nonce", "server-nonce", TransportRole::server);
    for (auto _ : state)
        benchmark::DoNotOptimize(server.seal(kiloByte));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SealFrame1KiB);

void OpenFrame1KiB(benchmark::State &state)
{
    // Frames are numbered, so each opened frame is sealed beforehand in
    // batches outside the timing.
    TransportCipher client("secret", "client-nonce", "server-nonce", TransportRole::client);
    TransportCipher server("secret", "client-nonce", "server-nonce", TransportRole::server);
    std::vector<QByteArray> batch;
    for (auto _ : state) {
        if (batch.empty()) {
            state.PauseTiming();
            for (int i = 0; i < 4096; ++i)
                batch.push_back(client.seal(kiloByte).bytes);
            std::reverse(batch.begin(), batch.end());
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(server.open(batch.back()));
        batch.pop_back();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OpenFrame1KiB);

void KeySchedule(benchmark::State &state)
{
    const QString token = *randomToken();
    const QString nonce = *randomToken();
    for (auto _ : state)
        benchmark::DoNotOptimize(TransportCipher(token, nonce, nonce, TransportRole::server));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(KeySchedule);

} // namespace

BENCHMARK_MAIN();
