#!/usr/bin/env bash
# Tunnel throughput in the namespace lab (tests/system/wg_netns_lib.sh): TCP
# with iperf3 through a WireGuard tunnel over the same veth pair, with
#   ours-ours   our engine (wgtun) on both sides
#   go-go       wireguard-go on both sides
#   ours-go     our engine sending to wireguard-go
# Each line gives the receiver's rate of one `iperf3 -t $SECONDS_PER_RUN` run
# (default 5), the megabits carried per CPU-second that both tunnel processes
# spent during it, and the average ping through the idle tunnel. A
# measurement, not a test: the last line is
#   ratio <ours-ours / go-go>
# Usage: bench/tunnel-throughput.sh BUILD_DIR. Needs root, wireguard-go, wg, iperf3.
set -euo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
RUN_SECONDS=${SECONDS_PER_RUN:-5}
source "$(dirname "$0")/../tests/system/wg_netns_lib.sh"
trap lab_cleanup EXIT
trap 'exit 130' INT TERM

lab_init "wgbench$$" "$BUILD"

cpu_ticks() {  # cpu_ticks PID...: user and system clock ticks the processes used so far
  local pid total=0
  for pid in "$@"; do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

measure() {  # measure LABEL START_A START_B: prints "LABEL <Mbit/s> <Mb/CPU-s> <ping ms>"
  local label=$1 rate ping ticks
  "$2" a 1
  "$3" b
  lab_wait 10 ip netns exec "${LAB_NS[a]}" ping -c 1 -W 1 "${LAB_TUN[b]}" || { echo "$label: no tunnel" >&2; return 1; }
  ping=$(ip netns exec "${LAB_NS[a]}" ping -q -c 20 -i 0.05 "${LAB_TUN[b]}" | awk -F/ '/^rtt/ {print $5}')
  ip netns exec "${LAB_NS[b]}" timeout $((RUN_SECONDS + 20)) iperf3 -s -1 -B "${LAB_TUN[b]}" >/dev/null 2>&1 &
  LAB_PIDS+=("$!")
  lab_wait 5 ip netns exec "${LAB_NS[b]}" sh -c "ss -ltn | grep -q ':5201 '"
  ticks=$(cpu_ticks "${LAB_PID[a]}" "${LAB_PID[b]}")
  rate=$(ip netns exec "${LAB_NS[a]}" timeout $((RUN_SECONDS + 15)) iperf3 -c "${LAB_TUN[b]}" -t "$RUN_SECONDS" -f m |
    awk '/receiver/ {print $(NF-2)}')
  ticks=$(($(cpu_ticks "${LAB_PID[a]}" "${LAB_PID[b]}") - ticks))
  lab_stop a
  lab_stop b
  awk -v l="$label" -v r="$rate" -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v s="$RUN_SECONDS" -v p="$ping" \
    'BEGIN { printf "%-9s %8.0f Mbit/s %8.0f Mb/CPU-s  ping %s ms\n", l, r, t ? r * s / (t / hz) : 0, p }'
  eval "RATE_${label//-/_}=$rate"
}

measure ours-ours lab_start_ours lab_start_ours
measure go-go lab_start_go lab_start_go
measure ours-go lab_start_ours lab_start_go
awk -v o="$RATE_ours_ours" -v g="$RATE_go_go" 'BEGIN { printf "ratio %.2f\n", o / g }'
