#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds, and shows the helper's
# main job end to end: the helper serves its control interface in one network
# namespace, Debian's wireguard-go plays the VPN server in another, and a
# guarded /up brings a WireGuard tunnel up between them; a ping crosses it,
# /status shows its counters, /down takes it away. Every address lives in the
# two namespaces made here, and everything is removed on the way out, however
# the script ends.
#
#   netns $ns-app                                 netns $ns-server
#   veth-app 10.250.0.1/24  <------ veth ------>  veth-server 10.250.0.2/24
#   utunN 10.99.0.2/24 (made by the helper)       wg0 10.99.0.1/24, UDP 51820 (wireguard-go)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh

ns="velmo-demo-$$"
app="$ns-app" server="$ns-server"
work=$(mktemp -d)
cleanup() {
  local n pid
  for n in "$app" "$server"; do
    for pid in $(ip netns pids "$n" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  done
  sleep 0.3
  for n in "$app" "$server"; do
    for pid in $(ip netns pids "$n" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$n" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; }
in_app() { ip netns exec "$app" "$@"; }
# wireguard-go keeps its control socket in /run/wireguard: a folder of our own
# is bound over it, so the host's folder is never touched.
in_server() { ip netns exec "$server" sh -c 'mount --bind "$0" /run/wireguard && exec "$@"' "$work/run" "$@"; }

step "two network namespaces joined by a veth pair: $app (the app's machine) and $server (the VPN server)"
ip netns add "$app"
ip netns add "$server"
ip link add veth-app netns "$app" type veth peer name veth-server netns "$server"
ip -n "$app" addr add 10.250.0.1/24 dev veth-app
ip -n "$server" addr add 10.250.0.2/24 dev veth-server
for n in "$app" "$server"; do ip -n "$n" link set lo up; done
ip -n "$app" link set veth-app up
ip -n "$server" link set veth-server up

step "keys for both ends, and a fresh random token (the installer would write it for the app's user)"
umask 077  # keys and token are secrets: readable by their owner only
mkdir -p "$work/run" /run/wireguard
wg genkey >"$work/app.key"
wg pubkey <"$work/app.key" >"$work/app.pub"
wg genkey >"$work/server.key"
wg pubkey <"$work/server.key" >"$work/server.pub"
od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$work/helper-token"
echo >>"$work/helper-token"
token=$(tr -d '\n' <"$work/helper-token")
echo "app public key:    $(cat "$work/app.pub")"
echo "server public key: $(cat "$work/server.pub")"

step "the VPN server: wireguard-go on wg0 (10.99.0.1/24, UDP 10.250.0.2:51820), the app's key as its peer"
WG_PROCESS_FOREGROUND=1 LOG_LEVEL=error in_server wireguard-go wg0 </dev/null >"$work/wireguard-go.log" 2>&1 &
for _ in $(seq 50); do [ -S "$work/run/wg0.sock" ] && break; sleep 0.1; done
in_server wg set wg0 listen-port 51820 private-key "$work/server.key" \
  peer "$(cat "$work/app.pub")" allowed-ips 10.99.0.2/32
ip -n "$server" addr add 10.99.0.1/24 dev wg0
ip -n "$server" link set wg0 up

step "starting the helper in $app: velmo-network-helper run (token file moved with VELMO_HELPER_TEST=1)"
VELMO_HELPER_TEST=1 VELMO_HELPER_TOKEN_FILE="$work/helper-token" \
  in_app ./build/velmo-network-helper run 2>"$work/helper.log" &
for _ in $(seq 50); do grep -q "listening on" "$work/helper.log" && break; sleep 0.1; done
cat "$work/helper.log"

api() {  # api METHOD PATH [BODY-FILE]: one guarded request, answer shown with its status line
  local body=()
  [ $# -ge 3 ] && body=(--data-binary "@$3")
  in_app curl -sS -i -X "$1" -H "x-velmo-helper-token: $token" "${body[@]}" "http://127.0.0.1:51829$2" |
    sed -n '1p;/^\r$/,$p' | tr -d '\r' | grep -v '^$'
}

step "GET /status without the token: refused"
show "curl -si http://127.0.0.1:51829/status"
in_app curl -sS -i http://127.0.0.1:51829/status | sed -n '1p;$p' | tr -d '\r'

step "GET /status with the token: idle"
show "curl -si -H 'x-velmo-helper-token: <token>' http://127.0.0.1:51829/status"
api GET /status

cat >"$work/up.json" <<EOF
{"privateKey":"$(cat "$work/app.key")","address":"10.99.0.2/24","mtu":1420,
 "peer":{"publicKey":"$(cat "$work/server.pub")","endpoint":"10.250.0.2:51820",
         "allowedIPs":["10.99.0.0/24"],"keepalive":25}}
EOF
step "POST /up with a tunnel request that names a public address: refused, nothing changes"
sed 's#10.99.0.0/24#8.8.8.0/24#' "$work/up.json" >"$work/public.json"
show "curl -si -X POST -H 'x-velmo-helper-token: <token>' --data-binary @public.json http://127.0.0.1:51829/up"
api POST /up "$work/public.json"

step "POST /up with the tunnel request (private key shown as <app.key>)"
sed "s#$(cat "$work/app.key")#<app.key>#" "$work/up.json"
show "curl -si -X POST -H 'x-velmo-helper-token: <token>' --data-binary @up.json http://127.0.0.1:51829/up"
api POST /up "$work/up.json"
interface=$(in_app curl -sS -H "x-velmo-helper-token: $token" http://127.0.0.1:51829/status |
  sed -n 's/.*"interface":"\([^"]*\)".*/\1/p')

step "what the helper set up in $app: the interface $interface with its address and MTU, and its route"
show "ip addr show $interface; ip route"
in_app ip addr show "$interface"
in_app ip route

step "ping the server's tunnel address through the tunnel"
show "ping -c 3 10.99.0.1"
in_app ping -c 3 -i 0.2 -W 2 10.99.0.1

step "GET /status: the tunnel with the engine's live counters"
api GET /status

step "what the server saw"
in_server wg show wg0 | sed 's/^/  /'

step "POST /down: the tunnel goes away"
api POST /down
show "ip link show $interface; ip route"
in_app ip link show "$interface" 2>&1 || true
in_app ip route

step "the helper's log"
cat "$work/helper.log"

step "done: stopping the helper and wireguard-go, removing the namespaces"
