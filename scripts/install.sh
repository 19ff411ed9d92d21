#!/usr/bin/env bash
# Builds Quillmate and installs it for the current user:
#   <prefix>/lib/quillmate/              the program beside its images/, fonts/ and map-data/
#   <prefix>/bin/quillmate               the launcher (starts the program from its folder)
#   <prefix>/bin/quillmate-map           the dictionary tool (pack, check, try)
#   <applications>/quillmate.desktop     the desktop entry (menus, launchers)
#   <autostart>/quillmate.desktop        starts it at login with --autostart; the program's
#                                        "Quillmate Auto Start-Up" setting then decides
# <prefix>/lib/quillmate/install-record keeps the folder it belongs to, every file the
# install wrote with its BLAKE2b hash, and the folders it made; installed-files lists the
# same files. scripts/uninstall.sh removes exactly those, while they are unchanged.
#   scripts/install.sh [--prefix DIR] [--stage DIR]
#     --prefix DIR  where to install (default ~/.local)
#     --stage DIR   install this already built program folder (a build's stage/, with the
#                   dictionary tool in the build's tools/quillmate-map/) instead of building
# Everything is checked before anything is changed: a file in one of the install's
# places that no install of this folder wrote stops it, naming the file. A link there
# is replaced, never written through. One install or uninstall runs at a time on a
# program folder; another waits for it.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
source "$scripts/install-paths.sh"

# Whatever fails unforeseen says how far the install got; before the changes, nothing
# was changed, and after, what was written is on the record, for the uninstall. A
# refusal has said why already.
changing=false
doing="reading its arguments"
placing=""
chain_temp=""
finish() {
  local status=$?
  [ -z "$placing" ] || rm -f -- "$placing"
  [ -z "$chain_temp" ] || rm -rf -- "$chain_temp"
  [ $status -ne 0 ] && [ -n "$doing" ] || return 0
  if $changing; then
    echo "install.sh: stopped partway, while $doing. What it wrote is on its record in $folder: install again to finish, or remove it with scripts/uninstall.sh$($per_user || printf ' --prefix %q' "$prefix")." >&2
  else
    echo "install.sh: stopped while $doing; nothing was changed." >&2
  fi
}
trap finish EXIT

prefix=""
stage=""
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix=${2:?--prefix needs a folder}; shift 2 ;;
    --stage) stage=${2:?--stage needs a folder}; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; refuse 0 ;;
    *) echo "install.sh: unknown argument: $1" >&2; refuse 2 ;;
  esac
done
if [ -z "$prefix" ]; then
  problem=$(home_problem)
  if [ -n "$problem" ]; then
    echo "install.sh: $problem; set HOME to your home folder, or name the folder to install in with --prefix DIR. Nothing was changed." >&2
    refuse
  fi
  prefix="$HOME/.local"
fi
if [ -n "$stage" ]; then
  if ! entered=$(cd -- "$stage" 2>/dev/null && pwd); then
    echo "install.sh: the stage $stage is not a folder that can be entered; nothing was changed." >&2
    refuse
  fi
  stage=$entered
fi
installation_paths "$prefix"
cd "$scripts/.."

if [ -z "$stage" ]; then
  doing="building the program"
  ./scripts/install-deps.sh
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF >/dev/null
  cmake --build build/release -j "$(nproc)"
  stage=$PWD/build/release/stage
fi
tool_source="${stage%/*}/tools/quillmate-map/quillmate-map"

doing="checking what is there"
lock_installation install.sh
test_point locked

# --- Checks; nothing is changed before they all pass. ---------------------------------
problems=()
for needed in quillmate images map-data fonts; do
  [ -e "$stage/$needed" ] || { echo "install.sh: $stage has no $needed; nothing was changed." >&2; refuse; }
done
[ -f "$tool_source" ] || { echo "install.sh: the dictionary tool $tool_source is missing; nothing was changed." >&2; refuse; }
# Everything of the stage must be readable, or the install would be short of it.
unreadable_stage=()
while IFS= read -r -d '' f; do unreadable_stage+=("$stage/${f#./}"); done < <(cd "$stage" &&
  find ./quillmate ./images ./fonts ./map-data \( -type d \( ! -readable -o ! -executable \) -print0 -prune \) \
    -o \( ! -type d ! -readable -print0 \) 2>/dev/null)
