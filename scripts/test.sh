#!/usr/bin/env bash
# Installs what is missing, builds the Debug configuration with AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs every test through CTest. The last
# lines say where the time went: each phase, then the slowest tests.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
bash scripts/install-deps.sh
installed=$SECONDS
build=${QUELVAR_TEST_BUILD_DIR:-build/debug-asan}
# The compiler cache keys on paths relative to the checkout, so a fresh clone
# elsewhere on the same machine reuses what an earlier build compiled. It
# keys on the compiler's own list of included files (depend mode), so a
# source it has not seen costs one compile, not a preprocessing run too.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
export CCACHE_SLOPPINESS=include_file_mtime,include_file_ctime
# The benchmarks' sources are compiled here, so they keep compiling; they are
# linked and run in the Release build of scripts/bench.sh.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUELVAR_SANITIZE=ON -DQUELVAR_BENCH_COMPILE_ONLY=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
built=$SECONDS
export QT_QPA_PLATFORM=offscreen
# The pinned release of the real agent for the end-to-end tests. When the
# registry cannot be reached those tests skip and say why.
if codex_release=$(bash scripts/install-codex-release.sh "$build/codex-release"); then
  export QUELVAR_CODEX_RELEASE=$codex_release
else
  echo "test.sh: the real agent could not be installed; its end-to-end tests will skip" >&2
fi
agent=$SECONDS
log="$build/ctest-output.log"
status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" "$@" 2>&1 | tee "$log" || status=$?
tested=$SECONDS
python3 scripts/test-summary.py "$log" "packages=$((installed - started))" "configure and build=$((built - installed))" \
  "agent release=$((agent - built))" "tests=$((tested - agent))" "in all=$((tested - started))" || true
exit "$status"
