#!/bin/bash
# End to end: two clients, each in a network namespace of its own, reach each other's
# virtual address through their TUN adapters and a real relay in a third namespace: echo
# requests, a TCP transfer, a UDP subnet broadcast; a packet with a forged source address
# does not arrive; both clients come back after the relay is killed and restarted; a third
# client finds the room full; a client that leaves removes its adapter and the others see
# it go. Needs root (namespaces, TUN devices).
#
#   e2e_test.sh <tunnel_probe> <torvik-relay>
set -euo pipefail

probe=$1
relay=$2
lan_check="$(cd "$(dirname "$0")" && pwd)/lan_check.py"
if [[ $(id -u) != 0 || ! -c /dev/net/tun ]]; then
  echo "SKIP: needs root and /dev/net/tun"
  exit 77
fi

tag=tp$$
ns_relay=${tag}r
clients=(${tag}a ${tag}b ${tag}c)
work=$(mktemp -d)
pids=()
export TORVIK_RELAY_SECRET=e2e-secret-of-at-least-16-bytes

cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "$ns_relay" "${clients[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do
    echo "--- $f"
    cat "$f"
  done
  exit 1
}

# Waits (at most 20 s) until file $1 has a line matching the extended regex $2.
wait_for() {
  for _ in $(seq 200); do
    grep -qE -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no line matching '$2' in $1"
}

# Waits (at most 20 s) until file $1 has at least $3 lines matching the extended regex $2.
wait_for_count() {
  for _ in $(seq 200); do
    (($(grep -cE -- "$2" "$1" 2>/dev/null || true) >= $3)) && return 0
    sleep 0.1
  done
  fail "fewer than $3 lines matching '$2' in $1"
}

# The relay's namespace is joined to each client's by a veth pair: 10.201.N.1 <-> .2.
ip netns add "$ns_relay"
ip -n "$ns_relay" link set lo up
for i in 1 2 3; do
  ns=${clients[$((i - 1))]}
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip link add "${tag}h$i" netns "$ns_relay" type veth peer name eth0 netns "$ns"
  ip -n "$ns_relay" addr add "10.201.$i.1/30" dev "${tag}h$i"
  ip -n "$ns_relay" link set "${tag}h$i" up
  ip -n "$ns" addr add "10.201.$i.2/30" dev eth0
  ip -n "$ns" link set eth0 up
done

# Starts the relay on port $1 (0: the system picks one) with its log in $2; the port it
# listens on lands in $port. Plain ws off loopback needs --insecure-ws: fine inside the
# test's own namespaces.
start_relay() {
  ip netns exec "$ns_relay" "$relay" serve --listen "0.0.0.0:$1" --insecure-ws >"$work/$2" 2>&1 &
  pids+=($!)
  relay_pid=$!
  wait_for "$work/$2" '^listening on '
  port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/$2" | head -1)
}
start_relay 0 relay.log

# Client N joins room r1 as user N with address 10.66.0.N/24; the room holds two.
start_client() {
  local i=$1 ns=${clients[$(($1 - 1))]}
  "$relay" issue-token --room r1 --user "user$i" --ip "10.66.0.$i/24" --capacity 2 \
    >"$work/token$i"
  ip netns exec "$ns" "$probe" --relay-url "ws://10.201.$i.1:$port/" \
    --token-file "$work/token$i" --room r1 --ip "10.66.0.$i/24" --ping 2>"$work/client$i.log" &
  pids+=($!)
  client_pid[$i]=$!
}
declare -a client_pid

start_client 1
wait_for "$work/client1.log" 'tunnel: TUN torvik1 configured with 10\.66\.0\.1/24'
wait_for "$work/client1.log" 'tunnel: active \(room="r1" relay=ws://10\.201\.1\.1:[0-9]+/ ip=10\.66\.0\.1/24\)'
start_client 2
wait_for "$work/client2.log" 'tunnel: active \(room="r1"'
wait_for "$work/client2.log" 'tunnel: existing peer ip=10\.66\.0\.1 user=user1'
wait_for "$work/client1.log" 'tunnel: peer_joined ip=10\.66\.0\.2 user=user2'

