#!/usr/bin/env bash
# Builds the WebSocket frame reader's fuzzer and runs it briefly (see
# scripts/run_libfuzzer.sh; FUZZ_SECONDS, FUZZ_BUILD, or the run time as first argument).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../../../scripts/run_libfuzzer.sh" fuzz-net ws_frames_fuzzer \
  src/net/ws_frames_fuzzer ws_frames "$here/corpus" 8192 "$@"
