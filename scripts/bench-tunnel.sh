#!/usr/bin/env bash
# The tunnel benchmark: a brisel pair beside a pair of Debian wireguard-go
# devices, run alternately in the same run so that both see the same machine.
#
#   scripts/bench-tunnel.sh [BUILD_DIR]      (root; RUNS=5 SECS=10 TESTS="tcp udp wan" by default)
#   FLOWS=4 makes every TCP test (tcp, wan, sys) run that many flows (iperf3 -P) on both sides.
#
# Tests, each RUNS times, brisel and wireguard-go taking turns:
#   tcp   one TCP flow (iperf3, SECS seconds), datagrams on 127.0.0.1
#   udp   64-byte UDP datagrams per second through the tunnel
#   wan   one TCP flow over a 40 ms round trip (vde_switch + wirefilter -d 20);
#         each run also prints what the delay line itself lost
#   mem   (not in the default TESTS) one brisel transfer of TRANSFER bytes
#         (10G by default): the nodes' resident size before and after it
#   sys   (not in the default TESTS) one TCP flow (iperf3, SECS seconds) between
#         two Linux system-mode nodes over their TUN devices; wireguard-go as in tcp
#   sysudp (not in the default TESTS) 64-byte UDP datagrams per second between the
#         two system-mode nodes (b's filter open to all incoming traffic), over TUN
#         on both sides like wireguard-go's udp test, which it runs beside
# Per run: throughput, CPU seconds of both tunnel processes (utime + stime
# from /proc/PID/stat), bytes per CPU second, resident size of both before and
# after; then medians and the ratios brisel / wireguard-go.
#
# Topologies (namespaces of this script only; each "btX" below is named bt<run tag>X):
#
#   tcp, wireguard-go:  btwL [wgA 10.252.0.1] --udp 127.0.0.1-- [wgB's socket]
#                       btwM [wgB's TUN 10.252.0.2, iperf3 -s]
#   tcp, brisel:        btbL: relay-server, brisel A and B on 127.0.0.1;
#                       iperf3 -c -> A tcp-connect -> tunnel -> B tcp-expose -> iperf3 -s
#   wan:   btA --veth-- btW [brA: vde_switch --tap tA ~ wirefilter -d 20 ~ tB :brB] --veth-- btB
#          btA 10.250.0.1, btB 10.250.0.2; each pair runs one side in btA, one in btB.
#   sys, brisel: scripts/system_subnet.py's namespaces (bsys*): the servers in a hub,
#          brisel -session -system A and B each in its own, bridged; iperf3 -c in A
#          -> A's orna0 -> tunnel -> B's orna0 (filter: TCP 5201 open) -> iperf3 -s
#
# brisel's 64-byte UDP figure comes from bench/engine/tunnel_bench (92-byte IP
# packets through two devices over path binds on 127.0.0.1): the line
# protocol's send-udp opens a fresh socket per datagram and parses a text line
# for it, so it would measure those, not the tunnel.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-build}
RUNS=${RUNS:-5}
SECS=${SECS:-10}
TESTS=${TESTS:-tcp udp wan}
FLOWS=${FLOWS:-1}
BRISEL="$BUILD/src/entry/brisel"
RELAY="$BUILD/tools/relay-server/relay-server"
TUNNEL_BENCH=${TUNNEL_BENCH:-build-bench/bench/engine/tunnel_bench}
[[ $(id -u) -eq 0 ]] || { echo "bench-tunnel: run as root (network namespaces)" >&2; exit 1; }
scripts/install-deps.sh >/dev/null

# Every namespace and wireguard-go device name starts with this run's tag, so
# that runs side by side (and their UAPI sockets) stay apart.
T=bt$(($$ % 100000))
NAMESPACES=("${T}wL" "${T}wM" "${T}bL" "${T}A" "${T}B" "${T}W")
PIDS=()
WORK=$(mktemp -d)
HZ=$(getconf CLK_TCK)

