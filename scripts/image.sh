#!/usr/bin/env bash
# Builds the container image qir-agent:VERSION (deploy/Containerfile): the
# agent linked statically as a hardened static PIE, stripped, with
# /etc/services beside it on FROM scratch, for linux/amd64 (build/image) and
# linux/arm64 (build/image-arm64, cross-built with cmake/aarch64-linux-gnu.cmake).
# qir-agent:VERSION is a manifest list of the two images, so that a node
# pulls the one of its own architecture. ENGINE=docker builds it with docker
# buildx instead of podman. QIR_AGENT_VERSION sets the version, as for
# scripts/run.sh; the tag is printed last.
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

# The context: services, and ARCH/qir-agent for each architecture (the
# Containerfile copies the one of the platform being built, TARGETARCH).
context=$build/context
rm -rf "$context"
mkdir -p "$context"
for arch in "${arches[@]}"; do
  dir=${build_dir[$arch]}
  strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$dir/CMakeCache.txt")
  mkdir -p "$context/$arch"
  "${strip:-strip}" --remove-section=.comment --remove-section=.note \
    -o "$context/$arch/qir-agent" "$dir/cmd/qir-agent/qir-agent"
  chmod 0755 "$context/$arch/qir-agent"
done
cp /etc/services "$context/services"
chmod 0644 "$context/services"

labels=()
if revision=$(git rev-parse --verify -q HEAD 2>/dev/null); then
  labels+=(--label "org.opencontainers.image.revision=$revision")
fi
if source=$(git remote get-url origin 2>/dev/null) && [[ $source == http* ]]; then
  labels+=(--label "org.opencontainers.image.source=$source")
fi
platforms=$(printf 'linux/%s,' "${arches[@]}")
platforms=${platforms%,}
tag=qir-agent:$version
if [ "$engine" = docker ]; then
  # One multi-platform build; --load puts the list into docker's image store
  # (which needs the containerd image store; else push it with --push).
  docker buildx build --platform "$platforms" --load -f deploy/Containerfile \
    --build-arg VERSION="$version" "${labels[@]}" -t "$tag" "$context"
else
  # --manifest adds to an existing list: start from none.
  if podman manifest exists "$tag" 2>/dev/null; then
    podman manifest rm "$tag" >/dev/null
  elif podman image exists "$tag"; then
    podman rmi "$tag" >/dev/null
  fi
  podman build --platform "$platforms" --manifest "$tag" -f deploy/Containerfile \
    --build-arg VERSION="$version" "${labels[@]}" "$context"
fi
echo "$tag"
