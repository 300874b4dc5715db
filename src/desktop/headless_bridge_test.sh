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

# The interface's address carries the bridge and the token in its fragment, and the page
# is served there; a request naming another host is not answered.
interface=$(sed -n 's/^interface: //p' "$out")
page=http://${url#ws://}
page=${page%/bridge}
[[ "$interface" == "$page/#bridge=$url&token=$token" ]] || { echo "interface: $interface"; exit 1; }
python3 - "$page" <<'PY' || exit 1
import sys, urllib.error, urllib.request
base = sys.argv[1]
page = urllib.request.urlopen(base + "/")
assert page.headers["Content-Type"] == "text/html; charset=utf-8", page.headers
assert page.headers["X-Content-Type-Options"] == "nosniff", page.headers
assert b"<html" in page.read()
try:
    urllib.request.urlopen(urllib.request.Request(base + "/", headers={"Host": "rebound.example"}))
    sys.exit("a foreign Host was answered")
except urllib.error.HTTPError as error:
    assert error.code == 421, error.code
PY
echo "headless bridge: GetAppVersion, GetConfig and GetLogs answered; the page is served"
