#!/usr/bin/env bash
# Installs what is missing, builds a release build and starts Quelvar.
# Without a desktop (no DISPLAY or WAYLAND_DISPLAY) it runs under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELVAR_BUILD_TESTS=OFF -DQUELVAR_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target quelvar
# The configure step above put the agent's model catalog beside the
# executable ($build/bin/model-catalog.json), where the app names it to the
# agent.
# The agent: when none is found where the app looks for one, the pinned
# release goes beside the executable as runtime/codex, the way a bundle
# carries its agent. Without the registry the app still starts and asks for
# an agent.
agent_found() {
  [ -x "$build/bin/runtime/codex" ] || [ -x "$build/bin/agent/codex" ] || command -v codex >/dev/null 2>&1 && return 0
  for candidate in /home/linuxbrew/.linuxbrew/bin/codex /usr/local/bin/codex "${HOME:-}/.local/bin/codex" \
                   "${HOME:-}/.codex/bin/codex" "${HOME:-}/.bun/bin/codex" "${HOME:-}/.npm-global/bin/codex"; do
    [ -x "$candidate" ] && return 0
  done
  return 1
}
if ! agent_found; then
  bash scripts/install-codex-release.sh "$build/bin/runtime" >/dev/null ||
    echo "run.sh: could not install the codex agent; set its path in the settings" >&2
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$build/bin/quelvar" "$@"
fi
exec "$build/bin/quelvar" "$@"
