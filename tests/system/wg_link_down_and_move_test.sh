#!/usr/bin/env bash
# Our engine (build/wgtun, side a, against wireguard-go on side b) when its
# interface is taken down while the peer sends, and when it is moved into
# another network namespace: wgtun keeps running through both, carries
# traffic again as soon as the interface is up, and from the new namespace
# while its UDP socket stays in the old one; deleted there, it stops.
# Everything runs in network namespaces this test makes and always removes
# (see wg_netns_lib.sh).
#
# Usage: wg_link_down_and_move_test.sh BUILD_DIR. Needs root, /dev/net/tun,
# wireguard-go, wg, ping. Exits non-zero on the first failed check.
set -euo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
source "$(dirname "$0")/wg_netns_lib.sh"

lab_prepare "$BUILD" wireguard-go wg ping ip

step "setup: wireguard-go on side b, wgtun on side a, a ping through the tunnel"
lab_init "wgd$$" "$BUILD"
lab_start_tunnel "no tunnel to start from"
ours=${LAB_PID[a]}
ok "${LAB_IF[a]} up"

step "the interface goes down while the peer sends 200 packets: wgtun keeps running and says so"
ip -n "${LAB_NS[a]}" link set "${LAB_IF[a]}" down
# Each packet is a TUN write the system refuses (EIO); none is answered.
! ping_from b -c 200 -i 0.01 -W 1 >/dev/null 2>&1 || fail "pings answered by an interface that is down"
lab_alive "$ours" || fail "wgtun stopped while its interface was down"
said=$(grep -c 'is down: packets from peers are dropped until it is up' "$LAB_STATE/wgtun-a.log" || true)
[ "$said" -ge 1 ] && [ "$said" -le 10 ] || fail "said $said times that the interface is down (expected at most once a second)"
ok "wgtun runs; said so $said times"

step "the interface is up again: pings pass both ways at once"
ip -n "${LAB_NS[a]}" link set "${LAB_IF[a]}" up
ping_from a -c 2 -i 0.2 -W 2 >/dev/null || fail "no ping from a once the interface is up"
ping_from b -c 2 -i 0.2 -W 2 >/dev/null || fail "no ping from b once the interface is up"
ok "pings pass"

step "the interface moves to a third namespace: pings from there pass"
LAB_NS[c]=$LAB-$$-c  # removed with the others
ip netns add "${LAB_NS[c]}"
ip -n "${LAB_NS[a]}" link set "${LAB_IF[a]}" netns "${LAB_NS[c]}"
ip -n "${LAB_NS[c]}" addr add "${LAB_TUN[a]}/24" dev "${LAB_IF[a]}"
ip -n "${LAB_NS[c]}" link set "${LAB_IF[a]}" up
ip netns exec "${LAB_NS[c]}" ping -n -q -c 2 -i 0.2 -W 2 "${LAB_TUN[b]}" >/dev/null ||
  fail "no ping from the interface's new namespace"
ping_from b -c 2 -i 0.2 -W 2 >/dev/null || fail "no ping from b to the moved interface"
lab_alive "$ours" || fail "wgtun stopped when its interface moved"
ok "pings pass; wgtun runs"

step "the interface is deleted in its new namespace: wgtun exits non-zero within 5 s"
ip -n "${LAB_NS[c]}" link del "${LAB_IF[a]}"
lab_wait 5 eval "! lab_alive $ours" || fail "wgtun still runs 5 s after its interface was deleted"
status=0
wait "$ours" || status=$?
LAB_PID[a]=
[ "$status" != 0 ] || fail "wgtun exited with status 0"
ok "exit status $status; $(grep -m1 'the device stops' "$LAB_STATE/wgtun-a.log")"

echo
echo "PASS: a device whose interface goes down or moves carries traffic again; deleted, it stops"
