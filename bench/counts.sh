#!/usr/bin/env bash
# Figures the noise of a shared machine cannot move, for the agent and for
# nginx doing the same job: user-space instructions per keep-alive request
# (callgrind, over two request counts so start-up cancels out), heap
# allocations per keep-alive request (valgrind's heap summary, likewise) and
# system calls per keep-alive request and per new connection (strace -c,
# likewise).
# Both servers run one loop / one worker on loopback; everything started
# here is stopped here.
source "$(dirname "$0")/common.sh"
setup
N1=${N1:-2000}
N2=${N2:-12000}

# run_server KIND TOOL... : starts the agent or nginx under TOOL, prints PID and port
start_server() {
  local kind=$1; shift
  local port; port=$(free_port)
  if [ "$kind" = agent ]; then
    PORT=$port taskset -c 0 "$@" "$AGENT" >/dev/null 2>"$WORK/server.err" &
  else
    local conf; conf=$(nginx_conf 1 "$port" "daemon off; master_process off;")
    taskset -c 0 "$@" nginx -c "$conf" -p "$WORK/nginx" >/dev/null 2>"$WORK/server.err" &
  fi
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  SERVER_PORT=$port
  wait_port "$port"
}

stop_server() {
  # Under strace the server is strace's child: end the server, and strace
  # writes its summary and follows.
  local target; target=$(pgrep -P "$SERVER_PID" | head -n 1 || true)
  kill -TERM "${target:-$SERVER_PID}" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
}

instructions() {  # KIND N -> total instructions for N keep-alive requests
  local out=$WORK/cg.$1.$2
  start_server "$1" valgrind --tool=callgrind --callgrind-out-file="$out"
  bench_client keepalive "$SERVER_PORT" "$2"
  stop_server
  ir_total "$out"
}

allocations() {  # KIND N -> heap allocations (malloc, new ...) for N keep-alive requests
  local out=$WORK/mc.$1.$2
  start_server "$1" valgrind --tool=memcheck --log-file="$out"
  bench_client keepalive "$SERVER_PORT" "$2"
  stop_server
  awk '/total heap usage:/ {gsub(",", "", $5); print $5}' "$out"
}

syscalls() {  # KIND MODE N -> system calls made for N requests
  local out=$WORK/st.$1.$2.$3
  start_server "$1" strace -f -c -o "$out"
  bench_client "$2" "$SERVER_PORT" "$3"
  stop_server
  awk '$NF == "total" {print $4}' "$out"
}

per() {  # A1 A2 -> (A2 - A1) / (N2 - N1)
  python3 -c "print('%.1f' % (($2 - $1) / ($N2 - $N1)))"
}

printf '| figure | qir-agent | nginx |\n|---|---|---|\n'
declare -A row
for kind in agent nginx; do
  row[$kind.ir]=$(per "$(instructions $kind $N1)" "$(instructions $kind $N2)")
  row[$kind.al]=$(per "$(allocations $kind $N1)" "$(allocations $kind $N2)")
  row[$kind.ka]=$(per "$(syscalls $kind keepalive $N1)" "$(syscalls $kind keepalive $N2)")
  row[$kind.nc]=$(per "$(syscalls $kind close $N1)" "$(syscalls $kind close $N2)")
done
printf '| user-space instructions per keep-alive request | %s | %s |\n' "${row[agent.ir]}" "${row[nginx.ir]}"
printf '| heap allocations per keep-alive request | %s | %s |\n' "${row[agent.al]}" "${row[nginx.al]}"
printf '| system calls per keep-alive request | %s | %s |\n' "${row[agent.ka]}" "${row[nginx.ka]}"
printf '| system calls per new connection | %s | %s |\n' "${row[agent.nc]}" "${row[nginx.nc]}"
