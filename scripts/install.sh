#!/usr/bin/env bash
# Builds Quillmate and installs it for the current user:
#   <prefix>/lib/quillmate/              the program beside its images/, fonts/ and map-data/
#   <prefix>/bin/quillmate               the launcher (starts the program from its folder)
#   <applications>/quillmate.desktop     the desktop entry (menus, launchers)
#   <autostart>/quillmate.desktop        starts it at login with --autostart; the program's
#                                        "Quillmate Auto Start-Up" setting then decides
# <prefix>/lib/quillmate/install-record keeps the folder it belongs to, every file the
# install wrote with its BLAKE2b hash, and the folders it made; installed-files lists the
# same files. scripts/uninstall.sh removes exactly those, while they are unchanged.
#   scripts/install.sh [--prefix DIR] [--stage DIR]
#     --prefix DIR  where to install (default ~/.local)
#     --stage DIR   install this already built program folder instead of building one
# Everything is checked before anything is changed: a file in one of the install's
# places that no install of this folder wrote stops it, naming the file. A link there
# is replaced, never written through.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
source "$scripts/install-paths.sh"

prefix="$HOME/.local"
stage=""
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix=${2:?--prefix needs a folder}; shift 2 ;;
    --stage) stage=${2:?--stage needs a folder}; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "install.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -z "$stage" ] || stage=$(cd "$stage" && pwd)
installation_paths "$prefix"
cd "$scripts/.."

if [ -z "$stage" ]; then
  ./scripts/install-deps.sh
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF >/dev/null
  cmake --build build/release -j "$(nproc)"
  stage=$PWD/build/release/stage
fi

# --- Checks; nothing is changed before they all pass. ---------------------------------
problems=()
for needed in quillmate images map-data fonts; do
  [ -e "$stage/$needed" ] || { echo "install.sh: $stage has no $needed" >&2; exit 1; }
done
case "$folder$applications$autostart" in
  *$'\n'*) echo "install.sh: the install's folders may not hold a line break: $folder" >&2; exit 1 ;;
esac
# The stage's files and folders, relative to it.
stage_files=()
stage_folders=()
while IFS= read -r -d '' f; do
  f=${f#./}
  if [ -d "$stage/$f" ] && [ ! -L "$stage/$f" ]; then
    stage_folders+=("$f")
  elif [ -f "$stage/$f" ] && [ ! -L "$stage/$f" ]; then
    stage_files+=("$f")
  else
    echo "install.sh: $stage/$f is not a regular file" >&2
    exit 1
  fi
done < <(cd "$stage" && find ./quillmate ./images ./fonts ./map-data -print0 | sort -z)
for f in "${stage_files[@]}"; do
  case "$f" in *$'\n'*) echo "install.sh: a staged name holds a line break: $f" >&2; exit 1 ;; esac
done

# What an earlier install of this folder wrote.
own_paths=()
declare -A own_known=() own_hashes=() own_listed=() own_required=() hash_of=()
made_folders=()
if [ -d "$folder" ] && { [ -f "$record" ] || [ -f "$manifest" ]; }; then
  if ! read_installation; then
    echo "install.sh: stopped before changing anything: $foreign_reason." >&2
    echo "install.sh: install elsewhere, or remove $folder yourself." >&2
    exit 1
  fi
fi

work=$(mktemp -d)
placing=""
trap 'rm -rf -- "$work"; [ -z "$placing" ] || rm -f -- "$placing"' EXIT
launcher_text "$folder" >"$work/launcher"
entry_text "$folder" "$launcher" >"$work/desktop-entry"
entry_text "$folder" "$launcher" autostart >"$work/autostart-entry"

# Every file the install writes: its place, where its content comes from, its mode.
targets=() sources=() modes=()
for f in "${stage_files[@]}"; do
  targets+=("$folder/$f")
  sources+=("$stage/$f")
  if [ -x "$stage/$f" ]; then modes+=(755); else modes+=(644); fi
done
targets+=("$launcher" "$applications/quillmate.desktop" "$autostart/quillmate.desktop")
sources+=("$work/launcher" "$work/desktop-entry" "$work/autostart-entry")
modes+=(755 644 644)

