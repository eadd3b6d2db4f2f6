#!/usr/bin/env bash
# Builds the .deb in build/package, checks it with lintian, checks its control
# data, the hardening of its binary, its contents, changelog, man page and
# unit, runs it under a booted systemd in a throwaway container
# (packaging/test-systemd.sh), installs it with dpkg, runs and probes the installed agent over
# loopback, and removes and purges the package again. Prints "N passed, N failed"; exits
# non-zero on any failure. Needs root, or sudo, for dpkg.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
export LC_ALL=C.UTF-8  # man and groff warn about a locale that is not there

source scripts/lib.sh
build=build/package
arch=$(dpkg --print-architecture)
bin=/usr/bin/qir-agent
unit=/usr/lib/systemd/system/qir-agent.service
man=/usr/share/man/man8/qir-agent.8.gz
doc=/usr/share/doc/qir-agent
overrides=/usr/share/lintian/overrides/qir-agent
wants=/etc/systemd/system/multi-user.target.wants/qir-agent.service
mask=/etc/systemd/system/qir-agent.service

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

tmp=$(mktemp -d)
agent_pid="" installed=""

status() { dpkg-query -W -f='${Status}' qir-agent 2>/dev/null; }
not_installed() { case "$(status)" in "" | "unknown ok not-installed") return 0 ;; esac; return 1; }
no_output() {  # the command succeeds and prints nothing; else shows what it printed
  local out
  if out=$("$@" 2>&1) && [ -z "$out" ]; then return 0; fi
  printf '%s\n' "$out"
  return 1
}
quiet() { "$@" >/dev/null 2>&1; }
has_word() { [[ " $2 " == *" $1 "* ]]; }

