#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, with clang++, in build/fuzz) and runs
# each for SECONDS (default 60), all at once, one core each; naming TARGETs
# (parser, connection) runs only those. The long run is `scripts/fuzz.sh 600`
# (10 minutes each). A crash or a broken invariant fails the run; its
# reproducer is kept under build/fuzz/run/TARGET/artifacts/. The committed
# seed corpus is only read: each run grows a scratch copy of it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
case $seconds in '' | *[!0-9]* | 0) echo "usage: scripts/fuzz.sh [SECONDS [TARGET...]]" >&2; exit 2 ;; esac
shift $(( $# > 0 ? 1 : 0 ))
targets=(parser connection)
[ $# -eq 0 ] || targets=("$@")
for t in "${targets[@]}"; do
  [ -f "fuzz/${t}_fuzz.cpp" ] || { echo "fuzz: no target $t" >&2; exit 2; }
done

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found (scripts/setup.sh installs it)" >&2
  exit 1
fi

build() { local out; out=$("$@" 2>&1) || { echo "$out"; return 1; }; }
build cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
build cmake --build build/fuzz

pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
for t in "${targets[@]}"; do
  run=build/fuzz/run/$t
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/artifacts"
  cp fuzz/corpus/"$t"/* "$run/corpus/"
  # -timeout: an input taking 10 s is a hang; -rss_limit_mb: a leak or a
  # runaway buffer is a failure too. A little slack over -max_total_time for
  # start-up and the final merge before the outer timeout calls it a hang.
  timeout --kill-after=10 $((seconds + 60)) \
    "build/fuzz/${t}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -dict=fuzz/http.dict -artifact_prefix="$run/artifacts/" -print_final_stats=1 \
    "$run/corpus" >"$run/log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  run=build/fuzz/run/$t
  status=0
  wait "${pids[$i]}" || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log" | tail -1)
  corpus=$(find "$run/corpus" -type f | wc -l)
  artifacts=$(find "$run/artifacts" -type f | head -3 | tr '\n' ' ')
  if [ "$status" -eq 0 ] && [ -z "$artifacts" ]; then
    echo "fuzz ${t}_fuzz: ok, ${execs:-?} inputs in ${seconds} s, corpus ${corpus} files"
  else
    failed=1
    echo "--- ${t}_fuzz log (tail)"
    tail -40 "$run/log"
    echo "fuzz ${t}_fuzz: FAILED (exit ${status}) after ${execs:-?} inputs; reproducer: ${artifacts:-none}"
  fi
done
exit "$failed"
