#!/usr/bin/env bash
# Tunnel throughput in the namespace lab (tests/system/wg_netns_lib.sh): TCP
# with iperf3 through a WireGuard tunnel over the same veth pair, with
#   ours-ours      our engine (wgtun) on both sides, Linux's native data path
#   ours-portable  our engine on both sides on the portable path (--portable:
#                  no offloads, no UDP GSO/GRO, one datagram per call), the
#                  path a Mac takes
#   go-current     the current wireguard-go release on both sides (TUN
#                  offloads and UDP GSO/GRO), fetched from bookworm-backports
#                  by bench/fetch-wireguard-go.sh
#   go-go          Debian 12's own wireguard-go on both sides (no offloads:
#                  one packet per call, as the portable path)
# Every row runs ROUNDS times (default 3), the rows interleaved round by
# round so that load from elsewhere on the machine falls on all of them; each
# run is `iperf3 -t $SECONDS_PER_RUN` (default 5). A row gives the medians of
# the receiver's rate, of the megabits carried per CPU-second that both tunnel
# processes spent, and of the ping through the idle tunnel, and how many
# crypto helper threads our engine ran with (WGTUN_CRYPTO_HELPERS, else none,
# the engine's default). The crypto bound is what one CPU-second of
# ChaCha20-Poly1305 carries when each byte is sealed once and opened once
# (`openssl speed` at 1420 bytes, halved). A measurement, not a test: the
# last lines are
#   ratio ours-ours / go-current <x> (Mbit/s), <y> (per CPU-second)
#   ratio ours-portable / go-go <x> (Mbit/s), <y> (per CPU-second)
#   ratio ours-ours per CPU-second / crypto bound <x>
# Usage: bench/tunnel-throughput.sh BUILD_DIR. Needs root, wireguard-go, wg, iperf3.
set -euo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
RUN_SECONDS=${SECONDS_PER_RUN:-5}
ROUNDS=${ROUNDS:-3}
source "$(dirname "$0")/../tests/system/wg_netns_lib.sh"
trap lab_cleanup EXIT
trap 'exit 130' INT TERM

CURRENT_GO=$(bash "$(dirname "$0")/fetch-wireguard-go.sh" "${CURRENT_GO_VERSION:-0.0.20231211-1~bpo12+1}")
lab_init "wgbench$$" "$BUILD"

cores=$(nproc)
HELPERS=${WGTUN_CRYPTO_HELPERS:-0}

cpu_ticks() {  # cpu_ticks PID...: user and system clock ticks the processes used so far
  local pid total=0
  for pid in "$@"; do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

start_portable() { WGTUN_PORTABLE=1 lab_start_ours "$@"; }
start_current_go() { LAB_WIREGUARD_GO=$CURRENT_GO lab_start_go "$@"; }

# Megabits of 1420-byte ChaCha20-Poly1305 one core seals in a second, halved.
crypto_bound() {
  openssl speed -seconds 3 -bytes 1420 -evp chacha20-poly1305 2>/dev/null |
    awk 'tolower($1) == "chacha20-poly1305" { v = $NF; sub(/k$/, "", v); printf "%.0f\n", v * 8 / 1000 / 2 }'
}

measure() {  # measure START_A START_B: prints "<Mbit/s> <Mb/CPU-s> <ping ms>"
  local rate ping ticks
  "$1" a 1
  "$2" b
  lab_wait 10 ip netns exec "${LAB_NS[a]}" ping -c 1 -W 1 "${LAB_TUN[b]}" || { echo "no tunnel" >&2; return 1; }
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
  awk -v r="$rate" -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v s="$RUN_SECONDS" -v p="$ping" \
    'BEGIN { printf "%.0f %.0f %s\n", r, t ? r * s / (t / hz) : 0, p }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A START_A=([ours-ours]=lab_start_ours [ours-portable]=start_portable
  [go-current]=start_current_go [go-go]=lab_start_go)
declare -A RESULTS=()
ROWS=(ours-ours ours-portable go-current go-go)
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $cores cores"
echo "go-current: $("$CURRENT_GO" --version | head -1) from ${CURRENT_GO_VERSION:-0.0.20231211-1~bpo12+1}"
for round in $(seq "$ROUNDS"); do
  for row in "${ROWS[@]}"; do
    result=$(WGTUN_CRYPTO_HELPERS=$HELPERS measure "${START_A[$row]}" "${START_A[$row]}")
    echo "round $round $row: $result"
    RESULTS[$row]+="$result"$'\n'
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

declare -A MEDIAN=() PER_CPU=()
for row in "${ROWS[@]}"; do
  rate=$(printf '%s' "${RESULTS[$row]}" | awk '{print $1}' | median)
  per_cpu=$(printf '%s' "${RESULTS[$row]}" | awk '{print $2}' | median)
  ping=$(printf '%s' "${RESULTS[$row]}" | awk '{print $3}' | median)
  helpers="$HELPERS crypto helpers"
  [[ $row == go-* ]] && helpers="(wireguard-go)"
  printf "%-14s %8.0f Mbit/s %8.0f Mb/CPU-s  ping %s ms  %s\n" "$row" "$rate" "$per_cpu" "$ping" "$helpers"
  MEDIAN[$row]=$rate
  PER_CPU[$row]=$per_cpu
done
bound=$(crypto_bound)
echo "crypto bound  $bound Mb/CPU-s (openssl speed, ChaCha20-Poly1305 at 1420 bytes, sealed and opened)"
ratio() {  # ratio A B
  awk -v a="${MEDIAN[$1]}" -v b="${MEDIAN[$2]}" -v ca="${PER_CPU[$1]}" -v cb="${PER_CPU[$2]}" -v n="$1 / $2" \
    'BEGIN { printf "ratio %s %.2f (Mbit/s), %.2f (per CPU-second)\n", n, a / b, cb ? ca / cb : 0 }'
}
ratio ours-ours go-current
ratio ours-portable go-go
awk -v c="${PER_CPU[ours-ours]}" -v b="$bound" 'BEGIN { printf "ratio ours-ours per CPU-second / crypto bound %.2f\n", b ? c / b : 0 }'
