#!/usr/bin/env bash
# Stress run against the release binary, on loopback only.
#
#   bench/stress.sh           long form: 20,000 idle connections, 1,000 slow
#                             clients, 100,000 new-connection probes, 2,000,000
#                             keep-alive requests; prints a table of figures
#   bench/stress.sh --short   the same with fewer of each (2,000 idle, 200
#                             slow, 3,000 probes, 100,000 requests), in under
#                             a minute (scripts/test.sh runs it)
#
# One agent takes the load (idle, slow and probing clients and wrk at once),
# then peers that reset, half-close, pipeline without reading, or send a 1 MiB
# target and never read its answer, and a crowd with unfinished targets that
# leaves while keep-alive neighbours stay. It must answer every probe exactly, keep
# stderr empty, keep its PID, and give its file descriptors back to the
# baseline and its RSS to within 10 % of it once the clients leave. A second agent with RLIMIT_NOFILE 64 runs out of file
# descriptors: it must log the doubling retry pauses, keep serving, and start
# again at 5ms after a success. Ends with "N passed, N failed"; exits non-zero
# on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=long
case "${1:-}" in
  --short) mode=short ;;
  "") ;;
  *) echo "usage: bench/stress.sh [--short]" >&2; exit 2 ;;
esac

if [ "$mode" = short ]; then
  idle=2000 slow=200 probes=3000 requests=100000 pipelined=10000 resets=60 halfcloses=400 stall=1 pad=6000
  long_targets=8
else
  idle=20000 slow=1000 probes=100000 requests=2000000 pipelined=100000 resets=300 halfcloses=4000 stall=3 pad=3000
  long_targets=16
fi
# Pipelined requests carry a long path (answered by a 301 naming it), so that
# the stream is many times what the kernel's socket buffers can hold.
wrk_connections=64
probe_concurrency=8

clients=bench/stress/clients.py
work=build/stress
rm -rf "$work"
mkdir -p "$work"

echo "== stress ($mode): building the release binary in build/release-stress"
build() { local out; out=$("$@" 2>&1) || { echo "$out"; return 1; }; }
build cmake -S . -B build/release-stress -G Ninja -DCMAKE_BUILD_TYPE=Release -DQIR_BUILD_TESTS=OFF
build cmake --build build/release-stress
agent=build/release-stress/cmd/qir-agent/qir-agent

started=()  # every process started here, stopped on exit
cleanup() {
  local p
  for p in "${started[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${started[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP  # through the EXIT trap

phase() { echo "-- $1 (at ${SECONDS}s)"; }
source scripts/lib.sh
declare -A fig
# Counts the clients' "check" lines and keeps their "figure" lines. A client
# that dies without reporting is a failure of its own.
collect() {  # collect OUTPUT_FILE EXIT_STATUS WHAT
  local line reported=0
  while IFS= read -r line; do
    case $line in
      "check PASS "*) reported=1; pass "${line#check PASS }" ;;
      "check FAIL "*) reported=1; fail "${line#check FAIL }" ;;
      "figure "*) local kv=${line#figure }; fig[${kv%% *}]=${kv#* } ;;
      *) echo "  $line" ;;
    esac
  done <"$1"
  if [ "$reported" -eq 0 ] || { [ "$2" -ne 0 ] && ! grep -q "^check FAIL" "$1"; }; then
    fail "$3: client exited with status $2 without reporting its checks"
  fi
}
run_client() {  # run_client NAME SECONDS ARGS...: runs clients.py bounded in time
  local name=$1 secs=$2 status=0
  shift 2
  timeout --kill-after=5 "$secs" python3 "$clients" "$@" >"$work/$name.log" 2>&1 || status=$?
  collect "$work/$name.log" "$status" "$name"
}

# File descriptors: held connections plus wrk's, the probes' and some slack,
# for this shell's children (the clients) and the agent alike. Without
# CAP_SYS_RESOURCE the hard limit caps it; the held count is then cut to fit
# and the run says so.
need=$((idle + slow + wrk_connections + probe_concurrency + 200))
if ! ulimit -n "$need" 2>/dev/null; then
  ulimit -Sn "$(ulimit -Hn)"
