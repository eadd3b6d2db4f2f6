#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when
# any is missing (through sudo when not root), and registers qemu's arm64
# emulation with the kernel so that arm64 programs and containers run here.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config   # the build
  libgtest-dev libgmock-dev          # unit and end-to-end tests
  netbase                            # /etc/services, for PORT given as a service name
  tzdata                             # zone files, for log stamps in a named TZ
  python3 curl wrk                   # real clients in the end-to-end tests
  util-linux procps                  # unshare (PID 1 test), ps
  iptables                           # dropping a vanished peer's packets (keepalive test)
  clang libclang-rt-14-dev           # libFuzzer targets
  dpkg-dev fakeroot file             # the .deb (dpkg-shlibdeps)
  systemd groff-base man-db          # checking the unit and the man page
  lintian                            # Debian's checks of the .deb
  podman runc catatonit              # the image; runc, not crun; catatonit for kube play
  python3-yaml yamllint              # reading and linting the Kubernetes manifest
  systemd-container                  # systemd-nspawn: the package test's booted systemd
  g++-aarch64-linux-gnu libc6-dev-arm64-cross  # the arm64 build (cmake/aarch64-linux-gnu.cmake)
  googletest                         # GoogleTest's sources, built for arm64 by the cross build
  qemu-user-static                   # arm64 tests and the arm64 image run under emulation
  qemu-system-x86 busybox-static cpio  # the cgroup v2 VM (deploy/test-cgroup-v2.sh): the VM, its initramfs
  binutils                           # strings, reading a kernel module's dependencies
)

source "$(dirname "$0")/lib.sh"
mapfile -t missing < <(missing_packages "${packages[@]}")

sudo=()
as_root() {
  if [ "$(id -u)" -ne 0 ] && [ ${#sudo[@]} -eq 0 ]; then
    command -v sudo >/dev/null || { echo "setup: need root or sudo to $1" >&2; exit 1; }
    sudo=(sudo)
  fi
}

if [ ${#missing[@]} -gt 0 ]; then
  as_root "install: ${missing[*]}"
  echo "setup: installing ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# arm64 emulation: qemu-user-static ships its binfmt_misc entry, which
# systemd-binfmt (or binfmt-support) would load at boot; without either (a
# container, a machine booted without systemd) load it here. Its F flag makes
# the kernel open the interpreter now, so it also runs inside containers that
# do not hold it.
binfmt=/proc/sys/fs/binfmt_misc
entry=/usr/lib/binfmt.d/qemu-aarch64.conf
if [ ! -e "$binfmt/qemu-aarch64" ]; then
  as_root "register arm64 emulation (binfmt_misc)"
  if [ ! -e "$binfmt/register" ]; then
    "${sudo[@]}" mount -t binfmt_misc binfmt_misc "$binfmt" ||
      { echo "setup: cannot mount binfmt_misc on $binfmt" >&2; exit 1; }
  fi
  echo "setup: registering arm64 emulation from $entry"
  "${sudo[@]}" sh -c 'cat "$1" > "$2"' sh "$entry" "$binfmt/register" ||
    { echo "setup: cannot register $entry with binfmt_misc" >&2; exit 1; }
fi
grep -qx enabled "$binfmt/qemu-aarch64" ||
  { echo "setup: arm64 emulation is registered but not enabled ($binfmt/qemu-aarch64)" >&2; exit 1; }
