#!/usr/bin/env bash
# The agent and nginx side by side on loopback, doing the same job with the
# same bytes; prints one table of medians (RUNS alternating runs each) with the
# ratio agent/nginx. Modes: "pinned" (server on CPU 0 with one loop / one
# worker, wrk on CPU 1) and "unpinned" (one loop / worker per core). Then,
# where the machine has the cores for it, the multi-core rows of
# bench/cores.sh: the agent, nginx and a floor of the agent's own layout on
# 1, 2, 4 and 6 cores, wrk on cores of its own.
source "$(dirname "$0")/common.sh"
setup
RUNS=${RUNS:-3}
SECS=${SECS:-5}
ulimit -n "$(ulimit -Hn)"  # 10,000 connections need descriptors on both ends

# start KIND MODE: starts a server, sets SPID (the process serving) and SPORT
start() {
  local kind=$1 mode=$2 pin=()
  SPORT=$(free_port)
  [ "$mode" = pinned ] && pin=(taskset -c 0)
  if [ "$kind" = agent ]; then
    PORT=$SPORT "${pin[@]}" "$AGENT" >/dev/null 2>"$WORK/agent.err" &
    SPID=$!
  else
    local workers=2; [ "$mode" = pinned ] && workers=1
    local conf; conf=$(nginx_conf "$workers" "$SPORT" "daemon off; worker_rlimit_nofile 65536;")
    sed -i 's/^  access_log off;$/  access_log off;\n  large_client_header_buffers 4 32k;/' "$conf"
    "${pin[@]}" nginx -c "$conf" -p "$WORK/nginx" >/dev/null 2>"$WORK/nginx.err" &
    SPID=$!
  fi
  PIDS+=("$SPID")
  wait_port "$SPORT"
}

stop() { kill -TERM "$SPID" 2>/dev/null || true; wait "$SPID" 2>/dev/null || true; }

