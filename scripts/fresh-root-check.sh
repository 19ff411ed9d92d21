#!/usr/bin/env bash
# Runs the README's two commands as a new user would on a machine that has never seen
# the project: a fresh Debian 12 root (debootstrap minbase) with only git,
# ca-certificates and sudo added, a clone of this checkout's HEAD with the shared
# folder beside it, and a user with sudo rights.
#   1. ./scripts/run.sh on a display of this machine (Xvfb with trayer as the tray host):
#      passes once the tray icon is embedded in trayer; the program is then stopped.
#   2. ./scripts/test.sh: the whole normal suite, once.
# Needs root on this machine (debootstrap, chroot, mounts) and Xvfb, trayer and
# xwininfo here. Each step's time goes to the log folder (DIR.log/times).
#
#   scripts/fresh-root-check.sh [--root DIR] [--cpus LIST] [--keep] [--only run|test]
#     --root DIR   where the root is built (default /var/tmp/quillmate-fresh-root);
#                  it must not exist yet
#     --cpus LIST  the CPUs the commands in the root may use (taskset list, e.g. 0-3);
#                  nproc in the root then counts only these
#     --keep       keep the root afterwards (it is removed by default)
#     --only STEP  run only the run.sh or only the test.sh step
#     --shared DIR the folder copied beside the clone as ../shared (default: ../shared)
#     --mirror URL the Debian mirror (default: the first one apt's sources here name)
#     --debs DIR   downloaded packages kept between runs (default
#                  /var/cache/quillmate-fresh-root-debs); with this machine's apt cache
#                  it seeds the root's apt cache, so that packages are not fetched again.
#                  apt in the root still chooses and checks every package itself.
#                  --debs none fetches everything.
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
root=/var/tmp/quillmate-fresh-root
cpus=
keep=0
only=
shared=$(cd "$project/.." && pwd)/shared
mirror=
debs=/var/cache/quillmate-fresh-root-debs
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --only) only=$2; shift 2 ;;
    --shared) shared=$2; shift 2 ;;
    --mirror) mirror=$2; shift 2 ;;
    --debs) debs=$2; shift 2 ;;
    *) echo "fresh-root-check: unknown argument: $1" >&2; exit 2 ;;
  esac
done
case "$only" in ''|run|test) ;; *) echo "fresh-root-check: --only takes run or test" >&2; exit 2 ;; esac
[ "$(id -u)" -eq 0 ] || { echo "fresh-root-check: needs root (debootstrap, chroot, mounts)" >&2; exit 2; }
for tool in debootstrap Xvfb trayer xwininfo git; do
  command -v "$tool" >/dev/null || { echo "fresh-root-check: $tool is missing on this machine" >&2; exit 2; }
done
[ -d "$shared" ] || { echo "fresh-root-check: no shared folder at $shared" >&2; exit 2; }
[ ! -e "$root" ] || { echo "fresh-root-check: $root exists; remove it or give another --root" >&2; exit 2; }
root=$(realpath -m "$root")

