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
  # libgl-dev: only recommended by libfltk1.3-dev, yet CMake's FLTK module needs its headers
  libfltk1.3-dev libgl-dev fluid libgif-dev libpng-dev libfreetype-dev libfontconfig-dev libxft-dev
  libx11-dev libxi-dev libxtst-dev libxres-dev libx11-xcb-dev libxcb1-dev libxcb-res0-dev libglib2.0-dev
  libcairo2-dev libjpeg62-turbo-dev ca-certificates
  libxkbcommon-dev libxkbcommon-x11-dev libxext-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xdotool x11-utils x11-xserver-utils xterm openbox trayer tint2 dunst dbus dbus-x11
  imagemagick python3 codespell afl++ x11-xkb-utils xkb-data ccache libglib2.0-bin
  # real toolkits for the typing tests: Tk and GTK 3 text widgets driven from Python
  python3-tk python3-gi gir1.2-gtk-3.0
  # the window managers and launchers the focus tests run under
  xfwm4 fluxbox i3-wm rofi suckless-tools
  # a nested X server, whose own keyboard types as a physical one does
  xserver-xephyr
  clang-16 libclang-rt-16-dev
)

# With --apps: the applications the typing tests type into beside the toolkits above, for the one
# build that runs those tests.
if [ "${1:-}" = --apps ]; then
  # chromium-sandbox: Chromium's own sandbox helper, for where user namespaces are not to be had
  # (a chroot, say); as root the tests start Chromium without a sandbox instead.
  packages+=(libreoffice-writer libreoffice-gtk3 chromium chromium-sandbox featherpad xclip)
fi

missing=()
# The fonts come from the npm registry; a machine whose Node.js came from elsewhere already has npm.
command -v npm >/dev/null 2>&1 || packages+=(npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  # apt-get's own messages go to the terminal; the line after them says which step failed.
  "${sudo_cmd[@]}" apt-get update -qq ||
    { echo "install-deps: apt-get update failed (its messages are above)" >&2; exit 1; }
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
    { echo "install-deps: apt-get install ${missing[*]} failed (its messages are above)" >&2; exit 1; }
fi

# The window fonts: Raleway (SIL Open Font License 1.1) from one pinned npm package,
# kept in a per-user cache that the build copies into its stage folder's fonts/.
# Every file is checked against its SHA-256 sum; nothing unchecked reaches the cache.
font_package=@expo-google-fonts/raleway@0.4.2
font_tarball=expo-google-fonts-raleway-0.4.2.tgz
font_tarball_sha256=b14edd97966622c3ecab0ab5e0532b9f8c892d1ea7cc3e391709137bee4e227d
font_cache=${QUILLMATE_FONT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmate/raleway-0.4.2}
# cache name, file in the package, SHA-256
font_files=(
  "Raleway-Regular.ttf package/400Regular/Raleway_400Regular.ttf bf386500b0655a15f11a20c06a459aec2002fa2d1f44e0bc2549a08bb69a8f76"
  "Raleway-Medium.ttf package/500Medium/Raleway_500Medium.ttf 7c12e3cb8a9e36c7f635971024d321f51ad6f3e691fa91046fc59f5b3490e284"
  "Raleway-SemiBold.ttf package/600SemiBold/Raleway_600SemiBold.ttf 1a6f239d4543acbf8d07d5b0eaa415b14873dc5f6662d094c54cdb7fc21958e3"
  "Raleway-Bold.ttf package/700Bold/Raleway_700Bold.ttf dc26a12a68cb78a83d13dcea38848af687b6d0260fa2df7ace13381508516ae1"
  "OFL.txt package/LICENSE_FONT 7e946cf1171784d1015279e7dc35f827957a6b5d1f1f659ae0c98e5f5e37ed9b"
)

fonts_cached() {
  local entry name path sum
  for entry in "${font_files[@]}"; do
    read -r name path sum <<<"$entry"
    [ -f "$font_cache/$name" ] || return 1
    [ "$(sha256sum "$font_cache/$name" | cut -d' ' -f1)" = "$sum" ] || return 1
  done
}

fail_fonts() {
  echo "install-deps: cannot install the Raleway fonts: $1" >&2
  exit 1
}

if ! fonts_cached; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  echo "install-deps: fetching $font_package"
  # --loglevel=error, not --silent: a failure must leave npm's own reason to show.
  (cd "$work" && npm pack --loglevel=error "$font_package" >/dev/null 2>"$work/npm.log") ||
    fail_fonts "npm pack $font_package failed:
$(grep -Ev '^npm (ERR!|error) +(at |A complete log)' "$work/npm.log" | head -n 6)"
  [ -f "$work/$font_tarball" ] || fail_fonts "npm gave no $font_tarball"
  [ "$(sha256sum "$work/$font_tarball" | cut -d' ' -f1)" = "$font_tarball_sha256" ] ||
    fail_fonts "$font_tarball does not have the expected SHA-256 sum"
  mkdir -p "$work/out"
  for entry in "${font_files[@]}"; do
    read -r name path sum <<<"$entry"
    tar -xzf "$work/$font_tarball" -C "$work" "$path" || fail_fonts "$path is missing from $font_tarball"
    [ "$(sha256sum "$work/$path" | cut -d' ' -f1)" = "$sum" ] || fail_fonts "$path has an unexpected SHA-256 sum"
    cp "$work/$path" "$work/out/$name"
  done
  mkdir -p "$(dirname "$font_cache")"
  rm -rf "$font_cache.new"
  mv "$work/out" "$font_cache.new"
  rm -rf "$font_cache"
  mv "$font_cache.new" "$font_cache"
  fonts_cached || fail_fonts "the cache in $font_cache did not check out"
fi
