#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, then builds and runs every test: unit and
# end-to-end tests under AddressSanitizer and UndefinedBehaviorSanitizer, then
# the end-to-end tests again under ThreadSanitizer (loops on all cores), all
# tests against the confined release build, then the arm64 build's unit and
# end-to-end tests under emulation.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# A sanitizer report fails the run.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_suite() {
  local dir=$1 sanitize=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIR_SANITIZE="$sanitize" -DQIR_BUILD_TESTS=ON >/dev/null
  cmake --build "$dir"
  ctest --test-dir "$dir" --output-on-failure --timeout 300 "$@"
}

echo "== unit and end-to-end tests, AddressSanitizer + UndefinedBehaviorSanitizer"
run_suite build/asan address,undefined
echo "== end-to-end tests, ThreadSanitizer (the long ones, kernel timers, once above is enough)"
run_suite build/tsan thread -L e2e -LE long

# The release build as it ships confines itself once serving (no new
# privileges, Landlock, a seccomp filter), which the sanitizer builds leave
# out: all its tests, natively, so that every path serving takes (the long
# keepalive ones too) runs under the filter, and the confinement tests see
# it in force.
echo "== unit and end-to-end tests, release build (confined once serving)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQIR_BUILD_TESTS=ON >/dev/null
cmake --build build/release
ctest --test-dir build/release --output-on-failure --timeout 300

# The arm64 agent as it ships (Release, hardened), cross-built with its tests
# (cmake/aarch64-linux-gnu.cmake) and run under qemu-user: ctest starts the
# test programs through qemu, and the agent they start runs through
# binfmt_misc (scripts/setup.sh registers it). Sanitizers and fuzzing stay
# native. Emulation is many times slower than the machine, so no test here
# may judge time; a test that cannot mean anything under qemu-user (one that
# reads the agent's own memory, say) carries the label `native` and is left
# out of this run.
echo "== arm64: unit and end-to-end tests under emulation"
cmake -S . -B build/arm64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=Release -DQIR_BUILD_TESTS=ON >/dev/null
cmake --build build/arm64
# The tests that read the kernel's view of a socket through sock_diag netlink
# (the bounded send queue, keepalive) carry `native` too: qemu-user does not
# translate those messages, so the emulated test program cannot ask.
ctest --test-dir build/arm64 --output-on-failure --timeout 600 -LE '^native$'

# The .deb, built, checked, installed, run and removed; the container image
# and the Kubernetes manifest under podman; the cgroup v2 floods in a VM;
# fuzzing; the short stress run.
echo "== Debian package"
packaging/test-package.sh
echo "== Debian package and container image, reproducible"
packaging/test-reproducible.sh
echo "== container image and Kubernetes manifest"
deploy/test-image.sh
# cgroup v2 charges socket buffers to the memory limit, which a host whose
# memory controller is on v1 (as the image test's may be) never shows: the
# floods again in a VM booting Debian's kernel with cgroup_no_v1=all, the
# agent under a 64M parent, probes while each crowd is held (a few minutes
# under TCG).
echo "== cgroup v2 floods in a VM"
deploy/test-cgroup-v2.sh
echo "== fuzzing, bounded"
scripts/fuzz.sh "${QIR_FUZZ_SECONDS:-60}"
echo "== stress, short form"
bench/stress.sh --short
