#!/usr/bin/env bash
# Starts a small stand-in of the service on loopback, points the headless client at it with
# TORVIK_API_URL, signs in through the bridge and reads GetStatus.
set -euo pipefail
client=$1
call="$(dirname "$0")/../../scripts/bridge_call.py"

work=$(mktemp -d)
cleanup() {
  kill "${client_pid:-}" "${service_pid:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/service.py" <<'PY'
import http.server, json, sys

class Service(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        if self.path != "/api/auth/login" or body.get("password") != "right":
            self.reply(401, {"message": "неверный логин или пароль"})
            return
        self.reply(200, {"id": "u-1", "name": body["login"], "balance": 42.5,
                         "is_guest": False, "token": "t-1", "hwid": body["hwid"]})

    def reply(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", 0), Service)
print(server.server_port, flush=True)
server.serve_forever()
PY
python3 "$work/service.py" >"$work/port" &
service_pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.1; done
port=$(cat "$work/port")

# No session bus, so no Secret Service: the sign-in token the interface stores stays in memory.
env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$work" HOME="$work" XDG_CONFIG_HOME="$work" \
  TORVIK_API_URL="http://127.0.0.1:$port" "$client" --headless >"$work/out" 2>"$work/err" &
client_pid=$!
for _ in $(seq 100); do grep -q '^token: ' "$work/out" && break; sleep 0.1; done
url=$(sed -n 's/^bridge: //p' "$work/out")
token=$(sed -n 's/^token: //p' "$work/out")

if "$call" "$url" "$token" Login '"alice"' '"wrong"' 2>"$work/refused"; then
  echo "a wrong password signed in"; exit 1
fi
grep -q 'неверный логин или пароль' "$work/refused" || { cat "$work/refused"; exit 1; }

login=$("$call" "$url" "$token" Login '"alice"' '"right"')
grep -q '"token": "t-1"' <<<"$login" || { echo "Login: $login"; exit 1; }
status=$("$call" "$url" "$token" GetStatus)
grep -q '"username": "alice"' <<<"$status" || { echo "GetStatus: $status"; exit 1; }
grep -q '"balance": 42.5' <<<"$status" || { echo "GetStatus: $status"; exit 1; }

# The interface keeps the sign-in token for the next start through the client: here for this
# run only, which the log says, and in no file (the client's log included).
"$call" "$url" "$token" StoreToken '"t-1-kept-7f3c9a"' >/dev/null
stored=$("$call" "$url" "$token" GetStoredToken)
[[ "$stored" == '"t-1-kept-7f3c9a"' ]] || { echo "GetStoredToken: $stored"; exit 1; }
grep -q 'token store: no secret service; the sign-in token is kept in memory for this run' \
  "$work/err" || { cat "$work/err"; exit 1; }
if grep -rlF 't-1-kept-7f3c9a' "$work"; then echo "the sign-in token was written down"; exit 1; fi
echo "headless sign-in against a loopback service: Login and GetStatus answered", the token kept in memory only
