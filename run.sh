#!/usr/bin/env bash
# Installs what is missing, builds the client and starts it headless: it prints the
# bridge address and token and serves until interrupted.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
cmake --build "$build" -j "$(nproc)" --target torvik

exec "$build/src/desktop/torvik" --headless "$@"
