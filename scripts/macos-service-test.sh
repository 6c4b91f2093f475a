#!/usr/bin/env bash
# On a Mac, as root through sudo: the helper as the app installs it, a
# launchd service in the system domain, one step at a time (the release
# lane runs each as a step of its own, in this order):
#
#   install HELPER     installs HELPER for the user who ran sudo: the service
#                      runs the copy, answers that user with the token
#                      written for them, and the copy keeps HELPER's signature
#   reinstall HELPER   installs again over the running service: a new
#                      process, a new token, the old one refused
#   reenable HELPER    `launchctl disable`s the service, then installs: it
#                      runs again and launchd no longer lists it disabled
#   tunnel             /up to wireguard-go (Homebrew) on this Mac over
#                      127.0.0.1, a ping into the routed prefix seen coming
#                      out of wireguard-go's interface decrypted, /down
#   rotation           newsyslog forced to rotate the log twice; each time
#                      the helper's next lines land in the new file
#   uninstall HELPER   uninstalls: no service, none of its files, no answer
#
#   sudo bash scripts/macos-service-test.sh STEP [HELPER]
set -euo pipefail
step=${1:?usage: macos-service-test.sh install|reinstall|reenable|tunnel|rotation|uninstall [HELPER]}
helper=${2:-}

# The installed service's names and paths, as the helper has them
# (src/service_paths.hpp).
label=com.tarnwick.network.helper
service=system/$label
installed=/Library/PrivilegedHelperTools/$label
property_list=/Library/LaunchDaemons/$label.plist
token_file="/Library/Application Support/Velmo Network/helper-token"
log_file=/var/log/velmo-network-helper.log
rotation_rules=/private/etc/newsyslog.d/velmo-network-helper.conf
control=http://127.0.0.1:51829

fail() {
  echo "macos-service-test: $step: $*" >&2
  exit 1
}
[[ $(uname -s) == Darwin ]] || fail "runs on macOS only"
((EUID == 0)) && [[ -n ${SUDO_UID:-} && $SUDO_UID != 0 ]] || fail "run through sudo from the app's user"
case $step in
  install | reinstall | reenable | uninstall) [[ -x $helper ]] || fail "name the helper to install: no $helper" ;;
esac

# A control request as the app's user, with the token installed for them.
request() {
  local token
  token=$(sudo -u "#$SUDO_UID" cat "$token_file") || fail "the app's user cannot read $token_file"
  sudo -u "#$SUDO_UID" curl -sS --max-time 30 -H "x-velmo-helper-token: $token" "$@"
}

# The pid launchd runs the service as; fails when it runs none.
service_pid() {
  launchctl print "$service" 2>/dev/null | awk '$1 == "pid" && $2 == "=" { print $3; exit }'
}

# Waits for the service to run and answer /status; prints its pid.
wait_for_service() {
  local pid="" status=""
  for _ in $(seq 100); do
    pid=$(service_pid)
    [[ -n $pid ]] && status=$(request "$control/status" 2>/dev/null) && [[ $status == *'"up":'* ]] && break
    sleep 0.1
  done
  [[ -n $pid ]] || fail "launchd runs no $label: $(launchctl print "$service" 2>&1 | head -20)"
  [[ $status == *'"up":'* ]] || fail "the service does not answer /status: $(tail -5 "$log_file" 2>/dev/null)"
  echo "$pid"
}

install_helper() {
  local output
  output=$("$helper" install --user "$SUDO_UID" 2>&1) || fail "install failed: $output"
  [[ $output == installed ]] || fail "install said: $output"
}

# "disabled" or "enabled", as launchd's database has the label.
disabled_state() {
  launchctl print-disabled system | awk -v label="\"$label\"" '
    $1 == label { print ($3 == "disabled" || $3 == "true") ? "disabled" : "enabled"; found = 1 }
    END { if (!found) print "enabled" }'
}

# Writes a tunnel to wireguard-go's port on 127.0.0.1 into $1, with the
# helper's key $2 and the peer's public key $3.
tunnel_request() {
  cat >"$1" <<EOF
{"privateKey":"$2","address":"10.213.77.2/24","mtu":1420,
 "peer":{"publicKey":"$3","endpoint":"127.0.0.1:51820","allowedIPs":["10.213.78.0/24"],"keepalive":25}}
EOF
  chmod 644 "$1"
}

