#!/usr/bin/env bash
# The memory floods on cgroup v2, in a VM: Debian's kernel (the package
# linux-image-amd64 depends on, downloaded with apt-get and unpacked into
# build/vm, not installed) booted by qemu with cgroup_no_v1=all and an
# initramfs holding busybox-static, the static agent and the static flood
# client (deploy/flood_client.cpp). Its /init (deploy/vm/init.sh) puts the
# agent under a parent cgroup with memory.max 64M and runs, one after
# another: 200 idle connections after a sibling cgroup under that parent
# re-read a 52 MiB file three times (active page cache), 50,000 idle
# connections, 300 unfinished 1 MiB targets, 100 pipelining peers that never
# read, and 30 peers whose one request is answered by a 301 with a 3 MiB
# Location. Each crowd is held, replacing what the agent closes, while 20
# probes are made 1 s apart; 5 more follow its release.
# Fails on any OOM kill, on an agent PID that changed, or on fewer than 19 of
# 20 probes answered while a crowd is held or fewer than 5 of 5 after.
#
#   AGENT=/path/to/static/qir-agent   another build (its version from
#                                     AGENT_VERSION, else from its build's CMakeCache.txt)
#   SMP=2                             the VM's CPUs (and so the agent's loops)
#   VM_TIMEOUT=900                    seconds before qemu is killed
#   PROBES=20 AFTER=5 IDLE=50000      the probes and the idle crowd's size
#
# Prints "N passed, N failed"; exits non-zero on any failure. Runs under TCG
# unless kvm_intel or kvm_amd is loaded (the /dev/kvm of a nested paravirtual
# host cannot boot this kernel).
set -uo pipefail
[ -z "${AGENT:-}" ] || AGENT=$(realpath -e "$AGENT") || { echo "AGENT: no such file" >&2; exit 1; }
cd "$(dirname "$0")/.." || exit 1
export LC_ALL=C.UTF-8
source scripts/lib.sh

scripts/setup.sh || abort "scripts/setup.sh"
work=build/vm
mkdir -p "$work"
smp=${SMP:-2}
vm_timeout=${VM_TIMEOUT:-900}
quiet() { local out; out=$("$@" 2>&1) || { printf '%s\n' "$out" >&2; return 1; }; }

# --- the agent: the static Release build the image ships, unless AGENT names one ---
if [ -n "${AGENT:-}" ]; then
  agent=$AGENT
  version=${AGENT_VERSION:-}
  dir=$(dirname "$agent")
  while [ -z "$version" ] && [ "$dir" != / ] && [ "$dir" != . ]; do
    [ -f "$dir/CMakeCache.txt" ] && version=$(build_version "$dir")
    dir=$(dirname "$dir")
  done
  [ -n "$version" ] || abort "AGENT=$agent: its version (set AGENT_VERSION)"
else
  quiet cmake -S . -B build/image -G Ninja -DCMAKE_BUILD_TYPE=Release -DQIR_BUILD_TESTS=OFF -DQIR_STATIC=ON ||
    abort "configure the static agent (build/image)"
  quiet cmake --build build/image -j 8 || abort "build the static agent (build/image)"
  agent=build/image/cmd/qir-agent/qir-agent
  version=$(build_version build/image)
fi
file -b "$agent" | grep -q 'static' || abort "$agent is a static executable"

# --- the flood client ---------------------------------------------------------
g++ -std=c++20 -O2 -Wall -Wextra -static -o "$work/flood_client" deploy/flood_client.cpp ||
  abort "build the flood client (g++ -static)"

# --- the kernel: Debian's, downloaded and unpacked --------------------------------
kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
if [ -z "$kpkg" ]; then
  quiet apt-get -o DPkg::Lock::Timeout=600 update -qq
  kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
