#!/usr/bin/env bash
# Our WireGuard engine (build/wgtun, side a) against wireguard-go (side b)
# while the network changes under it, as on a laptop: its address vanishes
# and comes back, its link goes down and up, the peer moves meanwhile; a peer
# writing to a second address of ours (IPv4 and IPv6) gets its answers from
# that address, and from another once it is gone; an MTU set after start
# changes the size of what we send; a new, preferred route through another
# interface moves our source address to it. Everything runs in two network namespaces
# that this test makes and always removes (see wg_netns_lib.sh).
#
# Usage: wg_network_change_test.sh BUILD_DIR. Needs root, /dev/net/tun,
# wireguard-go, wg, ping. Exits non-zero on the first failed check.
set -euo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
source "$(dirname "$0")/wg_netns_lib.sh"

both_ways_within() {  # both_ways_within SECONDS: a ping answered from each side
  lab_wait "$1" ping_from a -c 1 -W 1 && lab_wait "$1" ping_from b -c 1 -W 1
}
in_a() { ip -n "${LAB_NS[a]}" "$@"; }
in_b() { ip -n "${LAB_NS[b]}" "$@"; }
# Where wireguard-go sees us, and where we see it.
our_endpoint_at_b() { lab_in b wg show wg0 endpoints | awk '{print $2}'; }
b_endpoint_at_us() { lab_in a wg show "${LAB_IF[a]}" endpoints | awk '{print $2}'; }
error_lines() { grep -c 'error' "$LAB_STATE/wgtun-a.log" || true; }
# Pings the other side in the background for at most SECONDS (bounded load).
ping_stream() {  # ping_stream SIDE SECONDS
  ip netns exec "${LAB_NS[$1]}" ping -n -q -i 0.1 -w "$2" "${LAB_TUN[$(lab_other "$1")]}" >/dev/null 2>&1 &
  LAB_PIDS+=("$!")
  STREAM=$!
}

lab_prepare "$BUILD" wireguard-go wg ping ip

step "setup: wireguard-go on side b, wgtun on side a, a ping through the tunnel"
lab_init "wgn$$" "$BUILD"
lab_start_tunnel "no tunnel to start from"
ok "${LAB_IF[a]} up, port ${LAB_PORT[a]}"
# One packet a read: a ring long enough for a TCP stream's bursts; super-packets: the kernel's.
queue=$(in_a link show "${LAB_IF[a]}" | sed -n 's/.* qlen \([0-9]*\).*/\1/p')
[ "$queue" = "$([ "${WGTUN_PORTABLE:-0}" = 1 ] && echo 4096 || echo 500)" ] || fail "queue length $queue"
ok "queue length $queue packets"

step "our address vanishes for 4 s while traffic keeps trying, then comes back"
errors_before=$(error_lines)
ping_stream a 20
sleep 1
in_a addr del "${LAB_VETH[a]}/24" dev veth-a
sleep 4
in_a addr add "${LAB_VETH[a]}/24" dev veth-a
back=$SECONDS
both_ways_within 10 || fail "traffic did not resume within 10 s of the address coming back"
ok "traffic resumed both ways $((SECONDS - back)) s after the address came back"
kill "$STREAM" 2>/dev/null || true
port=$(lab_in a wg show "${LAB_IF[a]}" listen-port)
[ "$port" = "${LAB_PORT[a]}" ] || fail "listen port is now $port"
errors=$(($(error_lines) - errors_before))
# About 40 failed sends and their handshakes: at most a line a second each.
[ "$errors" -le 15 ] || fail "$errors error lines while the network was away"
! grep -q 'not open' "$LAB_STATE/wgtun-a.log" || fail "the device was left without sockets"
ok "same port $port; $errors error lines while the network was away"

step "our link goes down for 3 s and up again"
ping_stream a 15
sleep 1
in_a link set veth-a down
sleep 3
in_a link set veth-a up
back=$SECONDS
both_ways_within 10 || fail "traffic did not resume within 10 s of the link coming back"
kill "$STREAM" 2>/dev/null || true
ok "traffic resumed both ways $((SECONDS - back)) s after the link came back"

step "the peer moves to another address while ours is away; it reaches us when ours is back"
moved=10.250.0.3
in_a addr del "${LAB_VETH[a]}/24" dev veth-a
in_b addr del "${LAB_VETH[b]}/24" dev veth-b
in_b addr add "$moved/24" dev veth-b
LAB_VETH[b]=$moved
# wireguard-go keeps sending from the address it lost until its endpoint is
# set again (as a roaming client's configuration would).
lab_in b wg set wg0 peer "$(cat "$LAB_STATE/a.pub")" endpoint "${LAB_VETH[a]}:${LAB_PORT[a]}"
sleep 2
in_a addr add "${LAB_VETH[a]}/24" dev veth-a
back=$SECONDS
lab_wait 10 ping_from b -c 1 -W 1 || fail "the moved peer did not reach us within 10 s"
[ "$(b_endpoint_at_us)" = "$moved:${LAB_PORT[b]}" ] || fail "our endpoint for the peer is $(b_endpoint_at_us)"
ping_from a -c 2 -i 0.2 -W 2 >/dev/null || fail "we cannot reach the moved peer"
ok "after $((SECONDS - back)) s we follow it to $moved and traffic flows both ways"

