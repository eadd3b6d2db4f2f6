#!/usr/bin/env bash
# The agent on 1, 2, 4 and 6 cores beside nginx (one listener; and one per
# worker, "reuseport") and beside two floors of the agent's own layout
# (bench/floor.cpp: one read, one write of fixed bytes per request; one
# listener with EPOLLEXCLUSIVE, and one SO_REUSEPORT listener per loop).
# Each server is pinned to cores 0..N-1 with one loop / worker per core, wrk
# to cores of its own (WRK_CPUS: by default the machine's last five, which
# the servers' cores never reach). Rows, the
# median of RUNS runs each:
#   - server CPU per request (µs), keep-alive and a new connection per request;
#   - system calls per request / per connection (perf stat's count of
#     raw_syscalls:sys_enter over the server's threads, attached in every
#     run, for every server alike), and the reads that found nothing;
#   - each loop's share of the work: its CPU time from /proc/PID/task/*/stat
#     (nginx: each worker's), the busiest and the idlest over the mean;
#   - wrk's own CPU over its cores: near 100%, wrk is the limit, not the server.
# At 6 cores, keep-alive, probes on new connections beside the load: p99 (ms).
source "$(dirname "$0")/common.sh"
setup
RUNS=${RUNS:-3}
SECS=${SECS:-5}
CONNS=${CONNS:-400}
NCPU=$(nproc)
WRK_THREADS=${WRK_THREADS:-5}
WRK_CPUS=${WRK_CPUS:-$((NCPU - WRK_THREADS))-$((NCPU - 1))}
KINDS=${KINDS:-"agent nginx nginx-reuseport floor floor-reuseport"}
CORES=${CORES:-}
if [ -z "$CORES" ]; then
  for n in 1 2 4 6; do [ $((n + WRK_THREADS)) -le "$NCPU" ] && CORES+=" $n"; done
fi
ulimit -n "$(ulimit -Hn)"
g++ -O2 -std=c++20 -pthread -o "$WORK/floor" "$ROOT/bench/floor.cpp"

# start KIND N: sets SPID and SPORT
start() {
  local kind=$1 n=$2 pin=(taskset -c "0-$(($2 - 1))")
  SPORT=$(free_port)
  case $kind in
    agent) PORT=$SPORT "${pin[@]}" "$AGENT" >/dev/null 2>"$WORK/agent.err" & SPID=$! ;;
    floor) "${pin[@]}" "$WORK/floor" "$SPORT" "$BODY"$'\n' & SPID=$! ;;
    floor-reuseport) "${pin[@]}" "$WORK/floor" "$SPORT" "$BODY"$'\n' reuseport & SPID=$! ;;
    nginx*)
      local conf; conf=$(nginx_conf "$n" "$SPORT" "daemon off; worker_rlimit_nofile 65536;")
      [ "$kind" = nginx-reuseport ] && sed -i "s/listen 127.0.0.1:$SPORT;/listen 127.0.0.1:$SPORT reuseport;/" "$conf"
      "${pin[@]}" nginx -c "$conf" -p "$WORK/nginx" >/dev/null 2>"$WORK/nginx.err" &
      SPID=$! ;;
  esac
  PIDS+=("$SPID")
  wait_port "$SPORT"
  sleep 0.2
}
stop() { kill -TERM "$SPID" 2>/dev/null || true; wait "$SPID" 2>/dev/null || true; }

