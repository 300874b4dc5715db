#!/usr/bin/env bash
# torvik-server under load: 1,000 accounts, then wrk against GET /api/rooms and
# GET /api/balance with one account's bearer token, on SQLite and on PostgreSQL (a
# throw-away cluster in a temporary folder, reached over its Unix socket). Prints req/s,
# latency percentiles and the server's resident memory. Builds nothing: build the Release
# binary first:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target torvik-server
# Usage: benchmarks/service_bench.sh [--binary PATH] [--accounts N] [--duration 10s]
#                                   [--threads N]   (the server's HTTP threads; its default
#                                                    without the option)
set -euo pipefail

binary=build/release/server/service/cli/torvik-server
accounts=1000
duration=10s
threads=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --binary) binary=$2; shift 2 ;;
    --accounts) accounts=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --threads) threads=(--threads "$2"); shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -x $binary ]] || { echo "no $binary: build the Release binary first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }

work=$(mktemp -d /tmp/service-bench.XXXXXX)
server_pid=
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  if [[ -f $work/pg/data/postmaster.pid ]]; then
    run_pg "$pg_bin/pg_ctl" -D "$work/pg/data" -m immediate stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# PostgreSQL refuses to run as root: its cluster belongs to nobody then.
run_pg() {
  if [[ $(id -u) == 0 ]]; then runuser -u nobody -- "$@"; else "$@"; fi
}

# Starts the server on a free loopback port with `--db $1`; sets server_pid and base.
start_server() {
  "$binary" serve --listen 127.0.0.1:0 --db "$1" --secret-file "$work/secret" "${threads[@]}" \
    >"$work/out" 2>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 100); do
    [[ -s $work/out ]] && break
    sleep 0.1
  done
  base="http://$(head -1 "$work/out" | sed 's/^listening on //')"
}

stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=
}

# Makes the accounts (guests, one machine each) and leaves the last one's token in $token.
make_accounts() {
  for i in $(seq "$accounts"); do
    token=$(curl -sf -X POST -H 'Content-Type: application/json' \
      -d "{\"hwid\":\"bench-machine-$i\"}" "$base/api/auth/guest" |
      sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  done
  [[ -n $token ]] || { echo "sign-in failed; see $work/server.log" >&2; exit 1; }
  curl -sf -X POST -H 'Content-Type: application/json' -H "Authorization: Bearer $token" \
    -d '{"name":"Bench"}' "$base/api/rooms" >/dev/null || true
}

measure() {
  local engine=$1 path=$2
  local result
  result=$(wrk -t2 -c64 -d"$duration" --latency -H "Authorization: Bearer $token" "$base$path")
  local rps p50 p90 p99 rss
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$result")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$result")
  p90=$(awk '$1 == "90%" {print $2}' <<<"$result")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$result")
  rss=$(awk '/VmRSS/ {print $2 " " $3}' "/proc/$server_pid/status")
  if grep -q "Non-2xx" <<<"$result"; then echo "warning: $(grep Non-2xx <<<"$result")" >&2; fi
  printf '%-10s %-14s %10s %8s %8s %8s %12s\n' "$engine" "$path" "$rps" "$p50" "$p90" "$p99" "$rss"
}

head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/secret"
chmod 600 "$work/secret"
printf '%-10s %-14s %10s %8s %8s %8s %12s\n' engine path req/s p50 p90 p99 RSS

start_server "$work/bench.db"
make_accounts
measure SQLite /api/rooms
measure SQLite /api/balance
stop_server

if [[ -z $pg_bin ]]; then
  echo "PostgreSQL is not installed: skipped" >&2
  exit 0
fi
mkdir -p "$work/pg"
chmod 755 "$work"
[[ $(id -u) == 0 ]] && chown nobody "$work/pg"
run_pg "$pg_bin/initdb" -D "$work/pg/data" -U postgres -A trust >/dev/null
run_pg "$pg_bin/pg_ctl" -D "$work/pg/data" -w -l "$work/pg/log" \
  -o "-k $work/pg -c listen_addresses='' -c max_connections=200" start >/dev/null
run_pg "$pg_bin/createdb" -h "$work/pg" -U postgres torvik
start_server "postgresql://postgres@/torvik?host=$work/pg"
make_accounts
measure PostgreSQL /api/rooms
measure PostgreSQL /api/balance
stop_server