fi
nofile=$(ulimit -Sn)
if [ "$nofile" != unlimited ] && [ "$nofile" -lt "$need" ]; then
  fit=$((nofile - slow - wrk_connections - probe_concurrency - 200))
  echo "note: RLIMIT_NOFILE cannot go over its hard limit, $nofile, here; holding $fit idle connections, not $idle"
  idle=$fit
  if [ "$idle" -lt 1 ]; then
    echo "0 passed, 1 failed (RLIMIT_NOFILE $nofile is too low for $slow slow clients)"
    exit 1
  fi
fi

loopbacks=127.0.0.1
if python3 -c 'import socket; s = socket.socket(socket.AF_INET6); s.bind(("::1", 0))' 2>/dev/null; then
  loopbacks=127.0.0.1,::1
fi

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
listening() {  # listening PORT: accepts a connection on 127.0.0.1
  python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$1" 2>/dev/null
}
# start_agent NAME NOFILE: sets agent_pid and agent_port. A port taken by
# someone else between choosing and binding it gets a new try.
start_agent() {
  local name=$1 limit=$2 try i
  for try in 1 2 3; do
    agent_port=$(free_port)
    (ulimit -n "$limit" && PORT=$agent_port exec "$agent") >"$work/$name.out" 2>"$work/$name.err" &
    agent_pid=$!
    started+=("$agent_pid")
    for i in $(seq 50); do
      listening "$agent_port" && return 0
      kill -0 "$agent_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  done
  echo "could not start the agent: $(cat "$work/$name.err")" >&2
  exit 1
}
sample() {  # sample PID: "FDS RSS_KIB", or "-1 -1" once it is gone
  local fds rss
  if fds=$(ls "/proc/$1/fd" 2>/dev/null | wc -l) && rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null) &&
     [ -n "$rss" ]; then
    echo "$fds $rss"
  else
    echo "-1 -1"
  fi
}
start_time() { awk '{print $22}' "/proc/$1/stat" 2>/dev/null || true; }
# settle PID FDS RSS: waits (at most 10 s) for the fd count to come back to
# FDS and the RSS to within 10 % of RSS (0: any); leaves the last sample in `now`.
settle() {
  local i
  for i in $(seq 100); do
    now=$(sample "$1")
    [ "${now% *}" -eq "$2" ] && { [ "$3" -eq 0 ] || [ "${now#* }" -le $(($3 * 110 / 100)) ]; } && return 0
    sleep 0.1
  done
  return 0
}

# wrk for a duration at a time until `total` requests are done, so the
# figure is a rate over the whole count. Sets wrk_done, wrk_rate, wrk_errors.
run_wrk() {
  local total=$1 port=$2 dur=$3 out reqs secs rate runs=0 t0 t1
  wrk_done=0 wrk_errors=""
  t0=$(date +%s.%N)
  while [ "$wrk_done" -lt "$total" ] && [ "$runs" -lt 20 ]; do
    runs=$((runs + 1))
    out=$(timeout $((dur + 30)) wrk -t2 -c"$wrk_connections" -d"${dur}s" -s bench/stress/count.lua \
          "http://127.0.0.1:$port/healthz" 2>&1) || wrk_errors+=" wrk exited $?;"
    echo "$out" >>"$work/wrk.log"
    reqs=$(sed -n 's/^ *\([0-9]*\) requests in \([0-9.]*\)\(m\?s\).*/\1/p' <<<"$out")
    [ -n "$reqs" ] || { wrk_errors+=" no request count;"; break; }
    wrk_done=$((wrk_done + reqs))
    grep -q "Socket errors" <<<"$out" && wrk_errors+=" $(grep "Socket errors" <<<"$out");"
    grep -q "Non-2xx" <<<"$out" && wrk_errors+=" $(grep "Non-2xx" <<<"$out");"
    grep -q "^non200 0$" <<<"$out" || wrk_errors+=" $(grep "^non200" <<<"$out" || echo "no non-200 count");"
    rate=$(sed -n 's/^Requests\/sec: *\([0-9]*\).*/\1/p' <<<"$out")
    [ "${rate:-0}" -gt 0 ] || break
    # The next run lasts as long as the rest should take, 1 to 20 s.
    dur=$(( (total - wrk_done) / rate + 1 ))
    [ "$dur" -le 20 ] || dur=20
  done
  t1=$(date +%s.%N)
  wrk_rate=$(python3 -c "import sys; print(int(int(sys.argv[1]) / (float(sys.argv[3]) - float(sys.argv[2]))))" \
             "$wrk_done" "$t0" "$t1")
}