step "a peer writing to our second address, IPv4 then IPv6, gets its answers from that address"
in_a addr add 10.250.0.11/24 dev veth-a
in_a addr add fd00:250::1/64 dev veth-a nodad
in_a addr add fd00:250::11/64 dev veth-a nodad
in_b addr add fd00:250::2/64 dev veth-b nodad
for written in "10.250.0.11:${LAB_PORT[a]}" "[fd00:250::11]:${LAB_PORT[a]}"; do
  lab_in b wg set wg0 peer "$(cat "$LAB_STATE/a.pub")" endpoint "$written"
  lab_wait 10 ping_from b -c 1 -W 1 || fail "no answer through $written"
  ping_from a -c 3 -i 0.2 -W 2 >/dev/null || fail "we cannot reach the peer after it wrote to $written"
  seen=$(our_endpoint_at_b)
  [ "$seen" = "$written" ] || fail "the peer wrote to $written but our answers came from $seen"
  ok "answers come from $seen"
done

step "our second address goes away: our packets leave from the one routing picks"
in_a addr del fd00:250::11/64 dev veth-a
lab_wait 10 ping_from a -c 1 -W 1 || fail "no traffic after the address we answered from went away"
seen=$(our_endpoint_at_b)
[ "$seen" = "[fd00:250::1]:${LAB_PORT[a]}" ] || fail "the peer sees us at $seen"
ok "the peer now sees us at $seen"

step "an MTU set after start changes the size of what we send"
tx_bytes() { lab_in a wg show "${LAB_IF[a]}" transfer | awk '{print $3}'; }
sent_for_one_ping() {  # bytes we send for one 1300-byte DF ping
  local before; before=$(tx_bytes)
  ping_from a -c 1 -W 2 -M do -s 1272 >/dev/null || return 1
  echo $(($(tx_bytes) - before))
}
expect_sent() {  # expect_sent BYTES: a few tries, in case a keepalive slips in
  local try sent
  for try in 1 2 3 4 5; do
    sent=$(sent_for_one_ping || echo lost)
    [ "$sent" = "$1" ] && return 0
    sleep 0.5
  done
  fail "a 1300-byte packet took $sent bytes, not $1"
}
expect_sent $((16 + 1312 + 16))   # MTU 1420: padded to a multiple of 16
in_a link set dev "${LAB_IF[a]}" mtu 1300
expect_sent $((16 + 1300 + 16))   # MTU 1300: never padded past it
ok "1344 bytes at MTU 1420, 1332 at MTU 1300"

step "a new, preferred route through another interface: our source address follows it"
# A second link between the namespaces; strict reverse-path filtering would
# drop what arrives on the other link than the route back takes.
ip link add veth-a3 netns "${LAB_NS[a]}" type veth peer name veth-b3 netns "${LAB_NS[b]}"
for s in a b; do
  ip netns exec "${LAB_NS[$s]}" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 \
    "net.ipv4.conf.veth-$s.rp_filter=0"
  ip -n "${LAB_NS[$s]}" link set "veth-${s}3" up
done
in_b addr add 10.250.3.2/24 dev veth-b3
in_a addr add 10.250.0.33/32 dev veth-a3
lab_in b wg set wg0 peer "$(cat "$LAB_STATE/a.pub")" endpoint "${LAB_VETH[a]}:${LAB_PORT[a]}"
lab_wait 10 ping_from b -c 1 -W 1 || fail "no traffic over IPv4 before the new route"
[ "$(our_endpoint_at_b)" = "${LAB_VETH[a]}:${LAB_PORT[a]}" ] || fail "the peer sees us at $(our_endpoint_at_b)"
in_a route add "${LAB_VETH[b]}/32" dev veth-a3 src 10.250.0.33
lab_wait 10 eval 'ping_from a -c 1 -W 1 >/dev/null && [ "$(our_endpoint_at_b)" = "10.250.0.33:${LAB_PORT[a]}" ]' ||
  fail "the peer still sees us at $(our_endpoint_at_b) after the new route"
ping_from b -c 2 -i 0.2 -W 2 >/dev/null || fail "no answers after the source moved"
ok "the peer now sees us at $(our_endpoint_at_b)"
in_a route del "${LAB_VETH[b]}/32" dev veth-a3

step "wgtun stops cleanly"
ours=${LAB_PID[a]}
lab_stop a
status=0
wait "$ours" || status=$?
[ "$status" = 0 ] || fail "wgtun exited with status $status"
echo "   (wgtun's log:)"
sed 's/^/   | /' "$LAB_STATE/wgtun-a.log"
ok "stopped"

echo
echo "PASS: the engine survives network changes"