[ -r "$tool_source" ] || unreadable_stage+=("$tool_source")
if [ ${#unreadable_stage[@]} -gt 0 ]; then
  for f in "${unreadable_stage[@]}"; do echo "install.sh: $f cannot be read by $(id -un)" >&2; done
  echo "install.sh: stopped before changing anything." >&2
  refuse
fi
case "$folder$applications$autostart" in
  *$'\n'*) echo "install.sh: the install's folders may not hold a line break: $folder" >&2; refuse ;;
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
    refuse
  fi
done < <(cd "$stage" && find ./quillmate ./images ./fonts ./map-data -print0 2>/dev/null | sort -z)
if ! wait $!; then
  echo "install.sh: $stage could not be read whole; stopped before changing anything." >&2
  refuse
fi
for f in "${stage_files[@]}"; do
  case "$f" in *$'\n'*) echo "install.sh: a staged name holds a line break: $f" >&2; refuse ;; esac
done

# What an earlier install of this folder wrote.
own_paths=()
declare -A own_known=() own_hashes=() own_listed=() own_required=() hash_of=()
made_folders=()
if [ -d "$folder" ] && { [ -f "$record" ] || [ -f "$manifest" ] || [ ! -r "$folder" ] || [ ! -x "$folder" ]; }; then
  if ! read_installation; then
    echo "install.sh: stopped before changing anything: $foreign_reason." >&2
    if $unreadable; then
      echo "install.sh: install as the user who installed it, or install elsewhere." >&2
    else
      echo "install.sh: install elsewhere, or remove $folder yourself." >&2
    fi
    refuse
  fi
fi

# Every file the install writes: its place, where its content comes from (a file, or
# the text it is made of), its mode.
targets=() sources=() texts=() modes=()
for f in "${stage_files[@]}"; do
  targets+=("$folder/$f")
  sources+=("$stage/$f")
  texts+=("")
  if [ -x "$stage/$f" ]; then modes+=(755); else modes+=(644); fi
done
targets+=("$folder/quillmate-map")
sources+=("$tool_source")
texts+=("")
modes+=(755)
# A text as it is written, its last line break kept.
add_text() {
  local text
  text=$("${@:3}"; echo .)
  targets+=("$1")
  sources+=("")
  texts+=("${text%.}")
  modes+=("$2")
}
add_text "$launcher" 755 launcher_text "$folder"
add_text "$map_tool" 755 map_tool_text "$folder"
add_text "$applications/quillmate.desktop" 644 entry_text "$folder" "$launcher"
add_text "$autostart/quillmate.desktop" 644 entry_text "$folder" "$launcher" autostart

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
  refuse
fi

