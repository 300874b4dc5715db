#!/usr/bin/env bash
# Installs what is missing, builds the client (with its interface) and the service, starts the
# service on loopback (SQLite, its own relay) and the client pointed at it: with its window
# when there is a display ($DISPLAY or $WAYLAND_DISPLAY), headless otherwise (or with
# --headless), printing the interface's address to open in a browser and how to reach the
# client's bridge. Ctrl-C stops the client, then the service.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  cat <<'EOF'
usage: ./run.sh [options]

  --server URL        use the service at URL instead of starting one here
  --port N            the local service's API port (default 8080; its relay takes N+1)
  --host ADDRESS      the local service's address (default 127.0.0.1); any other
                      address serves plain HTTP and ws to the network: test networks only
  --headless          no window even when there is a display
  --bridge-port N     the headless client's bridge port on 127.0.0.1 (default: a free one)
  --data DIR          the local service's data folder (default
                      $XDG_DATA_HOME/torvik.lan, else ~/.local/share/torvik.lan)
  -h, --help          this text

The client creates a TUN adapter when it enters a room: run as root (or give the binary
CAP_NET_ADMIN).
EOF
}

server_url=""
port=8080
host=127.0.0.1
bridge_port=0
headless=""
[[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]] || headless=1
data="${XDG_DATA_HOME:-$HOME/.local/share}/torvik.lan"
while (($#)); do
  case "$1" in
    --server) server_url=${2:?--server needs a URL}; shift 2 ;;
    --port) port=${2:?--port needs a number}; shift 2 ;;
    --host) host=${2:?--host needs an address}; shift 2 ;;
    --headless) headless=1; shift ;;
    --bridge-port) bridge_port=${2:?--bridge-port needs a number}; shift 2 ;;
    --data) data=${2:?--data needs a folder}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
  esac
done

./scripts/install-deps.sh

build=build/release
targets=(torvik)
[[ -n "$server_url" ]] || targets+=(torvik-server)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
client="$build/src/desktop/torvik"
server="$build/server/service/cli/torvik-server"

logs=$(mktemp -d)
service_pid=""
client_pid=""
# Client first: it may still be talking to the service as it goes.
stop_all() {
  trap - INT TERM EXIT
  if [[ -n "$client_pid" ]]; then
    kill -TERM "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
  fi
  if [[ -n "$service_pid" ]]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  echo "stopped; logs were in $logs"
}
trap stop_all EXIT
trap 'exit 130' INT TERM
# Both run in a session of their own (setsid), so that Ctrl-C reaches only this script,
# which then stops them in order.

# Waits (at most 30 s) for a line matching $2 in file $1, while process $3 lives.
wait_for_line() {
  for _ in $(seq 300); do
    grep -qE -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  echo "run.sh: no '$2' from $1:" >&2
  cat "$1" "${1%.out}.err" >&2 2>/dev/null || true
  exit 1
}

if [[ -z "$server_url" ]]; then
  mkdir -p -m 0700 "$data"
  insecure=()
  [[ "$host" == 127.* || "$host" == ::1 ]] || insecure=(--insecure-http)
  setsid "$server" serve --listen "$host:$port" --db "$data/torvik.db" "${insecure[@]}" \
    >"$logs/service.out" 2>"$logs/service.err" &
  service_pid=$!
  wait_for_line "$logs/service.out" '^listening on ' "$service_pid"
  server_url="http://$(sed -n 's/^listening on //p' "$logs/service.out" | head -1)"
  echo "service: $server_url (data in $data, log in $logs/service.err)"
fi

if [[ -z "$headless" ]]; then
  TORVIK_API_URL="$server_url" setsid "$client" >"$logs/client.out" 2>"$logs/client.err" &
  client_pid=$!
  cat <<EOF
the client starts with its window (closing it keeps the tray icon; the icon's menu item
"Выйти" ends the client)
client log: $logs/client.err

Ctrl-C stops the client and the service.
EOF
  while kill -0 "$client_pid" 2>/dev/null && { [[ -z "$service_pid" ]] || kill -0 "$service_pid" 2>/dev/null; }; do
    sleep 1
  done
  if ! kill -0 "$client_pid" 2>/dev/null; then
    status=0
    wait "$client_pid" || status=$?
    client_pid=""
    if grep -q "cannot open a display" "$logs/client.err"; then
      echo "run.sh: no usable display; the client runs headless instead"
      headless=1
    elif ((status != 0)); then
      echo "run.sh: the client ended with status $status; see $logs" >&2
      exit 1
    else
      grep '^torvik: already running' "$logs/client.err" || true
      exit 0
    fi
  else
    echo "run.sh: the service ended on its own; see $logs" >&2
    exit 1
  fi
fi

TORVIK_API_URL="$server_url" setsid "$client" --headless --listen "127.0.0.1:$bridge_port" \
  >"$logs/client.out" 2>"$logs/client.err" &
client_pid=$!
wait_for_line "$logs/client.out" '^token: ' "$client_pid"
bridge=$(sed -n 's/^bridge: //p' "$logs/client.out")
token=$(sed -n 's/^token: //p' "$logs/client.out")
interface=$(sed -n 's/^interface: //p' "$logs/client.out")

cat <<EOF
open this in a browser: $interface

bridge: $bridge
token: $token
client log: $logs/client.err

Or, from a shell: register and sign in, then create a room and enter it:
  scripts/bridge_call.py $bridge $token Register '"alice"' '"alice@example.org"' '"secret123"' '""'
  scripts/bridge_call.py $bridge $token Login '"alice"' '"secret123"'
  scripts/bridge_call.py $bridge $token CreateRoom '"LAN party"' '"free"' '""'
  scripts/bridge_call.py $bridge $token GetRooms
  scripts/bridge_call.py $bridge $token SelectRoom '"ROOM-ID"'
  scripts/bridge_call.py $bridge $token GetStatus

Ctrl-C stops the client and the service.
EOF

# Serves until interrupted or until either process ends.
while kill -0 "$client_pid" 2>/dev/null && { [[ -z "$service_pid" ]] || kill -0 "$service_pid" 2>/dev/null; }; do
  sleep 1
done
echo "run.sh: a process ended on its own; see $logs" >&2
exit 1
