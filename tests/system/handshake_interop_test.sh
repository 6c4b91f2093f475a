#!/usr/bin/env bash
# The engine's protocol core against wireguard-go, without the device: in a
# network namespace of its own, wireguard-go runs with handshake_probe as its
# peer on loopback. A ping through wireguard-go's interface makes it
# initiate (the probe responds and answers the echo request); then the probe
# initiates and pings back; then it floods wireguard-go with one initiation
# (bounded: 20000 copies, 3 s) until it answers with a cookie reply, and
# checks that the cookie's mac2 is accepted under load. Run without and with
# a preshared key.
# Usage: handshake_interop_test.sh BUILD_DIR   (root; wireguard-go, wg, ping)
set -euo pipefail
umask 077  # keys are written to files

build=${1:?usage: handshake_interop_test.sh BUILD_DIR}
probe=$build/handshake_probe
ns=hsprobe-$$
ifname=wgp$$
state=$(mktemp -d)
wg_pid=

cleanup() {
  if [ -n "$wg_pid" ]; then kill "$wg_pid" 2>/dev/null || true; wait "$wg_pid" 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT

in_ns() { ip netns exec "$ns" "$@"; }
# With the test's own /run/wireguard bound over, so the host's UAPI sockets
# are neither seen nor touched.
in_ns_uapi() { ip netns exec "$ns" sh -c 'mount --bind "$0" /run/wireguard && exec "$@"' "$state/uapi" "$@"; }
hex_of() { base64 -d <<<"$1" | od -An -tx1 | tr -d ' \n'; }

mkdir -p "$state/uapi" /run/wireguard
ip netns add "$ns"
in_ns ip link set lo up

for psk in none shared; do
  echo "== preshared key: $psk"
  # Started as one process (not through the function), so that $! is
  # wireguard-go; it dies with this script, however the script ends.
  WG_PROCESS_FOREGROUND=1 LOG_LEVEL=error setpriv --pdeathsig KILL ip netns exec "$ns" \
    sh -c 'mount --bind "$0" /run/wireguard && exec wireguard-go "$1"' "$state/uapi" "$ifname" >"$state/wg.log" 2>&1 &
  wg_pid=$!
  for _ in $(seq 50); do [ -S "$state/uapi/$ifname.sock" ] && break; sleep 0.1; done
  [ -S "$state/uapi/$ifname.sock" ] || { cat "$state/wg.log"; exit 1; }

  wg genkey >"$state/peer.key"
  our_private=$(wg genkey)
  our_public=$(wg pubkey <<<"$our_private")
  psk_arg=()
  psk_hex=-
  if [ "$psk" = shared ]; then
    wg genpsk >"$state/psk"
    psk_arg=(preshared-key "$state/psk")
    psk_hex=$(hex_of "$(cat "$state/psk")")
  fi
  in_ns_uapi wg set "$ifname" private-key "$state/peer.key" listen-port 51820 \
    peer "$our_public" allowed-ips 10.77.0.2/32 endpoint 127.0.0.1:51821 "${psk_arg[@]}"
  in_ns ip addr add 10.77.0.1/24 dev "$ifname"
  in_ns ip link set "$ifname" up

  in_ns "$probe" "$(hex_of "$our_private")" "$(hex_of "$(wg pubkey <"$state/peer.key")")" "$psk_hex" \
    51821 51820 10.77.0.2 10.77.0.1 &
  probe_pid=$!
  sleep 0.3
  in_ns ping -c 1 -W 10 10.77.0.2
  wait "$probe_pid"
  in_ns_uapi wg show "$ifname" latest-handshakes | awk '$2 == 0 {exit 1}'

  kill "$wg_pid"
  wait "$wg_pid" 2>/dev/null || true
  wg_pid=
done
echo "handshake interop with wireguard-go: ok"
