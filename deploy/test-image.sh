#!/usr/bin/env bash
# Builds the image with scripts/image.sh and checks it with podman: its size,
# user, port, labels and files, its SBOM; the static agent's hardening; the agent run
# read-only with no capabilities on the host network, answering on 127.0.0.1
# and ::1, resolving a PORT service name from the image's /etc/services, and
# ending on `podman stop` as PID 1; then the Kubernetes manifest's pod
# template played with `podman kube play`; then, with the manifest's memory
# limit and socket memory charged, floods that must not get the agent
# OOM-killed, with probes answered while each is held. Prints "N passed,
# N failed"; exits non-zero on any failure. Runs podman as root (through sudo if need be).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
[ "$(id -u)" -eq 0 ] || exec sudo "$0" "$@"
export LC_ALL=C.UTF-8

source scripts/lib.sh
manifest=deploy/kubernetes/qir-agent.yaml
max_image_bytes=3000000
name=qir-agent-test-$$
python_yaml=/usr/bin/python3  # Debian's, with python3-yaml

tmp=$(mktemp -d)
containers=() pod_file=""

cleanup() {
  for c in "${containers[@]}"; do timeout 60 podman rm -f -t 0 "$c" >/dev/null 2>&1; done
  [ -z "$pod_file" ] || timeout 60 podman kube down "$pod_file" >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP  # through cleanup

# --- podman's configuration for this test ---------------------------------------
# runc: it works with hybrid cgroups (v1 controllers beside a v2 mount), on
# which crun fails. Podman gives a root container limits of its own (1048576
# files) that a host with lower hard limits refuses: stay at or below this
# shell's hard limits, and give no more processes than an agent with a thread
# per core needs (a host here refused 32769 processes while its hard limit
# said 96352). No systemd is needed: cgroupfs, events to a file.
hard_limit() { local v; v=$(ulimit -H "$1"); [ "$v" = unlimited ] && v=$2; echo $((v < $2 ? v : $2)); }
nofile=$(hard_limit -n 1048576)
nproc=$(hard_limit -u 4096)
cat >"$tmp/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=$nofile:$nofile", "nproc=$nproc:$nproc"]

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
EOF
export CONTAINERS_CONF=$tmp/containers.conf

