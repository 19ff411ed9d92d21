#!/usr/bin/env bash
# Builds Quillmate and installs it for the current user:
#   <prefix>/lib/quillmate/              the program beside its images/, fonts/ and map-data/
#   <prefix>/bin/quillmate               the launcher (starts the program from its folder)
#   <applications>/quillmate.desktop     the desktop entry (menus, launchers)
#   <autostart>/quillmate.desktop        starts it at login with --autostart; the program's
#                                        "Quillmate Auto Start-Up" setting then decides
# Every file it writes is listed in <prefix>/lib/quillmate/installed-files, which
# scripts/uninstall.sh reads to remove exactly those.
#   scripts/install.sh [--prefix DIR] [--stage DIR]
#     --prefix DIR  where to install (default ~/.local)
#     --stage DIR   install this already built program folder instead of building one
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)

prefix="$HOME/.local"
stage=""
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix=${2:?--prefix needs a folder}; shift 2 ;;
    --stage) stage=${2:?--stage needs a folder}; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "install.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
[ -z "$stage" ] || stage=$(cd "$stage" && pwd)
cd "$scripts/.."

if [ -z "$stage" ]; then
  ./scripts/install-deps.sh
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF >/dev/null
  cmake --build build/release -j "$(nproc)"
  stage=build/release/stage
fi
for needed in quillmate images map-data fonts; do
  [ -e "$stage/$needed" ] || { echo "install.sh: $stage has no $needed" >&2; exit 1; }
done

# The desktop files go where the desktop looks for them: the user's own folders for a
# per-user prefix, the prefix's share/ and etc/ otherwise.
if [ "$prefix" = "$HOME/.local" ]; then
  applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
  autostart="${XDG_CONFIG_HOME:-$HOME/.config}/autostart"
else
  applications="$prefix/share/applications"
  autostart="$prefix/etc/xdg/autostart"
fi

folder="$prefix/lib/quillmate"
manifest="$folder/installed-files"
if [ -f "$manifest" ]; then
  # An earlier install: take away what it put there first, so nothing stale stays.
  "$scripts/uninstall.sh" --prefix "$prefix" >/dev/null
fi
mkdir -p "$folder" "$prefix/bin" "$applications" "$autostart"
files=()

cp -R "$stage/quillmate" "$stage/images" "$stage/fonts" "$stage/map-data" "$folder/"
while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$folder" -type f -print0 | sort -z)

launcher="$prefix/bin/quillmate"
cat >"$launcher" <<LAUNCHER
#!/bin/sh
# Quillmate reads its pictures, fonts and dictionaries relative to its own folder.
cd '$folder' || exit 1
exec ./quillmate "\$@"
LAUNCHER
chmod 755 "$launcher"
files+=("$launcher")

entry() {
  cat <<ENTRY
[Desktop Entry]
Type=Application
Name=Quillmate
GenericName=Shorthand expander
Comment=Expands shorthand as you type
Exec="$launcher"$1
Icon=$folder/images/logo.png
Terminal=false
Categories=Utility;
ENTRY
}
entry "" >"$applications/quillmate.desktop"
entry " --autostart" >"$autostart/quillmate.desktop"
printf 'X-GNOME-Autostart-enabled=true\n' >>"$autostart/quillmate.desktop"
files+=("$applications/quillmate.desktop" "$autostart/quillmate.desktop")

printf '%s\n' "${files[@]}" "$manifest" >"$manifest"
echo "Quillmate installed in $folder"
echo "  launcher:      $launcher"
echo "  desktop entry: $applications/quillmate.desktop"
echo "  autostart:     $autostart/quillmate.desktop"
case ":$PATH:" in
  *":$prefix/bin:"*) ;;
  *) echo "  note: $prefix/bin is not on PATH; add it, or start $launcher" ;;
esac
