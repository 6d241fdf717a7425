#!/usr/bin/env bash
# Renders every screen of the screens tour in the light and the dark scheme,
# at scale 2, into DIR (PNG files and an index.html).
#   bash scripts/screenshots.sh DIR [--only TEXT]
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 DIR [--only TEXT]" >&2
  exit 2
fi
out=$(realpath -m "$1")
shift
cd "$(dirname "$0")/.."
build=${QUELVAR_BUILD_DIR:-build/debug-asan}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUELVAR_SANITIZE=ON >/dev/null
fi
cmake --build "$build" --target quelvar_tour -j4
mkdir -p "$out"
QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=2 "$build/tests/tour/quelvar_tour" --out "$out" "$@"
echo "screens written to $out/index.html"