SYS_NAMESPACES=()  # those of the running system-mode pair

cleanup() {
  set +e
  for ns in "${SYS_NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

started() { PIDS+=("$1"); }
stop_all() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  PIDS=()
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# Polls `cmd` every 0.1 s, at most `tries` times.
wait_for() {
  local tries=$1; shift
  for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

RESULTS="$WORK/results"  # lines: test side run gbps_or_kpps cpu_s bytes_per_cpu_s rss_before rss_after
: >"$RESULTS"

# Measures an iperf3 client command while the tunnel processes $P1 and $P2 run.
# Prints "<figure> <cpu seconds> <bytes per cpu second> <rss before> <rss after>".
measure() {
  local mode=$1; shift
  local t1 t2 r1 json
  r1=$(($(rss_kib "$P1") + $(rss_kib "$P2")))
  t1=$(($(ticks "$P1") + $(ticks "$P2")))
  json=$("$@") || { echo "nan nan nan $r1 nan"; return; }
  t2=$(($(ticks "$P1") + $(ticks "$P2")))
  local cpu r2
  cpu=$(awk -v a="$t1" -v b="$t2" -v hz="$HZ" 'BEGIN {printf "%.2f", (b - a) / hz}')
  r2=$(($(rss_kib "$P1") + $(rss_kib "$P2")))
  if [[ $mode == tcp ]]; then
    local bytes secs
    bytes=$(jq '.end.sum_received.bytes' <<<"$json")
    secs=$(jq '.end.sum_received.seconds' <<<"$json")
    awk -v b="$bytes" -v s="$secs" -v c="$cpu" -v r1="$r1" -v r2="$r2" \
      'BEGIN {printf "%.3f %s %.0f %d %d\n", b * 8 / s / 1e9, c, (c > 0 ? b / c : 0), r1, r2}'
  else
    local packets lost secs
    packets=$(jq '.end.sum.packets' <<<"$json")
    lost=$(jq '.end.sum.lost_packets' <<<"$json")
    secs=$(jq '.end.sum.seconds' <<<"$json")
    awk -v p="$packets" -v l="$lost" -v s="$secs" -v c="$cpu" -v r1="$r1" -v r2="$r2" \
      'BEGIN {printf "%.1f %s %.0f %d %d\n", (p - l) / s / 1e3, c, (c > 0 ? (p - l) * 64 / c : 0), r1, r2}'
  fi
}

record() {  # test side run figures...
  echo "$*" >>"$RESULTS"
  printf '  %-4s %-12s run %s: %s\n' "$1" "$2" "$3" "${*:4}"
}

# --- wireguard-go ----------------------------------------------------------

wg_keys() {
  (umask 077; wg genkey >"$WORK/$1.key")
  wg pubkey <"$WORK/$1.key" >"$WORK/$1.pub"
}

# Two wireguard-go devices in `ns1`/`ns2` (the same namespace for loopback);
# sets P1, P2 and WGIP (the far tunnel address).
wg_pair() {
  local ns1=$1 ns2=$2 ip1=$3 ip2=$4 net=$5
  wg_keys wa; wg_keys wb
  ip netns exec "$ns1" wireguard-go -f ${T}wga >"$WORK/wga.log" 2>&1 & P1=$!; started "$P1"
  ip netns exec "$ns2" wireguard-go -f ${T}wgb >"$WORK/wgb.log" 2>&1 & P2=$!; started "$P2"
  wait_for 100 test -S /var/run/wireguard/${T}wga.sock
  wait_for 100 test -S /var/run/wireguard/${T}wgb.sock
  ip netns exec "$ns1" wg set ${T}wga private-key "$WORK/wa.key" listen-port 51830 \
    peer "$(cat "$WORK/wb.pub")" endpoint "$ip2:51831" allowed-ips "$net.2/32"
  ip netns exec "$ns2" wg set ${T}wgb private-key "$WORK/wb.key" listen-port 51831 \
    peer "$(cat "$WORK/wa.pub")" endpoint "$ip1:51830" allowed-ips "$net.1/32"
  if [[ $ns1 == "$ns2" ]]; then
    ip -n "$ns1" link set ${T}wgb netns ${T}wM
    ns2=${T}wM
  fi
  ip -n "$ns1" addr add "$net.1/24" dev ${T}wga; ip -n "$ns1" link set ${T}wga up
  ip -n "$ns2" addr add "$net.2/24" dev ${T}wgb; ip -n "$ns2" link set ${T}wgb up
  WGNS1=$ns1 WGNS2=$ns2 WGIP="$net.2"
  wait_for 100 ip netns exec "$ns1" ping -c 1 -W 1 "$WGIP"
}

iperf_server() {  # ns
  ip netns exec "$1" iperf3 -s >/dev/null 2>&1 & started $!
  wait_for 50 ip netns exec "$1" sh -c 'ss -ltn | grep -q ":5201 "'
}

wg_run() {  # test run
  local test=$1 run=$2
  case $test in
    tcp|sys) ip netns add ${T}wL; ip netns add ${T}wM; ip -n ${T}wL link set lo up
         ip -n ${T}wM link set lo up
         wg_pair ${T}wL ${T}wL 127.0.0.1 127.0.0.1 10.252.0 ;;
    udp|sysudp) ip netns add ${T}wL; ip netns add ${T}wM; ip -n ${T}wL link set lo up; ip -n ${T}wM link set lo up
         wg_pair ${T}wL ${T}wL 127.0.0.1 127.0.0.1 10.252.0 ;;
    wan) wan_link; wg_pair ${T}A ${T}B 10.250.0.1 10.250.0.2 10.251.0 ;;
  esac
  iperf_server "$WGNS2"
  local args=(-c "$WGIP" -t "$SECS" -J)
  local mode=tcp
  if [[ $test == udp || $test == sysudp ]]; then
    args+=(-u -b 0 -l 64)
    mode=udp
  else
    args+=(-P "$FLOWS")
  fi
  record "$test" wireguard-go "$run" \
    $(measure "$mode" ip netns exec "$WGNS1" timeout $((SECS + 30)) iperf3 "${args[@]}")
  [[ $test == wan ]] && link_loss
  stop_all
  teardown_namespaces
}

