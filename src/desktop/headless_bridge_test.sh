#!/usr/bin/env bash
# Starts the client headless, reads its bridge address and token, and calls a few bound
# methods through scripts/bridge_call.py, as any script would.
set -euo pipefail
client=$1
call="$(dirname "$0")/../../scripts/bridge_call.py"

home=$(mktemp -d)
out=$(mktemp)
cleanup() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home" "$out"; }
trap cleanup EXIT

XDG_CONFIG_HOME="$home" TORVIK_API_URL= "$client" --headless >"$out" 2>"$home/stderr" &
pid=$!
for _ in $(seq 100); do
  grep -q '^token: ' "$out" && break
  sleep 0.1
done
url=$(sed -n 's/^bridge: //p' "$out")
token=$(sed -n 's/^token: //p' "$out")
[[ -n "$url" && -n "$token" ]] || { echo "no bridge address printed"; cat "$out" "$home/stderr"; exit 1; }

version=$("$call" "$url" "$token" GetAppVersion)
[[ "$version" == '"0.7.5"' ]] || { echo "GetAppVersion: $version"; exit 1; }

config=$("$call" "$url" "$token" GetConfig)
[[ "$config" == '{"server_url": "https://torvik.lan"}' ]] || { echo "GetConfig: $config"; exit 1; }

logs=$("$call" "$url" "$token" GetLogs)
grep -q 'app: started version=0.7.5 telemetry=false' <<<"$logs" || { echo "GetLogs: $logs"; exit 1; }

if "$call" "$url" "wrong-token" GetAppVersion 2>/dev/null; then
  echo "a wrong token was accepted"; exit 1
fi
echo "headless bridge: GetAppVersion, GetConfig and GetLogs answered"