# The program's own folders are folders, not links: what is written there stays in this
# installation (a map-data/ linked to a synced folder would get the shipped dictionaries).
linked=()
for f in "" "${stage_folders[@]}"; do
  d="$folder${f:+/$f}"
  if [ -n "$f" ] && [ -L "$d" ]; then
    problems+=("$d is a link (to $(readlink -- "$d")); the install writes its own files there, so it must be a folder")
    linked+=("$d")
  elif [ -e "$d" ] && [ ! -d "$d" ]; then
    problems+=("$d is not a folder")
  fi
done

# The folders to make, outermost first, and that each can be written in.
to_make=()
declare -A making=()
need_folder() {
  local d=$1 chain=()
  while [ ! -e "$d" ] && [ ! -L "$d" ]; do
    chain=("$d" "${chain[@]}")
    d=${d%/*}
    [ -n "$d" ] || d=/
  done
  if [ ! -d "$d" ]; then
    problems+=("$d is not a folder")
  elif [ ! -w "$d" ] || [ ! -x "$d" ]; then
    problems+=("$d cannot be written in (owned by $(stat -c %U -- "$d"))")
  fi
  for d in "${chain[@]}"; do
    [ -n "${making[$d]+set}" ] || { making[$d]=1; to_make+=("$d"); }
  done
}
need_folder "$folder"
for f in "${stage_folders[@]}"; do need_folder "$folder/$f"; done
need_folder "${launcher%/*}"
need_folder "$applications"
need_folder "$autostart"

# Each place: free, a link (replaced), the earlier install's own file (replaced), or a
# file no install of this folder wrote, which is someone's own and stops the install.
replaced_links=()
declare -A target_set=()
existing=()
for t in "${targets[@]}"; do [ -L "$t" ] || [ ! -f "$t" ] || existing+=("$t"); done
hash_files "${existing[@]}"
for t in "${targets[@]}"; do
  target_set[$t]=1
  for d in "${linked[@]}"; do
    case "$t" in "$d"/*) continue 2 ;; esac
  done
  if [ -L "$t" ]; then
    replaced_links+=("$t (it pointed to $(readlink -- "$t"))")
  elif [ -e "$t" ]; then
    status=0
    check_own "$t" || status=$?
    if [ -d "$t" ]; then
      problems+=("$t is a folder")
    elif [ $status -ne 0 ]; then
      problems+=("$t is not a file that an install of $folder wrote; move it away if it is yours")
    fi
  fi
done
if [ ${#problems[@]} -gt 0 ]; then
  for p in "${problems[@]}"; do echo "install.sh: $p" >&2; done
  echo "install.sh: stopped before changing anything." >&2
  exit 1
fi

# --- Changes. ------------------------------------------------------------------------
# The modes are set explicitly, whatever the caller's umask: a shared prefix is for
# every user.
umask 022
for d in "${to_make[@]}"; do mkdir -m 755 -- "$d"; done
chmod 755 -- "$folder"
for f in "${stage_folders[@]}"; do chmod 755 -- "$folder/$f"; done

# Adds the record line of a file to the named array: in the program folder relative to
# it, elsewhere absolute.
record_line() {
  local -n lines=$1
  case "$2" in
    "$folder"/*) lines+=("folder-file=$3 ${2#"$folder"/}") ;;
    *) lines+=("file=$3 $2") ;;
  esac
}
# The record written in one step (a new file renamed over the old).
write_record() {
  local tmp
  tmp=$(mktemp -- "$folder/.install-record-XXXXXX")
  placing=$tmp
  cat >"$tmp"
  chmod 644 -- "$tmp"
  mv -fT -- "$tmp" "$record"
  placing=""
}
new_hashes=()
hash_files "${sources[@]}"
for s in "${sources[@]}"; do new_hashes+=("${hash_of[$s]:-$(file_hash "$s")}"); done
kept_made=()
for d in "${made_folders[@]}"; do [ ! -d "$d" ] || kept_made+=("$d"); done
for d in "${to_make[@]}"; do kept_made+=("$d"); done

# Before any file is written, the record names both the earlier install's files and
# this one's, so that an install cut short is still removed whole by the uninstall.
record_head=("# Written by scripts/install.sh; scripts/uninstall.sh reads it."
  "folder=$(realpath -e -- "$folder")")
for d in "${kept_made[@]}"; do record_head+=("made-folder=$d"); done
record_new=()
for i in "${!targets[@]}"; do record_line record_new "${targets[$i]}" "${new_hashes[$i]}"; done
record_earlier=()
for p in "${own_paths[@]}"; do
  [ "$p" != "$record" ] && [ "$p" != "$manifest" ] || continue
  check_own "$p" || continue
  record_line record_earlier "$p" "${hash_of[$p]:-$(file_hash "$p")}"
done
write_record < <(printf '%s\n' "${record_head[@]}" pending "${record_earlier[@]}" "${record_new[@]}" end)

# The shipped dictionaries get the oldest write times there are, in the order the build
# wrote them: the loader reads the most recently written file last and lets it win, so
# every dictionary of the user's stays after them, through any reinstall or upgrade.
declare -A map_time=()
n=0
while IFS= read -r line; do
  n=$((n + 1))
  map_time[$folder/${line#* }]=$n
done < <(for f in "${stage_files[@]}"; do
  case "$f" in map-data/*) printf '%s %s\n' "$(stat -c %.9Y -- "$stage/$f")" "$f" ;; esac
done | sort -n -k1,1 -s)

# Each file is written beside its place and renamed over it: a link there is replaced,
# never written through, and the place never holds half a file.
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  placing=$(mktemp -- "${t%/*}/.quillmate-XXXXXX")
  install -m "${modes[$i]}" -- "${sources[$i]}" "$placing"
  [ -z "${map_time[$t]:-}" ] || touch -m -d "@${map_time[$t]}" -- "$placing"
  mv -fT -- "$placing" "$t"
  placing=""
done

# What the earlier install wrote and this one does not (an entry in a folder the XDG
# variables no longer name, a dictionary no longer shipped) goes, if it is unchanged.
kept=()
for p in "${own_paths[@]}"; do
  [ -z "${target_set[$p]+set}" ] && [ "$p" != "$record" ] && [ "$p" != "$manifest" ] || continue
  status=0
  check_own "$p" || status=$?
  case $status in
    0) rm -f -- "$p" ;;
    2) [ -z "${own_required[$p]:-}" ] || kept+=("$p") ;;
  esac
done

write_record < <(printf '%s\n' "${record_head[@]}" "${record_new[@]}" end)
placing=$(mktemp -- "$folder/.installed-files-XXXXXX")
printf '%s\n' "${targets[@]}" "$record" "$manifest" >"$placing"
chmod 644 -- "$placing"
mv -fT -- "$placing" "$manifest"
placing=""

echo "Quillmate installed in $folder"
echo "  launcher:      $launcher"
echo "  desktop entry: $applications/quillmate.desktop"
echo "  autostart:     $autostart/quillmate.desktop"
for l in "${replaced_links[@]}"; do echo "  replaced the link $l"; done
for k in "${kept[@]}"; do echo "  kept $k: the earlier install wrote it, but it has changed since"; done
case ":$PATH:" in
  *":${launcher%/*}:"*) ;;
  *) echo "  note: ${launcher%/*} is not on PATH; add it, or start $launcher" ;;
esac
# Whether a folder is one of a search path's (the XDG *_DIRS form), compared resolved.
searched() {
  local wanted dir
  wanted=$(realpath -m -- "$1")
  IFS=: read -r -a dirs <<<"$2"
  for dir in "${dirs[@]}"; do
    case "$dir" in /*) [ "$(realpath -m -- "$dir")" != "$wanted" ] || return 0 ;; esac
  done
  return 1
}
if ! $per_user; then
  share=${applications%/applications} xdg=${autostart%/autostart}
  searched "$share" "${XDG_DATA_DIRS:-/usr/local/share:/usr/share}" ||
    echo "  note: desktops read menu entries from \$XDG_DATA_DIRS/applications; $share is not one of them, so the desktop entry shows in no menu"
  searched "$xdg" "${XDG_CONFIG_DIRS:-/etc/xdg}" ||
    echo "  note: desktops start at login only the entries in \$XDG_CONFIG_DIRS/autostart (/etc/xdg/autostart) and ~/.config/autostart; $xdg is not one of them, so Quillmate does not start at login from this install"
fi
