#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds a release build and runs the agent
# in the foreground (PORT picks the port, 8082 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQIR_BUILD_TESTS=OFF \
  ${QIR_AGENT_VERSION:+-DQIR_AGENT_VERSION="$QIR_AGENT_VERSION"} >/dev/null
cmake --build build/release
exec build/release/cmd/qir-agent/qir-agent