start_agent agent "$nofile"
pid=$agent_pid port=$agent_port
pid_start=$(start_time "$pid")
banner=$(cat "$work/agent.out")
version=$(sed -n 's/^Starting Brindlevox QIR Agent version \(.*\) on port [0-9]*\.\.\.$/\1/p' <<<"$banner")
check "banner: '$banner'" \
  [ -n "$version" -a "$banner" = "Starting Brindlevox QIR Agent version $version on port $port..." ]
echo "agent PID $pid on port $port (RLIMIT_NOFILE $nofile), loopback $loopbacks"
common=(--port "$port" --version "$version" --hosts "$loopbacks")

hold_limit=600 wrk_first=10 min_hold=10
[ "$mode" = long ] || hold_limit=120 wrk_first=1 min_hold=3

# load LABEL PROBES REQUESTS WRK_FIRST_SECONDS: all at once, held idle and slow connections,
# new-connection probes and keep-alive requests from wrk; then the held
# connections are released (each asks for one answer and leaves).
load() {
  local label=$1 n_probes=$2 n_requests=$3 first=$4 hold_pid hold_status=0 i
  rm -f "$work/hold.ready" "$work/hold.release"
  timeout --kill-after=5 $((hold_limit + 60)) python3 "$clients" "${common[@]}" --label "$label" \
    --max-seconds "$hold_limit" hold --idle "$idle" --slow "$slow" --pid "$pid" \
    --ready-file "$work/hold.ready" --release-file "$work/hold.release" --release-seconds 60 \
    >"$work/hold.log" 2>&1 &
  hold_pid=$!
  started+=("$hold_pid")
  for i in $(seq $((hold_limit * 10))); do
    [ -e "$work/hold.ready" ] || ! kill -0 "$hold_pid" 2>/dev/null && break
    sleep 0.1
  done
  held_at=$SECONDS
  run_client probes "$hold_limit" "${common[@]}" --label "$label" --max-seconds "$hold_limit" \
    probe --count "$n_probes" --concurrency "$probe_concurrency"
  run_wrk "$n_requests" "$port" "$first"
  check "${label}keep-alive requests (wrk): $wrk_done requests at $wrk_rate/s, no socket errors, all 200:${wrk_errors:- yes}" \
    [ "$wrk_done" -ge "$n_requests" -a -z "$wrk_errors" ]
  # Held for a few seconds at least, so the slow clients send a few dozen bytes.
  while [ $((SECONDS - held_at)) -lt "$min_hold" ] && kill -0 "$hold_pid" 2>/dev/null; do sleep 0.2; done
  touch "$work/hold.release"
  wait "$hold_pid" || hold_status=$?
  collect "$work/hold.log" "$hold_status" "${label}held connections"
}

# misbehave LABEL RESETS HALF_CLOSES PIPELINED STALL RSS_GROWTH_KIB
misbehave() {
  local label=$1 before
  run_client resets 120 "${common[@]}" --label "$label" --max-seconds 60 reset --count "$2"
  run_client halfclose 120 "${common[@]}" --label "$label" --max-seconds 60 halfclose --count "$3"
  before=$(sample "$pid")
  run_client pipeline 300 "${common[@]}" --label "$label" --max-seconds 240 pipeline --count "$4" \
    --pad "$pad" --pid "$pid" --stall "$5" --baseline-rss "${before#* }" --max-growth-kb "$6"
}

start_sample=$(sample "$pid")