# The mirror apt uses here: the first URI of the deb822 sources, else of sources.list.
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk '/^URIs:/ && $2 ~ /debian\/?$/ {print $2; exit}')
fi
if [ -z "$mirror" ]; then
  mirror=$(awk '$1 == "deb" && $2 ~ /debian\/?$/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
fi
mirror=${mirror:-http://deb.debian.org/debian}
security_mirror=${mirror%/debian}/debian-security
[ "$security_mirror" != "$mirror/debian-security" ] || security_mirror=http://deb.debian.org/debian-security

logs=$root.log
mkdir -p "$logs"
: >"$logs/times"
user=qm
home=/home/$user

note() { echo "fresh-root-check: $*" | tee -a "$logs/times" >&2; }
step_start=0
begin() { step_start=$(date +%s); note "$1 ($(date -u +%H:%M:%S) UTC)"; }
done_step() { note "  $1 took $(( $(date +%s) - step_start )) s"; }

mounted=()
started=()
cleanup() {
  local pid m
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Whatever still runs inside the root (a bus a program started on its own, say).
  for pid in $(root_processes); do kill "$pid" 2>/dev/null || true; done
  sleep 1
  for pid in $(root_processes); do kill -9 "$pid" 2>/dev/null || true; done
  for (( m = ${#mounted[@]} - 1; m >= 0; m-- )); do
    umount "${mounted[m]}" 2>/dev/null || umount -l "${mounted[m]}" || true
  done
  keep_debs
  if [ "$keep" -eq 0 ] && [ -d "$root" ]; then
    # Never delete through a mount that is still there.
    if grep -q " $root/" /proc/mounts; then
      echo "fresh-root-check: mounts remain under $root; not removing it" >&2
    else
      rm -rf "$root"
    fi
  fi
}
trap cleanup EXIT

# Hard links where they can be (the same file system), copies elsewhere; existing files stay.
link_debs() {  # link_debs FROM TO
  local f
  for f in "$1"/*.deb; do
    [ -f "$f" ] || continue
    [ -e "$2/${f##*/}" ] || ln "$f" "$2/" 2>/dev/null || cp "$f" "$2/"
  done
}

seed_debs() {
  [ "$debs" != none ] || return 0
  link_debs /var/cache/apt/archives "$root/var/cache/apt/archives"
  link_debs "$debs" "$root/var/cache/apt/archives"
}

keep_debs() {
  [ "$debs" != none ] && [ -d "$root/var/cache/apt/archives" ] || return 0
  link_debs "$root/var/cache/apt/archives" "$debs"
}

# Processes whose root is the fresh root, by id.
root_processes() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && echo "${p#/proc/}"
  done
  return 0
}

bind() {  # bind SOURCE TARGET [options]
  mkdir -p "$2"
  mount --bind "$1" "$2"
  mounted+=("$2")
  if [ $# -gt 2 ]; then mount -o "remount,bind,$3" "$2"; fi
}

in_root() {  # runs a command in the root as root
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

as_user() {  # runs a shell command in the root as the user, in a login shell of theirs
  local run=(chroot "$root" /usr/sbin/runuser -l "$user" -c "$1")
  if [ -n "$cpus" ]; then run=(taskset -c "$cpus" "${run[@]}"); fi
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb "${run[@]}"
}

total_start=$(date +%s)
note "root $root, mirror $mirror, project $project at $(git -C "$project" rev-parse --short HEAD)"

begin "debootstrap (minbase + git, ca-certificates, sudo)"
cache_args=()
if [ "$debs" != none ]; then
  mkdir -p "$debs"
  debs=$(realpath "$debs")
  cache_args=(--cache-dir="$debs")
fi
debootstrap --variant=minbase --include=git,ca-certificates,sudo "${cache_args[@]}" bookworm "$root" "$mirror" \
  >"$logs/debootstrap.log" 2>&1 || { tail -n 20 "$logs/debootstrap.log" >&2; exit 1; }
done_step debootstrap

begin "setting up the root"
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security_mirror bookworm-security main
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The root shares this machine's host name (no namespace of its own): sudo resolves it.
hostname >"$root/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 %s\n::1 localhost ip6-localhost ip6-loopback\n' "$(hostname)" >"$root/etc/hosts"
# The machine's certificate store and nothing else: registries this machine reaches
# through its own certificate authorities are reached from the root the same way.
if [ -d /usr/local/share/ca-certificates ]; then
  cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
fi
in_root update-ca-certificates >"$logs/certificates.log" 2>&1
mkdir -p "$root/proc" "$root/sys"
mount -t proc proc "$root/proc"; mounted+=("$root/proc")
bind /dev "$root/dev"
bind /dev/pts "$root/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"; mounted+=("$root/dev/shm")
bind /sys "$root/sys" ro
seed_debs
in_root useradd -m -s /bin/bash "$user"
echo "$user ALL=(ALL) NOPASSWD:ALL" >"$root/etc/sudoers.d/$user"
chmod 440 "$root/etc/sudoers.d/$user"
done_step setup

begin "cloning the project"
git -C "$project" bundle create "$root/tmp/quillmate.bundle" HEAD >"$logs/clone.log" 2>&1
chmod 644 "$root/tmp/quillmate.bundle"
as_user "git clone -q /tmp/quillmate.bundle quillmate" >>"$logs/clone.log" 2>&1
cp -a "$shared" "$root$home/shared"
in_root chown -R "$user:$user" "$home/shared"
rm "$root/tmp/quillmate.bundle"
done_step clone

status=0

check_run() {
  # This machine's display stands for the user's desktop: Xvfb and a tray host. The
  # root reaches it through the X server's abstract socket.
  local fifo display xvfb tray run pid limit=$(( 3 * 3600 )) waited=0
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >"$logs/xvfb.log" 2>&1 &
  xvfb=$!; started+=("$xvfb")
  read -r display <"$fifo" || true
  rm -f "$fifo"
  if [ -z "$display" ]; then
    note "  FAILED: Xvfb did not start; see $logs/xvfb.log"
    status=1
    return
  fi
  display=:$display
  DISPLAY=$display trayer --edge top --align right --widthtype request --height 32 \
    --SetDockType false --transparent false --tint 0xffffff >"$logs/trayer.log" 2>&1 &
  tray=$!; started+=("$tray")
  as_user "cd quillmate && echo \$\$ >/tmp/run.pid && DISPLAY=$display exec ./scripts/run.sh" \
    >"$logs/run.log" 2>&1 &
  run=$!; started+=("$run")
  # Passes once the icon's window has a parent other than the root window (embedded)
  # and a real size.
  local embedded=0 info
  while [ $waited -lt $limit ] && kill -0 "$run" 2>/dev/null; do
    if info=$(DISPLAY=$display xwininfo -name "Quillmate tray icon" -tree 2>/dev/null) &&
      ! grep -q 'Parent window id: .*(the root window)' <<<"$info" &&
      DISPLAY=$display xwininfo -name "Quillmate tray icon" 2>/dev/null |
        awk '/Width:|Height:/ {if ($2 <= 1) bad = 1} END {exit bad}'; then
      embedded=1
      break
    fi
    sleep 1
    waited=$(( waited + 1 ))
  done
  if [ $embedded -eq 1 ]; then
    DISPLAY=$display xwininfo -name "Quillmate tray icon" -tree >"$logs/tray-icon.txt" 2>&1 || true
    DISPLAY=$display import -window root "$logs/run-screen.png" 2>/dev/null || true
    note "  the tray icon is embedded in trayer"
  else
    note "  FAILED: no embedded tray icon (run.sh $(kill -0 "$run" 2>/dev/null && echo still runs || echo ended)); see $logs/run.log"
    tail -n 30 "$logs/run.log" >&2
    status=1
  fi
  pid=$(cat "$root/tmp/run.pid" 2>/dev/null || true)
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  wait "$run" 2>/dev/null || true
  kill "$tray" "$xvfb" 2>/dev/null || true
  wait "$tray" "$xvfb" 2>/dev/null || true
  started=()
}

if [ "$only" != test ]; then
  begin "./scripts/run.sh (install, build, tray icon)"
  check_run
  done_step run.sh
fi

if [ "$only" != run ]; then
  begin "./scripts/test.sh"
  if as_user "cd quillmate && ./scripts/test.sh" >"$logs/test.log" 2>&1; then
    note "  $(grep -E 'tests passed|tests failed' "$logs/test.log" | tail -n 1)"
  else
    note "  FAILED; see $logs/test.log"
    tail -n 40 "$logs/test.log" >&2
    status=1
  fi
  done_step test.sh
fi

note "all steps took $(( $(date +%s) - total_start )) s; logs in $logs"
exit $status