# CPU ticks (utime+stime) of the server and its children (nginx workers)
ticks() {
  local total=0 p
  for p in "$SPID" $(pgrep -P "$SPID" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}

rss_kb() {  # summed VmRSS of the server and its children, in KiB
  local total=0 p
  for p in "$SPID" $(pgrep -P "$SPID" || true); do
    total=$((total + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status")))
  done
  echo "$total"
}

# wrk_row MODE ARGS...: prints "req/s p99_ms cpu_us_per_req"
wrk_row() {
  local mode=$1; shift
  local pin=(); [ "$mode" = pinned ] && pin=(taskset -c 1)
  local t0; t0=$(ticks)
  local out; out=$("${pin[@]}" wrk -t1 -c50 -d"${SECS}s" --latency "$@" "http://127.0.0.1:$SPORT/healthz")
  local t1; t1=$(ticks)
  python3 - "$out" "$t0" "$t1" "$(getconf CLK_TCK)" <<'PY'
import re, sys
out, t0, t1, hz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
if re.search(r"Non-2xx|Socket errors", out):
    sys.exit("wrk reported errors:\n" + out)
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
total = int(re.search(r"(\d+) requests in", out).group(1))
m = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
print("%.0f %.3f %.2f" % (rps, p99, (t1 - t0) * 1e6 / hz / total))
PY
}

startup_ms() {  # KIND MODE: exec to first 200, in ms
  local kind=$1 mode=$2 pin=() port; port=$(free_port)
  [ "$mode" = pinned ] && pin=(taskset -c 0)
  if [ "$kind" = agent ]; then
    PORT=$port bench_client startup "$port" "${pin[@]}" "$AGENT"
  else
    local workers=2; [ "$mode" = pinned ] && workers=1
    local conf; conf=$(nginx_conf "$workers" "$port" "daemon off;")
    bench_client startup "$port" "${pin[@]}" nginx -c "$conf" -p "$WORK/nginx"
  fi
}

declare -A R
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for mode in pinned unpinned; do
  for run in $(seq "$RUNS"); do
    for kind in agent nginx; do
      start "$kind" "$mode"
      read -r a b c < <(wrk_row "$mode")
      R[$mode.$kind.ka.rps]+=" $a"; R[$mode.$kind.ka.p99]+=" $b"; R[$mode.$kind.ka.cpu]+=" $c"
      read -r a b c < <(wrk_row "$mode" -H "Connection: close")
      R[$mode.$kind.nc.rps]+=" $a"; R[$mode.$kind.nc.p99]+=" $b"; R[$mode.$kind.nc.cpu]+=" $c"
      read -r a b c < <(wrk_row "$mode" -s "$ROOT/bench/pipeline.lua")
      R[$mode.$kind.pl.rps]+=" $a"
      stop
      R[$mode.$kind.start]+=" $(startup_ms "$kind" "$mode")"
    done
  done
done

# Memory and probes under siege, unpinned.
for kind in agent nginx; do
  start "$kind" unpinned
  sleep 0.5
  rest=$(rss_kb)
  bench_client hold "$SPORT" 10000 60 > "$WORK/idle.out" &
  idle_pid=$!; PIDS+=("$idle_pid")
  for _ in $(seq 300); do grep -q holding "$WORK/idle.out" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  idle=$(rss_kb)
  bench_client hold "$SPORT" 1000 60 65536 > "$WORK/stall.out" &
  stall_pid=$!; PIDS+=("$stall_pid")
  for _ in $(seq 300); do grep -q holding "$WORK/stall.out" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  stalled=$(rss_kb)
  read -r _ p50 _ p99 < <(bench_client probes "$SPORT" 1000)
  kill "$idle_pid" "$stall_pid" 2>/dev/null || true
  wait "$idle_pid" "$stall_pid" 2>/dev/null || true
  R[$kind.rss.rest]=$rest
  R[$kind.rss.idle]=$(( (idle - rest) * 1024 / 10000 ))
  R[$kind.rss.stall]=$(( (stalled - idle) * 1024 / 1000 ))
  R[$kind.probe.p50]=$p50; R[$kind.probe.p99]=$p99
  stop
done

ratio() { python3 -c "print('%.2f' % ($1 / $2))" ; }
row() {  # label agent nginx
  printf '| %s | %s | %s | %s |\n' "$1" "$2" "$3" "$(ratio "$2" "$3")"
}
printf '| row | qir-agent | nginx | agent/nginx |\n|---|---|---|---|\n'
for mode in pinned unpinned; do
  for key in ka nc; do
    label=$([ $key = ka ] && echo "keep-alive" || echo "new connection per request")
    row "$mode, $label: requests/s" "$(median ${R[$mode.agent.$key.rps]})" "$(median ${R[$mode.nginx.$key.rps]})"
    row "$mode, $label: p99 latency (ms)" "$(median ${R[$mode.agent.$key.p99]})" "$(median ${R[$mode.nginx.$key.p99]})"
    row "$mode, $label: server CPU per request (us)" "$(median ${R[$mode.agent.$key.cpu]})" "$(median ${R[$mode.nginx.$key.cpu]})"
  done
  row "$mode, 16 pipelined per write: requests/s" "$(median ${R[$mode.agent.pl.rps]})" "$(median ${R[$mode.nginx.pl.rps]})"
  row "$mode, start-up to first answer (ms)" "$(median ${R[$mode.agent.start]})" "$(median ${R[$mode.nginx.start]})"
done
row "RSS at rest (KiB)" "${R[agent.rss.rest]}" "${R[nginx.rss.rest]}"
row "RSS per idle connection, 10,000 held (bytes)" "${R[agent.rss.idle]}" "${R[nginx.rss.idle]}"
row "RSS per client stalled after 64 KiB of headers, 1,000 held (bytes)" "${R[agent.rss.stall]}" "${R[nginx.rss.stall]}"
row "probe p50 under siege (ms)" "${R[agent.probe.p50]}" "${R[nginx.probe.p50]}"
row "probe p99 under siege (ms)" "${R[agent.probe.p99]}" "${R[nginx.probe.p99]}"

# Several cores: the server on N of them, wrk on five others.
if [ "$(nproc)" -ge 7 ]; then
  printf '\n'
  "$ROOT/bench/cores.sh"
else
  printf '\n(The multi-core rows need at least 7 cores, the server on 1 or more and wrk on 5 others: %s here.)\n' "$(nproc)"
fi
