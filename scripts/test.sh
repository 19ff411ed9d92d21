#!/usr/bin/env bash
# Builds Quillmate and runs every test.
#   scripts/test.sh          normal build (warnings are errors), all tests
#   scripts/test.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer build, all tests
#   scripts/test.sh tsan     ThreadSanitizer build, the concurrency tests
# Each variant builds in its own folder: build/test-<variant>.
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:-normal}
# The applications people type in (LibreOffice, Chromium, a Qt editor) are tested in the normal
# build only: their packages are installed for it, and the other builds leave their tests out.
if [ "$variant" = normal ]; then
  ./scripts/install-deps.sh --apps
else
  ./scripts/install-deps.sh
fi

jobs=$(nproc)
dir=build/test-$variant
args=(-DQM_WERROR=ON -DQM_BUILD_BENCH=OFF)
case "$variant" in
  normal) args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) args+=(-DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=address,undefined) ;;
  tsan) args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=thread) ;;
  *) echo "unknown variant: $variant (normal, asan or tsan)" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" "${args[@]}" >/dev/null
if [ "$variant" = tsan ]; then
  cmake --build "$dir" -j "$jobs" --target concurrency_tests
  ctest_args=(-L concurrency)
else
  cmake --build "$dir" -j "$jobs"
  ctest_args=()
  [ "$variant" = normal ] || ctest_args=(-LE apps)
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
# One allocation lost inside libXext, once per process at worst: see the file.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan-suppressions.txt:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# Half the cores: the window tests each run their own X server, window manager and
# xdotool, and at one test per core they starve each other's timing. Each test runs
# once: a failure is a fault to find, not to run again.
test_jobs=$(( jobs > 3 ? jobs / 2 : 2 ))
ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" "${ctest_args[@]}"
