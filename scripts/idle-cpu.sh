#!/usr/bin/env bash
# Measures the CPU time an idle Quillmate uses: starts the built program from its folder
# under a private Xvfb with a throw-away data folder, lets it settle, then sums the CPU
# time of all its threads over 30 seconds. A measurement, not a test. (bench/program_bench
# measures the same with a window manager, a tray and a notification daemon, per thread.)
#   scripts/idle-cpu.sh [path/to/quillmate]
set -euo pipefail
program=$(realpath "${1:-build/release/stage/quillmate}")
seconds=${SECONDS_IDLE:-30}
data=$(mktemp -d)
Xvfb -displayfd 3 -nolisten tcp -noreset 3>"$data/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$data"' EXIT
for _ in $(seq 100); do [ -s "$data/display" ] && break; sleep 0.05; done
display=:$(cat "$data/display")
(cd "$(dirname "$program")" && DISPLAY=$display APPDATA=$data exec "$program") &
pid=$!
sleep 2
cpu_ns() {
  local sum=0 run _rest
  for f in /proc/$pid/task/*/schedstat; do read -r run _rest <"$f"; sum=$((sum + run)); done
  echo "$sum"
}
before=$(cpu_ns)
sleep "$seconds"
after=$(cpu_ns)
threads=$(ls /proc/$pid/task | wc -l)
kill $pid
used_us=$(((after - before) / 1000))
echo "idle for ${seconds} s: ${used_us} us of CPU (${threads} threads)"
awk -v us="$used_us" -v s="$seconds" 'BEGIN { printf "= %.5f%% of one core\n", us / (s * 1e6) * 100 }'
