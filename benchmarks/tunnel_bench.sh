#!/bin/bash
# Tunnel benchmark: throughput, round-trip time and memory of our relayed tunnel (ws and wss)
# beside two directly joined veth ends (the limit) and OpenVPN in TCP mode relaying two clients
# through one server (the closest peer of our design). A benchmark, not a test: nothing runs it
# but a person. Every packet stays inside the network namespaces it creates and removes.
#
#   sudo benchmarks/tunnel_bench.sh [--build-dir DIR] [--out FILE] [--netem] [--profile]
#                                   [--seconds N] [--rebuild] [--keep DIR] [--nice N]
#
# See benchmarks/README.md for what each figure means.
#
# Topology (addresses are private to the namespaces):
#
#   ns A  eth0 10.201.1.2/30 ----- 10.201.1.1/30 h1  ns R (relay, OpenVPN server)
#   ns B  eth0 10.201.2.2/30 ----- 10.201.2.1/30 h2
#   ns A  dir0 10.202.0.1/30 ----- 10.202.0.2/30 dir0 ns B       (direct: the limit)
#
#   ours:    A torvik1 10.66.0.1  <-> B torvik2 10.66.0.2   (tunnel_probe, torvik-relay in R)
#   OpenVPN: A tun0    10.67.0.11 <-> B tun0    10.67.0.12  (server in R, client-to-client)
#
# iperf3 runs from A to B; ping runs from A to B.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly REPO

# --- options ------------------------------------------------------------------------------

build_dir=$REPO/build/bench
out_file=""
with_netem=0
with_profile=0
rebuild=0
nice_level=-10
keep_dir=""
netem_kind=""
path_pids=()
path_dst=""
nfq_delay=""
nfq_pid=""
iperf_seconds=10
readonly IDLE_PINGS=100 IDLE_PING_INTERVAL=0.05
readonly LOAD_PING_INTERVAL=0.1 LOAD_PING_START=2
readonly NETEM_DELAY_MS=20 NETEM_LOSS_PERCENT=1
readonly NETEM="delay ${NETEM_DELAY_MS}ms loss ${NETEM_LOSS_PERCENT}%"
readonly NETEM_LIMIT=10000 # packets: the default 1000 would itself drop at 20 ms of delay

usage() {
  cat <<EOF
usage: $0 [--build-dir DIR] [--out FILE] [--netem] [--profile] [--seconds N] [--rebuild]
          [--keep DIR] [--nice N]

Measures iperf3 TCP throughput (1 and 4 streams), ping round-trip time (idle and under a
concurrent iperf3 run) and client memory for: two directly joined veth ends, our tunnel over
ws and over wss, and OpenVPN (TCP, TLS, AES-128-GCM, client-to-client). Needs root.

  --build-dir DIR  Release build with tunnel_probe and torvik-relay
                   (default: $REPO/build/bench; configured and built when missing)
  --out FILE       also write the summary to FILE (default: BUILD_DIR/results.txt)
  --netem          also measure ws, wss and OpenVPN with "netem $NETEM" on the egress of
                   both clients' links to the relay (eth0 in A and in B); on a kernel
                   without sch_netem, the same delay and loss by nfq_delay.cpp (built
                   here) on the relay's ingress from both links
  --profile        after the measured runs, record a perf profile of the tunnel processes
                   during one extra 1-stream run each for ws, wss and OpenVPN
                   (written beside the summary as FILE.perf.txt)
  --seconds N      iperf3 duration (default: 10)
  --rebuild        build the two targets even when their binaries exist
  --keep DIR       keep the logs and raw iperf3/ping output in DIR
  --nice N         run everything at this nice level, so that other work on the host
                   disturbs the figures less (default: -10; 0 leaves it alone)
EOF
}

while (($#)); do
  case $1 in
    --build-dir) build_dir=$(realpath -m "${2:?--build-dir needs a value}"); shift 2 ;;
    --out) out_file=$(realpath -m "${2:?--out needs a value}"); shift 2 ;;
    --netem) with_netem=1; shift ;;
    --profile) with_profile=1; shift ;;
    --seconds) iperf_seconds=${2:?--seconds needs a value}; shift 2 ;;
    --rebuild) rebuild=1; shift ;;
    --keep) keep_dir=$(realpath -m "${2:?--keep needs a value}"); shift 2 ;;
    --nice) nice_level=${2:?--nice needs a value}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "tunnel_bench: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
[[ $iperf_seconds =~ ^[0-9]+$ && $iperf_seconds -ge 4 ]] || {
  echo "tunnel_bench: --seconds needs a whole number of at least 4" >&2
  exit 2
}
out_file=${out_file:-$build_dir/results.txt}
# The pings under load start 2 s into the iperf3 run and end 1 s before it.
readonly LOAD_PINGS=$(((iperf_seconds - LOAD_PING_START - 1) * 10))

if [[ $(id -u) != 0 ]]; then
  echo "tunnel_bench: needs root (network namespaces, TUN devices, tc, apt-get): run it with sudo" >&2
  exit 1
fi
if [[ ! -c /dev/net/tun ]]; then
  echo "tunnel_bench: /dev/net/tun is missing: TUN devices are needed" >&2
  exit 1
fi

# --- state and clean-up -------------------------------------------------------------------