# What the record says, all known before anything is changed.
# Adds the record line of a file to the named array: in the program folder relative to
# it, elsewhere absolute.
record_line() {
  local -n lines=$1
  case "$2" in
    "$folder"/*) lines+=("folder-file=$3 ${2#"$folder"/}") ;;
    *) lines+=("file=$3 $2") ;;
  esac
}
files=()
for s in "${sources[@]}"; do [ -z "$s" ] || files+=("$s"); done
hash_files "${files[@]}"
new_hashes=()
for i in "${!targets[@]}"; do
  if [ -n "${sources[$i]}" ]; then
    new_hashes+=("${hash_of[${sources[$i]}]:-$(file_hash "${sources[$i]}")}")
  else
    new_hashes+=("$(printf '%s' "${texts[$i]}" | text_hash)")
  fi
done
kept_made=()
for d in "${made_folders[@]}"; do [ ! -d "$d" ] || kept_made+=("$d"); done
for d in "${to_make[@]}"; do kept_made+=("$d"); done
# The program folder as the record names it, also while it is still to be made.
physical=$(realpath -e -- "$lock_top")
physical="${physical%/}${folder#"${lock_top%/}"}"
record_head=("# Written by scripts/install.sh; scripts/uninstall.sh reads it." "folder=$physical")
for d in "${kept_made[@]}"; do record_head+=("made-folder=$d"); done
record_new=()
for i in "${!targets[@]}"; do record_line record_new "${targets[$i]}" "${new_hashes[$i]}"; done
record_earlier=()
for p in "${own_paths[@]}"; do
  [ "$p" != "$record" ] && [ "$p" != "$manifest" ] || continue
  check_own "$p" || continue
  record_line record_earlier "$p" "${hash_of[$p]:-$(file_hash "$p")}"
done
# The missing folders on the way to the program folder, made in a temporary folder and
# renamed into place with the record in them; the other missing folders.
chain=() others=()
for d in "${to_make[@]}"; do
  case "$folder/" in "$d"/*) chain+=("$d") ;; *) others+=("$d") ;; esac
done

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

# --- Changes. ------------------------------------------------------------------------
# Nothing is made before its name is on the record, or under a temporary name that the
# uninstall (and the next install) look for: an install cut short at any moment leaves
# nothing that the uninstall does not remove.
# What an earlier install cut short left.
doing="removing what an earlier install cut short left"
remove_chains "$lock_top" >/dev/null
declare -A cleaned=()
for t in "${targets[@]}" "${own_paths[@]}"; do
  d=${t%/*}
  [ -z "${cleaned[$d]+set}" ] || continue
  cleaned[$d]=1
  [ ! -d "$d" ] || remove_leftovers "$d" >/dev/null
done

# The modes are set explicitly, whatever the caller's umask: a shared prefix is for
# every user.
umask 022
# The record written in one step (a new file renamed over the old).
write_record() {
  local tmp
  tmp=$(mktemp -- "$folder/.install-record-XXXXXX")
  placing=$tmp
  test_point "$1"
  cat >"$tmp"
  chmod 644 -- "$tmp"
  mv -fT -- "$tmp" "$record"
  placing=""
}
# Before any file is written, the record names both the earlier install's files and
# this one's, so that an install cut short is still removed whole by the uninstall.
pending_record() {
  printf '%s\n' "${record_head[@]}" pending "${record_earlier[@]}" "${record_new[@]}" end
}
doing="writing the record"
if [ ${#chain[@]} -gt 0 ]; then
  chain_temp=$(mktemp -d -- "${lock_top%/}/${chain_pattern}XXXXXX")
  test_point chain-temp
  chmod 755 -- "$chain_temp"
  for d in "${chain[@]:1}"; do mkdir -m 755 -- "$chain_temp${d#"${chain[0]}"}"; done
  pending_record >"$chain_temp${record#"${chain[0]}"}"
  test_point chain
  mv -T -- "$chain_temp" "${chain[0]}"
  chain_temp=""
  changing=true
else
  changing=true
  write_record pending-temp < <(pending_record)
fi
test_point pending
doing="making the folders"
for d in "${others[@]}"; do mkdir -m 755 -- "$d"; done
chmod 755 -- "$folder"
for f in "${stage_folders[@]}"; do chmod 755 -- "$folder/$f"; done
test_point folders

# Each file is written beside its place and renamed over it: a link there is replaced,
# never written through, and the place never holds half a file.
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  doing="writing $t"
  placing=$(mktemp -- "${t%/*}/.quillmate-XXXXXX")
  if [ -n "${sources[$i]}" ]; then
    install -m "${modes[$i]}" -- "${sources[$i]}" "$placing"
  else
    printf '%s' "${texts[$i]}" >"$placing"
    chmod "${modes[$i]}" -- "$placing"
  fi
  [ -z "${map_time[$t]:-}" ] || touch -m -d "@${map_time[$t]}" -- "$placing"
  test_point "file-$i"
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
    0) doing="removing $p"; rm -f -- "$p" ;;
    2) [ -z "${own_required[$p]:-}" ] || kept+=("$p") ;;
  esac
done

doing="writing the record"
write_record record-temp < <(printf '%s\n' "${record_head[@]}" "${record_new[@]}" end)
doing="writing the list"
placing=$(mktemp -- "$folder/.installed-files-XXXXXX")
test_point list-temp
printf '%s\n' "${targets[@]}" "$record" "$manifest" >"$placing"
chmod 644 -- "$placing"
mv -fT -- "$placing" "$manifest"
placing=""
changing=false

echo "Quillmate installed in $folder"
echo "  launcher:      $launcher"
echo "  quillmate-map: $map_tool"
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
