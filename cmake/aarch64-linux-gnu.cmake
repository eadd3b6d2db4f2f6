# Cross build for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu, libc6-dev-arm64-cross):
#   cmake -S . -B build/arm64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake ...
# Everything the agent links comes from the cross packages under
# /usr/aarch64-linux-gnu; GoogleTest is built from Debian's sources
# (/usr/src/googletest) with the same compiler. Programs built here run on
# this machine under qemu-user (qemu-user-static, registered with
# binfmt_misc by scripts/setup.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QIR_CROSS_TRIPLET aarch64-linux-gnu)
set(QIR_CROSS_ROOT /usr/${QIR_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${QIR_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QIR_CROSS_TRIPLET}-g++)

# Libraries and headers from the cross root only; build tools (python3,
# gzip, ...) from the host.
set(CMAKE_FIND_ROOT_PATH ${QIR_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# How CMake and CTest run the built programs (test discovery, tests): qemu,
# with the cross root as the place of the dynamic loader and libraries.
# Programs those start (the agent under its end-to-end tests) go through
# binfmt_misc, which reads the same root from QEMU_LD_PREFIX (set for the
# tests by the top-level CMakeLists.txt).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L ${QIR_CROSS_ROOT})
