#!/usr/bin/env bash
# Builds one libFuzzer target with clang (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) in a build directory of its own, and runs it for a short
# while. New inputs go to a scratch corpus in the build directory; the seeds are only read.
# A crash leaves its input in <build>/fuzz-artifacts/ and makes the script fail.
#
#   run_libfuzzer.sh <build name> <target> <binary under the build> <corpus name> <seeds> \
#                    <max input length> [seconds]
#
#   FUZZ_SECONDS   run time (default 15; the last argument overrides it)
#   FUZZ_BUILD     build directory (default build/<build name> under the repository)
#
# -O1: unoptimised, the fuzzer runs several times slower.
# -fno-sanitize=function: clang 14 cannot emit that check for coroutines built with
# coverage instrumentation ("Cannot represent a difference across sections").
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_name=$1 target=$2 binary=$3 corpus=$4 seeds=$5 max_len=$6
build="${FUZZ_BUILD:-$root/build/$build_name}"
seconds="${7:-${FUZZ_SECONDS:-15}}"

# The sanitizers are set here rather than with TORVIK_SANITIZE, which would turn the
# function check back on after -fno-sanitize=function.
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DTORVIK_SANITIZE=OFF -DTORVIK_FUZZ=ON \
  "-DCMAKE_CXX_FLAGS=-O1 $sanitize -fsanitize=fuzzer-no-link -fno-sanitize=function" \
  "-DCMAKE_EXE_LINKER_FLAGS=$sanitize" "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target "$target"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-corpus/$corpus"
echo "== $target (${seconds}s)"
"$build/$binary" -max_total_time="$seconds" -max_len="$max_len" \
  -timeout=10 -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$corpus-" \
  "$build/fuzz-corpus/$corpus" "$seeds"
