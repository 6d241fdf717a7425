#!/usr/bin/env bash
# Installs what is missing, builds a release build and starts Quelvar.
# Without a desktop (no DISPLAY or WAYLAND_DISPLAY) it runs under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELVAR_BUILD_TESTS=OFF -DQUELVAR_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target quelvar
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$build/bin/quelvar" "$@"
fi
exec "$build/bin/quelvar" "$@"
