#!/usr/bin/env bash
# Our engine (build/wgtun, side a) against wireguard-go (side b) when the
# peer's side stops taking anything from the address of ours it last saw, as
# with a filtered secondary address or NAT state tied to one of several
# addresses: side a has a second address, b writes to it (so our answers
# leave from it), then b's namespace drops everything from it (nftables).
# Our engine must give that source up when its new-handshake timer fires and
# reach b from the address the routing table picks: pings from a recover
# within 20 s (the time is printed). Everything runs in two network
# namespaces this test makes and always removes (see wg_netns_lib.sh).
#
# Usage: wg_source_blackhole_test.sh BUILD_DIR. Needs root, /dev/net/tun,
# wireguard-go, wg, ping, nft. Exits non-zero on the first failed check.
set -euo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
source "$(dirname "$0")/wg_netns_lib.sh"

lab_prepare "$BUILD" wireguard-go wg ping ip nft
our_endpoint_at_b() { lab_in b wg show wg0 endpoints | awk '{print $2}'; }

step "setup: side a has a second address; wireguard-go on side b writes to it"
lab_init "wgs$$" "$BUILD"
second=10.250.0.11
ip -n "${LAB_NS[a]}" addr add "$second/24" dev veth-a
lab_start_go b
lab_start_ours a || fail "wgtun did not start"
lab_in b wg set wg0 peer "$(cat "$LAB_STATE/a.pub")" endpoint "$second:${LAB_PORT[a]}"
ping_from b -c 2 -i 0.2 -W 5 >/dev/null || fail "no tunnel from b"
ping_from a -c 2 -i 0.2 -W 5 >/dev/null || fail "no tunnel from a"
[ "$(our_endpoint_at_b)" = "$second:${LAB_PORT[a]}" ] || fail "b sees us at $(our_endpoint_at_b), not at $second"
# b's last answer must be followed by a packet of ours, or b would start a
# handshake to $second itself when we go quiet for it, and our answers to
# that, from $second, would keep the tunnel dead as long as b retries:
# keepalives every second see to that.
lab_in a wg set "${LAB_IF[a]}" peer "$(cat "$LAB_STATE/b.pub")" persistent-keepalive 1
sleep 2
ok "b writes to $second and sees our answers come from there"

step "b drops everything from $second: pings from a recover within 20 s"
printf 'table inet blackhole {\n chain input {\n  type filter hook input priority 0;\n  ip saddr %s drop\n }\n}\n' \
  "$second" | ip netns exec "${LAB_NS[b]}" nft -f -
start=$(date +%s%N)
# One answered ping ends it; unanswered ones go on every 0.2 s for 20 s.
ping_from a -c 1 -i 0.2 -w 20 >/dev/null || fail "no ping answered within 20 s of the blackhole"
elapsed=$((($(date +%s%N) - start) / 1000000))
seen=$(our_endpoint_at_b)
[ "$seen" = "${LAB_VETH[a]}:${LAB_PORT[a]}" ] || fail "b sees us at $seen"
ping_from b -c 2 -i 0.2 -W 2 >/dev/null || fail "no ping from b after the recovery"
ok "recovered in $((elapsed / 1000)).$((elapsed % 1000 / 100)) s; b now sees us at $seen"

echo
echo "PASS: a source address the peer no longer takes is given up"
