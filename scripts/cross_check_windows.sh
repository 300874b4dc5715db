#!/usr/bin/env bash
# Compiles the libraries that must build on every system (base, platform with its Windows
# sources, net, api, identity, core, notify, telemetry, tunnel) for 64-bit Windows with
# MinGW-w64. Nothing is linked or run: the check is that no system header or system call
# leaked out of src/platform/<os>/, and that the Windows sources compile.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/mingw
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DTORVIK_PORTABLE_ONLY=ON -DTORVIK_WERROR=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target torvik_portable
echo "cross-build check for Windows: ok"
