#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test (the checks of the coroutine rules among them); then runs the
# concurrency tests again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
# Paths under the tree are hashed relative to it, so a second clone reuses the compiler cache.
export CCACHE_BASEDIR="$root"

./scripts/install-deps.sh

# --- Formatting: every C++ file of the tree laid out as .clang-format says (the fixtures of
# the include check excepted); first, so that it fails fast. `clang-format -i` fixes it. ---
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z -- '*.cpp' '*.h' '*.cc' ':!:scripts/testdata/**'
else
  find src server benchmarks tools cmake -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.cc' \) -print0
fi | xargs -0 clang-format --dry-run --Werror
# --- end of the formatting check ---

# --- The interface: checks its types and runs its tests (install-deps installed its locked
# packages; the CMake build below builds it into the client). ---
(
  cd frontend
  npm run typecheck
  npm test
)

# Unity builds (cmake/Torvik.cmake) here and in the scripts below: about half the compile time.
build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTORVIK_SANITIZE=ON -DTORVIK_WERROR=ON \
  -DTORVIK_ALLOW_MISSING=OFF -DTORVIK_SKIP_DIRS= -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  "-DTORVIK_RELEASE_PUBLIC_KEY=$(cat e2e/testdata/release_test.pub)"
cmake --build "$build" -j "$(nproc)"

# --- The interface in a real browser: Debian's Chromium goes through the page against our
# service and headless clients from this build, on loopback and in network namespaces of its
# own (the join by a second client needs root and is skipped, with a note, without it). ---
TORVIK_BUILD="$root/$build" timeout --kill-after=10 170 node frontend/e2e/interface_e2e.mjs
# --- end of the browser test ---

# --- Cross-build check: the portable libraries compile for Windows (MinGW-w64). ---
./scripts/cross_check_windows.sh
# --- end of the cross-build check ---

# --- The Debian packages: a release build of the packaged programs only (build/package,
# ccache), CPack, then lintian and the checks of the packages' contents, fields and scripts. ---
./packaging/build_packages.sh
./packaging/check_packages.sh
# --- end of the packages ---

# Each fuzzer runs briefly (its seeds are also replayed by the unit tests on every run).
# The fuzzers built by scripts/run_libfuzzer.sh and the API client's share one build with the
# same flags, so the libraries under them are compiled once.
fuzz_seconds=${FUZZ_SECONDS:-10}
export FUZZ_BUILD=$root/build/fuzz
for script in src/api/http/fuzz/run.sh server/relay/fuzz/run.sh server/service/fuzz/run.sh src/tunnel/fuzz/run.sh src/net/fuzz/run.sh; do
  [[ -x "$script" ]] || continue
  FUZZ_SECONDS="$fuzz_seconds" "./$script" "$fuzz_seconds"
done

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300

# --- ThreadSanitizer over the concurrency tests ---------------------------------------------
# A build of its own (TSan cannot share one with ASan) holding only the test programs of the
# code that shares state between threads: Context, the queues and other waits, TaskGroup
# (base_test), the settings file (store_test), room entries and sign-ins (core_test), the peer
# table (room_test), the replays of the tunnel's fuzz checks (tunnel_test), the relay server
# (relay_test), the tunnel runner with its relay client (tunnel_relay_test) and the
# service's store with its connection pools and change feeds (service_storage_test) and the
# relays' admission that follows them (service_node_test).
cd "$root"
tsan_build=build/tsan
tsan_tests=(base_test store_test core_test room_test tunnel_test relay_test tunnel_relay_test service_storage_test
  service_node_test)
tsan_started=$SECONDS
cmake -S . -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTORVIK_TSAN=ON -DTORVIK_WERROR=ON \
  -DTORVIK_ALLOW_MISSING=OFF -DTORVIK_SKIP_DIRS= -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$tsan_build" -j "$(nproc)" --target "${tsan_tests[@]}"
labels=$(IFS='|'; echo "^(${tsan_tests[*]})\$")
# Known failures wait for their fixes in scripts/tsan_known_failures.txt.
skipped=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' scripts/tsan_known_failures.txt |
  sed 's/\./\\./g' | paste -sd'|')
(
  cd "$tsan_build"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan_suppressions.txt \
    ctest --output-on-failure -j "$(nproc)" --timeout 600 -L "$labels" \
    ${skipped:+-E "^($skipped)\$"}
)
echo "ThreadSanitizer build and tests: $((SECONDS - tsan_started)) s"
