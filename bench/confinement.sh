#!/usr/bin/env bash
# What the agent's confinement costs: the release build with it and without
# it (-DQIR_CONFINE=OFF), side by side on loopback, the agent pinned to CPU 0
# with one loop and wrk pinned to CPU 1, RUNS alternating runs each; prints
# medians of requests/s and of the agent's CPU time per request (utime +
# stime), keep-alive and one connection per request. The filter runs in the
# kernel on every system call, so its cost is system time; user-space
# instructions (bench/counts.sh) cannot show it, and valgrind, which does not
# know seccomp(), runs the agent unconfined anyway.
source "$(dirname "$0")/common.sh"
RUNS=${RUNS:-5}
SECS=${SECS:-5}
ulimit -n "$(ulimit -Hn)"

build() {  # DIR CONFINE
  cmake -S "$ROOT" -B "$ROOT/$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQIR_BUILD_TESTS=OFF -DQIR_CONFINE="$2" >/dev/null
  cmake --build "$ROOT/$1" >/dev/null
}
build build/bench-confined ON
build build/bench-unconfined OFF
declare -A BIN=([on]=$ROOT/build/bench-confined/cmd/qir-agent/qir-agent [off]=$ROOT/build/bench-unconfined/cmd/qir-agent/qir-agent)

run() {  # on|off WRK-ARGS... : prints "req/s cpu_us_per_req seccomp"
  local which=$1; shift
  local port; port=$(free_port)
  PORT=$port taskset -c 0 "${BIN[$which]}" >/dev/null 2>"$WORK/agent.err" &
  local pid=$!; PIDS+=("$pid")
  wait_port "$port"
  local seccomp; seccomp=$(awk '/^Seccomp:/ {print $2}' "/proc/$pid/status")
  local t0; t0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  local out; out=$(taskset -c 1 wrk -t1 -c50 -d"${SECS}s" "$@" "http://127.0.0.1:$port/healthz")
  local t1; t1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  python3 - "$out" "$t0" "$t1" "$(getconf CLK_TCK)" "$seccomp" <<'PY'
import re, sys
out, t0, t1, hz, seccomp = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
if re.search(r"Non-2xx|Socket errors", out):
    sys.exit("wrk reported errors:\n" + out)
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
total = int(re.search(r"(\d+) requests in", out).group(1))
print("%.0f %.3f %s" % (rps, (t1 - t0) * 1e6 / hz / total, seccomp))
PY
}

declare -A R
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for _ in $(seq "$RUNS"); do
  for which in on off; do
    read -r a b s < <(run "$which")
    R[$which.ka.rps]+=" $a"; R[$which.ka.cpu]+=" $b"; R[$which.seccomp]=$s
    read -r a b s < <(run "$which" -H "Connection: close")
    R[$which.nc.rps]+=" $a"; R[$which.nc.cpu]+=" $b"
  done
done
[ "${R[on.seccomp]}" = 2 ] || { echo "the confined build ran without its filter (Seccomp: ${R[on.seccomp]})" >&2; exit 1; }
[ "${R[off.seccomp]}" = 0 ] || { echo "the unconfined build ran with a filter (Seccomp: ${R[off.seccomp]})" >&2; exit 1; }
ratio() { python3 -c "print('%.3f' % ($1 / $2))"; }
printf '| row (pinned, %s runs of %ss) | confined | unconfined | confined/unconfined |\n|---|---|---|---|\n' "$RUNS" "$SECS"
for key in ka nc; do
  label=$([ $key = ka ] && echo "keep-alive" || echo "new connection per request")
  on=$(median ${R[on.$key.rps]}) off=$(median ${R[off.$key.rps]})
  printf '| %s: requests/s | %s | %s | %s |\n' "$label" "$on" "$off" "$(ratio "$on" "$off")"
  on=$(median ${R[on.$key.cpu]}) off=$(median ${R[off.$key.cpu]})
  printf '| %s: agent CPU per request (us) | %s | %s | %s |\n' "$label" "$on" "$off" "$(ratio "$on" "$off")"
done
