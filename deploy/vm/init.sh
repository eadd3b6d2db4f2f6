#!/bin/sh
# /init of the VM that deploy/test-cgroup-v2.sh boots: cgroup v2 only, the
# agent under a parent with memory.max 64M, then one flood after another, each held while
# probes run and followed by more probes. Writes to the console (the serial
# port the host reads) a "SCENARIO ..." line per flood and "VM-DONE" at the
# end, then powers off. Every loop is bounded in count. /config (written by
# the host script) sets PORT, VERSION, PROBES, AFTER, OPEN, IDLE, IDLE_SOURCES,
# TARGETS, NONREADERS, REDIRECTS, READERS_CROWD, FILE_MIB, and SCENARIOS,
# the floods to run.
export PATH=/bin
. /config

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /tmp /mnt
mount -t tmpfs tmp /tmp
dmesg -n 1  # the console is the report: kernel messages go to dmesg, shown below on an OOM kill
mount -t cgroup2 cgroup2 /sys/fs/cgroup || { echo "VM-ERROR: no cgroup2"; poweroff -f; }
ip link set lo up
echo "vm: kernel $(uname -r), $(nproc) CPUs, $(awk '/MemTotal/ { print $2 }' /proc/meminfo) KiB, cgroup controllers: $(cat /sys/fs/cgroup/cgroup.controllers)"
grep -q ' cgroup ' /proc/mounts && echo "VM-ERROR: a cgroup v1 hierarchy is mounted"

# Room for tens of thousands of connections on both ends.
sysctl -qw fs.file-max=1000000 fs.nr_open=1048576
sysctl -qw net.ipv4.ip_local_port_range="1024 65000"
ulimit -n 400000

# The shared parent: 64M, no swap. The agent's cgroup has no limit of its own:
# the parent's is the one it must keep within, with its sibling (the reader
# of the page-cache flood) beside it.
cg=/sys/fs/cgroup
echo +memory >$cg/cgroup.subtree_control
mkdir $cg/test
echo 64M >$cg/test/memory.max
[ -e $cg/test/memory.swap.max ] && echo 0 >$cg/test/memory.swap.max
echo +memory >$cg/test/cgroup.subtree_control
mkdir $cg/test/agent $cg/test/reader
echo "vm: cgroup test memory.max $(cat $cg/test/memory.max), test/agent memory.max $(cat $cg/test/agent/memory.max)"

probe() { /bin/flood_client "$PORT" probe "$VERSION" --timeout 2; }
oom_kills() { awk '$1 == "oom_kill" { print $2 }' $cg/test/memory.events; }
stat_of() {  # stat_of CGROUP: its charge and the parts of it that tell
  awk -v cur="$(cat $cg/$1/memory.current)" '
    $1 == "anon" || $1 == "sock" || $1 == "file" || $1 == "active_file" || $1 == "inactive_file" || $1 == "kernel" { s = s " " $1 " " int($2 / 1024) "K" }
    END { printf "current %dK:%s\n", cur / 1024, s }' $cg/$1/memory.stat
}

