#!/usr/bin/env bash
# Installs what is missing, builds the Debug configuration with AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${QUELVAR_TEST_BUILD_DIR:-build/debug-asan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUELVAR_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
export QT_QPA_PLATFORM=offscreen
# The pinned release of the real agent for the end-to-end tests. When the
# registry cannot be reached those tests skip and say why.
if codex_release=$(bash scripts/install-codex-release.sh "$build/codex-release"); then
  export QUELVAR_CODEX_RELEASE=$codex_release
else
  echo "test.sh: the real agent could not be installed; its end-to-end tests will skip" >&2
fi
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" "$@"