readonly TAG=tb$$
readonly NS_R=${TAG}r NS_A=${TAG}a NS_B=${TAG}b
readonly VIP_B=10.66.0.2
readonly OVPN_A=10.67.0.11 OVPN_B=10.67.0.12
readonly DIRECT_B=10.202.0.2
readonly FLOOR_NET=10.68.0
readonly OVPN_PORT=1194 IPERF_PORT=5201 FLOOR_PORT=9100
work=$(mktemp -d /tmp/tunnel_bench.XXXXXX)
pids=()       # every process we started, for the clean-up
declare -A res # measurement results, keyed "name.field"

# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "$NS_A" "$NS_B" "$NS_R"; do ip netns del "$ns" 2>/dev/null || true; done
  if [[ -n $keep_dir ]]; then
    mkdir -p "$keep_dir"
    find "$work" -maxdepth 1 -type f ! -name '*.data' ! -name 'token*' -exec cp -t "$keep_dir" {} +
  fi
  cd /
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

die() {
  echo "tunnel_bench: $*" >&2
  local f
  for f in "$work"/*.log; do
    [[ -e $f ]] || continue
    echo "--- $f (last lines)" >&2
    tail -n 15 "$f" >&2
  done
  exit 1
}

# Starts "$@" in namespace $1 with its output in $2; the process id lands in LAST_PID.
# (ip netns exec replaces itself with the command, so the id is the command's own.)
start_in() {
  local ns=$1 logfile=$2
  shift 2
  ip netns exec "$ns" "$@" >"$logfile" 2>&1 &
  LAST_PID=$!
  pids+=("$LAST_PID")
}

# Stops one process we started: TERM, then KILL after 5 s.
stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Waits (at most $3 tenths of a second, default 200) for a line matching the regex $2 in $1.
wait_for() {
  local tries=${3:-200}
  for _ in $(seq "$tries"); do
    grep -qE -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  die "no line matching '$2' in $1"
}

# Waits until $2 answers a ping from namespace $1 (at most 10 s).
wait_reachable() {
  for _ in $(seq 10); do
    ip netns exec "$1" ping -n -c 1 -W 1 "$2" >/dev/null 2>&1 && return 0
  done
  die "$2 does not answer from namespace $1"
}

# --- preparation --------------------------------------------------------------------------

install_tools() {
  local missing=()
  command -v iperf3 >/dev/null || missing+=(iperf3)
  command -v openvpn >/dev/null || missing+=(openvpn)
  command -v ping >/dev/null || missing+=(iputils-ping)
  command -v tc >/dev/null || missing+=(iproute2)
  command -v openssl >/dev/null || missing+=(openssl)
  if ((with_profile)) && ! command -v perf >/dev/null; then missing+=(linux-perf); fi
  ((${#missing[@]})) || return 0
  apt_install "${missing[@]}"
}

# Installs the Debian packages $@ (quietly; the output goes to apt.log).
apt_install() {
  log "installing $*"
  # iperf3 asks whether to start a system-wide daemon: no.
  echo "iperf3 iperf3/start_daemon boolean false" | debconf-set-selections
  DEBIAN_FRONTEND=noninteractive apt-get update -qq >>"$work/apt.log" 2>&1 || true
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" \
    >>"$work/apt.log" 2>&1 || die "apt-get install $* failed: $(tail -n 20 "$work/apt.log")"
}

build_binaries() {
  probe=$build_dir/tools/tunnel_probe/tunnel_probe
  relay=$build_dir/server/relay/torvik-relay
  if ((rebuild)) || [[ ! -x $probe || ! -x $relay ]]; then
    if [[ ! -f $build_dir/build.ninja ]]; then
      log "configuring a Release build in $build_dir"
      cmake -S "$REPO" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >"$work/cmake.log" 2>&1 ||
        die "cmake configure failed: $(tail -n 20 "$work/cmake.log")"
    fi
    log "building tunnel_probe and torvik-relay"
    cmake --build "$build_dir" --target tunnel_probe torvik-relay -j2 >"$work/build.log" 2>&1 ||
      die "build failed: $(tail -n 30 "$work/build.log")"
  fi
  [[ -x $probe && -x $relay ]] || die "no tunnel_probe or torvik-relay in $build_dir"
  local build_type
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null)
  [[ $build_type == Release ]] ||
    log "warning: $build_dir is a '${build_type:-unknown}' build; figures want Release"
  res[build_type]=${build_type:-unknown}
  # Which code the figures belong to: the build's source tree and its revision.
  local src rev
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build_dir/CMakeCache.txt" 2>/dev/null)
  rev=$(git -C "${src:-/nonexistent}" describe --always --dirty 2>/dev/null || echo "no git revision")
  res[code]="${src:-unknown source} ($rev), binaries built $(date -r "$probe" '+%Y-%m-%d %H:%M')"
}

make_topology() {
  local i ns
  for ns in "$NS_R" "$NS_A" "$NS_B"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  # Client N (A=1, B=2) reaches the relay namespace over 10.201.N.0/30.
  i=1
  for ns in "$NS_A" "$NS_B"; do
    ip link add "${TAG}h$i" netns "$NS_R" type veth peer name eth0 netns "$ns"
    ip -n "$NS_R" addr add "10.201.$i.1/30" dev "${TAG}h$i"
    ip -n "$NS_R" link set "${TAG}h$i" up
    ip -n "$ns" addr add "10.201.$i.2/30" dev eth0
    ip -n "$ns" link set eth0 up
    i=$((i + 1))
  done
  # The direct link between the clients: the limit.
  ip link add dir0 netns "$NS_A" type veth peer name dir0 netns "$NS_B"
  ip -n "$NS_A" addr add 10.202.0.1/30 dev dir0
  ip -n "$NS_B" addr add "$DIRECT_B/30" dev dir0
  ip -n "$NS_A" link set dir0 up
  ip -n "$NS_B" link set dir0 up
}

# A throwaway PKI: one CA; the relay's certificate names both relay addresses; OpenVPN gets
# a server and two client certificates.
make_pki() {
  local pki=$work/pki
  mkdir -p "$pki"
  cat >"$pki/openssl.cnf" <<'EOF'
[req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[relay]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:10.201.1.1, IP:10.201.2.1
[server]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
[client]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
EOF
  local name kind
  (
    cd "$pki"
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key
    openssl req -new -x509 -key ca.key -subj "/CN=tunnel bench CA" -days 2 \
      -config openssl.cnf -extensions ca -out ca.pem
    for name in relay:relay server:server client1:client client2:client; do
      kind=${name#*:}
      name=${name%:*}
      openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$name.key"
      openssl req -new -key "$name.key" -subj "/CN=$name" -config openssl.cnf -out "$name.csr"
      openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" \
        -days 2 -extfile openssl.cnf -extensions "$kind" -out "$name.pem"
    done
  ) >"$work/pki.log" 2>&1 || die "PKI generation failed: $(cat "$work/pki.log")"
}

# --- measuring ----------------------------------------------------------------------------

# "busy total" jiffies of all CPUs, from /proc/stat.
host_jiffies() { awk '$1 == "cpu" {print $2 + $3 + $4 + $7 + $8 + $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9}' /proc/stat; }

# Percent of one CPU that the whole host was busy between two host_jiffies samples.
host_busy() {
  local b0 t0 b1 t1
  read -r b0 t0 <<<"$1"
  read -r b1 t1 <<<"$2"
  awk -v b="$((b1 - b0))" -v t="$((t1 - t0))" -v n="$(nproc)" \
    'BEGIN {printf "%.0f", (t > 0 ? b / t * 100 * n : 0)}'
}

# utime + stime of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# A /proc/PID/status field in kB.
status_kb() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# Runs one iperf3 test from A to $1 with $2 streams; prints the receiver's Mbit/s and keeps the
# whole output in $3.
iperf_run() {
  local dst=$1 streams=$2 output=$3 server
  start_in "$NS_B" "$work/iperf3-server.log" timeout $((iperf_seconds + 30)) \
    iperf3 -s -1 -p "$IPERF_PORT"
  server=$LAST_PID
  for _ in $(seq 50); do
    [[ -n $(ip netns exec "$NS_B" ss -Hltn "sport = :$IPERF_PORT") ]] && break
    sleep 0.1
  done
  ip netns exec "$NS_A" timeout $((iperf_seconds + 20)) \
    iperf3 -c "$dst" -p "$IPERF_PORT" -t "$iperf_seconds" -P "$streams" -f m >"$output" 2>&1 || true
  wait "$server" 2>/dev/null || true
  awk '/receiver/ {for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") v = $(i - 1)} END {print v}' \
    "$output"
}

# The sender's retransmissions in the iperf3 output $1 (all streams).
iperf_retransmits() {
  awk '/sender/ {for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") v = $(i + 1)} END {print v}' "$1"
}

# Pings $1 from A $2 times every $3 s; prints "MEDIAN RECEIVED/SENT" (median in ms).
ping_median() {
  local times
  times=$(ip netns exec "$NS_A" ping -n -c "$2" -i "$3" -W 2 "$1" 2>&1 |
    sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | sort -n) || true
  awk -v sent="$2" '{v[NR] = $1}
    END {
      if (NR == 0) { printf "nan 0/%d\n", sent; exit }
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.3f %d/%d\n", m, NR, sent
    }' <<<"$times"
}

# Samples VmRSS of the processes $2... every 0.1 s into $1 (max kB per process, one line each)
# until killed.
rss_sampler() {
  local file=$1 pid kb
  shift
  declare -A max
  for pid in "$@"; do max[$pid]=0; done
  while :; do
    for pid in "$@"; do
      kb=$(status_kb "$pid" VmRSS)
      ((${kb:-0} > ${max[$pid]})) && max[$pid]=$kb
    done
    for pid in "$@"; do echo "$pid ${max[$pid]}"; done >"$file.tmp"
    mv "$file.tmp" "$file"
    sleep 0.1
  done
}

# Throughput over 1 stream, with the CPU time each tunnel process ($3...) spent on it and the
# cost per Gbit. Results in res[$1.p1], .retr, .cpu, .cost, .host.
measure_one_stream() {
  local name=$1 dst=$2 pid t0 t1 host0
  shift 2
  declare -A before
  for pid in "$@"; do before[$pid]=$(cpu_ticks "$pid"); done
  host0=$(host_jiffies)
  t0=$(date +%s.%N)
  res[$name.p1]=$(iperf_run "$dst" 1 "$work/$name.p1.txt")
  t1=$(date +%s.%N)
  res[$name.host]=$(host_busy "$host0" "$(host_jiffies)")
  res[$name.retr]=$(iperf_retransmits "$work/$name.p1.txt")
  res[$name.cpu]=-
  res[$name.cost]=-
  if (($#)); then
    res[$name.cpu]=$(for pid in "$@"; do
      echo "$(cpu_ticks "$pid") ${before[$pid]}"
    done | awk -v hz="$(getconf CLK_TCK)" -v s="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" \
      '{printf "%s%.0f", (NR > 1 ? "/" : ""), ($1 - $2) / hz / s * 100}')
    if [[ ${res[$name.p1]:-0} =~ ^[0-9.]+$ ]]; then
      res[$name.cost]=$(awk -v c="${res[$name.cpu]}" -v m="${res[$name.p1]}" 'BEGIN {
        n = split(c, part, "/"); for (i = 1; i <= n; i++) sum += part[i]
        if (m > 0) printf "%.1f", sum / 100 / (m / 1000); else print "-"
      }')
    fi
  fi
  log "$name: 1 stream ${res[$name.p1]:-?} Mbit/s, ${res[$name.retr]:-?} retransmits" \
    "(CPU% ${res[$name.cpu]}, host ${res[$name.host]}%)"
}

# Throughput over 4 streams, with the resident memory of the tunnel processes ($3 client A,
# $4 middle, $5 client B) sampled meanwhile. Results in res[$1.p4], .retr4, .rss, .hwm,
# .hwm_b, .mid_rss (MB).
measure_four_streams() {
  local name=$1 dst=$2 pid_a=${3:-} pid_mid=${4:-} pid_b=${5:-} sampler=""
  if [[ -n $pid_a ]]; then
    rss_sampler "$work/$name.rss" "$pid_a" "$pid_mid" "$pid_b" &
    sampler=$!
    pids+=("$sampler")
  fi
  res[$name.p4]=$(iperf_run "$dst" 4 "$work/$name.p4.txt")
  res[$name.retr4]=$(iperf_retransmits "$work/$name.p4.txt")
  if [[ -n $sampler ]]; then
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    res[$name.rss]=$(awk -v p="$pid_a" '$1 == p {printf "%.1f", $2 / 1024}' "$work/$name.rss")
    res[$name.mid_rss]=$(awk -v p="$pid_mid" '$1 == p {printf "%.1f", $2 / 1024}' "$work/$name.rss")
    res[$name.hwm]=$(awk '{printf "%.1f", $1 / 1024}' <<<"$(status_kb "$pid_a" VmHWM)")
    res[$name.hwm_b]=$(awk '{printf "%.1f", $1 / 1024}' <<<"$(status_kb "$pid_b" VmHWM)")
  fi
  log "$name: 4 streams ${res[$name.p4]:-?} Mbit/s, ${res[$name.retr4]:-?} retransmits" \
    "(client A RSS ${res[$name.rss]:--} MB)"
}

# Round trip on the idle path. Results in res[$1.rtt] (median ms), .rtt_n (answered/sent).
measure_idle_rtt() {
  local name=$1 dst=$2
  read -r "res[$name.rtt]" "res[$name.rtt_n]" \
    <<<"$(ping_median "$dst" "$IDLE_PINGS" "$IDLE_PING_INTERVAL")"
  log "$name: idle RTT median ${res[$name.rtt]} ms (${res[$name.rtt_n]} answered)"
}

# Round trip while one iperf3 stream fills the path in the same direction: the only place
# where two measurements run at once. Results in res[$1.rtt_load], .rtt_load_n, .load_mbit.
measure_loaded_rtt() {
  local name=$1 dst=$2 loader
  iperf_run "$dst" 1 "$work/$name.load.txt" >"$work/$name.load.mbit" &
  loader=$!
  pids+=("$loader")
  sleep "$LOAD_PING_START"
  read -r "res[$name.rtt_load]" "res[$name.rtt_load_n]" \
    <<<"$(ping_median "$dst" "$LOAD_PINGS" "$LOAD_PING_INTERVAL")"
  wait "$loader" || true
  res[$name.load_mbit]=$(cat "$work/$name.load.mbit")
  log "$name: loaded RTT median ${res[$name.rtt_load]} ms (${res[$name.rtt_load_n]} answered," \
    "iperf3 ${res[$name.load_mbit]:-?} Mbit/s meanwhile)"
}

# Every measurement of one path, one after the other, stored under res[$1.*]:
#   $1 name, $2 B's address, then the pids of client A, the middle and client B (none for the
#   direct link).
measure() {
  measure_one_stream "$@"
  measure_four_streams "$@"
  measure_idle_rtt "$1" "$2"
  measure_loaded_rtt "$1" "$2"
}

# Where the tunnel processes ($3...) spend their time during one extra 1-stream run to $2:
# a perf profile (self time by process and shared object, then by symbol) and the system
# calls they make, per second and per data packet.
profile() {
  local name=$1 dst=$2
  shift 2
  command -v perf >/dev/null || return 0
  local list window=$((iperf_seconds - 3))
  list=$(
    IFS=,
    echo "$*"
  )
  local calls=() call
  for call in read write readv writev recvfrom sendto recvmsg sendmsg epoll_wait epoll_pwait \
    poll ppoll select pselect6 futex; do
    calls+=(-e "syscalls:sys_enter_$call")
  done
  iperf_run "$dst" 1 "$work/$name.perf-iperf.txt" >"$work/$name.perf-mbit" &
  local loader=$!
  pids+=("$loader")
  sleep 1
  perf stat --per-thread -x, -o "$work/$name.perf-stat" "${calls[@]}" -e context-switches \
    -p "$list" -- sleep "$window" >/dev/null 2>&1 &
  local stat=$!
  pids+=("$stat")
  perf record -q -F 999 -o "$work/$name.perf.data" -p "$list" -- sleep "$window" \
    >/dev/null 2>&1 || true
  wait "$stat" || true
  wait "$loader" || true
  local mbit
  mbit=$(cat "$work/$name.perf-mbit")
  {
    echo "=== $name: ${mbit:-?} Mbit/s over 1 stream; pids $list (client A, middle, client B)"
    echo "--- self time by process and object"
    perf report -i "$work/$name.perf.data" --stdio --sort comm,dso --percent-limit 1 \
      2>/dev/null | grep -v '^#' | grep -v '^$' || true
    echo "--- self time by symbol (>= 0.7%)"
    perf report -i "$work/$name.perf.data" --stdio --sort comm,sym --percent-limit 0.7 \
      2>/dev/null | grep -v '^#' | grep -v '^$' || true
    echo "--- system calls per second by thread, and per data packet (1448-byte segments at"
    echo "    ${mbit:-?} Mbit/s; each process handles every packet once)"
    # perf stat -x, --per-thread lines: thread,count,unit,event,...
    awk -F, -v s="$window" -v mbit="${mbit:-0}" '
      $2 ~ /^[0-9]+$/ && $2 > 0 {
        ev = $4; sub(/^syscalls:sys_enter_/, "", ev)
        rate = $2 / s; pkts = mbit * 1e6 / 8 / 1448
        printf "    %-24s %-16s %10.0f/s %8.2f/packet\n", $1, ev, rate, (pkts > 0 ? rate / pkts : 0)
      }' "$work/$name.perf-stat" | sort -k1,1 -k3,3nr
    echo
  } >>"$profile_file"
  log "$name: profile appended to $profile_file"
}

# Builds the single-file helper benchmarks/$1.cpp into the build folder unless it is up to
# date; prints the binary's path.
build_helper() {
  local binary=$build_dir/$1 source=$REPO/benchmarks/$1.cpp
  if [[ ! -x $binary || $source -nt $binary ]]; then
    c++ -std=c++20 -O2 -Wall -Wextra -pthread -o "$binary" "$source" >"$work/$1-build.log" 2>&1 ||
      die "building $1 failed: $(cat "$work/$1-build.log")"
  fi
  echo "$binary"
}

# How --netem degrades the links: "netem" where the kernel has sch_netem, else "nfq" (the
# nfq_delay helper on the relay's ingress: the same direction of the same links).
choose_netem() {
  if ip netns exec "$NS_A" tc qdisc add dev eth0 root netem delay 1ms 2>/dev/null; then
    ip netns exec "$NS_A" tc qdisc del dev eth0 root
    netem_kind=netem
    return
  fi
  netem_kind=nfq
  log "this kernel has no sch_netem: delay and loss come from nfq_delay (NFQUEUE) instead"
  command -v iptables >/dev/null || apt_install iptables
  nfq_delay=$(build_helper nfq_delay)
}

set_netem() {
  local ns i
  if [[ $netem_kind == netem ]]; then
    for ns in "$NS_A" "$NS_B"; do
      if [[ $1 == on ]]; then
        # shellcheck disable=SC2086
        ip netns exec "$ns" tc qdisc replace dev eth0 root netem $NETEM limit "$NETEM_LIMIT"
      else
        ip netns exec "$ns" tc qdisc del dev eth0 root 2>/dev/null || true
      fi
    done
    return
  fi
  if [[ $1 == on ]]; then
    start_in "$NS_R" "$work/nfq_delay.log" "$nfq_delay" --queue 0 --delay-ms "$NETEM_DELAY_MS" \
      --loss-percent "$NETEM_LOSS_PERCENT"
    nfq_pid=$LAST_PID
    wait_for "$work/nfq_delay.log" '^ready$' 50
    for i in 1 2; do
      ip netns exec "$NS_R" iptables -t mangle -A PREROUTING -i "${TAG}h$i" -j NFQUEUE --queue-num 0
    done
  else
    ip netns exec "$NS_R" iptables -t mangle -F PREROUTING
    stop_pid "$nfq_pid"
    log "nfq_delay: $(tail -n 1 "$work/nfq_delay.log")"
  fi
}

# --- the paths ----------------------------------------------------------------------------

run_direct() {
  log "direct veth"
  wait_reachable "$NS_A" "$DIRECT_B"
  measure direct "$DIRECT_B"
}

# The bare relay chain of relay_floor.cpp: the same hops as a relayed tunnel and nothing
# else, so its added round trip is the least that any relayed tunnel can add on this host.
run_floor() {
  log "bare relay chain (floor)"
  local floor i ns pids_here=()
  floor=$(build_helper relay_floor)
  start_in "$NS_R" "$work/floor-relay.log" "$floor" relay "$FLOOR_PORT"
  pids_here+=("$LAST_PID")
  wait_for "$work/floor-relay.log" '^listening$'
  for i in 1 2; do
    ns=$([[ $i == 1 ]] && echo "$NS_A" || echo "$NS_B")
    start_in "$ns" "$work/floor-client$i.log" "$floor" client floor0 "10.201.$i.1" "$FLOOR_PORT"
    pids_here+=("$LAST_PID")
    wait_for "$work/floor-client$i.log" '^ready$'
    ip -n "$ns" addr add "$FLOOR_NET.$i/24" dev floor0
    ip -n "$ns" link set floor0 up
  done
  wait_reachable "$NS_A" "$FLOOR_NET.2"
  measure_idle_rtt floor "$FLOOR_NET.2"
  for i in "${pids_here[@]}"; do stop_pid "$i"; done
}

# Starts our tunnel over $1 (ws or wss): the relay in R, tunnel_probe in A and B. Sets
# path_pids (client A, relay, client B) and path_dst (B's address).
start_ours() {
  local scheme=$1 port tls_args=(--insecure-ws) ca_args=() i ns pid_a pid_b relay_pid
  if [[ $scheme == wss ]]; then
    tls_args=(--tls-cert "$work/pki/relay.pem" --tls-key "$work/pki/relay.key")
    ca_args=(--ca-file "$work/pki/ca.pem")
  fi
  start_in "$NS_R" "$work/relay-$scheme.log" "$relay" serve --listen 0.0.0.0:0 "${tls_args[@]}"
  relay_pid=$LAST_PID
  wait_for "$work/relay-$scheme.log" '^listening on '
  port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/relay-$scheme.log" | head -1)

  for i in 1 2; do
    ns=$([[ $i == 1 ]] && echo "$NS_A" || echo "$NS_B")
    "$relay" issue-token --room r1 --user "user$i" --ip "10.66.0.$i/24" --capacity 2 \
      >"$work/token$i" || die "issue-token failed"
    start_in "$ns" "$work/client$i-$scheme.log" "$probe" \
      --relay-url "$scheme://10.201.$i.1:$port/" --token-file "$work/token$i" --room r1 \
      --ip "10.66.0.$i/24" "${ca_args[@]}"
    [[ $i == 1 ]] && pid_a=$LAST_PID || pid_b=$LAST_PID
    wait_for "$work/client$i-$scheme.log" 'tunnel: active \(room="r1"'
  done
  wait_for "$work/client1-$scheme.log" "tunnel: peer_joined ip=$VIP_B"
  wait_reachable "$NS_A" "$VIP_B"
  path_pids=("$pid_a" "$relay_pid" "$pid_b")
  path_dst=$VIP_B
}

# Starts OpenVPN: TCP, TLS with the throwaway PKI, AES-128-GCM, client-to-client through the
# server. Sets path_pids (client A, server, client B) and path_dst.
start_openvpn() {
  local pki=$work/pki common server_pid pid_a pid_b i ns
  mkdir -p "$work/ccd"
  echo "ifconfig-push $OVPN_A 255.255.255.0" >"$work/ccd/client1"
  echo "ifconfig-push $OVPN_B 255.255.255.0" >"$work/ccd/client2"
  common=(--dev tun --data-ciphers AES-128-GCM --tcp-nodelay --disable-dco --ca "$pki/ca.pem"
    --verb 3)
  start_in "$NS_R" "$work/openvpn-server.log" openvpn "${common[@]}" \
    --proto tcp4-server --port "$OVPN_PORT" --server 10.67.0.0 255.255.255.0 --topology subnet \
    --client-to-client --client-config-dir "$work/ccd" --dh none --keepalive 10 60 \
    --cert "$pki/server.pem" --key "$pki/server.key"
  server_pid=$LAST_PID
  wait_for "$work/openvpn-server.log" 'Initialization Sequence Completed'

  for i in 1 2; do
    ns=$([[ $i == 1 ]] && echo "$NS_A" || echo "$NS_B")
    start_in "$ns" "$work/openvpn-client$i.log" openvpn "${common[@]}" \
      --client --proto tcp4-client --remote "10.201.$i.1" "$OVPN_PORT" --nobind \
      --remote-cert-tls server --cert "$pki/client$i.pem" --key "$pki/client$i.key"
    [[ $i == 1 ]] && pid_a=$LAST_PID || pid_b=$LAST_PID
  done
  wait_for "$work/openvpn-client1.log" 'Initialization Sequence Completed'
  wait_for "$work/openvpn-client2.log" 'Initialization Sequence Completed'
  grep -q "Data Channel: cipher 'AES-128-GCM'" "$work/openvpn-client1.log" ||
    die "OpenVPN did not settle on AES-128-GCM"
  wait_reachable "$NS_A" "$OVPN_B"
  path_pids=("$pid_a" "$server_pid" "$pid_b")
  path_dst=$OVPN_B
}

# Measures path $1 (ws, wss or openvpn) on the clean links and, with --netem, again on the
# degraded ones as "$1+netem". The tunnel starts anew for each: a connection that began on a
# fast link keeps its old round-trip estimate for a while when the link turns slow.
run_path() {
  local name=$1 pid condition
  local conditions=(clean)
  if ((with_netem)); then conditions+=(netem); fi
  for condition in "${conditions[@]}"; do
    log "$name, $condition link"
    if [[ $condition == netem ]]; then set_netem on; fi
    if [[ $name == openvpn ]]; then start_openvpn; else start_ours "$name"; fi
    if [[ $condition == netem ]]; then
      measure "$name+netem" "$path_dst" "${path_pids[@]}"
    else
      measure "$name" "$path_dst" "${path_pids[@]}"
      if ((with_profile)); then profile "$name" "$path_dst" "${path_pids[@]}"; fi
    fi
    # The clients first, so that the middle does not log them as failures.
    for pid in "${path_pids[0]}" "${path_pids[2]}" "${path_pids[1]}"; do stop_pid "$pid"; done
    if [[ $condition == netem ]]; then set_netem off; fi
  done
}

# --- the summary --------------------------------------------------------------------------

# Arithmetic on results; prints "-" when an operand is missing.
calc() {
  awk -v expr="$1" -v a="${2:-}" -v b="${3:-}" 'BEGIN {
    if (a !~ /^[0-9.]+$/ || (expr != "id" && b !~ /^-?[0-9.]+$/)) { print "-"; exit }
    if (expr == "sub") printf "%+.3f", a - b
    else if (expr == "div") { if (b == 0) print "-"; else printf "%.2f", a / b }
    else print a
  }'
}

# PASS or MISS: $1 value, $2 ge|le, $3 target.
verdict() {
  awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN {
    if (v !~ /^[+-]?[0-9.]+$/) { print "n/a"; exit }
    ok = op == "ge" ? v + 0 >= t + 0 : v + 0 <= t + 0
    print ok ? "PASS" : "MISS"
  }'
}

path_rows() {
  local suffix=$1 base=$2 name label
  printf '%-19s %7s %7s %11s %8s %7s %8s %8s %10s %6s %5s %11s\n' path "TCP x1" "TCP x4" \
    "retr" "RTT idle" added "RTT load" added "CPU% x1" "CPU s" host% "client A"
  printf '%-19s %7s %7s %11s %8s %7s %8s %8s %10s %6s %5s %11s\n' "" Mbit/s Mbit/s "x1/x4" \
    "ms, med" ms "ms, med" ms "A/mid/B" "/Gbit" "x1" "RSS/HWM MB"
  for name in direct floor ws wss openvpn; do
    [[ -n ${res[$name$suffix.p1]+x} || -n ${res[$name$suffix.rtt]+x} ]] || continue
    case $name in
      direct) label="direct veth (limit)" ;;
      floor) label="bare relay (floor)" ;;
      ws) label="ours ws" ;;
      wss) label="ours wss" ;;
      openvpn) label="openvpn tcp+tls" ;;
    esac
    local key=$name$suffix added_idle=- added_load=-
    if [[ -n $base && $name != direct ]]; then
      added_idle=$(calc sub "${res[$key.rtt]:-}" "${res[$base.rtt]:-}")
      added_load=$(calc sub "${res[$key.rtt_load]:-}" "${res[$base.rtt_load]:-}")
    fi
    local mem=-
    [[ -n ${res[$key.rss]:-} ]] && mem="${res[$key.rss]}/${res[$key.hwm]}"
    printf '%-19s %7s %7s %11s %8s %7s %8s %8s %10s %6s %5s %11s\n' "$label" "${res[$key.p1]:--}" \
      "${res[$key.p4]:--}" "${res[$key.retr]:--}/${res[$key.retr4]:--}" "${res[$key.rtt]:--}" \
      "$added_idle" "${res[$key.rtt_load]:--}" "$added_load" "${res[$key.cpu]:--}" \
      "${res[$key.cost]:--}" "${res[$key.host]:--}" "$mem"
  done
}

ratio_rows() {
  local suffix=$1 targets=$2 scheme streams field ratio target
  for scheme in wss ws; do
    target=$([[ $scheme == wss ]] && echo 5 || echo 10)
    for streams in 1 4; do
      field=p$streams
      ratio=$(calc div "${res[$scheme$suffix.$field]:-}" "${res[openvpn$suffix.$field]:-}")
      if ((targets)); then
        printf '  ours %-3s / openvpn, %d stream%s  %7sx   target >= %2dx     %s\n' "$scheme" \
          "$streams" "$([[ $streams == 1 ]] && echo " " || echo s)" "$ratio" "$target" \
          "$(verdict "$ratio" ge "$target")"
      else
        printf '  ours %-3s / openvpn, %d stream%s  %7sx\n' "$scheme" "$streams" \
          "$([[ $streams == 1 ]] && echo " " || echo s)" "$ratio"
      fi
    done
  done
}

summary() {
  local name added hwm max_hwm=0
  echo "== tunnel benchmark: $(date '+%Y-%m-%d %H:%M:%S') =="
  echo "host: $(uname -r), $(nproc) CPUs; load average before ${res[load_before]}, after" \
    "$(cut -d' ' -f1-3 /proc/loadavg); busy before the runs ${res[busy_before]}% (of $(nproc)00);" \
    "nice $nice_level; a pipe round trip between two processes takes ${res[pipe_us]} us"
  echo "code: ${res[code]}"
  echo "build: $build_dir (${res[build_type]}); $(iperf3 --version | head -1 | cut -d' ' -f1-2);" \
    "$(openvpn --version | head -1 | cut -d' ' -f1-2); TCP congestion control ${res[cc]}"
  echo "iperf3 TCP A->B ${iperf_seconds} s; ping A->B median of $IDLE_PINGS every" \
    "${IDLE_PING_INTERVAL} s idle, of $LOAD_PINGS every ${LOAD_PING_INTERVAL} s during a"
  echo "1-stream iperf3 run (under load); 'added' = minus the direct link in the same condition;"
  echo "CPU% = CPU time of client A / relay or server / client B during the 1-stream run"
  echo "(100 = one core); CPU s/Gbit = their sum per Gbit carried (the cost, less sensitive to"
  echo "other load than Mbit/s); host% = the whole host's busy CPU in that run (of $(nproc)00: the rest"
  echo "of the host competes); retr = iperf3 sender retransmissions (inner TCP: packets lost"
  echo "inside the tunnel); client A = its peak VmRSS during the 4-stream run / VmHWM after it."
  echo
  echo "-- clean link"
  path_rows "" direct
  echo
  echo "-- targets (clean link)"
  ratio_rows "" 1
  for name in ws wss; do
    added=$(calc sub "${res[$name.rtt]:-}" "${res[direct.rtt]:-}")
    printf '  added median RTT idle, %-3s        %7s ms target <= 0.3 ms  %s\n' "$name" \
      "$added" "$(verdict "$added" le 0.3)"
  done
  printf '  added median RTT idle, bare relay %7s ms (the least any relayed tunnel adds here)\n' \
    "$(calc sub "${res[floor.rtt]:-}" "${res[direct.rtt]:-}")"
  for name in ws wss; do
    added=$(calc sub "${res[$name.rtt_load]:-}" "${res[direct.rtt_load]:-}")
    printf '  added median RTT loaded, %-3s      %7s ms target <= 5 ms    %s\n' "$name" \
      "$added" "$(verdict "$added" le 5)"
  done
  for name in ws wss; do
    for hwm in "${res[$name.hwm]:-}" "${res[$name.hwm_b]:-}"; do
      [[ $hwm =~ ^[0-9.]+$ ]] && max_hwm=$(awk -v a="$max_hwm" -v b="$hwm" 'BEGIN {print (b > a ? b : a)}')
    done
  done
  printf '  client VmHWM (max of A, B; ws, wss) %5s MB target <= 20 MB   %s\n' "$max_hwm" \
    "$(verdict "$max_hwm" le 20)"
  echo "  for reference: OpenVPN client A RSS peak ${res[openvpn.rss]:--} MB;" \
    "relay RSS peak ws ${res[ws.mid_rss]:--} MB, wss ${res[wss.mid_rss]:--} MB"
  if ((with_netem)); then
    echo
    if [[ $netem_kind == netem ]]; then
      echo "-- netem \"$NETEM\" (limit $NETEM_LIMIT) on the egress of eth0 in A and in B, the"
      echo "   client->relay direction of both clients' links to the relay:"
    else
      echo "-- \"$NETEM\" on the client->relay direction of both clients' links to the relay,"
      echo "   by nfq_delay on the relay's ingress from A and from B (this kernel has no netem):"
    fi
    echo "   every relayed round trip crosses it twice (+$((2 * NETEM_DELAY_MS)) ms," \
      "~$((2 * NETEM_LOSS_PERCENT))% loss); 'added' is against the clean direct link"
    path_rows "+netem" direct
    echo
    ratio_rows "+netem" 0
  fi
}

# --- main ---------------------------------------------------------------------------------

main() {
  res[load_before]=$(cut -d' ' -f1-3 /proc/loadavg)
  cd "$work"  # stray output of any tool lands in the scratch folder
  install_tools
  build_binaries
  # Everything started from here on inherits the priority.
  if [[ $nice_level != 0 ]]; then renice -n "$nice_level" -p $$ >/dev/null; fi
  local idle0
  idle0=$(host_jiffies)
  sleep 2
  res[busy_before]=$(host_busy "$idle0" "$(host_jiffies)")
  # What one wake-up of another process costs here: the floor under every relayed hop.
  res[pipe_us]=-
  if command -v perf >/dev/null; then
    res[pipe_us]=$(perf bench sched pipe -l 20000 2>/dev/null | awk '/usecs\/op/ {printf "%.1f", $1}')
  fi
  if ((res[busy_before] > 30)); then
    log "warning: the host is already ${res[busy_before]}% busy (of $(nproc)00): figures will be noisy"
  fi
  mkdir -p "$(dirname "$out_file")"
  profile_file=$out_file.perf.txt
  if ((with_profile)); then : >"$profile_file"; fi
  make_topology
  res[cc]=$(ip netns exec "$NS_A" sysctl -n net.ipv4.tcp_congestion_control)
  if ((with_netem)); then choose_netem; fi
  make_pki
  export TORVIK_RELAY_SECRET
  TORVIK_RELAY_SECRET=$(openssl rand -hex 24)

  run_direct
  run_floor
  run_path ws
  run_path wss
  run_path openvpn

  local text
  text=$(summary)
  echo
  echo "$text"
  echo "$text" >"$out_file"
  echo
  echo "summary written to $out_file"
  if ((with_profile)); then echo "profiles written to $profile_file"; fi
}

# On one line: bash reads a script as it runs it, so an edit made meanwhile cannot reach here.
main; exit
