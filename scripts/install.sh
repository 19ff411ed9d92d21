#!/usr/bin/env bash
# Builds Quillmate and installs it for the current user:
#   <prefix>/lib/quillmate/              the program beside its images/, fonts/ and map-data/
#   <prefix>/bin/quillmate               the launcher (starts the program from its folder)
#   <applications>/quillmate.desktop     the desktop entry (menus, launchers)
#   <autostart>/quillmate.desktop        starts it at login with --autostart; the program's
#                                        "Quillmate Auto Start-Up" setting then decides
# Every file it copies or writes, and nothing else, is listed in
# <prefix>/lib/quillmate/installed-files, which scripts/uninstall.sh reads to remove
# exactly those; <prefix>/lib/quillmate/install-record keeps where the launcher and the
# entries went and which dictionaries of map-data/ it ships.
#   scripts/install.sh [--prefix DIR] [--stage DIR]
#     --prefix DIR  where to install (default ~/.local)
#     --stage DIR   install this already built program folder instead of building one
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
source "$scripts/install-paths.sh"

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

installation_paths "$prefix"
case "$folder$applications$autostart" in
  *$'\n'*) echo "install.sh: the install's folders may not hold a line break: $folder" >&2; exit 1 ;;
esac
if [ -f "$manifest" ]; then
  # An earlier install: take away what it put there first, so nothing stale stays.
  "$scripts/uninstall.sh" --prefix "$prefix" >/dev/null
fi
mkdir -p "$folder" "$prefix/bin" "$applications" "$autostart"
# The path with its folder resolved (links and ".."), as the uninstall compares paths.
resolved() {
  printf '%s/%s' "$(realpath -e -- "${1%/*}")" "${1##*/}"
}
places="launcher=$(resolved "$launcher")
desktop-entry=$(resolved "$applications/quillmate.desktop")
autostart-entry=$(resolved "$autostart/quillmate.desktop")"
[ "$(printf '%s\n' "$places" | wc -l)" -eq 3 ] || {
  echo "install.sh: the install's folders may not hold a line break: $places" >&2; exit 1; }

# Exactly the files copied, not whatever else is in the folder: a dictionary of the
# user's own in map-data/ is theirs, and stays through a reinstall and an uninstall.
files=()
while IFS= read -r -d '' f; do files+=("$folder/${f#./}"); done < <(
  cd "$stage" && find ./quillmate ./images ./fonts ./map-data ! -type d -print0 | sort -z)
cp -R "$stage/quillmate" "$stage/images" "$stage/fonts" "$stage/map-data" "$folder/"
{
  printf '%s\n' "$places"
  for f in "${files[@]}"; do
    case "$f" in "$folder"/map-data/*) printf 'map-data=%s\n' "${f#"$folder"/map-data/}" ;; esac
  done
} >"$record"
files+=("$record")

# The folder in single quotes for sh, each ' in it written as '\''.
quoted_folder="'${folder//\'/\'\\\'\'}'"
cat >"$launcher" <<LAUNCHER
#!/bin/sh
# Quillmate reads its pictures, fonts and dictionaries relative to its own folder.
cd $quoted_folder || exit 1
exec ./quillmate "\$@"
LAUNCHER
chmod 755 "$launcher"
files+=("$launcher")

# A value of a desktop entry: the string escape of a backslash (\\).
entry_value() {
  printf '%s' "${1//\\/\\\\}"
}
# The launcher as the Exec program: in double quotes with " \` $ and \ escaped by a
# backslash, and % doubled, then written as a value.
exec_argument=${launcher//\\/\\\\}
for c in '"' '`' '$'; do exec_argument=${exec_argument//"$c"/\\$c}; done
exec_argument="\"${exec_argument//%/%%}\""

entry() {
  cat <<ENTRY
[Desktop Entry]
Type=Application
Name=Quillmate
GenericName=Shorthand expander
Comment=Expands shorthand as you type
Exec=$(entry_value "$exec_argument")$1
Icon=$(entry_value "$folder/images/logo.png")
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
