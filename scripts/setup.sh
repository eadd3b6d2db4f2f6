#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when
# any is missing (through sudo when not root).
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
  python3-yaml                       # reading the Kubernetes manifest
)

source "$(dirname "$0")/lib.sh"
mapfile -t missing < <(missing_packages "${packages[@]}")
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
echo "setup: installing ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