# Warm-up: the same load, the same peers, the same load again, with fewer
# probes, requests and pipelined requests. The baseline then holds what the
# agent keeps for good (per-thread buffers, the allocator's per-thread arenas
# at their high-water mark: the held connections that follow a pipelining
# peer raise it once more), so what the checks below see on top of it is
# growth, a leak, not the allocator keeping memory it was given back.
phase "warm-up"
load "warm-up: " $((probes / 10)) $((requests / 10)) 1
misbehave "warm-up: " $((resets / 5)) $((halfcloses / 5)) $((pipelined / 5)) 0.2 0
load "warm-up again: " $((probes / 10)) $((requests / 10)) 1
settle "$pid" "${start_sample% *}" 0
base_fds=${now% *} base_rss=${now#* }
check "warm-up: fds back to the count at start: $base_fds (at start ${start_sample% *})" \
  [ "$base_fds" -eq "${start_sample% *}" ]
echo "baseline after warm-up: $base_fds fds, $base_rss KiB RSS (at start: ${start_sample#* } KiB)"

phase "load: $idle idle and $slow slow connections held, $probes probes, $requests requests from wrk"
load "" "$probes" "$requests" "$wrk_first"
probe_rate=${fig[probes_per_second]:-?} load_rate=$wrk_rate load_done=$wrk_done
settle "$pid" "$base_fds" "$base_rss"
after_load=$now
check "fds back to the baseline after the load: ${now% *} (baseline $base_fds, peak ${fig[held_peak_fds]:-?})" \
  [ "${now% *}" -eq "$base_fds" ]
check "RSS within 10 % of the baseline after the load: ${now#* } KiB (baseline $base_rss, peak ${fig[held_peak_rss_kb]:-?})" \
  [ "${now#* }" -le $((base_rss * 110 / 100)) ]

# Peers that misbehave, on the same agent; a pipelining peer that does not
# read may cost it 8 MiB at most (its answers alone would be far more).
phase "misbehaving peers"
misbehave "" "$resets" "$halfcloses" "$pipelined" "$stall" 8192
# Peers with a 1 MiB target that never read their 3 MiB answer: not in the
# warm-up, so that memory they leave behind shows against the baseline.
run_client longtarget 60 "${common[@]}" --max-seconds 30 longtarget --count "$long_targets" --pid "$pid"
# 800 peers whose unfinished 60,000-byte targets grow buffers below glibc's
# mmap threshold, while 4 keep-alive neighbours stay: once the 800 have gone,
# the memory must be back within 2 MiB of what it was before them.
run_client neighbours 60 "${common[@]}" --max-seconds 30 neighbours --count 800 --pid "$pid" \
  --max-growth-kb 2048
run_client final-probes 60 "${common[@]}" probe --count 100 --name "probes after the misbehaving peers"
settle "$pid" "$base_fds" "$base_rss"
check "fds back to the baseline after the misbehaving peers: ${now% *} (baseline $base_fds)" \
  [ "${now% *}" -eq "$base_fds" ]
check "RSS within 10 % of the baseline after the misbehaving peers: ${now#* } KiB (baseline $base_rss)" \
  [ "${now#* }" -le $((base_rss * 110 / 100)) ]
check "same agent process throughout: PID $pid" [ "$(start_time "$pid" 2>/dev/null)" = "$pid_start" ]
check "agent stderr empty: $(head -c 300 "$work/agent.err")" [ ! -s "$work/agent.err" ]
kill "$pid" 2>/dev/null || true

# Out of file descriptors: a second agent with 64 makes room for each new
# connection by closing the one idle longest.
phase "out of file descriptors"
start_agent lowfd 64
run_client exhaust 60 --port "$agent_port" --version "$version" exhaust --connections 200 \
  --stderr "$work/lowfd.err"
check "out of fds: the agent stayed up: PID $agent_pid" kill -0 "$agent_pid" 2>/dev/null
kill "$agent_pid" 2>/dev/null || true

if [ "$mode" = long ]; then
  echo
  echo "| figure | value |"
  echo "|---|---|"
  echo "| held connections | $idle idle + $slow slow (a header byte every 100 ms) |"
  echo "| new-connection probes | $probes at $probe_rate/s, every answer exact |"
  echo "| keep-alive requests (wrk, $wrk_connections connections) | $load_done at $load_rate/s |"
  echo "| open fds before / peak / after | $base_fds / ${fig[held_peak_fds]:-?} / ${after_load% *} |"
  echo "| RSS KiB at start / after warm-up / peak / after | ${start_sample#* } / $base_rss / ${fig[held_peak_rss_kb]:-?} / ${after_load#* } |"
  echo "| pipelined requests without reading | $pipelined, all answered in order; peak RSS ${fig[pipelined_peak_rss_kb]:-?} KiB (${fig[pipelined_rss_before_kb]:-?} before) |"
  echo "| 800 peers with an unfinished 60,000-byte target, 4 keep-alive neighbours staying | RSS KiB before / peak / 3 s after they left: ${fig[neighbours_rss_kb]:-?} |"
  echo "| $long_targets peers with a 1 MiB target, not reading | peak RSS ${fig[long_target_peak_rss_kb]:-?} KiB (${fig[long_target_rss_before_kb]:-?} before) |"
  echo
fi
echo "stress ($mode) took ${SECONDS}s"
summary
[ "$failed" -eq 0 ]
