#!/usr/bin/env bash
# On a Mac, as root: the built helper serves its control interface with a
# test token, brings a tunnel up to wireguard-go on the same Mac over
# 127.0.0.1, sends a ping into the tunnel's routed prefix, and takes the
# tunnel down again. It passes when the peer's `wg show` names a handshake
# and bytes received from the helper, and the helper's routes are gone after
# /down. Needs wireguard-go and wireguard-tools (Homebrew).
#
#   sudo bash scripts/macos-smoke-test.sh build
set -euo pipefail
build=${1:?usage: macos-smoke-test.sh BUILD_DIR}
helper=$build/velmo-network-helper
control=http://127.0.0.1:51829
address=10.213.77.2/24
routed=10.213.78
peer_port=51820

fail() {
  echo "macos-smoke-test: $*" >&2
  exit 1
}
[[ $(uname -s) == Darwin ]] || fail "runs on macOS only"
((EUID == 0)) || fail "run as root: the helper makes a utun interface and routes"
[[ -x $helper ]] || fail "no $helper: build it first"
for tool in wg wireguard-go curl; do
  command -v "$tool" >/dev/null || fail "$tool is missing (brew install wireguard-go wireguard-tools)"
done

work=$(mktemp -d /tmp/velmo-smoke.XXXXXX)
helper_pid='' peer_pid=''
cleanup() {
  [[ -n $helper_pid ]] && kill "$helper_pid" 2>/dev/null
  [[ -n $peer_pid ]] && kill "$peer_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

head -c 32 /dev/urandom | xxd -p -c 64 >"$work/token"
token=$(cat "$work/token")
request() {
  curl -sS --max-time 30 -H "x-velmo-helper-token: $token" "$@"
}

wg genkey >"$work/helper.key"
wg genkey >"$work/peer.key"
helper_public=$(wg pubkey <"$work/helper.key")
peer_public=$(wg pubkey <"$work/peer.key")

# The peer: wireguard-go in the foreground, on the interface it names.
WG_TUN_NAME_FILE=$work/peer-if wireguard-go -f utun >"$work/peer.log" 2>&1 &
peer_pid=$!
for _ in $(seq 50); do [[ -s $work/peer-if ]] && break; sleep 0.1; done
peer_if=$(cat "$work/peer-if" 2>/dev/null) || fail "wireguard-go made no interface: $(cat "$work/peer.log")"
wg set "$peer_if" private-key "$work/peer.key" listen-port "$peer_port" \
  peer "$helper_public" allowed-ips "${address%/*}/32"

VELMO_HELPER_TEST=1 VELMO_HELPER_TOKEN_FILE=$work/token "$helper" run 2>"$work/helper.log" &
helper_pid=$!
for _ in $(seq 50); do request -o /dev/null "$control/status" 2>/dev/null && break; sleep 0.1; done
request "$control/status" | grep -q '"up":false' || fail "the helper does not answer: $(cat "$work/helper.log")"

cat >"$work/tunnel.json" <<EOF
{"privateKey":"$(cat "$work/helper.key")","address":"$address","mtu":1420,
 "peer":{"publicKey":"$peer_public","endpoint":"127.0.0.1:$peer_port","allowedIPs":["$routed.0/24"],"keepalive":25}}
EOF
up=$(request -X POST --data-binary @"$work/tunnel.json" "$control/up")
echo "up: $up"
[[ $up == *'"up":true'* ]] || fail "/up failed: $up"
interface=$(sed -n 's/.*"interface":"\([^"]*\)".*/\1/p' <<<"$up")
route -n get "$routed.1" | grep -q "interface: $interface" || fail "$routed.0/24 is not routed through $interface"

# Nobody answers in the routed prefix: the ping only has to reach the peer.
ping -c 3 -i 0.5 -t 5 "$routed.1" >/dev/null || true
wg show "$peer_if"
handshake=$(wg show "$peer_if" latest-handshakes | awk '{print $2}')
received=$(wg show "$peer_if" transfer | awk '{print $2}')
((handshake > 0)) || fail "no handshake with the helper"
((received > 0)) || fail "the peer received nothing from the helper"

down=$(request -X POST "$control/down")
echo "down: $down"
[[ $down == *'"up":false'* ]] || fail "/down failed: $down"
if netstat -rn -f inet | grep -q "^$routed"; then
  fail "routes left after /down: $(netstat -rn -f inet | grep "^$routed")"
fi
echo "macOS smoke test: handshake, $received bytes received by the peer, routes gone after /down"
