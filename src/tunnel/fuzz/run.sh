#!/usr/bin/env bash
# Builds the tunnel's control-message fuzzer and runs it briefly (see
# scripts/run_libfuzzer.sh; FUZZ_SECONDS, FUZZ_BUILD, or the run time as first argument).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../../../scripts/run_libfuzzer.sh" fuzz-tunnel tunnel_control_fuzzer \
  src/tunnel/tunnel_control_fuzzer control "$here/corpus" 4096 "$@"
