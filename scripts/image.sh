#!/usr/bin/env bash
# Builds the container image qir-agent:VERSION (deploy/Containerfile): the
# agent linked statically as a hardened static PIE, stripped, with
# /etc/services (netbase's) and the image's SBOM beside it on FROM scratch,
# for linux/amd64 (build/image) and linux/arm64 (build/image-arm64,
# cross-built with cmake/aarch64-linux-gnu.cmake). qir-agent:VERSION is a
# manifest list of the two images, amd64 first, so that a node pulls the one
# of its own architecture. ENGINE=docker builds it with docker buildx instead
# of podman. QIR_AGENT_VERSION sets the version, as for scripts/run.sh;
# QIR_IMAGE_SOURCE the org.opencontainers.image.source label (else the git
# remote origin, if it is an http(s) URL; else there is none). The tag is
# printed last.
#
# Reproducible: two builds of one commit give the same images and the same
# manifest list, byte for byte (packaging/test-reproducible.sh checks it).
# Every time in them (the config's created, the files' mtimes, the created
# label, the SBOM's) is SOURCE_DATE_EPOCH: the caller's, else the time of the
# commit built, else (no git) the newest changelog entry's; there is no
# build history.
set -euo pipefail
cd "$(dirname "$0")/.."
engine=${ENGINE:-podman}
scripts/setup.sh

build=build/image
quiet() { local out; out=$("$@" 2>&1) || { printf '%s\n' "$out" >&2; return 1; }; }
# The image's architectures (Debian's and OCI's names agree for these two),
# each with its build folder and the CMake options that pick its compiler.
arches=(amd64 arm64)
declare -A build_dir=([amd64]=$build [arm64]=build/image-arm64)
declare -A toolchain=([amd64]="" [arm64]="--toolchain cmake/aarch64-linux-gnu.cmake")
host_arch=$(dpkg --print-architecture)
[ "$host_arch" = amd64 ] || { echo "image: builds on amd64 only (this is $host_arch)" >&2; exit 1; }
# The link warns that getservbyname_r needs glibc's shared NSS modules at run
# time; the services "files" backend is built into the static glibc, so the
# lookup still works with /etc/services alone (deploy/test-image.sh checks it).
for arch in "${arches[@]}"; do
  # shellcheck disable=SC2086  # the toolchain option is two words or none
  quiet cmake -S . -B "${build_dir[$arch]}" -G Ninja ${toolchain[$arch]} \
    -DCMAKE_BUILD_TYPE=Release -DQIR_BUILD_TESTS=OFF -DQIR_STATIC=ON \
    ${QIR_AGENT_VERSION:+-DQIR_AGENT_VERSION="$QIR_AGENT_VERSION"}
  quiet cmake --build "${build_dir[$arch]}"
done
source scripts/lib.sh
version=$(build_version "$build")
if ! [[ $version =~ ^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$ ]]; then
  echo "image: version '$version' cannot be an image tag (letters, digits, _ . -)" >&2
  exit 1
fi

# SOURCE_DATE_EPOCH as packaging/CMakeLists.txt takes it for the .deb.
epoch=${SOURCE_DATE_EPOCH:-}
[ -n "$epoch" ] || epoch=$(git log -1 --format=%ct 2>/dev/null) || epoch=""
[ -n "$epoch" ] || epoch=$(dpkg-parsechangelog -l packaging/changelog -S Timestamp)
[[ $epoch =~ ^[0-9]+$ ]] || { echo "image: SOURCE_DATE_EPOCH '$epoch' is not a number of seconds" >&2; exit 1; }
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)

# The context: services, and for each architecture ARCH/qir-agent and
# ARCH/root, the SBOM's files (the Containerfile copies those of the
# platform being built, TARGETARCH). Modes are set, not left to the umask.
context=$build/context
rm -rf "$context"
mkdir -p "$context"

# /etc/services: the file of Debian's netbase package, the version dpkg has
# installed, from the .deb (apt verifies it against the archive's signed
# index) rather than this host's copy, which may have been edited. Offline,
# the host's copy is taken only if it is still the package's (the checksum
# dpkg recorded for the conffile).
netbase_version=$(dpkg-query -W -f='${Version}' netbase)
netbase_md5=$(dpkg-query -W -f='${Conffiles}\n' netbase | awk '$1 == "/etc/services" { print $2 }')
netbase=$build/netbase
rm -rf "$netbase"
mkdir -p "$netbase"
if (cd "$netbase" && quiet timeout 120 apt-get download "netbase=$netbase_version"); then
  dpkg-deb -x "$netbase"/netbase_*.deb "$netbase/root"
  cp "$netbase/root/etc/services" "$context/services"
  [ "$(md5sum <"$context/services" | cut -d' ' -f1)" = "$netbase_md5" ] ||
    { echo "image: netbase $netbase_version's /etc/services is not the one dpkg recorded" >&2; exit 1; }