fi
[ -n "$kpkg" ] || abort "apt-cache: the kernel package linux-image-amd64 depends on"
kdir=$work/kernel/$kpkg
if [ ! -f "$kdir/done" ]; then
  rm -rf "$kdir"
  mkdir -p "$kdir"
  (cd "$kdir" && quiet apt-get -o DPkg::Lock::Timeout=600 download "$kpkg") || abort "apt-get download $kpkg"
  dpkg-deb -x "$kdir"/*.deb "$kdir/root" || abort "dpkg-deb -x $kpkg"
  rm -f "$kdir"/*.deb
  touch "$kdir/done"
fi
vmlinuz=$(ls "$kdir"/root/boot/vmlinuz-* 2>/dev/null | head -n 1)
modules=$(ls -d "$kdir"/root/lib/modules/* 2>/dev/null | head -n 1)
[ -n "$vmlinuz" ] && [ -n "$modules" ] || abort "$kpkg holds a vmlinuz and its modules"

# --- the initramfs -------------------------------------------------------------
stage=$work/initramfs
rm -rf "$stage"
mkdir -p "$stage"/{bin,dev,proc,sys,tmp,mnt,modules}
cp /bin/busybox "$stage/bin/busybox"
file -b "$stage/bin/busybox" | grep -q 'static' || abort "/bin/busybox is busybox-static's"
for applet in $("$stage/bin/busybox" --list); do
  [ "$applet" = busybox ] || ln -s busybox "$stage/bin/$applet"
done
cp "$agent" "$stage/bin/qir-agent"
cp "$work/flood_client" "$stage/bin/flood_client"
cp deploy/vm/init.sh "$stage/init"
chmod 0755 "$stage/init"
# The RAM disk and ext4 (which mounts ext2), with what they depend on, in
# load order; ext4 asks the crypto API for crc32c when it mounts.
order=()
add_module() {
  local name=$1 ko deps d
  for d in "${order[@]}"; do [ "$d" = "$name" ] && return 0; done
  ko=$(find "$modules/kernel" -name "$name.ko" | head -n 1)
  [ -n "$ko" ] || { echo "no module $name in $kpkg" >&2; return 1; }
  deps=$(strings "$ko" | sed -n 's/^depends=//p' | head -n 1)
  for d in ${deps//,/ }; do add_module "$d" || return 1; done
  cp "$ko" "$stage/modules/$name.ko"
  order+=("$name")
}
add_module crc32c_generic && add_module ext4 && add_module brd || abort "the modules crc32c_generic, ext4 and brd"
# init.sh loads each line of modules.order with insmod: a name, then its parameters.
for m in "${order[@]}"; do
  if [ "$m" = brd ]; then echo "brd rd_nr=1 rd_size=61440"; else echo "$m"; fi
done >"$stage/modules.order"
port=8082
cat >"$stage/config" <<EOF
PORT=$port
VERSION=$version
PROBES=${PROBES:-20}
AFTER=${AFTER:-5}
OPEN=${OPEN:-90}
IDLE=${IDLE:-50000}
IDLE_SOURCES=4
TARGETS=300
NONREADERS=100
REDIRECTS=30
READERS_CROWD=200
FILE_MIB=52
SCENARIOS="${SCENARIOS:-pagecache idle targets nonreaders redirects}"
EOF
initrd=$work/initramfs.cpio.gz
(cd "$stage" && find . | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$initrd" || abort "the initramfs (cpio, gzip)"

# --- boot ------------------------------------------------------------------------
accel=tcg
if { [ -d /sys/module/kvm_intel ] || [ -d /sys/module/kvm_amd ]; } && [ -w /dev/kvm ]; then accel=kvm; fi
log=$work/console.log
echo "note: booting $kpkg ($accel, $smp CPUs, 512M) with agent $agent (version $version); console in $log"
start=$(date +%s)
qemu-system-x86_64 -accel "$accel" -m 512M -smp "$smp" -nographic -nodefaults -no-reboot \
  -serial stdio -kernel "$vmlinuz" -initrd "$initrd" \
  -append "console=ttyS0 cgroup_no_v1=all panic=-1 quiet" </dev/null >"$log" 2>&1 &
qemu=$!
trap 'kill "$qemu" 2>/dev/null' EXIT  # by its PID, however this script ends
trap 'exit 1' INT TERM HUP
timed_out=""
while kill -0 "$qemu" 2>/dev/null; do
  if [ $(($(date +%s) - start)) -ge "$vm_timeout" ]; then
    timed_out=yes
    kill "$qemu" 2>/dev/null
    sleep 2
    kill -9 "$qemu" 2>/dev/null
    break
  fi
  sleep 1
done
wait "$qemu" 2>/dev/null
elapsed=$(($(date +%s) - start))
# The console, less its escape sequences and carriage returns.
sed -E $'s/\x1b(\\[[0-9;?]*[A-Za-z]|c)//g; s/\r//g' "$log" >"$log.txt"
grep -E '^(vm|SCENARIO|VM-)' "$log.txt" | sed 's/^/  /'
echo "note: the VM ran $elapsed s"
check "the VM finished within $vm_timeout s" test -z "$timed_out"
check "the VM ran its floods to the end (VM-DONE)" grep -q '^VM-DONE' "$log.txt"
check "no error in the VM's setup" test -z "$(grep '^VM-ERROR' "$log.txt")"

# --- the floods' results -------------------------------------------------------
# The page-cache flood means something only if the reader's cache was active.
if [[ " ${SCENARIOS:-pagecache} " == *" pagecache "* ]]; then
  active=$(sed -En 's/^PAGECACHE active_file ([0-9]+)K$/\1/p' "$log.txt")
  check "pagecache: the sibling's file cache is active (active_file ${active:-?} KiB, at least 45 MiB of the 52 MiB file)" \
    test "${active:-0}" -ge $((45 * 1024))
fi
probes=${PROBES:-20} after=${AFTER:-5}
need=$((probes - probes / 20))  # 19 of 20
for name in ${SCENARIOS:-pagecache idle targets nonreaders redirects}; do
  line=$(grep "^SCENARIO $name |" "$log.txt" | head -n 1)
  if [ -z "$line" ]; then fail "$name: the flood ran (no SCENARIO line)"; continue; fi
  held=$(sed -E 's/.*\| held ([0-9]+)\/.*/\1/' <<<"$line")
  got_after=$(sed -E 's/.*\| after ([0-9]+)\/.*/\1/' <<<"$line")
  oom=$(sed -E 's/.*\| oom_kill ([0-9-]+).*/\1/' <<<"$line")
  same=$(sed -E 's/.*\| pid_same ([a-z]+).*/\1/' <<<"$line")
  check "$name: at least $need of $probes probes answered while the crowd is held (answered $held)" test "$held" -ge "$need"
  check "$name: $after of $after probes answered after it (answered $got_after)" test "$got_after" -ge "$after"
  check "$name: no OOM kill (oom_kill $oom)" test "$oom" = 0
  check "$name: the same agent still runs (pid_same $same)" test "$same" = yes
done
summary
[ "$failed" -eq 0 ]
