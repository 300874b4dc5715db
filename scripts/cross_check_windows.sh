#!/usr/bin/env bash
# Compiles the libraries that must build on every system (base, platform with its Windows
# sources, net, api, identity, core, notify, telemetry, tunnel, and the portable part of the
# desktop shell) for 64-bit Windows with MinGW-w64. Nothing is linked or run: the check is that
# no system header or system call leaked out of the system folders (platform, desktop, secret_store: <os>/), and
# that the Windows sources compile.
set -euo pipefail
cd "$(dirname "$0")/.."

# MinGW has some POSIX headers (unistd.h, sys/stat.h), so the compiler alone does not catch
# them: no code outside the system folders includes a system header. Tests and test helpers
# build on Linux only and may.
system_headers='^#include <(unistd|fcntl|poll|spawn|signal|sched|dirent|netdb|ifaddrs|pthread|windows|winsock2|ws2tcpip|iphlpapi)\.h>|^#include <(sys|arpa|netinet|net|linux)/'
if leaks=$(grep -rEn "$system_headers" src --include='*.cpp' --include='*.h' |
  grep -Ev '^src/(platform|desktop|secret_store)/(linux|windows)/|_test\.cpp:|/testing/'); then
  echo "system headers outside the system folders (<folder>/<os>/):" >&2
  echo "$leaks" >&2
  exit 1
fi

build=build/mingw
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DTORVIK_PORTABLE_ONLY=ON -DTORVIK_WERROR=ON -DCMAKE_UNITY_BUILD=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target torvik_portable
echo "cross-build check for Windows: ok"
