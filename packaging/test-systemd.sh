#!/usr/bin/env bash
# packaging/test-systemd.sh DEB: the package under a booted systemd. Boots a
# throwaway systemd-nspawn container with its own network namespace, whose
# root is the host's file system under a tmpfs overlay (so installing writes
# nothing to the host), installs DEB there and checks, with the unit as
# shipped: `systemctl start` fails when port 8082 is taken and the agent is
# restarted once it is free; the fatal line reaches the journal at priority
# err; a SIGSTOPped agent is killed by the watchdog and restarted; a stray
# SIGHUP is restarted too. Prints one "ok: …" / "FAIL: …" line per check
# (packaging/test-package.sh counts them). Needs root.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source scripts/lib.sh
deb=$(realpath "$1")
name=qir-agent-test-$$
tmp=$(mktemp -d)
ns_pid="" leader="" mounted=()

cleanup() {
  if [ -n "$ns_pid" ] && kill -0 "$ns_pid" 2>/dev/null; then
    # nspawn shuts the container down on SIGTERM; SIGKILL if it hangs.
    kill -TERM "$ns_pid"
    for _ in $(seq 100); do kill -0 "$ns_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$ns_pid" 2>/dev/null && kill -KILL "$ns_pid"
    wait "$ns_pid" 2>/dev/null
  fi
  local i
  for (( i = ${#mounted[@]} - 1; i >= 0; i-- )); do umount "${mounted[$i]}" 2>/dev/null || umount -l "${mounted[$i]}"; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

command -v systemd-nspawn >/dev/null || { fail "systemd-nspawn is installed (systemd-container)"; exit 1; }

# The container's root: the host's / (its root file system alone, no other
# mount) as the lower layer of an overlay whose upper layer is a tmpfs.
mkdir -p "$tmp/layer" "$tmp/root"
mount -t tmpfs -o mode=0755 tmpfs "$tmp/layer" && mounted+=("$tmp/layer") || { fail "mount the tmpfs layer"; exit 1; }
mkdir -p "$tmp/layer/upper" "$tmp/layer/work"
if mount -t overlay overlay -o "lowerdir=/,upperdir=$tmp/layer/upper,workdir=$tmp/layer/work" "$tmp/root"; then
  mounted+=("$tmp/root")
else
  fail "mount the host's root under a tmpfs overlay"; exit 1
fi
# Not /tmp: the container mounts a tmpfs there.
cp "$deb" "$tmp/root/root/qir-agent.deb"
# No enablement or state of the host's leaks in.
rm -rf "$tmp/root/etc/systemd/system/qir-agent.service"* "$tmp/root/etc/systemd/system/multi-user.target.wants/qir-agent.service"

# basic.target: none of the host's own services (its multi-user.target.wants).
systemd-nspawn -D "$tmp/root" -b --private-network --register=no --keep-unit -M "$name" \
  -- systemd.unit=basic.target >"$tmp/nspawn.log" 2>&1 </dev/null &
ns_pid=$!
# The container's init is the child of nspawn that is PID 1 in a PID namespace
# of its own. nspawn's first child is a short-lived intermediate process that
# starts init and exits (init is then reparented to nspawn), so taking
# whichever child is there first may name a process about to vanish.
container_init() {
  local child
  for child in $(cat "/proc/$ns_pid/task/$ns_pid/children" 2>/dev/null); do
    awk '$1 == "NSpid:" && NF > 2 && $NF == 1 { found = 1 } END { exit !found }' "/proc/$child/status" 2>/dev/null &&
      { echo "$child"; return 0; }
  done
  return 1
}
for _ in $(seq 100); do
  leader=$(container_init) && break
  sleep 0.1
done
[ -n "$leader" ] || { tail -n 20 "$tmp/nspawn.log"; fail "systemd-nspawn started a container"; exit 1; }
inside() { nsenter -t "$leader" -a -- "$@"; }
state=""
for _ in $(seq 120); do  # up to a minute
  state=$(inside systemctl is-system-running 2>/dev/null)
  case $state in running | degraded) break ;; esac
  sleep 0.5
done
check "the container booted systemd $(inside systemctl --version | head -n 1 | awk '{ print $2 }') (state: $state)" \
  test "$state" = running -o "$state" = degraded
check "the container has its own network namespace" \
  test "$(readlink "/proc/$leader/ns/net")" != "$(readlink /proc/self/ns/net)"
if inside dpkg -i /root/qir-agent.deb >"$tmp/dpkg.log" 2>&1; then pass "dpkg -i in the container"; else cat "$tmp/dpkg.log"; fail "dpkg -i in the container"; fi

show() { inside systemctl show -p "$1" --value qir-agent.service; }
probe() { inside curl -sS --max-time 5 -o /dev/null -w '%{http_code}' http://127.0.0.1:8082/healthz 2>/dev/null; }
wait_active() {  # wait_active SECONDS: until the agent is active and answers
  local _
  for _ in $(seq $(( $1 * 10 ))); do
    [ "$(show ActiveState)" = active ] && [ "$(probe)" = 200 ] && return 0
    sleep 0.1
  done
  return 1
}
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

# --- the port taken ---------------------------------------------------------------
inside systemd-run --quiet --unit=qir-port-holder python3 -c '
import socket, time
s = socket.socket(socket.AF_INET6); s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 8082)); s.listen(); time.sleep(600)'
for _ in $(seq 50); do inside ss -Htln 'sport = :8082' | grep -q . && break; sleep 0.1; done
start=$(date +%s%N)
inside timeout 60 systemctl start qir-agent.service 2>"$tmp/start.err"
rc=$?
took=$(ms_since "$start")
check "systemctl start fails while port 8082 is taken (status $rc in $took ms)" \
  test "$rc" -eq 1 -a "$(show LoadState)" = loaded
sed 's/^/  /' "$tmp/start.err"
check "the unit is waiting to restart ($(show ActiveState)/$(show SubState))" \
  test "$(show SubState)" = auto-restart -o "$(show SubState)" = start
line=$(inside journalctl -u qir-agent.service -p err -o cat --no-pager | grep -m 1 'Failed to start server')
check "journalctl -p err shows the fatal line: $line" \
  grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Failed to start server: listen tcp :8082: bind: Address already in use$' <<<"$line"
inside systemctl stop qir-port-holder.service
start=$(date +%s%N)
if wait_active 30; then
  pass "once the port is free, the agent is restarted on its own and answers"
  echo "note: active and answering $(ms_since "$start") ms after the port was freed (RestartSec=$(show RestartUSec))"
else
  fail "once the port is free, the agent is restarted on its own and answers ($(show ActiveState)/$(show SubState))"
  inside journalctl -u qir-agent.service -o short-monotonic --no-pager | tail -n 15 | sed 's/^/  journal: /'
fi

# --- a stopped agent: the watchdog ------------------------------------------------------
pid=$(show MainPID)
restarts=$(show NRestarts)
[ "${pid:-0}" -gt 1 ] || { fail "the agent runs (MainPID ${pid:-none})"; exit 1; }
inside kill -STOP "$pid"
start=$(date +%s%N)
restarted=""
for _ in $(seq 600); do  # up to a minute
  now=$(show MainPID)
  if [ "$now" != "$pid" ] && [ "$now" != 0 ] && [ "$(show ActiveState)" = active ]; then restarted=yes; break; fi
  sleep 0.1
done
check "a SIGSTOPped agent is killed by the watchdog and restarted (PID $pid -> $(show MainPID), $(ms_since "$start") ms)" \
  test -n "$restarted"
check "systemd counts the restart (NRestarts $restarts -> $(show NRestarts))" test "$(show NRestarts)" -gt "$restarts"
check "the journal says the watchdog fired" \
  grep -q 'Watchdog timeout' <(inside journalctl -u qir-agent.service -o cat --no-pager)
check "the restarted agent answers" wait_active 30

# --- a stray SIGHUP: a clean exit, restarted all the same ------------------------------
pid=$(show MainPID)
[ "${pid:-0}" -gt 1 ] || { fail "the agent runs (MainPID ${pid:-none})"; exit 1; }
inside kill -HUP "$pid"
restarted=""
for _ in $(seq 300); do
  now=$(show MainPID)
  if [ "$now" != "$pid" ] && [ "$now" != 0 ] && [ "$(show ActiveState)" = active ]; then restarted=yes; break; fi
  sleep 0.1
done
check "SIGHUP ends the agent and Restart=always starts it again" test -n "$restarted"

# --- a normal start and stop --------------------------------------------------------
inside systemctl stop qir-agent.service
start=$(date +%s%N)
inside timeout 60 systemctl start qir-agent.service
rc=$?
check "systemctl start succeeds with the port free (status $rc, $(ms_since "$start") ms) and the agent answers at once" \
  test "$rc" -eq 0 -a "$(probe)" = 200
check "systemctl stop stops it for good" sh -c "! nsenter -t $leader -a -- systemctl stop qir-agent.service || sleep 7; test \"\$(nsenter -t $leader -a -- systemctl show -p ActiveState --value qir-agent.service)\" = inactive"

inside systemctl poweroff
for _ in $(seq 300); do kill -0 "$ns_pid" 2>/dev/null || break; sleep 0.1; done
check "the container powers off" sh -c "! kill -0 $ns_pid 2>/dev/null"