cleanup() {
  # Leave nothing behind after a failure part-way: our agent, our package.
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -KILL "$agent_pid"; wait "$agent_pid" 2>/dev/null
  fi
  if [ -n "$installed" ] && ! not_installed; then
    timeout 120 "${as_root[@]}" dpkg -P qir-agent >/dev/null 2>&1
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP  # through cleanup

# --- build and pack -----------------------------------------------------------
# The version is the build's: QIR_AGENT_VERSION when set, as for scripts/run.sh.
rm -f "$build"/qir-agent_*.deb
log=$tmp/build.log
if ! { timeout 300 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQIR_BUILD_TESTS=OFF \
         -DCMAKE_INSTALL_PREFIX=/usr ${QIR_AGENT_VERSION:+-DQIR_AGENT_VERSION="$QIR_AGENT_VERSION"} &&
       timeout 900 cmake --build "$build" &&
       (cd "$build" && timeout 300 cpack -G DEB); } >"$log" 2>&1; then
  tail -n 40 "$log"
  abort "release build and cpack -G DEB"
fi
version=$(build_version "$build")
deb=$build/qir-agent_${version}_${arch}.deb
expected_body=$(health_document "$version")
[ -f "$deb" ] || { ls "$build"/*.deb; abort "cpack made $deb"; }
pass "cpack made $deb"

# --- lintian ------------------------------------------------------------------
# Debian's own checker: no error, no warning, and no information left that
# the shipped override file does not answer (with its reason).
lint() {  # lint DEB PREFIX
  timeout 300 lintian --display-info --show-overrides "$1" >"$tmp/lintian.out" 2>"$tmp/lintian.err"
  grep -v '^running with root privileges is not recommended!$' "$tmp/lintian.err"
  echo "${2}lintian:"; sed 's/^/  /' "$tmp/lintian.out"
  for level in E:error W:warning I:info; do
    check "${2}lintian reports no ${level#*:}" test "$(grep -c "^${level%%:*}: " "$tmp/lintian.out")" -eq 0
  done
  check "${2}lintian applies the shipped override" grep -q '^O: qir-agent: ' "$tmp/lintian.out"
}
lint "$deb" ""

# --- control data -------------------------------------------------------------
control=$(dpkg-deb --info "$deb" control) || abort "dpkg-deb --info"
field() { sed -n "s/^$1: //p" <<<"$control"; }
check "Package: qir-agent" test "$(field Package)" = qir-agent
check "Version: $version" test "$(field Version)" = "$version"
check "Architecture: $arch" test "$(field Architecture)" = "$arch"
check "Section: net" test "$(field Section)" = net
check "Maintainer is a name and an address: $(field Maintainer)" \
  grep -Eq '^[^<>]*[^<> ] <[^<>@ ]+@[^<>@ ]+>$' <<<"$(field Maintainer)"
check "Description set" test -n "$(field Description)"

# Depends must name, with a version, the package of every shared library the
# packed binary needs; libc6 and libstdc++6 among them.
root=$tmp/root
dpkg-deb -x "$deb" "$root" || abort "dpkg-deb -x"
depends=$(field Depends)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
needed=$(readelf -d "$root$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "the packed binary names its shared libraries (readelf -d)"
lib_packages=""
for soname in $needed; do
  pkg=$(dpkg -S "*/$multiarch/$soname" 2>/dev/null | head -n 1 | cut -d: -f1)
  lib_packages="$lib_packages $pkg"
  if [ -n "$pkg" ] && [[ ", $depends" == *", $pkg (>= "* ]]; then
    pass "Depends names $pkg (for $soname)"
  else
    fail "Depends names the package of $soname (${pkg:-unknown}): Depends: $depends"
  fi
done
for pkg in libc6 libstdc++6; do
  check "$pkg derived from the binary" has_word "$pkg" "$lib_packages"
done

# --- hardening ----------------------------------------------------------------
results "packed binary: " < <(packaging/check-hardening.sh "$root$bin")

# --- contents -----------------------------------------------------------------
contents=$(dpkg-deb --contents "$deb")
files=$(awk '/^-/ { print $NF }' <<<"$contents" | sort)
expected_files=$(printf '.%s\n' "$bin" "$unit" "$man" "$doc/README.md" "$doc/copyright" \
                   "$doc/changelog.gz" "$overrides" | sort)
check "the package holds exactly the binary, unit, man page, README, copyright, changelog and lintian overrides" \
  test "$files" = "$expected_files"
[ "$files" = "$expected_files" ] || diff <(echo "$expected_files") <(echo "$files")
check "the binary is root-owned and executable" grep -q "^-rwxr-xr-x root/root .* \.$bin\$" <<<"$contents"
check "the packed README is the project's" cmp -s README.md "$root$doc/README.md"

# gzip -9n: header flags 0 (no name), mtime 0, extra flags 2 (maximum compression).
gzip_9n() { test "$(od -An -tu1 -j3 -N6 "$1" | tr -s ' ')" = " 0 0 0 0 0 2"; }
check "the man page is gzip -9n" gzip_9n "$root$man"
check "the changelog is gzip -9n" gzip_9n "$root$doc/changelog.gz"
check "the changelog's newest entry is version $version" \
  test "$(dpkg-parsechangelog -l "$root$doc/changelog.gz" -S Version 2>&1)" = "$version"
check "the changelog's newest entry is signed by the Maintainer" \
  test "$(dpkg-parsechangelog -l "$root$doc/changelog.gz" -S Maintainer 2>&1)" = "$(field Maintainer)"

# --- man page -----------------------------------------------------------------
zcat "$root$man" >"$tmp/qir-agent.8"
check "groff -ww -man -z prints nothing" no_output timeout 30 groff -ww -man -z "$tmp/qir-agent.8"
if MANWIDTH=80 timeout 30 man --warnings -l "$root$man" >"$tmp/man.txt" 2>"$tmp/man.err" && [ ! -s "$tmp/man.err" ]; then
  pass "man --warnings -l prints no warning"
else
  cat "$tmp/man.err"; fail "man --warnings -l prints no warning"
fi
check "the man page shows the banner with version $version" \
  grep -q "Starting Brindlevox QIR Agent version $version on port" "$tmp/man.txt"

# --- install ------------------------------------------------------------------
# Only a qir-agent package of ours (same maintainer) may be replaced; files
# from a source install are never overwritten.
if ! not_installed; then
  if [ "$(dpkg-query -W -f='${Maintainer}' qir-agent)" = "$(field Maintainer)" ]; then
    echo "note: purging an earlier qir-agent package of ours ($(dpkg-query -W -f='${Version}' qir-agent))"
    timeout 120 "${as_root[@]}" dpkg -P qir-agent >/dev/null || abort "purge the earlier qir-agent package"
  else
    abort "qir-agent is installed from elsewhere ($(dpkg-query -W -f='${Maintainer}' qir-agent)); not touching it"
  fi
fi
for f in "$bin" "$unit" "$man"; do
  [ ! -e "$f" ] || abort "$f exists outside any qir-agent package of ours; not overwriting it"
done

installed=yes
# The includes undo a minimal image's dpkg path-excludes, so that what is
# checked below is really installed everywhere.
if timeout 120 "${as_root[@]}" dpkg --path-include="$man" --path-include="$doc/*" --path-include="$overrides" -i "$deb" >"$tmp/dpkg.log" 2>&1; then
  pass "dpkg -i"
else
  cat "$tmp/dpkg.log"; abort "dpkg -i"
fi
check "dpkg: install ok installed" test "$(status)" = "install ok installed"
check "installed version $version" test "$(dpkg-query -W -f='${Version}' qir-agent)" = "$version"
check "$bin is installed and executable" test -x "$bin"
check "$unit is installed" test -f "$unit"
check "$doc/README.md, copyright and changelog.gz are installed" \
  test -f "$doc/README.md" -a -f "$doc/copyright" -a -f "$doc/changelog.gz"
check "man finds qir-agent(8)" grep -qxF "$man" <<<"$(timeout 30 man -aw 8 qir-agent 2>/dev/null)"

# --- unit ---------------------------------------------------------------------
check "systemd-analyze verify prints nothing" no_output timeout 60 systemd-analyze verify "$unit"
missing=""
for line in "ExecStart=$bin" "Environment=PORT=8082" "Type=notify" "NotifyAccess=main" "WatchdogSec=10s" \
    "Restart=always" "RestartSec=5s" "StartLimitIntervalSec=0" "SyslogLevelPrefix=yes" "After=network.target" \
    "WantedBy=multi-user.target" "DynamicUser=yes" "NoNewPrivileges=yes" "ProtectSystem=strict" \
    "ProtectHome=yes" "PrivateTmp=yes" "PrivateDevices=yes" "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" \
    "SystemCallArchitectures=native" "SystemCallFilter=@system-service" "CapabilityBoundingSet=" \
    "MemoryDenyWriteExecute=yes" "LockPersonality=yes" "LimitNOFILE=524288"; do
  grep -qxF -- "$line" "$unit" || missing="$missing [$line]"
done
check "the unit has its settings and hardening${missing:+ (missing:$missing)}" test -z "$missing"
check "systemd-analyze security rates the unit's exposure 2.0 or less" \
  quiet timeout 60 systemd-analyze security --offline=true --threshold=20 --no-pager "$unit"

# --- under a booted systemd -------------------------------------------------------
# A throwaway systemd-nspawn container with its own network namespace
# (packaging/test-systemd.sh): start fails on a taken port, the watchdog
# restarts a stopped agent, SIGHUP is restarted, the journal's priority.
results "booted systemd: " < <(timeout 300 packaging/test-systemd.sh "$deb")

# --- run the installed agent ----------------------------------------------------
serve() {  # serve PREFIX COMMAND...: runs the agent (COMMAND) on a free port, probes it, ends it
  local prefix=$1 port code="" rc; shift
  port=$(python3 -c '
import socket
try:
    s = socket.socket(socket.AF_INET6); s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0); s.bind(("::", 0))
except OSError:
    s = socket.socket(socket.AF_INET); s.bind(("0.0.0.0", 0))
print(s.getsockname()[1])')  # free on every address, as the agent binds them all (dual-stack)
  [ -n "$port" ] || abort "pick a free port"

  PORT=$port "$@" >"$tmp/out" 2>"$tmp/err" &
  agent_pid=$!
  for _ in $(seq 100); do  # up to about 10 s
    code=$(curl -sS --connect-timeout 2 --max-time 5 -o "$tmp/body" -w '%{http_code} %{content_type}' \
             "http://127.0.0.1:$port/healthz" 2>/dev/null) && break
    code=""
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.1
  done
  check "${prefix}banner on standard output" \
    test "$(cat "$tmp/out")" = "Starting Brindlevox QIR Agent version $version on port $port..."
  check "${prefix}GET /healthz on 127.0.0.1:$port answers 200 application/json (got: ${code:-no answer})" \
    test "$code" = "200 application/json"
  check_body "${prefix}the body is the health document" "$tmp/body" "$expected_body"

  kill -TERM "$agent_pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$agent_pid" 2>/dev/null; then
    fail "${prefix}the agent ends on SIGTERM within 5 s"
    kill -KILL "$agent_pid"
    wait "$agent_pid" 2>/dev/null
  else
    wait "$agent_pid" 2>/dev/null; rc=$?
    check "${prefix}the agent ends on SIGTERM, dying of the signal (status $rc)" test "$rc" -eq 143
  fi
  agent_pid=""
  check "${prefix}nothing on standard error" test ! -s "$tmp/err"
  check "${prefix}nothing listens on the port afterwards" \
    test "$(curl -s --max-time 5 -o /dev/null "http://127.0.0.1:$port/healthz"; echo $?)" = 7
}
serve "" "$bin"

# --- remove, reinstall, purge ---------------------------------------------------
# As with dh_installsystemd: the operator's enablement is configuration, kept
# by a removal (with the unit masked meanwhile) and restored by a reinstall;
# a purge drops it. No systemd runs here, as in a chroot or most containers,
# so the scripts must do all of it without one.
timeout 60 "${as_root[@]}" systemctl enable qir-agent.service >/dev/null 2>&1
check "systemctl enable links the unit into multi-user.target.wants" test -L "$wants"
if timeout 120 "${as_root[@]}" dpkg -r qir-agent >"$tmp/dpkg.log" 2>&1; then pass "dpkg -r"; else cat "$tmp/dpkg.log"; fail "dpkg -r"; fi
check "dpkg: deinstall ok config-files" test "$(status)" = "deinstall ok config-files"
for f in "$bin" "$unit" "$man" "$doc"; do
  check "$f is gone" test ! -e "$f" -a ! -L "$f"
done
check "the operator's $wants is kept" test -L "$wants"
check "the unit is masked while removed ($mask -> /dev/null)" test "$(readlink "$mask")" = /dev/null

if timeout 120 "${as_root[@]}" dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1; then pass "dpkg -i again"; else cat "$tmp/dpkg.log"; fail "dpkg -i again"; fi
check "reinstalled: the mask is lifted" test ! -e "$mask" -a ! -L "$mask"
check "reinstalled: still enabled ($wants)" test -L "$wants" -a -e "$wants"

if timeout 120 "${as_root[@]}" dpkg -P qir-agent >"$tmp/dpkg.log" 2>&1; then pass "dpkg -P"; else cat "$tmp/dpkg.log"; fail "dpkg -P"; fi
check "dpkg knows no qir-agent any more" not_installed
for f in "$bin" "$unit" "$doc" "$wants" "$mask"; do
  check "purged: $f is gone" test ! -e "$f" -a ! -L "$f"
done
leftover=$(ls /var/lib/systemd/deb-systemd-helper-enabled/qir-agent.service.dsh-also \
              /var/lib/systemd/deb-systemd-helper-masked/qir-agent.service 2>/dev/null)
check "purged: deb-systemd-helper keeps no state for the unit${leftover:+ ($leftover)}" test -z "$leftover"
installed=""

# --- arm64 --------------------------------------------------------------------
# The same package cross-built for arm64 (cmake/aarch64-linux-gnu.cmake): the
# same files but the binary, the same maintainer scripts, Depends naming the
# same packages, lintian-clean; its binary an arm64 one, hardened, and run
# under qemu-user from the unpacked package (it cannot be installed here).
build64=build/package-arm64
deb64=$build64/qir-agent_${version}_arm64.deb
rm -f "$build64"/qir-agent_*.deb
if { timeout 300 cmake -S . -B "$build64" -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake \
       -DCMAKE_BUILD_TYPE=Release -DQIR_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr -DQIR_AGENT_VERSION="$version" &&
     timeout 900 cmake --build "$build64" &&
     (cd "$build64" && timeout 300 cpack -G DEB); } >"$log" 2>&1 && [ -f "$deb64" ]; then
  pass "arm64: cpack made $deb64"
  lint "$deb64" "arm64: "
  control64=$(dpkg-deb --info "$deb64" control)
  field64() { sed -n "s/^$1: //p" <<<"$control64"; }
  check "arm64: Architecture: arm64" test "$(field64 Architecture)" = arm64
  for f in Package Version Section Priority Maintainer Description; do
    check "arm64: $f as in the $arch package" test "$(field64 "$f")" = "$(field "$f")"
  done
  names() { sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$1" | sort | tr '\n' ' '; }
  check "arm64: Depends names the packages the $arch one does ($(field64 Depends))" \
    test "$(names "$(field64 Depends)")" = "$(names "$depends")"
  for script in postinst prerm postrm; do
    check "arm64: the $script is the $arch package's" \
      cmp -s <(dpkg-deb --info "$deb64" "$script") <(dpkg-deb --info "$deb" "$script")
  done
  root64=$tmp/root64
  dpkg-deb -x "$deb64" "$root64" || abort "dpkg-deb -x $deb64"
  listing() { dpkg-deb --contents "$1" | awk '{ print $1, $2, $NF }' | sort; }
  check "arm64: the same files, modes and owners as the $arch package" \
    test "$(listing "$deb64")" = "$(listing "$deb")"
  same=yes
  while IFS= read -r f; do
    [ "$f" = ".$bin" ] || cmp -s "$root/$f" "$root64/$f" || { same=""; echo "differs: $f"; }
  done < <(cd "$root" && find . -type f)
  check "arm64: every file but the binary is the $arch package's, byte for byte" test -n "$same"
  check "arm64: the packed binary is an AArch64 executable" \
    grep -q 'Machine: *AArch64$' <(readelf -h "$root64$bin")
  results "arm64 packed binary: " < <(packaging/check-hardening.sh "$root64$bin")

  # Run from the unpacked package under qemu-user, its libraries from the cross root.
  serve "arm64: " env QEMU_LD_PREFIX=/usr/aarch64-linux-gnu "$root64$bin"
else
  tail -n 40 "$log"
  fail "arm64: release cross build and cpack -G DEB made $deb64"
fi

summary
[ "$failed" -eq 0 ]
