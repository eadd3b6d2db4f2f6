# Shared by the benchmark scripts: builds, servers side by side, clean-up.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=$(mktemp -d /tmp/qir-bench.XXXXXX)
AGENT=$ROOT/build/release/cmd/qir-agent/qir-agent
source "$ROOT/scripts/lib.sh"
VERSION="" BODY=""  # the build's, set by setup
PIDS=()
MAIN_PID=$BASHPID

cleanup() {
  [ "$BASHPID" = "$MAIN_PID" ] || return 0  # not from a subshell
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

setup() {
  "$ROOT/scripts/setup.sh"
  local missing
  mapfile -t missing < <(missing_packages nginx-light wrk valgrind strace linux-perf)
  if [ ${#missing[@]} -gt 0 ]; then
    local sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  cmake -S "$ROOT" -B "$ROOT/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQIR_BUILD_TESTS=OFF >/dev/null
  cmake --build "$ROOT/build/release" >/dev/null
  VERSION=$(build_version "$ROOT/build/release")
  BODY=$(health_document "$VERSION")
}

bench_client() {  # bench/client.py's modes, for the version built
  python3 "$ROOT/bench/client.py" --version "$VERSION" "$@"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {  # PORT: bounded wait until it accepts
  for _ in $(seq 200); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),timeout=1).close()" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 never opened" >&2; return 1
}

# nginx doing the agent's job with the same bytes: WORKERS PORT [extra main-context lines]
nginx_conf() {
  local workers=$1 port=$2 extra=${3:-}
  mkdir -p "$WORK/nginx"
  cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log crit;
$extra
events { worker_connections 65536; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    location = /healthz { default_type application/json; return 200 '$BODY
'; }
  }
}
CONF
  echo "$WORK/nginx/nginx.conf"
}

ir_total() {  # callgrind output file -> total instructions
  callgrind_annotate "$1" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1; exit}'
}
