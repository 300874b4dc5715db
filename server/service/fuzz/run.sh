#!/usr/bin/env bash
# Builds the service's fuzzers (request bodies, routing) and runs each briefly (see
# scripts/run_libfuzzer.sh; FUZZ_SECONDS, FUZZ_BUILD, or the run time as first argument).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
for fuzzer in body route; do
  "$here/../../../scripts/run_libfuzzer.sh" fuzz-service "service_${fuzzer}_fuzzer" \
    "server/service/fuzz/service_${fuzzer}_fuzzer" "service_$fuzzer" "$here/corpus/$fuzzer" 8192 "$@"
done
