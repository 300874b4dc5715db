#!/usr/bin/env bash
# Builds the relay's libFuzzer targets with clang in a build directory of their own and runs
# each one briefly over its seed corpus.
#
#   server/relay/fuzz/run.sh [seconds per fuzzer, default 20]
#
# New inputs found on the way go to the build directory, not to the seeds. A crash leaves
# its input there too (crash-*) and makes the script fail.
set -euo pipefail

# The fuzzers carry ASan and UBSan themselves; the rest of the tree is built without them
# (clang 14 cannot build the coroutine code with -fsanitize=undefined).

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
build="${TORVIK_FUZZ_BUILD_DIR:-$root/build/fuzz-relay}"
seconds="${1:-20}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
  -DCMAKE_CXX_COMPILER=clang++ -DTORVIK_FUZZ=ON -DTORVIK_SANITIZE=OFF \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$build" -j 2 --target relay_control_fuzzer relay_routing_fuzzer

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for fuzzer in control routing; do
  work="$build/fuzz-corpus/$fuzzer"
  mkdir -p "$work"
  echo "fuzzing $fuzzer for ${seconds}s"
  (cd "$build" && "./server/relay/relay_${fuzzer}_fuzzer" -max_total_time="$seconds" \
    -max_len=4096 -print_final_stats=1 "$work" "$here/corpus/$fuzzer")
done
