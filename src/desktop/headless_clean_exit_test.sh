#!/usr/bin/env bash
# Runs the real client headless through a few bridge calls, then SIGTERM: it must stop every
# task and thread in order and exit 0. In the sanitizer build the leak checker runs at that
# exit and must find nothing.
set -euo pipefail
client=$1
call="$(dirname "$0")/../../scripts/bridge_call.py"

home=$(mktemp -d)
out=$(mktemp)
pid=
cleanup() {
  [[ -n "$pid" ]] && { kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$home" "$out"
}
trap cleanup EXIT
fail() { echo "$1"; echo "--- stderr:"; cat "$home/stderr"; exit 1; }

# In the sanitizer build, atexit=1 prints the allocator's exit statistics: proof that the
# process ended through exit, where the leak check runs, and not by skipping it.
sanitized=false
if ldd "$client" | grep -q libasan; then sanitized=true; fi

ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:atexit=1" XDG_CONFIG_HOME="$home" TORVIK_API_URL= \
  "$client" --headless >"$out" 2>"$home/stderr" &
pid=$!
for _ in $(seq 100); do
  grep -q '^token: ' "$out" && break
  sleep 0.1
done
url=$(sed -n 's/^bridge: //p' "$out")
token=$(sed -n 's/^token: //p' "$out")
[[ -n "$url" && -n "$token" ]] || fail "no bridge address printed"

version=$("$call" "$url" "$token" GetAppVersion) || fail "GetAppVersion failed"
[[ "$version" == '"0.7.5"' ]] || fail "GetAppVersion: $version"
config=$("$call" "$url" "$token" GetConfig) || fail "GetConfig failed"
[[ "$config" == '{"server_url": "https://torvik.lan"}' ]] || fail "GetConfig: $config"
status=$("$call" "$url" "$token" GetStatus) || fail "GetStatus failed"
grep -q '"peer_count": 0' <<<"$status" || fail "GetStatus: $status"

kill -TERM "$pid"
code=0
wait "$pid" || code=$?
pid=
[[ "$code" == 0 ]] || fail "exit status $code after SIGTERM"
if grep -Eq 'ERROR: [A-Za-z]+Sanitizer|runtime error:' "$home/stderr"; then
  fail "the sanitizer reported on the way out"
fi
if $sanitized && ! grep -q 'AddressSanitizer exit stats' "$home/stderr"; then
  fail "the process did not end through exit: the leak check never ran"
fi
echo "headless client: three calls, SIGTERM, clean exit"
