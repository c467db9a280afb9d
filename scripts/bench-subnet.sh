#!/usr/bin/env bash
# The subnet scale benchmark: NODES `brisel -session` nodes on this machine
# join one subnet through the tools' control and relay servers on 127.0.0.1.
#
#   scripts/bench-subnet.sh [BUILD_DIR]   (NODES=30 IDLE=30 SECS=10 CONC=8 by default)
#
# Prints, with the machine's load (scripts/bench_subnet.py has the details):
#   mesh    time until every node lists every other as a peer, and until all
#           paths are direct
#   idle    RSS per node and CPU per node over IDLE seconds of keepalives and
#           path discovery only (% of one core; min, median, max)
#   fetch   "fetch" replies per second between two nodes (CONC in flight)
#   stream  "stream" throughput between the same two nodes, beside the
#           tunnel's raw TCP throughput (iperf3 -R through a line-protocol
#           pair) measured in the same run
# Needs iperf3 and wg (scripts/packages.d/bench.list); no root.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
for bin in src/entry/brisel tools/control-server/control-server tools/relay-server/relay-server; do
  [[ -x $BUILD/$bin ]] || { echo "bench-subnet: $BUILD/$bin is not built" >&2; exit 1; }
done
for tool in iperf3 wg; do
  command -v "$tool" >/dev/null || { echo "bench-subnet: $tool is missing (scripts/packages.d/bench.list)" >&2; exit 1; }
done

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Polls `cmd` every 0.1 s, at most `tries` times.
wait_for() {
  local tries=$1; shift
  for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

"$BUILD/tools/relay-server/relay-server" >"$WORK/relay.out" 2>"$WORK/relay.err" &
PIDS+=($!)
wait_for 100 grep -q '^relay ' "$WORK/relay.out" || { cat "$WORK/relay.err" >&2; exit 1; }
relay=$(awk '/^relay / {print $2}' "$WORK/relay.out")
stun=$(awk '/^relay / {print $4}' "$WORK/relay.out")

"$BUILD/tools/control-server/control-server" --relay "$relay" --stun "$stun" \
  >"$WORK/control.out" 2>"$WORK/control.err" &
PIDS+=($!)
wait_for 100 grep -q '^port ' "$WORK/control.out" || { cat "$WORK/control.err" >&2; exit 1; }
control="127.0.0.1:$(awk '/^port / {print $2}' "$WORK/control.out")"
WORK=$WORK python3 scripts/bench_subnet.py "$BUILD" "$control" "$relay" "$stun" || {
  rc=$?
  echo "bench-subnet: failed; the last lines of the first node's and the servers' standard error:" >&2
  tail -n 5 "$WORK/n1.err" "$WORK/control.err" "$WORK/relay.err" >&2 2>/dev/null || true
  exit "$rc"
}
