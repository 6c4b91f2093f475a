#!/usr/bin/env bash
# Interoperability of our WireGuard engine (build/wgtun, side a) with the
# reference userspace implementation (Debian's wireguard-go, side b), in two
# network namespaces this test makes and always removes (see wg_netns_lib.sh).
#
# Usage: wg_interop_test.sh BUILD_DIR. Needs root, /dev/net/tun, wireguard-go,
# wg, iperf3, ping. Exits non-zero on the first failed check.
set -euo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
source "$(dirname "$0")/wg_netns_lib.sh"

iperf_a_to_b() {  # iperf_a_to_b [iperf3 args]
  ip netns exec "${LAB_NS[b]}" timeout 30 iperf3 -s -1 -B "${LAB_TUN[b]}" >/dev/null 2>&1 &
  LAB_PIDS+=("$!")
  lab_wait 5 ip netns exec "${LAB_NS[b]}" sh -c "ss -ltn | grep -q ':5201 '"
  ip netns exec "${LAB_NS[a]}" timeout 20 iperf3 -c "${LAB_TUN[b]}" -t 3 "$@" | grep -E 'sender|receiver'
}

lab_prepare "$BUILD" wireguard-go wg iperf3 ping ip ss

step "setup: two namespaces joined by a veth pair"
lab_init "wgi$$" "$BUILD"
ok "${LAB_NS[a]} (ours) <-> ${LAB_NS[b]} (wireguard-go)"

step "start wireguard-go without an endpoint for us, and wgtun with the reference's endpoint"
lab_start_go b
lab_start_ours a 1 || fail "wgtun did not start"
ok "wgtun made interface ${LAB_IF[a]}"

step "handshake initiated by our side: ping from ours to the reference"
ping_from a -c 3 -i 0.2 -W 5 || fail "no reply through the tunnel"
ok "answered"

step "ping the other way: from the reference to ours"
ping_from b -c 3 -i 0.2 -W 2 || fail "no reply from our side"
ok "answered"

step "wg show on wireguard-go's side reports our handshake and byte counts"
read -r _ _ endpoint _ handshake rx tx _ < <(lab_in b wg show wg0 dump | tail -1)
[ "$handshake" -gt 0 ] || fail "no handshake time on the reference side"
[ "$rx" -gt 0 ] && [ "$tx" -gt 0 ] || fail "no bytes counted on the reference side (rx $rx tx $tx)"
[ "$endpoint" = "${LAB_VETH[a]}:${LAB_PORT[a]}" ] || fail "reference sees our endpoint as $endpoint"
ok "handshake at $handshake, rx $rx B, tx $tx B, our endpoint $endpoint"

step "our get output parses in wg's format (wg show against wgtun's UAPI socket)"
dump=$(lab_in a wg show "${LAB_IF[a]}" dump) || fail "wg could not read our device"
read -r _ pub port _ <<<"$(head -1 <<<"$dump")"
[ "$pub" = "$(cat "$LAB_STATE/a.pub")" ] && [ "$port" = "${LAB_PORT[a]}" ] || fail "our interface line: $(head -1 <<<"$dump")"
read -r peer _ endpoint allowed handshake rx tx _ <<<"$(tail -1 <<<"$dump")"
[ "$peer" = "$(cat "$LAB_STATE/b.pub")" ] || fail "our peer line names $peer"
[ "$endpoint" = "${LAB_VETH[b]}:${LAB_PORT[b]}" ] && [ "$allowed" = "${LAB_TUN[b]}/32" ] ||
  fail "our peer line: endpoint $endpoint, allowed $allowed"
[ "$handshake" -gt 0 ] && [ "$rx" -gt 0 ] && [ "$tx" -gt 0 ] || fail "our counters: handshake $handshake rx $rx tx $tx"
ok "wg reads our device: handshake $handshake, rx $rx B, tx $tx B"
lab_in a wg set "${LAB_IF[a]}" fwmark 0x1234 || fail "wg set refused by our device"
[ "$(lab_in a wg show "${LAB_IF[a]}" fwmark)" = 0x1234 ] || fail "fwmark not taken: $(lab_in a wg show "${LAB_IF[a]}" fwmark)"
ok "wg set works against our device (fwmark 0x1234)"

step "largest packet the MTU allows: DF ping with 1392 B of payload at MTU 1420, both ways"
ping_from a -c 2 -i 0.2 -W 2 -M do -s 1392 || fail "1392 B DF ping from our side lost"
ping_from b -c 2 -i 0.2 -W 2 -M do -s 1392 || fail "1392 B DF ping from the reference side lost"
ok "1420-byte packets pass both ways"

step "TCP bulk data both ways (iperf3 -t 3)"
iperf_a_to_b || fail "iperf3 ours -> reference failed"
iperf_a_to_b -R || fail "iperf3 reference -> ours failed"
ok "bulk TCP both ways"

step "handshake initiated by wireguard-go: restart it knowing our endpoint, ping from its side"
lab_stop b
lab_start_go b 1
ping_from b -c 3 -i 0.2 -W 5 || fail "no reply after the reference side initiated"
ok "answered"

step "wireguard-go restarted mid-stream: our traffic resumes after a new handshake"
ip netns exec "${LAB_NS[a]}" ping -n -q -i 0.2 -w 45 "${LAB_TUN[b]}" >/dev/null 2>&1 &
stream=$!
LAB_PIDS+=("$stream")
sleep 1
lab_stop b
lab_start_go b   # it knows nothing of us now: our side must notice and handshake again
restarted=$SECONDS
lab_wait 30 ping_from a -c 1 -W 1 || fail "traffic did not resume within 30 s of the restart"
ok "traffic resumed $((SECONDS - restarted)) s after the restart"
kill "$stream" 2>/dev/null || true

step "the reference peer's address changes: our side follows it"
moved=10.250.0.3
# (Deleting first: removing a subnet's primary address takes its secondaries.)
ip -n "${LAB_NS[b]}" addr del "${LAB_VETH[b]}/24" dev veth-b
ip -n "${LAB_NS[b]}" addr add "$moved/24" dev veth-b
lab_in b wg set wg0 peer "$(cat "$LAB_STATE/a.pub")" endpoint "${LAB_VETH[a]}:${LAB_PORT[a]}"
ping_from b -c 3 -i 0.2 -W 5 || fail "no reply after the reference side moved"
lab_in a wg show "${LAB_IF[a]}" endpoints | grep -q "$moved:${LAB_PORT[b]}" ||
  fail "our endpoint did not follow: $(lab_in a wg show "${LAB_IF[a]}" endpoints)"
ping_from a -c 3 -i 0.2 -W 2 || fail "our side cannot reach the moved peer"
ok "our endpoint is now $moved:${LAB_PORT[b]} and traffic flows both ways"

step "wgtun stops cleanly on SIGTERM and removes its interface"
ours=${LAB_PID[a]}
lab_stop a
lab_alive "$ours" && fail "wgtun did not stop"
status=0
wait "$ours" || status=$?
[ "$status" = 0 ] || fail "wgtun exited with status $status"
ip -n "${LAB_NS[a]}" link show "${LAB_IF[a]}" >/dev/null 2>&1 && fail "interface ${LAB_IF[a]} left behind"
grep -q . "$LAB_STATE/wgtun-a.log" && echo "   (wgtun's log:)" && sed 's/^/   | /' "$LAB_STATE/wgtun-a.log"
ok "stopped"

echo
echo "PASS: interoperability with wireguard-go"
