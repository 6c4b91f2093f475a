#!/usr/bin/env bash
# Tunnel throughput in the namespace lab (tests/system/wg_netns_lib.sh): TCP
# with iperf3 through a WireGuard tunnel over the same veth pair, with
#   ours-ours   our engine (wgtun) on both sides
#   go-go       wireguard-go on both sides
#   ours-go     our engine sending to wireguard-go
# Each figure is the receiver's rate of one `iperf3 -t $SECONDS_PER_RUN` run
# (default 5). A measurement, not a test: the last line is
#   ratio <ours-ours / go-go>
# Usage: bench/tunnel-throughput.sh BUILD_DIR. Needs root, wireguard-go, wg, iperf3.
set -euo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
RUN_SECONDS=${SECONDS_PER_RUN:-5}
source "$(dirname "$0")/../tests/system/wg_netns_lib.sh"
trap lab_cleanup EXIT
trap 'exit 130' INT TERM

lab_init "wgbench$$" "$BUILD"

measure() {  # measure LABEL START_A START_B: prints "LABEL <Mbit/s>"
  local label=$1 rate
  "$2" a 1
  "$3" b
  lab_wait 10 ip netns exec "${LAB_NS[a]}" ping -c 1 -W 1 "${LAB_TUN[b]}" || { echo "$label: no tunnel" >&2; return 1; }
  ip netns exec "${LAB_NS[b]}" timeout $((RUN_SECONDS + 20)) iperf3 -s -1 -B "${LAB_TUN[b]}" >/dev/null 2>&1 &
  LAB_PIDS+=("$!")
  lab_wait 5 ip netns exec "${LAB_NS[b]}" sh -c "ss -ltn | grep -q ':5201 '"
  rate=$(ip netns exec "${LAB_NS[a]}" timeout $((RUN_SECONDS + 15)) iperf3 -c "${LAB_TUN[b]}" -t "$RUN_SECONDS" -f m |
    awk '/receiver/ {print $(NF-2)}')
  lab_stop a
  lab_stop b
  echo "$label $rate Mbit/s"
  eval "RATE_${label//-/_}=$rate"
}

measure ours-ours lab_start_ours lab_start_ours
measure go-go lab_start_go lab_start_go
measure ours-go lab_start_ours lab_start_go
awk -v o="$RATE_ours_ours" -v g="$RATE_go_go" 'BEGIN { printf "ratio %.2f\n", o / g }'
