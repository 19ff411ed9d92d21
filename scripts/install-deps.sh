#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Quillmate needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake pkg-config git clang-format
  # libraries
  libfmt-dev libsimdjson-dev libssl-dev zlib1g-dev libsqlite3-dev
  libcurl4-openssl-dev libcli11-dev liblnk-dev libbfio-dev libnotify-dev
  libfltk1.3-dev fluid libgif-dev libpng-dev libfreetype-dev libfontconfig-dev
  libx11-dev libxi-dev libxtst-dev libxres-dev libx11-xcb-dev
  libcairo2-dev libjpeg62-turbo-dev ca-certificates
  libxkbcommon-dev libxkbcommon-x11-dev libxext-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xdotool x11-utils x11-xserver-utils xterm openbox trayer dunst dbus dbus-x11
  imagemagick python3 codespell afl++ x11-xkb-utils xkb-data ccache
  clang-16 libclang-rt-16-dev
)

missing=()
# The fonts come from the npm registry; a machine whose Node.js came from elsewhere already has npm.
command -v npm >/dev/null 2>&1 || packages+=(npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
