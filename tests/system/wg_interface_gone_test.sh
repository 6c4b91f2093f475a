#!/usr/bin/env bash
# Our engine (build/wgtun, side a, against wireguard-go on side b) when its
# interface is deleted under it (`ip link del`): the device stops, wgtun says
# so and exits with a non-zero status within a few seconds, and its
# configuration socket is gone. Everything runs in two network namespaces
# this test makes and always removes (see wg_netns_lib.sh).
#
# Usage: wg_interface_gone_test.sh BUILD_DIR. Needs root, /dev/net/tun,
# wireguard-go, wg, ping. Exits non-zero on the first failed check.
set -euo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
source "$(dirname "$0")/wg_netns_lib.sh"

lab_prepare "$BUILD" wireguard-go wg ping ip

step "setup: wireguard-go on side b, wgtun on side a, a ping through the tunnel"
lab_init "wgg$$" "$BUILD"
lab_start_tunnel "no tunnel to start from"
ok "${LAB_IF[a]} up"

step "the interface is deleted: wgtun exits non-zero within 5 s"
ours=${LAB_PID[a]}
ip -n "${LAB_NS[a]}" link del "${LAB_IF[a]}"
lab_wait 5 eval "! lab_alive $ours" || fail "wgtun still runs 5 s after its interface was deleted"
status=0
wait "$ours" || status=$?
LAB_PID[a]=
[ "$status" != 0 ] || fail "wgtun exited with status 0"
grep -q 'the device stops' "$LAB_STATE/wgtun-a.log" || fail "wgtun did not say why it stopped"
[ ! -e "$LAB_STATE/uapi-a/${LAB_IF[a]}.sock" ] || fail "the configuration socket is left behind"
ok "exit status $status; $(grep -m1 'the device stops' "$LAB_STATE/wgtun-a.log")"

echo
echo "PASS: a device whose interface vanishes stops and says so"