teardown_namespaces() {
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
}

# The 40 ms link of the wan test: btA and btB joined through btW.
wan_link() {
  ip netns add ${T}A; ip netns add ${T}B; ip netns add ${T}W
  for ns in ${T}A ${T}B ${T}W; do ip -n "$ns" link set lo up; done
  ip link add btvA netns ${T}A type veth peer name btvAw netns ${T}W
  ip link add btvB netns ${T}B type veth peer name btvBw netns ${T}W
  ip -n ${T}A addr add 10.250.0.1/24 dev btvA; ip -n ${T}A link set btvA up
  ip -n ${T}B addr add 10.250.0.2/24 dev btvB; ip -n ${T}B link set btvB up
  for side in A B; do
    ip -n ${T}W tuntap add mode tap "bt$side"
    ip -n ${T}W link add "btbr$side" type bridge
    ip -n ${T}W link set "btv${side}w" master "btbr$side"
    ip -n ${T}W link set "bt$side" master "btbr$side"
    for l in "btv${side}w" "bt$side" "btbr$side"; do ip -n ${T}W link set "$l" up; done
  done
  mkdir -p "$WORK/vde"
  # The switch hands frames to wirefilter over a datagram socket; the default
  # queue of 10 drops bursts whenever wirefilter waits for a core.
  ip netns exec ${T}W sysctl -qw net.unix.max_dgram_qlen=4096
  # Without --daemon the switch reads commands from stdin and ends at its EOF.
  ip netns exec ${T}W vde_switch --daemon --hub --tap btA --sock "$WORK/vde" \
    --pidfile "$WORK/vde.pid" </dev/null >"$WORK/vde.log" 2>&1
  wait_for 50 test -s "$WORK/vde.pid"
  started "$(cat "$WORK/vde.pid")"
  wait_for 50 test -S "$WORK/vde/ctl"
  # As a daemon with a pid file, so that cleanup finds it: a wirefilter whose
  # switch is gone spins on a core.
  ip netns exec ${T}W wirefilter --daemon --pidfile "$WORK/wirefilter.pid" \
    -v "$WORK/vde:tap://btB" -d 20 </dev/null >"$WORK/wirefilter.log" 2>&1
  wait_for 50 test -s "$WORK/wirefilter.pid"
  started "$(cat "$WORK/wirefilter.pid")"
  wait_for 100 ip netns exec ${T}A ping -c 1 -W 1 10.250.0.2
}

