#!/usr/bin/env bash
# Builds the container image qir-agent:VERSION (deploy/Containerfile): the
# agent linked statically as a hardened static PIE (build/image), stripped,
# with /etc/services beside it on FROM scratch. ENGINE=docker builds it with
# docker instead of podman. QIR_AGENT_VERSION sets the version, as for
# scripts/run.sh; the tag is printed last.
set -euo pipefail
cd "$(dirname "$0")/.."
engine=${ENGINE:-podman}
scripts/setup.sh

build=build/image
quiet() { local out; out=$("$@" 2>&1) || { printf '%s\n' "$out" >&2; return 1; }; }
# The link warns that getservbyname_r needs glibc's shared NSS modules at run
# time; the services "files" backend is built into the static glibc, so the
# lookup still works with /etc/services alone (deploy/test-image.sh checks it).
quiet cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQIR_BUILD_TESTS=OFF -DQIR_STATIC=ON \
  ${QIR_AGENT_VERSION:+-DQIR_AGENT_VERSION="$QIR_AGENT_VERSION"}
quiet cmake --build "$build"
source scripts/lib.sh
version=$(build_version "$build")
if ! [[ $version =~ ^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$ ]]; then
  echo "image: version '$version' cannot be an image tag (letters, digits, _ . -)" >&2
  exit 1
fi

context=$build/context
rm -rf "$context"
mkdir -p "$context"
strip --remove-section=.comment --remove-section=.note -o "$context/qir-agent" "$build/cmd/qir-agent/qir-agent"
cp /etc/services "$context/services"
chmod 0755 "$context/qir-agent"
chmod 0644 "$context/services"

labels=()
if revision=$(git rev-parse --verify -q HEAD 2>/dev/null); then
  labels+=(--label "org.opencontainers.image.revision=$revision")
fi
if source=$(git remote get-url origin 2>/dev/null) && [[ $source == http* ]]; then
  labels+=(--label "org.opencontainers.image.source=$source")
fi
"$engine" build -f deploy/Containerfile --build-arg VERSION="$version" "${labels[@]}" \
  -t "qir-agent:$version" "$context"
echo "qir-agent:$version"
