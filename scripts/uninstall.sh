#!/usr/bin/env bash
# Removes what scripts/install.sh installed: exactly the files it wrote, each only while
# it is still the very file written (the content hash it recorded), and the folders the
# install made once they are empty. The user's settings and application list (in the
# per-user data folder, ~/.config/Quillmate) stay.
#   scripts/uninstall.sh [--prefix DIR]    (default ~/.local)
# A record written for another folder (a copied or moved installation) is refused and
# nothing is removed. A file that has changed since the install, or another file or a
# link in its place, is kept and named; a line of the list that is not the install's is
# skipped with a warning. A dictionary in map-data/ that the install did not ship is the
# user's and stays. A record or list that cannot be read removes nothing. One install or
# uninstall runs at a time on a program folder; another waits for it. Exits 1 when
# something of the installation was not found or was kept.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
source "$scripts/install-paths.sh"

# Whatever fails unforeseen says how far the uninstall got: what it has not removed is
# still on the record, for the next run. A refusal has said why already.
removing=false
doing="reading its arguments"
finish() {
  local status=$?
  [ $status -ne 0 ] && [ -n "$doing" ] || return 0
  if $removing; then
    echo "uninstall.sh: stopped partway, while $doing; what is left is still on the record: run it again to remove the rest." >&2
  else
    echo "uninstall.sh: stopped while $doing; nothing was removed." >&2
  fi
}
trap finish EXIT

prefix=""
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix=${2:?--prefix needs a folder}; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; refuse 0 ;;
    *) echo "uninstall.sh: unknown argument: $1" >&2; refuse 2 ;;
  esac
done
if [ -z "$prefix" ]; then
  problem=$(home_problem)
  if [ -n "$problem" ]; then
    echo "uninstall.sh: $problem; set HOME to your home folder, or name the installation's folder with --prefix DIR. Nothing was removed." >&2
    refuse
  fi
  prefix="$HOME/.local"
fi
installation_paths "$prefix"
doing="reading the installation"
lock_installation uninstall.sh
test_point locked
if [ ! -d "$folder" ] || { [ ! -f "$manifest" ] && [ ! -f "$record" ] && [ -r "$folder" ] && [ -x "$folder" ]; }; then
  # An install cut short before its record was in place leaves only temporary names.
  left=()
  if [ "$lock_top" != "$folder" ]; then
    mapfile -t left < <(remove_chains "$lock_top")
  else
    mapfile -t left < <(remove_leftovers "$folder")
  fi
  if [ ${#left[@]} -gt 0 ]; then
    for l in "${left[@]}"; do echo "uninstall.sh: removed $l, left by an install cut short" >&2; done
    echo "Quillmate removed from $prefix"
    exit 0
  fi
  echo "uninstall.sh: no Quillmate installation in $prefix" >&2
  refuse
fi
if ! read_installation; then
  echo "uninstall.sh: $foreign_reason; nothing removed." >&2
  if $unreadable; then
    echo "uninstall.sh: uninstall as the user who installed it (the owner of $folder)." >&2
  else
    echo "uninstall.sh: uninstall it where it was installed, or remove $folder yourself." >&2
  fi
  refuse
fi

for line in "${foreign_lines[@]}"; do
  [ -e "$line" ] || [ -L "$line" ] || continue
  echo "uninstall.sh: skipped, not a file of the installation: $line" >&2
done

existing=()
for p in "${own_paths[@]}"; do [ -L "$p" ] || [ ! -f "$p" ] || existing+=("$p"); done
hash_files "${existing[@]}"
missed=0
removed=()
folders=("$folder")
for p in "${own_paths[@]}"; do
  [ "$p" != "$record" ] && [ "$p" != "$manifest" ] || continue
  # One file reached by two of the recorded names is removed once.
  twin=false
  for r in "${removed[@]}"; do [ ! "$p" -ef "$r" ] || twin=true; done
  $twin && continue
  status=0
  check_own "$p" || status=$?
  case $status in
    0)
      removed+=("$p")
      d=${p%/*}
      while [ "${d#"$folder"/}" != "$d" ]; do folders+=("$d"); d=${d%/*}; done ;;
    1)
      if [ -n "${own_required[$p]:-}" ]; then
        echo "uninstall.sh: not found: $p" >&2
        missed=$((missed + 1))
      fi ;;
    2)
      if [ -z "${own_hashes[$p]:-}" ] && { [ -L "$p" ] || [ ! -f "$p" ]; }; then
        # A line of a list from before the hashes naming a folder or a link: not the install's.
        echo "uninstall.sh: skipped, not a regular file: $p" >&2
      elif [ -n "${own_required[$p]:-}" ]; then
        echo "uninstall.sh: kept $p: not the file the install wrote (changed since, or replaced)" >&2
        missed=$((missed + 1))
      fi ;;
    3)
      echo "uninstall.sh: kept $p: its folder is a link now, and what it holds is not the install's" >&2
      missed=$((missed + 1)) ;;
  esac
done
removing=true
doing="removing the installation's files"
[ ${#removed[@]} -eq 0 ] || rm -f -- "${removed[@]}"
test_point removed
# What an install cut short left under temporary names, beside the files and in the
# folders the record names.
declare -A cleaned=()
for p in "${own_paths[@]}" "${made_folders[@]/%//.}"; do
  d=${p%/*}
  [ -z "${cleaned[$d]+set}" ] || continue
  cleaned[$d]=1
  [ ! -d "$d" ] || remove_leftovers "$d" >/dev/null
done
doing="removing the record and the list"
rm -f -- "$record" "$manifest"

# The folders the install made and the program's own, once empty, deepest first; a
# folder of the user's inside them keeps them.
for d in "${made_folders[@]}"; do folders+=("$d"); done
while IFS= read -r d; do
  [ -L "$d" ] || rmdir -- "$d" 2>/dev/null || true
done < <(printf '%s\n' "${folders[@]}" | awk '{ print length($0) "\t" $0 }' | sort -rn -k1,1 | cut -f2- | uniq)

if [ $missed -gt 0 ]; then
  echo "uninstall.sh: Quillmate removed from $prefix, except what is named above" >&2
  refuse
fi
echo "Quillmate removed from $prefix"
