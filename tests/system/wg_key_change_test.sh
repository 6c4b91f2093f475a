#!/usr/bin/env bash
# A private-key change on our engine (build/wgtun, side a) while a session
# with wireguard-go (side b) is up: set through wgtun's UAPI socket with `wg
# set`, the reference told the new public key, the next ping must get its
# handshake and its answer within a second (the reference answers such a
# change within milliseconds). Runs in two namespaces the test makes and
# always removes (see wg_netns_lib.sh).
#
# Usage: wg_key_change_test.sh BUILD_DIR. Needs root, /dev/net/tun,
# wireguard-go, wg, ping.
set -euo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
source "$(dirname "$0")/wg_netns_lib.sh"


for tool in wireguard-go wg ping ip; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
[ -x "$BUILD/wgtun" ] || fail "no $BUILD/wgtun"
trap lab_cleanup EXIT
trap 'exit 130' INT TERM

step "setup: wgtun and wireguard-go in two namespaces, a session from our side"
lab_init "wgk$$" "$BUILD"
lab_start_tunnel "no session before the key change"
ok "session up"

step "the key in use, set again, changes nothing: traffic flows without a handshake"
before=$(lab_in a wg show "${LAB_IF[a]}" latest-handshakes | awk '{print $2}')
lab_in a wg set "${LAB_IF[a]}" private-key "$LAB_STATE/a.key" || fail "wg set refused the same key"
sleep 1.1  # handshake times have whole seconds: a new one would show
ping_from a -c 1 -W 1 >/dev/null || fail "no answer after setting the same key"
after=$(lab_in a wg show "${LAB_IF[a]}" latest-handshakes | awk '{print $2}')
[ "$after" = "$before" ] || fail "a new handshake at $after (was $before)"
ok "same session, handshake still at $before"

step "a new private key: wg set on our side, the reference told the new public key"
(umask 077; wg genkey >"$LAB_STATE/a2.key")
wg pubkey <"$LAB_STATE/a2.key" >"$LAB_STATE/a2.pub"
lab_in a wg set "${LAB_IF[a]}" private-key "$LAB_STATE/a2.key" || fail "wg set refused the new key"
lab_in b wg set wg0 peer "$(cat "$LAB_STATE/a.pub")" remove \
  peer "$(cat "$LAB_STATE/a2.pub")" allowed-ips "${LAB_TUN[a]}/32"
[ "$(lab_in a wg show "${LAB_IF[a]}" public-key)" = "$(cat "$LAB_STATE/a2.pub")" ] || fail "our public key did not change"
ok "keys changed"

step "the next ping gets its handshake and its answer within a second"
start=$(date +%s%N)
ping_from a -c 1 -W 1 >/dev/null || fail "no answer within 1 s of the key change"
elapsed=$((($(date +%s%N) - start) / 1000000))
read -r _ handshake < <(lab_in b wg show wg0 latest-handshakes)
[ "${handshake:-0}" -gt 0 ] || fail "the reference saw no handshake under our new key"
ok "answered after $elapsed ms"

step "traffic flows both ways under the new key"
ping_from b -c 2 -i 0.2 -W 2 >/dev/null || fail "no answer to the reference side"
ok "answered"

echo
echo "PASS: private-key change"
