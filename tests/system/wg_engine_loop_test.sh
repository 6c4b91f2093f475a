#!/usr/bin/env bash
# A routing loop between two of our WireGuard engines (build/wgtun on both
# sides), as the kernel's selftest makes one between two interfaces: each
# side's view of the other's endpoint is an address that the other side
# routes into its own tunnel, and each side's allowed IPs take the other's
# datagrams back, so every datagram is read back by the other engine, sealed
# again, larger by a tunnel's overhead, and sent back; once with IPv4 outer
# datagrams, once with IPv6. After a flood of 10 pings into the loop, less
# than 70,000 bytes may pass through the two
# interfaces in the following second (the kernel's bound) and the engines
# must say so at most once a second; the tunnel then works again once the
# endpoints are right. Everything runs in two network namespaces this test
# makes and always removes (wg_netns_lib.sh).
#
#   netns a                                   netns b
#   veth-a 10.250.0.1, fd00:251::1  <------>  veth-b 10.250.0.2, fd00:251::2
#   A 10.99.0.2 (UDP 51821)                   B 10.99.0.1 (UDP 51820)
#     B's endpoint 10.97.0.1, via veth          A's endpoint 10.96.0.1, via veth
#     10.96.0.0/24 into A, B allows it          10.97.0.0/24 into B, A allows it
#   (IPv6: fd00:97::1 and fd00:96::/64 alike)
#
# Usage: wg_engine_loop_test.sh BUILD_DIR. Needs root, /dev/net/tun, wg, ping.
# Exits non-zero on the first failed check.
set -euo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
source "$(dirname "$0")/wg_netns_lib.sh"

tun_bytes() { echo $(($(lab_tun_tx a bytes) + $(lab_tun_tx b bytes))); }  # through both interfaces
loop_lines() { cat "$LAB_STATE/wgtun-a.log" "$LAB_STATE/wgtun-b.log" | grep -c "never fragmented" || true; }

lab_prepare "$BUILD" wg ping ip python3

step "setup: our engine on both sides, a ping through the tunnel"
lab_init "wge$$" "$BUILD"
lab_start_ours b 1 || fail "wgtun did not start on b"
lab_start_ours a 1 || fail "wgtun did not start on a"
lab_wait 10 ping_from a -c 1 -W 1 || fail "no tunnel"
ping_from b -c 1 -W 2 >/dev/null || fail "no tunnel from b"
ok "${LAB_IF[a]} <-> ${LAB_IF[b]}"

a_key=$(cat "$LAB_STATE/a.pub")
b_key=$(cat "$LAB_STATE/b.pub")
for s in a b; do
  ip netns exec "${LAB_NS[$s]}" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
done
ip -n "${LAB_NS[a]}" addr add fd00:251::1/64 dev veth-a nodad
ip -n "${LAB_NS[b]}" addr add fd00:251::2/64 dev veth-b nodad

# A loop whose outer datagrams are of one family: B's endpoint for A is
# B_FAR, which b routes into B's tunnel; A's endpoint for B is A_FAR, which a
# routes into A's; each side's peer allows the other's far network.
loop_over() {  # loop_over FAMILY A_FAR_NET A_FAR B_FAR_NET B_FAR A_VETH B_VETH
  local family=$1 a_net=$2 a_far=$3 b_net=$4 b_far=$5 a_veth=$6 b_veth=$7
  at() { [ "$family" = 6 ] && echo "[$1]:$2" || echo "$1:$2"; }  # an endpoint
  step "IPv$family: each endpoint moved behind the other side's tunnel: a loop"
  ip -n "${LAB_NS[a]}" route add "$b_net" via "$b_veth"
  ip -n "${LAB_NS[a]}" route add "$a_net" dev "${LAB_IF[a]}"
  ip -n "${LAB_NS[b]}" route add "$a_net" via "$a_veth"
  ip -n "${LAB_NS[b]}" route add "$b_net" dev "${LAB_IF[b]}"
  lab_in a wg set "${LAB_IF[a]}" peer "$b_key" endpoint "$(at "$b_far" "${LAB_PORT[b]}")" allowed-ips "${LAB_TUN[b]}/32,$a_net"
  lab_in b wg set "${LAB_IF[b]}" peer "$a_key" endpoint "$(at "$a_far" "${LAB_PORT[a]}")" allowed-ips "${LAB_TUN[a]}/32,$b_net"
  local before lines_before flood after lines
  before=$(tun_bytes)
  lines_before=$(loop_lines)
  ip netns exec "${LAB_NS[a]}" ping -n -q -f -c 10 -W 1 "${LAB_TUN[b]}" >/dev/null 2>&1 && fail "a ping passed the loop"
  flood=$(($(tun_bytes) - before))
  before=$(tun_bytes)
  sleep 1
  after=$(($(tun_bytes) - before))
  echo "   during the flood: $flood bytes through both interfaces; in the second after it: $after"
  for s in a b; do lab_alive "${LAB_PID[$s]}" || fail "wgtun on $s died in the loop"; done
  [ "$after" -lt 70000 ] || fail "$after bytes went round the loop in the second after the flood"
  sleep 1.2  # the drop lines of the loop's last second
  lines=$(($(loop_lines) - lines_before))
  [ "$lines" -ge 1 ] || fail "no log line says why the loop ended"
  [ "$lines" -le 6 ] || fail "$lines log lines about the loop in about 3 s"
  ok "$after bytes in the second after the flood (bound 70000); $lines log line(s) on the loop's end"

  step "IPv$family: the endpoints set right again: the tunnel carries traffic"
  lab_in a wg set "${LAB_IF[a]}" peer "$b_key" endpoint "$(at "$b_veth" "${LAB_PORT[b]}")"
  lab_in b wg set "${LAB_IF[b]}" peer "$a_key" endpoint "$(at "$a_veth" "${LAB_PORT[a]}")"
  lab_wait 10 ping_from a -c 1 -W 1 || fail "no traffic after the loop"
  ok "pings pass"
}

loop_over 4 10.96.0.0/24 10.96.0.1 10.97.0.0/24 10.97.0.1 "${LAB_VETH[a]}" "${LAB_VETH[b]}"
loop_over 6 fd00:96::/64 fd00:96::1 fd00:97::/64 fd00:97::1 fd00:251::1 fd00:251::2

echo
echo "PASS"