# Echo requests cross the virtual LAN both ways and are answered by the peer's system.
wait_for "$work/client1.log" 'ping 10\.66\.0\.2: rtt=(<1ms|[0-9]+ms) '
wait_for "$work/client2.log" 'ping 10\.66\.0\.1: rtt=(<1ms|[0-9]+ms) '

# In the namespace of client $1: runs lan_check.py with the remaining arguments.
lan() {
  local ns=${clients[$(($1 - 1))]}
  shift
  ip netns exec "$ns" python3 "$lan_check" "$@"
}

# The same in the background, until the end of the test; standard output goes to file $2.
lan_background() {
  local ns=${clients[$(($1 - 1))]} out=$2
  shift 2
  ip netns exec "$ns" python3 "$lan_check" "$@" >"$out" &
  pids+=($!)
}

# A TCP stream arrives whole.
lan_background 2 "$work/tcp-received.log" tcp-serve 10.66.0.2 5001
wait_for "$work/tcp-received.log" '^listening$'
sent=$(timeout 60 ip netns exec "${clients[0]}" python3 "$lan_check" tcp-send 10.66.0.2 5001 4000000) ||
  fail "TCP transfer failed"
wait_for "$work/tcp-received.log" '^[0-9]+ [0-9a-f]{64}$'
received=$(tail -1 "$work/tcp-received.log")
[[ "$sent" == "$received" ]] || fail "TCP transfer: sent '$sent', received '$received'"

# Client 2 listens on UDP; what it gets goes to udp.log, a line each.
lan_background 2 /dev/null udp-listen 4002 "$work/udp.log"
wait_for "$work/udp.log" '^listening$'

# Game discovery: a datagram to the room's subnet broadcast address reaches the other member.
lan 1 udp-broadcast 10.66.0.255 4002 hello-lan
wait_for "$work/udp.log" '^10\.66\.0\.1 hello-lan$'

# A packet whose source is not the sender's own address is dropped by the relay. The genuine
# one goes the same way after it, so once that one is there the forged one would be too.
lan 1 udp-raw 10.66.0.9 10.66.0.2 4002 forged
lan 1 udp-raw 10.66.0.1 10.66.0.2 4002 genuine
wait_for "$work/udp.log" '^10\.66\.0\.1 genuine$'
if grep -q forged "$work/udp.log"; then fail "a packet with a forged source was delivered"; fi

# The relay dies; after the 2 s pause both clients dial in vain, back off (4 s after a lost
# connection) and come back when it returns on its port.
kill -KILL "$relay_pid"
for i in 1 2; do
  wait_for "$work/client$i.log" 'tunnel: ws (read|write) error: '
  wait_for "$work/client$i.log" 'tunnel: dial relay: .* — retry in 4s \(attempt 1\)'
done
pings_before=$(grep -c 'ping 10\.66\.0\.1: rtt=' "$work/client2.log" || true)
start_relay "$port" relay-restarted.log
for i in 1 2; do
  wait_for_count "$work/client$i.log" 'tunnel: active \(room="r1"' 2
done
wait_for_count "$work/client2.log" 'ping 10\.66\.0\.1: rtt=(<1ms|[0-9]+ms) ' $((pings_before + 1))

# A third member finds no place.
start_client 3
wait_for "$work/client3.log" 'tunnel: .*room is full'
wait_for "$work/client3.log" '\[notify\] Комната заполнена: Все места заняты\. Подождите пока кто-то выйдет\.'
wait_for "$work/client3.log" 'probe: event tunnel:room_full'
wait_for "$work/client3.log" 'probe: telemetry room_full \{\}'

# Leaving: the adapter goes away and the peer sees the departure.
kill -TERM "${client_pid[1]}"
status=0
wait "${client_pid[1]}" || status=$?
[[ $status == 0 ]] || fail "client 1 exited with $status"
if ip -n "${clients[0]}" link show torvik1 >/dev/null 2>&1; then
  fail "adapter torvik1 still there after client 1 left"
fi
wait_for "$work/client2.log" 'tunnel: peer_left ip=10\.66\.0\.1'
echo PASS
