#!/usr/bin/env bash
# Installs the pinned release of the `codex` agent from the npm registry into
# a folder and makes `<folder>/codex` the agent executable.
#
#   bash scripts/install-codex-release.sh <folder>
#
# Prints the executable's path on success. Safe to run again, also by several
# processes at once: when the folder already holds the pinned release it only
# prints the path. Exit status 2 means the registry could not be reached (or
# npm is missing and cannot be installed); 1 any other failure.
set -euo pipefail

# The version and the checksum of every file npm fetches are pinned by
# scripts/codex-release/package-lock.json; `npm ci` refuses anything that does
# not match it, so no downloaded code runs unchecked.
version=0.169.0
package="@openai/codex@${version}"
pinned="$(cd "$(dirname "$0")" && pwd)/codex-release"

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 <folder>" >&2
  exit 1
fi
mkdir -p "$1"
folder=$(cd "$1" && pwd)
agent="$folder/codex"

installed() {
  [ -x "$agent" ] && [ "$("$agent" --version 2>/dev/null || true)" = "codex-cli ${version}" ]
}

if installed; then
  echo "$agent"
  exit 0
fi

# One installer at a time per folder; the others wait and then find it done.
exec 9>"$folder/.install.lock"
flock 9
if installed; then
  echo "$agent"
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "install-codex-release: npm is missing; installing it" >&2
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
  fi
  if ! { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm; } >&2; then
    echo "install-codex-release: could not install npm" >&2
    exit 2
  fi
fi

echo "install-codex-release: installing ${package} into $folder" >&2
staging="$folder/npm.new"
rm -rf "$staging"
mkdir -p "$staging"
cp "$pinned/package.json" "$pinned/package-lock.json" "$staging/"
if ! (cd "$staging" && npm ci --no-audit --no-fund --loglevel=error --fetch-retries=1 \
        --fetch-timeout=60000 >&2); then
  rm -rf "$staging"
  echo "install-codex-release: the npm registry could not be reached or refused ${package}" >&2
  exit 2
fi

# The package ships the agent as a native binary for this platform, beside
# the helper files it finds relative to its own location.
binary=$(find "$staging/node_modules/@openai" -path '*/vendor/*/bin/codex' -type f 2>/dev/null | head -n 1)
if [ -z "$binary" ]; then
  rm -rf "$staging"
  echo "install-codex-release: ${package} holds no agent binary for $(uname -m)" >&2
  exit 1
fi

rm -rf "$folder/npm"
mv "$staging" "$folder/npm"
binary=npm/${binary#"$staging"/}
# A relative link, so the folder may move.
ln -sfn "$binary" "$agent.new"
mv -T "$agent.new" "$agent"

if ! installed; then
  echo "install-codex-release: $agent does not report codex-cli ${version}" >&2
  exit 1
fi
echo "$agent"