work=$(mktemp -d /tmp/velmo-service.XXXXXX)
chmod 755 "$work"
# Stops what this script started in the background (wireguard-go, tcpdump).
cleanup() {
  local started
  started=$(jobs -p)
  # shellcheck disable=SC2086 # one pid a word
  [[ -z $started ]] || kill $started 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

case $step in
  install)
    install_helper
    pid=$(wait_for_service)
    [[ $(stat -f '%u %Lp' "$token_file") == "$SUDO_UID 600" ]] || fail "$token_file is not the user's alone"
    codesign --verify --strict "$installed" || fail "the installed copy lost the helper's signature"
    [[ $(codesign -d --verbose=4 "$installed" 2>&1 | grep '^CDHash=') == \
      "$(codesign -d --verbose=4 "$helper" 2>&1 | grep '^CDHash=')" ]] || fail "the installed copy is signed otherwise"
    echo "installed: $label runs as pid $pid and answers the app's user"
    ;;
  reinstall)
    old_pid=$(wait_for_service)
    old_token=$(cat "$token_file")
    install_helper
    pid=$(wait_for_service)
    [[ $pid != "$old_pid" ]] || fail "the service still runs the old process ($pid)"
    refused=$(curl -sS -o /dev/null -w '%{http_code}' --max-time 30 -H "x-velmo-helper-token: $old_token" \
      "$control/status")
    [[ $refused == 401 || $refused == 403 ]] || fail "the old token still answers ($refused)"
    echo "reinstalled: pid $old_pid replaced by $pid, the old token refused ($refused)"
    ;;
  reenable)
    wait_for_service >/dev/null
    launchctl disable "$service"
    [[ $(disabled_state) == disabled ]] || fail "launchctl disable left $label enabled: $(launchctl print-disabled system)"
    install_helper
    pid=$(wait_for_service)
    [[ $(disabled_state) == enabled ]] || fail "install left $label disabled"
    echo "disabled, then installed: runs as pid $pid, enabled again"
    ;;
  tunnel)
    wait_for_service >/dev/null
    for tool in wg wireguard-go tcpdump; do
      command -v "$tool" >/dev/null || fail "$tool is missing (brew install wireguard-go wireguard-tools)"
    done
    wg genkey >"$work/helper.key"
    wg genkey >"$work/peer.key"
    # The peer: wireguard-go in the foreground, its interface up with no
    # address, so that what it decrypts is seen there and goes no further.
    WG_TUN_NAME_FILE=$work/peer-if wireguard-go -f utun >"$work/peer.log" 2>&1 &
    for _ in $(seq 50); do [[ -s $work/peer-if ]] && break; sleep 0.1; done
    peer_if=$(cat "$work/peer-if" 2>/dev/null) || fail "wireguard-go made no interface: $(cat "$work/peer.log")"
    wg set "$peer_if" private-key "$work/peer.key" listen-port 51820 \
      peer "$(wg pubkey <"$work/helper.key")" allowed-ips 10.213.77.2/32
    ifconfig "$peer_if" up
    tunnel_request "$work/tunnel.json" "$(cat "$work/helper.key")" "$(wg pubkey <"$work/peer.key")"
    up=$(request -X POST --data-binary @"$work/tunnel.json" "$control/up")
    echo "up: $up"
    [[ $up == *'"up":true'* ]] || fail "/up failed: $up"
    interface=$(sed -n 's/.*"interface":"\([^"]*\)".*/\1/p' <<<"$up")
    route -n get 10.213.78.9 | grep -q "interface: $interface" || fail "10.213.78.0/24 is not routed through $interface"
    # On one host nothing answers behind the peer: the ping passes when its
    # echo requests come out of wireguard-go's interface, decrypted.
    tcpdump -n -U -i "$peer_if" -w "$work/peer.pcap" icmp 2>"$work/tcpdump.log" &
    capture_pid=$!
    sleep 1
    ping -c 3 -i 0.5 -t 5 10.213.78.9 >/dev/null || true
    sleep 1
    kill "$capture_pid"
    wait "$capture_pid" 2>/dev/null || true
    through=$(tcpdump -n -r "$work/peer.pcap" 2>/dev/null | grep -c '10.213.77.2 > 10.213.78.9: ICMP echo request') || true
    wg show "$peer_if"
    handshake=$(wg show "$peer_if" latest-handshakes | awk '{print $2}')
    ((handshake > 0)) || fail "no handshake with the helper"
    ((through > 0)) || fail "no echo request came through the tunnel: $(cat "$work/tcpdump.log")"
    down=$(request -X POST "$control/down")
    echo "down: $down"
    [[ $down == *'"up":false'* ]] || fail "/down failed: $down"
    if netstat -rn -f inet | grep -q '^10\.213\.78'; then
      fail "routes left after /down: $(netstat -rn -f inet | grep '^10\.213\.78')"
    fi
    echo "tunnel: handshake, $through of 3 echo requests through to wireguard-go, routes gone after /down"
    ;;
  rotation)
    wait_for_service >/dev/null
    [[ -f $rotation_rules ]] || fail "install wrote no $rotation_rules"
    # /up needs no peer that answers: the lines it and /down log are enough.
    tunnel_request "$work/tunnel.json" "$(wg genkey)" "$(wg genkey | wg pubkey)"
    for round in 1 2; do
      newsyslog -F -f "$rotation_rules" || fail "newsyslog could not rotate $log_file"
      archived=$log_file.$((round - 1))
      [[ -f $archived ]] || fail "newsyslog left no $archived: $(ls -l "$log_file"*)"
      up=$(request -X POST --data-binary @"$work/tunnel.json" "$control/up")
      [[ $up == *'"up":true'* ]] || fail "/up failed: $up"
      request -X POST "$control/down" >/dev/null
      for _ in $(seq 50); do grep -q 'down: ' "$log_file" && break; sleep 0.1; done
      grep -q 'up: ' "$log_file" && grep -q 'down: ' "$log_file" ||
        fail "round $round: the helper did not log to the new $log_file (the last archived: $(tail -3 "$log_file.0"))"
      echo "rotation $round: the helper logs to the new file:"
      sed 's/^/  /' "$log_file"
    done
    ;;
  uninstall)
    output=$("$helper" uninstall 2>&1) || fail "uninstall failed: $output"
    [[ $output == uninstalled ]] || fail "uninstall said: $output"
    ! launchctl print "$service" >/dev/null 2>&1 || fail "launchd still lists $label"
    for path in "$installed" "$property_list" "$token_file" "$rotation_rules"; do
      [[ ! -e $path ]] || fail "uninstall left $path"
    done
    ! curl -sS -o /dev/null --max-time 5 "$control/status" 2>/dev/null || fail "something still answers on $control"
    echo "uninstalled: no service, no files, nothing on $control"
    ;;
  *) fail "unknown step (install, reinstall, reenable, tunnel, rotation, uninstall)" ;;
esac