# Ports free on every address, as the agent binds them all (dual-stack).
free_ports() {  # PORT... -> those of them free (0: one the system picks)
  python3 - "$@" <<'EOF'
import errno, socket, sys
def bind(port):
    try:
        s = socket.socket(socket.AF_INET6)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", port))
    except OSError as e:
        if e.errno not in (errno.EAFNOSUPPORT, errno.EADDRNOTAVAIL):
            return None
        s = socket.socket(socket.AF_INET)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return None
    with s:
        return s.getsockname()[1]
for p in sys.argv[1:]:
    port = bind(int(p))
    if port:
        print(port)
EOF
}
free_port() { free_ports 0; }
has_ipv6=$(python3 -c '
import socket
try: socket.socket(socket.AF_INET6).bind(("::1", 0)); print("yes")
except OSError: pass')

get() {  # get HOST PORT: GET /healthz into $tmp/body; prints "CODE TYPE"
  local host=$1
  [[ $host == *:* ]] && host="[$host]"
  curl -sS --connect-timeout 2 --max-time 5 -o "$tmp/body" -w '%{http_code} %{content_type}' \
    "http://$host:$2/healthz" 2>/dev/null
}
wait_answer() {  # wait_answer PORT CONTAINER: up to about 10 s
  local _
  for _ in $(seq 100); do
    get 127.0.0.1 "$1" >/dev/null && return 0
    [ "$(podman inspect -f '{{.State.Running}}' "$2" 2>/dev/null)" = true ] || return 1
    sleep 0.1
  done
  return 1
}
check_document() {  # check_document WHAT HOST PORT
  local code
  code=$(get "$2" "$3")
  check "$1: GET /healthz on $2 answers 200 application/json (got: ${code:-no answer})" \
    test "$code" = "200 application/json"
  check_body "$1: the body on $2 is the health document" "$tmp/body" "$expected_body"
}
documents() {  # documents WHAT PORT: over 127.0.0.1 and, where the host has IPv6, ::1
  check_document "$1" 127.0.0.1 "$2"
  if [ -n "$has_ipv6" ]; then check_document "$1" ::1 "$2"; else echo "note: no IPv6 on this host; ::1 not tried"; fi
}
status_field() { awk -v f="$2:" '$1 == f { $1 = ""; sub(/^ /, ""); print }' "/proc/$1/status"; }
process() {  # process WHAT CONTAINER: the agent process as the kernel sees it
  local pid
  pid=$(podman inspect -f '{{.State.Pid}}' "$2")
  [ -n "$pid" ] && [ "$pid" != 0 ] || { fail "$1: the container has a process"; return; }
  check "$1: runs as user and group 65534 ($(status_field "$pid" Uid | tr '\t' ' ') / $(status_field "$pid" Gid | tr '\t' ' '))" \
    test "$(status_field "$pid" Uid | tr -s '\t ' ' ')" = "65534 65534 65534 65534" \
      -a "$(status_field "$pid" Gid | tr -s '\t ' ' ')" = "65534 65534 65534 65534"
  check "$1: no effective or bounding capability" \
    test "$(status_field "$pid" CapEff)" = 0000000000000000 -a "$(status_field "$pid" CapBnd)" = 0000000000000000
  check "$1: the agent is PID 1 of its container (NSpid $(status_field "$pid" NSpid | tr '\t' ' '))" \
    test "$(status_field "$pid" NSpid | awk '{ print $NF }')" = 1
  check "$1: read-only root file system" test "$(podman inspect -f '{{.HostConfig.ReadonlyRootfs}}' "$2")" = true
}

# --- build ----------------------------------------------------------------------
# The version is the build's (QIR_AGENT_VERSION, as for scripts/image.sh).
if timeout 900 scripts/image.sh >"$tmp/build.log" 2>&1; then
  pass "scripts/image.sh built $(tail -n 1 "$tmp/build.log")"
else
  tail -n 40 "$tmp/build.log"
  abort "scripts/image.sh built the image"
fi
version=$(build_version build/image)
image=localhost/qir-agent:$version
# The flood client of the memory floods (deploy/flood_client.cpp), for this host.
flood_client=$tmp/flood_client
g++ -std=c++20 -O2 -Wall -Wextra -o "$flood_client" deploy/flood_client.cpp || abort "build the flood client"
expected_body=$(health_document "$version")
podman image exists "$image" || abort "$image exists"

# --- the images: one per architecture under one tag ---------------------------------
# The tag is a manifest list; each architecture's image is checked alike.
arches=(amd64 arm64)
declare -A build_dir=([amd64]=build/image [arm64]=build/image-arm64)
declare -A elf_machine=([amd64]="Advanced Micro Devices X86-64" [arm64]=AArch64)
manifest_digests() {  # prints "ARCH DIGEST" for each platform of the list
  podman manifest inspect "$image" | python3 -c '
import json, sys
for m in json.load(sys.stdin)["manifests"]:
    p = m["platform"]
    print(p["os"] + "/" + p["architecture"], m["digest"])'
}
platforms=$(manifest_digests | awk '{ print $1 }' | sort | tr '\n' ' ')
check "$image is a manifest list of linux/amd64 and linux/arm64 (holds: $platforms)" \
  test "$platforms" = "linux/amd64 linux/arm64 "
declare -A ref=()
while read -r platform digest; do ref[${platform#linux/}]=${image%:*}@$digest; done < <(manifest_digests)

# --- the supply-chain labels and the SBOM (begin) ---
# The Debian packages in each image: those the static link takes glibc,
# libstdc++ and libgcc from, and netbase (/etc/services).
declare -A sbom_packages=([amd64]="libc6-dev:amd64 libgcc-12-dev:amd64 libstdc++-12-dev:amd64 netbase"
                          [arm64]="libc6-dev-arm64-cross libgcc-12-dev-arm64-cross libstdc++-12-dev-arm64-cross netbase")
image_files() {  # image_files ARCH: the image's files, as find lists them sorted
  local p
  { printf '%s\n' ./etc/services ./usr/bin/qir-agent ./usr/share/doc/qir-agent/qir-agent.spdx.json \
      ./var/lib/dpkg/status.d/netbase.md5sums
    for p in ${sbom_packages[$1]}; do echo "./var/lib/dpkg/status.d/${p%:*}"; done; } | sort | tr '\n' ' '
}
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null)}
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)
licence=LicenseRef-qir-agent-proprietary
source=${QIR_IMAGE_SOURCE:-}
if [ -z "$source" ] && origin=$(git remote get-url origin 2>/dev/null) && [[ $origin =~ ^https?:// ]]; then
  source=$origin
fi
# --- the supply-chain labels and the SBOM (end) ---

image_checks() {  # image_checks ARCH: the image of that architecture
  local arch=$1 what="$1 image" one=${ref[$1]:-} root files size
  [ -n "$one" ] || { fail "$what in the manifest list"; return; }
  inspect() { podman image inspect -f "$1" "$one"; }
  label() { inspect "{{index .Config.Labels \"org.opencontainers.image.$1\"}}"; }
  size=$(inspect '{{.Size}}')
  check "$what: size $size bytes, at most $max_image_bytes" test "${size:-0}" -gt 0 -a "${size:-0}" -le "$max_image_bytes"
  check "$what: architecture $arch, os linux" test "$(inspect '{{.Os}}/{{.Architecture}}')" = "linux/$arch"
  check "$what: user 65534:65534" test "$(inspect '{{.Config.User}}')" = 65534:65534
  check "$what: exposes 8082/tcp" test "$(inspect '{{range $p, $_ := .Config.ExposedPorts}}{{$p}} {{end}}')" = "8082/tcp "
  check "$what: entrypoint is the agent" test "$(inspect '{{json .Config.Entrypoint}}')" = '["/usr/bin/qir-agent"]'
  check "$what: label title qir-agent" test "$(label title)" = qir-agent
  check "$what: label version $version" test "$(label version)" = "$version"
  check "$what: label description" test -n "$(label description)"
  if revision=$(git rev-parse --verify -q HEAD 2>/dev/null); then
    check "$what: label revision is the commit built" test "$(label revision)" = "$revision"
  fi
  # --- the supply-chain labels and the SBOM (begin) ---
  check "$what: label created is SOURCE_DATE_EPOCH, $created (got: $(label created))" test "$(label created)" = "$created"
  check "$what: label licenses $licence, as packaging/copyright grants no licence (got: $(label licenses))" \
    test "$(label licenses)" = "$licence" -a -n "$(grep -l 'No licence is granted' packaging/copyright)"
  check "$what: label source '$source' (QIR_IMAGE_SOURCE, else an http(s) remote origin, else none; got: '$(label source)')" \
    test "$(label source)" = "$source"
  # --- the supply-chain labels and the SBOM (end) ---

  # Nothing but the agent and the services list: no base image, no shell.
  if root=$(podman image mount "$one" 2>"$tmp/mount.err") && [ -d "$root" ]; then
    files=$(cd "$root" && find . ! -type d | sort | tr '\n' ' ')
    check "$what: holds only /etc/services, /usr/bin/qir-agent and the SBOM (holds: $files)" \
      test "$files" = "$(image_files "$arch")"
    check "$what: its agent is the stripped static $arch build" \
      cmp -s "$root/usr/bin/qir-agent" "build/image/context/$arch/qir-agent"
    check "$what: its agent is an ELF for ${elf_machine[$arch]}" \
      grep -q "Machine: *${elf_machine[$arch]}\$" <(readelf -h "$root/usr/bin/qir-agent")
    # --- the supply-chain labels and the SBOM (begin) ---
    check "$what: its /etc/services is netbase's, the checksum dpkg recorded for it" \
      test "$(md5sum <"$root/etc/services" | cut -d' ' -f1)" = \
           "$(dpkg-query -W -f='${Conffiles}\n' netbase | awk '$1 == "/etc/services" { print $2 }')"
    # shellcheck disable=SC2086  # the packages are words
    results "$what: " < <(python3 deploy/check-sbom.py "$root" "$version" "$epoch" ${sbom_packages[$arch]})
    check "$what: the SBOM is also a build artefact" \
      cmp -s "$root/usr/share/doc/qir-agent/qir-agent.spdx.json" "build/image/qir-agent-image_${version}_$arch.spdx.json"
    # --- the supply-chain labels and the SBOM (end) ---
    podman image unmount "$one" >/dev/null 2>&1
  else
    cat "$tmp/mount.err"; fail "$what: podman image mount $one"
  fi
  results "$arch static agent: " < <(packaging/check-hardening.sh "${build_dir[$arch]}/cmd/qir-agent/qir-agent" --static)
}
for arch in "${arches[@]}"; do image_checks "$arch"; done
check "$image itself is the image of this host's architecture" \
  test "$(podman image inspect -f '{{.Architecture}}' "$image")" = "$(dpkg --print-architecture)"

# --- ENGINE=docker: the command it builds with ------------------------------------------
# No docker engine here: a stand-in docker records its arguments, and the
# command must be one multi-platform buildx build of the same context.
mkdir -p "$tmp/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\n' "$tmp/docker.args" >"$tmp/bin/docker"
chmod +x "$tmp/bin/docker"
if PATH=$tmp/bin:$PATH ENGINE=docker QIR_AGENT_VERSION=$version timeout 900 scripts/image.sh >"$tmp/docker.log" 2>&1; then
  docker_args=$(cat "$tmp/docker.args")
  expected="buildx build --platform linux/amd64,linux/arm64 --load -f deploy/Containerfile --build-arg VERSION=$version "
  check "ENGINE=docker: one docker buildx build for both platforms (ran: docker $docker_args)" \
    test "$(wc -l <"$tmp/docker.args")" -eq 1 -a "${docker_args#"$expected"}" != "$docker_args"
  check "ENGINE=docker: tags qir-agent:$version from build/image/context" \
    test "${docker_args%" -t qir-agent:$version build/image/context"}" != "$docker_args"
else
  tail -n 20 "$tmp/docker.log"; fail "ENGINE=docker scripts/image.sh"
fi

# --- run: read-only, no capabilities, host network, a free port ----------------------
run() {  # run NAME PORT_VALUE [ARCH]: a detached container of the image (of ARCH)
  containers+=("$1")
  podman run -d --name "$1" ${3:+--arch "$3"} --read-only --cap-drop=ALL --network host -e PORT="$2" "$image" \
    >"$tmp/run.log" 2>&1 || { cat "$tmp/run.log"; return 1; }
}
stop() {  # stop WHAT CONTAINER: podman stop, which kills after 1 s
  local start end
  start=$(date +%s%N)
  podman stop -t 1 "$2" >/dev/null 2>"$tmp/stop.err" || cat "$tmp/stop.err"
  end=$(date +%s%N)
  # SIGKILL after the second would give 137.
  local rc
  rc=$(podman inspect -f '{{.State.ExitCode}}' "$2")
  check "$1: podman stop ends it on SIGTERM within 1 s: exit status $rc (podman stop took $(( (end - start) / 1000000 )) ms)" \
    test "$rc" = 143
}

serve_checks() {  # serve_checks ARCH: the image of ARCH (arm64 under qemu) run and probed
  local arch=$1 port c what
  port=$(free_port)
  [ -n "$port" ] || abort "pick a free port"
  c=$name-$arch
  what="$arch, port $port"
  if run "$c" "$port" "$arch" && wait_answer "$port" "$c"; then
    pass "$arch: podman run --arch $arch --read-only --cap-drop=ALL --network host: the agent answers on port $port"
    check "$arch: runs the $arch image" \
      test "$(podman inspect -f '{{.Image}}' "$c")" = "$(podman image inspect -f '{{.Id}}' "${ref[$arch]}")"
    check "$arch: banner on standard output" \
      test "$(podman logs "$c" 2>/dev/null)" = "Starting Brindlevox QIR Agent version $version on port $port..."
    documents "$what" "$port"
    process "$what" "$c"
    stop "$what" "$c"
    check "$arch: nothing on standard error" test -z "$(podman logs "$c" 2>&1 >/dev/null)"
  else
    podman logs "$c" 2>&1 | tail -n 20
    fail "$arch: podman run --arch $arch --read-only --cap-drop=ALL --network host: the agent answers on port $port"
  fi
}
for arch in "${arches[@]}"; do serve_checks "$arch"; done

# --- run: PORT as a service name ------------------------------------------------------
# The static glibc looks it up in the image's /etc/services with its built-in
# files backend. Any TCP service from 1024 up (no privilege needed) whose port
# is free here will do.
read -r service service_port < <(
  awk '$1 !~ /^#/ && $2 ~ /^[0-9]+\/tcp$/ { split($2, p, "/"); if (p[1] >= 1024) print $1, p[1] }' /etc/services |
    while read -r s p; do [ -n "$(free_ports "$p")" ] && { echo "$s $p"; break; }; done)
if [ -z "${service:-}" ]; then
  fail "a TCP service from 1024 up whose port is free"
else
  c2=$name-service
  if run "$c2" "$service" && wait_answer "$service_port" "$c2"; then
    pass "PORT=$service resolves in the image: the agent answers on port $service_port"
    check "banner names port $service" \
      test "$(podman logs "$c2" 2>/dev/null)" = "Starting Brindlevox QIR Agent version $version on port $service..."
    check_document "PORT=$service" 127.0.0.1 "$service_port"
    stop "PORT=$service" "$c2"
  else
    podman logs "$c2" 2>&1 | tail -n 20
    fail "PORT=$service resolves in the image: the agent answers on port $service_port"
  fi
fi

# --- Kubernetes: the DaemonSet's pod template, played by podman -------------------------
# yamllint (Debian's) in its strict mode: warnings fail too. Lines may be
# long (the comments' measured figures), documents start with ---.
if timeout 60 yamllint --strict -d '{extends: default, rules: {line-length: disable, document-start: disable}}' \
     "$manifest" >"$tmp/yamllint.out" 2>&1; then
  pass "yamllint --strict: the manifest"
else
  cat "$tmp/yamllint.out"; fail "yamllint --strict: the manifest"
fi
results "" < <("$python_yaml" deploy/pod_from_daemonset.py check "$manifest" "$version")
manifest_image=$("$python_yaml" deploy/pod_from_daemonset.py image "$manifest")
check "the manifest names the image of the version built, qir-agent:$version (names: $manifest_image)" \
  test "${manifest_image##*:}" = "$version"
# One DaemonSet for every node: the manifest list, not the manifest, picks the architecture.
check "the manifest names no architecture (no kubernetes.io/arch selector or affinity)" \
  test -z "$(grep -v '^ *#' "$manifest" | grep -E 'kubernetes\.io/arch|nodeAffinity')"
kube_port=$(free_port)
kube_name=$name-kube
pod_file=$tmp/pod.yaml
if ! "$python_yaml" deploy/pod_from_daemonset.py pod "$manifest" "$image" "$kube_port" "$kube_name" >"$pod_file"; then
  abort "a Pod from the DaemonSet's template"
fi
# podman logs an error for each probe, which it would run from systemd timers
# that a host without systemd lacks; the pod runs regardless.
if timeout 120 podman kube play "$pod_file" >"$tmp/kube.log" 2>&1; then
  pass "podman kube play: the DaemonSet's pod template with $image"
  kube_container=$kube_name-qir-agent
  if wait_answer "$kube_port" "$kube_container"; then
    pass "pod: the agent answers on port $kube_port"
    documents "pod" "$kube_port"
    process "pod" "$kube_container"
    pid=$(podman inspect -f '{{.State.Pid}}' "$kube_container")
    check "pod: no privilege escalation (NoNewPrivs 1)" test "$(status_field "$pid" NoNewPrivs)" = 1
    check "pod: a seccomp filter (RuntimeDefault)" test "$(status_field "$pid" Seccomp)" = 2
    check "pod: the manifest's memory limit" \
      test "$(podman inspect -f '{{.HostConfig.Memory}}' "$kube_container")" = \
           "$("$python_yaml" deploy/pod_from_daemonset.py memory-limit "$manifest")"
  else
    cat "$tmp/kube.log"; podman logs "$kube_container" 2>&1 | tail -n 20
    fail "pod: the agent answers on port $kube_port"
  fi
  if timeout 120 podman kube down "$pod_file" >"$tmp/kube-down.log" 2>&1 && ! podman pod exists "$kube_name"; then
    pass "podman kube down removes the pod"
    pod_file=""
  else
    cat "$tmp/kube-down.log"; fail "podman kube down removes the pod"
  fi
else
  cat "$tmp/kube.log"
  fail "podman kube play: the DaemonSet's pod template with $image"
fi

# --- memory: the manifest's limit, socket memory charged, floods ----------------------
# The agent runs with the manifest's memory limit and the kernel's socket
# memory charged to its cgroup (cgroup v2 always charges it; v1 only once a
# TCP limit is written, so a limit far above anything is). Floods, one after
# another, must not get it OOM-killed: idle connections that each made one
# request, up to its descriptor limit (at most 25,000: the ephemeral ports of
# one client address), 300 peers with unfinished 1 MiB targets, 100
# pipelining peers that never read, 30 peers whose one request ("//" and
# 1,040,000 '"') is answered by a 301 with a 3 MiB Location and who never
# read (deploy/flood_client.cpp). Each crowd is held, replacing what the
# agent closes, while 20 probes are made 1 s apart: at least 19 must be
# answered. After each, the cgroup's OOM-kill count is still 0, the PID is the
# same and the probe is answered.
memory_cgroup() {  # memory_cgroup PID: the host directory of its memory cgroup, "v1 DIR" or "v2 DIR"
  local line
  line=$(grep -E '^[0-9]+:([^:]*,)?memory(,[^:]*)?:' "/proc/$1/cgroup")
  if [ -n "$line" ]; then
    echo "v1 $(awk '/ - cgroup / && $NF ~ /(^|,)memory(,|$)/ { print $5; exit }' /proc/self/mountinfo)${line#*:*:}"
  else
    line=$(grep '^0::' "/proc/$1/cgroup")
    echo "v2 $(awk '/ - cgroup2 / { print $5; exit }' /proc/self/mountinfo)${line#0::}"
  fi
}
memory_floods() {
  local limit port c pid cg kind cgv nofile idle
  limit=$("$python_yaml" deploy/pod_from_daemonset.py memory-limit "$manifest")
  port=$(free_port)
  c=$name-memory
  containers+=("$c")
  if ! podman run -d --name "$c" --read-only --cap-drop=ALL --network host --memory "$limit" \
       -e PORT="$port" "$image" >"$tmp/run.log" 2>&1 || ! wait_answer "$port" "$c"; then
    cat "$tmp/run.log"; fail "memory: the agent runs with the manifest's memory limit ($limit bytes)"; return
  fi
  pid=$(podman inspect -f '{{.State.Pid}}' "$c")
  read -r cgv cg < <(memory_cgroup "$pid")
  if [ "$cgv" = v1 ]; then
    echo 9223372036854771712 >"$cg/memory.kmem.tcp.limit_in_bytes" 2>/dev/null
    check "memory: socket memory charged to the cgroup (v1: a TCP limit written to $cg)" \
      test "$(cat "$cg/memory.kmem.tcp.limit_in_bytes" 2>/dev/null)" = 9223372036854771712
    check "memory: the container's limit is the manifest's" test "$(cat "$cg/memory.limit_in_bytes")" = "$limit"
  else
    check "memory: the container's limit is the manifest's ($cg)" test "$(cat "$cg/memory.max")" = "$limit"
  fi
  charged() {  # bytes charged to the cgroup, socket buffers included (0 once it is gone)
    if [ ! -d "$cg" ]; then
      echo 0
    elif [ "$cgv" = v1 ]; then
      echo $(( $(cat "$cg/memory.usage_in_bytes") + $(cat "$cg/memory.kmem.tcp.usage_in_bytes") ))
    else
      cat "$cg/memory.current"
    fi
  }
  oom_kills() {  # the cgroup's OOM kills; once the container is gone, how it ended
    [ -d "$cg" ] || {
      echo "unknown, its cgroup is gone: $(podman inspect -f 'exit status {{.State.ExitCode}}, OOMKilled {{.State.OOMKilled}}' "$c" 2>&1)"
      return
    }
    awk '$1 == "oom_kill" { print $2 }' "$cg/$([ "$cgv" = v1 ] && echo memory.oom_control || echo memory.events)"
  }
  nofile=$(awk '/^Max open files/ { print $4 }' "/proc/$pid/limits")
  local mine; mine=$(ulimit -Hn); [ "$mine" = unlimited ] && mine=$nofile
  idle=$(( nofile < 25000 ? nofile : 25000 ))
  idle=$(( idle < mine - 200 ? idle : mine - 200 ))  # the client's descriptors, too
  echo "note: memory cgroup $cgv $cg, limit $limit, $(charged) bytes charged at rest, agent's descriptor limit $nofile"
  flood() {  # flood WHAT MODE COUNT [OPTIONS]: a crowd held while probes run, then released
    local what=$1 peak=0 now before answered=0 i r crowd_pid
    before=$(charged)
    ( ulimit -n $(( $3 + 200 )) 2>/dev/null || ulimit -Sn "$(ulimit -Hn)"
      exec "$flood_client" "$port" "${@:2}" --open-seconds 120 --hold 300 ) >"$tmp/crowd.out" 2>"$tmp/crowd.err" &
    crowd_pid=$!
    for _ in $(seq 750); do  # at most 150 s
      grep -q '^holding' "$tmp/crowd.out" && break
      kill -0 "$crowd_pid" 2>/dev/null || break
      sleep 0.2
    done
    if grep -q '^holding' "$tmp/crowd.out"; then
      echo "note: $what: crowd $(head -n 1 "$tmp/crowd.out") $(cat "$tmp/crowd.err")"
    else
      cat "$tmp/crowd.err"; fail "memory: $what: the flood client reports"
    fi
    # While the crowd is held, replacing what the agent closes (up to 100 a
    # second): 20 new connections 1 s apart, each GET /healthz with a 2 s
    # timeout, as a kubelet's probes are.
    for i in $(seq 20); do
      r=$("$flood_client" "$port" probe "$version" --timeout 2)
      if [[ $r == ok* ]]; then answered=$((answered + 1)); else echo "note: $what: probe $i while held: $r"; fi
      now=$(charged); [ "$now" -gt "$peak" ] && peak=$now
      sleep 1
    done
    echo "note: $what: $before bytes charged before, $peak at most while held (with sockets)"
    check "memory: $what: at least 19 of 20 probes answered while the crowd is held (answered $answered)" \
      test "$answered" -ge 19
    kill "$crowd_pid" 2>/dev/null
    wait "$crowd_pid" 2>/dev/null
    echo "note: $what: crowd $(tail -n 1 "$tmp/crowd.out")"
    check "memory: $what: no OOM kill (oom_kill $(oom_kills))" test "$(oom_kills)" = 0
    check "memory: $what: the same agent still runs (PID $pid)" \
      test "$(podman inspect -f '{{.State.Running}} {{.State.Pid}}' "$c")" = "true $pid"
    check "memory: $what: the probe is answered afterwards" wait_answer "$port" "$c"
  }
  # Near the limit each new connection is accepted, and the connection idle
  # longest is closed to make room.
  flood "idle connections up to the descriptor limit" idle "$idle"
  check "memory: room made near the limit, and logged" \
    grep -qE "^http: closed [0-9]+ connections? to make room: memory: [0-9]+ bytes in use of the cgroup's limit of $limit\$" \
    <(podman logs "$c" 2>&1 | sed -E 's|^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ||')
  flood "300 peers with unfinished 1 MiB targets" targets 300
  flood "100 pipelining peers that never read" nonreaders 100
  flood "30 peers whose request is answered by a 301 with a 3 MiB Location, never read" redirects 30
  podman logs "$c" 2>&1 | grep -m 3 "to make room" | sed 's/^/note: log: /'
  check "memory: nothing else on standard error" \
    test -z "$(podman logs "$c" 2>&1 >/dev/null | grep -v "http: closed [0-9]* connections\? to make room: ")"
  timeout 60 podman rm -f -t 0 "$c" >/dev/null 2>&1
}
memory_floods

summary
[ "$failed" -eq 0 ]
