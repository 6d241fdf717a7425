#!/usr/bin/env bash
# Installs every Debian package Quelvar needs to build, run and test.
# Safe to run again: packages already present are skipped.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ccache python3
  # Qt 6 (the private headers: the platform interface that hands out Qt's
  # Wayland connection)
  qt6-base-dev qt6-base-dev-tools qt6-base-private-dev qt6-svg-dev qt6-websockets-dev
  libqt6opengl6-dev libgl-dev qt6-qpa-plugins
  # coroutines over Qt
  qcoro-qt6-dev
  # crypto, QR codes, Markdown, TOML, terminal emulation
  libssl-dev libqrencode-dev libcmark-gfm-dev libcmark-gfm-extensions-dev
  libtomlplusplus-dev libvterm-dev
  # folder access lists, read when deciding who may write to a folder
  libacl1-dev
  # tests and benchmarks (dbus-daemon: a private message bus for the notification tests)
  libgtest-dev libgmock-dev googletest libbenchmark-dev dbus-daemon
  # reading QR codes back in the pairing pane's tests
  libzbar-dev
  # programs the terminal tests run in a real shell
  less vim-tiny ncurses-bin
  # the terminal multiplexer whose server the containment tests leave running
  tmux
  # regenerating the transport known answers (tests/protocol/fixtures)
  python3-cryptography
  # a display for running the app and looking at windows without a desktop
  xvfb xauth fonts-dejavu-core
  # keys and pointer moves on that display for the tests that drive the app
  xdotool
  # the fallback icon theme of the application's symbols
  adwaita-icon-theme
  # Wayland: the platform plug-in, the client library the start-up asks the
  # compositor with, the descriptions of the protocols it speaks beyond the
  # core one, a headless compositor for the Wayland tests, and its headers
  # for the seat module those tests drive it with
  qt6-wayland libwayland-dev wayland-protocols weston libweston-10-dev
  # checking the installed desktop entry
  desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
