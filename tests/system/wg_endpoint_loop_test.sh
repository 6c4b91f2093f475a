#!/usr/bin/env bash
# Our WireGuard engine (build/wgtun, side a) against wireguard-go (side b)
# when routes send traffic into the tunnel that it cannot carry: the peer's
# endpoint reachable only through the tunnel itself (a forced routing loop:
# the datagrams to the peer are dropped, one log line a second says why, and
# the tunnel works once the endpoint is right again), an IPv6 endpoint that a
# route into the tunnel covers while the underlay still leads there (the
# datagrams must go around the tunnel), and addresses inside the tunnel's
# network that no peer covers (the sender gets an ICMP or ICMPv6 unreachable
# at once). Everything runs in two network namespaces that this test makes
# and always removes (see wg_netns_lib.sh).
#
# Usage: wg_endpoint_loop_test.sh BUILD_DIR. Needs root, /dev/net/tun,
# wireguard-go, wg, ping. Exits non-zero on the first failed check.
set -euo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
source "$(dirname "$0")/wg_netns_lib.sh"

in_a() { ip -n "${LAB_NS[a]}" "$@"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

lab_prepare "$BUILD" wireguard-go wg ping ip python3

step "setup: wireguard-go on side b, wgtun on side a, a ping through the tunnel"
lab_init "wgl$$" "$BUILD"
lab_start_tunnel "no tunnel to start from"
wgtun=${LAB_PID[a]}
b_key=$(cat "$LAB_STATE/b.pub")
ok "${LAB_IF[a]} up"

step "the peer's endpoint moved to an address only the tunnel leads to: a loop, bounded and named"
lab_in a wg set "${LAB_IF[a]}" peer "$b_key" endpoint "${LAB_TUN[b]}:${LAB_PORT[b]}"
packets=$(lab_tun_tx a packets)
ticks=$(cpu_ticks "$wgtun")
ping_from a -c 15 -i 0.2 -W 1 >/dev/null 2>&1 || true
sleep 1
packets=$(($(lab_tun_tx a packets) - packets))
ticks=$(($(cpu_ticks "$wgtun") - ticks))
echo "   forced loop: $packets packets through the TUN and $ticks CPU ticks in 4 s"
lab_alive "$wgtun" || fail "wgtun died in the loop"
# 15 pings and the datagrams each would become, a handful of handshakes.
[ "$packets" -le 200 ] || fail "$packets packets went round the loop in 4 s"
[ "$ticks" -le 50 ] || fail "wgtun spent $ticks CPU ticks in 4 s of the loop"
why="no route to ${LAB_TUN[b]} outside the tunnel"
grep -q "$why" "$LAB_STATE/wgtun-a.log" || fail "no log line names the loop"
loop_lines=$(grep -c "error" "$LAB_STATE/wgtun-a.log")
other=$(grep "error" "$LAB_STATE/wgtun-a.log" | grep -v "$why" | head -1 || true)
[ -z "$other" ] || fail "another error line: $other"
[ "$loop_lines" -le 5 ] || fail "$loop_lines error lines in 4 s of the loop"
ok "$packets packets, $ticks CPU ticks, $loop_lines error line(s), each: $why"

step "the endpoint set right again: the tunnel carries traffic"
lab_in a wg set "${LAB_IF[a]}" peer "$b_key" endpoint "${LAB_VETH[b]}:${LAB_PORT[b]}"
lab_wait 15 ping_from a -c 1 -W 1 || fail "no traffic after the loop"
ok "pings pass"

step "an IPv6 endpoint covered by a route into the tunnel: datagrams go around it"
in_a addr add fd00:251::1/64 dev veth-a nodad
ip -n "${LAB_NS[b]}" addr add fd00:251::2/64 dev veth-b nodad
lab_in a wg set "${LAB_IF[a]}" peer "$b_key" endpoint "[fd00:251::2]:${LAB_PORT[b]}" allowed-ips "${LAB_TUN[b]}/32,fd00:251::/64"
in_a -6 route add fd00:251::/96 dev "${LAB_IF[a]}"
lab_wait 15 ping_from a -c 1 -W 1 || fail "no traffic to the IPv6 endpoint"
received=$(ping_from a -c 20 -i 0.1 -W 1 2>/dev/null | sed -n 's/.* \([0-9]*\) received.*/\1/p' || true)
[ "${received:-0}" -eq 20 ] || fail "${received:-0} of 20 pings passed with the IPv6 endpoint covered"
seen=$(lab_in b wg show wg0 endpoints | awk '{print $2}')
[ "$seen" = "[fd00:251::1]:${LAB_PORT[a]}" ] || fail "wireguard-go sees us at $seen"
ok "20 of 20 pings; wireguard-go sees us at $seen"

step "an address in the tunnel's network that no peer covers: unreachable at once"
out=$(ip netns exec "${LAB_NS[a]}" ping -n -c 1 -W 2 10.99.0.77 2>&1 || true)
grep -q "Destination Host Unreachable" <<<"$out" || fail "ping got no host unreachable: $out"
ok "IPv4 ping: $(grep -o 'From .*' <<<"$out" | head -1)"
started=$(now_ms)
if ip netns exec "${LAB_NS[a]}" timeout 5 bash -c 'exec 3<>/dev/tcp/10.99.0.77/80' 2>"$LAB_STATE/connect.err"; then
  fail "a connection to an address no peer covers succeeded"
fi
took=$(($(now_ms) - started))
grep -q "No route to host" "$LAB_STATE/connect.err" || fail "connect: $(cat "$LAB_STATE/connect.err")"
[ "$took" -lt 1000 ] || fail "the connection took $took ms to fail"
ok "TCP connect failed after $took ms: No route to host"
in_a addr add fd99::2/64 dev "${LAB_IF[a]}" nodad
out=$(ip netns exec "${LAB_NS[a]}" ping -6 -n -c 1 -W 2 fd99::77 2>&1 || true)
grep -q "Address unreachable" <<<"$out" || fail "IPv6 ping got no address unreachable: $out"
ok "IPv6 ping: $(grep -o 'From .*' <<<"$out" | head -1)"
lab_alive "$wgtun" || fail "wgtun stopped"

echo
echo "PASS"
