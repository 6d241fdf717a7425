#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks in a Release build and runs
# them. Extra arguments go to every benchmark (e.g. --benchmark_filter=Diff).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELVAR_BUILD_TESTS=OFF -DQUELVAR_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
export QT_QPA_PLATFORM=offscreen
for b in "$build"/bench/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
