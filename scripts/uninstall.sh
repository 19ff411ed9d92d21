#!/usr/bin/env bash
# Removes what scripts/install.sh installed, exactly the files it listed, and the
# folders that are left empty by that. The user's settings and application list (in
# the per-user data folder, ~/.config/Quillmate) stay.
#   scripts/uninstall.sh [--prefix DIR]    (default ~/.local)
set -euo pipefail
prefix="$HOME/.local"
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix=${2:?--prefix needs a folder}; shift 2 ;;
    -h|--help) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "uninstall.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
manifest="$prefix/lib/quillmate/installed-files"
if [ ! -f "$manifest" ]; then
  echo "uninstall.sh: no Quillmate installation in $prefix" >&2
  exit 1
fi
mapfile -t files <"$manifest"
for f in "${files[@]}"; do
  [ -n "$f" ] && rm -f -- "$f"
done
# Folders of the program's own tree that are empty now, deepest first.
find "$prefix/lib/quillmate" -depth -type d -empty -delete 2>/dev/null || true
echo "Quillmate removed from $prefix"
