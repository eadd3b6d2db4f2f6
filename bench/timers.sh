#!/usr/bin/env bash
# Microseconds per timer add+cancel with 1,000 to 256,000 timers pending
# (release build). Flat means cancel does not scan the pending timers.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$ROOT/build/release-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQIR_BUILD_TESTS=OFF -DQIR_BUILD_BENCH=ON >/dev/null
cmake --build "$ROOT/build/release-bench" --target timer_bench >/dev/null
"$ROOT/build/release-bench/bench/timer_bench" "$@"