# What the delay line lost from A towards B in this run (frames into the
# switch against frames out of wirefilter): both TCP stacks see this loss.
link_loss() {
  local sent got
  sent=$(ip -n ${T}W -s -j link show btA | jq '.[0].stats64.tx.packets')
  got=$(ip -n ${T}W -s -j link show btB | jq '.[0].stats64.rx.packets')
  awk -v s="$sent" -v g="$got" \
    'BEGIN {printf "       link A->B: %d frames in, %d out, %.1f%% lost\n", s, g, (s > 0 ? 100 * (s - g) / s : 0)}'
}

# --- brisel ----------------------------------------------------------------

brisel_ready() {
  [[ -x $BRISEL && -x $RELAY ]] || return 1
  local out
  out=$(printf 'tcp-expose 0 127.0.0.1:9\n' | timeout 10 "$BRISEL" -address 10.0.0.1 -tcp 2>/dev/null)
  grep -q '^ok [0-9]' <<<"$out"
}

# A line-protocol node in `ns` talking through FIFOs: lines in fd $2, replies on $3.
brisel_node() {  # name ns address
  local name=$1 ns=$2 addr=$3
  mkfifo "$WORK/$name.in" "$WORK/$name.out"
  ip netns exec "$ns" "$BRISEL" -address "$addr" -tcp -stun "$STUN" \
    <"$WORK/$name.in" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  started $!
  eval "${name}_pid=$!"
  exec {fd}>"$WORK/$name.in"; eval "${name}_in=$fd"
  exec {fd}<"$WORK/$name.out"; eval "${name}_out=$fd"
  local line; read -r -t 10 line <&"$(eval echo "\$${name}_out")"
  [[ $line == ready ]]
}
# Sends a command and reads reply lines until one that is not an event.
brisel_cmd() {  # name command...
  local name=$1; shift
  local in out line
  in=$(eval echo "\$${name}_in"); out=$(eval echo "\$${name}_out")
  echo "$*" >&"$in"
  while read -r -t 30 line <&"$out"; do
    [[ $line == event* ]] && continue
    echo "$line"; return 0
  done
  return 1
}
b64() { base64 -w0; }
hex_key() { base64 -d | od -An -tx1 | tr -d ' \n'; }
b64url() { base64 -d | base64 -w0 | tr '+/' '-_' | tr -d '='; }
hello() {  # public key (base64)
  local exp; exp=$(($(date +%s) + 3600))
  printf '{"v":"relay/3","ticket":{"body":{"subnet":"bench","key":"%s","exp":%d},"sig":"AA"}}' \
    "$(b64url <<<"$1")" "$exp"
}