agent_pid=""
start_agent() {
  sh -c 'echo $$ >/sys/fs/cgroup/test/agent/cgroup.procs && exec env PORT="$0" /bin/qir-agent' "$PORT" >>/tmp/agent.log 2>&1 &
  agent_pid=$!
  i=0
  while [ $i -lt 100 ]; do
    probe >/dev/null && { echo "vm: agent PID $agent_pid answers on port $PORT"; return 0; }
    sleep 0.2
    i=$((i + 1))
  done
  agent_alive && { echo "vm: agent PID $agent_pid runs but does not answer"; return 0; }
  echo "VM-ERROR: the agent does not run"
  tail -n 5 /tmp/agent.log
  return 1
}
agent_alive() { [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null && [ "$(cat /proc/$agent_pid/comm 2>/dev/null)" = qir-agent ]; }
ensure_agent() {  # a flood that killed the agent does not spoil the next one's figures
  agent_alive || { echo "vm: the agent is not running; starting another"; start_agent; }
}

scenario() {  # scenario NAME MODE COUNT [crowd options]: one flood, held while probes run, then released
  name=$1 mode=$2 count=$3
  shift 3
  began=$(cut -d. -f1 /proc/uptime)
  ensure_agent || return
  pid=$agent_pid
  oom_before=$(oom_kills)
  dmesg -c >/dev/null
  echo "vm: $name: $mode $count, agent $(stat_of test/agent)"
  /bin/flood_client "$PORT" "$mode" "$count" --open-seconds "$OPEN" --hold 600 "$@" >/tmp/crowd.out 2>/tmp/crowd.err &
  crowd=$!
  i=0
  while [ $i -lt $((OPEN * 5 + 50)) ] && ! grep -q '^holding' /tmp/crowd.out; do sleep 0.2; i=$((i + 1)); done
  echo "vm: $name: crowd $(head -n 1 /tmp/crowd.out) $(cat /tmp/crowd.err)"
  echo "vm: $name: held: agent $(stat_of test/agent); parent $(stat_of test)"
  held=0 i=1
  while [ $i -le "$PROBES" ]; do
    r=$(probe)
    case $r in ok*) held=$((held + 1)) ;; *) echo "vm: $name: probe $i while held: $r" ;; esac
    sleep 1
    i=$((i + 1))
  done
  echo "vm: $name: after the probes: agent $(stat_of test/agent)"
  kill "$crowd" 2>/dev/null
  i=0
  while [ $i -lt 100 ] && ! grep -q '^released' /tmp/crowd.out; do sleep 0.1; i=$((i + 1)); done
  kill -9 "$crowd" 2>/dev/null  # at most 10 s to close its connections
  wait "$crowd"
  echo "vm: $name: crowd $(tail -n 1 /tmp/crowd.out)"
  sleep 1
  after=0 i=1
  while [ $i -le "$AFTER" ]; do
    r=$(probe)
    case $r in ok*) after=$((after + 1)) ;; *) echo "vm: $name: probe $i after: $r" ;; esac
    sleep 1
    i=$((i + 1))
  done
  oom=$(($(oom_kills) - oom_before))
  same=no
  agent_alive && [ "$agent_pid" = "$pid" ] && same=yes
  dmesg | grep -E 'Killed process|invoked oom-killer' | head -n 4 | sed "s/^/vm: $name: kernel: /"
  echo "SCENARIO $name | held $held/$PROBES | after $after/$AFTER | oom_kill $oom | pid_same $same | $(($(cut -d. -f1 /proc/uptime) - began)) s"
}

start_agent || { echo VM-DONE; poweroff -f; }

wanted() { case " $SCENARIOS " in *" $1 "*) return 0 ;; esac; return 1; }
# Page cache: a file on an ext2 file system on a RAM disk (brd) is block-
# device backed, so its pages are file cache (tmpfs would be shmem). Written
# from the root cgroup and dropped, then read three times by the agent's
# sibling under the shared 64M parent, which makes it active file cache. It
# comes first, while the agent holds little: the file must fit beside it to
# stay active.
wanted pagecache && while read -r m args; do
  # shellcheck disable=SC2086  # the module's parameters, one word each
  insmod "/modules/$m.ko" $args || echo "VM-ERROR: insmod $m"
done </modules.order
if ! wanted pagecache; then
  :
elif mke2fs -q /dev/ram0 >/dev/null && mount -t ext4 /dev/ram0 /mnt; then
  dd if=/dev/zero of=/mnt/file bs=1M count="$FILE_MIB" 2>/dev/null
  sync
  echo 3 >/proc/sys/vm/drop_caches
  ensure_agent  # before the cache fills its parent
  sh -c 'echo $$ >/sys/fs/cgroup/test/reader/cgroup.procs && for i in 1 2 3; do cat /mnt/file >/dev/null; done'
  echo "vm: page cache: reader $(stat_of test/reader); parent $(stat_of test)"
  active=$(awk '$1 == "active_file" { print int($2 / 1024) }' $cg/test/reader/memory.stat)
  scenario pagecache idle "$READERS_CROWD"
  echo "PAGECACHE active_file ${active}K"
  echo "vm: page cache: reader $(stat_of test/reader)"
  # The other floods get the parent to themselves.
  umount /mnt
  echo 3 >/proc/sys/vm/drop_caches
  echo "vm: page cache dropped: parent $(stat_of test)"
else
  echo "VM-ERROR: no ext2 file system on /dev/ram0"
  ls -l /dev/ram0
  grep ext /proc/filesystems
  dmesg | tail -n 5
fi

wanted idle && scenario idle idle "$IDLE" --sources "$IDLE_SOURCES"
wanted targets && scenario targets targets "$TARGETS"
wanted nonreaders && scenario nonreaders nonreaders "$NONREADERS"
wanted redirects && scenario redirects redirects "$REDIRECTS"

echo "vm: the agent's log: $(wc -l </tmp/agent.log) lines, $(grep -c 'Accept error' /tmp/agent.log) of them accept errors; the first 3 and the last 3:"
{ head -n 3 /tmp/agent.log; echo ...; tail -n 3 /tmp/agent.log; } | sed 's/^/vm: log: /'
echo VM-DONE
poweroff -f
