# Sourced by install.sh and uninstall.sh, so both agree on what an installation is:
#   home_problem                why HOME cannot be the home folder (empty when it can)
#   installation_paths PREFIX   sets prefix (as written down), per_user, folder, manifest,
#                               record, launcher, map_tool, applications, autostart
#   lock_installation SCRIPT    holds the program folder for this run alone
#   launcher_text, entry_text   what the install writes into the launcher and the entries
#   read_installation           what an earlier install of this folder wrote (own_paths, ...)
#   check_own PATH              whether PATH is still the very file the install wrote

# A signal that ends a run ends it through the script's EXIT handler, with the signal's exit code.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Ends a run that has already said why it stops: its EXIT handler adds nothing.
refuse() {
  doing=""
  exit "${1:-1}"
}

# A path spelled plainly: made absolute, with "//", "/./", ".." and a trailing "/" folded
# away as text. Links are not resolved.
plain_path() {
  realpath -ms -- "$1"
}

# An XDG base folder: its value when that is absolute, else the default (the XDG rules
# say a relative value is to be ignored).
xdg_folder() {
  case "$1" in
    /*) plain_path "$1" ;;
    *) printf '%s' "$2" ;;
  esac
}

# Why HOME cannot be taken as the home folder: it must be an absolute path to a folder,
# and not "/" (whose "~/.local" would be the system's /.local).
home_problem() {
  if [ -z "${HOME+set}" ]; then
    echo "HOME is not set"
  elif [ -z "$HOME" ]; then
    echo "HOME is empty"
  elif [ "${HOME#/}" = "$HOME" ]; then
    echo "HOME ($HOME) is not an absolute path"
  elif [ "$(plain_path "$HOME")" = / ]; then
    echo "HOME is /, which is no one's home folder"
  elif [ ! -d "$HOME" ]; then
    echo "HOME ($HOME) is not a folder"
  fi
}

# With a HOME that home_problem refuses, only an explicit prefix works, and it is not
# taken for the per-user one.
installation_paths() {
  local home=""
  [ -n "$(home_problem)" ] || home=$(plain_path "$HOME")
  prefix=$(plain_path "$1")
  # The per-user prefix however it is spelled: "~/.local" through a link, or with a home
  # written "/home/me/" or "/home//me", is the same folder.
  per_user=false
  if [ -n "$home" ] && [ "$(realpath -m -- "$prefix")" = "$(realpath -m -- "$home/.local")" ]; then
    per_user=true
    prefix="$home/.local"
  fi
  local base=${prefix%/}  # "/" joins as ""
  folder="$base/lib/quillmate"
  manifest="$folder/installed-files"
  # What the install wrote, with each file's BLAKE2b hash, and the folder it belongs to.
  record="$folder/install-record"
  launcher="$base/bin/quillmate"
  # The dictionary tool, started through its own launcher beside the program's.
  map_tool="$base/bin/quillmate-map"
  # The desktop files go where the desktop looks for them: the user's own folders for the
  # per-user prefix, the prefix's share/ and etc/xdg/ otherwise.
  if $per_user; then
    applications="$(xdg_folder "${XDG_DATA_HOME:-}" "$home/.local/share")/applications"
    autostart="$(xdg_folder "${XDG_CONFIG_HOME:-}" "$home/.config")/autostart"
  else
    applications="$base/share/applications"
    autostart="$base/etc/xdg/autostart"
  fi
}

# The launcher for a program folder: the folder in single quotes for sh, each ' in it
# written as '\''.
launcher_text() {
  local quoted="'${1//\'/\'\\\'\'}'"
  cat <<LAUNCHER
#!/bin/sh
# Quillmate reads its pictures, fonts and dictionaries relative to its own folder.
cd $quoted || exit 1
exec ./quillmate "\$@"
LAUNCHER
}

# The launcher of the dictionary tool in a program folder: it runs where it is started,
# as its folder arguments are relative to there.
map_tool_text() {
  local quoted="'${1//\'/\'\\\'\'}/quillmate-map'"
  cat <<LAUNCHER
#!/bin/sh
# Quillmate's dictionary tool (pack, check, try).
exec $quoted "\$@"
LAUNCHER
}

# A value of a desktop entry: the string escape of a backslash (\\).
entry_value() {
  printf '%s' "${1//\\/\\\\}"
}

# A desktop entry for FOLDER started by LAUNCHER; a third argument "autostart" makes the
# autostart entry. The launcher is the Exec program: in double quotes with " ` $ and \
# escaped by a backslash, and % doubled, then written as a value.
entry_text() {
  local program=${2//\\/\\\\} c arguments=""
  for c in '"' '`' '$'; do program=${program//"$c"/\\$c}; done
  program="\"${program//%/%%}\""
  [ "${3:-}" != autostart ] || arguments=" --autostart"
  cat <<ENTRY
[Desktop Entry]
Type=Application
Name=Quillmate
GenericName=Shorthand expander
Comment=Expands shorthand as you type
Exec=$(entry_value "$program")$arguments
Icon=$(entry_value "$1/images/logo.png")
Terminal=false
Categories=Utility;
ENTRY
  [ "${3:-}" != autostart ] || printf 'X-GNOME-Autostart-enabled=true\n'
}

# The BLAKE2b hash of a file's content, read through standard input so that no name is
# escaped in the output.
file_hash() {
  local line
  line=$(b2sum <"$1") || return 1
  printf '%s' "${line%% *}"
}
text_hash() {
  local line
  line=$(b2sum) || return 1
  printf '%s' "${line%% *}"
}

# Hashes many files with one b2sum, into hash_of[path]; a file it cannot read is left out
# and hashed on its own when asked for.
hash_files() {
  local entry
  [ $# -gt 0 ] || return 0
  while IFS= read -r -d '' entry; do
    hash_of[${entry#*  }]=${entry%%  *}
  done < <(b2sum -z -- "$@" 2>/dev/null || true)
}

# Whether a path is written plainly: absolute, no empty, "." or ".." part, no trailing "/".
plain_spelling() {
  case "$1" in
    /*) ;;
    *) return 1 ;;
  esac
  case "$1/" in
    *//* | */./* | */../*) return 1 ;;
  esac
}

# Where outside the program folder an install writes: only the launcher and the entries.
outside_shape() {
  case "$1" in
    */bin/quillmate | */bin/quillmate-map | */applications/quillmate.desktop | */autostart/quillmate.desktop)
      plain_spelling "$1" ;;
    *) return 1 ;;
  esac
}