# The server's units of work and their CPU ticks, "name ticks" a line: the
# loops' threads (agent, floor) or the worker processes (nginx).
units() {
  local p t
  case $1 in
    nginx*) for p in $(pgrep -P "$SPID"); do echo "$p $(awk '{print $14 + $15}' "/proc/$p/stat")"; done ;;
    *) for t in /proc/"$SPID"/task/*; do
         if grep -q -- '-loop-' "$t/comm"; then
           echo "$(cat "$t/comm") $(awk '{sub(/.*\) /, ""); print $12 + $13}' "$t/stat")"
         fi
       done ;;
  esac
}
# Every pid whose threads count: the process, and nginx's workers.
pids() { { echo "$SPID"; pgrep -P "$SPID" || true; } | paste -sd, -; }

# run KIND MODE: prints "cpu_us_per_req syscalls_per_req empty_reads_per_req busiest idlest wrk_cpu"
# (reads that found nothing: read/recvfrom returning EAGAIN)
run() {
  local kind=$1 mode=$2 extra=()
  [ "$mode" = nc ] && extra=(-H "Connection: close")
  units "$kind" > "$WORK/u0"
  perf stat -x, -e raw_syscalls:sys_enter -e syscalls:sys_exit_read --filter 'ret == -11' \
    -e syscalls:sys_exit_recvfrom --filter 'ret == -11' -p "$(pids)" -o "$WORK/perf" &
  local perf=$!
  local w0; w0=$(awk '{print $14 + $15}' /proc/self/stat)
  /usr/bin/time -f "%U %S" -o "$WORK/wrktime" taskset -c "$WRK_CPUS" \
    wrk -t"$WRK_THREADS" -c"$CONNS" -d"${SECS}s" "${extra[@]}" "http://127.0.0.1:$SPORT/healthz" > "$WORK/wrk"
  kill -INT "$perf"; wait "$perf" 2>/dev/null || true
  units "$kind" > "$WORK/u1"
  python3 - "$WORK" "$(getconf CLK_TCK)" "$SECS" "$WRK_THREADS" <<'PY'
import re, sys
work, hz, secs, wthreads = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
out = open(work + "/wrk").read()
if re.search(r"Non-2xx|Socket errors", out):
    sys.exit("wrk reported errors:\n" + out)
total = int(re.search(r"(\d+) requests in", out).group(1))
def load(f):
    return {l.split()[0]: int(l.split()[1]) for l in open(f) if l.strip()}
u0, u1 = load(work + "/u0"), load(work + "/u1")
d = [u1[k] - u0.get(k, 0) for k in u1]
mean = sum(d) / len(d)
counts = {}
for line in open(work + "/perf"):
    f = line.strip().split(",")
    if len(f) > 2 and f[0].isdigit():
        counts[f[2]] = int(f[0])
cpu = sum(d) * 1e6 / hz / total
u, s = map(float, open(work + "/wrktime").read().split()[-2:])
empty = counts.get("syscalls:sys_exit_read", 0) + counts.get("syscalls:sys_exit_recvfrom", 0)
print("%.2f %.2f %.3f %.2f %.2f %.0f" % (cpu, counts.get("raw_syscalls:sys_enter", 0) / total, empty / total,
      max(d) / mean if mean else 0, min(d) / mean if mean else 0, 100 * (u + s) / (secs * wthreads)))
PY
}

declare -A R
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for n in $CORES; do
  for r in $(seq "$RUNS"); do
    for kind in $KINDS; do
      start "$kind" "$n"
      for mode in ka nc; do
        read -r cpu sys empty busy idle wrkcpu < <(run "$kind" "$mode")
        R[$n.$kind.$mode.cpu]+=" $cpu"; R[$n.$kind.$mode.sys]+=" $sys"; R[$n.$kind.$mode.empty]+=" $empty"
        R[$n.$kind.$mode.busy]+=" $busy"; R[$n.$kind.$mode.idle]+=" $idle"; R[$n.$kind.$mode.wrk]+=" $wrkcpu"
      done
      if [ "$n" = 6 ] && [ "$r" = 1 ]; then
        taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$((SECS + 2))s" "http://127.0.0.1:$SPORT/healthz" >/dev/null &
        wpid=$!; PIDS+=("$wpid"); sleep 1
        read -r _ p50 _ p99 < <(taskset -c "$WRK_CPUS" python3 "$ROOT/bench/client.py" --version "$VERSION" probes "$SPORT" 500 2>/dev/null || echo "p50 - p99 -")
        wait "$wpid" 2>/dev/null || true
        R[$n.$kind.probe]="$p50 / $p99"
      fi
      stop
    done
  done
done

printf '| cores | server | keep-alive µs/req | keep-alive syscalls/req | keep-alive busiest / idlest loop | new connection µs/conn | syscalls/conn | empty reads/conn | new connection busiest / idlest loop | wrk CPU, ka / nc |\n'
printf '|---|---|---|---|---|---|---|---|---|---|\n'
for n in $CORES; do
  for kind in $KINDS; do
    m() { median ${R[$n.$kind.$1]}; }
    printf '| %s | %s | %s | %s | %s / %s | %s | %s | %s | %s / %s | %s%% / %s%% |\n' "$n" "$kind" \
      "$(m ka.cpu)" "$(m ka.sys)" "$(m ka.busy)" "$(m ka.idle)" \
      "$(m nc.cpu)" "$(m nc.sys)" "$(m nc.empty)" "$(m nc.busy)" "$(m nc.idle)" "$(m ka.wrk)" "$(m nc.wrk)"
  done
done
if [[ " $CORES " == *" 6 "* ]]; then
  printf '\nProbes on new connections beside a keep-alive load at 6 cores, p50 / p99 (ms):\n\n'
  for kind in $KINDS; do printf -- '- %s: %s\n' "$kind" "${R[6.$kind.probe]:-}"; done
fi
