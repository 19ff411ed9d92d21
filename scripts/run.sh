#!/usr/bin/env bash
# Builds Quillmate and starts it from its stage folder (beside map-data/, images/, fonts/).
# Arguments go to the program, e.g. scripts/run.sh --debug
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
cd build/release/stage
exec ./quillmate "$@"
