#!/usr/bin/env bash
# Removes what scripts/install.sh installed, exactly the files it listed, and the
# folders that are left empty by that. The user's settings and application list (in
# the per-user data folder, ~/.config/Quillmate) stay.
#   scripts/uninstall.sh [--prefix DIR]    (default ~/.local)
# Only regular files and links inside the installation's own paths are removed (the
# program's folder, the launcher and the two desktop entries where the install wrote
# them); any other line of the list is skipped with a warning. A file in map-data/
# that the installed build did not ship is the user's and stays.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
source "$scripts/install-paths.sh"

prefix="$HOME/.local"
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix=${2:?--prefix needs a folder}; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "uninstall.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
# The prefix as install.sh wrote it down.
[ ! -d "$prefix" ] || prefix=$(cd "$prefix" && pwd)
installation_paths "$prefix"
if [ ! -f "$manifest" ]; then
  echo "uninstall.sh: no Quillmate installation in $prefix" >&2
  exit 1
fi

# Sets c to the path with its folder made canonical (links and ".." resolved) and its
# last part kept as it is, so a listed link is itself removed and never what it points
# to. Empty when the folder does not exist or the last part is "." or "..". The folders
# are few, so each is resolved once.
declare -A canonical_folders=()
canonical() {
  local path=$1 name parent
  while [ "$path" != / ] && [ "${path%/}" != "$path" ]; do path=${path%/}; done
  name=${path##*/}
  parent=${path%/*}
  c=""
  case "$name" in ""|.|..) return 0 ;; esac
  [ -n "$parent" ] || parent=/
  if [ -z "${canonical_folders[$parent]+set}" ]; then
    canonical_folders[$parent]=$(realpath -e -- "$parent" 2>/dev/null || true)
  fi
  [ -z "${canonical_folders[$parent]}" ] || c="${canonical_folders[$parent]%/}/$name"
}

# Where the install wrote the launcher and the entries, and the dictionaries it
# shipped, as its record says. A recorded place of another name is not the install's.
places=()
shipped_maps=()
if [ -f "$record" ]; then
  while IFS= read -r line; do
    case "$line" in
      launcher=/*/bin/quillmate | desktop-entry=/*/applications/quillmate.desktop | \
        autostart-entry=/*/autostart/quillmate.desktop) places+=("${line#*=}") ;;
      map-data=?*) shipped_maps+=("${line#map-data=}") ;;
    esac
  done <"$record"
else
  # An install from before the record: its places as they are found today, and the
  # dictionaries the builds of that time shipped (its list names every file in the
  # folder, the user's too).
  places=("$launcher" "$applications/quillmate.desktop" "$autostart/quillmate.desktop")
  shipped_maps=(everyday.map misspellings.map)
fi

own_folder=$(realpath -e -- "$folder")
own_files=()
for f in "${places[@]}"; do
  canonical "$f"
  [ -z "$c" ] || own_files+=("$c")
done

# Whether the first argument is one of the others.
one_of() {
  local wanted=$1 item
  shift
  for item; do
    [ "$wanted" = "$item" ] && return 0
  done
  return 1
}

inside_installation() {
  case "$1" in "$own_folder"/*) return 0 ;; esac
  one_of "$1" "${own_files[@]}"
}

mapfile -t files <"$manifest"
remove=()
for f in "${files[@]}"; do
  # Nothing there (an empty line, a file already gone): nothing to remove.
  [ -e "$f" ] || [ -L "$f" ] || continue
  c=""
  case "$f" in /*) canonical "$f" ;; esac
  if [ -z "$c" ] || ! inside_installation "$c"; then
    echo "uninstall.sh: skipped, not a file of the installation: $f" >&2
    continue
  fi
  case "$c" in
    # A dictionary the build did not ship is the user's, whatever the list says.
    "$own_folder"/map-data/*) one_of "${c#"$own_folder"/map-data/}" "${shipped_maps[@]}" || continue ;;
  esac
  if [ -L "$c" ] || [ -f "$c" ]; then
    remove+=("$c")
  elif [ -e "$c" ]; then
    echo "uninstall.sh: skipped, not a regular file: $f" >&2
  fi
done
[ ${#remove[@]} -eq 0 ] || rm -f -- "${remove[@]}"
# Folders of the program's own tree that are empty now, deepest first.
find "$own_folder" -depth -type d -empty -delete 2>/dev/null || true
echo "Quillmate removed from $prefix"
