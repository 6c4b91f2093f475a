#!/usr/bin/env bash
# Bulk TCP through our engine (build/wgtun on both sides) when the path below
# the tunnel has a smaller MTU than the tunnel's datagrams need: 1500, then
# 1450 over IPv4 and 1492 over IPv6 (PPPoE), with the tunnel at MTU 1420.
# The datagrams then leave fragmented; the segmented sends the kernel refuses
# for their size must go out one by one, and the rate must stay at least a
# fiftieth of the rate at 1500 in the same run (a ratio, not a speed target;
# without the fallback it is a ten-thousandth). Fragments cost a second IP
# packet per datagram and leave nothing for UDP segmentation and coalescing
# to join, and the segmented path at 1500 grows with the crypto helpers that
# more cores bring while this one does not: on two loaded cores it runs at
# 0.37 to 0.47 of the segmented one, on fifteen at 0.14. Everything runs in
# two network namespaces this test makes and always removes.
#
# Usage: wg_path_mtu_test.sh BUILD_DIR. Needs root, /dev/net/tun, wg, iperf3,
# ping. Exits non-zero on the first failed check.
set -euo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
source "$(dirname "$0")/wg_netns_lib.sh"

rate_a_to_b() {  # prints the receiver's Mbit/s of a 3 s run
  ip netns exec "${LAB_NS[b]}" timeout 30 iperf3 -s -1 -B "${LAB_TUN[b]}" >/dev/null 2>&1 &
  LAB_PIDS+=("$!")
  lab_wait 5 ip netns exec "${LAB_NS[b]}" sh -c "ss -ltn | grep -q ':5201 '"
  ip netns exec "${LAB_NS[a]}" timeout 20 iperf3 -c "${LAB_TUN[b]}" -t 3 -f m | awk '/receiver/ {print $(NF-2)}'
}

lab_prepare "$BUILD" wg iperf3 ping ip ss

step "setup: two namespaces joined by a veth pair, with IPv6 addresses too"
lab_init "wgm$$" "$BUILD"
for s in a b; do
  ip -n "${LAB_NS[$s]}" addr add "fd00:251::$([ $s = a ] && echo 1 || echo 2)/64" dev "veth-$s" nodad
done
ok "${LAB_NS[a]} <-> ${LAB_NS[b]}"

declare -A RATE
for row in "1500 10.250.0.2" "1450 10.250.0.2" "1492 [fd00:251::2]"; do
  read -r mtu peer <<<"$row"
  step "underlay MTU $mtu, endpoint $peer"
  for s in a b; do ip -n "${LAB_NS[$s]}" link set "veth-$s" mtu "$mtu"; done
  LAB_VETH[b]=$peer
  lab_start_ours b || fail "wgtun did not start on b"
  lab_start_ours a 1 || fail "wgtun did not start on a"
  lab_wait 10 ping_from a -c 1 -W 1 || fail "no tunnel at underlay MTU $mtu"
  ping_from a -c 2 -W 2 -M do -s 1392 >/dev/null || fail "a full-size packet does not pass at underlay MTU $mtu"
  rate=$(rate_a_to_b)
  [ -n "$rate" ] || fail "no iperf3 result at underlay MTU $mtu"
  RATE[$row]=$rate
  ok "$rate Mbit/s"
  lab_stop a
  lab_stop b
done

step "each smaller MTU runs at least a fiftieth of the rate at 1500"
full=${RATE["1500 10.250.0.2"]}
for row in "1450 10.250.0.2" "1492 [fd00:251::2]"; do
  awk -v r="${RATE[$row]}" -v f="$full" 'BEGIN { exit !(r >= f / 50) }' ||
    fail "underlay ${row%% *}: ${RATE[$row]} Mbit/s against $full at 1500"
  ok "underlay ${row%% *}: ${RATE[$row]} Mbit/s against $full at 1500"
done
! grep -q 'error' "$LAB_STATE/wgtun-a.log" || fail "wgtun logged errors: $(grep error "$LAB_STATE/wgtun-a.log" | head -3)"

echo
echo "PASS: bulk TCP keeps its rate over a path with a smaller MTU"
