#!/usr/bin/env bash
# The fast loop, for whoever changes the code: one build, then the unit and
# end-to-end tests but the long ones (minutes on kernel timers). About a
# minute on a 2-core machine from a warm build; scripts/test.sh stays the
# full gate.
#
#   scripts/check.sh                  # AddressSanitizer + UndefinedBehaviorSanitizer, build/check
#   scripts/check.sh --release        # Release, build/check-release
#   scripts/check.sh -R Parser        # anything else goes to ctest: here, tests named *Parser*
#
# It installs nothing: scripts/setup.sh (or scripts/test.sh) does, once.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build/check
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIR_SANITIZE=address,undefined)
if [ "${1:-}" = --release ]; then
  shift
  dir=build/check-release
  cmake_args=(-DCMAKE_BUILD_TYPE=Release)
fi

# A sanitizer report fails the test that provoked it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
cmake -S . -B "$dir" -G Ninja -DQIR_BUILD_TESTS=ON "${cmake_args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
# The unit tests side by side (each case is a process of its own, most of
# its time spent starting); the end-to-end tests one after another, as in
# scripts/test.sh, since some of them judge time.
ctest --test-dir "$dir" --output-on-failure --timeout 300 -j "$(nproc)" -L '^unit$' "$@"
ctest --test-dir "$dir" --output-on-failure --timeout 300 -LE '^(unit|long)$' "$@"
