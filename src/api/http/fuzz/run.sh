#!/usr/bin/env bash
# Builds the service client's fuzzers with clang (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) in a build directory of their own, and runs each one for a
# short while. New inputs go to a scratch corpus in the build directory; the seeds in
# corpus/ are only read. Crash inputs land in <build>/fuzz-artifacts/.
#
#   FUZZ_SECONDS   run time per fuzzer (default 15)
#   FUZZ_BUILD     build directory (default build/fuzz-api-http under the repository)
#
# -fno-sanitize=function: clang 14 cannot emit that check for coroutines built with
# coverage instrumentation ("Cannot represent a difference across sections").
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../../.." && pwd)"
build="${FUZZ_BUILD:-$root/build/fuzz-api-http}"
seconds="${FUZZ_SECONDS:-15}"

# The sanitizers are set here rather than with TORVIK_SANITIZE, which would turn the
# function check back on after -fno-sanitize=function.
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DTORVIK_SANITIZE=OFF -DTORVIK_FUZZ=ON \
  "-DCMAKE_CXX_FLAGS=-O1 $sanitize -fsanitize=fuzzer-no-link -fno-sanitize=function" \
  "-DCMAKE_EXE_LINKER_FLAGS=$sanitize" "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target api_http_reply_fuzzer api_http_error_body_fuzzer

mkdir -p "$build/fuzz-artifacts"
for name in reply error_body; do
  scratch="$build/fuzz-corpus/$name"
  mkdir -p "$scratch"
  echo "== api_http_${name}_fuzzer (${seconds}s)"
  "$build/src/api/http/api_http_${name}_fuzzer" -max_total_time="$seconds" -max_len=4096 \
    -artifact_prefix="$build/fuzz-artifacts/${name}-" "$scratch" "$here/corpus/$name"
done
