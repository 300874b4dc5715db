#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTORVIK_SANITIZE=ON -DTORVIK_WERROR=ON \
  -DTORVIK_ALLOW_MISSING=OFF -DTORVIK_SKIP_DIRS= \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
cmake --build "$build" -j "$(nproc)"

# --- Cross-build check: the portable libraries compile for Windows (MinGW-w64). ---
./scripts/cross_check_windows.sh
# --- end of the cross-build check ---

# Each fuzzer runs briefly (its seeds are also replayed by the unit tests on every run).
fuzz_seconds=${FUZZ_SECONDS:-10}
for script in src/api/http/fuzz/run.sh server/relay/fuzz/run.sh src/tunnel/fuzz/run.sh; do
  [[ -x "$script" ]] || continue
  FUZZ_SECONDS="$fuzz_seconds" "./$script" "$fuzz_seconds"
done

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300