brisel_run() {  # test run
  local test=$1 run=$2 ns1 ns2
  case $test in
    tcp|mem) ip netns add ${T}bL; ip -n ${T}bL link set lo up; ns1=${T}bL ns2=${T}bL; RELAY_IP=127.0.0.1 ;;
    wan) wan_link; ns1=${T}A ns2=${T}B; RELAY_IP=10.250.0.1 ;;
  esac
  ip netns exec "$ns1" "$RELAY" -ws "$RELAY_IP:0" -udp "$RELAY_IP:0" >"$WORK/relay.out" 2>&1 &
  started $!
  wait_for 100 grep -q '^relay ' "$WORK/relay.out"
  local url; url=$(awk '/^relay / {print $2}' "$WORK/relay.out")
  STUN=$(awk '/^relay / {print $4}' "$WORK/relay.out")
  brisel_node na "$ns1" 10.0.0.1
  brisel_node nb "$ns2" 10.0.0.2
  P1=$na_pid P2=$nb_pid
  wg_keys ba; wg_keys bb
  local ka kb pa pb
  ka=$(hex_key <"$WORK/ba.key"); kb=$(hex_key <"$WORK/bb.key")
  pa=$(cat "$WORK/ba.pub"); pb=$(cat "$WORK/bb.pub")
  brisel_cmd na set "$(printf 'private_key=%s\npublic_key=%s\nendpoint=%s\nallowed_ip=10.0.0.2/32\n' \
    "$ka" "$(hex_key <<<"$pb")" "$(b64url <<<"$pb")" | b64)" >/dev/null
  brisel_cmd nb set "$(printf 'private_key=%s\npublic_key=%s\nendpoint=%s\nallowed_ip=10.0.0.1/32\n' \
    "$kb" "$(hex_key <<<"$pa")" "$(b64url <<<"$pa")" | b64)" >/dev/null
  brisel_cmd na relay "$url" "$(hello "$pa" | b64)" >/dev/null
  brisel_cmd nb relay "$url" "$(hello "$pb" | b64)" >/dev/null
  iperf_server "$ns2"
  brisel_cmd nb tcp-expose 5201 127.0.0.1:5201 >/dev/null
  local port; port=$(brisel_cmd na tcp-connect 0 10.0.0.2:5201 | awk '/^ok/ {print $2}')
  local length=(-t "$SECS") limit=$((SECS + 30))
  [[ $test == mem ]] && length=(-n "${TRANSFER:-10G}") limit=3600
  record "$test" brisel "$run" \
    $(measure tcp ip netns exec "$ns1" timeout "$limit" iperf3 -c 127.0.0.1 -p "$port" "${length[@]}" -P "$FLOWS" -J)
  # What crossed the relay instead of the direct path: it should be next to nothing.
  echo "       relay-stats: A $(brisel_cmd na relay-stats), B $(brisel_cmd nb relay-stats)"
  [[ $test == wan ]] && link_loss
  exec {na_in}>&- {nb_in}>&- {na_out}<&- {nb_out}<&-
  stop_all
  rm -f "$WORK"/n?.in "$WORK"/n?.out
  teardown_namespaces
}

# Two system-mode nodes (scripts/system_subnet.py, which keeps them up until
# its input ends) and one iperf3 run from A to B's subnet address: TCP (sys)
# or 64-byte UDP (sysudp, with B's filter open to all incoming traffic).
brisel_sys_run() {  # test run
  local test=$1 run=$2 word nsa nsb addr
  local open=() args=(-P "$FLOWS") mode=tcp
  if [[ $test == sysudp ]]; then
    open=(--incoming) args=(-u -b 0 -l 64) mode=udp
  fi
  coproc PAIR { exec python3 scripts/system_subnet.py "$BUILD" "${open[@]}" 2>"$WORK/pair.err"; }
  if ! read -r -t 90 word nsa nsb addr P1 P2 <&"${PAIR[0]}" || [[ $word != ready ]]; then
    echo "  $test  brisel       run $run: the pair did not come up: $word $nsa $nsb" \
      "$(tail -3 "$WORK/pair.err")"
    record "$test" brisel "$run" nan nan nan nan nan
    exec {PAIR[1]}>&-
    wait "$PAIR_PID" || true
    return
  fi
  SYS_NAMESPACES=("$nsa" "$nsb" "${nsa%a}hub")
  iperf_server "$nsb"
  record "$test" brisel "$run" \
    $(measure "$mode" ip netns exec "$nsa" timeout $((SECS + 30)) iperf3 -c "$addr" -t "$SECS" "${args[@]}" -J)
  stop_all  # the iperf3 server, before its namespace goes
  exec {PAIR[1]}>&-
  wait "$PAIR_PID" || true
  SYS_NAMESPACES=()
}