elif [ "$(md5sum </etc/services | cut -d' ' -f1)" = "$netbase_md5" ]; then
  echo "image: apt-get download netbase=$netbase_version failed; /etc/services is still netbase's own, taking it" >&2
  cp /etc/services "$context/services"
else
  echo "image: cannot download netbase $netbase_version, and /etc/services is not the package's" >&2
  exit 1
fi
chmod 0644 "$context/services"

revision=$(git rev-parse --verify -q HEAD 2>/dev/null) || revision=""
source=${QIR_IMAGE_SOURCE:-}
if [ -z "$source" ] && origin=$(git remote get-url origin 2>/dev/null) && [[ $origin =~ ^https?:// ]]; then
  source=$origin
fi
# The agent's licence, from packaging/copyright: it grants none, which SPDX
# says with a LicenseRef (the SBOM carries the copyright file's text).
if grep -q "No licence is granted" packaging/copyright; then
  licence=LicenseRef-qir-agent-proprietary
else
  echo "image: packaging/copyright's licence changed: say it in scripts/image.sh as an SPDX expression" >&2
  exit 1
fi

for arch in "${arches[@]}"; do
  dir=${build_dir[$arch]}
  strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$dir/CMakeCache.txt")
  mkdir -p "$context/$arch/root"
  "${strip:-strip}" --remove-section=.comment --remove-section=.note \
    -o "$context/$arch/qir-agent" "$dir/cmd/qir-agent/qir-agent"
  chmod 0755 "$context/$arch/qir-agent"
  # The SBOM: /usr/share/doc/qir-agent/qir-agent.spdx.json and dpkg's record
  # of each Debian package in the image under /var/lib/dpkg/status.d.
  scripts/sbom.py --root "$context/$arch/root" --arch "$arch" --version "$version" --epoch "$epoch" \
    --link-inputs "$dir/cmd/qir-agent/qir-agent.link-inputs" --agent "$context/$arch/qir-agent" \
    --services "$context/services" --copyright packaging/copyright --licence "$licence" \
    --source "$source" --revision "$revision"
  find "$context/$arch/root" -type d -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +
  # The SBOM as a build artefact too.
  cp "$context/$arch/root/usr/share/doc/qir-agent/qir-agent.spdx.json" "$build/qir-agent-image_${version}_$arch.spdx.json"
done

labels=(--label "org.opencontainers.image.created=$created"
        --label "org.opencontainers.image.licenses=$licence")
[ -z "$revision" ] || labels+=(--label "org.opencontainers.image.revision=$revision")
[ -z "$source" ] || labels+=(--label "org.opencontainers.image.source=$source")
platforms=$(printf 'linux/%s,' "${arches[@]}")
platforms=${platforms%,}
tag=qir-agent:$version
if [ "$engine" = docker ]; then
  # One multi-platform build; --load puts the list into docker's image store
  # (which needs the containerd image store; else push it with --push).
  # BuildKit stamps the image with SOURCE_DATE_EPOCH given as a build argument.
  docker buildx build --platform "$platforms" --load -f deploy/Containerfile \
    --build-arg VERSION="$version" --build-arg SOURCE_DATE_EPOCH="$epoch" "${labels[@]}" -t "$tag" "$context"
else
  # --manifest adds to an existing list: start from none.
  if podman manifest exists "$tag" 2>/dev/null; then
    podman manifest rm "$tag" >/dev/null
  elif podman image exists "$tag"; then
    podman rmi "$tag" >/dev/null
  fi
  # One platform after another, so that the list's entries come in the same
  # order every time (one build of both adds them as each finishes). Stamped
  # with SOURCE_DATE_EPOCH (the config's created and every file's mtime), one
  # layer, no history (whose times and comments would differ).
  for arch in "${arches[@]}"; do
    podman build --platform "linux/$arch" --manifest "$tag" -f deploy/Containerfile \
      --timestamp "$epoch" --layers=false --omit-history \
      --build-arg VERSION="$version" "${labels[@]}" "$context"
  done
fi
echo "$tag"
