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
# user's and stays. Exits 1 when something of the installation was not found or was kept.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
source "$scripts/install-paths.sh"

prefix="$HOME/.local"
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix=${2:?--prefix needs a folder}; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "uninstall.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
installation_paths "$prefix"
if [ ! -d "$folder" ] || { [ ! -f "$manifest" ] && [ ! -f "$record" ]; }; then
  echo "uninstall.sh: no Quillmate installation in $prefix" >&2
  exit 1
fi
if ! read_installation; then
  echo "uninstall.sh: $foreign_reason; nothing removed." >&2
  echo "uninstall.sh: uninstall it where it was installed, or remove $folder yourself." >&2
  exit 1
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
[ ${#removed[@]} -eq 0 ] || rm -f -- "${removed[@]}"
rm -f -- "$record" "$manifest"

# The folders the install made and the program's own, once empty, deepest first; a
# folder of the user's inside them keeps them.
for d in "${made_folders[@]}"; do folders+=("$d"); done
while IFS= read -r d; do
  [ -L "$d" ] || rmdir -- "$d" 2>/dev/null || true
done < <(printf '%s\n' "${folders[@]}" | awk '{ print length($0) "\t" $0 }' | sort -rn -k1,1 | cut -f2- | uniq)

if [ $missed -gt 0 ]; then
  echo "uninstall.sh: Quillmate removed from $prefix, except what is named above" >&2
  exit 1
fi
echo "Quillmate removed from $prefix"