brisel_udp() {  # run
  if [[ ! -x $TUNNEL_BENCH ]]; then
    echo "  udp  brisel       run $1: skipped ($TUNNEL_BENCH not built: configure with -DBRISEL_BENCH=ON)"
    return
  fi
  local line
  line=$("$TUNNEL_BENCH" --benchmark_filter='Tunnel/size:92/threads:1' --benchmark_min_time="$SECS" \
    2>/dev/null | grep '^Tunnel') || true
  if [[ -z $line ]]; then
    record udp brisel "$1" nan nan nan nan nan
    return
  fi
  local kpps cores
  kpps=$(grep -o 'items_per_second=[0-9.]*[kM]' <<<"$line" | sed 's/.*=//')
  cores=$(grep -o 'cores=[0-9.]*' <<<"$line" | sed 's/.*=//')
  kpps=$(awk -v v="$kpps" 'BEGIN {n = v + 0; if (v ~ /M$/) n *= 1000; print n}')
  record udp brisel "$1" "$kpps" "$(awk -v c="$cores" -v s="$SECS" 'BEGIN {printf "%.2f", c * s}')" \
    "$(awk -v k="$kpps" -v c="$cores" 'BEGIN {printf "%.0f", (c > 0 ? k * 1e3 * 64 / c : 0)}')" nan nan
}

# --- the runs --------------------------------------------------------------

HAVE_BRISEL=1
if ! brisel_ready; then
  HAVE_BRISEL=0
  echo "bench-tunnel: $BRISEL has no line protocol with tcp-connect/tcp-expose (or $RELAY is" \
    "missing): the brisel TCP runs are skipped" >&2
fi

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), runs $RUNS x ${SECS}s, $FLOWS TCP flow(s)"
echo "per run: figure (tcp, wan: Gbit/s; udp: delivered kpps), CPU s, bytes per CPU s, RSS KiB before, after"
for test in $TESTS; do
  echo "$test:"
  for run in $(seq "$RUNS"); do
    if [[ $test == udp ]]; then
      brisel_udp "$run"
    elif [[ $test == sys || $test == sysudp ]]; then
      brisel_sys_run "$test" "$run"
    elif ((HAVE_BRISEL)); then
      brisel_run "$test" "$run"
    fi
    [[ $test == mem ]] || wg_run "$test" "$run"
  done
done

echo
echo "medians (figure, CPU s, bytes per CPU s) and ratios brisel / wireguard-go:"
for test in $TESTS; do
  for col in 4 5 6; do
    b=$(awk -v t="$test" -v c="$col" '$1 == t && $2 == "brisel" && $c != "nan" {print $c}' "$RESULTS" | median)
    w=$(awk -v t="$test" -v c="$col" '$1 == t && $2 == "wireguard-go" && $c != "nan" {print $c}' "$RESULTS" | median)
    name=$(case $col in 4) echo figure ;; 5) echo cpu-s ;; 6) echo bytes/cpu-s ;; esac)
    awk -v t="$test" -v n="$name" -v b="$b" -v w="$w" \
      'BEGIN {printf "  %-4s %-12s brisel %-12s wireguard-go %-12s ratio %s\n", t, n, b, w, (b == "nan" || w == "nan" || w == 0) ? "n/a" : sprintf("%.2f", b / w)}'
  done
done
