#!/usr/bin/env bash
# Onion routing through our WireGuard engine (build/wgtun on all three
# ends): engine A reaches engine C's endpoint only through its tunnel to
# engine B, so A's datagrams to C ride inside its datagrams to B, as the
# kernel's WireGuard carries them. A's default route leads nowhere, so a
# datagram to C sent around the tunnel is lost. Then C's endpoint moves into
# C's own allowed IPs: a loop, which must stay bounded. Everything runs in two
# network namespaces this test makes and always removes (wg_netns_lib.sh).
#
#   netns a                                   netns b
#   veth-a 10.250.0.1  <------- veth ------>  veth-b 10.250.0.2
#   A 10.99.0.2, 10.98.0.1 (UDP 51821)        B 10.99.0.1 (UDP 51820)
#     peer B: 10.99.0.1/32 at 10.250.0.2        peer A: 10.99.0.2/32
#     peer C: 10.98.0.2/32 at 10.99.0.1       C 10.98.0.2 (UDP 51822)
#   default route: dead0, a veth nobody         peer A: 10.98.0.1/32
#   answers on
#
# Usage: wg_onion_test.sh BUILD_DIR. Needs root, /dev/net/tun, wg, ping.
# Exits non-zero on the first failed check.
set -euo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
source "$(dirname "$0")/wg_netns_lib.sh"

lab_prepare "$BUILD" wg ping ip python3

step "setup: engines A in one namespace, B and C in the other"
lab_init "wgo$$" "$BUILD"
LAB_NS[c]=${LAB_NS[b]} LAB_TUN[c]=10.98.0.2 LAB_PORT[c]=51822
mkdir -p "$LAB_STATE/uapi-c"
(umask 077; wg genkey >"$LAB_STATE/c.key"; wg pubkey <"$LAB_STATE/c.key" >"$LAB_STATE/c.pub")
ip -n "${LAB_NS[a]}" link add dead0 type veth peer name dead1
ip -n "${LAB_NS[a]}" link set dead0 up
ip -n "${LAB_NS[a]}" link set dead1 up
ip -n "${LAB_NS[a]}" route add default dev dead0
hex() { lab_hex <"$LAB_STATE/$1"; }
cat >"$LAB_STATE/b.set" <<EOF
private_key=$(hex b.key)
listen_port=${LAB_PORT[b]}
public_key=$(hex a.pub)
allowed_ip=${LAB_TUN[a]}/32
EOF
cat >"$LAB_STATE/c.set" <<EOF
private_key=$(hex c.key)
listen_port=${LAB_PORT[c]}
public_key=$(hex a.pub)
allowed_ip=10.98.0.1/32
EOF
cat >"$LAB_STATE/a.set" <<EOF
private_key=$(hex a.key)
listen_port=${LAB_PORT[a]}
public_key=$(hex b.pub)
endpoint=${LAB_VETH[b]}:${LAB_PORT[b]}
allowed_ip=${LAB_TUN[b]}/32
public_key=$(hex c.pub)
endpoint=${LAB_TUN[b]}:${LAB_PORT[c]}
allowed_ip=${LAB_TUN[c]}/32
EOF
for s in b c a; do lab_run_ours "$s" || fail "wgtun did not start for $s"; done
ip -n "${LAB_NS[a]}" addr add 10.98.0.1/24 dev "${LAB_IF[a]}"
ok "A on ${LAB_IF[a]}, B on ${LAB_IF[b]}, C on ${LAB_IF[c]}"

step "A to C through the tunnel to B"
ping_from a -c 1 -W 2 >/dev/null || fail "no tunnel from A to B"
ip netns exec "${LAB_NS[a]}" ping -n -q -c 3 -i 0.2 -W 2 "${LAB_TUN[c]}" >/dev/null ||
  fail "no ping from A reaches C by way of B"
seen=$(lab_in c wg show "${LAB_IF[c]}" endpoints | awk '{print $2}')
[ "$seen" = "${LAB_TUN[a]}:${LAB_PORT[a]}" ] || fail "C saw A at $seen, not at its tunnel address"
ok "3 of 3 pings; C sees A at $seen, inside the tunnel to B"
# A full-size packet for C makes a datagram larger than the tunnel to B
# takes: its fragments pass, the first as an onion layer kept whole.
ip netns exec "${LAB_NS[a]}" ping -n -q -c 2 -i 0.2 -W 2 -M do -s 1392 "${LAB_TUN[c]}" >/dev/null ||
  fail "a full-size ping from A does not reach C"
ok "full-size pings too"

step "C's endpoint inside C's own allowed IPs: a loop, bounded"
lab_in a wg set "${LAB_IF[a]}" peer "$(cat "$LAB_STATE/c.pub")" endpoint "${LAB_TUN[c]}:${LAB_PORT[c]}"
packets=$(lab_tun_tx a packets)
ip netns exec "${LAB_NS[a]}" ping -n -q -c 5 -i 0.2 -W 1 "${LAB_TUN[c]}" >/dev/null 2>&1 &&
  fail "a ping passed a loop"
packets=$(($(lab_tun_tx a packets) - packets))
lab_alive "${LAB_PID[a]}" || fail "A died in the loop"
[ "$packets" -le 50 ] || fail "$packets packets went round the loop"
ping_from a -c 1 -W 2 >/dev/null || fail "the tunnel to B stopped"
ok "$packets packets through A's interface; the tunnel to B still carries traffic"

echo
echo "PASS"