# Adds a path that the earlier install wrote. With a hash, the file counts as the
# install's only while its content has that hash; "listed" (an install from before the
# hashes) counts it by its place. "required" paths are reported when not found.
own_add() {
  local path=$1 hash=$2 required=$3
  if [ -z "${own_known[$path]+set}" ]; then
    own_known[$path]=1
    own_paths+=("$path")
  fi
  if [ "$hash" = listed ]; then
    own_listed[$path]=1
  else
    own_hashes[$path]="${own_hashes[$path]:-} $hash"
  fi
  [ "$required" != required ] || own_required[$path]=1
}

# Reads the record and the list of the installation in $folder. Sets own_paths (and
# own_hashes, own_listed, own_required), made_folders (the folders the install made),
# foreign_lines (the lines of the list that are not the install's). Fails with a
# message in foreign_reason when the record or the list was written for another folder
# (a copied or moved installation), and with unreadable set when it cannot be read
# (it is then not known what the installation holds).
read_installation() {
  declare -gA own_known=() own_hashes=() own_listed=() own_required=() hash_of=() users_maps=()
  own_paths=()
  made_folders=()
  foreign_lines=()
  foreign_reason=""
  unreadable=false
  local physical recorded_folder="" complete=false line rel hash path written=required
  local old_launcher="" old_desktop="" old_autostart="" old_maps=() record_lines=() listed=()
  unreadable_file=$folder
  if [ ! -r "$folder" ] || [ ! -x "$folder" ] || ! physical=$(realpath -e -- "$folder" 2>/dev/null) ||
    ! read_lines record_lines "$record" ||
    ! read_lines listed "$manifest"; then
    unreadable=true
    foreign_reason="$unreadable_file cannot be read by $(id -un), so what the installation holds is not known"
    return 1
  fi
  if [ -f "$record" ]; then
    for line in "${record_lines[@]}"; do
      case "$line" in
        folder=*) recorded_folder=${line#folder=} ;;
        # Written before the files by an install that did not finish: some may be missing.
        pending) written=optional ;;
        file=*)
          hash=${line#file=}; path=${hash#* }; hash=${hash%% *}
          ! outside_shape "$path" || own_add "$path" "$hash" "$written" ;;
        folder-file=*)
          hash=${line#folder-file=}; rel=${hash#* }; hash=${hash%% *}
          ! plain_spelling "/$rel" || own_add "$folder/$rel" "$hash" "$written" ;;
        made-folder=/*)
          ! plain_spelling "${line#made-folder=}" || made_folders+=("${line#made-folder=}") ;;
        end) complete=true ;;
        # The record of installs from before the hashes: where the launcher and the
        # entries went, and which dictionaries were shipped.
        launcher=*) old_launcher=${line#*=} ;;
        desktop-entry=*) old_desktop=${line#*=} ;;
        autostart-entry=*) old_autostart=${line#*=} ;;
        map-data=?*) old_maps+=("${line#map-data=}") ;;
      esac
    done
    if [ -n "$recorded_folder" ] && [ "$recorded_folder" != "$physical" ]; then
      foreign_reason="$record was written by the install in $recorded_folder, not by one in this folder (a copied or moved installation?), and $recorded_folder is $([ -d "$recorded_folder" ] && echo "another folder" || echo "not found")"
      return 1
    fi
  fi

  # The list names every file the install wrote, itself last. Installs from before the
  # record listed every file in the program folder, the user's too.
  local self="" listed_folder="$folder"
  for line in "${listed[@]}"; do
    case "$line" in */lib/quillmate/installed-files) self=$line ;; esac
  done
  if [ -n "$self" ]; then
    listed_folder=${self%/installed-files}
    if [ "$(realpath -e -- "$listed_folder" 2>/dev/null)" != "$physical" ]; then
      foreign_reason="$manifest lists the files of the install in $listed_folder, not of one in this folder (a copied or moved installation?), and $listed_folder is $([ -d "$listed_folder" ] && echo "another folder" || echo "not found")"
      return 1
    fi
  fi

  if ! $complete; then
    # No record, or one cut short: each field it lacks is taken from the list and from
    # where the install puts its files. Outside the program folder a file counts only
    # when it is exactly what the install writes.
    local listed_launcher="${listed_folder%/lib/quillmate}/bin/quillmate" launcher_hash desktop_hash autostart_hash
    local tool_hash
    launcher_hash=$(launcher_text "$listed_folder" | text_hash)
    tool_hash=$(map_tool_text "$listed_folder" | text_hash)
    desktop_hash=$(entry_text "$listed_folder" "$listed_launcher" | text_hash)
    autostart_hash=$(entry_text "$listed_folder" "$listed_launcher" autostart | text_hash)
    ! outside_shape "$old_launcher" || own_add "$old_launcher" "$launcher_hash" required
    ! outside_shape "$old_desktop" || own_add "$old_desktop" "$desktop_hash" required
    ! outside_shape "$old_autostart" || own_add "$old_autostart" "$autostart_hash" required
    own_add "$launcher" "$launcher_hash" optional
    own_add "$map_tool" "$tool_hash" optional
    own_add "$applications/quillmate.desktop" "$desktop_hash" optional
    own_add "$autostart/quillmate.desktop" "$autostart_hash" optional
    # The dictionaries the builds of that time shipped.
    old_maps+=(everyday.map misspellings.map)
    for line in "${listed[@]}"; do
      case "$line" in
        */applications/quillmate.desktop) ! outside_shape "$line" || own_add "$line" "$desktop_hash" required ;;
        */autostart/quillmate.desktop) ! outside_shape "$line" || own_add "$line" "$autostart_hash" required ;;
        */bin/quillmate) ! outside_shape "$line" || own_add "$line" "$launcher_hash" required ;;
        */bin/quillmate-map) ! outside_shape "$line" || own_add "$line" "$tool_hash" required ;;
        "$listed_folder"/*)
          rel=${line#"$listed_folder"/}
          plain_spelling "/$rel" || continue
          case "$rel" in
            # Listed only because the earlier install listed every file: the user's.
            map-data/*) one_of "${rel#map-data/}" "${old_maps[@]}" || { users_maps[$folder/$rel]=1; continue; } ;;
          esac
          own_add "$folder/$rel" listed required ;;
      esac
    done
  fi
  # The list and the record themselves.
  own_add "$manifest" listed optional
  own_add "$record" listed optional
  for line in "${listed[@]}"; do
    [ -n "$line" ] || continue
    case "$line" in "$listed_folder"/*) path="$folder/${line#"$listed_folder"/}" ;; *) path=$line ;; esac
    [ -n "${own_known[$path]+set}" ] || [ -n "${users_maps[$path]+set}" ] || foreign_lines+=("$line")
  done
}

# Reads the lines of FILE, when there is one, into the named array; fails naming the
# file in unreadable_file when it is there but cannot be read whole.
read_lines() {
  local -n into=$1
  into=()
  [ -f "$2" ] || return 0
  if ! { mapfile -t into <"$2"; } 2>/dev/null; then
    unreadable_file=$2
    return 1
  fi
}

# Whether the first argument is one of the others.
one_of() {
  local wanted=$1 item
  shift
  for item; do
    [ "$wanted" = "$item" ] && return 0
  done
  return 1
}

# Whether PATH is still the file the install wrote: 0 yes; 1 nothing there; 2 something
# else there (a link, a folder, other content); 3 its folder in the program folder is now
# a link. The path is taken as written, never
# resolved anew, and a link is never the install's (it writes none).
check_own() {
  local path=$1 hash part
  [ -L "$path" ] && return 2
  # Inside the program folder nothing is reached through a link (a map-data/ linked to a
  # synced folder is the user's, and so is what it holds).
  case "$path" in
    "$folder"/*/*)
      part=${path%/*}
      while [ "$part" != "$folder" ]; do
        [ ! -L "$part" ] || return 3
        part=${part%/*}
      done ;;
  esac
  [ -e "$path" ] || return 1
  [ -f "$path" ] || return 2
  if [ -n "${own_hashes[$path]:-}" ]; then
    hash=${hash_of[$path]:-}
    [ -n "$hash" ] || hash=$(file_hash "$path") || return 2
    hash_of[$path]=$hash
    case "${own_hashes[$path]} " in *" $hash "*) return 0 ;; esac
    return 2
  fi
  [ -n "${own_listed[$path]:-}" ] && return 0
  return 2
}

# One install or uninstall at a time on a program folder. What is locked (flock) is the
# folder itself or, while it does not exist yet, the deepest folder above it that does:
# an install makes the missing ones only while it holds that. Every folder above is
# held shared, so that a run arriving after such folders were made (and locking the
# deepest of them) still waits for the run that made them. Nothing is written for the
# lock, so nothing of it is left behind, and it ends with the run, however that ends.
# Sets lock_top: the folder held exclusively.
lock_installation() {
  local script=$1 d path fd rest said=false
  lock_fds=()
  while :; do
    d=$folder
    while [ ! -d "$d" ]; do d=${d%/*}; [ -n "$d" ] || d=/; done
    # The folders above, outermost first: each held shared where it can be opened (a
    # folder the install makes can always be).
    path="" rest=${d#/}
    while [ -n "$rest" ]; do
      if { exec {fd}<"${path:-/}"; } 2>/dev/null; then
        lock_fds+=("$fd")
        flock -s -n "$fd" || { lock_wait "$script"; flock -s "$fd"; }
      fi
      path="$path/${rest%%/*}"
      [ "${rest#*/}" != "$rest" ] && rest=${rest#*/} || rest=""
    done
    if ! { exec {fd}<"$d"; } 2>/dev/null; then
      echo "$script: cannot take the lock of $folder: $d cannot be read by $(id -un); nothing was changed." >&2
      refuse
    fi
    lock_fds+=("$fd")
    flock -x -n "$fd" || { lock_wait "$script"; flock -x "$fd"; }
    # Still the folder it was, and still the deepest there is: else another run made or
    # removed folders meanwhile, and the lock is taken anew.
    path=$folder
    while [ ! -d "$path" ]; do path=${path%/*}; [ -n "$path" ] || path=/; done
    if [ "$path" = "$d" ] && [ "$(stat -L -c %d:%i -- "/dev/fd/$fd")" = "$(stat -c %d:%i -- "$d")" ]; then
      lock_top=$d
      return 0
    fi
    for fd in "${lock_fds[@]}"; do exec {fd}<&-; done
    lock_fds=()
  done
}
lock_wait() {
  $said || echo "$1: another install or uninstall of $folder is running; waiting for it to end" >&2
  said=true
}

# The temporary folders an install makes the program folder's missing folders in, with
# its record, before it renames them into place (in the deepest folder that exists).
chain_pattern=.quillmate-install-
# Temporary files beside the places an install writes, and the record's and list's.
temp_patterns=(".quillmate-??????" ".install-record-??????" ".installed-files-??????")

# Removes the files an install cut short left in FOLDER under the temporary names (only
# regular files); prints what it removed.
remove_leftovers() {
  local dir=$1 f pattern
  for pattern in "${temp_patterns[@]}"; do
    for f in "$dir"/$pattern; do
      [ -f "$f" ] && [ ! -L "$f" ] || continue
      rm -f -- "$f" && printf '%s\n' "$f"
    done
  done
}
# Removes the temporary folders an install cut short left in FOLDER (only its record
# and empty folders in them); prints what it removed.
remove_chains() {
  local f
  for f in "${1%/}/$chain_pattern"??????; do
    [ -d "$f" ] && [ ! -L "$f" ] || continue
    find "$f" -depth \( -type f -name install-record -delete \) -o \( -type d -empty -delete \)
    [ -e "$f" ] || printf '%s\n' "$f"
  done
}

# For the tests of runs cut short or held at a given moment: with
# QM_INSTALL_TEST_SIGNAL="POINT SIGNAL" the script sends itself SIGNAL (KILL, STOP) at
# POINT. Unset, as for every user, it does nothing.
test_point() {
  case "${QM_INSTALL_TEST_SIGNAL:-}" in "$1 "*) kill -s "${QM_INSTALL_TEST_SIGNAL##* }" $$ ;; esac
}
